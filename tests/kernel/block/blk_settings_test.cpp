// Queue limits: the setters' clamps and messages, the bounce limit, and
// stacking a component's limits into a top device's.
#include <tests/kernel/framework/log_text.h>
#include "block_fixture.h"

// Checks a queue's limits through their setters, then through stacking one set onto another. The
// setters case works on one live queue, and its steps build on each other: a size left by one call
// decides what a later value is raised to, so their order matters. The stacking case combines
// plain limit structures in place, resetting both between parts, and brings in two disks at its
// end for the logged warning.
static void setters(xtest *t) {
    td_fixture f(td_config(64));
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    blk_limits *l = &q->limits;

    // Above 1024 the two limits part: asking for 2048 sectors gives a max_sectors of 1024 but a
    // max_hw_sectors of 2048.
    static const struct {
        unsigned n, max, hw;
        bool message;
    } sectors[] = {
        { 4, 8, 8, true }, { 8, 8, 8, false }, { 255, 255, 255, false },
        { 1023, 1023, 1023, false }, { 1024, 1024, 1024, false }, { 2048, 1024, 2048, false },
        { 0x800000, 1024, 0x800000, false },
    };
    for (const auto &c : sectors) {
        // Marked anew for each row, so that the first row's message can't count for the later
        // ones.
        u32 mark = log_mark();
        blk_queue_max_sectors(q, c.n);
        XT_EXPECT_EQ(t, l->max_sectors, c.max);
        XT_EXPECT_EQ(t, l->max_hw_sectors, c.hw);
        XT_EXPECT_EQ(t, log_contains(mark, "blk_queue_max_sectors: set to minimum 8\n"), c.message);
    }
    // The last row left max_sectors at 1024 and the hardware limit can't go below it: 100 becomes
    // 1024, while 5000 stands.
    blk_queue_max_hw_sectors(q, 100);
    XT_EXPECT_EQ(t, l->max_hw_sectors, 1024u);
    blk_queue_max_hw_sectors(q, 5000);
    XT_EXPECT_EQ(t, l->max_hw_sectors, 5000u);

    // Block sizes pull each other up.
    blk_queue_logical_block_size(q, 4096);
    XT_EXPECT_EQ(t, l->physical_block_size, 4096u);
    XT_EXPECT_EQ(t, l->io_min, 4096u);
    blk_queue_physical_block_size(q, 2048);
    XT_EXPECT_EQ(t, l->physical_block_size, 4096u);
    // The logical size has to come down first, or it would hold the physical one at 4096 when that
    // is set to 512 below.
    blk_queue_logical_block_size(q, 512);
    blk_queue_physical_block_size(q, 4096);
    // The offset is kept modulo the physical block size: 3584 stays under 4096, but is seven whole
    // blocks of 512 and so becomes 0 the second time.
    blk_queue_alignment_offset(q, 7 * 512);
    XT_EXPECT_EQ(t, l->alignment_offset, 3584u);
    blk_queue_physical_block_size(q, 512);
    blk_queue_alignment_offset(q, 7 * 512);
    XT_EXPECT_EQ(t, l->alignment_offset, 0u);
    blk_queue_io_min(q, 256);
    XT_EXPECT_EQ(t, l->io_min, 512u);
    blk_queue_physical_block_size(q, 4096);
    blk_queue_io_min(q, 1024);
    XT_EXPECT_EQ(t, l->io_min, 4096u);
    blk_queue_io_opt(q, 65536);
    XT_EXPECT_EQ(t, l->io_opt, 65536u);

    // The setters differ in parameter types, so lambdas without captures bring them to one
    // function pointer type. Each value lies below its setter's minimum.
    static const struct {
        void (*set)(blkdev_queue *, unsigned);
        unsigned value;
        const char *message;
    } minimums[] = {
        { [](blkdev_queue *q, unsigned v) { blk_queue_segment_boundary(q, v); }, 100,
          "blk_queue_segment_boundary: set to minimum fff\n" },
        { [](blkdev_queue *q, unsigned v) { blk_queue_max_segment_size(q, v); }, 100,
          "blk_queue_max_segment_size: set to minimum 4096\n" },
        { [](blkdev_queue *q, unsigned v) { blk_queue_max_hw_segments(q, (unsigned short)v); }, 0,
          "blk_queue_max_hw_segments: set to minimum 1\n" },
        { [](blkdev_queue *q, unsigned v) { blk_queue_max_phys_segments(q, (unsigned short)v); }, 0,
          "blk_queue_max_phys_segments: set to minimum 1\n" },
    };
    for (const auto &c : minimums) {
        u32 mark = log_mark();
        c.set(q, c.value);
        XT_EXPECT(t, log_contains(mark, c.message));
    }
    XT_EXPECT_EQ(t, l->seg_boundary_mask, 0xffful);
    XT_EXPECT_EQ(t, l->max_segment_size, 4096u);
    XT_EXPECT_EQ(t, l->max_hw_segments, 1);
    XT_EXPECT_EQ(t, l->max_phys_segments, 1);

    blk_queue_dma_pad(q, 7);
    blk_queue_update_dma_pad(q, 3);
    XT_EXPECT_EQ(t, q->dma_pad_mask, 7u);
    blk_queue_update_dma_pad(q, 15);
    XT_EXPECT_EQ(t, q->dma_pad_mask, 15u);
    // Nothing in this case has set the alignment before, so 511 is the mask the queue came with,
    // and 255 is too small to change it.
    blk_queue_update_dma_alignment(q, 255);
    XT_EXPECT_EQ(t, q->dma_alignment, 511u);
    blk_queue_update_dma_alignment(q, 1023);
    XT_EXPECT_EQ(t, q->dma_alignment, 1023u);

    // A device that reaches less than all of low memory bounces into the
    // DMA zone.
    blk_queue_bounce_limit(q, (u64)(blk_max_low_pfn / 2) << 12);
    XT_EXPECT_EQ(t, q->limits.bounce_pfn, blk_max_low_pfn / 2);
    XT_EXPECT(t, q->bounce_gfp & __GFP_DMA);
    blk_queue_bounce_limit(q, (u64)blk_max_low_pfn << 12);
    XT_EXPECT(t, !(q->bounce_gfp & __GFP_DMA));
}

static void stacking(xtest *t) {
    blk_limits top, bottom;
    blk_set_default_limits(&top);
    blk_set_default_limits(&bottom);
    // Fields written directly don't pull each other up as the setters do, so io_min is raised by
    // hand.
    bottom.physical_block_size = bottom.io_min = 4096;
    // A 4 KB-block device at offset 512 in a 512-byte one: aligned at 3584.
    XT_EXPECT_EQ(t, blk_stack_limits(&top, &bottom, 512), 0);
    XT_EXPECT_EQ(t, top.physical_block_size, 4096u);
    XT_EXPECT_EQ(t, top.alignment_offset, 3584u);
    XT_EXPECT(t, !top.misaligned);

    // Optimal sizes combine to their least common multiple; the smaller
    // non-zero transfer limits win.
    blk_set_default_limits(&top);
    blk_set_default_limits(&bottom);
    // 12288 and 16384 first meet at 49152, which is 12 * 4096.
    top.io_opt = 3 * 4096;
    bottom.io_opt = 4 * 4096;
    // Zero means no limit, so a plain minimum would be wrong: 0 and 128 must give 128.
    top.max_sectors = 0;
    bottom.max_sectors = 128;
    top.max_segment_size = 8192;
    bottom.cluster = 0;
    top.max_discard_sectors = 0;
    bottom.max_discard_sectors = 64;
    XT_EXPECT_EQ(t, blk_stack_limits(&top, &bottom, 0), 0);
    XT_EXPECT_EQ(t, top.io_opt, 12u * 4096);
    XT_EXPECT_EQ(t, top.max_sectors, 128u);
    XT_EXPECT_EQ(t, top.max_segment_size, 8192u);
    XT_EXPECT_EQ(t, top.cluster, 0);
    XT_EXPECT_EQ(t, top.max_discard_sectors, 64u);

    // Incompatible alignments: misaligned, -1.
    blk_set_default_limits(&top);
    blk_set_default_limits(&bottom);
    top.physical_block_size = top.io_min = 4096;
    // Both sides have 4096-byte blocks, but one is aligned at 512 and the other at 0, so no offset
    // suits both.
    top.alignment_offset = 512;
    bottom.physical_block_size = bottom.io_min = 4096;
    XT_EXPECT_EQ(t, blk_stack_limits(&top, &bottom, 0), -1);
    XT_EXPECT(t, top.misaligned);

    // The disk form names the devices.
    td_fixture f(td_config(64)), g(td_config(64));
    XT_ASSERT(t, f.ok && g.ok);
    blk_queue_physical_block_size(g.q(), 4096);
    blk_queue_io_opt(f.q(), 4096);
    blk_queue_alignment_offset(f.q(), 0);
    f.q()->limits.physical_block_size = 4096;
    f.q()->limits.io_min = 4096;
    f.q()->limits.alignment_offset = 2048;
    u32 mark = log_mark();
    disk_stack_limits(&f.d.disk, g.bdev(), 0);
    XT_EXPECT(t, log_contains(mark, "xtd0: Warning: Device xtd1 is misaligned\n"));
}

XTEST_SUITE(blk_settings, XTEST_CASE(setters), XTEST_CASE(stacking));
