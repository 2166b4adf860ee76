// The anticipatory scheduler: batches of synchronous and asynchronous
// requests with time limits, served in one-way sector order with short
// backward seeks; after a process's synchronous request completes the disk
// may stay idle a few ticks for that process's next nearby request. Whether
// to wait comes from each process's think time and seek distance, and from
// estimates for processes without history.
#include <xumel/bug.h>
#include <xumel/cmdline.h>
#include <xumel/completion.h>
#include <xumel/elevator.h>
#include <xumel/init.h>
#include <xumel/iocontext.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/math64.h>
#include <xumel/printk.h>
#include <xumel/slab.h>
#include <xumel/timer.h>
#include <xumel/workqueue.h>

#include "as_internal.h"
#include "iosched_internal.h"

extern "C" {
// Queued requests sit in two structures per class, a sector-sorted tree and a fifo with deadlines,
// while next_rq caches the best candidate of each class. as_add_request fills them, as_dispatch
// picks a class and a request, and as_move_to_dispatch hands it on; as_activate and as_completed
// then follow it through the driver. The wait goes from ANT_NONE to ANT_WAIT_DONE or
// ANT_WAIT_NEXT, then to ANT_OVER, and the next dispatch resets it. Whatever ends a wait also
// schedules antic_work, which runs the queue again.
atomic_t antic_context_count;
}

static inline antic_data *as_of(blkdev_queue *q) { return (antic_data *)q->elevator->elevator_data; }
// Slot 0 holds the context reference taken in as_add_request, or null when none could be had;
// as_put_io_context gives it back. Slot 1 holds the state number itself, cast to a pointer and not
// to be dereferenced.
static inline io_context *rq_ioc(const request *rq) { return (io_context *)rq->elevator_private[0]; }
static inline unsigned long rq_state(const request *rq) { return (unsigned long)rq->elevator_private[1]; }
static inline void rq_set_state(request *rq, unsigned long s) { rq->elevator_private[1] = (void *)s; }
static inline antic_io_context *rq_aic(const request *rq) {
    io_context *ioc = rq_ioc(rq);
    return ioc ? ioc->aic : nullptr;
}

// Per-process records.

static void as_aic_free(antic_io_context *aic) {
    kfree(aic);
    atomic_dec(&antic_context_count);
}

// Only clears the running bit. The record stays until its dtor runs, so as_break_by_history can
// still see that the awaited process has gone.
static void as_aic_exit(antic_io_context *aic) {
    WARN_ON(!(aic->state & (1ul << AS_TASK_RUNNING)));
    __atomic_fetch_and(&aic->state, ~(1ul << AS_TASK_RUNNING), __ATOMIC_SEQ_CST);
}

static antic_io_context *as_aic_alloc(void) {
    antic_io_context *aic = (antic_io_context *)kmalloc(sizeof(*aic), GFP_ATOMIC);
    if (!aic)
        return nullptr;
    __spin_lock_init(&aic->lock, "&(&ret->lock)->rlock");
    aic->dtor = as_aic_free;
    aic->exit = as_aic_exit;
    aic->state = 1ul << AS_TASK_RUNNING;
    atomic_set(&aic->nr_queued, 0);
    atomic_set(&aic->nr_dispatched, 0);
    aic->last_end_request = jiffies;
    aic->ttime_total = aic->ttime_samples = aic->ttime_mean = 0;
    aic->seek_samples = 0;
    aic->last_request_pos = aic->seek_total = aic->seek_mean = 0;
    atomic_inc(&antic_context_count);
    return aic;
}

// The current task's context with its record, made when missing, without
// sleeping; null when either cannot be made.
static inline io_context *as_get_io_context(int node) {
    io_context *ioc = get_io_context(GFP_ATOMIC, node);
    if (ioc && !ioc->aic) {
        ioc->aic = as_aic_alloc();
        if (!ioc->aic) {
            // Gives back the reference just taken, so callers see either a context with a record
            // or null, and have nothing to release in the second case.
            put_io_context(ioc);
            ioc = nullptr;
        }
    }
    return ioc;
}

// A request lets go of its context; a synchronous one marks its process's
// I/O as running.
static inline void as_put_io_context(request *rq) {
    io_context *ioc = rq_ioc(rq);
    if (!ioc)
        return;
    antic_io_context *aic = ioc->aic;
    if (rq_is_sync(rq) && aic) {
        irq_spin_guard g(&aic->lock);
        aic->state |= 1ul << AS_TASK_IORUNNING;
        aic->last_end_request = jiffies;
    }
    put_io_context(ioc);
    rq->elevator_private[0] = nullptr;
}

// The timeout and history code read ioc->aic under this same lock, so the record cannot be freed
// while they use it.
static void as_trim(io_context *ioc) {
    irq_spin_guard g(&ioc->lock);
    if (ioc->aic)
        ioc->aic->dtor(ioc->aic);
    ioc->aic = nullptr;
}

// History.

static void as_update_thinktime(antic_data *ad, antic_io_context *aic, unsigned long ttime) {
    // A process without samples also feeds the queue-wide estimate for newcomers. Totals are
    // scaled by 256 and move an eighth of the way each time: from 0, a think time of 8 gives a
    // total of 256 and a mean of 1. That the process came back at all lowers exit_prob by an
    // eighth.
    if (aic->ttime_samples == 0) {
        ad->new_ttime_total = (7 * ad->new_ttime_total + 256 * ttime) / 8;
        ad->new_ttime_mean = ad->new_ttime_total / 256;
        ad->exit_prob = (7 * ad->exit_prob) / 8;
    }
    iosched_ttime_sample(&aic->ttime_samples, &aic->ttime_total, &aic->ttime_mean, ttime);
}

static void as_update_seekdist(antic_data *ad, antic_io_context *aic, u64 sdist) {
    if (aic->seek_samples == 0) {
        ad->new_seek_total = (7 * ad->new_seek_total + 256 * sdist) / 8;
        ad->new_seek_mean = ad->new_seek_total / 256;
    }
    iosched_seek_sample(&aic->seek_samples, &aic->seek_total, &aic->seek_mean, sdist);
}

static void as_update_iohist(antic_data *ad, antic_io_context *aic, request *rq) {
    if (!aic || !rq_is_sync(rq))
        return;
    // as_add_request calls this before it raises nr_queued, so the new request is not counted
    // here. If it were, in_flight could not be 0 and each think time would be recorded as 0.
    int in_flight = atomic_read(&aic->nr_queued) + atomic_read(&aic->nr_dispatched);
    spin_guard g(&aic->lock);
    // The first synchronous request of a process finds neither bit set. It leaves no sample,
    // because last_request_pos does not yet hold a real position, and only records where it ended.
    if (aic->state & ((1ul << AS_TASK_IORUNNING) | (1ul << AS_TASK_IOSTARTED))) {
        unsigned long ttime = 0;
        // Think time counts only from a completion with nothing else outstanding; a process that
        // still has requests in the queue is taken as not thinking at all.
        if ((aic->state & (1ul << AS_TASK_IORUNNING)) && in_flight == 0) {
            ttime = jiffies - aic->last_end_request;
            if (ttime > AS_MAX_THINKTIME - 1)
                ttime = AS_MAX_THINKTIME - 1;
        }
        as_update_thinktime(ad, aic, ttime);
        as_update_seekdist(ad, aic, sector_distance(blk_rq_pos(rq), aic->last_request_pos));
    }
    aic->last_request_pos = rq_end_sector(rq);
    aic->state |= 1ul << AS_TASK_IOSTARTED;
}

// Sort order.

// The next request of one class from the head: backward seeks cost twice.
static request *as_choose_between(antic_data *ad, request *rq1, request *rq2) {
    // Both requests must be of the same class, since the head position is looked up with the class
    // of rq1 alone.
    return elv_nearer_request(rq1, rq2, ad->last_sector[rq_sync_index(rq1)], AS_MAX_BACK, AS_BACK_PENALTY);
}

static inline request *as_choose_req(antic_data *ad, request *rq1, request *rq2) {
    return elv_choose_req(rq1, rq2, [ad](request *a, request *b) { return as_choose_between(ad, a, b); });
}

// The request passed as last must still be in the tree, because its neighbours are found from its
// own node. The result is therefore never last itself, and is null when it was the only one.
static __always_inline request *as_find_next_rq(antic_data *ad, request *last) {
    request *next, *prev;
    elv_sort_neighbours(&ad->sort_list[rq_sync_index(last)], last, &next, &prev);
    return as_choose_req(ad, next, prev);
}

// Anticipation.

static void as_antic_waitnext(antic_data *ad) {
    BUG_ON(ad->antic_status != ANT_NONE && ad->antic_status != ANT_WAIT_DONE);
    // The deadline counts from antic_start, the completion time, and not from now: with a
    // completion at tick 1000 and antic_expire 6, a wait that begins at 1004 still ends at 1006.
    mod_timer(&ad->antic_timer, ad->antic_start + ad->antic_expire);
    ad->antic_status = ANT_WAIT_NEXT;
}

static void as_antic_waitreq(antic_data *ad) {
    BUG_ON(ad->antic_status == ANT_OVER);
    if (ad->antic_status == ANT_NONE) {
        // While the process's last request is still at the disk its think time has not begun, so
        // no timer is armed; as_completed moves ANT_WAIT_DONE on to ANT_WAIT_NEXT.
        if (!ad->io_context || ad->ioc_finished)
            as_antic_waitnext(ad);
        else
            ad->antic_status = ANT_WAIT_DONE;
    }
}

static inline bool as_anticipating(const antic_data *ad) {
    return ad->antic_status == ANT_WAIT_DONE || ad->antic_status == ANT_WAIT_NEXT;
}

static void as_antic_stop(antic_data *ad) {
    if (!as_anticipating(ad))
        return;
    if (ad->antic_status == ANT_WAIT_NEXT)
        del_timer(&ad->antic_timer);
    // ANT_OVER keeps as_can_anticipate from starting another wait until as_move_to_dispatch has
    // sent a request and reset the status.
    ad->antic_status = ANT_OVER;
    kblockd_schedule_work(ad->q, &ad->antic_work);
}

// Moves a probability, in 256ths, an eighth of the way towards 256. From 0 it goes 32, 60, 84, and
// integer division stops the climb at 249.
static inline unsigned long exit_sample(unsigned long p) { return (7 * p + 256) / 8; }

static void as_antic_timeout(unsigned long data) {
    blkdev_queue *q = (blkdev_queue *)data;
    irq_spin_guard g(q->queue_lock);
    antic_data *ad = as_of(q);
    // del_timer does not wait for a handler that has already started, so the wait may have been
    // ended before this one got the queue lock.
    if (!as_anticipating(ad))
        return;
    // Not null here: a wait starts only when a context is held, and as_move_to_dispatch, which
    // replaces or drops it, ends the wait first.
    io_context *ioc = ad->io_context;
    spin_guard ig(&ioc->lock);
    ad->antic_status = ANT_OVER;
    kblockd_schedule_work(q, &ad->antic_work);
    if (antic_io_context *aic = ioc->aic) {
        if (aic->ttime_samples == 0)
            ad->exit_prob = exit_sample(ad->exit_prob);
        if (!(aic->state & (1ul << AS_TASK_RUNNING)))
            ad->exit_no_coop = exit_sample(ad->exit_no_coop);
    }
}

static void as_work_handler(work_item *work) {
    antic_data *ad = container_of(work, antic_data, antic_work);
    blk_run_queue(ad->q);
}

static bool as_antic_expired(const antic_data *ad) {
    // The signed difference stays right when jiffies wraps.
    long delta = (long)(jiffies - ad->antic_start);
    if (delta < 0)
        delta = -delta;
    return (unsigned long)delta >= ad->antic_expire;
}

// A request near enough the head to be worth waiting for: the window grows
// with the time waited.
static bool as_close_req(antic_data *ad, antic_io_context *aic, request *rq) {
    // Sectors are unsigned, so the range test below adds on both sides instead of subtracting,
    // which could wrap near sector 0.
    u64 last = ad->last_sector[ad->batch_data_dir], next = blk_rq_pos(rq), delta;
    unsigned long delay = (ad->antic_status == ANT_NONE || !ad->ioc_finished) ? 0 : jiffies - ad->antic_start;
    if (delay == 0)
        delta = 8192;
    else if (delay <= 20 && delay <= ad->antic_expire)
        delta = 8192ull << delay;
    else
        return true;
    if (last <= next + (delta >> 1) && next <= last + delta)
        return true;
    u64 s = sector_distance(last, next);
    // A process that usually seeks further than this would gain nothing from the wait, so the
    // request counts as near enough.
    return (aic->seek_samples == 0 ? ad->new_seek_mean : aic->seek_mean) > s;
}

// Returns true when waiting should end or not begin. It also updates the exit estimates, so a call
// is not a pure query. Callers make sure ad->io_context is set, as it is used unchecked; rq may be
// null.
static __noinline bool as_break_by_history(antic_data *ad, request *rq) {
    io_context *ioc = ad->io_context;
    spin_guard g(&ioc->lock);
    if (ad->ioc_finished && as_antic_expired(ad))
        return true;
    antic_io_context *aic = ioc->aic;
    if (!aic)
        return false;
    // The awaited process already has requests on the way, so there is nothing to wait for.
    if (atomic_read(&aic->nr_queued) > 0 || atomic_read(&aic->nr_dispatched) > 0)
        return true;
    bool running = aic->state & (1ul << AS_TASK_RUNNING);
    if (rq && rq_is_sync(rq) && as_close_req(ad, aic, rq)) {
        // Another process sent a nearby request after the awaited one exited. That is the
        // cooperating case, so exit_no_coop falls by an eighth.
        if (!running) {
            if (aic->ttime_samples == 0)
                ad->exit_prob = exit_sample(ad->exit_prob);
            ad->exit_no_coop = (7 * ad->exit_no_coop) / 8;
        }
        as_update_iohist(ad, aic, rq);
        return true;
    }
    if (!running) {
        if (aic->ttime_samples == 0)
            ad->exit_prob = exit_sample(ad->exit_prob);
        // 128 is one half in 256ths. Starting from 0, six exits in a row without cooperation take
        // the estimate to 139 and past this limit.
        if (ad->exit_no_coop > 128)
            return true;
    }
    if (aic->ttime_samples == 0)
        return ad->new_ttime_mean > ad->antic_expire || ad->exit_prob * ad->exit_no_coop > 128 * 256;
    return aic->ttime_mean > ad->antic_expire;
}

// The anticipated process's own request breaks it with no look at the
// history.
static __always_inline bool as_can_break_anticipation(antic_data *ad, request *rq) {
    if (rq && rq_ioc(rq) == ad->io_context)
        return true;
    return as_break_by_history(ad, rq);
}

static bool as_can_anticipate(antic_data *ad, request *rq) {
    if (!ad->io_context || ad->antic_status == ANT_OVER)
        return false;
    return !as_can_break_anticipation(ad, rq);
}

// Batches.

static void as_update_write_batch(antic_data *ad) {
    long batch = (long)ad->batch_expire[BLK_ASYNC];
    // Turns the distance from the expiry time into time used: with a limit of 125, being 75 ticks
    // past expiry gives 200, which lowers the count by one; 300 ticks past gives 425, more than
    // three times the limit, and halves it.
    long wtime = (long)(jiffies - ad->current_batch_expires) + batch;
    if (wtime < 0)
        wtime = 0;
    if (wtime > batch && !ad->write_batch_idled) {
        if (wtime > batch * 3)
            ad->write_batch_count /= 2;
        else
            ad->write_batch_count--;
    } else if (wtime < batch && ad->current_write_count == 0) {
        if (batch > wtime * 3)
            ad->write_batch_count *= 2;
        else
            ad->write_batch_count++;
    }
    if (ad->write_batch_count < 1)
        ad->write_batch_count = 1;
}

// Looks at the fifo at most once per fifo_expire interval, and each look restarts the interval
// even when it finds nothing. A second call straight after the first therefore returns false
// unless the interval is 0.
static bool as_fifo_expired(antic_data *ad, int adir) {
    long delta = (long)(jiffies - ad->last_check_fifo[adir]);
    if (delta < 0)
        delta = -delta;
    if ((unsigned long)delta < ad->fifo_expire[adir])
        return false;
    ad->last_check_fifo[adir] = jiffies;
    if (list_empty(&ad->fifo_list[adir]))
        return false;
    return time_after(jiffies, rq_fifo_time(rq_entry_fifo(ad->fifo_list[adir].next)));
}

static bool as_batch_expired(const antic_data *ad) {
    // The clock of a read batch starts with its first completed read, and new_batch stays set
    // until then.
    if (ad->new_batch)
        return false;
    if (time_after(jiffies, ad->current_batch_expires))
        return true;
    return ad->batch_data_dir == BLK_ASYNC && ad->current_write_count == 0;
}

// Requests in and out.

static void as_move_to_dispatch(antic_data *ad, request *rq);

static __noinline void as_move_alias(antic_data *ad, request *alias) {
    as_move_to_dispatch(ad, alias);
    as_antic_stop(ad);
}

static inline void as_add_rq_rb(antic_data *ad, request *rq) {
    request *alias;
    // The insert returns a request already at the same sector. That one is dispatched, which takes
    // it out of the tree, and the insert is tried again until it succeeds.
    while (unlikely(alias = __elv_rb_add(&ad->sort_list[rq_sync_index(rq)], rq)))
        as_move_alias(ad, alias);
}

static __always_inline void as_remove_queued_request(antic_data *ad, request *rq) {
    int dir = rq_sync_index(rq);
    WARN_ON(rq_state(rq) != AR_QUEUED);
    if (antic_io_context *aic = rq_aic(rq)) {
        BUG_ON(atomic_read(&aic->nr_queued) <= 0);
        atomic_dec(&aic->nr_queued);
    }
    // The replacement must be found before the node leaves the tree below.
    if (ad->next_rq[dir] == rq)
        ad->next_rq[dir] = as_find_next_rq(ad, rq);
    rq_fifo_clear(rq);
    __elv_rb_del(&ad->sort_list[dir], rq);
}

static void as_move_to_dispatch(antic_data *ad, request *rq) {
    int dir = rq_sync_index(rq);
    // Any dispatch ends a wait, and resetting the status afterwards allows a new one. Stopping
    // must come first, because it looks at the status to decide whether a timer is armed.
    as_antic_stop(ad);
    ad->antic_status = ANT_NONE;
    // Must precede the search for the next request, which measures distances from this position.
    ad->last_sector[dir] = rq_end_sector(rq);
    if (dir == BLK_SYNC) {
        io_context *ioc = rq_ioc(rq);
        // Taking over the context already held changes nothing.
        if (ioc != ad->io_context)
            copy_io_context(&ad->io_context, &ioc);
    } else {
        // Only synchronous requests are waited for, so a write drops the context and no wait can
        // follow it.
        put_io_context(ad->io_context);
        ad->io_context = nullptr;
        if (ad->current_write_count)
            ad->current_write_count--;
    }
    ad->ioc_finished = 0;
    // Done while rq is still in the tree. next_rq then no longer points to rq, so
    // as_remove_queued_request skips its own search.
    ad->next_rq[dir] = as_find_next_rq(ad, rq);
    as_remove_queued_request(ad, rq);
    __elv_dispatch_sort(ad->q, rq);
    rq_set_state(rq, AR_DISPATCHED);
    // The record's nr_dispatched counts requests not yet taken by the driver, and as_activate
    // lowers it; the queue's own count lasts until completion.
    if (antic_io_context *aic = rq_aic(rq))
        atomic_inc(&aic->nr_dispatched);
    ad->nr_dispatched++;
}

static void as_add_request(blkdev_queue *q, request *rq) {
    antic_data *ad = as_of(q);
    int dir = rq_sync_index(rq);
    rq_set_state(rq, AR_NEW);
    io_context *ioc = as_get_io_context(q->node);
    rq->elevator_private[0] = ioc;
    // Without a context the request is still scheduled; it just leaves no history.
    if (ioc) {
        as_update_iohist(ad, ioc->aic, rq);
        atomic_inc(&ioc->aic->nr_queued);
    }
    as_add_rq_rb(ad, rq);
    rq_set_fifo_time(rq, jiffies + ad->fifo_expire[dir]);
    list_add_tail(&rq->queuelist, &ad->fifo_list[dir]);
    ad->next_rq[dir] = as_choose_req(ad, rq, ad->next_rq[dir]);
    if (as_anticipating(ad) && as_can_break_anticipation(ad, rq))
        as_antic_stop(ad);
    rq_set_state(rq, AR_QUEUED);
}

static int as_dispatch(blkdev_queue *q, int force) {
    antic_data *ad = as_of(q);
    bool reads = !list_empty(&ad->fifo_list[BLK_SYNC]);
    bool writes = !list_empty(&ad->fifo_list[BLK_ASYNC]);
    request *rq;

    // A forced dispatch ignores batches, deadlines and waiting and empties both classes,
    // synchronous first. It returns the number of requests moved.
    if (unlikely(force)) {
        int n = 0;
        ad->batch_data_dir = BLK_SYNC;
        ad->changed_batch = 0;
        ad->new_batch = 0;
        static const int order[] = { BLK_SYNC, BLK_ASYNC };
        for (int dir : order) {
            while (ad->next_rq[dir]) {
                as_move_to_dispatch(ad, ad->next_rq[dir]);
                n++;
            }
            ad->last_check_fifo[dir] = jiffies;
        }
        return n;
    }

    // Notes that the write batch ran dry with no reads pending, so that as_update_write_batch does
    // not shrink the count for time spent idle.
    if (ad->batch_data_dir == BLK_ASYNC && !reads && (ad->current_write_count == 0 || !writes))
        ad->write_batch_idled = 1;
    // A set changed_batch means requests of the old direction are still at the disk; as_completed
    // clears it after the last one and runs the queue again.
    if (!(reads || writes) || as_anticipating(ad) || ad->changed_batch)
        return 0;

    // A batch is cut off only when both classes have work; with one class waiting it may run on.
    if (!(reads && writes && as_batch_expired(ad))) {
        rq = ad->next_rq[ad->batch_data_dir];
        if (ad->batch_data_dir == BLK_SYNC && ad->antic_expire) {
            // Jumps past the later as_fifo_expired test, which would normally return false now
            // because this call has just restarted the interval.
            if (as_fifo_expired(ad, BLK_SYNC))
                goto fifo_expired;
            // rq may be null here: with only writes pending, the disk can still be held for the
            // reader's next request.
            if (as_can_anticipate(ad, rq)) {
                as_antic_waitreq(ad);
                return 0;
            }
        }
        if (rq) {
            // With no writes waiting the expiry keeps moving ahead, so the batch limit in effect
            // counts from when a write turns up.
            if (reads && !writes)
                ad->current_batch_expires = jiffies + ad->batch_expire[BLK_SYNC];
            goto dispatch_request;
        }
    }

    if (reads) {
        if (writes && ad->batch_data_dir == BLK_SYNC)
            goto dispatch_writes;
        if (ad->batch_data_dir == BLK_ASYNC) {
            WARN_ON(ad->new_batch);
            ad->changed_batch = 1;
        }
        ad->batch_data_dir = BLK_SYNC;
        // A new batch starts from the oldest request, not from the one nearest the head.
        rq = rq_entry_fifo(ad->fifo_list[BLK_SYNC].next);
        ad->last_check_fifo[BLK_SYNC] = jiffies;
        goto dispatch_request;
    }
dispatch_writes:
    if (ad->batch_data_dir == BLK_SYNC) {
        ad->changed_batch = 1;
        ad->new_batch = 0;
    }
    ad->batch_data_dir = BLK_ASYNC;
    ad->current_write_count = ad->write_batch_count;
    ad->write_batch_idled = 0;
    rq = rq_entry_fifo(ad->fifo_list[BLK_ASYNC].next);
    ad->last_check_fifo[BLK_ASYNC] = jiffies;

dispatch_request:
    if (as_fifo_expired(ad, ad->batch_data_dir)) {
fifo_expired:
        rq = rq_entry_fifo(ad->fifo_list[ad->batch_data_dir].next);
    }
    if (ad->changed_batch) {
        // The new direction is already recorded, but nothing is sent until the old requests have
        // completed, so the two batches do not mix at the disk.
        if (ad->nr_dispatched)
            return 0;
        if (ad->batch_data_dir == BLK_ASYNC)
            ad->current_batch_expires = jiffies + ad->batch_expire[BLK_ASYNC];
        else
            ad->new_batch = 1;
        ad->changed_batch = 0;
    }
    as_move_to_dispatch(ad, rq);
    return 1;
}

static void as_completed(blkdev_queue *q, request *rq) {
    antic_data *ad = as_of(q);
    WARN_ON(!list_empty(&rq->queuelist));
    if (rq_state(rq) != AR_IN_DRIVER) {
        printk("rq->state %d\n", (int)rq_state(rq));
        WARN_ON(1);
        rq_set_state(rq, AR_DONE);
        return;
    }
    // The count is lowered further down, so 1 means that rq is the last request of the old batch.
    if (ad->changed_batch && ad->nr_dispatched == 1) {
        ad->current_batch_expires = jiffies + ad->batch_expire[ad->batch_data_dir];
        kblockd_schedule_work(q, &ad->antic_work);
        ad->changed_batch = 0;
        if (ad->batch_data_dir == BLK_SYNC)
            ad->new_batch = 1;
    }
    WARN_ON(ad->nr_dispatched <= 0);
    ad->nr_dispatched--;
    if (ad->new_batch && ad->batch_data_dir == rq_sync_index(rq)) {
        // Must run before the next line, as it reads the old value of current_batch_expires.
        as_update_write_batch(ad);
        ad->current_batch_expires = jiffies + ad->batch_expire[BLK_SYNC];
        ad->new_batch = 0;
    }
    // The comparison has to come before as_put_io_context, which clears the request's context.
    // This completion starts both the think time and the timer's clock.
    if (ad->io_context && ad->io_context == rq_ioc(rq)) {
        ad->antic_start = jiffies;
        ad->ioc_finished = 1;
        if (ad->antic_status == ANT_WAIT_DONE)
            as_antic_waitnext(ad);
    }
    as_put_io_context(rq);
    rq_set_state(rq, AR_DONE);
}

static void as_activate(blkdev_queue *q, request *rq) {
    WARN_ON(rq_state(rq) != AR_DISPATCHED);
    rq_set_state(rq, AR_IN_DRIVER);
    if (antic_io_context *aic = rq_aic(rq))
        atomic_dec(&aic->nr_dispatched);
}

static void as_deactivate(blkdev_queue *q, request *rq) {
    WARN_ON(rq_state(rq) != AR_IN_DRIVER);
    rq_set_state(rq, AR_DISPATCHED);
    if (antic_io_context *aic = rq_aic(rq))
        atomic_inc(&aic->nr_dispatched);
}

static int as_queue_empty(blkdev_queue *q) {
    antic_data *ad = as_of(q);
    return list_empty(&ad->fifo_list[BLK_ASYNC]) && list_empty(&ad->fifo_list[BLK_SYNC]);
}

static int as_merge(blkdev_queue *q, request **req, bio *b) {
    // Looks only for a request that starts where the bio ends: 8 sectors at 100 would join a
    // request at 108. Back merges are not handled here.
    request *rq = elv_rb_find(&as_of(q)->sort_list[elv_bio_sync(b)], b->io_sector + bio_sectors(b));
    if (rq && elv_rq_merge_ok(rq, b)) {
        *req = rq;
        return ELV_MERGE_FRONT;
    }
    return ELV_MERGE_NONE;
}

static void as_merged(blkdev_queue *q, request *rq, int kind) {
    if (kind != ELV_MERGE_FRONT)
        return;
    antic_data *ad = as_of(q);
    // A front merge lowers the start sector, which is the sort key, so the request is taken out
    // and inserted afresh.
    __elv_rb_del(&ad->sort_list[rq_sync_index(rq)], rq);
    as_add_rq_rb(ad, rq);
}

static void as_merge_req(blkdev_queue *q, request *rq, request *next) {
    // Comes first because removing next clears its fifo entry. Its context is released only after
    // the removal, which needs it to lower nr_queued.
    rq_fifo_merge(rq, next);
    as_remove_queued_request(as_of(q), next);
    as_put_io_context(next);
    rq_set_state(next, AR_MERGED);
}

static int as_may_queue(blkdev_queue *q, u32 rw) {
    antic_data *ad = as_of(q);
    if (!as_anticipating(ad))
        return ELV_ALLOC_MAY;
    io_context *ioc = as_get_io_context(q->node);
    // The awaited process must get its request, or the wait would hold the disk idle for something
    // that cannot arrive.
    int ret = ad->io_context == ioc ? ELV_ALLOC_MUST : ELV_ALLOC_MAY;
    put_io_context(ioc);
    return ret;
}

static void *as_init(blkdev_queue *q) {
    antic_data *ad = (antic_data *)kzalloc(sizeof(*ad), GFP_KERNEL);
    if (!ad)
        return nullptr;
    ad->q = q;
    setup_timer(&ad->antic_timer, as_antic_timeout, (unsigned long)q);
    INIT_WORK(&ad->antic_work, as_work_handler);
    for (int i = 0; i < 2; i++) {
        INIT_LIST_HEAD(&ad->fifo_list[i]);
        ad->sort_list[i] = RB_ROOT;
    }
    // These limits are in ticks, while the tunables convert to and from milliseconds. The write
    // count starts at 125 / 10 = 12.
    ad->fifo_expire[BLK_SYNC] = 125;
    ad->fifo_expire[BLK_ASYNC] = 250;
    ad->antic_expire = 6;
    ad->batch_expire[BLK_SYNC] = 500;
    ad->batch_expire[BLK_ASYNC] = 125;
    ad->current_batch_expires = jiffies + ad->batch_expire[BLK_SYNC];
    ad->write_batch_count = (int)(ad->batch_expire[BLK_ASYNC] / 10);
    if (ad->write_batch_count < 2)
        ad->write_batch_count = 2;
    return ad;
}

static void as_exit(elv_instance *e) {
    antic_data *ad = (antic_data *)e->elevator_data;
    // The timer goes first because its handler schedules the work.
    del_timer_sync(&ad->antic_timer);
    cancel_work_sync(&ad->antic_work);
    BUG_ON(!list_empty(&ad->fifo_list[BLK_SYNC]));
    BUG_ON(!list_empty(&ad->fifo_list[BLK_ASYNC]));
    put_io_context(ad->io_context);
    kfree(ad);
}

// Tunables: milliseconds, an unsigned decimal number capped at INT_MAX.

static ssize_t as_est_time_show(elv_instance *e, char *page) {
    antic_data *ad = (antic_data *)e->elevator_data;
    // The estimates are kept in 256ths, so 128 prints as 50.
    int pos = sprintf(page, "%lu %% exit probability\n", ad->exit_prob * 100 / 256);
    pos += sprintf(page + pos, "%lu %% probability of exiting without a cooperating process submitting IO\n",
                   ad->exit_no_coop * 100 / 256);
    pos += sprintf(page + pos, "%lu ms new thinktime\n", ad->new_ttime_mean);
    pos += sprintf(page + pos, "%llu sectors new seek distance\n", (unsigned long long)ad->new_seek_mean);
    return pos;
}

#define AS_TUNABLE(name, field)                                                     \
    static ssize_t as_##name##_show(elv_instance *e, char *page) {                  \
        return sprintf(page, "%d\n", (int)jiffies_to_msecs(((antic_data *)e->elevator_data)->field)); \
    }                                                                               \
    static ssize_t as_##name##_store(elv_instance *e, const char *page, size_t n) { \
        unsigned long v = simple_strtoul(page, nullptr, 10);                        \
        if (v > INT_MAX)                                                            \
            v = INT_MAX;                                                            \
        ((antic_data *)e->elevator_data)->field = msecs_to_jiffies((unsigned)v);    \
        return (ssize_t)n;                                                          \
    }
// The read names set the synchronous limits and the write names the asynchronous ones. An
// antic_expire of 0 turns waiting off in as_dispatch. A new write_batch_expire does not reset
// write_batch_count, which adapts over later batches.
AS_TUNABLE(read_expire, fifo_expire[BLK_SYNC])
AS_TUNABLE(write_expire, fifo_expire[BLK_ASYNC])
AS_TUNABLE(antic_expire, antic_expire)
AS_TUNABLE(read_batch_expire, batch_expire[BLK_SYNC])
AS_TUNABLE(write_batch_expire, batch_expire[BLK_ASYNC])

#define AS_ATTR(name) { { #name, nullptr, 0644 }, as_##name##_show, as_##name##_store }
static elv_tunable as_attrs[] = {
    { { "est_time", nullptr, 0444 }, as_est_time_show, nullptr },
    AS_ATTR(read_expire), AS_ATTR(write_expire), AS_ATTR(antic_expire),
    AS_ATTR(read_batch_expire), AS_ATTR(write_batch_expire),
    { { nullptr, nullptr, 0 }, nullptr, nullptr },
};

static iosched_type iosched_as = {
    .ops = {
        .merge = as_merge,
        .merged = as_merged,
        .merge_req = as_merge_req,
        .dispatch = as_dispatch,
        .add_req = as_add_request,
        .activate = as_activate,
        .deactivate = as_deactivate,
        .queue_empty = as_queue_empty,
        .completed = as_completed,
        .former = elv_rb_former_request,
        .latter = elv_rb_latter_request,
        .may_queue = as_may_queue,
        .init = as_init,
        .exit = as_exit,
        .trim = as_trim,
    },
    .elevator_attrs = as_attrs,
    .elevator_name = "anticipatory",
};

static int __init as_type_init(void) {
    elv_register(&iosched_as);
    return 0;
}
// After noop, before deadline and cfq.
device_initcall_ranked(as_type_init, 150);
