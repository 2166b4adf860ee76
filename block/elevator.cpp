// The I/O scheduler framework: registration of scheduler types, the choice
// of a queue's scheduler ("elevator=", the default, or noop) and switching
// it through the queue's "scheduler" file, the "iosched" directory of
// tunables, the merge search (one-hit candidate, back-merge hash of end
// sectors, then the scheduler), the insertion positions, the one-way
// elevator of the dispatch list and the sort trees the schedulers share.
#include <xumel/blkdev.h>
#include <xumel/bug.h>
#include <xumel/elevator.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/iocontext.h>
#include <xumel/kernel.h>
#include <xumel/kmod.h>
#include <xumel/module.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/timer.h>

#include "blk_internal.h"
#include "iosched_internal.h"

// Keeps the list of scheduler types and binds one of them to each queue through an elv_instance,
// which carries the type's operations, its private data, the back-merge hash and the sysfs object.
// A bio first passes the merge search; a request that is not merged enters through
// __elv_add_request and elv_insert, which place it on the dispatch list or hand it to the
// scheduler, whose dispatch operation later moves it to that list. Instances hold a module
// reference on their type and are freed by the release of their kobject. elv_list_lock guards the
// type list, the queue lock guards insertion and dispatch, and sysfs_lock keeps tunables apart
// from an instance's exit.
static DEFINE_SPINLOCK(elv_list_lock);
static LIST_HEAD(elv_list);
// Set from the "elevator=" boot option; while it is empty, elevator_init goes straight to cfq.
char elv_chosen_name[ELV_NAME_MAX];

// Back-merge hash: requests by end sector.

static inline void __elv_rq_hash_del(request *rq) { hlist_del_init(&rq->hash); }

extern "C" void elv_rq_hash_del(blkdev_queue *q, request *rq) {
    // A request may have left the hash already, for instance in elv_rq_hash_find, so deleting it a
    // second time has to do nothing.
    if (!hlist_unhashed(&rq->hash))
        __elv_rq_hash_del(rq);
}

extern "C" void elv_rq_hash_add(blkdev_queue *q, request *rq) { __elv_rq_hash_add(q, rq); }

// The first hashed request ending at sector; requests no longer mergeable
// leave the hash on the way.
static request *elv_rq_hash_find(blkdev_queue *q, u64 sector) {
    hlist_head *bucket = &q->elevator->hash[elv_hash_fn(sector)];
    hlist_node *n = bucket->first;
    while (n) {
        // Read before the entry is looked at, since an unmergeable request is unlinked in this
        // round and its own link is then reset.
        hlist_node *next = n->next;
        request *rq = hlist_entry(n, request, hash);
        BUG_ON(hlist_unhashed(&rq->hash));
        if (!rq_mergeable(rq)) {
            __elv_rq_hash_del(rq);
        } else if (rq_hash_key(rq) == sector) {
            return rq;
        }
        n = next;
    }
    return nullptr;
}

// Registration and choice.

static iosched_type *elevator_find(const char *name) {
    iosched_type *e;
    list_for_each_entry(e, &elv_list, list) {
        if (!strcmp(e->elevator_name, name))
            return e;
    }
    return nullptr;
}

static void elevator_put(iosched_type *e) { module_put(e->elevator_owner); }

// Returns the type with a reference on its module, which the caller hands to elv_instance_alloc or
// drops with elevator_put. Null means that no such type exists even after a module load, or that
// its module is going away.
extern "C" iosched_type *elv_type_get(const char *name) {
    spin_lock(&elv_list_lock);
    iosched_type *e = elevator_find(name);
    if (!e) {
        // Loading a module sleeps, and the module's own elv_register takes this lock, so it has to
        // be dropped. The list may have changed meanwhile, hence the second search.
        spin_unlock(&elv_list_lock);
        if (!strcmp(name, "anticipatory"))
            request_module("as-iosched");
        else
            request_module("%s-iosched", name);
        spin_lock(&elv_list_lock);
        e = elevator_find(name);
    }
    // Done under the list lock, so the type cannot be unregistered between being found and being
    // pinned.
    if (e && !try_module_get(e->elevator_owner))
        e = nullptr;
    spin_unlock(&elv_list_lock);
    return e;
}

extern "C" void elv_register(iosched_type *e) {
    {
        spin_guard g(&elv_list_lock);
        // Names are the key for lookup, for the boot option and for the "scheduler" file, so a
        // second type of the same name is a bug.
        BUG_ON(elevator_find(e->elevator_name));
        list_add_tail(&e->list, &elv_list);
    }
    const char *def = "";
    // Marks the type new queues get when they name none: the boot choice, or cfq without one.
    if (!strcmp(elv_chosen_name, e->elevator_name) ||
        (!*elv_chosen_name && !strcmp(e->elevator_name, "cfq")))
        def = " (default)";
    printk(KERN_INFO "io scheduler %s registered%s\n", e->elevator_name, def);
}
EXPORT_KSYM_GPL(elv_register);

extern "C" void elv_unregister(iosched_type *e) {
    // Every task's context drops this scheduler's data.
    if (e->ops.trim) {
        irq_read_guard g(&tasklist_lock);
        task_struct *g_task, *p;
        for_each_process(g_task) {
            p = g_task;
            do {
                // alloc_lock keeps the task's io_context pointer in place between the test and the
                // trim.
                spin_guard tg(&p->alloc_lock);
                if (p->io_context)
                    e->ops.trim(p->io_context);
            } while_each_thread(g_task, p);
        }
    }
    spin_guard g(&elv_list_lock);
    list_del_init(&e->list);
}
EXPORT_KSYM_GPL(elv_unregister);

static int __init elv_boot_option(char *str) {
    // "as" is accepted as a short form, because the type itself is looked up under its full name.
    if (!strcmp(str, "as"))
        strlcpy(elv_chosen_name, "anticipatory", sizeof(elv_chosen_name));
    else
        strlcpy(elv_chosen_name, str, sizeof(elv_chosen_name));
    return 1;
}
__setup("elevator=", elv_boot_option);

// Instances.

static void elv_instance_release(kobject *kobj) {
    elv_instance *e = container_of(kobj, elv_instance, kobj);
    // Gives back the module reference that came in with the type, so a type's module stays loaded
    // as long as an instance is left.
    elevator_put(e->elevator_type);
    kfree(e->hash);
    kfree(e);
}

static ssize_t elv_attr_show(kobject *kobj, sysfs_attribute *attr, char *page) {
    elv_tunable *entry = container_of(attr, elv_tunable, attr);
    elv_instance *e = container_of(kobj, elv_instance, kobj);
    if (!entry->show)
        return -EIO;
    mutex_guard g(&e->sysfs_lock);
    // elevator_exit clears ops under the same mutex. A reader who still has the file open then
    // gets -ENOENT and does not reach freed scheduler data.
    return e->ops ? entry->show(e, page) : -ENOENT;
}

static ssize_t elv_attr_store(kobject *kobj, sysfs_attribute *attr, const char *page, size_t count) {
    elv_tunable *entry = container_of(attr, elv_tunable, attr);
    elv_instance *e = container_of(kobj, elv_instance, kobj);
    if (!entry->store)
        return -EIO;
    mutex_guard g(&e->sysfs_lock);
    return e->ops ? entry->store(e, page, count) : -ENOENT;
}

static const sysfs_attr_ops elv_sysfs_ops = {
    .show = elv_attr_show,
    .store = elv_attr_store,
};

static kobj_type elv_ktype = {
    .release = elv_instance_release,
    .sysfs_ops = &elv_sysfs_ops,
};

// Takes over the caller's reference on type: on success the instance's release drops it, on
// failure it is dropped here. A caller must not put the type again after a null return.
extern "C" elv_instance *elv_instance_alloc(blkdev_queue *q, iosched_type *type) {
    elv_instance *e = (elv_instance *)kzalloc(sizeof(*e), GFP_KERNEL);
    if (!e)
        goto err;
    e->ops = &type->ops;
    e->elevator_type = type;
    // From here on the instance is counted, and callers get rid of it with kobject_put, which also
    // frees the hash.
    kobject_init(&e->kobj, &elv_ktype);
    __mutex_init(&e->sysfs_lock, "&eq->sysfs_lock", nullptr);
    e->hash = (hlist_head *)kmalloc(sizeof(hlist_head) * ELV_HASH_ENTRIES, GFP_KERNEL);
    if (!e->hash)
        goto err;
    for (int i = 0; i < ELV_HASH_ENTRIES; i++)
        INIT_HLIST_HEAD(&e->hash[i]);
    return e;
// Reached with a null e or with an instance that has no hash, so freeing e alone is enough; kfree
// accepts null.
err:
    kfree(e);
    elevator_put(type);
    return nullptr;
}

extern "C" int elevator_init(blkdev_queue *q, const char *name) {
    INIT_LIST_HEAD(&q->queue_head);
    q->last_merge = nullptr;
    q->end_sector = 0;
    q->boundary_rq = nullptr;

    iosched_type *type = nullptr;
    if (name) {
        // A scheduler asked for by name has no fallback, while an unknown boot choice falls
        // through to cfq and then to noop.
        type = elv_type_get(name);
        if (!type)
            return -EINVAL;
    }
    if (!type && *elv_chosen_name) {
        type = elv_type_get(elv_chosen_name);
        if (!type)
            printk(KERN_ERR "I/O scheduler %s not found\n", elv_chosen_name);
    }
    if (!type) {
        type = elv_type_get("cfq");
        if (!type) {
            printk(KERN_ERR "Default I/O scheduler not found. Using noop.\n");
            type = elv_type_get("noop");
            if (!type)
                return -EINVAL;
        }
    }
    elv_instance *e = elv_instance_alloc(q, type);
    if (!e)
        return -ENOMEM;
    void *data = type->ops.init(q);
    if (!data) {
        // Dropping the sole reference runs elv_instance_release, which returns the module
        // reference along with the memory.
        kobject_put(&e->kobj);
        return -ENOMEM;
    }
    q->elevator = e;
    e->elevator_data = data;
    return 0;
}
EXPORT_KSYM(elevator_init);

extern "C" void elevator_exit(elv_instance *e) {
    {
        mutex_guard g(&e->sysfs_lock);
        // The scheduler's exit and the clearing of ops form one step under sysfs_lock, so a
        // tunable sees either a live scheduler or none. The instance itself may outlive this call
        // while its kobject is referenced.
        if (e->ops->exit)
            e->ops->exit(e);
        e->ops = nullptr;
    }
    kobject_put(&e->kobj);
}
EXPORT_KSYM(elevator_exit);

// Insertion and dispatch. Queue lock held.

extern "C" void elv_dispatch_sort(blkdev_queue *q, request *rq) { __elv_dispatch_sort(q, rq); }
EXPORT_KSYM(elv_dispatch_sort);

extern "C" void elv_dispatch_add_tail(blkdev_queue *q, request *rq) { __elv_dispatch_add_tail(q, rq); }
EXPORT_KSYM(elv_dispatch_add_tail);

extern "C" void elv_drain_all(blkdev_queue *q) {
    static int printed;
    elv_instance *e = q->elevator;
    if (!e)
        return;
    // Forced dispatch is repeated until the scheduler reports nothing more to give, which leaves
    // its requests on the dispatch list.
    while (e->ops->dispatch(q, 1))
        ;
    // A count left over means that the scheduler kept requests or lost track of them. The static
    // counter limits the message to ten for the whole system, not ten per queue.
    if (q->nr_sorted && printed < 10) {
        printed++;
        printk(KERN_ERR "%s: forced dispatching is broken (nr_sorted=%u), please report this\n",
               e->elevator_type->elevator_name, q->nr_sorted);
    }
}

// Places a request at one of four positions, queue lock held. Front, back and requeue go to the
// dispatch list and mark the request a soft barrier, while sort hands it to the scheduler.
extern "C" void elv_insert(blkdev_queue *q, request *rq, int where) {
    rq->q = q;
    switch (where) {
    case ELV_POS_FRONT:
        rq->cmd_flags |= RQ_SOFT_BARRIER;
        list_add(&rq->queuelist, &q->queue_head);
        break;
    case ELV_POS_BACK:
        rq->cmd_flags |= RQ_SOFT_BARRIER;
        // The scheduler's requests must reach the dispatch list first, or a request meant for the
        // back would overtake those queued before it.
        elv_drain_all(q);
        list_add_tail(&rq->queuelist, &q->queue_head);
        // Nothing else would run it: the driver may not be plugged.
        __blk_run_queue(q);
        break;
    case ELV_POS_SORT:
        __elv_insert_sorted(q, rq);
        return;
    case ELV_POS_REQUEUE: {
        rq->cmd_flags |= RQ_SOFT_BARRIER;
        // Outside an ordered sequence a requeued request goes back to the front, as it had already
        // been taken from there.
        if (!q->ordseq) {
            list_add(&rq->queuelist, &q->queue_head);
            return;
        }
        // During an ordered sequence: before the first request of its own
        // stage or a later one.
        unsigned stage = blk_ordered_request_stage(rq);
        list_head *pos;
        for (pos = q->queue_head.next; pos != &q->queue_head; pos = pos->next) {
            // Stopping at an equal stage puts the request ahead of its own stage's others. With
            // stages 1, 2, 2, 3 queued, a requeued 2 goes in right after the 1.
            if (stage <= blk_ordered_request_stage(list_entry(pos, request, queuelist)))
                break;
        }
        // Adding at the tail relative to pos means directly before pos; if the walk found no stop,
        // pos is the list head and the request goes to the end.
        list_add_tail(&rq->queuelist, pos);
        // Requeues come from a busy driver: no unplug.
        return;
    }
    default:
        printk(KERN_ERR "%s: bad insertion point %d\n", "elv_insert", where);
        BUG();
    }
    elv_unplug_check(q);
}
EXPORT_KSYM(elv_insert);

// Settles the barrier flags and the final position, then inserts. The queue lock must be held;
// elv_add_request is the variant that takes it.
extern "C" void __elv_add_request(blkdev_queue *q, request *rq, int where, int plug) {
    // The colour is applied before a hard barrier flips it, so the barrier itself still carries
    // the colour of the requests ahead of it.
    if (q->ordcolor)
        rq->cmd_flags |= RQ_ORDER_COLOUR;
    if (rq->cmd_flags & (RQ_SOFT_BARRIER | RQ_HARD_BARRIER)) {
        // Requests queued after a barrier carry the other colour.
        if (rq->cmd_flags & RQ_HARD_BARRIER)
            q->ordcolor ^= 1;
        // A barrier may not be reordered by the scheduler. The back position drains the scheduler
        // first and so keeps earlier requests ahead of it.
        if (where == ELV_POS_SORT)
            where = ELV_POS_BACK;
        if (rq_is_fs_or_discard(rq)) {
            // Remembers where the barrier ends as the new reference point for sorting the dispatch
            // list.
            q->end_sector = rq_end_sector(rq);
            q->boundary_rq = rq;
        }
    } else if (!(rq->cmd_flags & RQ_SCHED_DATA) && where == ELV_POS_SORT) {
        where = ELV_POS_BACK;
    }
    if (plug)
        blk_plug_device(q);
    elv_insert(q, rq, where);
}
EXPORT_KSYM(__elv_add_request);

extern "C" void elv_add_request(blkdev_queue *q, request *rq, int where, int plug) {
    irq_spin_guard g(q->queue_lock);
    __elv_add_request(q, rq, where, plug);
}
EXPORT_KSYM(elv_add_request);

// Merging.

extern "C" int elv_rq_merge_ok(request *rq, bio *b) { return __elv_rq_merge_ok(rq, b); }
EXPORT_KSYM(elv_rq_merge_ok);

// The merge search past the one-hit candidate.
extern "C" int elv_find_merge_rest(blkdev_queue *q, request **req, bio *b) {
    // Queues that refuse merging skip the hash and the scheduler, whose lookups cost time for each
    // bio.
    if (blk_queue_flag(q, QF_NO_MERGES))
        return ELV_MERGE_NONE;
    // A back merge needs a request ending where the bio starts: a bio at sector 108 matches a
    // request covering 100 to 107.
    request *rq = elv_rq_hash_find(q, b->io_sector);
    if (rq && __elv_rq_merge_ok(rq, b)) {
        *req = rq;
        return ELV_MERGE_BACK;
    }
    elv_instance *e = q->elevator;
    // Front merges are left to the scheduler, as the hash knows end sectors and no start sectors.
    // The operation is optional.
    if (e->ops->merge)
        return e->ops->merge(q, req, b);
    return ELV_MERGE_NONE;
}

extern "C" int elv_find_merge(blkdev_queue *q, request **req, bio *b) { return __elv_find_merge(q, req, b); }
EXPORT_KSYM(elv_find_merge);

extern "C" void elv_bio_merged(blkdev_queue *q, request *rq, int kind) { __elv_bio_merged(q, rq, kind); }

// Called once next has been joined onto rq. The scheduler drops next first; then rq is hashed
// again under its new end sector and next leaves the hash.
extern "C" void elv_requests_merged(blkdev_queue *q, request *rq, request *next) {
    elv_instance *e = q->elevator;
    if (e->ops->merge_req)
        e->ops->merge_req(q, rq, next);
    __elv_rq_rehash(q, rq);
    elv_rq_hash_del(q, next);
    // Two sorted requests became one. Without this, elv_drain_all would find a remainder and blame
    // the scheduler.
    q->nr_sorted--;
    q->last_merge = rq;
}

// Scheduler slots with their defaults.

extern "C" int elv_queue_empty(blkdev_queue *q) { return __elv_queue_empty(q); }
EXPORT_KSYM(elv_queue_empty);

extern "C" int elv_request_setup(blkdev_queue *q, request *rq, gfp_t gfp) {
    return __elv_request_setup(q, rq, gfp);
}

extern "C" void elv_request_release(blkdev_queue *q, request *rq) { __elv_request_release(q, rq); }

extern "C" int elv_may_allocate(blkdev_queue *q, u32 rw) { return __elv_may_allocate(q, rw); }

extern "C" request *elv_next_in_sort(blkdev_queue *q, request *rq) {
    elv_instance *e = q->elevator;
    return e->ops->latter ? e->ops->latter(q, rq) : nullptr;
}

extern "C" request *elv_prev_in_sort(blkdev_queue *q, request *rq) {
    elv_instance *e = q->elevator;
    return e->ops->former ? e->ops->former(q, rq) : nullptr;
}

// An ordered sequence waiting for the drain goes on once nothing is in
// flight and the next request is not one it waits for.
extern "C" void elv_ordered_drain_check(blkdev_queue *q) {
    // The drain stage ends when both in-flight counts are zero; a single request still in the
    // driver keeps the sequence waiting.
    if (q->in_flight[0] || q->in_flight[1] || blk_ordered_stage(q) != OSTAGE_DRAIN)
        return;
    request *next = list_empty(&q->queue_head) ? nullptr
                                               : list_first_entry(&q->queue_head, request, queuelist);
    // A next request of the drain stage or an earlier one still has to be served first; an empty
    // list or a later stage lets the sequence move on.
    if (!next || blk_ordered_request_stage(next) > OSTAGE_DRAIN) {
        blk_ordered_stage_done(q, OSTAGE_DRAIN, 0);
        __blk_run_queue(q);
    }
}

// A request leaves the driver.
extern "C" void elv_request_done(blkdev_queue *q, request *rq) { __elv_request_done(q, rq); }
EXPORT_KSYM(elv_request_done);

// Undoes the start of a request the driver hands back: the in-flight count, the scheduler's view
// of it and the started mark, before it is inserted again.
extern "C" void elv_request_requeue(blkdev_queue *q, request *rq) {
    if (rq_in_flight_counted(rq)) {
        q->in_flight[rq_is_sync(rq)]--;
        elv_instance *e = q->elevator;
        if ((rq->cmd_flags & RQ_IN_SCHED) && e && e->ops->deactivate)
            e->ops->deactivate(q, rq);
    }
    rq->cmd_flags &= ~RQ_STARTED;
    elv_insert(q, rq, ELV_POS_REQUEUE);
}

extern "C" void elv_abort_queue(blkdev_queue *q) {
    while (!list_empty(&q->queue_head)) {
        request *rq = list_first_entry(&q->queue_head, request, queuelist);
        // Marks the request quiet before it is failed with -EIO. It is started first so that it
        // leaves the list, which is what ends this loop.
        rq->cmd_flags |= RQ_QUIET;
        blk_start_request(rq);
        __blk_end_request_all(rq, -EIO);
    }
}
EXPORT_KSYM(elv_abort_queue);

// Switching. While it runs, new requests get no scheduler data; the old
// scheduler's requests are drained to the driver first.
extern "C" void elv_bypass_begin(blkdev_queue *q) NO_THREAD_SAFETY_ANALYSIS {
    if (!q->elevator)
        return;
    // Set before the drain, so that no new request with scheduler data joins while the old ones
    // run out.
    queue_flag_set(QF_SCHED_BYPASS, q);
    elv_drain_all(q);
    // Requests that were already given scheduler data may still be on their way in or out. The
    // lock is dropped for the sleep so they can finish, and what arrived meanwhile is drained
    // again.
    while (q->rq.elvpriv) {
        __blk_run_queue(q);
        spin_unlock_irq(q->queue_lock);
        msleep(10);
        spin_lock_irq(q->queue_lock);
        elv_drain_all(q);
    }
}

extern "C" void elv_bypass_end(blkdev_queue *q) { queue_flag_clear(QF_SCHED_BYPASS, q); }

// 1 when the switch was made; the old scheduler stays on failure.
static int elevator_switch(blkdev_queue *q, iosched_type *type) {
    elv_instance *e = elv_instance_alloc(q, type);
    if (!e)
        return 0;
    void *data = type->ops.init(q);
    if (!data) {
        kobject_put(&e->kobj);
        return 0;
    }
    // Bypass and exchange happen in one locked section; elv_bypass_begin may drop the lock while
    // it waits, but returns with it held and the old scheduler empty.
    spin_lock_irq(q->queue_lock);
    elv_bypass_begin(q);
    elv_instance *old = q->elevator;
    q->elevator = e;
    e->elevator_data = data;
    spin_unlock_irq(q->queue_lock);

    // Both instances use the directory name "iosched" under the queue, so the old one has to go
    // before the new one is added.
    elv_dir_remove(old);
    if (elv_queue_dir_add(q)) {
        // The old instance was kept alive until the new directory stood, which makes going back
        // possible here.
        elevator_exit(e);
        q->elevator = old;
        (void)elv_queue_dir_add(q);
        spin_lock_irq(q->queue_lock);
        queue_flag_clear(QF_SCHED_BYPASS, q);
        spin_unlock_irq(q->queue_lock);
        return 0;
    }
    // The old scheduler is torn down while bypass is still on, and requests get scheduler data
    // again afterwards.
    elevator_exit(old);
    spin_lock_irq(q->queue_lock);
    elv_bypass_end(q);
    spin_unlock_irq(q->queue_lock);
    return 1;
}

// A failed switch is reported and still takes the whole write.
extern "C" ssize_t elv_scheduler_store(blkdev_queue *q, const char *page, size_t count) {
    if (!q->elevator)
        return count;
    char name[ELV_NAME_MAX];
    // The written text usually ends in a newline; the copy can be stripped and is cut to
    // ELV_NAME_MAX.
    strlcpy(name, page, sizeof(name));
    char *stripped = strstrip(name);
    iosched_type *type = elv_type_get(stripped);
    if (!type) {
        printk(KERN_ERR "elevator: type %s not found\n", stripped);
        return -EINVAL;
    }
    if (!strcmp(stripped, q->elevator->elevator_type->elevator_name)) {
        // Choosing the running scheduler again changes nothing, so the reference elv_type_get took
        // is given back.
        elevator_put(type);
        return count;
    }
    if (!elevator_switch(q, type))
        printk(KERN_ERR "elevator: switch to %s failed\n", stripped);
    return count;
}

extern "C" ssize_t elv_scheduler_show(blkdev_queue *q, char *page) {
    elv_instance *e = q->elevator;
    if (!e)
        return sprintf(page, "none\n");
    int len = 0;
    spin_guard g(&elv_list_lock);
    iosched_type *t;
    list_for_each_entry(t, &elv_list, list) {
        // The current scheduler stands in brackets, as in "noop deadline [cfq]".
        if (!strcmp(e->elevator_type->elevator_name, t->elevator_name))
            len += sprintf(page + len, "[%s] ", t->elevator_name);
        else
            len += sprintf(page + len, "%s ", t->elevator_name);
    }
    len += sprintf(page + len, "\n");
    return len;
}

// The "iosched" directory: there only while the queue's own is.
extern "C" int elv_queue_dir_add(blkdev_queue *q) {
    elv_instance *e = q->elevator;
    // Without the queue's own directory there is no parent to add to. That counts as success, so a
    // switch can go through before the queue is registered.
    if (!q->kobj.state_in_sysfs)
        return 0;
    int error = kobject_add(&e->kobj, &q->kobj, "%s", "iosched");
    if (!error) {
        elv_tunable *attr = e->elevator_type->elevator_attrs;
        if (attr) {
            for (; attr->attr.name; attr++) {
                // A failed file ends the loop but not the call: the directory stays with the
                // tunables created so far and 0 is returned.
                if (sysfs_create_file(&e->kobj, &attr->attr))
                    break;
            }
        }
        kobject_uevent(&e->kobj, KOBJ_ADD);
    }
    return error;
}

extern "C" void elv_dir_remove(elv_instance *e) {
    // Lets callers remove a directory that was not added, or was removed before.
    if (!e->kobj.state_in_sysfs)
        return;
    kobject_uevent(&e->kobj, KOBJ_REMOVE);
    kobject_del(&e->kobj);
}

extern "C" void elv_queue_dir_remove(blkdev_queue *q) {
    if (q->elevator)
        elv_dir_remove(q->elevator);
}

// Sort trees keyed by start sector.

extern "C" request *elv_rb_add(rb_tree_root *root, request *rq) { return __elv_rb_add(root, rq); }
EXPORT_KSYM(elv_rb_add);

extern "C" void elv_rb_del(rb_tree_root *root, request *rq) { __elv_rb_del(root, rq); }
EXPORT_KSYM(elv_rb_del);

// Finds the request starting exactly at sector; one that merely covers it is not found. With
// requests at 100 and 200, looking for 150 gives null.
extern "C" request *elv_rb_find(rb_tree_root *root, u64 sector) {
    rb_tree_node *n = root->rb_node;
    while (n) {
        request *rq = rb_entry(n, request, rb_node);
        if (sector < blk_rq_pos(rq))
            n = n->rb_left;
        else if (sector > blk_rq_pos(rq))
            n = n->rb_right;
        else
            return rq;
    }
    return nullptr;
}
EXPORT_KSYM(elv_rb_find);

extern "C" request *elv_rb_former_request(blkdev_queue *q, request *rq) {
    rb_tree_node *n = rb_prev(&rq->rb_node);
    return n ? rb_entry(n, request, rb_node) : nullptr;
}
EXPORT_KSYM(elv_rb_former_request);

// rb_next's walk in line, the back merge's look for a request to join
// next: no call, so no frame.
extern "C" request *elv_rb_latter_request(blkdev_queue *q, request *rq) { return elv_rb_latter_in_line(rq); }
EXPORT_KSYM(elv_rb_latter_request);
