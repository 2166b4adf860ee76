// Request merging and scatter lists: physical segments are counted within
// the queue's limits (largest segment, boundary mask, pages the device
// reaches); a bio joins a request at its back or front, two adjacent queued
// requests become one, and a started request becomes the driver's scatter
// list with DMA padding and the drain entry.
#include <xumel/blkdev.h>
#include <xumel/bug.h>
#include <xumel/elevator.h>
#include <xumel/export.h>
#include <xumel/ioprio.h>
#include <xumel/jiffies.h>
#include <xumel/rcupdate.h>
#include <xumel/scatterlist.h>
#include <xumel/string.h>

#include "blk_internal.h"

static inline bool bvec_contiguous(const biovec *a, const biovec *b) {
    return bvec_phys(a) + a->bv_len == bvec_phys(b);
}

// Both within one window of the boundary mask.
static inline bool bvec_within_boundary(const blkdev_queue *q, const biovec *a, const biovec *b) {
    u64 mask = q->limits.seg_boundary_mask;
    return (bvec_phys(a) | mask) == ((bvec_phys(b) + b->bv_len - 1) | mask);
}

// The count in addresses of type A: 64 bits in general, 32 when every
// page ends below 4 GiB, where both give the same answers (the mask's high
// half is the same on both sides of its comparison). Reach: the queue
// reaches every page, so none is tested against its reach. Single: the
// bio alone, its next link not followed. Clusters: the caller saw that the
// queue merges segments, so the loop does not test it again. Bounded: the
// boundary mask can part two segments; a mask of all ones in A cannot.
template <typename A, bool Reach, bool Single, bool Clusters, bool Bounded = true>
static __always_inline int blk_count_segments_in(blkdev_queue *q, bio *b) {
    bio *fbio = b, *bbio = nullptr;
    bool cluster = Clusters || q->limits.cluster, prev_high = true;
    u32 seg_size = 0;
    auto max_seg = q->limits.max_segment_size;
    auto bounce_pfn = q->limits.bounce_pfn;
    A mask = (A)q->limits.seg_boundary_mask;
    // Each vector's address once: the previous one's start and end carried
    // on for the contiguity and boundary tests of the next.
    A prev_start = 0, prev_end = 0;
    int nr = 0;
    for (; b; b = Single ? nullptr : b->io_next) {
        // The vectors from the current index, walked by pointer: the
        // stores to the bios' segment sizes leave the bound where it was.
        const biovec *v = b->io_vecs + b->io_vec_index, *vend = b->io_vecs + b->io_vec_count;
        for (; v < vend; v++) {
            unsigned long pfn = page_to_pfn(v->bv_page);
            bool high = !Reach && pfn > bounce_pfn;
            A start = ((A)pfn << PAGE_SHIFT) + v->bv_offset, end = start + v->bv_len;
            // The contiguity first: it fails most often.
            if (prev_end == start && !high && !prev_high && cluster && seg_size + v->bv_len <= max_seg &&
                (!Bounded || (prev_start | mask) == ((end - 1) | mask))) {
                seg_size += v->bv_len;
                prev_start = start;
                prev_end = end;
                continue;
            }
            if (nr == 1 && seg_size > fbio->io_front_seg_size)
                fbio->io_front_seg_size = seg_size;
            nr++;
            prev_start = start;
            prev_end = end;
            seg_size = v->bv_len;
            prev_high = high;
        }
        bbio = b;
    }
    if (nr == 1 && seg_size > fbio->io_front_seg_size)
        fbio->io_front_seg_size = seg_size;
    if (bbio && seg_size > bbio->io_back_seg_size)
        bbio->io_back_seg_size = seg_size;
    return nr;
}

template <bool Single> static __always_inline int blk_count_segments(blkdev_queue *q, bio *b) {
    // The last page's end, and with it every vector's, below 2^32.
    if (blk_highest_pfn < (1ul << (32 - PAGE_SHIFT)) - 1) {
        if (q->limits.bounce_pfn >= blk_highest_pfn) {
            if (q->limits.cluster) {
                if ((u32)q->limits.seg_boundary_mask == ~0u)
                    return blk_count_segments_in<u32, true, Single, true, false>(q, b);
                return blk_count_segments_in<u32, true, Single, true>(q, b);
            }
            return blk_count_segments_in<u32, true, Single, false>(q, b);
        }
        return blk_count_segments_in<u32, false, Single, false>(q, b);
    }
    return blk_count_segments_in<u64, false, Single, false>(q, b);
}

extern "C" int blk_count_phys_segments(blkdev_queue *q, bio *b) {
    if (!b)
        return 0;
    if (!b->io_next && bio_count_one_vector(b))
        return 1;
    return blk_count_segments<false>(q, b);
}

// The bio counted alone, in line here rather than through
// blk_count_phys_segments with its next link cleared for the count.
extern "C" void blk_recount_segments(blkdev_queue *q, bio *b) {
    if (bio_count_one_vector(b))
        return;
    b->io_phys_segments = (u32)blk_count_segments<true>(q, b);
    b->io_flags |= IOF_SEG_VALID;
}
EXPORT_KSYM(blk_recount_segments);

extern "C" void blk_request_recount(request *rq) {
    rq->nr_phys_segments = (u16)blk_count_phys_segments(rq->q, rq->bio);
}

extern "C" int blk_refuse_merge(blkdev_queue *q, request *rq) {
    rq->cmd_flags |= RQ_NO_MERGE;
    if (rq == q->last_merge)
        q->last_merge = nullptr;
    return 0;
}

extern "C" int blk_bio_fits_back(blkdev_queue *q, request *rq, bio *b) { return __blk_bio_fits_back(q, rq, b); }

extern "C" int blk_bio_fits_front(blkdev_queue *q, request *rq, bio *b) {
    if ((u64)blk_rq_sectors(rq) + bio_sectors(b) > rq_sector_limit(q, rq))
        return blk_refuse_merge(q, rq);
    if (!bio_flagged(b, IOF_SEG_VALID))
        blk_recount_segments(q, b);
    if (!bio_flagged(rq->bio, IOF_SEG_VALID))
        blk_recount_segments(q, rq->bio);
    return blk_add_bio_segments(q, rq, b);
}

// Whether the last segment of one bio and the first of the next fuse.
static bool blk_segments_fuse(blkdev_queue *q, bio *b, bio *nxt) {
    if (!q->limits.cluster)
        return false;
    if (b->io_back_seg_size + nxt->io_front_seg_size > q->limits.max_segment_size)
        return false;
    if (!b->io_vec_count)
        return true;
    const biovec *last = &b->io_vecs[b->io_vec_count - 1];
    const biovec *first = &nxt->io_vecs[nxt->io_vec_index];
    return bvec_contiguous(last, first) && bvec_within_boundary(q, last, first);
}

static int blk_merge_segments_fit(blkdev_queue *q, request *rq, request *next) {
    if ((u64)blk_rq_sectors(rq) + blk_rq_sectors(next) > q->limits.max_sectors)
        return 0;
    u32 total = rq->nr_phys_segments + next->nr_phys_segments;
    if (blk_segments_fuse(q, rq->biotail, next->bio)) {
        u32 seg_size = rq->biotail->io_back_seg_size + next->bio->io_front_seg_size;
        if (rq->nr_phys_segments == 1)
            rq->bio->io_front_seg_size = seg_size;
        if (next->nr_phys_segments == 1)
            next->biotail->io_back_seg_size = seg_size;
        total--;
    }
    if (total > q->limits.max_phys_segments || total > q->limits.max_hw_segments)
        return 0;
    rq->nr_phys_segments = (u16)total;
    return 1;
}

extern "C" void blk_request_mark_mixed(request *rq) {
    if (rq->cmd_flags & RQ_MIXED_MERGE)
        return;
    u32 ff = rq->cmd_flags & RQ_FAILFAST_MASK;
    // From here on each bio carries its own fail-fast bits. A bio without
    // any (read-ahead, whose request fails fast on every count) is no
    // disagreement.
    for (bio *b = rq->bio; b; b = b->io_next) {
        u32 own = b->io_rw & IOF_FAILFAST_MASK;
        WARN_ON_ONCE(own && own != ff);
        b->io_rw |= ff;
    }
    rq->cmd_flags |= RQ_MIXED_MERGE;
}

extern "C" int blk_try_merge_requests(blkdev_queue *q, request *rq, request *next) {
    if (!rq_mergeable(rq) || !rq_mergeable(next))
        return 0;
    if (rq_end_sector(rq) != blk_rq_pos(next))
        return 0;
    // A discard joins only a discard: the request's kind is its first bio's.
    if (rq_is_write(rq) != rq_is_write(next) || rq_is_discard(rq) != rq_is_discard(next) ||
        rq->rq_disk != next->rq_disk || rq->special || next->special)
        return 0;
    if (!blk_merge_segments_fit(q, rq, next))
        return 0;
    if (((rq->cmd_flags | next->cmd_flags) & RQ_MIXED_MERGE) ||
        (rq->cmd_flags & RQ_FAILFAST_MASK) != (next->cmd_flags & RQ_FAILFAST_MASK)) {
        blk_request_mark_mixed(rq);
        blk_request_mark_mixed(next);
    }
    if (time_after(rq->start_time, next->start_time))
        rq->start_time = next->start_time;
    rq->biotail->io_next = next->bio;
    rq->biotail = next->biotail;
    rq->__data_len += blk_rq_bytes(next);
    elv_requests_merged(q, rq, next);
    if (blk_do_io_stat(next)) {
        int rw = rq_is_write(next);
        gendisk *disk = next->rq_disk;
        rcu_read_lock();
        disk_partition *part = disk_map_sector(disk, blk_rq_pos(next));
        part_round_stats(0, part);
        part->in_flight[rw]--;
        if (part->partno)
            disk->part0.in_flight[rw]--;
        rcu_read_unlock();
    }
    rq->ioprio = (u16)__ioprio_pick_higher(rq->ioprio, next->ioprio);
    if (next->cpu != -1)
        rq->cpu = next->cpu;
    next->bio = nullptr;
    __blk_put_request(q, next);
    return 1;
}

extern "C" int blk_try_merge_next(blkdev_queue *q, request *rq) {
    request *next = elv_next_in_sort(q, rq);
    return next ? blk_try_merge_requests(q, rq, next) : 0;
}

extern "C" int blk_try_merge_prev(blkdev_queue *q, request *rq) {
    request *prev = elv_prev_in_sort(q, rq);
    return prev ? blk_try_merge_requests(q, prev, rq) : 0;
}

static inline scatterlist *sg_advance(scatterlist *sglist, scatterlist *sg) {
    if (!sg)
        return sglist;
    sg->page_link &= ~SG_END_MARK;
    return sg_next(sg);
}

// The driver's side, on a started request.
extern "C" int blk_rq_map_sg(blkdev_queue *q, request *rq, scatterlist *sglist) {
    bool cluster = q->limits.cluster;
    const biovec *prev = nullptr;
    scatterlist *sg = nullptr;
    int nsegs = 0;
    for (bio *b = rq->bio; b; b = b->io_next) {
        biovec *v;
        int i;
        bio_for_each_segment(v, b, i) {
            if (prev && cluster && sg->length + v->bv_len <= q->limits.max_segment_size &&
                bvec_contiguous(prev, v) && bvec_within_boundary(q, prev, v)) {
                sg->length += v->bv_len;
            } else {
                sg = sg_advance(sglist, sg);
                BUG_ON((unsigned long)v->bv_page & 3);
                sg_set_page(sg, v->bv_page, v->bv_len, v->bv_offset);
                nsegs++;
            }
            prev = v;
        }
    }
    if (sg && (rq->cmd_flags & RQ_BOUNCE_COPY) && (blk_rq_bytes(rq) & q->dma_pad_mask)) {
        u32 pad = (q->dma_pad_mask & ~blk_rq_bytes(rq)) + 1;
        sg->length += pad;
        rq->extra_len += pad;
    }
    if (q->dma_drain_size && q->dma_drain_needed(rq)) {
        if (rq->cmd_flags & RQ_WRITE)
            memset(q->dma_drain_buffer, 0, q->dma_drain_size);
        sg = sg_advance(sglist, sg);
        sg_set_page(sg, virt_to_page(q->dma_drain_buffer), q->dma_drain_size,
                    (unsigned long)q->dma_drain_buffer & (PAGE_SIZE - 1));
        nsegs++;
        rq->extra_len += q->dma_drain_size;
    }
    if (sg)
        sg_mark_end(sg);
    return nsegs;
}
EXPORT_KSYM(blk_rq_map_sg);
