// Bio submission: submit_bio and generic_make_request check a bio against
// its device, move it from a partition to the whole disk and hand it to the
// queue's make-request function, serving stacked devices by a loop instead
// of recursion; and the make-request function of request-function queues,
// which merges a bio into a queued request or builds a new one.
#include <xumel/blk_submit.h>
#include <xumel/blkdev.h>
#include <xumel/bug.h>
#include <xumel/elevator.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/ioprio.h>
#include <xumel/kernel.h>
#include <xumel/mmzone.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/writeback.h>

#include "blk_internal.h"

// The refusals, out of the hot path: each reports and ends the bio.
extern "C" __attribute__((noinline, cold)) void blk_bio_refuse(bio *b, int why, blkdev_queue *q, u32 nr) {
    char name[BDEVNAME_SIZE];
    int err = -EIO;
    switch (why) {
    case REFUSE_EOD: {
        u64 maxsector = (u64)i_size_read(b->io_dev->bd_host_inode) >> 9;
        printk(KERN_INFO "attempt to access beyond end of device\n");
        printk(KERN_INFO "%s: rw=%ld, want=%Lu, limit=%Lu\n", bdevname(b->io_dev, name), (long)b->io_rw,
               (unsigned long long)(b->io_sector + nr), (unsigned long long)maxsector);
        b->io_flags |= IOF_EOF;
        break;
    }
    case REFUSE_NO_QUEUE:
        printk(KERN_ERR "generic_make_request: Trying to access nonexistent block-device %s (%Lu)\n",
               bdevname(b->io_dev, name), (unsigned long long)b->io_sector);
        break;
    case REFUSE_TOO_BIG:
        printk(KERN_ERR "bio too big device %s (%u > %u)\n", bdevname(b->io_dev, name), bio_sectors(b),
               q->limits.max_hw_sectors);
        break;
    case REFUSE_DEAD:
        break;
    case REFUSE_NO_DISCARD:
        err = -EOPNOTSUPP;
        break;
    }
    bio_endio(b, err);
}

extern "C" __attribute__((noinline)) void generic_make_request_empty(bio *b) { __generic_make_request(b, 0, false); }

extern "C" __attribute__((noinline, cold)) void submit_bio_dump(u32 rw, bio *b) {
    char name[BDEVNAME_SIZE];
    printk(KERN_DEBUG "%s(%d): %s block %Lu on %s\n", current->comm, current->pid, (rw & IOF_WRITE) ? "WRITE" : "READ",
           (unsigned long long)b->io_sector, bdevname(b->io_dev, name));
}

extern "C" void generic_make_request(bio *b) { __generic_make_request_loop(b); }
EXPORT_KSYM(generic_make_request);

extern "C" void submit_bio(u32 rw, bio *b) { submit_bio_in_line(rw, b); }
EXPORT_KSYM(submit_bio);

// The attachment less the write bit, which the caller puts in the flags.
static inline __attribute__((always_inline)) void __blk_request_attach_bio_fields(blkdev_queue *q, request *rq,
                                                                                  bio *b) {
    if (b->io_vecs) {
        rq->nr_phys_segments = (u16)__bio_phys_segments(q, b);
        rq->buffer = bio_data(b);
    }
    rq->__data_len = b->io_size;
    rq->bio = rq->biotail = b;
    if (b->io_dev)
        rq->rq_disk = b->io_dev->bd_gendisk;
}

static inline __attribute__((always_inline)) void __blk_request_attach_bio(blkdev_queue *q, request *rq, bio *b) {
    rq->cmd_flags |= b->io_rw & IOF_WRITE;
    __blk_request_attach_bio_fields(q, rq, b);
}

extern "C" void blk_request_attach_bio(blkdev_queue *q, request *rq, bio *b) { __blk_request_attach_bio(q, rq, b); }
EXPORT_KSYM(blk_request_attach_bio);

// Fresh: a request just made for the bio, its processor and sector set
// and its error count zero.
template <bool fresh = false>
static inline __attribute__((always_inline)) void __blk_request_from_bio(request *rq, bio *b) {
    u32 rw = b->io_rw;
    u32 flags = rq->cmd_flags;
    if (!fresh)
        rq->cpu = b->io_completion_cpu;
    rq->cmd_type = RQT_FS;
    flags |= (rw & IOF_AHEAD) ? RQ_FAILFAST_MASK : (rw & IOF_FAILFAST_MASK);
    if (unlikely(rw & (IOF_DISCARD | IOF_BARRIER))) {
        if (rw & IOF_DISCARD) {
            flags |= RQ_DISCARD;
            if (rw & IOF_BARRIER)
                flags |= RQ_SOFT_BARRIER;
        } else {
            flags |= RQ_HARD_BARRIER;
        }
    }
    if (rw & IOF_SYNC)
        flags |= RQ_SYNC;
    if (rw & IOF_META)
        flags |= RQ_META;
    if (rw & IOF_NOIDLE)
        flags |= RQ_NO_IDLE;
    // The attachment's write bit with the rest.
    rq->cmd_flags = flags | (rw & IOF_WRITE);
    if (!fresh) {
        rq->errors = 0;
        rq->__sector = b->io_sector;
    }
    rq->ioprio = bio_prio(b);
    __blk_request_attach_bio_fields(rq->q, rq, b);
}

extern "C" void blk_request_from_bio(request *rq, bio *b) { __blk_request_from_bio(rq, b); }
EXPORT_KSYM(blk_request_from_bio);

static inline __attribute__((always_inline)) void __blk_account_part(request *rq, int new_io) {
    int rw = rq_is_write(rq);
    gendisk *disk = rq->rq_disk;
    rcu_read_lock();
    disk_partition *part = disk_map_sector(disk, blk_rq_pos(rq));
    if (!new_io) {
        part_stat_inc(part, merges[rw]);
        if (part->partno)
            part_stat_inc(&disk->part0, merges[rw]);
    } else {
        __part_round_stats(part);
        part->in_flight[rw]++;
        if (part->partno)
            disk->part0.in_flight[rw]++;
    }
    rcu_read_unlock();
}

static inline __attribute__((always_inline)) void __blk_account_queued(request *rq, int new_io) {
    if (blk_do_io_stat(rq))
        __blk_account_part(rq, new_io);
}

// A bio merged: the request is mergeable, so of the file-system or
// discard kind.
static inline __attribute__((always_inline)) void blk_account_merge(request *rq) {
    if (rq->rq_disk && (rq->cmd_flags & RQ_ACCOUNTED))
        __blk_account_part(rq, 0);
}

extern "C" void blk_account_queued(request *rq, int new_io) { __blk_account_queued(rq, new_io); }
EXPORT_KSYM(blk_account_queued);

// The end of the make-request function: the unplug bit or a queue that
// may not be plugged runs the driver before the lock is let go; a new
// request's end, where the unplug bit is common, runs it in line.
template <bool new_request>
static inline __attribute__((always_inline)) int blk_make_request_done(blkdev_queue *q, u32 rw)
    RELEASE(q->queue_lock) {
    if ((rw & IOF_UNPLUG) || !blk_queue_may_plug(q)) {
        if (new_request)
            __blk_unplug_now(q);
        else
            blk_unplug_now(q);
    }
    spin_unlock_irq(q->queue_lock);
    return 0;
}

// A bio that merges with nothing becomes a new request (queue lock held).
static __attribute__((noinline)) int blk_make_new_request(blkdev_queue *q, bio *b, u32 rw) {
    u32 flags = b->io_rw & IOF_WRITE ? RQ_WRITE : 0;
    if (rw & IOF_SYNC)
        flags |= RQ_SYNC;
    // The processor the request completes on, read under the lock.
    const int cpu = blk_queue_flag(q, QF_SAME_CPU) || bio_flagged(b, IOF_CPU_AFFINE) ? 0 : b->io_completion_cpu;
    const u64 sector = b->io_sector;
    request *req = __blk_pool_get(q, flags, GFP_NOIO, cpu, sector);
    if (unlikely(!req)) {
        req = blk_pool_wait(q, flags, b);
        req->cpu = cpu;
        req->__sector = sector;
    }
    __blk_request_from_bio<true>(req, b);
    spin_lock_irq(q->queue_lock);
    if (blk_queue_may_plug(q) && __elv_queue_empty(q)) {
        // With the unplug bit the plug ends below, before the lock is let
        // go: nobody can see it, so no timer is armed for it.
        if (!(rw & IOF_UNPLUG))
            blk_plug_device(q);
        else if (!blk_queue_flag(q, QF_STOPPED))
            queue_flag_set(QF_PLUGGED, q);
    }
    __blk_account_queued(req, 1);
    __elv_add_sorted(q, req);
    return blk_make_request_done<true>(q, rw);
}

// The bounce's own test in line: a queue that reaches every page and
// needs no DMA zone bounces nothing, without the call.
static inline bio *blk_bounce(blkdev_queue *q, bio *b) {
    if (!(q->bounce_gfp & __GFP_DMA) && q->limits.bounce_pfn >= blk_highest_pfn)
        return b;
    blk_queue_bounce(q, &b);
    return b;
}

// A barrier merges with nothing; with no ordered mode it is refused.
static __attribute__((noinline)) int blk_make_barrier_request(blkdev_queue *q, bio *b, u32 rw)
    NO_THREAD_SAFETY_ANALYSIS {
    if (q->next_ordered == ORD_NONE) {
        bio_endio(b, -EOPNOTSUPP);
        return 0;
    }
    b = blk_bounce(q, b);
    spin_lock_irq(q->queue_lock);
    return blk_make_new_request(q, b, rw);
}

extern "C" int blk_default_make_request(blkdev_queue *q, bio *b) NO_THREAD_SAFETY_ANALYSIS {
    // What the bio carries before the bounce, which may replace it.
    const u32 nr_bytes = b->io_size;
    const u32 rw = b->io_rw;
    const u16 prio = bio_prio(b);
    const u32 ff = rw & IOF_FAILFAST_MASK;
    request *req;
    int kind;

    if (unlikely(rw & IOF_BARRIER))
        return blk_make_barrier_request(q, b, rw);
    b = blk_bounce(q, b);
    spin_lock_irq(q->queue_lock);
    // The one-hit candidate is a request in the scheduler, so with one the
    // queue is not empty and goes untested.
    req = q->last_merge;
    if (!req && __elv_queue_empty(q))
        goto get_rq;

    // The candidate was found mergeable just now; what the hash or the
    // scheduler proposes is checked here.
    kind = __elv_one_hit_merge(req, b);
    if (kind == ELV_MERGE_NONE) {
        request *found = nullptr;
        kind = elv_find_merge_rest(q, &found, b);
        req = found;
        BUG_ON((kind == ELV_MERGE_BACK || kind == ELV_MERGE_FRONT) && !rq_mergeable(req));
    }
    switch (kind) {
    case ELV_MERGE_BACK:
        if (!__blk_bio_fits_back(q, req, b))
            break;
        if ((req->cmd_flags & RQ_FAILFAST_MASK) != ff)
            blk_request_mark_mixed(req);
        req->biotail->io_next = b;
        req->biotail = b;
        req->__data_len += nr_bytes;
        req->ioprio = (u16)__ioprio_pick_higher(req->ioprio, prio);
        if (req->cpu == -1)
            req->cpu = b->io_completion_cpu;
        blk_account_merge(req);
        if (!__blk_try_merge_next(q, req))
            __elv_bio_merged(q, req, ELV_MERGE_BACK);
        goto out;
    case ELV_MERGE_FRONT:
        if (!blk_bio_fits_front(q, req, b))
            break;
        if ((req->cmd_flags & RQ_FAILFAST_MASK) != ff) {
            blk_request_mark_mixed(req);
            req->cmd_flags = (req->cmd_flags & ~RQ_FAILFAST_MASK) | ff;
        }
        b->io_next = req->bio;
        req->bio = b;
        req->buffer = bio_data(b);
        req->__sector = b->io_sector;
        req->__data_len += nr_bytes;
        req->ioprio = (u16)__ioprio_pick_higher(req->ioprio, prio);
        if (req->cpu == -1)
            req->cpu = b->io_completion_cpu;
        blk_account_merge(req);
        if (!blk_try_merge_prev(q, req))
            __elv_bio_merged(q, req, ELV_MERGE_FRONT);
        goto out;
    default:
        break;
    }

get_rq:
    return blk_make_new_request(q, b, rw);
out:
    return blk_make_request_done<false>(q, rw);
}
EXPORT_KSYM(blk_default_make_request);
