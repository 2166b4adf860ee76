// Queue limits: the defaults, the defaults a queue gets with its
// make-request function, the setters with their clamps, the bounce limit,
// and the stacking of component devices' limits into a top device's.
#include <xumel/blkdev.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/lcm.h>
#include <xumel/mm.h>
#include <xumel/printk.h>

#include "blk_internal.h"

// Fills in and narrows the limits that the merge code counts segments and sizes against.
// blk_queue_make_request comes first for a queue, since it resets q->limits and would wipe out
// earlier setter calls; the driver's setters then adjust single values. Stacking folds the limits
// of one component after another into a top device through blk_stack_limits. The two frame numbers
// here are filled at boot and must be there before a queue is set up, because its bounce limit is
// judged against them.
unsigned long blk_max_low_pfn;
EXPORT_KSYM(blk_max_low_pfn);
unsigned long blk_highest_pfn;

#define BLK_DEF_MAX_SECTORS 1024
#define BLK_SAFE_MAX_SECTORS 255
#define BLKDEV_MAX_RQ 128
#define BLK_BATCH_REQ 32

extern "C" void blk_set_default_limits(blk_limits *lim) {
    lim->bounce_pfn = ~0UL;
    lim->seg_boundary_mask = 0xffffffffUL;
    lim->max_hw_sectors = 0x7fffffff;
    lim->max_sectors = BLK_DEF_MAX_SECTORS;
    lim->max_segment_size = 65536;
    lim->physical_block_size = 512;
    lim->alignment_offset = 0;
    lim->io_min = 512;
    lim->io_opt = 0;
    lim->max_discard_sectors = BLK_SAFE_MAX_SECTORS;
    lim->logical_block_size = 512;
    lim->max_hw_segments = 128;
    lim->max_phys_segments = 128;
    lim->misaligned = 0;
    lim->cluster = 1;
}
EXPORT_KSYM(blk_set_default_limits);

extern "C" void blk_queue_make_request(blkdev_queue *q, make_request_fn *fn) {
    q->nr_requests = BLKDEV_MAX_RQ;
    q->make_request_fn = fn;
    blk_queue_dma_alignment(q, 511);
    blk_congestion_limits_update(q);
    q->nr_batching = BLK_BATCH_REQ;
    q->unplug_thresh = 4;
    q->unplug_delay = 3;
    q->unplug_timer.function = blk_unplug_timer_expired;
    q->unplug_timer.data = (unsigned long)q;
    // Before the next calls: the defaults would undo both the 255 sectors and the bounce limit.
    blk_set_default_limits(&q->limits);
    blk_queue_max_sectors(q, BLK_SAFE_MAX_SECTORS);
    if (!q->queue_lock)
        q->queue_lock = &q->__queue_lock;
    // Every high page bounces.
    blk_queue_bounce_limit(q, (u64)blk_max_low_pfn << PAGE_SHIFT);
}
EXPORT_KSYM(blk_queue_make_request);

extern "C" void blk_queue_bounce_limit(blkdev_queue *q, u64 dma_addr) {
    // The page that holds dma_addr still counts as reachable. With 4 KiB pages 0xffffff gives
    // frame 0xfff, and pages from 0x1000 on bounce.
    unsigned long b_pfn = (unsigned long)(dma_addr >> PAGE_SHIFT);
    q->bounce_gfp = GFP_NOIO;
    // A device that cannot reach all of low memory bounces into the DMA zone.
    if (b_pfn < blk_max_low_pfn) {
        bounce_isa_pool_init();
        q->bounce_gfp = GFP_NOIO | __GFP_DMA;
    }
    q->limits.bounce_pfn = b_pfn;
}
EXPORT_KSYM(blk_queue_bounce_limit);

// A value below a setter's minimum is raised to it, with the message.
static unsigned int at_least(unsigned int value, unsigned int min, const char *setter) {
    if (value >= min)
        return value;
    printk(KERN_INFO "%s: set to minimum %d\n", setter, min);
    return min;
}

extern "C" void blk_queue_max_sectors(blkdev_queue *q, unsigned int max_sectors) {
    // At least a page (in sectors: no 32-bit product to wrap).
    max_sectors = at_least(max_sectors, PAGE_SIZE >> 9, "blk_queue_max_sectors");
    // A small value binds both limits; a large one goes to max_hw_sectors while merged requests
    // stay within 1024 sectors. So 255 gives 255 and 255, and 4096 gives 1024 and 4096.
    if (max_sectors < BLK_DEF_MAX_SECTORS) {
        q->limits.max_hw_sectors = q->limits.max_sectors = max_sectors;
    } else {
        q->limits.max_sectors = BLK_DEF_MAX_SECTORS;
        q->limits.max_hw_sectors = max_sectors;
    }
}
EXPORT_KSYM(blk_queue_max_sectors);

extern "C" void blk_queue_max_hw_sectors(blkdev_queue *q, unsigned int max_sectors) {
    q->limits.max_hw_sectors = max(max_sectors, (unsigned int)BLK_DEF_MAX_SECTORS);
}
EXPORT_KSYM(blk_queue_max_hw_sectors);

extern "C" void blk_queue_max_discard_sectors(blkdev_queue *q, unsigned int max_discard) {
    q->limits.max_discard_sectors = max_discard;
}
EXPORT_KSYM(blk_queue_max_discard_sectors);

extern "C" void blk_queue_logical_block_size(blkdev_queue *q, unsigned short size) {
    blk_limits *l = &q->limits;
    l->logical_block_size = size;
    // Keeps logical <= physical <= io_min by raising the larger ones: 4096 on the defaults lifts
    // physical and io_min from 512 to 4096.
    if (l->physical_block_size < size)
        l->physical_block_size = size;
    if (l->io_min < l->physical_block_size)
        l->io_min = l->physical_block_size;
}
EXPORT_KSYM(blk_queue_logical_block_size);

extern "C" void blk_queue_physical_block_size(blkdev_queue *q, unsigned int size) {
    blk_limits *l = &q->limits;
    l->physical_block_size = size;
    if (l->physical_block_size < l->logical_block_size)
        l->physical_block_size = l->logical_block_size;
    if (l->io_min < l->physical_block_size)
        l->io_min = l->physical_block_size;
}
EXPORT_KSYM(blk_queue_physical_block_size);

extern "C" void blk_queue_alignment_offset(blkdev_queue *q, unsigned int offset) {
    // The mask needs a power of two, and the physical block size must be set first. With 4096, an
    // offset of 7168 becomes 3072.
    q->limits.alignment_offset = offset & (q->limits.physical_block_size - 1);
    q->limits.misaligned = 0;
}
EXPORT_KSYM(blk_queue_alignment_offset);

extern "C" void blk_limits_io_min(blk_limits *lim, unsigned int min) {
    lim->io_min = min;
    if (lim->io_min < lim->logical_block_size)
        lim->io_min = lim->logical_block_size;
    if (lim->io_min < lim->physical_block_size)
        lim->io_min = lim->physical_block_size;
}
EXPORT_KSYM(blk_limits_io_min);

extern "C" void blk_queue_io_min(blkdev_queue *q, unsigned int min) { blk_limits_io_min(&q->limits, min); }
EXPORT_KSYM(blk_queue_io_min);

extern "C" void blk_limits_io_opt(blk_limits *lim, unsigned int opt) { lim->io_opt = opt; }
EXPORT_KSYM(blk_limits_io_opt);

extern "C" void blk_queue_io_opt(blkdev_queue *q, unsigned int opt) { blk_limits_io_opt(&q->limits, opt); }
EXPORT_KSYM(blk_queue_io_opt);

// mask is the pad size less one. With 3, blk_rq_map_sg stretches a 510-byte bounce copy by 2 bytes
// to 512.
extern "C" void blk_queue_dma_pad(blkdev_queue *q, unsigned int mask) { q->dma_pad_mask = mask; }
EXPORT_KSYM(blk_queue_dma_pad);

extern "C" void blk_queue_update_dma_pad(blkdev_queue *q, unsigned int mask) {
    if (mask > q->dma_pad_mask)
        q->dma_pad_mask = mask;
}
EXPORT_KSYM(blk_queue_update_dma_pad);

extern "C" void blk_queue_dma_alignment(blkdev_queue *q, int mask) { q->dma_alignment = (unsigned)mask; }
EXPORT_KSYM(blk_queue_dma_alignment);

extern "C" void blk_queue_update_dma_alignment(blkdev_queue *q, int mask) {
    BUG_ON(mask > (int)PAGE_SIZE);
    if ((unsigned)mask > q->dma_alignment)
        q->dma_alignment = (unsigned)mask;
}
EXPORT_KSYM(blk_queue_update_dma_alignment);

extern "C" void blk_queue_segment_boundary(blkdev_queue *q, unsigned long mask) {
    // A window smaller than a page could cut through a page-sized vector, which blk_rq_map_sg does
    // not split.
    if (mask < PAGE_SIZE - 1) {
        mask = PAGE_SIZE - 1;
        printk(KERN_INFO "%s: set to minimum %lx\n", "blk_queue_segment_boundary", mask);
    }
    q->limits.seg_boundary_mask = mask;
}
EXPORT_KSYM(blk_queue_segment_boundary);

extern "C" void blk_queue_max_segment_size(blkdev_queue *q, unsigned int max_size) {
    q->limits.max_segment_size = at_least(max_size, PAGE_SIZE, "blk_queue_max_segment_size");
}
EXPORT_KSYM(blk_queue_max_segment_size);

extern "C" void blk_queue_max_hw_segments(blkdev_queue *q, unsigned short max_segments) {
    q->limits.max_hw_segments = (unsigned short)at_least(max_segments, 1, "blk_queue_max_hw_segments");
}
EXPORT_KSYM(blk_queue_max_hw_segments);

extern "C" void blk_queue_max_phys_segments(blkdev_queue *q, unsigned short max_segments) {
    q->limits.max_phys_segments = (unsigned short)at_least(max_segments, 1, "blk_queue_max_phys_segments");
}
EXPORT_KSYM(blk_queue_max_phys_segments);

// The drain entry takes one segment of each limit.
extern "C" int blk_queue_dma_drain(blkdev_queue *q, dma_drain_needed_fn *fn, void *buf, unsigned int size) {
    // Below 2, taking one away would leave no segment for data. Nothing has been changed yet when
    // this fails.
    if (q->limits.max_hw_segments < 2 || q->limits.max_phys_segments < 2)
        return -EINVAL;
    // Setting the segment limits afterwards would overwrite this reservation, so they come first.
    // From 128 the queue keeps 127 for data, and the driver's table still needs 128 entries.
    blk_queue_max_hw_segments(q, (unsigned short)(q->limits.max_hw_segments - 1));
    blk_queue_max_phys_segments(q, (unsigned short)(q->limits.max_phys_segments - 1));
    q->dma_drain_needed = fn;
    // The pointer is kept, so buf must outlive the queue's use of it; the drained requests share
    // it.
    q->dma_drain_buffer = buf;
    q->dma_drain_size = size;
    return 0;
}
EXPORT_KSYM_GPL(blk_queue_dma_drain);

// Stacking.

template <typename T>
static inline T min_not_zero(T a, T b) {
    // Zero stands for no limit: 0 and 255 give 255, not 0.
    return !a ? b : !b ? a : min(a, b);
}

// offset is in bytes. On -1 the top has still taken the merged limits; the result tells that the
// block boundaries do not line up.
extern "C" int blk_stack_limits(blk_limits *t, blk_limits *b, u64 offset) {
    int ret = 0;
    t->max_sectors = min_not_zero(t->max_sectors, b->max_sectors);
    t->max_hw_sectors = min_not_zero(t->max_hw_sectors, b->max_hw_sectors);
    t->bounce_pfn = min_not_zero(t->bounce_pfn, b->bounce_pfn);
    t->seg_boundary_mask = min_not_zero(t->seg_boundary_mask, b->seg_boundary_mask);
    t->max_phys_segments = min_not_zero(t->max_phys_segments, b->max_phys_segments);
    t->max_hw_segments = min_not_zero(t->max_hw_segments, b->max_hw_segments);
    t->max_segment_size = min_not_zero(t->max_segment_size, b->max_segment_size);
    t->misaligned |= b->misaligned;

    // The bottom's alignment as seen from the top, at offset.
    unsigned int g = max(b->physical_block_size, b->io_min);
    // g must be a power of two; adding it keeps the difference from going below zero. A partition
    // at sector 63 has offset 32256, which is 3584 past a 4096 boundary, so the top's first
    // aligned byte is 4096 - 3584 = 512.
    unsigned int alignment = (g + b->alignment_offset - (unsigned int)(offset & (g - 1))) & (g - 1);
    if (t->alignment_offset != alignment) {
        unsigned int top = max(t->physical_block_size, t->io_min) + t->alignment_offset;
        unsigned int bottom = g + alignment;
        // The larger sum must be a multiple of the smaller. 512 against 4608 passes (4608 & 511 =
        // 0); 4096 against 4608 leaves 512 and is misaligned.
        if (max(top, bottom) & (min(top, bottom) - 1)) {
            t->misaligned = 1;
            ret = -1;
        }
    }

    t->logical_block_size = max(t->logical_block_size, b->logical_block_size);
    t->physical_block_size = max(t->physical_block_size, b->physical_block_size);
    t->io_min = max(t->io_min, b->io_min);
    // A size that suits both components: 128 KiB and 192 KiB give 384 KiB.
    t->io_opt = (unsigned int)lcm(t->io_opt, b->io_opt);
    t->cluster &= b->cluster;

    // The order matters: io_min and io_opt below are tested against the physical size as corrected
    // here.
    if (t->physical_block_size % t->logical_block_size) {
        t->physical_block_size = t->logical_block_size;
        t->misaligned = 1;
        ret = -1;
    }
    if (t->io_min % t->physical_block_size) {
        t->io_min = t->physical_block_size;
        t->misaligned = 1;
        ret = -1;
    }
    // An io_opt of 0 passes, as 0 leaves no remainder; one that does not fit is dropped to 0
    // rather than rounded.
    if (t->io_opt % t->physical_block_size) {
        t->io_opt = 0;
        t->misaligned = 1;
        ret = -1;
    }
    t->alignment_offset = (unsigned int)lcm(t->alignment_offset, alignment) &
                          (max(t->physical_block_size, t->io_min) - 1);
    if (t->alignment_offset % t->logical_block_size) {
        t->misaligned = 1;
        ret = -1;
    }
    t->max_discard_sectors = min_not_zero(t->max_discard_sectors, b->max_discard_sectors);
    return ret;
}
EXPORT_KSYM(blk_stack_limits);

static inline u64 bdev_start_sect(block_device *bdev) {
    return bdev->bd_partition ? bdev->bd_partition->start_sect : 0;
}

extern "C" int bdev_stack_limits(blk_limits *t, block_device *bdev, u64 start) {
    blkdev_queue *bq = bdev_get_queue(bdev);
    // The limits belong to the whole disk's queue, so a partition's start is added before the
    // sectors become bytes.
    start += bdev_start_sect(bdev);
    return blk_stack_limits(t, &bq->limits, start << 9);
}
EXPORT_KSYM(bdev_stack_limits);

extern "C" void disk_stack_limits(gendisk *disk, block_device *bdev, u64 offset) {
    blkdev_queue *t = disk->queue;
    blkdev_queue *bq = bdev_get_queue(bdev);
    offset += bdev_start_sect(bdev);
    if (blk_stack_limits(&t->limits, &bq->limits, offset << 9) < 0) {
        char top[BDEVNAME_SIZE], bottom[BDEVNAME_SIZE];
        disk_partition_name(disk, 0, top);
        bdevname(bdev, bottom);
        printk(KERN_NOTICE "%s: Warning: Device %s is misaligned\n", top, bottom);
    }
}
EXPORT_KSYM(disk_stack_limits);

extern "C" void blk_queue_stack_limits(blkdev_queue *t, blkdev_queue *b) {
    // The result is dropped, but t->limits.misaligned keeps it.
    blk_stack_limits(&t->limits, &b->limits, 0);
}
EXPORT_KSYM(blk_queue_stack_limits);

extern "C" void __init blk_bounce_limits_init(void) {
    // Less one because the frame counts are one past the last frame, while pages are tested with
    // pfn > bounce_pfn.
    blk_max_low_pfn = max_low_frame - 1;
    blk_highest_pfn = max_frame - 1;
}

static int __init blk_settings_init(void) {
    blk_bounce_limits_init();
    return 0;
}
// Subsystem initcalls run before device ones, so built-in drivers find the frame numbers set.
subsys_initcall(blk_settings_init);
