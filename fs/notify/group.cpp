// Notification groups: the listeners of the core, found by number so that
// back ends can share one, listed newest first under the group mutex and
// read in sleepable-RCU sections by dispatch; the global mask is the
// union of the listed groups' masks.
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fsnotify.h>
#include <xumel/init.h>
#include <xumel/slab.h>

#include "notify_internal.h"

// Manages a group's life with two counts: refcnt for its users and num_marks for its memory.
// notify_group_get shares a listed group or lists a new one; the last notify_group_put unlists it,
// waits out running dispatches and detaches its marks. Whoever then brings num_marks to zero, here
// or in notify_mark_detach, frees the group. Mask changes flow from marks to group to
// fsnotify_mask, which dispatch tests first.
LIST_HEAD(fsnotify_groups);
DEFINE_MUTEX(fsnotify_grp_mutex);
srcu_struct fsnotify_grp_srcu;

extern "C" void fsnotify_recalc_global_mask(void) {
    u32 mask = 0;
    int idx = srcu_read_lock(&fsnotify_grp_srcu);
    notify_group *group;
    list_for_each_entry(group, &fsnotify_groups, group_list)
        mask |= group->mask;
    srcu_read_unlock(&fsnotify_grp_srcu, idx);
    WRITE_ONCE(fsnotify_mask, mask);
}

extern "C" void notify_group_recalc_mask(notify_group *group) {
    u32 mask = 0, old = group->mask;
    {
        spin_guard g(&group->mark_lock);
        notify_mark *m;
        list_for_each_entry(m, &group->mark_entries, g_list)
            mask |= m->mask;
        group->mask = mask;
    }
    // Done after mark_lock is released, and skipped when the union came out the same, as no other
    // group's mask is touched here.
    if (old != mask)
        fsnotify_recalc_global_mask();
}

extern "C" void notify_group_destroy(notify_group *group) {
    notify_queue_flush(group);
    if (group->ops->release_group_data)
        group->ops->release_group_data(group);
    kfree(group);
}

extern "C" void notify_group_put(notify_group *group) {
    // The mutex is taken only when the count reaches zero, so notify_group_get cannot find the
    // group and revive it between the last put and the unlisting.
    if (!atomic_dec_and_mutex_lock(&group->refcnt, &fsnotify_grp_mutex))
        return;
    if (group->on_group_list) {
        list_del_rcu(&group->group_list);
        group->on_group_list = false;
    }
    mutex_unlock(&fsnotify_grp_mutex);
    // No dispatch still walks past it.
    synchronize_srcu(&fsnotify_grp_srcu);
    fsnotify_recalc_global_mask();
    notify_group_clear_marks(group);
    if (atomic_dec_and_test(&group->num_marks))
        notify_group_destroy(group);
}

extern "C" notify_group *notify_group_get(u32 group_num, u32 mask, const notify_group_ops *ops) {
    notify_group *group = (notify_group *)kzalloc(sizeof(*group), GFP_KERNEL);
    if (!group)
        return (notify_group *)ERR_PTR(-ENOMEM);
    atomic_set(&group->refcnt, 1);
    group->group_num = group_num;
    group->mask = mask;
    group->ops = ops;
    __mutex_init(&group->notification_mutex, "&group->notification_mutex", nullptr);
    INIT_LIST_HEAD(&group->notification_list);
    init_waitqueue_head(&group->notification_waitq);
    group->max_events = ~0u;
    __raw_spin_lock_init(&group->mark_lock, "&(&group->mark_lock)->rlock", nullptr);
    INIT_LIST_HEAD(&group->mark_entries);
    {
        mutex_guard g(&fsnotify_grp_mutex);
        notify_group *old;
        list_for_each_entry(old, &fsnotify_groups, group_list) {
            if (old->group_num != group_num)
                continue;
            // A number can be shared only with the same mask and ops; otherwise the caller gets
            // -EEXIST.
            if (old->mask != mask || old->ops != ops) {
                kfree(group);
                return (notify_group *)ERR_PTR(-EEXIST);
            }
            atomic_inc(&old->refcnt);
            kfree(group);
            return old;
        }
        list_add_rcu(&group->group_list, &fsnotify_groups);
        group->on_group_list = true;
        // The group's own count, dropped in notify_group_put. With three marks num_marks is 4, and
        // the group outlives its last user until all three are detached.
        atomic_inc(&group->num_marks);
    }
    if (mask)
        fsnotify_recalc_global_mask();
    return group;
}

static int __init fsnotify_init(void) {
    init_srcu_struct(&fsnotify_grp_srcu);
    notify_events_init();
    return 0;
}
core_initcall(fsnotify_init);
