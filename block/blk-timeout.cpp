// Request time-outs: a started request waits on its queue's time-out list;
// one timer per queue, rounded to whole seconds and moved only for an
// earlier expiry, hands overdue requests to the driver's handler. The
// completion-claimed bit decides between the driver's completion and the
// time-out: whoever sets it first owns the request.
#include <xumel/blkdev.h>
#include <xumel/bug.h>
#include <xumel/elevator.h>
#include <xumel/export.h>
#include <xumel/jiffies.h>
#include <xumel/printk.h>

#include "blk_internal.h"

static void blk_request_timed_out(request *rq) {
    blkdev_queue *q = rq->q;
    int ret = q->rq_timed_out_fn(rq);
    switch (ret) {
    case TIMEOUT_HANDLED:
        blk_completion_queue(rq);
        break;
    case TIMEOUT_RESET:
        blk_clear_rq_complete(rq);
        blk_timeout_arm(rq);
        break;
    case TIMEOUT_NOT_HANDLED:
        // The driver completes it.
        break;
    default:
        printk(KERN_ERR "block: bad eh return: %d\n", ret);
        break;
    }
}

// Queue lock held, when the request starts.
extern "C" void blk_timeout_arm(request *rq) {
    blkdev_queue *q = rq->q;
    if (!q->rq_timed_out_fn)
        return;
    BUG_ON(!list_empty(&rq->timeout_list));
    BUG_ON(rq->atomic_flags & (1UL << RQ_ATOM_COMPLETE));
    if (!rq->timeout)
        rq->timeout = q->rq_timeout;
    rq->deadline = jiffies + rq->timeout;
    list_add_tail(&rq->timeout_list, &q->timeout_list);
    unsigned long expiry = round_jiffies_up(rq->deadline);
    if (!timer_pending(&q->timeout) || time_before(expiry, q->timeout.expires))
        mod_timer(&q->timeout, expiry);
}

extern "C" void blk_timeout_remove(request *rq) { __blk_timeout_remove(rq); }

extern "C" void blk_timeout_scan(unsigned long data) {
    blkdev_queue *q = (blkdev_queue *)data;
    unsigned long next = 0;
    bool next_set = false;
    irq_spin_guard g(q->queue_lock);
    request *rq, *tmp;
    list_for_each_entry_safe(rq, tmp, &q->timeout_list, timeout_list) {
        if (time_after_eq(jiffies, rq->deadline)) {
            list_del_init(&rq->timeout_list);
            if (blk_mark_rq_complete(rq))
                continue;
            blk_request_timed_out(rq);
        } else if (!next_set || time_after(next, rq->deadline)) {
            next = rq->deadline;
            next_set = true;
        }
    }
    if (next_set)
        mod_timer(&q->timeout, round_jiffies_up(next));
}

extern "C" void blk_abort_request(request *rq) {
    if (blk_mark_rq_complete(rq))
        return;
    blk_timeout_remove(rq);
    blk_request_timed_out(rq);
}
EXPORT_KSYM_GPL(blk_abort_request);

extern "C" void blk_abort_queue(blkdev_queue *q) {
    if (!q->request_fn)
        return;
    irq_spin_guard g(q->queue_lock);
    elv_abort_queue(q);
    LIST_HEAD(list);
    list_splice_init(&q->timeout_list, &list);
    request *rq, *tmp;
    list_for_each_entry_safe(rq, tmp, &list, timeout_list)
        blk_abort_request(rq);
    // Those whose completion was already claimed go back.
    list_splice_init(&list, &q->timeout_list);
}
EXPORT_KSYM_GPL(blk_abort_queue);
