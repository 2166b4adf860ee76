// Executing packet requests, waiting or with a callback, and request
// clones for stacking drivers.
#include <xumel/bio.h>
#include <xumel/blkdev.h>
#include <xumel/completion.h>
#include <xumel/elevator.h>
#include <xumel/export.h>
#include <xumel/irqflags.h>
#include <xumel/string.h>

#include "blk_internal.h"

// Puts a prepared request on a queue and runs the queue; blk_execute_rq then sleeps until
// blk_exec_done signals a completion on its stack. The clone half serves a driver that passes
// requests on to another queue: blk_rq_prep_clone builds a request from cloned bios,
// blk_insert_cloned_request checks it against the target's limits and queues it, and
// blk_rq_unprep_clone drops the bios. Both inserting functions take the queue lock themselves,
// while blk_exec_done runs with it held.
#define BLK_EXEC_SENSE_SIZE 96

extern "C" void blk_execute_rq_nowait(blkdev_queue *q, gendisk *disk, request *rq, int at_head,
                                      rq_end_io_fn *done) {
    WARN_ON(irqs_disabled());
    rq->rq_disk = disk;
    // Set before the insert, since the driver may finish the request as soon as the queue runs.
    rq->end_io = done;
    irq_spin_guard g(q->queue_lock);
    __elv_add_request(q, rq, at_head ? ELV_POS_FRONT : ELV_POS_BACK, 1);
    blk_unplug_now(q);
    // A stopped queue of a sleeping device still takes its wake-up.
    if (rq->cmd_type == RQT_PM_RESUME)
        q->request_fn(q);
}
EXPORT_KSYM_GPL(blk_execute_rq_nowait);

// Completion path, queue lock held.
static void blk_exec_done(request *rq, int error) {
    completion *waiting = (completion *)rq->end_io_data;
    rq->end_io_data = nullptr;
    // Drops the reference blk_execute_rq added; the caller's own remains.
    __blk_put_request(rq->q, rq);
    // Last: the request may live on the waiter's stack.
    complete(waiting);
}

extern "C" int blk_execute_rq(blkdev_queue *q, gendisk *disk, request *rq, int at_head) {
    u8 sense[BLK_EXEC_SENSE_SIZE];
    // The caller reads the request after its completion.
    rq->ref_count++;
    if (!rq->sense) {
        memset(sense, 0, sizeof(sense));
        rq->sense = sense;
        rq->sense_len = 0;
    }
    completion wait;
    init_completion(&wait);
    rq->end_io_data = &wait;
    blk_execute_rq_nowait(q, disk, rq, at_head, blk_exec_done);
    // Both wait and sense sit in this frame, so the sleep must last until the request has
    // completed.
    wait_for_completion(&wait);
    // Only the borrowed buffer is taken back, or the request would point into a dead frame.
    if (rq->sense == sense) {
        rq->sense = nullptr;
        rq->sense_len = 0;
    }
    return rq->errors ? -EIO : 0;
}
EXPORT_KSYM(blk_execute_rq);

// Clones.

extern "C" void blk_rq_unprep_clone(request *rq) {
    // The link is read before the put, which may free the bio. A partly built chain unwinds the
    // same way.
    while (bio *b = rq->bio) {
        rq->bio = b->io_next;
        bio_put(b);
    }
}
EXPORT_KSYM_GPL(blk_rq_unprep_clone);

extern "C" int blk_rq_prep_clone(request *rq, request *src, bioset *bs, gfp_t gfp,
                                 int (*bio_ctr)(bio *b, bio *src_bio, void *data), void *data) {
    // No queue yet: blk_rq_check_limits fills in rq->q when it is null.
    blk_rq_init(nullptr, rq);
    bio *b;
    __rq_for_each_bio(b, src) {
        // From another set, the constructor gives the bio its destructor.
        bio *clone = bs ? bio_alloc_bioset(gfp, (int)b->io_vec_capacity, bs) : bio_alloc(gfp, (int)b->io_vec_capacity);
        if (!clone)
            goto free_and_out;
        __bio_clone(clone, b);
        if (bio_ctr && bio_ctr(clone, b, data)) {
            // This clone is not on the chain yet, so the unwinding below would miss it. A
            // constructor's refusal also ends as -ENOMEM.
            bio_free(clone, bs ? bs : common_bioset);
            goto free_and_out;
        }
        if (rq->bio) {
            rq->biotail->io_next = clone;
            rq->biotail = clone;
        } else {
            rq->bio = rq->biotail = clone;
        }
    }
    rq->cpu = src->cpu;
    // Of the source's flags only the write direction carries over.
    rq->cmd_flags = (src->cmd_flags & RQ_WRITE) | RQ_NO_MERGE;
    rq->cmd_type = src->cmd_type;
    rq->__sector = blk_rq_pos(src);
    rq->__data_len = blk_rq_bytes(src);
    rq->nr_phys_segments = src->nr_phys_segments;
    rq->ioprio = src->ioprio;
    rq->extra_len = src->extra_len;
    return 0;

free_and_out:
    blk_rq_unprep_clone(rq);
    return -ENOMEM;
}
EXPORT_KSYM_GPL(blk_rq_prep_clone);

extern "C" int blk_rq_check_limits(blkdev_queue *q, request *rq) {
    // The cast comes before the shift: 0x800000 sectors make 0x100000000 bytes, one more than 32
    // bits hold.
    if (blk_rq_sectors(rq) > q->limits.max_sectors || (u64)blk_rq_bytes(rq) > ((u64)q->limits.max_hw_sectors << 9)) {
        printk(KERN_ERR "%s: over max size limit.\n", __func__);
        return -EIO;
    }
    // Another queue may count segments its own way; a clone is bound for q.
    if (!rq->q)
        rq->q = q;
    blk_request_recount(rq);
    if (rq->nr_phys_segments > q->limits.max_phys_segments || rq->nr_phys_segments > q->limits.max_hw_segments) {
        printk(KERN_ERR "%s: over max segments limit.\n", __func__);
        return -EIO;
    }
    return 0;
}
EXPORT_KSYM_GPL(blk_rq_check_limits);

extern "C" int blk_insert_cloned_request(blkdev_queue *q, request *rq) {
    // Checked before the lock is taken; a refused clone was never queued and stays with the
    // caller.
    if (blk_rq_check_limits(q, rq))
        return -EIO;
    irq_spin_guard g(q->queue_lock);
    BUG_ON(!list_empty(&rq->queuelist));
    blk_account_queued(rq, 1);
    __elv_add_request(q, rq, ELV_POS_BACK, 0);
    return 0;
}
EXPORT_KSYM_GPL(blk_insert_cloned_request);
