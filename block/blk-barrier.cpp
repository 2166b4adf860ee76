// Barriers, cache flush and discard. A barrier request becomes an ordered
// sequence: drain what came before it (or rely on ordered tags), flush the
// device's cache, write the barrier, flush again (or write it through), and
// only then let later requests pass. The flush and discard services are
// built on bios.
#include <xumel/blkdev.h>
#include <xumel/bug.h>
#include <xumel/completion.h>
#include <xumel/elevator.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/gfp.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/printk.h>

#include "blk_internal.h"

// Runs one barrier at a time per queue, its finished stages kept as bits in q->ordseq, where zero
// means no sequence. blk_ordered_filter hands a barrier at the dispatch head to blk_ordered_start,
// which holds it in orig_bar_rq and queues proxy requests embedded in the queue. Their end_io
// callbacks report to blk_ordered_stage_done, and the last stage ends the held barrier. The flush
// service waits for its bio, the discard service only on request.
extern "C" int blk_queue_ordered(blkdev_queue *q, unsigned ordered, prepare_flush_fn *fn) {
    if (!fn && (ordered & (ORD_PREFLUSH | ORD_POSTFLUSH))) {
        printk(KERN_ERR "%s: prepare_flush_fn required\n", "blk_queue_ordered");
        return -EINVAL;
    }
    switch (ordered) {
    case ORD_NONE:
    case ORD_DRAIN:
    case ORD_DRAIN_FLUSH:
    case ORD_DRAIN_FUA:
    case ORD_TAG:
    case ORD_TAG_FLUSH:
    case ORD_TAG_FUA:
        break;
    default:
        printk(KERN_ERR "blk_queue_ordered: bad value %d\n", ordered);
        return -EINVAL;
    }
    q->ordered = ordered;
    q->next_ordered = ordered;
    q->prepare_flush_fn = fn;
    return 0;
}
EXPORT_KSYM(blk_queue_ordered);

static inline bool queue_in_flight(const blkdev_queue *q) { return q->in_flight[0] + q->in_flight[1]; }

// The lowest stage not yet done.
extern "C" unsigned blk_ordered_stage(blkdev_queue *q) {
    if (!q->ordseq)
        return 0;
    // Inverting ordseq turns open stages into set bits, and the lowest one wins: with ordseq 0x07,
    // bit 3 is the lowest set in ~ordseq, giving 0x08.
    return 1u << __builtin_ctz(~q->ordseq);
}

extern "C" unsigned blk_ordered_request_stage(request *rq) {
    blkdev_queue *q = rq->q;
    BUG_ON(q->ordseq == 0);
    if (rq == &q->pre_flush_rq)
        return OSTAGE_PREFLUSH;
    if (rq == &q->bar_rq)
        return OSTAGE_BARRIER;
    if (rq == &q->post_flush_rq)
        return OSTAGE_POSTFLUSH;
    // Queued after the barrier: the other colour.
    if (rq->cmd_type == RQT_FS &&
        (rq->cmd_flags & RQ_ORDER_COLOUR) != (q->orig_bar_rq->cmd_flags & RQ_ORDER_COLOUR))
        return OSTAGE_DONE;
    return OSTAGE_DRAIN;
}

extern "C" int blk_ordered_stage_done(blkdev_queue *q, unsigned what, int error) {
    if (error && !q->orderr)
        q->orderr = error;
    // A stage may finish once per sequence. what can hold several bits, as when blk_ordered_start
    // reports its skipped stages together, or none.
    BUG_ON(q->ordseq & what);
    q->ordseq |= what;
    if (blk_ordered_stage(q) != OSTAGE_DONE)
        return 0;
    request *rq = q->orig_bar_rq;
    // Cleared before the held barrier ends, so its completion already finds the queue free for
    // another sequence.
    q->ordseq = 0;
    __blk_end_request_all(rq, q->orderr);
    return 1;
}

static void blk_preflush_done(request *rq, int error) {
    // blk_request_finish calls end_io in place of releasing the request, so the elevator is told
    // here that the proxy has ended.
    elv_request_done(rq->q, rq);
    blk_ordered_stage_done(rq->q, OSTAGE_PREFLUSH, error);
}

static void blk_barrier_done(request *rq, int error) {
    elv_request_done(rq->q, rq);
    blk_ordered_stage_done(rq->q, OSTAGE_BARRIER, error);
}

static void blk_postflush_done(request *rq, int error) {
    elv_request_done(rq->q, rq);
    blk_ordered_stage_done(rq->q, OSTAGE_POSTFLUSH, error);
}

static void blk_ordered_queue_flush(blkdev_queue *q, unsigned which) {
    request *rq;
    rq_end_io_fn *end_io;
    if (which == ORD_PREFLUSH) {
        rq = &q->pre_flush_rq;
        end_io = blk_preflush_done;
    } else {
        rq = &q->post_flush_rq;
        end_io = blk_postflush_done;
    }
    blk_rq_init(q, rq);
    rq->cmd_flags = RQ_HARD_BARRIER;
    // The held barrier's disk: the barrier proxy is not filled in yet when
    // the post-flush is queued, nor at all for an empty barrier.
    rq->rq_disk = q->orig_bar_rq->rq_disk;
    rq->end_io = end_io;
    q->prepare_flush_fn(q, rq);
    elv_insert(q, rq, ELV_POS_FRONT);
}

// The barrier b reached the head of the dispatch list.
static int blk_ordered_start(blkdev_queue *q, request **rqp) {
    request *b = *rqp;
    q->orderr = 0;
    // A working copy for this barrier alone: the bits dropped below leave next_ordered intact for
    // the next one.
    q->ordered = q->next_ordered;
    q->ordseq |= OSTAGE_STARTED;
    // An empty barrier has nothing to write; ordered tags need a command,
    // so a write-through device drains instead.
    if (!blk_rq_sectors(b)) {
        q->ordered &= ~(ORD_BARRIER | ORD_POSTFLUSH);
        if ((q->ordered & ORD_BY_TAG) && !(q->ordered & ORD_PREFLUSH)) {
            q->ordered &= ~ORD_BY_TAG;
            q->ordered |= ORD_BY_DRAIN;
        }
    }
    blk_request_dequeue(b);
    q->orig_bar_rq = b;
    request *rq = nullptr;
    unsigned skip = 0;

    // The steps go to the head in reverse order.
    if (q->ordered & ORD_POSTFLUSH) {
        // Each insert goes to the front, so queueing post-flush, barrier, pre-flush dispatches
        // them the other way round. rq ends up as the first proxy to run.
        blk_ordered_queue_flush(q, ORD_POSTFLUSH);
        rq = &q->post_flush_rq;
    } else {
        skip |= OSTAGE_POSTFLUSH;
    }
    if (q->ordered & ORD_BARRIER) {
        rq = &q->bar_rq;
        blk_rq_init(q, rq);
        if (bio_data_dir_write(b->bio))
            rq->cmd_flags |= RQ_WRITE;
        if (q->ordered & ORD_FUA)
            rq->cmd_flags |= RQ_FORCE_UNIT_ACCESS;
        // The proxy borrows the held barrier's bio. Completing bar_rq only records an error in
        // q->orderr, so the bio ends once, with orig_bar_rq.
        blk_request_from_bio(rq, b->bio);
        rq->end_io = blk_barrier_done;
        elv_insert(q, rq, ELV_POS_FRONT);
    } else {
        skip |= OSTAGE_BARRIER;
    }
    if (q->ordered & ORD_PREFLUSH) {
        blk_ordered_queue_flush(q, ORD_PREFLUSH);
        rq = &q->pre_flush_rq;
    } else {
        skip |= OSTAGE_PREFLUSH;
    }
    // With requests still in flight the drain stage stays open and null holds dispatch back.
    if ((q->ordered & ORD_BY_DRAIN) && queue_in_flight(q))
        rq = nullptr;
    else
        skip |= OSTAGE_DRAIN;
    *rqp = rq;
    // Returns 0 if nothing is left to do: an empty barrier in ORD_DRAIN mode on an idle queue
    // skips all four stages, so this call ends it at once and *rqp is null.
    return !blk_ordered_stage_done(q, skip, 0);
}

// Returns 1 with *rqp as the request to dispatch, or null to hold it back, and 0 when the head
// barrier was ended on the spot.
extern "C" int blk_ordered_filter(blkdev_queue *q, request **rqp) {
    request *rq = *rqp;
    bool is_barrier = rq->cmd_type == RQT_FS && (rq->cmd_flags & RQ_HARD_BARRIER);
    if (!q->ordseq) {
        if (!is_barrier)
            return 1;
        if (q->next_ordered != ORD_NONE)
            return blk_ordered_start(q, rqp);
        // Queued before the queue lost its ordered mode.
        blk_request_dequeue(rq);
        __blk_end_request_all(rq, -EOPNOTSUPP);
        *rqp = nullptr;
        return 0;
    }
    if (rq->cmd_type != RQT_FS && !blk_is_flush_proxy(rq))
        return 1;
    if (q->ordered & ORD_BY_TAG) {
        // The device keeps tagged requests in order, so only a further barrier waits, until ordseq
        // is clear.
        if (is_barrier && rq != &q->bar_rq)
            *rqp = nullptr;
    } else {
        // Stages compare as numbers. While the drain is open the pre-flush ranks higher and is
        // held, whereas file-system requests from before the barrier equal the stage and pass.
        unsigned stage = blk_ordered_stage(q), rs = blk_ordered_request_stage(rq);
        WARN_ON(rs < stage);
        if (rs > stage)
            *rqp = nullptr;
    }
    return 1;
}

// Flush and discard.

static inline int bio_result(const bio *b) {
    // Checked first, because bio_note_error clears IOF_UPTODATE for this error too; other errors
    // come back as -EIO.
    if (bio_flagged(b, IOF_UNSUPPORTED))
        return -EOPNOTSUPP;
    return bio_flagged(b, IOF_UPTODATE) ? 0 : -EIO;
}

static inline void bio_note_error(bio *b, int error) {
    if (error == -EOPNOTSUPP)
        b->io_flags |= IOF_UNSUPPORTED;
    if (error)
        b->io_flags &= ~IOF_UPTODATE;
}

static void blk_flush_bio_done(bio *b, int error) {
    bio_note_error(b, error);
    complete((completion *)b->io_owner_data);
}

extern "C" int blkdev_issue_flush(block_device *bdev, u64 *error_sector) {
    if (!bdev->bd_gendisk)
        return -ENXIO;
    blkdev_queue *q = bdev_get_queue(bdev);
    if (!q)
        return -ENXIO;
    completion wait;
    init_completion(&wait);
    bio *b = bio_alloc(GFP_KERNEL, 0);
    b->io_done = blk_flush_bio_done;
    b->io_owner_data = &wait;
    b->io_dev = bdev;
    submit_bio(IOF_WRITE | IOF_BARRIER, b);
    // wait lives on this stack, so the callback must have run before returning. It does not drop
    // the bio, which stays readable below.
    wait_for_completion(&wait);
    // Where a driver reports the failing sector.
    if (error_sector)
        *error_sector = b->io_sector;
    int ret = bio_result(b);
    bio_put(b);
    return ret;
}
EXPORT_KSYM(blkdev_issue_flush);

static void blk_discard_bio_done(bio *b, int error) {
    bio_note_error(b, error);
    if (b->io_owner_data)
        complete((completion *)b->io_owner_data);
    // The page and the allocation's reference go here; the submitter reads the result through its
    // own reference from bio_get.
    __free_page(b->io_vecs[0].bv_page);
    bio_put(b);
}

// The largest sector count whose byte size fits 32 bits: 0x7fffff << 9 is 4294966784, and one
// sector more would wrap to 0.
#define DISCARD_CHUNK_MAX 0x7fffffu

extern "C" int blkdev_issue_discard(block_device *bdev, u64 sector, u64 nr_sects, gfp_t gfp,
                                    unsigned flags) {
    blkdev_queue *q = bdev_get_queue(bdev);
    if (!q)
        return -ENXIO;
    if (!blk_queue_flag(q, QF_DISCARD))
        return -EOPNOTSUPP;
    if (!nr_sects)
        return 0;
    // A limit of 0 takes nothing per chunk: the loop would never end.
    unsigned int max = min(q->limits.max_discard_sectors, DISCARD_CHUNK_MAX);
    if (!max)
        return -EOPNOTSUPP;
    u32 type = IOF_WRITE | IOF_DISCARD;
    if (flags & DISCARD_FL_BARRIER)
        type |= IOF_BARRIER;
    completion wait;
    init_completion(&wait);
    int ret = 0;
    while (nr_sects && !ret) {
        bio *b = bio_alloc(gfp, 1);
        if (!b)
            return -ENOMEM;
        b->io_sector = sector;
        b->io_done = blk_discard_bio_done;
        b->io_dev = bdev;
        if (flags & DISCARD_FL_WAIT)
            b->io_owner_data = &wait;
        page *p = alloc_page(GFP_KERNEL | __GFP_ZERO);
        if (!p) {
            bio_put(b);
            return -ENOMEM;
        }
        unsigned int len = queue_logical_block_size(q);
        if ((unsigned)bio_add_pc_page(q, b, p, len, 0) < len) {
            __free_page(p);
            bio_put(b);
            return -ENOMEM;
        }
        // io_size is overwritten to span the range, not the one-block payload. With max 1000 and
        // nr_sects 2500 the chunks are 1000, 1000 and 500 sectors.
        if (nr_sects > max) {
            b->io_size = max << 9;
            nr_sects -= max;
            sector += max;
        } else {
            b->io_size = (u32)nr_sects << 9;
            nr_sects = 0;
        }
        bio_get(b);
        submit_bio(type, b);
        // Each wait consumes one complete, so the same completion serves chunk after chunk.
        if (flags & DISCARD_FL_WAIT)
            wait_for_completion(&wait);
        ret = bio_result(b);
        bio_put(b);
    }
    return ret;
}
EXPORT_KSYM(blkdev_issue_discard);
