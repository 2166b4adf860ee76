// Notification events and the groups' queues: an event is made once per
// dispatch and shared by every queue that takes it, through its embedded
// holder on the first queue and allocated holders on the others; a full
// queue ends in the one overflow event, and an event equal to the last one
// queued is merged into it.
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fsnotify.h>
#include <xumel/fsnotify_backend.h>
#include <xumel/init.h>
#include <xumel/namei.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "notify_internal.h"

// Builds reference-counted event records and passes them through per-group FIFO queues.
// notify_event_new returns an event with one reference for its creator; notify_queue_event adds
// one for the queue that takes it, and notify_dequeue_event hands that one to the reader, who ends
// it with notify_event_put. A queue is guarded by its group's notification_mutex, while the
// event's own lock guards its embedded holder and its list of per-group data, which several queues
// may touch at once. The mutex is taken before the event lock. notify_events_init must run before
// the first event is made or queued.
static kmem_cache *fsnotify_event_cachep;
static kmem_cache *fsnotify_event_holder_cachep;
// Queued in place of an event that found its queue full; never freed.
static fsnotify_event q_overflow_event;
static atomic_t fsnotify_sync_cookie;

extern "C" u32 fsnotify_get_cookie(void) {
    // The counter is raised before it is read, so the first cookie is 1; 0 comes up only when the
    // 32 bits wrap.
    return (u32)atomic_inc_return(&fsnotify_sync_cookie);
}
EXPORT_KSYM(fsnotify_get_cookie);

extern "C" bool notify_queue_empty(notify_group *group) {
    BUG_ON(!mutex_is_locked(&group->notification_mutex));
    return list_empty(&group->notification_list);
}

static void notify_event_get(fsnotify_event *event) { atomic_inc(&event->refcnt); }

extern "C" void notify_event_put(fsnotify_event *event) {
    if (!event || !atomic_dec_and_test(&event->refcnt))
        return;
    // Only a path was referenced by notify_event_new; an inode is kept as a bare pointer, with
    // nothing to drop.
    if (event->data_type == FSNOTIFY_EVENT_PATH)
        path_put(&event->path);
    // A group that attached data must take it off with notify_event_take_group_data before its
    // put, or the last put stops here.
    BUG_ON(!list_empty(&event->private_data_list));
    kfree(event->file_name);
    kmem_cache_free(fsnotify_event_cachep, event);
}

extern "C" event_group_data *notify_event_take_group_data(notify_group *group,
                                                          fsnotify_event *event) {
    event_group_data *d;
    list_for_each_entry(d, &event->private_data_list, event_list) {
        if (d->group == group) {
            list_del_init(&d->event_list);
            return d;
        }
    }
    return nullptr;
}

// Equal events in a row are one.
static bool event_same(const fsnotify_event *old, const fsnotify_event *ev) {
    if (old->mask != ev->mask || old->to_tell != ev->to_tell || old->data_type != ev->data_type ||
        old->name_len != ev->name_len)
        return false;
    switch (old->data_type) {
    case FSNOTIFY_EVENT_INODE:
        // The lengths already match; at zero there may be no string to compare, since file_name is
        // null for an unnamed event.
        return !old->name_len || !strcmp(old->file_name, ev->file_name);
    case FSNOTIFY_EVENT_PATH:
        return old->path.mnt == ev->path.mnt && old->path.dentry == ev->path.dentry;
    default:
        // Events without data merge only as overflow events.
        return old->mask & IN_Q_OVERFLOW;
    }
}

extern "C" int notify_queue_event(notify_group *group, fsnotify_event *event,
                                  event_group_data *priv) {
    fsnotify_event_holder *holder = nullptr;
    list_head *list = &group->notification_list;
    int rc = 0;
    // A guess made without the lock, so that an allocation that may sleep comes before the spin
    // lock; the test under event->lock below decides.
    bool need_holder = !list_empty(&event->holder.event_list);
    for (;;) {
        if (need_holder) {
            holder = (fsnotify_event_holder *)kmem_cache_alloc(fsnotify_event_holder_cachep,
                                                               GFP_KERNEL);
            if (!holder)
                return -ENOMEM;
        }
        mutex_guard mg(&group->notification_mutex);
        // With max_events 2 and two events queued, a third is replaced by the overflow event and
        // q_len becomes 3; a fourth is replaced too, finds the overflow event last and gets
        // -EEXIST.
        if (group->q_len >= group->max_events) {
            event = &q_overflow_event;
            rc = -EOVERFLOW;
            // The overflow event carries no group's data; the caller keeps it.
            priv = nullptr;
        }
        spin_guard eg(&event->lock);
        // An unlinked embedded holder is in no queue, so it is used and a spare allocated on a
        // wrong guess goes back.
        if (list_empty(&event->holder.event_list)) {
            if (holder)
                kmem_cache_free(fsnotify_event_holder_cachep, holder);
            holder = &event->holder;
        } else if (!holder) {
            // The embedded holder was taken meanwhile.
            need_holder = true;
            // Leaving the scope releases both locks before the next round allocates. A switch to
            // the overflow event made in this round stays in force, with its -EOVERFLOW.
            continue;
        }
        if (!list_empty(list)) {
            fsnotify_event *last =
                list_entry(list->prev, fsnotify_event_holder, event_list)->event;
            if (event_same(last, event)) {
                // Nothing was linked: the queue takes no reference, and priv stays with the
                // caller.
                eg.unlock();
                mg.unlock();
                if (holder != &event->holder)
                    kmem_cache_free(fsnotify_event_holder_cachep, holder);
                return -EEXIST;
            }
        }
        group->q_len++;
        holder->event = event;
        // Taken before the locks go, since a reader may dequeue and put the event right after.
        notify_event_get(event);
        list_add_tail(&holder->event_list, list);
        if (priv)
            list_add_tail(&priv->event_list, &event->private_data_list);
        eg.unlock();
        mg.unlock();
        wake_up(&group->notification_waitq);
        return rc;
    }
}

extern "C" fsnotify_event *notify_queue_peek(notify_group *group) {
    BUG_ON(!mutex_is_locked(&group->notification_mutex));
    // The queue must not be empty, as an empty list has no first holder. No reference is added for
    // the caller.
    return list_first_entry(&group->notification_list, fsnotify_event_holder, event_list)->event;
}

extern "C" fsnotify_event *notify_dequeue_event(notify_group *group) {
    BUG_ON(!mutex_is_locked(&group->notification_mutex));
    fsnotify_event_holder *holder =
        list_first_entry(&group->notification_list, fsnotify_event_holder, event_list);
    fsnotify_event *event = holder->event;
    // Another queue may be testing the embedded holder under this lock; once its list is empty
    // again, that queue can use it.
    spin_lock(&event->lock);
    holder->event = nullptr;
    list_del_init(&holder->event_list);
    spin_unlock(&event->lock);
    if (holder != &event->holder)
        kmem_cache_free(fsnotify_event_holder_cachep, holder);
    group->q_len--;
    return event;
}

extern "C" void notify_queue_flush(notify_group *group) {
    mutex_guard g(&group->notification_mutex);
    while (!notify_queue_empty(group)) {
        fsnotify_event *event = notify_dequeue_event(group);
        // The callback runs with notification_mutex still held, so it must not take that mutex,
        // but the event's spin lock is dropped first.
        if (group->ops->release_event_data) {
            spin_lock(&event->lock);
            event_group_data *priv = notify_event_take_group_data(group, event);
            spin_unlock(&event->lock);
            if (priv)
                group->ops->release_event_data(priv);
        }
        notify_event_put(event);
    }
}

static void event_init(fsnotify_event *event) {
    INIT_LIST_HEAD(&event->holder.event_list);
    event->holder.event = nullptr;
    __raw_spin_lock_init(&event->lock, "&(&event->lock)->rlock", nullptr);
    // For the static overflow event this first reference is never dropped, which keeps its count
    // from reaching zero.
    atomic_set(&event->refcnt, 1);
    INIT_LIST_HEAD(&event->private_data_list);
    event->to_tell = nullptr;
    event->path = { nullptr, nullptr };
    event->data_type = FSNOTIFY_EVENT_NONE;
    event->mask = 0;
    event->sync_cookie = 0;
    event->file_name = nullptr;
    event->name_len = 0;
}

extern "C" fsnotify_event *notify_event_new(inode *to_tell, u32 mask, void *data, int data_type,
                                            const char *name, u32 cookie, gfp_t gfp) {
    fsnotify_event *event = (fsnotify_event *)kmem_cache_alloc(fsnotify_event_cachep, gfp);
    if (!event)
        return nullptr;
    event_init(event);
    if (name) {
        event->file_name = kstrdup(name, gfp);
        // The name is copied before any path is referenced, so this failure has only the event
        // itself to undo.
        if (!event->file_name) {
            kmem_cache_free(fsnotify_event_cachep, event);
            return nullptr;
        }
        event->name_len = strlen(event->file_name);
    }
    event->sync_cookie = cookie;
    event->to_tell = to_tell;
    switch (data_type) {
    case FSNOTIFY_EVENT_FILE:
        // Kept as a path with its own reference, so a queued event does not hold the open file,
        // and event_same has no file type to handle.
        event->path = ((file *)data)->f_path;
        path_get(&event->path);
        event->data_type = FSNOTIFY_EVENT_PATH;
        break;
    case FSNOTIFY_EVENT_PATH:
        event->path = *(path *)data;
        path_get(&event->path);
        event->data_type = FSNOTIFY_EVENT_PATH;
        break;
    case FSNOTIFY_EVENT_INODE:
        event->inode = (inode *)data;
        event->data_type = FSNOTIFY_EVENT_INODE;
        break;
    case FSNOTIFY_EVENT_NONE:
        break;
    default:
        BUG();
    }
    event->mask = mask;
    return event;
}

extern "C" void __init notify_events_init(void) {
    fsnotify_event_cachep = kmem_cache_create("fsnotify_event", sizeof(fsnotify_event), 0,
                                              CACHE_PANIC, nullptr);
    fsnotify_event_holder_cachep = kmem_cache_create(
        "fsnotify_event_holder", sizeof(fsnotify_event_holder), 0, CACHE_PANIC, nullptr);
    event_init(&q_overflow_event);
    q_overflow_event.mask = IN_Q_OVERFLOW;
}
