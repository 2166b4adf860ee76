// Inode marks: one group's interest in one inode, linked on both, with
// the inode's mask the union of its marks' masks. Locks nest as the mark's
// lock, then the group's mark lock, then the inode's i_lock. A mark is
// attached once and detached once; the lists hold one reference and the
// inode is referenced while it is attached.
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fsnotify.h>

#include "notify_internal.h"

extern "C" void notify_mark_init(notify_mark *mark, void (*free_mark)(notify_mark *)) {
    __raw_spin_lock_init(&mark->lock, "&(&entry->lock)->rlock", nullptr);
    atomic_set(&mark->refcnt, 1);
    INIT_LIST_HEAD(&mark->i_list);
    INIT_LIST_HEAD(&mark->g_list);
    INIT_LIST_HEAD(&mark->free_i_list);
    INIT_LIST_HEAD(&mark->free_g_list);
    mark->mask = 0;
    mark->inode = nullptr;
    mark->group = nullptr;
    mark->free_mark = free_mark;
}

extern "C" void notify_mark_get(notify_mark *mark) { atomic_inc(&mark->refcnt); }

extern "C" void notify_mark_put(notify_mark *mark) {
    if (atomic_dec_and_test(&mark->refcnt))
        mark->free_mark(mark);
}

extern "C" void notify_inode_recalc_mask_locked(inode *ino) {
    u32 mask = list_empty(&ino->inotify_watches) ? 0 : FS_INOTIFY_WATCHED;
    notify_mark *m;
    list_for_each_entry(m, &ino->i_fsnotify_marks, i_list)
        mask |= m->mask;
    ino->i_fsnotify_mask = mask;
}

extern "C" void notify_inode_recalc_mask(inode *ino) {
    {
        spin_guard g(&ino->i_lock);
        notify_inode_recalc_mask_locked(ino);
    }
    notify_update_child_flags(ino);
}

extern "C" notify_mark *notify_mark_lookup(notify_group *group, inode *ino) {
    notify_mark *m;
    list_for_each_entry(m, &ino->i_fsnotify_marks, i_list) {
        if (m->group == group) {
            notify_mark_get(m);
            return m;
        }
    }
    return nullptr;
}

extern "C" int notify_mark_attach(notify_mark *mark, notify_group *group, inode *ino) {
    ino = igrab(ino);
    if (!ino)
        return -EINVAL;
    notify_mark *found;
    spin_lock(&mark->lock);
    spin_lock(&group->mark_lock);
    spin_lock(&ino->i_lock);
    found = notify_mark_lookup(group, ino);
    if (!found) {
        mark->group = group;
        mark->inode = ino;
        list_add(&mark->i_list, &ino->i_fsnotify_marks);
        list_add(&mark->g_list, &group->mark_entries);
        notify_mark_get(mark);
        atomic_inc(&group->num_marks);
        notify_inode_recalc_mask_locked(ino);
    }
    spin_unlock(&ino->i_lock);
    spin_unlock(&group->mark_lock);
    spin_unlock(&mark->lock);
    if (found) {
        iput(ino);
        notify_mark_put(found);
        return -EEXIST;
    }
    notify_update_child_flags(ino);
    return 0;
}

extern "C" void notify_mark_detach(notify_mark *mark) {
    spin_guard ml(&mark->lock);
    notify_group *group = mark->group;
    if (!group)
        return;
    inode *ino = mark->inode;
    BUG_ON(!ino);
    {
        spin_guard gl(&group->mark_lock);
        spin_guard il(&ino->i_lock);
        list_del_init(&mark->i_list);
        mark->inode = nullptr;
        list_del_init(&mark->g_list);
        mark->group = nullptr;
        // The lists' reference; the caller still holds one.
        BUG_ON(atomic_read(&mark->refcnt) < 2);
        notify_mark_put(mark);
        // The children's flags catch up lazily, at their next event.
        notify_inode_recalc_mask_locked(ino);
    }
    ml.unlock();
    if (group->ops->mark_freeing)
        group->ops->mark_freeing(mark, group);
    iput(ino);
    if (atomic_dec_and_test(&group->num_marks))
        notify_group_destroy(group);
}

extern "C" void __fsnotify_inode_delete(inode *ino) {
    LIST_HEAD(free_list);
    notify_mark *m, *n;
    {
        // Off the inode at once: a second clearing does not see them.
        spin_guard g(&ino->i_lock);
        list_for_each_entry_safe(m, n, &ino->i_fsnotify_marks, i_list) {
            list_add(&m->free_i_list, &free_list);
            list_del_init(&m->i_list);
            notify_mark_get(m);
        }
    }
    list_for_each_entry_safe(m, n, &free_list, free_i_list) {
        list_del_init(&m->free_i_list);
        notify_mark_detach(m);
        notify_mark_put(m);
    }
}
EXPORT_KSYM(__fsnotify_inode_delete);

extern "C" void notify_group_clear_marks(notify_group *group) {
    LIST_HEAD(free_list);
    notify_mark *m, *n;
    {
        spin_guard g(&group->mark_lock);
        list_for_each_entry_safe(m, n, &group->mark_entries, g_list) {
            list_add(&m->free_g_list, &free_list);
            list_del_init(&m->g_list);
            notify_mark_get(m);
        }
    }
    list_for_each_entry_safe(m, n, &free_list, free_g_list) {
        list_del_init(&m->free_g_list);
        notify_mark_detach(m);
        notify_mark_put(m);
    }
}
