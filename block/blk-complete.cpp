// Request completion: the bytes a driver completes are given back to the
// request's bios (each completes when all its bytes are done), the
// finished request is accounted and released; and the disk statistics'
// time rounding.
#include <xumel/blkdev.h>
#include <xumel/bug.h>
#include <xumel/elevator.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/jiffies.h>
#include <xumel/printk.h>
#include <xumel/random.h>
#include <xumel/rcupdate.h>
#include <xumel/writeback.h>

#include "blk_internal.h"

extern "C" void part_round_stats(int cpu, disk_partition *part) { __part_round_stats(part); }
EXPORT_KSYM_GPL(part_round_stats);

static __attribute__((noinline, cold)) u32 req_bio_overdone(bio *b, u32 nbytes) {
    printk(KERN_ERR "%s: want %u bytes done, %u left\n", "req_bio_endio", nbytes, b->io_size);
    return b->io_size;
}

static inline __attribute__((always_inline)) void __req_bio_endio(request *rq, bio *b, u32 nbytes, int error) {
    blkdev_queue *q = rq->q;
    // The barrier proxy shares the held barrier's bio: only its error counts.
    if (unlikely(rq == &q->bar_rq)) {
        if (error && !q->orderr)
            q->orderr = error;
        return;
    }
    if (error)
        b->io_flags &= ~IOF_UPTODATE;
    else if (!bio_flagged(b, IOF_UPTODATE))
        error = -EIO;
    if (unlikely(nbytes > b->io_size))
        nbytes = req_bio_overdone(b, nbytes);
    if (unlikely(rq->cmd_flags & RQ_QUIET))
        b->io_flags |= IOF_QUIET;
    b->io_size -= nbytes;
    b->io_sector += nbytes >> 9;
    if (b->io_size == 0)
        bio_endio_settled(b, error);
}

extern "C" void req_bio_endio(request *rq, bio *b, u32 nbytes, int error) { __req_bio_endio(rq, b, nbytes, error); }

// A whole bio of a request that is no barrier proxy: nothing is overdone,
// and the quiet bit (IOF_QUIET or 0, from the request) goes in with the
// up-to-date bit's update, one store.
static inline __attribute__((always_inline)) void req_bio_endio_whole(bio *b, u32 size, int error, u32 quiet) {
    u32 flags = b->io_flags | quiet;
    if (error)
        flags &= ~IOF_UPTODATE;
    else if (!(flags & IOF_UPTODATE))
        error = -EIO;
    b->io_flags = flags;
    b->io_size = 0;
    b->io_sector += size >> 9;
    bio_endio_settled(b, error);
}

static inline u32 rq_quiet_bit(const request *rq) { return (rq->cmd_flags & RQ_QUIET) ? IOF_QUIET : 0; }

// The recount after a partial completion. A request of one bio that was
// one physical segment stays one: what is left is a tail of that segment,
// and the count the recount would give is carried, with the sizes it
// would record (the bio's size is what its vectors hold). The drain
// entry's extra count, a last vector (whose count the recount stores in
// the bio) and every other request are recounted.
static inline void blk_carry_or_recount(request *rq) {
    bio *b = rq->bio;
    if (likely(rq->nr_phys_segments == 1 && !b->io_next && !rq->q->dma_drain_size &&
               b->io_vec_count != b->io_vec_index + 1)) {
        if (b->io_size > b->io_front_seg_size)
            b->io_front_seg_size = b->io_size;
        if (b->io_size > b->io_back_seg_size)
            b->io_back_seg_size = b->io_size;
        return;
    }
    blk_request_recount(rq);
}

// What is left of a request that still has bios once total bytes were done.
static __attribute__((noinline)) bool blk_update_tail(request *rq, u32 total_bytes) {
    rq->__data_len -= total_bytes;
    rq->buffer = bio_data(rq->bio);
    if (rq_is_fs_or_discard(rq))
        rq->__sector += total_bytes >> 9;
    if (rq->cmd_flags & RQ_MIXED_MERGE) {
        rq->cmd_flags &= ~RQ_FAILFAST_MASK;
        rq->cmd_flags |= rq->bio->io_rw & IOF_FAILFAST_MASK;
    }
    if (blk_rq_bytes(rq) < blk_rq_cur_bytes(rq)) {
        printk(KERN_ERR "blk: request botched\n");
        rq->__data_len = blk_rq_cur_bytes(rq);
    }
    blk_carry_or_recount(rq);
    return true;
}

// The general case: bytes that end inside a bio. done bytes of whole bios
// were completed already.
static __attribute__((noinline)) bool blk_update_partial(request *rq, int error, u32 nr_bytes,
                                                         u32 total_bytes) {
    u32 bio_nbytes = 0;
    int next_idx = 0;
    bool past_vectors = false;
    bio *b;
    while ((b = rq->bio)) {
        u32 nbytes;
        if (nr_bytes >= b->io_size) {
            rq->bio = b->io_next;
            nbytes = b->io_size;
            req_bio_endio(rq, b, nbytes, error);
            next_idx = 0;
            bio_nbytes = 0;
        } else {
            int idx = b->io_vec_index + next_idx;
            if (unlikely(idx >= b->io_vec_count)) {
                blk_dump_rq_flags(rq, "__end_that");
                printk(KERN_ERR "%s: bio idx %d >= vcnt %d\n", "blk_update_request", idx, b->io_vec_count);
                past_vectors = true;
                break;
            }
            nbytes = bio_iovec_idx(b, idx)->bv_len;
            BUG_ON(nbytes > b->io_size);
            if (unlikely(nbytes > nr_bytes)) {
                bio_nbytes += nr_bytes;
                total_bytes += nr_bytes;
                break;
            }
            next_idx++;
            bio_nbytes += nbytes;
        }
        total_bytes += nbytes;
        nr_bytes -= nbytes;
        if (rq->bio && !nr_bytes)
            break;
    }

    if (!rq->bio) {
        rq->__data_len = 0;
        return false;
    }
    if (bio_nbytes) {
        req_bio_endio(rq, b, bio_nbytes, error);
        b->io_vec_index += (u16)next_idx;
        // A bio that ran out of vectors has no current one to advance.
        if (!past_vectors) {
            bio_iovec(b)->bv_offset += nr_bytes;
            bio_iovec(b)->bv_len -= nr_bytes;
        }
    }

    return blk_update_tail(rq, total_bytes);
}

static inline __attribute__((always_inline)) void blk_account_sectors(request *rq, u32 nr_bytes) {
    int rw = rq_is_write(rq);
    gendisk *disk = rq->rq_disk;
    rcu_read_lock();
    disk_partition *part = disk_map_sector(disk, blk_rq_pos(rq));
    part_stat_add(part, sectors[rw], nr_bytes >> 9);
    if (part->partno)
        part_stat_add(&disk->part0, sectors[rw], nr_bytes >> 9);
    rcu_read_unlock();
}

// Whole bios first, the common case of a request's end, then the rest.
static __attribute__((noinline)) bool blk_update_bios(request *rq, int error, u32 nr_bytes) {
    u32 done = 0;
    bio *b;
    const bool proxy = blk_is_bar_proxy(rq);
    const u32 quiet = rq_quiet_bit(rq);
    // Bytes used up stop the walk before the next bio, as none is left.
    b = rq->bio;
    while (b && nr_bytes >= b->io_size) {
        u32 size = b->io_size;
        rq->bio = b->io_next;
        if (likely(!proxy))
            req_bio_endio_whole(b, size, error, quiet);
        else
            __req_bio_endio(rq, b, size, error);
        done += size;
        nr_bytes -= size;
        b = rq->bio;
        if (!nr_bytes)
            break;
    }
    if (!rq->bio) {
        rq->__data_len = 0;
        return false;
    }
    if (!nr_bytes)
        return blk_update_tail(rq, done);
    return blk_update_partial(rq, error, nr_bytes, done);
}

// A request of one bio that ends whole takes no loop. Without count, the
// caller counts the sectors with the request's end statistics.
template <bool count = true>
static inline __attribute__((always_inline)) bool __blk_update_request(request *rq, int error, u32 nr_bytes) {
    bio *b = rq->bio;
    if (!b)
        return false;
    // Each partial completion of a file-system request stands alone.
    if (rq->cmd_type == RQT_FS)
        rq->errors = 0;
    if (count && blk_do_io_stat(rq))
        blk_account_sectors(rq, nr_bytes);
    if (likely(!b->io_next) && nr_bytes >= b->io_size) {
        rq->bio = nullptr;
        __req_bio_endio(rq, b, b->io_size, error);
        rq->__data_len = 0;
        return false;
    }
    // A driver's step through a request: exactly the first bio's current
    // vector, with more of the bio to come.
    if (nr_bytes && nr_bytes < b->io_size && b->io_vec_index < b->io_vec_count &&
        bio_iovec(b)->bv_len == nr_bytes) {
        __req_bio_endio(rq, b, nr_bytes, error);
        b->io_vec_index++;
        return blk_update_tail(rq, nr_bytes);
    }
    return blk_update_bios(rq, error, nr_bytes);
}

extern "C" bool blk_update_request(request *rq, int error, u32 nr_bytes) {
    return __blk_update_request(rq, error, nr_bytes);
}
EXPORT_KSYM_GPL(blk_update_request);

template <bool count = true>
static inline __attribute__((always_inline)) bool __blk_update_request_pair(request *rq, int error, u32 nr_bytes,
                                                                            u32 partner_bytes) {
    if (__blk_update_request<count>(rq, error, nr_bytes))
        return true;
    if (unlikely(rq->next_rq) && blk_update_request(rq->next_rq, error, partner_bytes))
        return true;
    disk_randomness_add(rq->rq_disk);
    return false;
}

extern "C" bool blk_update_request_pair(request *rq, int error, u32 nr_bytes, u32 partner_bytes) {
    return __blk_update_request_pair(rq, error, nr_bytes, partner_bytes);
}

// With count, the request's nr_bytes, which the update did not count, are
// counted under the same look-up of the partition.
template <bool count = false>
static inline __attribute__((always_inline)) void blk_account_done(request *rq, u32 nr_bytes = 0) {
    if (!blk_do_io_stat(rq))
        return;
    if (!count && blk_is_bar_proxy(rq))
        return;
    int rw = rq_is_write(rq);
    gendisk *disk = rq->rq_disk;
    rcu_read_lock();
    disk_partition *part = disk_map_sector(disk, blk_rq_pos(rq));
    if (count) {
        part_stat_add(part, sectors[rw], nr_bytes >> 9);
        if (part->partno)
            part_stat_add(&disk->part0, sectors[rw], nr_bytes >> 9);
        if (blk_is_bar_proxy(rq)) {
            rcu_read_unlock();
            return;
        }
    }
    unsigned long duration = jiffies - rq->start_time;
    part_stat_inc(part, ios[rw]);
    part_stat_add(part, ticks[rw], duration);
    __part_round_stats(part);
    part->in_flight[rw]--;
    if (part->partno) {
        part_stat_inc(&disk->part0, ios[rw]);
        part_stat_add(&disk->part0, ticks[rw], duration);
        disk->part0.in_flight[rw]--;
    }
    rcu_read_unlock();
}

// Queue lock held.
template <bool count = false>
static inline __attribute__((always_inline)) void __blk_request_finish(request *rq, int error, u32 nr_bytes = 0) {
    if (rq->cmd_flags & RQ_TAGGED)
        blk_queue_end_tag(rq->q, rq);
    BUG_ON(!list_empty(&rq->queuelist));
    if (unlikely(laptop_mode) && rq->cmd_type == RQT_FS)
        bdi_arm_laptop_timer(&rq->q->backing_dev_info);
    __blk_timeout_remove(rq);
    blk_account_done<count>(rq, nr_bytes);
    if (rq->end_io) {
        rq->end_io(rq, error);
    } else {
        if (unlikely(rq->next_rq))
            __blk_put_request(rq->next_rq->q, rq->next_rq);
        ___blk_put_request(rq->q, rq);
    }
}

extern "C" void blk_request_finish(request *rq, int error) { __blk_request_finish(rq, error); }
EXPORT_KSYM(blk_request_finish);

// The taking forms update without the lock and take it only to finish.
extern "C" bool blk_end_request_pair(request *rq, int error, u32 nr_bytes, u32 partner_bytes) {
    if (blk_update_request_pair(rq, error, nr_bytes, partner_bytes))
        return true;
    irq_spin_guard g(rq->q->queue_lock);
    blk_request_finish(rq, error);
    return false;
}
EXPORT_KSYM_GPL(blk_end_request_pair);

static bool __blk_end_request_pair(request *rq, int error, u32 nr_bytes, u32 partner_bytes) {
    if (blk_update_request_pair(rq, error, nr_bytes, partner_bytes))
        return true;
    blk_request_finish(rq, error);
    return false;
}

static inline u32 rq_partner_bytes(const request *rq) {
    return rq->next_rq ? blk_rq_bytes(rq->next_rq) : 0;
}

extern "C" bool __blk_end_request(request *rq, int error, u32 nr_bytes) {
    return __blk_end_request_pair(rq, error, nr_bytes, 0);
}
EXPORT_KSYM(__blk_end_request);

// The driver's usual end of a request, in one frame, its sectors counted
// with its end statistics.
extern "C" bool __blk_end_request_all(request *rq, int error) {
    const u32 nr_bytes = blk_rq_bytes(rq);
    if (unlikely(__blk_update_request_pair<false>(rq, error, nr_bytes, rq_partner_bytes(rq))))
        BUG();
    __blk_request_finish<true>(rq, error, nr_bytes);
    return false;
}
EXPORT_KSYM(__blk_end_request_all);

extern "C" bool __blk_end_request_cur(request *rq, int error) {
    return __blk_end_request(rq, error, blk_rq_cur_bytes(rq));
}
EXPORT_KSYM(__blk_end_request_cur);

extern "C" bool __blk_end_request_err(request *rq, int error) {
    WARN_ON(error >= 0);
    return __blk_end_request(rq, error, blk_rq_err_bytes(rq));
}
EXPORT_KSYM_GPL(__blk_end_request_err);

extern "C" bool blk_end_request(request *rq, int error, u32 nr_bytes) {
    return blk_end_request_pair(rq, error, nr_bytes, 0);
}
EXPORT_KSYM(blk_end_request);

extern "C" bool blk_end_request_all(request *rq, int error) {
    bool pending = blk_end_request_pair(rq, error, blk_rq_bytes(rq), rq_partner_bytes(rq));
    BUG_ON(pending);
    return pending;
}
EXPORT_KSYM(blk_end_request_all);

extern "C" bool blk_end_request_cur(request *rq, int error) {
    return blk_end_request(rq, error, blk_rq_cur_bytes(rq));
}
EXPORT_KSYM(blk_end_request_cur);

extern "C" bool blk_end_request_err(request *rq, int error) {
    WARN_ON(error >= 0);
    return blk_end_request(rq, error, blk_rq_err_bytes(rq));
}
EXPORT_KSYM_GPL(blk_end_request_err);

// With mixed fail-fast bits only the leading bios that share the request's
// bits fail.
extern "C" u32 blk_rq_err_bytes(const request *rq) {
    u32 ff = rq->cmd_flags & RQ_FAILFAST_MASK;
    if (!(rq->cmd_flags & RQ_MIXED_MERGE))
        return blk_rq_bytes(rq);
    u32 bytes = 0;
    for (bio *b = rq->bio; b; b = b->io_next) {
        if ((b->io_rw & ff) != ff)
            break;
        bytes += b->io_size;
    }
    BUG_ON(blk_rq_bytes(rq) && !bytes);
    return bytes;
}
EXPORT_KSYM_GPL(blk_rq_err_bytes);
