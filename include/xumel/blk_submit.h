// Bio submission in line: submit_bio's checks of a bio against its device,
// the move from a partition to the whole disk and the hand-over to the
// queue's make-request function, with the loop that serves stacked devices
// (block/blk-submit.cpp's submit_bio and generic_make_request, and the
// buffer layer's write-out of a page, which submits without the call).
#pragma once

#include <xumel/bio.h>
#include <xumel/blkdev.h>
#include <xumel/bug.h>
#include <xumel/fs.h>
#include <xumel/mmzone.h>
#include <xumel/sched.h>
#include <xumel/writeback.h>

// The refusals, out of the hot path: each reports and ends the bio.
enum bio_refusal { REFUSE_EOD, REFUSE_NO_QUEUE, REFUSE_TOO_BIG, REFUSE_DEAD, REFUSE_NO_DISCARD };

extern "C" {
void blk_bio_refuse(bio *b, int why, blkdev_queue *q, u32 nr);
// A bio without data through the checks and its queue.
void generic_make_request_empty(bio *b);
// The block-dump report of a submission.
void submit_bio_dump(u32 rw, bio *b);
}

// Whether the bio runs past its device's end; a size of 0 is unknown.
static inline bool bio_past_end(const bio *b, u32 nr) {
    inode *host = b->io_dev->bd_host_inode;
    u64 maxsector = host ? (u64)i_size_read(host) >> 9 : 0;
    return maxsector && (maxsector < nr || b->io_sector > maxsector - nr);
}

// One bio: checked, moved from a partition to its disk and handed to its
// queue's make-request function, again while that redirects it. A bio
// without data (nr 0) skips both end-of-device checks.
static inline __attribute__((always_inline)) void __generic_make_request(bio *b, u32 nr, bool data) {
    if (data && unlikely(bio_past_end(b, nr)))
        return blk_bio_refuse(b, REFUSE_EOD, nullptr, nr);
    for (;;) {
        // A bio with data has a device: its size was read above.
        block_device *dev = b->io_dev;
        blkdev_queue *q = data ? (dev->bd_gendisk ? dev->bd_gendisk->queue : nullptr) : bdev_get_queue(dev);
        if (unlikely(!q))
            return blk_bio_refuse(b, REFUSE_NO_QUEUE, q, nr);
        if (unlikely(!bio_discard(b) && nr > q->limits.max_hw_sectors))
            return blk_bio_refuse(b, REFUSE_TOO_BIG, q, nr);
        if (unlikely(blk_queue_flag(q, QF_DEAD)))
            return blk_bio_refuse(b, REFUSE_DEAD, q, nr);
        // The second check sees the whole disk; without a remap it would
        // repeat the first. A bio without data is not remapped.
        if (data && dev != dev->bd_whole) {
            b->io_sector += dev->bd_partition->start_sect;
            b->io_dev = dev->bd_whole;
            if (data && unlikely(bio_past_end(b, nr)))
                return blk_bio_refuse(b, REFUSE_EOD, q, nr);
        }
        if (unlikely(bio_discard(b)) && !blk_queue_flag(q, QF_DISCARD))
            return blk_bio_refuse(b, REFUSE_NO_DISCARD, q, nr);
        // Non-zero: redirected to another device.
        if (!q->make_request_fn(q, b))
            return;
    }
}

static inline __attribute__((always_inline)) void generic_make_request_one(bio *b) {
    u32 nr = bio_sectors(b);
    if (likely(nr))
        __generic_make_request(b, nr, true);
    else
        generic_make_request_empty(b);
}

// The bios the make-request functions queued on the task, in order, then
// the task's list closed.
static inline __attribute__((always_inline)) void generic_make_request_queued(task_struct *tsk) {
    while (bio *b = tsk->bio_list) {
        tsk->bio_list = b->io_next;
        if (!b->io_next)
            tsk->bio_tail = &tsk->bio_list;
        else
            b->io_next = nullptr;
        generic_make_request_one(b);
    }
    tsk->bio_tail = nullptr;
}

// A make-request function that submits bios of its own (a stacked device)
// finds them queued on its task, submitted in order once it returns: the
// stack stays flat however deep the devices are stacked.
static inline __attribute__((always_inline)) void __generic_make_request_loop(bio *b) {
    task_struct *tsk = current;
    if (tsk->bio_tail) {
        b->io_next = nullptr;
        *tsk->bio_tail = b;
        tsk->bio_tail = &b->io_next;
        return;
    }
    BUG_ON(b->io_next);
    tsk->bio_list = nullptr;
    tsk->bio_tail = &tsk->bio_list;
    generic_make_request_one(b);
    generic_make_request_queued(tsk);
}

// submit_bio in line.
static inline __attribute__((always_inline)) void submit_bio_in_line(u32 rw, bio *b) {
    b->io_rw |= rw;
    if (b->io_vecs) {
        u32 count = bio_sectors(b);
        if (rw & IOF_WRITE)
            count_vm_events(vm_pgpgout, count);
        else
            count_vm_events(vm_pgpgin, count);
        if (unlikely(block_dump))
            submit_bio_dump(rw, b);
    }
    __generic_make_request_loop(b);
}

// submit_bio in line for a bio just made, with rw in its io_rw already, nr
// sectors of data (not 0) and no next link: neither is tested again.
static inline __attribute__((always_inline)) void submit_new_bio_in_line(u32 rw, bio *b, u32 nr) {
    if (rw & IOF_WRITE)
        count_vm_events(vm_pgpgout, nr);
    else
        count_vm_events(vm_pgpgin, nr);
    if (unlikely(block_dump))
        submit_bio_dump(rw, b);
    task_struct *tsk = current;
    if (tsk->bio_tail) {
        *tsk->bio_tail = b;
        tsk->bio_tail = &b->io_next;
        return;
    }
    tsk->bio_list = nullptr;
    tsk->bio_tail = &tsk->bio_list;
    __generic_make_request(b, nr, true);
    generic_make_request_queued(tsk);
}
