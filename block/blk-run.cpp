// Between the scheduler and the driver: plugging holds a queue back a few
// ticks after it becomes non-empty so that more bios can merge; running the
// queue calls the driver's request function, guarded against re-entry; the
// driver pulls requests with peek, start and fetch, requeues them, stops
// and restarts its queue. The unplug timer hands its work to kblockd.
#include <xumel/blkdev.h>
#include <xumel/bug.h>
#include <xumel/elevator.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/irqflags.h>
#include <xumel/jiffies.h>
#include <xumel/printk.h>

#include "blk_internal.h"

// Moves requests from the scheduler to the driver and tracks whether the queue is plugged, stopped
// or inside its request function. A run enters the driver's request_fn, which peeks at the head of
// queue_head, starts that request (dequeue, count, time-out) and later completes or requeues it.
// Peek refills queue_head from the scheduler when it is empty. This state is shared under
// q->queue_lock: blk_plug_device, __blk_run_queue and the driver's calls expect it held, while
// blk_plug_device_unlocked, blk_run_queue and blk_insert_request take it themselves.
extern "C" void blk_plug_device(blkdev_queue *q) {
    WARN_ON(!irqs_disabled());
    if (blk_queue_flag(q, QF_STOPPED))
        return;
    // The timer is armed when the plug goes on and not again, so a steady stream of bios cannot
    // push the unplug back.
    if (!blk_queue_flag(q, QF_PLUGGED)) {
        queue_flag_set(QF_PLUGGED, q);
        mod_timer(&q->unplug_timer, jiffies + q->unplug_delay);
    }
}
EXPORT_KSYM(blk_plug_device);

extern "C" void blk_plug_device_unlocked(blkdev_queue *q) {
    irq_spin_guard g(q->queue_lock);
    blk_plug_device(q);
}
EXPORT_KSYM(blk_plug_device_unlocked);

extern "C" int blk_remove_plug(blkdev_queue *q) { return __blk_remove_plug(q); }
EXPORT_KSYM(blk_remove_plug);

extern "C" void blk_unplug_now(blkdev_queue *q) { __blk_unplug_now(q); }
EXPORT_KSYM(blk_unplug_now);

extern "C" void generic_unplug_device(blkdev_queue *q) {
    // Tested without the lock to spare an unplugged queue the cost. spin_unlock_irq below turns
    // interrupts on whatever they were, so callers must come in with them on.
    if (blk_queue_flag(q, QF_PLUGGED)) {
        spin_lock_irq(q->queue_lock);
        blk_unplug_now(q);
        spin_unlock_irq(q->queue_lock);
    }
}
EXPORT_KSYM(generic_unplug_device);

extern "C" void blk_unplug(blkdev_queue *q) {
    if (q->unplug_fn)
        q->unplug_fn(q);
}
EXPORT_KSYM(blk_unplug);

extern "C" void blk_bdi_unplug(backing_dev_info *bdi, page *p) {
    blk_unplug((blkdev_queue *)bdi->unplug_io_data);
}

// Timer context: only the work is queued; kblockd takes the queue lock.
extern "C" void blk_unplug_timer_expired(unsigned long data) {
    blkdev_queue *q = (blkdev_queue *)data;
    kblockd_schedule_work(q, &q->unplug_work);
}

extern "C" void blk_unplug_worker(work_item *work) {
    blkdev_queue *q = container_of(work, blkdev_queue, unplug_work);
    q->unplug_fn(q);
}

// A run from inside the request function (a driver completing a request
// from it) is deferred to kblockd.
extern "C" void __blk_run_queue(blkdev_queue *q) {
    blk_remove_plug(q);
    if (unlikely(blk_queue_flag(q, QF_STOPPED)))
        return;
    if (__elv_queue_empty(q))
        return;
    if (!blk_queue_flag(q, QF_IN_DISPATCH)) {
        // The flag bounds the recursion: request_fn may complete a request, which may run the
        // queue again, and that inner call finds the flag and takes the other branch.
        queue_flag_set(QF_IN_DISPATCH, q);
        q->request_fn(q);
        queue_flag_clear(QF_IN_DISPATCH, q);
    } else {
        // No timer here, as the work is queued at once. The plug flag is still needed:
        // generic_unplug_device does nothing on a queue without it.
        queue_flag_set(QF_PLUGGED, q);
        kblockd_schedule_work(q, &q->unplug_work);
    }
}
EXPORT_KSYM(__blk_run_queue);

extern "C" void blk_run_queue(blkdev_queue *q) {
    irq_spin_guard g(q->queue_lock);
    __blk_run_queue(q);
}
EXPORT_KSYM(blk_run_queue);

extern "C" void blk_stop_queue(blkdev_queue *q) {
    blk_remove_plug(q);
    queue_flag_set(QF_STOPPED, q);
}
EXPORT_KSYM(blk_stop_queue);

extern "C" void blk_start_queue(blkdev_queue *q) {
    WARN_ON(!irqs_disabled());
    queue_flag_clear(QF_STOPPED, q);
    __blk_run_queue(q);
}
EXPORT_KSYM(blk_start_queue);

static inline void __blk_request_dequeue(request *rq) {
    blkdev_queue *q = rq->q;
    BUG_ON(list_empty(&rq->queuelist));
    BUG_ON(!hlist_unhashed(&rq->hash));
    list_del_init(&rq->queuelist);
    if (rq_in_flight_counted(rq)) {
        q->in_flight[rq_is_sync(rq)]++;
        // The count is already raised, so the fifth request in flight sets the flag: 3 and 2 give
        // 5 > 4.
        if (!blk_queue_flag(q, QF_HW_QUEUING) && q->in_flight[0] + q->in_flight[1] > 4)
            __atomic_fetch_or(&q->queue_flags, QF_HW_QUEUING, __ATOMIC_SEQ_CST);
    }
}

extern "C" void blk_request_dequeue(request *rq) { __blk_request_dequeue(rq); }

// The request returned stays at the head of queue_head, so peeking again finds the same one until
// it is started. Null means nothing to do now: empty, dead, held back or deferred.
static inline __attribute__((always_inline)) request *__blk_peek_request(blkdev_queue *q) {
    request *rq;
again:
    for (;;) {
        if (!list_empty(&q->queue_head)) {
            rq = list_first_entry(&q->queue_head, request, queuelist);
            if (blk_ordered_passes(q, rq))
                break;
            request *held = rq;
            // held may come back as another request or as null, hence the test after the loop; on
            // false the head is looked at afresh.
            if (blk_ordered_filter(q, &held)) {
                rq = held;
                break;
            }
            continue;
        }
        if (blk_queue_flag(q, QF_DEAD) || !q->elevator->ops->dispatch(q, 0))
            return nullptr;
    }
    if (!rq)
        return nullptr;
    if (!(rq->cmd_flags & RQ_STARTED)) {
        // Deferred requests stay started: later ones do not overtake them.
        if ((rq->cmd_flags & RQ_IN_SCHED) && q->elevator->ops->activate)
            q->elevator->ops->activate(q, rq);
        rq->cmd_flags |= RQ_STARTED;
    }
    // end_sector follows the head request unless a boundary request is pending; then it stands
    // still until that request is reached.
    if (!q->boundary_rq || q->boundary_rq == rq) {
        q->end_sector = rq_end_sector(rq);
        q->boundary_rq = nullptr;
    }
    if (rq->cmd_flags & RQ_PREPPED)
        return rq;
    // Room for the drain entry of the scatter list.
    if (q->dma_drain_size && blk_rq_bytes(rq))
        rq->nr_phys_segments++;
    if (!q->prep_rq_fn)
        return rq;
    switch (int ret = q->prep_rq_fn(q, rq)) {
    case PREP_OK:
        return rq;
    case PREP_DEFER:
        // The request will be peeked and counted again, so its drain segment is taken back. If the
        // hook marked it prepared, the next peek returns before the count, and the segment must
        // stay.
        if (q->dma_drain_size && blk_rq_bytes(rq) && !(rq->cmd_flags & RQ_PREPPED))
            rq->nr_phys_segments--;
        return nullptr;
    case PREP_KILL:
        rq->cmd_flags |= RQ_QUIET;
        // Ending a request needs it off the queue, which starting does; then the next one is
        // tried.
        blk_start_request(rq);
        __blk_end_request_all(rq, -EIO);
        goto again;
    default:
        printk(KERN_ERR "%s: bad return=%d\n", "blk_peek_request", ret);
        return rq;
    }
}

extern "C" request *blk_peek_request(blkdev_queue *q) { return __blk_peek_request(q); }
EXPORT_KSYM(blk_peek_request);

static inline void __blk_start_request(request *rq) {
    __blk_request_dequeue(rq);
    rq->resid_len = blk_rq_bytes(rq);
    if (unlikely(rq->next_rq))
        rq->next_rq->resid_len = blk_rq_bytes(rq->next_rq);
    __blk_timeout_arm(rq);
}

extern "C" void blk_start_request(request *rq) { __blk_start_request(rq); }
EXPORT_KSYM(blk_start_request);

extern "C" request *blk_fetch_request(blkdev_queue *q) {
    request *rq = __blk_peek_request(q);
    if (rq)
        __blk_start_request(rq);
    return rq;
}
EXPORT_KSYM(blk_fetch_request);

extern "C" void blk_requeue_request(blkdev_queue *q, request *rq) {
    // The time-out goes first, so that it cannot fire for a request the driver no longer holds.
    // Clearing the mark lets the next completion through, since blk_complete_request ignores a
    // marked request.
    blk_timeout_remove(rq);
    blk_clear_rq_complete(rq);
    if (rq->cmd_flags & RQ_TAGGED)
        blk_queue_end_tag(q, rq);
    BUG_ON(!list_empty(&rq->queuelist));
    elv_request_requeue(q, rq);
}
EXPORT_KSYM(blk_requeue_request);

extern "C" void blk_insert_request(blkdev_queue *q, request *rq, int at_head, void *data) {
    rq->cmd_type = RQT_SPECIAL;
    // A non-null special also keeps the request out of blk_try_merge_requests.
    rq->special = data;
    irq_spin_guard g(q->queue_lock);
    if (rq->cmd_flags & RQ_TAGGED)
        blk_queue_end_tag(q, rq);
    blk_account_queued(rq, 1);
    __elv_add_request(q, rq, at_head ? ELV_POS_FRONT : ELV_POS_BACK, 0);
    __blk_run_queue(q);
}
EXPORT_KSYM(blk_insert_request);

extern "C" void blk_dump_rq_flags(request *rq, const char *msg) {
    printk(KERN_INFO "%s: dev %s: type=%x, flags=%x\n", msg,
           rq->rq_disk ? rq->rq_disk->disk_name : "?", rq->cmd_type, rq->cmd_flags);
    printk(KERN_INFO "  sector %llu, nr/cnr %u/%u\n", (unsigned long long)blk_rq_pos(rq),
           blk_rq_sectors(rq), blk_rq_cur_bytes(rq) >> 9);
    printk(KERN_INFO "  bio %p, biotail %p, buffer %p, len %u\n", rq->bio, rq->biotail, rq->buffer,
           blk_rq_bytes(rq));
    if (rq->cmd_type == RQT_PACKET) {
        printk(KERN_INFO "  cdb: ");
        for (int i = 0; i < BLK_MAX_CDB; i++)
            printk(KERN_CONT "%02x ", rq->cmd[i]);
        printk(KERN_CONT "\n");
    }
}
EXPORT_KSYM(blk_dump_rq_flags);
