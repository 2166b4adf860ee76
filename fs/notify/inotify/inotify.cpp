// The in-kernel inotify interface for modules: a handle holds watches on
// inodes, numbered by watch descriptors; the file-system hooks hand every
// matching event to the handle's callback at once, without queueing. An
// inode's watches hang on its own list under its inotify_mutex, which is
// taken before a handle's mutex. Dentry flag 0x20 marks a child of a
// watched directory.
//
// A one-shot watch's event and every IN_IGNORED come after the watch left
// the lists; the callback then owns the reference the lists held.
#include <xumel/dcache.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fsnotify.h>
#include <xumel/slab.h>

#include "../../fs_internal.h"
#include "../notify_internal.h"

static atomic_t inotify_cookie;

extern "C" u32 inotify_get_cookie(void) { return (u32)atomic_inc_return(&inotify_cookie); }
EXPORT_KSYM(inotify_get_cookie);

static bool inotify_inode_watched(const inode *ino) { return !list_empty(&ino->inotify_watches); }

// The inode's mask tells the hooks whether it has watches; its mutex held.
static void inotify_inode_mask_update(inode *ino) {
    spin_guard g(&ino->i_lock);
    if (inotify_inode_watched(ino))
        ino->i_fsnotify_mask |= FS_INOTIFY_WATCHED;
    else
        ino->i_fsnotify_mask &= ~FS_INOTIFY_WATCHED;
}

static void get_inotify_handle(inotify_kernel_handle *ih) { atomic_inc(&ih->count); }

static void put_inotify_handle(inotify_kernel_handle *ih) {
    if (atomic_dec_and_test(&ih->count)) {
        idr_destroy(&ih->idr);
        kfree(ih);
    }
}

extern "C" void inotify_init_watch(inotify_kernel_watch *watch) {
    INIT_LIST_HEAD(&watch->h_list);
    INIT_LIST_HEAD(&watch->i_list);
    atomic_set(&watch->count, 1);
}
EXPORT_KSYM(inotify_init_watch);

extern "C" void get_inotify_watch(inotify_kernel_watch *watch) { atomic_inc(&watch->count); }
EXPORT_KSYM(get_inotify_watch);

extern "C" void put_inotify_watch(inotify_kernel_watch *watch) {
    if (!atomic_dec_and_test(&watch->count))
        return;
    inotify_kernel_handle *ih = watch->ih;
    iput(watch->inode);
    ih->in_ops->watch_destroyed(watch);
    put_inotify_handle(ih);
}
EXPORT_KSYM(put_inotify_watch);

extern "C" inotify_kernel_handle *inotify_init(const inotify_kernel_ops *ops) {
    inotify_kernel_handle *ih = (inotify_kernel_handle *)kmalloc(sizeof(*ih), GFP_KERNEL);
    if (!ih)
        return (inotify_kernel_handle *)ERR_PTR(-ENOMEM);
    idr_init(&ih->idr);
    INIT_LIST_HEAD(&ih->watches);
    __mutex_init(&ih->mutex, "&ih->mutex", nullptr);
    ih->last_wd = 0;
    ih->in_ops = ops;
    atomic_set(&ih->count, 1);
    return ih;
}
EXPORT_KSYM(inotify_init);

// The lowest free descriptor above the last one handed out.
static int inotify_alloc_wd(inotify_kernel_handle *ih, inotify_kernel_watch *watch) {
    int ret, wd;
    do {
        if (!idr_pre_get(&ih->idr, GFP_NOFS))
            return -ENOSPC;
        ret = idr_get_new_above(&ih->idr, watch, ih->last_wd + 1, &wd);
    } while (ret == -EAGAIN);
    if (!ret)
        ih->last_wd = watch->wd = wd;
    return ret;
}

// Off both lists and out of the map; the children lose flag 0x20 with the
// inode's last watch. Both mutexes held.
static void inotify_unlink_watch(inotify_kernel_watch *watch, inotify_kernel_handle *ih) {
    list_del_init(&watch->i_list);
    list_del_init(&watch->h_list);
    if (!inotify_inode_watched(watch->inode)) {
        inotify_inode_mask_update(watch->inode);
        notify_children_flag_set(watch->inode, DCACHE_INOTIFY_PARENT_WATCHED, false);
    }
    idr_remove(&ih->idr, watch->wd);
}

extern "C" void inotify_remove_watch_locked(inotify_kernel_handle *ih, inotify_kernel_watch *watch) {
    inotify_unlink_watch(watch, ih);
    ih->in_ops->event_callback(watch, (u32)watch->wd, IN_IGNORED, 0, nullptr, nullptr);
}
EXPORT_KSYM(inotify_remove_watch_locked);

// The handle's watch on the inode, with the inode's mutex held.
static inotify_kernel_watch *inode_handle_watch(inode *ino, inotify_kernel_handle *ih) {
    inotify_kernel_watch *w;
    list_for_each_entry(w, &ino->inotify_watches, i_list)
        if (w->ih == ih)
            return w;
    return nullptr;
}

extern "C" s32 inotify_add_watch(inotify_kernel_handle *ih, inotify_kernel_watch *watch, inode *ino,
                                 u32 mask) {
    mask &= IN_ALL_EVENTS | IN_ONESHOT;
    if (!mask)
        return -EINVAL;
    watch->mask = mask;
    mutex_guard ig(&ino->inotify_mutex);
    mutex_guard hg(&ih->mutex);
    int ret = inotify_alloc_wd(ih, watch);
    if (ret)
        return ret;
    inode *held = igrab(ino);
    if (!held) {
        idr_remove(&ih->idr, watch->wd);
        return -EINVAL;
    }
    bool newly_watched = !inotify_inode_watched(ino);
    get_inotify_handle(ih);
    watch->ih = ih;
    watch->inode = held;
    list_add(&watch->h_list, &ih->watches);
    list_add(&watch->i_list, &ino->inotify_watches);
    if (newly_watched) {
        inotify_inode_mask_update(ino);
        notify_children_flag_set(ino, DCACHE_INOTIFY_PARENT_WATCHED, true);
    }
    return watch->wd;
}
EXPORT_KSYM(inotify_add_watch);

extern "C" s32 inotify_find_watch(inotify_kernel_handle *ih, inode *ino,
                                  inotify_kernel_watch **watchp) {
    mutex_guard ig(&ino->inotify_mutex);
    mutex_guard hg(&ih->mutex);
    inotify_kernel_watch *w = inode_handle_watch(ino, ih);
    if (!w)
        return -ENOENT;
    get_inotify_watch(w);
    *watchp = w;
    return w->wd;
}
EXPORT_KSYM(inotify_find_watch);

extern "C" s32 inotify_find_update_watch(inotify_kernel_handle *ih, inode *ino, u32 mask) {
    bool add = mask & IN_MASK_ADD;
    mask &= IN_ALL_EVENTS | IN_ONESHOT;
    if (!mask)
        return -EINVAL;
    mutex_guard ig(&ino->inotify_mutex);
    mutex_guard hg(&ih->mutex);
    inotify_kernel_watch *w = inode_handle_watch(ino, ih);
    if (!w)
        return -ENOENT;
    w->mask = add ? w->mask | mask : mask;
    return w->wd;
}
EXPORT_KSYM(inotify_find_update_watch);

extern "C" void inotify_inode_queue_event(inode *ino, u32 mask, u32 cookie, const char *name,
                                          inode *n_inode) {
    if (!inotify_inode_watched(ino))
        return;
    mutex_guard ig(&ino->inotify_mutex);
    inotify_kernel_watch *w, *next;
    list_for_each_entry_safe(w, next, &ino->inotify_watches, i_list) {
        if (!(w->mask & mask))
            continue;
        inotify_kernel_handle *ih = w->ih;
        mutex_guard hg(&ih->mutex);
        if (w->mask & IN_ONESHOT)
            inotify_unlink_watch(w, ih);
        ih->in_ops->event_callback(w, (u32)w->wd, mask, cookie, name, n_inode);
    }
}
EXPORT_KSYM(inotify_inode_queue_event);

extern "C" void inotify_dentry_parent_queue_event(dentry *d, u32 mask, u32 cookie,
                                                  const char *name) {
    if (!(d->d_flags & DCACHE_INOTIFY_PARENT_WATCHED))
        return;
    char copy[NAME_MAX + 1];
    dentry *parent;
    inode *p_inode;
    {
        spin_guard g(&d->d_lock);
        parent = d->d_parent;
        p_inode = parent->d_inode;
        if (!inotify_inode_watched(p_inode))
            return;
        dentry_get(parent);
        // The name is the dentry's: the copy outlives a rename while we sleep.
        if (name) {
            strlcpy(copy, name, sizeof(copy));
            name = copy;
        }
    }
    inotify_inode_queue_event(p_inode, mask, cookie, name, d->d_inode);
    dput(parent);
}
EXPORT_KSYM(inotify_dentry_parent_queue_event);

extern "C" void inotify_dentry_moved(dentry *d) {
    inode *p_inode = d->d_parent->d_inode;
    if (p_inode && inotify_inode_watched(p_inode))
        d->d_flags |= DCACHE_INOTIFY_PARENT_WATCHED;
    else
        d->d_flags &= ~DCACHE_INOTIFY_PARENT_WATCHED;
}

extern "C" void inotify_inode_is_dead(inode *ino) {
    if (!inotify_inode_watched(ino))
        return;
    mutex_guard ig(&ino->inotify_mutex);
    inotify_kernel_watch *w, *next;
    list_for_each_entry_safe(w, next, &ino->inotify_watches, i_list) {
        inotify_kernel_handle *ih = w->ih;
        mutex_guard hg(&ih->mutex);
        inotify_remove_watch_locked(ih, w);
    }
}
EXPORT_KSYM(inotify_inode_is_dead);

static void inode_unmount_watches(inode *ino) {
    mutex_guard ig(&ino->inotify_mutex);
    inotify_kernel_watch *w, *next;
    list_for_each_entry_safe(w, next, &ino->inotify_watches, i_list) {
        inotify_kernel_handle *ih = w->ih;
        get_inotify_watch(w);
        {
            mutex_guard hg(&ih->mutex);
            ih->in_ops->event_callback(w, (u32)w->wd, IN_UNMOUNT, 0, nullptr, nullptr);
            inotify_remove_watch_locked(ih, w);
        }
        put_inotify_watch(w);
    }
}

extern "C" void inotify_unmount_inodes(list_head *inodes) {
    lock_assert_held(&inode_table_lock); // the unmount walk's
    notify_walk_live_inodes(inodes, inotify_inode_watched, inode_unmount_watches);
}
EXPORT_KSYM(inotify_unmount_inodes);

// Keeps the watch's super block from going away for a removal, called
// with the handle's mutex held, which it releases: 1 with an active
// reference, 2 with a passive one and s_umount read-held, 0 when the watch
// died meanwhile. Both pinned forms hold a watch reference. The s_umount
// hold depends on the answer, which the analysis cannot follow.
static int inotify_pin_watch_sb(inotify_kernel_handle *ih, inotify_kernel_watch *watch)
    RELEASE(ih->mutex) NO_THREAD_SAFETY_ANALYSIS {
    super_block *sb = watch->inode->i_sb;
    spin_lock(&sb_registry_lock);
    if (sb->s_count >= S_BIAS) {
        atomic_inc(&sb->s_active);
        spin_unlock(&sb_registry_lock);
        get_inotify_watch(watch);
        mutex_unlock(&ih->mutex);
        return 1;
    }
    sb->s_count++;
    spin_unlock(&sb_registry_lock);
    mutex_unlock(&ih->mutex);
    anon_down_read(&sb->s_umount);
    if (sb->s_root) {
        mutex_lock(&ih->mutex);
        if (idr_find(&ih->idr, watch->wd) == watch && watch->inode->i_sb == sb) {
            get_inotify_watch(watch);
            mutex_unlock(&ih->mutex);
            return 2;
        }
        mutex_unlock(&ih->mutex);
    }
    drop_super(sb);
    return 0;
}

// Lets go of what inotify_pin_watch_sb took (s_umount when how is 2).
static void inotify_unpin_watch_sb(inotify_kernel_watch *watch, super_block *sb, int how)
    NO_THREAD_SAFETY_ANALYSIS {
    put_inotify_watch(watch);
    if (how == 1)
        deactivate_super(sb);
    else
        drop_super(sb);
}

extern "C" int inotify_rm_wd(inotify_kernel_handle *ih, u32 wd) {
    mutex_guard g(&ih->mutex);
    inotify_kernel_watch *watch = (inotify_kernel_watch *)idr_find(&ih->idr, (int)wd);
    if (!watch)
        return -EINVAL;
    super_block *sb = watch->inode->i_sb;
    g.hand_over();
    int how = inotify_pin_watch_sb(ih, watch);
    if (!how)
        return 0;
    inode *ino = watch->inode;
    {
        mutex_guard ig(&ino->inotify_mutex);
        mutex_guard hg(&ih->mutex);
        if (idr_find(&ih->idr, (int)wd) == watch)
            inotify_remove_watch_locked(ih, watch);
    }
    inotify_unpin_watch_sb(watch, sb, how);
    return 0;
}
EXPORT_KSYM(inotify_rm_wd);

extern "C" int inotify_rm_watch(inotify_kernel_handle *ih, inotify_kernel_watch *watch) {
    return inotify_rm_wd(ih, (u32)watch->wd);
}
EXPORT_KSYM(inotify_rm_watch);

extern "C" void inotify_destroy(inotify_kernel_handle *ih) {
    for (;;) {
        mutex_guard g(&ih->mutex);
        if (list_empty(&ih->watches))
            break;
        inotify_kernel_watch *watch = list_first_entry(&ih->watches, inotify_kernel_watch, h_list);
        super_block *sb = watch->inode->i_sb;
        g.hand_over();
        int how = inotify_pin_watch_sb(ih, watch);

        if (!how)
            continue;
        inode *ino = watch->inode;
        {
            mutex_guard ig(&ino->inotify_mutex);
            mutex_guard hg(&ih->mutex);
            // No event: the lists' reference is dropped here.
            if (idr_find(&ih->idr, watch->wd) == watch) {
                inotify_unlink_watch(watch, ih);
                put_inotify_watch(watch);
            }
        }
        inotify_unpin_watch_sb(watch, sb, how);
    }
    put_inotify_handle(ih);
}
EXPORT_KSYM(inotify_destroy);
