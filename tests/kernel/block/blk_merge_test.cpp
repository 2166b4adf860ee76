// Merging and scatter lists: the three merge paths (one-hit candidate,
// back-merge hash, the scheduler's slot), the sector limit, requests joined
// across a filled gap, segments split by the boundary mask and fused
// across requests, mixed fail-fast bits, DMA padding and the drain entry.
#include <xumel/gfp.h>
#include <xumel/scatterlist.h>
#include <xumel/slab.h>

#include "block_fixture.h"
#include <block/blk_internal.h>

static void submit(test_disk *d, u32 rw, u64 sector, u32 sectors, td_batch *batch) {
    submit_bio(0, td_bio(&d->bdev, rw, sector, sectors << 9, (u32)sector, batch));
}

static int bios_of(request *rq) {
    int n = 0;
    bio *b;
    __rq_for_each_bio(b, rq)
        n++;
    return n;
}

static void three_merge_paths(xtest *t) {
    test_scheds_register();
    td_fixture f(td_config(4096));
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    XT_EXPECT_EQ(t, td_switch(q, "xtsort"), 6);
    xtsort_seen = {};
    stop_queue(q);
    td_batch batch;
    td_batch_init(&batch);

    // One-hit: the candidate ends where the bio starts.
    submit(&f.d, IOF_WRITE, 0, 8, &batch);
    request *a = q->last_merge;
    submit(&f.d, IOF_WRITE, 8, 8, &batch);
    XT_EXPECT_EQ(t, pool_count(q, BLK_ASYNC), 1);
    XT_EXPECT_EQ(t, blk_rq_sectors(a), 16u);
    XT_EXPECT_EQ(t, bios_of(a), 2);

    // Hash: the candidate is elsewhere, a request ends at the bio's start.
    submit(&f.d, IOF_WRITE, 200, 8, &batch);
    XT_EXPECT(t, q->last_merge == a);
    submit(&f.d, IOF_WRITE, 208, 8, &batch);
    XT_EXPECT_EQ(t, pool_count(q, BLK_ASYNC), 2);
    request *d = q->last_merge;
    XT_EXPECT(t, d != a);
    XT_EXPECT_EQ(t, blk_rq_pos(d), 200ull);
    XT_EXPECT_EQ(t, blk_rq_sectors(d), 16u);

    // Scheduler: nothing ends at the bio's end's start; xtsort finds the
    // request that starts where the bio ends.
    submit(&f.d, IOF_WRITE, 300, 8, &batch);
    XT_EXPECT_EQ(t, pool_count(q, BLK_ASYNC), 3);
    submit(&f.d, IOF_WRITE, 292, 8, &batch);
    XT_EXPECT_EQ(t, pool_count(q, BLK_ASYNC), 3);
    XT_EXPECT_EQ(t, xtsort_seen.merges_offered, 1);
    request *e = q->last_merge;
    XT_EXPECT_EQ(t, blk_rq_pos(e), 292ull);
    XT_EXPECT_EQ(t, bios_of(e), 2);

    // No merges: only the candidate still merges.
    {
        irq_spin_guard g(q->queue_lock);
        queue_flag_set(QF_NO_MERGES, q);
    }
    submit(&f.d, IOF_WRITE, 308, 8, &batch);
    XT_EXPECT_EQ(t, pool_count(q, BLK_ASYNC), 3);
    submit(&f.d, IOF_WRITE, 16, 8, &batch);
    XT_EXPECT_EQ(t, pool_count(q, BLK_ASYNC), 4);
    {
        irq_spin_guard g(q->queue_lock);
        queue_flag_clear(QF_NO_MERGES, q);
    }
    start_queue(q);
    XT_EXPECT_EQ(t, td_batch_wait(&batch), 0);
    XT_EXPECT_EQ(t, f.d.requests, 4);
    XT_EXPECT_EQ(t, td_check_pattern(&f.d, 292, 4096, 292), -1l);
    XT_EXPECT_EQ(t, td_check_pattern(&f.d, 300, 4096, 300), -1l);
    XT_EXPECT_EQ(t, pool_count(q, BLK_ASYNC), 0);
}

// A back merge one sector past the limit marks the request: it takes no
// more merges, the bio gets a request of its own.
static void sector_limit(xtest *t) {
    td_fixture f(td_config(4096));
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    stop_queue(q);
    td_batch batch;
    td_batch_init(&batch);
    submit(&f.d, IOF_WRITE, 0, 248, &batch);
    request *a = q->last_merge;
    submit(&f.d, IOF_WRITE, 248, 7, &batch);
    XT_EXPECT_EQ(t, blk_rq_sectors(a), 255u);
    submit(&f.d, IOF_WRITE, 255, 1, &batch);
    XT_EXPECT(t, a->cmd_flags & RQ_NO_MERGE);
    XT_EXPECT_EQ(t, pool_count(q, BLK_ASYNC), 2);
    submit(&f.d, IOF_WRITE, 256, 8, &batch);
    XT_EXPECT_EQ(t, pool_count(q, BLK_ASYNC), 2);
    start_queue(q);
    XT_EXPECT_EQ(t, td_batch_wait(&batch), 0);
    XT_EXPECT_EQ(t, f.d.requests, 2);
    XT_EXPECT_EQ(t, f.d.log[0].bytes, 255u << 9);
}

// A bio filling the gap between two requests joins all three.
static void gap_joins_requests(xtest *t) {
    td_fixture f(td_config(4096));
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    stop_queue(q);
    td_batch batch;
    td_batch_init(&batch);
    submit(&f.d, IOF_WRITE, 0, 8, &batch);
    submit(&f.d, IOF_WRITE, 16, 8, &batch);
    XT_EXPECT_EQ(t, pool_count(q, BLK_ASYNC), 2);
    submit(&f.d, IOF_WRITE, 8, 8, &batch);
    XT_EXPECT_EQ(t, pool_count(q, BLK_ASYNC), 1);
    XT_EXPECT_EQ(t, q->nr_sorted, 1u);
    request *a = q->last_merge;
    XT_EXPECT_EQ(t, blk_rq_sectors(a), 24u);
    XT_EXPECT_EQ(t, bios_of(a), 3);
    XT_EXPECT_EQ(t, f.d.disk.part0.dkstats.merges[1], 1ul);
    XT_EXPECT_EQ(t, f.d.disk.part0.in_flight[1], 1);
    start_queue(q);
    XT_EXPECT_EQ(t, td_batch_wait(&batch), 0);
    XT_EXPECT_EQ(t, f.d.requests, 1);
    for (u64 s = 0; s < 24; s += 8)
        XT_EXPECT_EQ(t, td_check_pattern(&f.d, s, 4096, (u32)s), -1l);
    XT_EXPECT_EQ(t, f.d.disk.part0.in_flight[1], 0);
}

// Bios over a block of four physically contiguous pages.
static void hand_bio_done(bio *b, int error) {}

static bio *hand_bio(block_device *bdev, u64 sector, page *first, int npages, u32 len = PAGE_SIZE) {
    bio *b = bio_alloc(GFP_KERNEL, npages);
    b->io_sector = sector;
    b->io_dev = bdev;
    b->io_done = hand_bio_done;
    for (int i = 0; i < npages; i++) {
        biovec *v = &b->io_vecs[b->io_vec_count++];
        v->bv_page = first + i;
        v->bv_len = len;
        v->bv_offset = 0;
        b->io_size += len;
    }
    return b;
}

// Physically contiguous vectors make one segment unless their range crosses
// the boundary mask, the segment grows too large, clustering is off or the
// pages are above the bounce limit.
static void segment_boundaries(xtest *t) {
    td_fixture f(td_config(4096));
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    page *block = alloc_pages(GFP_KERNEL, 2);
    XT_ASSERT(t, block);
    XT_ASSERT(t, !(page_to_pfn(block) & 3));
    bio *low = hand_bio(f.bdev(), 0, block, 2);      // pages 0, 1
    bio *across = hand_bio(f.bdev(), 0, block + 1, 2); // pages 1, 2
    struct {
        unsigned long mask;
        unsigned max_seg;
        bool cluster;
        bool high;
        int low_segs, across_segs;
    } cases[] = {
        { 0xffffffff, 65536, true, false, 1, 1 },
        { 0x1fff, 65536, true, false, 1, 2 },
        { 0xffffffff, 4096, true, false, 2, 2 },
        { 0xffffffff, 65536, false, false, 2, 2 },
        { 0xffffffff, 65536, true, true, 2, 2 },
    };
    for (const auto &c : cases) {
        q->limits.seg_boundary_mask = c.mask;
        q->limits.max_segment_size = c.max_seg;
        q->limits.cluster = c.cluster;
        q->limits.bounce_pfn = c.high ? 0 : blk_max_low_pfn;
        XT_EXPECT_EQ(t, blk_count_phys_segments(q, low), c.low_segs);
        XT_EXPECT_EQ(t, blk_count_phys_segments(q, across), c.across_segs);
    }
    // The boundary split shows in the scatter list.
    blk_queue_segment_boundary(q, 0x1fff);
    q->limits.max_segment_size = 65536;
    q->limits.cluster = 1;
    q->limits.bounce_pfn = blk_max_low_pfn;
    request rq;
    blk_rq_init(q, &rq);
    blk_request_from_bio(&rq, across);
    scatterlist sg[4];
    memset(sg, 0, sizeof(sg));
    XT_EXPECT_EQ(t, rq.nr_phys_segments, 2);
    XT_EXPECT_EQ(t, blk_rq_map_sg(q, &rq, sg), 2);
    XT_EXPECT(t, sg_page(&sg[0]) == block + 1 && sg[0].length == 4096);
    XT_EXPECT(t, sg_page(&sg[1]) == block + 2 && sg_is_last(&sg[1]));
    rq.bio = nullptr;
    blk_queue_segment_boundary(q, 0xffffffff);
    bio_put(low);
    bio_put(across);
    __free_pages(block, 2);
}

// Two queued requests whose boundary segments are contiguous share one
// segment when merged; the first request's single segment now covers both.
// A discard beside a data transfer is not merged with it.
static void fused_segments(xtest *t) {
    td_fixture f(td_config(4096));
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    page *block = alloc_pages(GFP_KERNEL, 2);
    XT_ASSERT(t, block);
    stop_queue(q);
    bio *b2 = hand_bio(f.bdev(), 8, block + 1, 1);
    bio *b1 = hand_bio(f.bdev(), 0, block, 1);
    submit_bio(0, b2);
    {
        irq_spin_guard g(q->queue_lock);
        queue_flag_set(QF_NO_MERGES, q);
        q->last_merge = nullptr;
    }
    submit_bio(0, b1);
    XT_EXPECT_EQ(t, pool_count(q, BLK_SYNC), 2);
    {
        irq_spin_guard g(q->queue_lock);
        queue_flag_clear(QF_NO_MERGES, q);
        request *r1 = nullptr, *r2 = nullptr, *rq;
        list_for_each_entry(rq, &((list_head *)q->elevator->elevator_data)[0], queuelist) {
            if (blk_rq_pos(rq) == 0)
                r1 = rq;
            else
                r2 = rq;
        }
        XT_ASSERT(t, r1 && r2);
        // Marked a discard, the second does not join the data transfer.
        r2->cmd_flags |= RQ_DISCARD;
        XT_EXPECT_EQ(t, blk_try_merge_requests(q, r1, r2), 0);
        r2->cmd_flags &= ~RQ_DISCARD;
        XT_EXPECT_EQ(t, blk_try_merge_requests(q, r1, r2), 1);
        XT_EXPECT_EQ(t, r1->nr_phys_segments, 1);
        XT_EXPECT_EQ(t, b1->io_front_seg_size, 8192u);
        XT_EXPECT_EQ(t, blk_rq_sectors(r1), 16u);
    }
    XT_EXPECT_EQ(t, pool_count(q, BLK_SYNC), 1);
    start_queue(q);
    XT_EXPECT_EQ(t, f.d.requests, 1);
    bio_put(b1);
    bio_put(b2);
    __free_pages(block, 2);
}

// Mixed fail-fast bits: each bio keeps its own, and an error fails only the
// leading bios that share the request's.
static void mixed_fail_fast(xtest *t) {
    td_fixture f(td_config(4096, TD_HOLD));
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    stop_queue(q);
    td_batch batch;
    td_batch_init(&batch);
    submit_bio(IOF_FAILFAST_DEV, td_bio(f.bdev(), 0, 0, 4096, 0, &batch));
    submit_bio(0, td_bio(f.bdev(), 0, 8, 4096, 0, &batch));
    request *rq = q->last_merge;
    XT_EXPECT(t, rq->cmd_flags & RQ_MIXED_MERGE);
    XT_EXPECT(t, rq->cmd_flags & RQ_FF_DEVICE);
    XT_EXPECT_EQ(t, blk_rq_err_bytes(rq), 4096u);
    start_queue(q);
    XT_ASSERT(t, (rq = td_take_held(&f.d)));
    {
        irq_spin_guard g(q->queue_lock);
        XT_EXPECT(t, __blk_end_request_err(rq, -EIO));
        // The next bio's bits are the request's now.
        XT_EXPECT(t, !(rq->cmd_flags & RQ_FF_DEVICE));
        XT_EXPECT_EQ(t, blk_rq_err_bytes(rq), 4096u);
        XT_EXPECT(t, !__blk_end_request_all(rq, 0));
    }
    XT_EXPECT_EQ(t, td_batch_wait(&batch), -EIO);
    XT_EXPECT_EQ(t, batch.done, 2);
}

// A read-ahead request fails fast on every count while its bio carries no
// fail-fast bit of its own: a plain read joining it marks the request mixed
// without a warning (the boot rejects one from blk_request_mark_mixed), and
// the read-ahead bio takes the request's bits.
static void read_ahead_joined(xtest *t) {
    td_fixture f(td_config(4096));
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    stop_queue(q);
    td_batch batch;
    td_batch_init(&batch);
    bio *ahead = td_bio(f.bdev(), 0, 0, 4096, 0, &batch);
    submit_bio(IOF_AHEAD, ahead);
    request *rq = q->last_merge;
    XT_ASSERT(t, rq);
    XT_EXPECT_EQ(t, rq->cmd_flags & RQ_FAILFAST_MASK, (u32)RQ_FAILFAST_MASK);
    XT_EXPECT_EQ(t, ahead->io_rw & IOF_FAILFAST_MASK, 0u);
    submit_bio(0, td_bio(f.bdev(), 0, 8, 4096, 0, &batch));
    XT_EXPECT(t, q->last_merge == rq);
    XT_EXPECT(t, rq->cmd_flags & RQ_MIXED_MERGE);
    XT_EXPECT_EQ(t, ahead->io_rw & IOF_FAILFAST_MASK, (u32)IOF_FAILFAST_MASK);
    start_queue(q);
    XT_EXPECT_EQ(t, td_batch_wait(&batch), 0);
    XT_EXPECT_EQ(t, batch.done, 2);
}

static int drain_needed(request *rq) { return 1; }

// A copied request of 510 bytes with a pad mask of 3 grows by 2; the drain
// buffer is one more entry, counted at peek time.
static void pad_and_drain(xtest *t) {
    td_fixture f(td_config(4096, TD_HOLD));
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    page *p = alloc_page(GFP_KERNEL);
    XT_ASSERT(t, p);
    bio *b = hand_bio(f.bdev(), 0, p, 1, 510);
    request rq;
    blk_rq_init(q, &rq);
    blk_request_from_bio(&rq, b);
    rq.cmd_flags |= RQ_BOUNCE_COPY;
    blk_queue_dma_pad(q, 3);
    scatterlist sg[4];
    memset(sg, 0, sizeof(sg));
    XT_EXPECT_EQ(t, blk_rq_map_sg(q, &rq, sg), 1);
    XT_EXPECT_EQ(t, sg[0].length, 512u);
    XT_EXPECT_EQ(t, rq.extra_len, 2u);
    rq.bio = nullptr;
    bio_put(b);
    __free_page(p);
    blk_queue_dma_pad(q, 0);

    // The drain needs room for itself.
    u8 *drain = (u8 *)kmalloc(64, GFP_KERNEL);
    XT_ASSERT(t, drain);
    q->limits.max_hw_segments = 1;
    XT_EXPECT_EQ(t, blk_queue_dma_drain(q, drain_needed, drain, 64), -EINVAL);
    XT_EXPECT_EQ(t, q->limits.max_hw_segments, 1);
    XT_EXPECT(t, !q->dma_drain_size);
    q->limits.max_hw_segments = 128;
    XT_EXPECT_EQ(t, blk_queue_dma_drain(q, drain_needed, drain, 64), 0);
    XT_EXPECT_EQ(t, q->limits.max_hw_segments, 127);
    XT_EXPECT_EQ(t, q->limits.max_phys_segments, 127);
    memset(drain, 0xff, 64);
    td_batch batch;
    td_batch_init(&batch);
    submit_bio(IOF_UNPLUG, td_bio(f.bdev(), IOF_WRITE, 0, 4096, 1, &batch));
    request *held = td_take_held(&f.d);
    XT_ASSERT(t, held);
    XT_EXPECT_EQ(t, held->nr_phys_segments, 2);
    memset(sg, 0, sizeof(sg));
    XT_EXPECT_EQ(t, blk_rq_map_sg(q, held, sg), 2);
    XT_EXPECT(t, sg_page(&sg[1]) == virt_to_page(drain));
    XT_EXPECT_EQ(t, sg[1].offset, (unsigned)((unsigned long)drain & (PAGE_SIZE - 1)));
    XT_EXPECT_EQ(t, sg[1].length, 64u);
    XT_EXPECT(t, sg_is_last(&sg[1]) && !sg_is_last(&sg[0]));
    XT_EXPECT_EQ(t, held->extra_len, 64u);
    XT_EXPECT_EQ(t, drain[0], 0);
    XT_EXPECT_EQ(t, drain[63], 0);
    blk_end_request_all(held, 0);
    XT_EXPECT_EQ(t, td_batch_wait(&batch), 0);
    q->dma_drain_size = 0;
    kfree(drain);
}

XTEST_SUITE(blk_merge, XTEST_CASE(three_merge_paths), XTEST_CASE(sector_limit), XTEST_CASE(gap_joins_requests),
            XTEST_CASE(segment_boundaries), XTEST_CASE(fused_segments), XTEST_CASE(mixed_fail_fast), XTEST_CASE(read_ahead_joined),
            XTEST_CASE(pad_and_drain));
