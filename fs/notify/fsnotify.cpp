// Change-notification dispatch: an event on an inode becomes one
// fsnotify_event handed to every group that has a mark on it and wants
// it; events on a child reach a parent that watches children; the hooks
// the file-system code calls, each reporting to the in-kernel inotify
// watches first and to the groups then; the children's watch flags and
// the unmount walk.
#include <xumel/dcache.h>
#include <xumel/export.h>
#include <xumel/fsnotify.h>
#include <xumel/fsnotify_backend.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "../fs_internal.h"
#include "notify_internal.h"

// Sends a change through ever narrower tests, the global mask, the inode's mask, the group's mask
// and the group's wants_event, before it pays for an event. The hooks gather inode, name and mask
// and call fsnotify; __fsnotify_parent repeats the report against the parent directory, using a
// dentry flag as its cheap first test. That flag is set or cleared over a directory's children in
// one pass, and a stale one is corrected when an event meets it. Teardown hooks report first and
// detach marks afterwards, since a detached mark hears nothing more.
u32 fsnotify_mask;

// Allocates the event only when the first group wants it and hands the same one to the groups
// after it. The allocation may sleep, so callers hold no spinlock.
extern "C" void fsnotify(inode *to_tell, u32 mask, void *data, int data_type, const char *name,
                         u32 cookie) {
    if (list_empty(&fsnotify_groups))
        return;
    // FS_EVENT_ON_CHILD only says how the event arrived. Left in the tests it would match any mask
    // that carries the bit, as inotify marks do. wants_event still gets the full mask.
    u32 test_mask = mask & ~FS_EVENT_ON_CHILD;
    if (!(test_mask & fsnotify_mask) || !(test_mask & to_tell->i_fsnotify_mask))
        return;
    fsnotify_event *event = nullptr;
    // Delivery may sleep, hence the sleepable form; notify_group_put waits for this section before
    // it tears a group down.
    int idx = srcu_read_lock(&fsnotify_grp_srcu);
    notify_group *group;
    list_for_each_entry(group, &fsnotify_groups, group_list) {
        if (!(test_mask & group->mask) || !group->ops->wants_event(group, to_tell, mask))
            continue;
        if (!event) {
            event = notify_event_new(to_tell, mask, data, data_type, name, cookie, GFP_KERNEL);
            // Lost for everyone.
            if (!event)
                break;
        }
        group->ops->deliver_event(group, event);
    }
    srcu_read_unlock(&fsnotify_grp_srcu, idx);
    // event is still null here when no group wanted the change or the allocation failed.
    notify_event_put(event);
}
EXPORT_KSYM(fsnotify);

extern "C" void __fsnotify_parent(dentry *d, u32 mask) {
    if (!(d->d_flags & DCACHE_FSNOTIFY_PARENT_WATCHED))
        return;
    char name[NAME_MAX + 1];
    bool send = false, stale = false;
    // d_lock keeps d_parent and the name steady while both are captured. The reference on the
    // parent then keeps p_inode usable after the unlock.
    spin_lock(&d->d_lock);
    dentry *parent = d->d_parent;
    inode *p_inode = parent->d_inode;
    if (notify_inode_watches_children(p_inode)) {
        if (p_inode->i_fsnotify_mask & mask) {
            dentry_get(parent);
            dentry_name_copy(d, name);
            send = true;
        }
    } else {
        dentry_get(parent);
        stale = true;
    }
    // Must come before the calls below: fsnotify may sleep, and notify_update_child_flags takes
    // the d_lock of the children, this dentry included.
    spin_unlock(&d->d_lock);
    if (send) {
        fsnotify(p_inode, mask | FS_EVENT_ON_CHILD, d->d_inode, FSNOTIFY_EVENT_INODE, name, 0);
        dput(parent);
    }
    if (stale) {
        notify_update_child_flags(p_inode);
        dput(parent);
    }
}
EXPORT_KSYM(__fsnotify_parent);

extern "C" void notify_children_flag_set(inode *ino, u32 flag, bool on) {
    if (!S_ISDIR(ino->i_mode))
        return;
    // The tree lock holds the alias and child lists still; each child's d_lock nests inside it.
    spin_guard g(&dentry_tree_lock);
    dentry *alias, *child;
    list_for_each_entry(alias, &ino->i_dentry, d_alias) {
        list_for_each_entry(child, &alias->d_subdirs, d_child) {
            if (!child->d_inode)
                continue;
            spin_guard cg(&child->d_lock);
            if (on)
                child->d_flags |= flag;
            else
                child->d_flags &= ~flag;
        }
    }
}

extern "C" void notify_update_child_flags(inode *ino) {
    notify_children_flag_set(ino, DCACHE_FSNOTIFY_PARENT_WATCHED,
                             notify_inode_watches_children(ino));
}

// Inodes of the list worth a visit, in use and not on their way in or out.
static bool inode_live(const inode *ino) {
    return !(ino->i_state & (I_NEW | I_WILL_FREE | I_FREEING | I_CLEAR)) &&
           atomic_read(&ino->i_count);
}

extern "C" void notify_walk_live_inodes(list_head *inodes, bool (*watched)(const inode *),
                                        void (*visit)(inode *)) {
    // Called with inode_table_lock held, as the callers' unmount walk takes
    // it; it is dropped around each visit. The inode visited stays
    // referenced, and so on the list, until the next one is.
    inode *ino, *prev = nullptr;
    list_for_each_entry(ino, inodes, i_sb_list) {
        if (!watched(ino) || !inode_live(ino))
            continue;
        // The reference is taken before the lock is dropped, so ino keeps the walk's place in the
        // list. Only then can prev go, with the lock off: visiting A then B, A is put once B is
        // held, and B is put after the loop.
        __iget(ino);
        spin_unlock(&inode_table_lock);
        iput(prev);
        visit(ino);
        prev = ino;
        spin_lock(&inode_table_lock);
    }
    if (prev) {
        spin_unlock(&inode_table_lock);
        iput(prev);
        spin_lock(&inode_table_lock);
    }
}

static bool inode_has_marks(const inode *ino) { return !list_empty(&ino->i_fsnotify_marks); }

static void inode_unmounted(inode *ino) {
    // The event goes out while the marks are still attached; the delete then detaches them, which
    // for inotify descriptors queues IN_IGNORED after IN_UNMOUNT.
    fsnotify(ino, IN_UNMOUNT, ino, FSNOTIFY_EVENT_INODE, nullptr, 0);
    __fsnotify_inode_delete(ino);
}

extern "C" void notify_unmount_inodes(list_head *inodes) {
    lock_assert_held(&inode_table_lock); // the unmount walk's
    notify_walk_live_inodes(inodes, inode_has_marks, inode_unmounted);
}

// The hooks.

static void object_event(dentry *d, u32 mask, void *data, int data_type) {
    inode *ino = d->d_inode;
    if (S_ISDIR(ino->i_mode))
        mask |= IN_ISDIR;
    // The inode's own watchers get no name, the parent's do: a change to "a" in a directory
    // reaches watches on the directory as "a".
    inotify_inode_queue_event(ino, mask, 0, nullptr, nullptr);
    __fsnotify_parent(d, mask);
    inotify_dentry_parent_queue_event(d, mask, 0, (const char *)d->d_name.name);
    fsnotify(ino, mask, data, data_type, nullptr, 0);
}

extern "C" void fsnotify_dentry_event(dentry *d, u32 mask) {
    object_event(d, mask, d->d_inode, FSNOTIFY_EVENT_INODE);
}

extern "C" void fsnotify_close_event(file *f, u32 mask) {
    object_event(f->f_path.dentry, mask, f, FSNOTIFY_EVENT_FILE);
}

// An entry made in dir; the caller holds dir's mutex, so the name stays.
static void dir_entry_event(inode *dir, u32 mask, dentry *d, inode *ino) {
    const char *name = (const char *)d->d_name.name;
    inotify_inode_queue_event(dir, mask, 0, name, ino);
    fsnotify(dir, mask, ino, FSNOTIFY_EVENT_INODE, name, 0);
}

extern "C" void fsnotify_create_event(inode *dir, dentry *d) {
    dir_entry_event(dir, IN_CREATE, d, d->d_inode);
}

extern "C" void fsnotify_mkdir(inode *dir, dentry *d) {
    dir_entry_event(dir, IN_CREATE | IN_ISDIR, d, d->d_inode);
}

extern "C" void fsnotify_link_count_event(inode *ino) {
    inotify_inode_queue_event(ino, IN_ATTRIB, 0, nullptr, nullptr);
    fsnotify(ino, IN_ATTRIB, ino, FSNOTIFY_EVENT_INODE, nullptr, 0);
}

extern "C" void fsnotify_link(inode *dir, inode *ino, dentry *d) {
    const char *name = (const char *)d->d_name.name;
    inotify_inode_queue_event(dir, IN_CREATE, 0, name, ino);
    fsnotify_link_count_event(ino);
    fsnotify(dir, IN_CREATE, ino, FSNOTIFY_EVENT_INODE, name, 0);
}

extern "C" void fsnotify_nameremove_event(dentry *d, int isdir) {
    u32 mask = IN_DELETE | (isdir ? IN_ISDIR : 0);
    // Only the parent hears of a removed name. The inode may have other links, and its own end is
    // reported by fsnotify_inoderemove_event.
    __fsnotify_parent(d, mask);
    inotify_dentry_parent_queue_event(d, mask, 0, (const char *)d->d_name.name);
}

extern "C" void fsnotify_inoderemove_event(inode *ino) {
    inotify_inode_queue_event(ino, IN_DELETE_SELF, 0, nullptr, nullptr);
    // Drops the in-kernel watches with IN_IGNORED, so IN_DELETE_SELF has to be queued before it.
    inotify_inode_is_dead(ino);
    fsnotify(ino, IN_DELETE_SELF, ino, FSNOTIFY_EVENT_INODE, nullptr, 0);
    __fsnotify_inode_delete(ino);
}

extern "C" void fsnotify_move(inode *old_dir, inode *new_dir, const char *old_name, int isdir,
                              inode *target, dentry *moved) {
    inode *source = moved->d_inode;
    const char *new_name = (const char *)moved->d_name.name;
    // The two interfaces number their moves separately. Both halves of one move share a cookie,
    // which lets a listener pair them: renaming "a" to "b" gives IN_MOVED_FROM "a" and IN_MOVED_TO
    // "b" with equal cookies.
    u32 in_cookie = inotify_get_cookie(), fs_cookie = fsnotify_get_cookie();
    u32 dir_bit = isdir ? IN_ISDIR : 0;
    u32 old_mask = FS_EVENT_ON_CHILD | IN_MOVED_FROM | dir_bit;
    u32 new_mask = FS_EVENT_ON_CHILD | IN_MOVED_TO | dir_bit;
    if (old_dir == new_dir)
        old_mask |= FS_DN_RENAME;
    inotify_inode_queue_event(old_dir, IN_MOVED_FROM | dir_bit, in_cookie, old_name, source);
    inotify_inode_queue_event(new_dir, IN_MOVED_TO | dir_bit, in_cookie, new_name, source);
    fsnotify(old_dir, old_mask, source, FSNOTIFY_EVENT_INODE, old_name, fs_cookie);
    fsnotify(new_dir, new_mask, source, FSNOTIFY_EVENT_INODE, new_name, fs_cookie);
    if (target) {
        inotify_inode_queue_event(target, IN_DELETE_SELF, 0, nullptr, nullptr);
        inotify_inode_is_dead(target);
        // The replaced inode lost a link; it is not removed here.
        fsnotify_link_count(target);
    }
    if (source) {
        inotify_inode_queue_event(source, IN_MOVE_SELF, 0, nullptr, nullptr);
        fsnotify(source, IN_MOVE_SELF, source, FSNOTIFY_EVENT_INODE, nullptr, 0);
    }
}

extern "C" const char *fsnotify_oldname_init(const unsigned char *name) {
    // The caller owns the copy and frees it with fsnotify_oldname_free. It is null when memory
    // runs out.
    return kstrdup((const char *)name, GFP_KERNEL);
}

extern "C" void fsnotify_oldname_free(const char *old_name) { kfree(old_name); }
