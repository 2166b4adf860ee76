// Mounts and mount namespaces: the mount record with its reference, pin
// and writer counts, the hash that path lookup crosses mount points by,
// grafting, moving, copying, expiring and releasing trees, the /proc
// listings of a namespace, the mount system calls and pivot_root, and the
// namespaces' copy, join and release.
#include <xumel/bug.h>
#include <xumel/capability.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/idr.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/kobject.h>
#include <xumel/mm.h>
#include <xumel/mnt_namespace.h>
#include <xumel/namei.h>
#include <xumel/nsproxy.h>
#include <xumel/printk.h>
#include <xumel/proc_ns.h>
#include <xumel/ramfs.h>
#include <xumel/seq_file.h>
#include <xumel/string.h>
#include <xumel/sysfs.h>
#include <xumel/uaccess.h>

#include "fs_internal.h"
#include "pnode_internal.h"

// Keeps the mounts as a tree of reference-counted records. Building a mount goes from mnt_alloc or
// mnt_clone through mnt_graft to mnt_tree_attach, which hashes it under its parent and mount point
// and lists it in a namespace. Taking one down goes the other way: mnt_tree_unmount unhooks the
// mounts under the locks and gathers them on a list, and mnt_release_list drops their references
// once the locks are gone. Paths that change the tree take mnt_ns_sem first, then the mount
// point's i_mutex where one is needed, and mount_tree_lock innermost. A mount that is its own
// mnt_parent is attached to nothing, and many checks rest on that.
DEFINE_SPINLOCK(mount_tree_lock);
DECLARE_ANON_RWSEM(mnt_ns_sem);
// One counter for all namespaces. A namespace stores the value of its latest change, and a /proc
// reader compares that with the value it saw last. The increment is a plain one, so it has to
// happen under mount_tree_lock.
int mount_event_seq;
static kmem_cache *mnt_cache;
static list_head *mount_hash;
static ida mnt_id_ida, mnt_group_ida;
// Each is a hint for where the search for a free id starts: nothing below it is free. Group ids
// start at 1 because an mnt_group_id of 0 stands for no group.
static int mnt_id_next, mnt_group_next = 1;
vfsmount *rootfs_mnt;
kobject *fs_kobj;
EXPORT_KSYM_GPL(fs_kobj);

#define MOUNT_HASH_BITS 9

// Drops the low five bits of both addresses, which vary little between aligned objects, and folds
// the higher bits in. A sum of 1536 gives 1536 + (1536 >> 9) = 1539, and 1539 & 511 picks bucket
// 3. mnt_init sets up only as many list heads as fit in one page, so MOUNT_HASH_BITS can't grow
// without a larger table.
static list_head *mnt_hash_bucket(vfsmount *parent, dentry *d) {
    unsigned long t = ((unsigned long)parent >> 5) + ((unsigned long)d >> 5);
    t = t + (t >> MOUNT_HASH_BITS);
    return &mount_hash[t & ((1UL << MOUNT_HASH_BITS) - 1)];
}

// Mount records.

static int mnt_id_alloc(vfsmount *mnt) {
    int res;
    for (;;) {
        // The memory is set aside before the spinlock is taken, because a GFP_KERNEL allocation
        // may sleep. Another task can use up that reserve before the lock is held;
        // ida_get_new_above then returns -EAGAIN and the loop fills it again.
        if (!ida_pre_get(&mnt_id_ida, GFP_KERNEL))
            return -ENOMEM;
        spin_lock(&mount_tree_lock);
        res = ida_get_new_above(&mnt_id_ida, mnt_id_next, &mnt->mnt_id);
        if (!res)
            mnt_id_next = mnt->mnt_id + 1;
        spin_unlock(&mount_tree_lock);
        if (res != -EAGAIN)
            return res;
    }
}

static void mnt_id_free(vfsmount *mnt) {
    spin_guard g(&mount_tree_lock);
    ida_remove(&mnt_id_ida, mnt->mnt_id);
    // Moves the hint back so that low ids are used again. With ids 0 to 4 in use and the hint at
    // 5, freeing 2 sets it to 2; the next mount gets 2, and the one after searches from 3 and gets
    // 5.
    if (mnt_id_next > mnt->mnt_id)
        mnt_id_next = mnt->mnt_id;
}

// Under mnt_ns_sem.
extern "C" int mnt_group_id_alloc(vfsmount *mnt) {
    int res;
    for (;;) {
        if (!ida_pre_get(&mnt_group_ida, GFP_KERNEL))
            return -ENOMEM;
        res = ida_get_new_above(&mnt_group_ida, mnt_group_next, &mnt->mnt_group_id);
        if (!res)
            mnt_group_next = mnt->mnt_group_id + 1;
        if (res != -EAGAIN)
            return res;
    }
}

extern "C" void mnt_group_id_free(vfsmount *mnt) {
    int id = mnt->mnt_group_id;
    ida_remove(&mnt_group_ida, id);
    if (mnt_group_next > id)
        mnt_group_next = id;
    mnt->mnt_group_id = 0;
}

// Returns a record with one reference, an id and empty lists, but no super block or root yet.
// Until simple_set_mnt or mnt_clone fills those in, it must be given back with mnt_free; mntput's
// last step would use the missing fields. A null name is allowed, and the listings then print a
// substitute.
extern "C" vfsmount *mnt_alloc(const char *name) {
    vfsmount *mnt = (vfsmount *)kmem_cache_alloc(mnt_cache, GFP_KERNEL | __GFP_ZERO);
    if (!mnt)
        return nullptr;
    if (mnt_id_alloc(mnt))
        goto out_free;
    if (name) {
        mnt->mnt_devname = kstrdup(name, GFP_KERNEL);
        if (!mnt->mnt_devname) {
            // The id was handed out before the name was copied, and out_free releases just the
            // memory, so the id has to go back here.
            mnt_id_free(mnt);
            goto out_free;
        }
    }
    atomic_set(&mnt->mnt_count, 1);
    INIT_LIST_HEAD(&mnt->mnt_hash);
    INIT_LIST_HEAD(&mnt->mnt_child);
    INIT_LIST_HEAD(&mnt->mnt_mounts);
    INIT_LIST_HEAD(&mnt->mnt_list);
    INIT_LIST_HEAD(&mnt->mnt_expire);
    INIT_LIST_HEAD(&mnt->mnt_share);
    INIT_LIST_HEAD(&mnt->mnt_slave_list);
    INIT_LIST_HEAD(&mnt->mnt_slave);
    return mnt;
out_free:
    kmem_cache_free(mnt_cache, mnt);
    return nullptr;
}

// Frees only what mnt_alloc set up. The root dentry and the super block reference are
// mntput_last's to drop.
extern "C" void mnt_free(vfsmount *mnt) {
    kfree(mnt->mnt_devname);
    mnt_id_free(mnt);
    kmem_cache_free(mnt_cache, mnt);
}

// Takes a reference on the root dentry but none on the super block: the mount takes over the
// active reference its caller holds, and mntput_last gives that up through deactivate_super.
extern "C" int simple_set_mnt(vfsmount *mnt, super_block *sb) {
    mnt->mnt_sb = sb;
    mnt->mnt_root = dentry_get(sb->s_root);
    return 0;
}
EXPORT_KSYM(simple_set_mnt);

// Drops what may be the last reference. If the count reaches zero while pins remain, the pins
// become ordinary references and the loop drops its own one again. With a count of 1 and 2 pins,
// the count goes to 0, then to 3, then to 2, and the mount lives on until the pin holders put
// theirs.
static __noinline void mntput_last(vfsmount *mnt) {
    for (;;) {
        if (!atomic_dec_and_lock(&mnt->mnt_count, &mount_tree_lock))
            return;
        // atomic_dec_and_lock returns with the lock held only when the count hit zero; the guard
        // adopts that lock and releases it on leaving the loop body, so the teardown below runs
        // without it.
        spin_guard g(&mount_tree_lock, guard_adopt);
        if (likely(!mnt->mnt_pinned))
            break;
        atomic_add(mnt->mnt_pinned + 1, &mnt->mnt_count);
        mnt->mnt_pinned = 0;
    }
    WARN_ON(mnt->mnt_writers != 0);
    // Read before mnt_free, since the record is gone by the time the super block is let go. The
    // root dentry is put first because it belongs to that super block.
    super_block *sb = mnt->mnt_sb;
    dput(mnt->mnt_root);
    mnt_free(mnt);
    deactivate_super(sb);
}

// The fast path lowers any count above one without a lock. Only the holder of the last reference
// goes on to mntput_last, where mount_tree_lock makes the drop to zero and the look at the pins
// one step.
extern "C" void mntput_no_expire(vfsmount *mnt) {
    if (likely(atomic_dec_unless_one(&mnt->mnt_count)))
        return;
    mntput_last(mnt);
}
EXPORT_KSYM(mntput_no_expire);

extern "C" void mnt_pin(vfsmount *mnt) {
    spin_guard g(&mount_tree_lock);
    mnt->mnt_pinned++;
}
EXPORT_KSYM(mnt_pin);

// Turns a pin back into a counted reference, which the caller then has to put. If mntput_last has
// already converted the pins, mnt_pinned is 0 and the caller's reference is in the count already,
// so nothing changes here.
extern "C" void mnt_unpin(vfsmount *mnt) {
    spin_guard g(&mount_tree_lock);
    if (mnt->mnt_pinned) {
        atomic_inc(&mnt->mnt_count);
        mnt->mnt_pinned--;
    }
}
EXPORT_KSYM(mnt_unpin);

// Write access.

extern "C" int __mnt_is_readonly(vfsmount *mnt) {
    return (mnt->mnt_flags & MNT_READONLY) || (mnt->mnt_sb->s_flags & MS_RDONLY);
}
EXPORT_KSYM_GPL(__mnt_is_readonly);

// A change to read-only sets the write hold under mount_tree_lock, looks at
// the writer count and clears the hold: a writer that comes in meanwhile
// waits for the lock and then sees the result.
extern "C" int mnt_want_write(vfsmount *mnt) { return mnt_want_write_in_line(mnt); }
EXPORT_KSYM_GPL(mnt_want_write);

// Adds a writer where one is already counted. That existing writer makes mnt_make_readonly fail
// with -EBUSY, so there is no need for the write-hold handshake that mnt_want_write goes through.
extern "C" int mnt_clone_write(vfsmount *mnt) {
    if (__mnt_is_readonly(mnt))
        return -EROFS;
    mnt->mnt_writers++;
    return 0;
}
EXPORT_KSYM_GPL(mnt_clone_write);

// A file open for writing already counts as a writer on its mount, so cloning is enough. A file
// not open for writing, or a special file, has no such count to build on and goes through the full
// request.
extern "C" int mnt_want_write_file(file *f) {
    inode *ino = file_inode(f);
    if (!(f->f_mode & file_can_write) || special_file(ino->i_mode))
        return mnt_want_write(f->f_path.mnt);
    return mnt_clone_write(f->f_path.mnt);
}
EXPORT_KSYM_GPL(mnt_want_write_file);

extern "C" void mnt_drop_write(vfsmount *mnt) { mnt_drop_write_in_line(mnt); }
EXPORT_KSYM_GPL(mnt_drop_write);

static int mnt_make_readonly(vfsmount *mnt) {
    int ret = 0;
    spin_lock(&mount_tree_lock);
    mnt->mnt_flags |= MNT_WRITE_HOLD;
    // The hold must be visible before the writer count is read. Otherwise a writer could miss the
    // hold while this side misses the writer, and both would go ahead.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (READ_ONCE(mnt->mnt_writers) > 0)
        ret = -EBUSY;
    else
        mnt->mnt_flags |= MNT_READONLY;
    // Orders the MNT_READONLY store before the clearing of the hold, so a writer that sees the
    // hold gone also sees the outcome.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    mnt->mnt_flags &= ~MNT_WRITE_HOLD;
    spin_unlock(&mount_tree_lock);
    return ret;
}

static void mnt_make_writable(vfsmount *mnt) {
    spin_guard g(&mount_tree_lock);
    mnt->mnt_flags &= ~MNT_READONLY;
}

// The options text.

extern "C" void save_mount_options(super_block *sb, char *options) {
    BUG_ON(sb->s_options);
    sb->s_options = kstrdup(options, GFP_KERNEL);
}
EXPORT_KSYM_GPL(save_mount_options);

// Takes ownership of options, which is stored as it is and not copied. The new pointer goes in
// first, and the old text is freed after a grace period.
extern "C" void replace_mount_options(super_block *sb, char *options) {
    char *old = sb->s_options;
    sb->s_options = options;
    if (old) {
        synchronize_sched();
        kfree(old);
    }
}
EXPORT_KSYM_GPL(replace_mount_options);

extern "C" int generic_show_options(seq_file *m, vfsmount *mnt) {
    const char *options = READ_ONCE(mnt->mnt_sb->s_options);
    if (options && options[0]) {
        // The text follows " rw" or a flag such as ",nodev" in the listing, so it starts with its
        // own comma.
        seq_putc(m, ',');
        seq_escape(m, options, " \t\n\\");
    }
    return 0;
}
EXPORT_KSYM(generic_show_options);

// The hash and the tree.

__attribute__((always_inline)) static inline vfsmount *mnt_hash_find_inline(vfsmount *parent,
                                                                           dentry *d, int forward) {
    list_head *head = mnt_hash_bucket(parent, d);
    list_head *tmp = head;
    vfsmount *found = nullptr;
    for (;;) {
        tmp = forward ? tmp->next : tmp->prev;
        if (tmp == head)
            break;
        vfsmount *p = list_entry(tmp, vfsmount, mnt_hash);
        if (p->mnt_parent == parent && p->mnt_mountpoint == d) {
            found = p;
            break;
        }
    }
    return found;
}

extern "C" vfsmount *mnt_hash_find(vfsmount *parent, dentry *d, int forward) {
    return mnt_hash_find_inline(parent, d, forward);
}

extern "C" vfsmount *mnt_lookup_child_at(vfsmount *parent, dentry *d) {
    spin_lock(&mount_tree_lock);
    // The reference is taken before the lock is dropped; in between, an unmount could otherwise
    // release the mount just found.
    vfsmount *child = mntget(mnt_hash_find_inline(parent, d, 1));
    spin_unlock(&mount_tree_lock);
    return child;
}

extern "C" vfsmount *mnt_lookup_child(path *p) { return mnt_lookup_child_at(p->mnt, p->dentry); }
EXPORT_KSYM(mnt_lookup_child);

// False for a task whose ns_set is null, so such a task passes none of the ownership checks built
// on this.
extern "C" bool mnt_is_callers(const vfsmount *mnt) {
    nsproxy *set = current->ns_set;
    return set && mnt->mnt_ns == set->mnt_ns;
}

// Steps through the subtree of root with each parent before its children, and returns null at the
// end. For A with children B and C, and D below B, the order is A, B, D, C. The test for root
// comes before each climb, so the walk doesn't run on into root's siblings.
extern "C" vfsmount *next_mnt(vfsmount *p, vfsmount *root) {
    list_head *next = p->mnt_mounts.next;
    if (next == &p->mnt_mounts) {
        for (;;) {
            if (p == root)
                return nullptr;
            next = p->mnt_child.next;
            if (next != &p->mnt_parent->mnt_mounts)
                break;
            p = p->mnt_parent;
        }
    }
    return list_entry(next, vfsmount, mnt_child);
}

// The last descendant of p, depth first: the end of p's subtree.
static vfsmount *skip_mnt_tree(vfsmount *p) {
    list_head *prev = p->mnt_mounts.prev;
    while (prev != &p->mnt_mounts) {
        p = list_entry(prev, vfsmount, mnt_child);
        prev = p->mnt_mounts.prev;
    }
    return p;
}

extern "C" void mnt_ns_bump_event(mnt_ns *ns) {
    // A mount outside a namespace, such as one already unmounted, has a null mnt_ns, so there is
    // nobody to wake.
    if (ns) {
        ns->event = ++mount_event_seq;
        wake_up_interruptible(&ns->poll);
    }
}

// An unmount brings the namespace up to the current event, once.
static void mnt_ns_catch_up(mnt_ns *ns) {
    // A tree of many mounts in one namespace wakes its pollers once: the first mount brings the
    // event level with the counter, and the rest find them equal.
    if (ns && ns->event != mount_event_seq) {
        ns->event = mount_event_seq;
        wake_up_interruptible(&ns->poll);
    }
}

// Under mount_tree_lock; the old place's references pass to the caller.
static void mnt_detach(vfsmount *mnt, path *old_place) {
    old_place->dentry = mnt->mnt_mountpoint;
    old_place->mnt = mnt->mnt_parent;
    // From here on the mount counts as unattached. The parent and dentry references that
    // mnt_link_mountpoint took are not dropped but live on in old_place, to be put after the
    // spinlock is released.
    mnt->mnt_parent = mnt;
    mnt->mnt_mountpoint = mnt->mnt_root;
    list_del_init(&mnt->mnt_child);
    list_del_init(&mnt->mnt_hash);
    old_place->dentry->d_mounted--;
}

// Takes a reference on the parent and on the dentry, which mnt_detach or mnt_release_list later
// takes off the mount. It doesn't hash the mount, so lookups can't find it until mnt_attach_at or
// mnt_commit_tree does.
extern "C" void mnt_link_mountpoint(vfsmount *mnt, vfsmount *parent, dentry *d) {
    mnt->mnt_parent = mntget(parent);
    mnt->mnt_mountpoint = dentry_get(d);
    d->d_mounted++;
}

extern "C" void mnt_attach_at(vfsmount *mnt, path *p) {
    mnt_link_mountpoint(mnt, p->mnt, p->dentry);
    list_add_tail(&mnt->mnt_hash, mnt_hash_bucket(p->mnt, p->dentry));
    list_add_tail(&mnt->mnt_child, &p->mnt->mnt_mounts);
}

// Enters a tree whose parent and mount point are linked into the parent's
// namespace.
extern "C" void mnt_commit_tree(vfsmount *mnt) {
    vfsmount *parent = mnt->mnt_parent;
    mnt_ns *n = parent->mnt_ns;
    LIST_HEAD(head);
    BUG_ON(parent == mnt);
    // The tree's mounts form a ring through mnt_list with no head of its own. Putting a temporary
    // head just before mnt turns it into an ordinary list that starts at mnt, ready to be walked
    // and spliced into the namespace.
    list_add_tail(&head, &mnt->mnt_list);
    vfsmount *m;
    list_for_each_entry(m, &head, mnt_list)
        m->mnt_ns = n;
    list_splice_tail_init(&head, &n->list);
    // Only the top mount needs hashing: mnt_tree_copy has already attached the mounts below it to
    // their parents.
    list_add_tail(&mnt->mnt_hash, mnt_hash_bucket(parent, mnt->mnt_mountpoint));
    list_add_tail(&mnt->mnt_child, &parent->mnt_mounts);
    mnt_ns_bump_event(n);
}

// Takes a subtree, and its propagated counterparts if asked, out of lookup and out of its
// namespace. It needs mount_tree_lock and drops no reference, since a final mntput would take that
// same lock. The caller must pass kill to mnt_release_list afterwards.
extern "C" void mnt_tree_unmount(vfsmount *mnt, int propagate, list_head *kill) {
    LIST_HEAD(tmp_list);
    for (vfsmount *p = mnt; p; p = next_mnt(p, mnt))
        list_move_tail(&p->mnt_hash, &tmp_list);
    if (propagate)
        mnt_propagate_unmount(&tmp_list);
    vfsmount *p;
    list_for_each_entry(p, &tmp_list, mnt_hash) {
        list_del_init(&p->mnt_expire);
        list_del_init(&p->mnt_list);
        mnt_ns_catch_up(p->mnt_ns);
        p->mnt_ns = nullptr;
        list_del_init(&p->mnt_child);
        if (p->mnt_parent != p) {
            // The child still holds its reference on the parent although it has left the parent's
            // list. mnt_ghosts counts such children until mnt_release_list drops the references.
            p->mnt_parent->mnt_ghosts++;
            p->mnt_mountpoint->d_mounted--;
        }
        mnt_change_propagation(p, MS_PRIVATE);
    }
    list_splice_init(&tmp_list, kill);
}

// After every lock is dropped: the references that tied the mounts to
// their parents, then the mounts' own.
extern "C" void mnt_release_list(list_head *head) {
    while (!list_empty(head)) {
        vfsmount *mnt = list_first_entry(head, vfsmount, mnt_hash);
        list_del_init(&mnt->mnt_hash);
        if (mnt->mnt_parent != mnt) {
            spin_lock(&mount_tree_lock);
            dentry *d = mnt->mnt_mountpoint;
            vfsmount *m = mnt->mnt_parent;
            // The parent link is cut and the ghost uncounted in one locked step, while the
            // references, now held by d and m alone, are put after it. The final dput or mntput
            // may take locks or sleep.
            mnt->mnt_mountpoint = mnt->mnt_root;
            mnt->mnt_parent = mnt;
            m->mnt_ghosts--;
            spin_unlock(&mount_tree_lock);
            dput(d);
            mntput(m);
        }
        mntput(mnt);
    }
}

// For a copy that never entered a namespace, hence no propagation. mnt_tree_copy runs it on
// failure with mnt_ns_sem already held by its callers, so it doesn't take the semaphore itself.
static void mnt_tree_discard(vfsmount *mnt) {
    LIST_HEAD(umount_list);
    spin_lock(&mount_tree_lock);
    mnt_tree_unmount(mnt, 0, &umount_list);
    spin_unlock(&mount_tree_lock);
    mnt_release_list(&umount_list);
}

extern "C" int may_umount_tree(vfsmount *mnt) {
    if (!mnt)
        return 1;
    int actual = 0, minimum = 0;
    spin_lock(&mount_tree_lock);
    for (vfsmount *p = mnt; p; p = next_mnt(p, mnt)) {
        actual += atomic_read(&p->mnt_count);
        // Two per mount is the idle total for a whole tree. Three mounts hold three references of
        // their own, the two lower ones each hold one on their parent, and the caller holds one on
        // the top: 3 + 2 + 1 = 6. Anything above that is a user.
        minimum += 2;
    }
    spin_unlock(&mount_tree_lock);
    return actual <= minimum;
}
EXPORT_KSYM(may_umount_tree);

extern "C" int may_umount(vfsmount *mnt) {
    spin_lock(&mount_tree_lock);
    // The 2 allows for the mount's own reference and the caller's. The expiry scan holds no
    // reference on what it looks at and passes 1.
    int ret = !mnt_propagation_busy(mnt, 2);
    spin_unlock(&mount_tree_lock);
    return ret;
}
EXPORT_KSYM(may_umount);

// A mount is unmounted by the second pass that finds it unused; any plain
// reference drop in between clears its mark.
extern "C" void mark_mounts_for_expiry(list_head *mounts) {
    if (list_empty(mounts))
        return;
    LIST_HEAD(graveyard);
    LIST_HEAD(umounts);
    anon_down_write(&mnt_ns_sem);
    spin_lock(&mount_tree_lock);
    vfsmount *mnt, *next;
    list_for_each_entry_safe(mnt, next, mounts, mnt_expire) {
        // The exchange marks the mount and returns the old mark, so the first pass skips every
        // mount it has just marked. A busy mount keeps its mark but stays on the list.
        if (!__atomic_exchange_n(&mnt->mnt_expiry_mark, 1, __ATOMIC_SEQ_CST) ||
            mnt_propagation_busy(mnt, 1))
            continue;
        list_move(&mnt->mnt_expire, &graveyard);
    }
    // Takes the first entry afresh each time, since unmounting one mount may take others off this
    // list through propagation. mnt_tree_unmount removes mnt itself from it, which is what ends
    // the loop.
    while (!list_empty(&graveyard)) {
        mnt = list_first_entry(&graveyard, vfsmount, mnt_expire);
        mnt_ns_bump_event(mnt->mnt_ns);
        mnt_tree_unmount(mnt, 1, &umounts);
    }
    spin_unlock(&mount_tree_lock);
    anon_up_write(&mnt_ns_sem);
    mnt_release_list(&umounts);
}
EXPORT_KSYM_GPL(mark_mounts_for_expiry);

// Copies.

extern "C" vfsmount *mnt_clone(vfsmount *old, dentry *root, int flag) {
    super_block *sb = old->mnt_sb;
    vfsmount *mnt = mnt_alloc(old->mnt_devname);
    if (!mnt)
        return nullptr;
    if (!(flag & (copy_slave | copy_private)))
        mnt->mnt_group_id = old->mnt_group_id;
    if ((flag & copy_make_shared) && !mnt->mnt_group_id && mnt_group_id_alloc(mnt)) {
        // mnt_free is enough at this point, as no super block or dentry reference has been taken
        // yet.
        mnt_free(mnt);
        return nullptr;
    }
    mnt->mnt_flags = old->mnt_flags;
    // Balanced by deactivate_super when the last reference to this mount goes.
    atomic_inc(&sb->s_active);
    mnt->mnt_sb = sb;
    mnt->mnt_root = dentry_get(root);
    mnt->mnt_mountpoint = mnt->mnt_root;
    mnt->mnt_parent = mnt;

    if (flag & copy_slave) {
        list_add(&mnt->mnt_slave, &old->mnt_slave_list);
        mnt->mnt_master = old;
        // mnt_flags was copied from old, so a shared old would otherwise leave its slave marked as
        // shared too.
        CLEAR_MNT_SHARED(mnt);
    } else if (!(flag & copy_private)) {
        if ((flag & copy_propagation) || IS_MNT_SHARED(old))
            list_add(&mnt->mnt_share, &old->mnt_share);
        if (IS_MNT_SLAVE(old))
            list_add(&mnt->mnt_slave, &old->mnt_slave);
        mnt->mnt_master = old->mnt_master;
    }
    if (flag & copy_make_shared)
        set_mnt_shared(mnt);
    if ((flag & copy_expire) && !list_empty(&old->mnt_expire))
        list_add(&mnt->mnt_expire, &old->mnt_expire);
    return mnt;
}

// Copies mnt with d as the new root, together with the mounts below d. Without copy_all an
// unbindable mount is left out along with everything under it, and an unbindable top gives null.
// The result is a free-standing tree whose mounts are strung on res's mnt_list for
// mnt_commit_tree.
extern "C" vfsmount *mnt_tree_copy(vfsmount *mnt, dentry *d, int flag) {
    if (!(flag & copy_all) && IS_MNT_UNBINDABLE(mnt))
        return nullptr;
    vfsmount *res = mnt_clone(mnt, d, flag);
    if (!res)
        return nullptr;
    // Borrowed without a reference. That holds because res remains its own parent, so the release
    // code leaves the mount point alone, and mnt_link_mountpoint overwrites it when the tree is
    // attached.
    res->mnt_mountpoint = mnt->mnt_mountpoint;

    vfsmount *p = mnt, *q = res, *r;
    list_for_each_entry(r, &mnt->mnt_mounts, mnt_child) {
        // Only direct children need this test: whatever lies deeper sits on one of them.
        if (!dentry_is_below(r->mnt_mountpoint, d))
            continue;
        for (vfsmount *s = r; s; s = next_mnt(s, r)) {
            if (!(flag & copy_all) && IS_MNT_UNBINDABLE(s)) {
                // Jumps to the end of the unbindable subtree, so the loop's next_mnt step moves on
                // to whatever follows it.
                s = skip_mnt_tree(s);
                continue;
            }
            // p is the last mount copied and q its copy. Both climb in step until p is the parent
            // of s, and q is then the copy to attach to. After A, B and D below B, reaching C
            // under A takes p from D through B to A, and q from D's copy to A's.
            while (p != s->mnt_parent) {
                p = p->mnt_parent;
                q = q->mnt_parent;
            }
            p = s;
            path place = { q, p->mnt_mountpoint };
            q = mnt_clone(p, p->mnt_root, flag);
            if (!q) {
                // Every copy made so far already hangs below res, so discarding res releases them
                // all.
                mnt_tree_discard(res);
                return nullptr;
            }
            spin_lock(&mount_tree_lock);
            list_add_tail(&q->mnt_list, &res->mnt_list);
            mnt_attach_at(q, &place);
            spin_unlock(&mount_tree_lock);
        }
    }
    return res;
}

// The ids given since start, to mounts that are not shared, go back.
static void mnt_tree_release_group_ids(vfsmount *mnt, vfsmount *end) {
    for (vfsmount *p = mnt; p != end; p = next_mnt(p, mnt))
        if (p->mnt_group_id && !IS_MNT_SHARED(p))
            mnt_group_id_free(p);
}

extern "C" int mnt_tree_assign_group_ids(vfsmount *mnt, int recurse) {
    for (vfsmount *p = mnt; p; p = recurse ? next_mnt(p, mnt) : nullptr) {
        if (!p->mnt_group_id && !IS_MNT_SHARED(p)) {
            int err = mnt_group_id_alloc(p);
            if (err) {
                mnt_tree_release_group_ids(mnt, p);
                return err;
            }
        }
    }
    return 0;
}

// Attaching a tree: a new one is committed at dest; with old_place it
// moves from there. What dest propagates to gets copies.
extern "C" int mnt_tree_attach(vfsmount *source, path *dest, path *old_place) {
    LIST_HEAD(tree_list);
    vfsmount *dest_mnt = dest->mnt;
    int err;
    if (IS_MNT_SHARED(dest_mnt)) {
        // Under a shared mount the source becomes shared as well, so each of its mounts needs a
        // group id before mnt_propagate_attach copies them into the same groups.
        err = mnt_tree_assign_group_ids(source, 1);
        if (err)
            return err;
    }
    err = mnt_propagate_attach(dest_mnt, dest->dentry, source, &tree_list);
    if (err) {
        if (IS_MNT_SHARED(dest_mnt))
            mnt_tree_release_group_ids(source, nullptr);
        return err;
    }
    if (IS_MNT_SHARED(dest_mnt))
        for (vfsmount *p = source; p; p = next_mnt(p, source))
            set_mnt_shared(p);

    spin_lock(&mount_tree_lock);
    if (old_place) {
        mnt_detach(source, old_place);
        mnt_attach_at(source, dest);
        mnt_ns_bump_event(old_place->mnt->mnt_ns);
    } else {
        mnt_link_mountpoint(source, dest_mnt, dest->dentry);
        mnt_commit_tree(source);
    }
    vfsmount *child, *tmp;
    list_for_each_entry_safe(child, tmp, &tree_list, mnt_hash) {
        // The propagated copies are strung on tree_list by mnt_hash, which mnt_commit_tree needs
        // for the bucket, so each one has to leave the list first.
        list_del_init(&child->mnt_hash);
        mnt_commit_tree(child);
    }
    spin_unlock(&mount_tree_lock);
    return 0;
}

// The place must still be in the tree: a removed directory, or an entry
// unhashed meanwhile, takes no mount.
static bool mount_place_gone(const dentry *d) {
    return IS_DEADDIR(d->d_inode) || (!IS_ROOT(d) && d_unhashed(d));
}

// Puts a new mount at p; the caller holds mnt_ns_sem. A directory can cover only a directory and a
// non-directory only a non-directory. On failure the mount is still the caller's to release.
extern "C" int mnt_graft(vfsmount *mnt, path *p) {
    if (mnt->mnt_sb->s_flags & MS_NOUSER)
        return -EINVAL;
    if (S_ISDIR(p->dentry->d_inode->i_mode) != S_ISDIR(mnt->mnt_root->d_inode->i_mode))
        return -ENOTDIR;
    int err = -ENOENT;
    inode *ino = p->dentry->d_inode;
    // Holding the directory's mutex keeps a removal from slipping in between the check that the
    // place still exists and the attach.
    mutex_lock(&ino->i_mutex);
    if (!mount_place_gone(p->dentry))
        err = mnt_tree_attach(mnt, p, nullptr);
    mutex_unlock(&ino->i_mutex);
    return err;
}

// The /proc listings.

// Taken here, let go in stop.
static void *mounts_seq_start(seq_file *m, loff_t *pos) ACQUIRE_SHARED(mnt_ns_sem) {
    proc_mounts *p = container_of(m, proc_mounts, m);
    anon_down_read(&mnt_ns_sem);
    return seq_list_start(&p->ns->list, *pos);
}

static void *mounts_seq_next(seq_file *m, void *v, loff_t *pos) {
    proc_mounts *p = container_of(m, proc_mounts, m);
    return seq_list_next(v, &p->ns->list, pos);
}

static void mounts_seq_stop(seq_file *m, void *v) RELEASE_SHARED(mnt_ns_sem) {
    anon_up_read(&mnt_ns_sem);
}

// The characters that separate fields and lines in the listings, plus the backslash that starts an
// escape. A space in a path is printed as \040, so a reader can still split the line at spaces.
static const char mount_escapes[] = " \t\n\\";

static void show_sb_opts(seq_file *m, const super_block *sb) {
    static const struct {
        u32 flag;
        const char *str;
    } opts[] = { { MS_SYNCHRONOUS, ",sync" }, { MS_DIRSYNC, ",dirsync" }, { MS_MANDLOCK, ",mand" } };
    for (auto &o : opts)
        if (sb->s_flags & o.flag)
            seq_puts(m, o.str);
}

static void show_mnt_opts(seq_file *m, const vfsmount *mnt) {
    static const struct {
        int flag;
        const char *str;
    } opts[] = {
        { MNT_NOSUID, ",nosuid" },     { MNT_NODEV, ",nodev" },       { MNT_NOEXEC, ",noexec" },
        { MNT_NOATIME, ",noatime" },   { MNT_NODIRATIME, ",nodiratime" },
        { MNT_RELATIME, ",relatime" }, { MNT_STRICTATIME, ",strictatime" },
    };
    for (auto &o : opts)
        if (mnt->mnt_flags & o.flag)
            seq_puts(m, o.str);
}

static void show_type(seq_file *m, const super_block *sb) {
    seq_escape(m, sb->s_type->name, mount_escapes);
    if (sb->s_subtype && sb->s_subtype[0]) {
        seq_putc(m, '.');
        seq_escape(m, sb->s_subtype, mount_escapes);
    }
}

static void show_devname(seq_file *m, const vfsmount *mnt) {
    seq_escape(m, mnt->mnt_devname ? mnt->mnt_devname : "none", mount_escapes);
}

static int mounts_show(seq_file *m, void *v) {
    vfsmount *mnt = list_entry(v, vfsmount, mnt_list);
    super_block *sb = mnt->mnt_sb;
    path mnt_path = { mnt, mnt->mnt_root };
    show_devname(m, mnt);
    seq_putc(m, ' ');
    seq_path(m, &mnt_path, mount_escapes);
    seq_putc(m, ' ');
    show_type(m, sb);
    // Merges the mount's and the super block's read-only state into one word. mountinfo_show
    // reports the two separately, before and after its " - ".
    seq_puts(m, __mnt_is_readonly(mnt) ? " ro" : " rw");
    show_sb_opts(m, sb);
    show_mnt_opts(m, mnt);
    int err = 0;
    if (sb->s_op->options_show)
        err = sb->s_op->options_show(m, mnt);
    seq_puts(m, " 0 0\n");
    return err;
}

#define SEQ_SKIP 1

static int mountinfo_show(seq_file *m, void *v) {
    proc_mounts *p = container_of(m, proc_mounts, m);
    vfsmount *mnt = list_entry(v, vfsmount, mnt_list);
    super_block *sb = mnt->mnt_sb;
    path mnt_path = { mnt, mnt->mnt_root };
    path root = p->root;

    seq_printf(m, "%i %i %u:%u ", mnt->mnt_id, mnt->mnt_parent->mnt_id, MAJOR(sb->s_dev),
               MINOR(sb->s_dev));
    seq_fs_path(m, mnt->mnt_root, mount_escapes);
    seq_putc(m, ' ');
    // Works on a copy of the root, which is altered when the mount can't be reached from it; the
    // comparison below depends on that. Returning SEQ_SKIP makes seq_file discard what was already
    // written for this record.
    seq_path_under_root(m, &mnt_path, &root, mount_escapes);
    // Outside the reader's root: not shown.
    if (root.mnt != p->root.mnt || root.dentry != p->root.dentry)
        return SEQ_SKIP;
    seq_puts(m, (mnt->mnt_flags & MNT_READONLY) ? " ro" : " rw");
    show_mnt_opts(m, mnt);
    if (IS_MNT_SHARED(mnt))
        seq_printf(m, " shared:%i", mnt->mnt_group_id);
    if (IS_MNT_SLAVE(mnt)) {
        int master = mnt->mnt_master->mnt_group_id;
        int dom = mnt_dominating_group_id(mnt, &p->root);
        seq_printf(m, " master:%i", master);
        // Printed only when a dominating group exists within the reader's root and isn't the
        // direct master, which is already shown.
        if (dom && dom != master)
            seq_printf(m, " propagate_from:%i", dom);
    }
    if (IS_MNT_UNBINDABLE(mnt))
        seq_puts(m, " unbindable");
    seq_puts(m, " - ");
    show_type(m, sb);
    seq_putc(m, ' ');
    show_devname(m, mnt);
    seq_puts(m, (sb->s_flags & MS_RDONLY) ? " ro" : " rw");
    show_sb_opts(m, sb);
    int err = 0;
    if (sb->s_op->options_show)
        err = sb->s_op->options_show(m, mnt);
    seq_putc(m, '\n');
    return err;
}

static int mountstats_show(seq_file *m, void *v) {
    vfsmount *mnt = list_entry(v, vfsmount, mnt_list);
    super_block *sb = mnt->mnt_sb;
    path mnt_path = { mnt, mnt->mnt_root };
    if (mnt->mnt_devname) {
        seq_puts(m, "device ");
        seq_escape(m, mnt->mnt_devname, mount_escapes);
    } else {
        seq_puts(m, "no device");
    }
    seq_puts(m, " mounted on ");
    seq_path(m, &mnt_path, mount_escapes);
    seq_putc(m, ' ');
    seq_puts(m, "with fstype ");
    show_type(m, sb);
    int err = 0;
    if (sb->s_op->stats_show) {
        seq_putc(m, ' ');
        err = sb->s_op->stats_show(m, mnt);
    }
    seq_putc(m, '\n');
    return err;
}

extern "C" {
const seq_iter_ops mounts_op = { mounts_seq_start, mounts_seq_stop, mounts_seq_next, mounts_show };
const seq_iter_ops mountinfo_op = { mounts_seq_start, mounts_seq_stop, mounts_seq_next,
                                    mountinfo_show };
const seq_iter_ops mountstats_op = { mounts_seq_start, mounts_seq_stop, mounts_seq_next,
                                     mountstats_show };
}

// Reports each change once per reader: the new value is remembered as soon as it is seen. The lock
// matches the one held where ns->event is set.
extern "C" int mount_ns_events_changed(proc_mounts *p) {
    spin_guard g(&mount_tree_lock);
    if (p->event == p->ns->event)
        return 0;
    p->event = p->ns->event;
    return 1;
}

// mount(2).

// The options: as much of a page as can be read from the user address.
static int mount_options_copy_in(const void *data, unsigned long *where) {
    *where = 0;
    if (!data)
        return 0;
    unsigned long page = __get_free_page(GFP_KERNEL);
    if (!page)
        return -ENOMEM;
    // The number of bytes up to the end of the task's address range, capped at a page. If data is
    // 99 bytes below addr_limit, size is 100.
    unsigned long size = current->thread.addr_limit + 1 - (unsigned long)data;
    if (size > PAGE_SIZE)
        size = PAGE_SIZE;
    const char *from = (const char *)data;
    char *to = (char *)page;
    unsigned long i;
    for (i = 0; i < size; i++) {
        char c;
        // A fault ends the copy without failing it, since the options may lie near the end of a
        // mapping. It is an error only if not even the first byte could be read; the rest of the
        // page is zeroed.
        if (get_user(c, from + i))
            break;
        to[i] = c;
    }
    if (!i) {
        free_page(page);
        return -EFAULT;
    }
    memset(to + i, 0, PAGE_SIZE - i);
    *where = page;
    return 0;
}

// A null user pointer is accepted and leaves *where null, as some kinds of mount need no type or
// device. mount_dispatch and what it calls decide whether one was required.
static int mount_string_copy_in(const char *s, char **where) {
    *where = nullptr;
    if (!s)
        return 0;
    char *k = strndup_user(s, PAGE_SIZE);
    if (IS_ERR(k))
        return (int)PTR_ERR(k);
    *where = k;
    return 0;
}

// Brings the four user arguments into the kernel and hands them to mount_dispatch. The labels undo
// the copies in reverse order, and a successful call falls through the same ones, so a new
// argument needs its release at the matching place.
extern "C" long sys_mount(const char *dev_name, const char *dir_name, const char *type,
                          unsigned long flags, void *data) {
    char *kernel_type, *kernel_dev;
    unsigned long data_page;
    long ret = mount_string_copy_in(type, &kernel_type);
    if (ret)
        return ret;
    char *kernel_dir = getname(dir_name);
    if (IS_ERR(kernel_dir)) {
        ret = PTR_ERR(kernel_dir);
        goto out_type;
    }
    ret = mount_string_copy_in(dev_name, &kernel_dev);
    if (ret)
        goto out_dir;
    ret = mount_options_copy_in(data, &data_page);
    if (ret)
        goto out_dev;
    ret = mount_dispatch(kernel_dev, kernel_dir, kernel_type, flags, (void *)data_page);
    free_page(data_page);
out_dev:
    kfree(kernel_dev);
out_dir:
    putname(kernel_dir);
out_type:
    kfree(kernel_type);
    return ret;
}

static int change_mount_flags(vfsmount *mnt, unsigned long ms_flags) {
    int readonly_request = (ms_flags & MS_RDONLY) != 0;
    // __mnt_is_readonly also counts a read-only super block. Asking for write access then clears
    // just the mount's own flag, and the mount stays read-only for as long as its super block is.
    if (readonly_request == __mnt_is_readonly(mnt))
        return 0;
    if (readonly_request)
        return mnt_make_readonly(mnt);
    mnt_make_writable(mnt);
    return 0;
}

static int do_remount(path *p, unsigned long flags, int mnt_flags, void *data) {
    vfsmount *mnt = p->mnt;
    super_block *sb = mnt->mnt_sb;
    if (!capable(PRIV_ADMIN))
        return -EPERM;
    if (!mnt_is_callers(mnt) || p->dentry != mnt->mnt_root)
        return -EINVAL;
    anon_down_write(&sb->s_umount);
    int err;
    // With MS_BIND only this mount changes; without it the super block does, and with it every
    // mount of that file system. Both run with s_umount held for writing.
    if (flags & MS_BIND)
        err = change_mount_flags(mnt, flags);
    else
        err = sb_remount(sb, (int)flags, data, 0);
    // The propagation type is not a remount's to change.
    if (!err)
        mnt->mnt_flags = mnt_flags | (mnt->mnt_flags & (MNT_SHARED | MNT_UNBINDABLE));
    anon_up_write(&sb->s_umount);
    if (!err) {
        spin_lock(&mount_tree_lock);
        mnt_ns_bump_event(mnt->mnt_ns);
        spin_unlock(&mount_tree_lock);
    }
    return err;
}

// Binds old_name at p by copying its mount, or with recurse the tree below it. The semaphore is
// held from the ownership checks to the graft, so neither tree can change in between.
static int do_loopback(path *p, const char *old_name, int recurse) {
    if (!capable(PRIV_ADMIN))
        return -EPERM;
    if (!old_name || !*old_name)
        return -EINVAL;
    path old_path;
    int err = kern_path(old_name, WALK_FOLLOW, &old_path);
    if (err)
        return err;
    LIST_HEAD(umount_list);
    anon_down_write(&mnt_ns_sem);
    err = -EINVAL;
    if (IS_MNT_UNBINDABLE(old_path.mnt))
        goto out;
    if (!mnt_is_callers(p->mnt) || !mnt_is_callers(old_path.mnt))
        goto out;
    {
        vfsmount *mnt = recurse ? mnt_tree_copy(old_path.mnt, old_path.dentry, 0)
                                : mnt_clone(old_path.mnt, old_path.dentry, 0);
        err = -ENOMEM;
        if (!mnt)
            goto out;
        err = mnt_graft(mnt, p);
        if (err) {
            spin_lock(&mount_tree_lock);
            // The copy belongs to no namespace yet. It is gathered here and released below once
            // the semaphore is dropped, as final releases must not run under the locks.
            mnt_tree_unmount(mnt, 0, &umount_list);
            spin_unlock(&mount_tree_lock);
        }
    }
out:
    anon_up_write(&mnt_ns_sem);
    mnt_release_list(&umount_list);
    path_put(&old_path);
    return err;
}

static int do_change_type(path *p, unsigned long flag) {
    vfsmount *mnt = p->mnt;
    int recurse = (flag & MS_REC) != 0;
    if (!capable(PRIV_ADMIN))
        return -EPERM;
    if (p->dentry != mnt->mnt_root)
        return -EINVAL;
    anon_down_write(&mnt_ns_sem);
    int type = (int)(flag & ~MS_REC);
    int err = 0;
    if (type == MS_SHARED)
        err = mnt_tree_assign_group_ids(mnt, recurse);
    if (!err) {
        spin_lock(&mount_tree_lock);
        for (vfsmount *m = mnt; m; m = recurse ? next_mnt(m, mnt) : nullptr)
            mnt_change_propagation(m, type);
        spin_unlock(&mount_tree_lock);
    }
    anon_up_write(&mnt_ns_sem);
    return err;
}

static bool tree_contains_unbindable(vfsmount *mnt) {
    for (vfsmount *p = mnt; p; p = next_mnt(p, mnt))
        if (IS_MNT_UNBINDABLE(p))
            return true;
    return false;
}

// Steps the path down onto the topmost mount stacked on it.
static void follow_to_top(path *p) {
    while (d_mountpoint(p->dentry) && follow_down(p))
        ;
}

static int do_move_mount(path *p, const char *old_name) {
    if (!capable(PRIV_ADMIN))
        return -EPERM;
    if (!old_name || !*old_name)
        return -EINVAL;
    path old_path, parent_path;
    int err = kern_path(old_name, WALK_FOLLOW, &old_path);
    if (err)
        return err;
    anon_down_write(&mnt_ns_sem);
    // Comes before the inode is read and its mutex taken: the step down may change p->dentry, and
    // the lock has to be on the directory that will be covered.
    follow_to_top(p);
    err = -EINVAL;
    if (!mnt_is_callers(p->mnt) || !mnt_is_callers(old_path.mnt))
        goto out;
    {
        inode *ino = p->dentry->d_inode;
        vfsmount *src = old_path.mnt;
        mutex_lock(&ino->i_mutex);
        err = -ENOENT;
        if (mount_place_gone(p->dentry))
            goto out1;
        err = -EINVAL;
        // The source must be named by its root, and must be attached somewhere to have a place to
        // move from.
        if (old_path.dentry != src->mnt_root || src == src->mnt_parent)
            goto out1;
        if (S_ISDIR(ino->i_mode) != S_ISDIR(old_path.dentry->d_inode->i_mode))
            goto out1;
        // Moving a mount off a shared parent would unmount it everywhere.
        if (IS_MNT_SHARED(src->mnt_parent))
            goto out1;
        // A shared destination needs copies of the source for its peers, and an unbindable mount
        // can't be copied.
        if (IS_MNT_SHARED(p->mnt) && tree_contains_unbindable(src))
            goto out1;
        err = -ELOOP;
        // Climbs from the destination to the top of the tree. Meeting src on the way means it
        // would be moved below itself, which would cut the pair off in a loop.
        for (vfsmount *q = p->mnt; q->mnt_parent != q; q = q->mnt_parent)
            if (q == src)
                goto out1;
        err = mnt_tree_attach(src, p, &parent_path);
        if (!err)
            list_del_init(&src->mnt_expire);
    out1:
        mutex_unlock(&ino->i_mutex);
    }
out:
    anon_up_write(&mnt_ns_sem);
    // parent_path is filled in only by a successful attach. Its references are put here, after
    // both locks.
    if (!err)
        path_put(&parent_path);
    path_put(&old_path);
    return err;
}

// Takes over the caller's reference to newmnt: on success it becomes the tree's, and on failure it
// is dropped here, so the caller must not put it in either case. An fslist puts the mount up for
// mark_mounts_for_expiry.
extern "C" int do_add_mount(vfsmount *newmnt, path *p, int mnt_flags, list_head *fslist) {
    rwsem_write_guard g(&mnt_ns_sem);
    follow_to_top(p);
    int err = -EINVAL;
    // Shrinkable mounts are let through without belonging to the caller's namespace; for others
    // the target must be in it.
    if (!(mnt_flags & MNT_SHRINKABLE) && !mnt_is_callers(p->mnt))
        goto unlock;
    // The same file system stacked on its own root.
    err = -EBUSY;
    if (p->mnt->mnt_sb == newmnt->mnt_sb && p->mnt->mnt_root == p->dentry)
        goto unlock;
    err = -EINVAL;
    if (S_ISLNK(newmnt->mnt_root->d_inode->i_mode))
        goto unlock;
    // Set before the graft, so the mount can't be found with flags other than the requested ones.
    newmnt->mnt_flags = mnt_flags;
    err = mnt_graft(newmnt, p);
    if (err)
        goto unlock;
    if (fslist)
        list_add_tail(&newmnt->mnt_expire, fslist);
    return 0;
unlock:
    // The semaphore goes first, because this mntput may be the last and tear down the file system.
    g.unlock();
    mntput(newmnt);
    return err;
}
EXPORT_KSYM_GPL(do_add_mount);

static int do_new_mount(path *p, const char *type, int flags, int mnt_flags, const char *name,
                        void *data) {
    if (!type)
        return -EINVAL;
    if (!capable(PRIV_ADMIN))
        return -EPERM;
    vfsmount *mnt = do_kern_mount(type, flags, name, data);
    if (IS_ERR(mnt))
        return (int)PTR_ERR(mnt);
    return do_add_mount(mnt, p, mnt_flags, nullptr);
}

extern "C" long mount_dispatch(const char *dev_name, const char *dir_name, const char *type_page,
                               unsigned long flags, void *data_page) {
    // A caller may put a magic value in the upper bits; it is removed so that those bits aren't
    // taken for flags.
    if ((flags & MS_MGC_MSK) == MS_MGC_VAL)
        flags &= ~(unsigned long)MS_MGC_MSK;
    // The name must end within one page, or the path lookup would run past the buffer.
    if (!dir_name || !*dir_name || !memchr(dir_name, 0, PAGE_SIZE))
        return -EINVAL;
    if (data_page)
        ((char *)data_page)[PAGE_SIZE - 1] = 0;

    int mnt_flags = 0;
    // Relative access times are the default. MS_STRICTATIME is tested after the others and wins:
    // given with MS_NOATIME, it clears the MNT_NOATIME set just before, and neither flag is left.
    if (!(flags & MS_NOATIME))
        mnt_flags |= MNT_RELATIME;
    if (flags & MS_NOSUID)
        mnt_flags |= MNT_NOSUID;
    if (flags & MS_NODEV)
        mnt_flags |= MNT_NODEV;
    if (flags & MS_NOEXEC)
        mnt_flags |= MNT_NOEXEC;
    if (flags & MS_NOATIME)
        mnt_flags |= MNT_NOATIME;
    if (flags & MS_NODIRATIME)
        mnt_flags |= MNT_NODIRATIME;
    if (flags & MS_STRICTATIME)
        mnt_flags &= ~(MNT_RELATIME | MNT_NOATIME);
    if (flags & MS_RDONLY)
        mnt_flags |= MNT_READONLY;
    // Removes what now lives in mnt_flags, along with bits internal to the kernel. MS_RDONLY
    // stays, because it applies to the super block as well and do_remount still reads it.
    flags &= ~(unsigned long)(MS_NOSUID | MS_NOEXEC | MS_NODEV | MS_ACTIVE | MS_NOATIME |
                              MS_NODIRATIME | MS_RELATIME | MS_KERNMOUNT | MS_STRICTATIME);

    path p;
    long ret = kern_path(dir_name, WALK_FOLLOW, &p);
    if (ret)
        return ret;
    // The order of the tests matters where flags are combined: MS_REMOUNT with MS_BIND has to
    // reach do_remount, which then changes a single mount. For a bind or a move, dev_name is the
    // source path.
    if (flags & MS_REMOUNT)
        ret = do_remount(&p, flags & ~(unsigned long)MS_REMOUNT, mnt_flags, data_page);
    else if (flags & MS_BIND)
        ret = do_loopback(&p, dev_name, (flags & MS_REC) != 0);
    else if (flags & (MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE))
        ret = do_change_type(&p, flags);
    else if (flags & MS_MOVE)
        ret = do_move_mount(&p, dev_name);
    else
        ret = do_new_mount(&p, type_page, (int)flags, mnt_flags, dev_name, data_page);
    path_put(&p);
    return ret;
}

// umount2(2).

// Shrinkable mounts below mnt that nothing uses, leaves first.
static int select_submounts(vfsmount *parent, list_head *graveyard) {
    vfsmount *this_parent = parent;
    int found = 0;
    list_head *next;
repeat:
    next = this_parent->mnt_mounts.next;
resume:
    while (next != &this_parent->mnt_mounts) {
        list_head *tmp = next;
        next = tmp->next;
        vfsmount *mnt = list_entry(tmp, vfsmount, mnt_child);
        if (!(mnt->mnt_flags & MNT_SHRINKABLE))
            continue;
        // Goes down by changing this_parent rather than by recursion, which spares the kernel
        // stack. A mount with children is not picked in this pass even if all of them are idle; a
        // mount that isn't shrinkable is skipped with everything below it.
        if (!list_empty(&mnt->mnt_mounts)) {
            this_parent = mnt;
            goto repeat;
        }
        if (!mnt_propagation_busy(mnt, 1)) {
            list_move_tail(&mnt->mnt_expire, graveyard);
            found++;
        }
    }
    if (this_parent != parent) {
        // Continues with the sibling after the finished mount, one level up.
        next = this_parent->mnt_child.next;
        this_parent = this_parent->mnt_parent;
        goto resume;
    }
    return found;
}

static void shrink_submounts(vfsmount *mnt, list_head *umounts) {
    LIST_HEAD(graveyard);
    // Repeats because removing leaves makes new ones. With B on A and both idle, the first pass
    // takes B and the second A; a pass that finds nothing ends it.
    while (select_submounts(mnt, &graveyard)) {
        while (!list_empty(&graveyard)) {
            vfsmount *m = list_first_entry(&graveyard, vfsmount, mnt_expire);
            mnt_ns_bump_event(m->mnt_ns);
            mnt_tree_unmount(m, 1, umounts);
        }
    }
}

static bool is_callers_root_mnt(const vfsmount *mnt) {
    fs_struct *fs = current->fs;
    // Another thread sharing this fs_struct may be changing its root, so the read is done under
    // its lock.
    read_guard g(&fs->lock);
    return fs->root.mnt == mnt;
}

static int do_umount(vfsmount *mnt, int flags) {
    super_block *sb = mnt->mnt_sb;
    // A first expiry request only marks; a second one with no use in
    // between unmounts.
    if ((flags & (MNT_EXPIRE | UMOUNT_NOFOLLOW)) == MNT_EXPIRE) {
        if (is_callers_root_mnt(mnt) || (flags & (MNT_FORCE | MNT_DETACH)))
            return -EINVAL;
        // The mount's own reference and the one in the caller's path make two, so any other count
        // means that it is in use.
        if (atomic_read(&mnt->mnt_count) != 2)
            return -EBUSY;
        if (!__atomic_exchange_n(&mnt->mnt_expiry_mark, 1, __ATOMIC_SEQ_CST))
            return -EAGAIN;
    }
    // Called before any lock is taken and before the busy test. It doesn't detach anything by
    // itself: a mount still in use gets -EBUSY below unless MNT_DETACH is given.
    if ((flags & MNT_FORCE) && sb->s_op->forced_unmount_begin)
        sb->s_op->forced_unmount_begin(sb);

    // The caller's own root is only made read-only.
    if (is_callers_root_mnt(mnt) && !(flags & MNT_DETACH)) {
        int ret = 0;
        anon_down_write(&sb->s_umount);
        if (!(sb->s_flags & MS_RDONLY))
            ret = sb_remount(sb, MS_RDONLY, nullptr, 0);
        anon_up_write(&sb->s_umount);
        return ret;
    }

    LIST_HEAD(umount_list);
    anon_down_write(&mnt_ns_sem);
    spin_lock(&mount_tree_lock);
    // A namespace's root is attached to nothing: it is never taken out of
    // its namespace, whichever path (a chroot's escape, a bind, a move)
    // named it.
    int ret = -EINVAL;
    if (mnt->mnt_parent == mnt)
        goto out;
    // Puts the counter ahead of the namespaces, so that mnt_ns_catch_up in mnt_tree_unmount finds
    // a difference and wakes the pollers.
    mount_event_seq++;
    if (!(flags & MNT_DETACH))
        shrink_submounts(mnt, &umount_list);
    ret = -EBUSY;
    // MNT_DETACH skips the busy test: the mount leaves the tree now, and its record lasts until
    // the last user lets go.
    if ((flags & MNT_DETACH) || !mnt_propagation_busy(mnt, 2)) {
        // An empty mnt_list means that the mount has already left its namespace. Taking it out a
        // second time would count it twice in mnt_ghosts and d_mounted.
        if (!list_empty(&mnt->mnt_list))
            mnt_tree_unmount(mnt, 1, &umount_list);
        ret = 0;
    }
out:
    spin_unlock(&mount_tree_lock);
    anon_up_write(&mnt_ns_sem);
    mnt_release_list(&umount_list);
    return ret;
}

extern "C" long sys_umount2(const char *name, int flags) {
    if (flags & ~(MNT_FORCE | MNT_DETACH | MNT_EXPIRE | UMOUNT_NOFOLLOW))
        return -EINVAL;
    path p;
    // With UMOUNT_NOFOLLOW a symbolic link as the last component is not followed.
    int ret = user_path_at(AT_FDCWD, name, (flags & UMOUNT_NOFOLLOW) ? 0 : WALK_FOLLOW, &p);
    if (ret)
        return ret;
    ret = -EINVAL;
    if (p.dentry == p.mnt->mnt_root && mnt_is_callers(p.mnt)) {
        ret = -EPERM;
        if (capable(PRIV_ADMIN))
            ret = do_umount(p.mnt, flags);
    }
    // The path's own reference leaves the expiry mark alone.
    dput(p.dentry);
    mntput_no_expire(p.mnt);
    return ret;
}

extern "C" long sys_umount(const char *name) { return sys_umount2(name, 0); }

// pivot_root(2).

// Whether put_old (old) is reachable from the new root (newp); mount tree
// lock held.
static bool pivot_old_below_new(const path *oldp, const path *newp) REQUIRES(mount_tree_lock) {
    vfsmount *tmp = oldp->mnt;
    if (tmp == newp->mnt)
        return dentry_is_below(oldp->dentry, newp->dentry);
    // Climbs from put_old's mount to the one sitting directly on the new root's mount; what
    // matters is where that one is mounted. Reaching a mount that is its own parent means the new
    // root was not on the way up.
    for (;;) {
        if (tmp->mnt_parent == tmp)
            return false;
        if (tmp->mnt_parent == newp->mnt)
            break;
        tmp = tmp->mnt_parent;
    }
    return dentry_is_below(tmp->mnt_mountpoint, newp->dentry);
}

// The checks and the swap of sys_pivot_root, under the namespace semaphore
// and put_old's directory lock.
static int pivot_root_swap(path *newp, path *oldp, path *root) {
    // The swap moves mounts without propagating anything, so it refuses every place where a shared
    // mount would have to pass the change on.
    if (IS_MNT_SHARED(oldp->mnt) || IS_MNT_SHARED(newp->mnt->mnt_parent) ||
        IS_MNT_SHARED(root->mnt->mnt_parent))
        return -EINVAL;
    if (!mnt_is_callers(root->mnt))
        return -EINVAL;
    if (IS_DEADDIR(newp->dentry->d_inode) || (d_unhashed(newp->dentry) && !IS_ROOT(newp->dentry)) ||
        (d_unhashed(oldp->dentry) && !IS_ROOT(oldp->dentry)))
        return -ENOENT;
    // Both new_root and put_old must lie on mounts other than the current root's, as that mount is
    // itself about to be moved.
    if (newp->mnt == root->mnt || oldp->mnt == root->mnt)
        return -EBUSY;
    if (root->mnt->mnt_root != root->dentry || root->mnt->mnt_parent == root->mnt)
        return -EINVAL;
    if (newp->mnt->mnt_root != newp->dentry || newp->mnt->mnt_parent == newp->mnt)
        return -EINVAL;
    path parent_path, root_parent;
    {
        spin_guard g(&mount_tree_lock);
        if (!pivot_old_below_new(oldp, newp))
            return -EINVAL;
        // Both mounts are detached before either is attached. The old root then goes onto put_old
        // and the new one takes the old root's former place, so for lookups the swap is a single
        // step under the lock.
        mnt_detach(newp->mnt, &parent_path);
        mnt_detach(root->mnt, &root_parent);
        mnt_attach_at(root->mnt, oldp);
        mnt_attach_at(newp->mnt, &root_parent);
        mnt_ns_bump_event(current->ns_set->mnt_ns);
    }
    fs_struct_replace_root_refs(root, newp);
    // mnt_attach_at took references of its own, so the ones mnt_detach handed over are still owed
    // and are put outside the spinlock.
    path_put(&root_parent);
    path_put(&parent_path);
    return 0;
}

extern "C" long sys_pivot_root(const char *new_root, const char *put_old) {
    if (!capable(PRIV_ADMIN))
        return -EPERM;
    path newp, oldp, root;
    int err = user_path_at(AT_FDCWD, new_root, WALK_FOLLOW | WALK_DIRECTORY, &newp);
    if (err)
        return err;
    err = -EINVAL;
    if (!mnt_is_callers(newp.mnt))
        goto out;
    err = user_path_at(AT_FDCWD, put_old, WALK_FOLLOW | WALK_DIRECTORY, &oldp);
    if (err)
        goto out;
    {
        fs_struct *fs = current->fs;
        read_guard g(&fs->lock);
        root = fs->root;
        // Takes a reference while the lock holds the root steady. The copy in root has to outlive
        // the swap, which replaces fs->root itself.
        path_get(&fs->root);
    }
    {
        rwsem_write_guard ns(&mnt_ns_sem);
        mutex_guard dir(&oldp.dentry->d_inode->i_mutex);
        err = pivot_root_swap(&newp, &oldp, &root);
    }
    path_put(&root);
    path_put(&oldp);
out:
    path_put(&newp);
    return err;
}

// Namespaces.

static mnt_ns *mnt_ns_alloc(void) {
    mnt_ns *ns = (mnt_ns *)kmalloc(sizeof(mnt_ns), GFP_KERNEL);
    if (!ns)
        return nullptr;
    atomic_set(&ns->count, 1);
    ns->root = nullptr;
    INIT_LIST_HEAD(&ns->list);
    init_waitqueue_head(&ns->poll);
    ns->event = 0;
    return ns;
}

// Makes a namespace with mnt as its only mount and takes over the caller's reference to it. On
// failure the mount remains the caller's.
extern "C" mnt_ns *create_mnt_ns(vfsmount *mnt) {
    mnt_ns *ns = mnt_ns_alloc();
    if (!ns)
        return (mnt_ns *)ERR_PTR(-ENOMEM);
    mnt->mnt_ns = ns;
    ns->root = mnt;
    list_add(&ns->list, &mnt->mnt_list);
    return ns;
}

// Returns a namespace with a reference for the new task: the same one, or with SPAWN_NEW_MNTNS a
// copy. The reference taken on ns at the start is what the first case returns, and in the other
// cases it is put again.
extern "C" mnt_ns *mnt_ns_copy(unsigned long flags, mnt_ns *ns, fs_struct *fs) {
    BUG_ON(!ns);
    get_mnt_ns(ns);
    if (!(flags & SPAWN_NEW_MNTNS))
        return ns;

    mnt_ns *new_ns = mnt_ns_alloc();
    if (!new_ns) {
        put_mnt_ns(ns);
        return (mnt_ns *)ERR_PTR(-ENOMEM);
    }
    rwsem_write_guard g(&mnt_ns_sem);
    // copy_all brings unbindable mounts along too. The loop below walks both trees in step to pair
    // each mount with its copy, and that works only if they have the same shape.
    new_ns->root = mnt_tree_copy(ns->root, ns->root->mnt_root, copy_all | copy_expire);
    if (!new_ns->root) {
        g.unlock();
        kfree(new_ns);
        put_mnt_ns(ns);
        return (mnt_ns *)ERR_PTR(-ENOMEM);
    }
    spin_lock(&mount_tree_lock);
    list_add_tail(&new_ns->list, &new_ns->root->mnt_list);
    spin_unlock(&mount_tree_lock);

    // The copying task's root and working directory move to the copies;
    // the old references go after the semaphore.
    vfsmount *rootmnt = nullptr, *pwdmnt = nullptr;
    vfsmount *p = ns->root, *q = new_ns->root;
    while (p) {
        q->mnt_ns = new_ns;
        if (fs) {
            // Another task sharing the context reads its paths under its lock.
            write_guard w(&fs->lock);
            if (p == fs->root.mnt) {
                rootmnt = p;
                // The context gets a new reference on the copy, and the old mount's reference
                // passes to rootmnt for release after the semaphore.
                fs->root.mnt = mntget(q);
            }
            if (p == fs->pwd.mnt) {
                pwdmnt = p;
                fs->pwd.mnt = mntget(q);
            }
        }
        p = next_mnt(p, ns->root);
        q = next_mnt(q, new_ns->root);
    }
    // Released before the puts: a last put_mnt_ns takes this same semaphore for writing and would
    // deadlock.
    g.unlock();
    if (rootmnt)
        mntput(rootmnt);
    if (pwdmnt)
        mntput(pwdmnt);
    put_mnt_ns(ns);
    return new_ns;
}

extern "C" void put_mnt_ns(mnt_ns *ns) {
    if (!atomic_dec_and_lock(&ns->count, &mount_tree_lock))
        return;
    vfsmount *root = ns->root;
    ns->root = nullptr;
    // The spinlock must be dropped and taken again, because mnt_ns_sem may sleep and comes before
    // it in the lock order. The count is already zero, so only this caller goes on to the
    // teardown.
    spin_unlock(&mount_tree_lock);
    LIST_HEAD(umount_list);
    {
        rwsem_write_guard g(&mnt_ns_sem);
        spin_guard t(&mount_tree_lock);
        mnt_tree_unmount(root, 0, &umount_list);
    }
    mnt_release_list(&umount_list);
    kfree(ns);
}
EXPORT_KSYM(put_mnt_ns);

extern "C" int mnt_ns_install(nsproxy *set, mnt_ns *ns) {
    fs_struct *fs = current->fs;
    // A shared context is refused, as the other tasks using it would have their root and working
    // directory moved as well.
    if (fs->users != 1)
        return -EINVAL;
    // Taken before the old one is put, so that joining the namespace the set already holds can't
    // free it in between.
    get_mnt_ns(ns);
    put_mnt_ns(set->mnt_ns);
    set->mnt_ns = ns;
    path root = { ns->root, ns->root->mnt_root };
    path_get(&root);
    // Something may be mounted over the namespace's root; the task should start on the topmost
    // mount, as a path lookup would.
    follow_to_top(&root);
    fs_struct_set_pwd(fs, &root);
    fs_struct_set_root(fs, &root);
    path_put(&root);
    return 0;
}

static void *mnt_ns_task_get(task_struct *task) {
    mnt_ns *ns = nullptr;
    // The read section keeps task->ns_set from being freed until the namespace has its own
    // reference. A task without a set gives null.
    rcu_read_lock();
    nsproxy *set = task->ns_set;
    if (set && set->mnt_ns) {
        ns = set->mnt_ns;
        get_mnt_ns(ns);
    }
    rcu_read_unlock();
    return ns;
}

static void mnt_ns_put_op(void *ns) { put_mnt_ns((mnt_ns *)ns); }

static int mnt_ns_install_op(nsproxy *set, void *ns) { return mnt_ns_install(set, (mnt_ns *)ns); }

extern "C" const proc_ns_operations mnt_ns_operations = {
    .name_len = 3,
    .name = "mnt",
    .get = mnt_ns_task_get,
    .put = mnt_ns_put_op,
    .install = mnt_ns_install_op,
};

// Returns a private copy of the tree at p, unbindable mounts included, that belongs to no
// namespace, or null on failure. The caller walks it at leisure and gives it back with
// mnt_tree_drop_copy.
extern "C" vfsmount *mnt_tree_collect(path *p) {
    anon_down_write(&mnt_ns_sem);
    vfsmount *tree = mnt_tree_copy(p->mnt, p->dentry, copy_all | copy_private);
    anon_up_write(&mnt_ns_sem);
    return tree;
}
EXPORT_KSYM_GPL(mnt_tree_collect);

extern "C" void mnt_tree_drop_copy(vfsmount *mnt) {
    LIST_HEAD(umount_list);
    anon_down_write(&mnt_ns_sem);
    spin_lock(&mount_tree_lock);
    mnt_tree_unmount(mnt, 0, &umount_list);
    spin_unlock(&mount_tree_lock);
    anon_up_write(&mnt_ns_sem);
    mnt_release_list(&umount_list);
}
EXPORT_KSYM_GPL(mnt_tree_drop_copy);

// Start-up.

extern "C" void __init mnt_init(void) {
    mnt_cache = kmem_cache_create("mnt_cache", sizeof(vfsmount), 0,
                                  CACHE_HWCACHE_ALIGN | CACHE_PANIC, nullptr);
    ida_init(&mnt_id_ida);
    ida_init(&mnt_group_ida);
    mount_hash = (list_head *)__get_free_page(GFP_ATOMIC);
    if (!mount_hash)
        panic("Failed to allocate mount hash table\n");
    unsigned long n = PAGE_SIZE / sizeof(list_head);
    printk("Mount-cache hash table entries: %lu\n", n);
    for (unsigned long i = 0; i < n; i++)
        INIT_LIST_HEAD(&mount_hash[i]);

    int err = sysfs_fs_init();
    if (err)
        printk(KERN_WARNING "%s: sysfs_init error: %d\n", "mnt_init", err);
    fs_kobj = kobject_create_and_add("fs", nullptr);
    if (!fs_kobj)
        printk(KERN_WARNING "%s: kobj create error\n", "mnt_init");

    rootfs_register();
    vfsmount *mnt = do_kern_mount("rootfs", 0, "rootfs", nullptr);
    if (IS_ERR(mnt))
        panic("Can't create rootfs");
    rootfs_mnt = mnt;
    mnt_ns *ns = create_mnt_ns(mnt);
    if (IS_ERR(ns))
        panic("Can't allocate initial namespace");
    init_task.ns_set->mnt_ns = ns;
    // Brings the count to 2 with one pointer stored in init_task's set, so dropping that one alone
    // doesn't tear the first namespace down.
    get_mnt_ns(ns);
    path root = { ns->root, ns->root->mnt_root };
    fs_struct_set_pwd(current->fs, &root);
    fs_struct_set_root(current->fs, &root);
}
