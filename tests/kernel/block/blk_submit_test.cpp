// Bio submission: the end-of-device checks and their messages, partition
// remapping, the refusals (too big, no device, dead queue, discard and
// barriers a queue cannot take), stacked make-request functions served as
// a loop, request flags built from bios, and the paged-in/out counts.
#include <xumel/highmem.h>
#include <xumel/mmzone.h>
#include <xumel/slab.h>
#include <xumel/vmstat.h>

#include <tests/kernel/framework/log_text.h>
#include "block_fixture.h"

// Submits a read of nr sectors at sector on bdev; its error and status bits.
static int read_at(block_device *bdev, u64 sector, u32 nr, u32 *flags) {
    bio *b = td_bio(bdev, 0, sector, nr << 9, 0, nullptr);
    int err = td_submit_wait(b, IOF_SYNC | IOF_UNPLUG, flags);
    td_bio_free(b);
    return err;
}

static void end_of_device(xtest *t) {
    td_fixture f(td_config(64));
    XT_ASSERT(t, f.ok);
    static const struct {
        u64 sector;
        u32 nr;
        int error;
    } cases[] = {
        { 56, 8, 0 }, { 63, 1, 0 }, { 57, 8, -EIO }, { 64, 1, -EIO }, { 0, 65, -EIO }, { ~0ull - 2, 8, -EIO },
    };
    for (const auto &c : cases) {
        u32 flags;
        u32 mark = log_mark();
        XT_EXPECT_EQ(t, read_at(f.bdev(), c.sector, c.nr, &flags), c.error);
        XT_EXPECT_EQ(t, !!(flags & IOF_EOF), c.error != 0);
        XT_EXPECT_EQ(t, log_contains(mark, "attempt to access beyond end of device\n"), c.error != 0);
    }
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, read_at(f.bdev(), 57, 8, nullptr), -EIO);
    XT_EXPECT(t, log_contains(mark, "xtd0: rw=192, want=65, limit=64\n"));
    // Unknown size: any sector passes the checks (and the driver fails it).
    f.d.host_inode[0].i_size = 0;
    XT_EXPECT_EQ(t, read_at(f.bdev(), 1000, 8, nullptr), -EIO);
    XT_EXPECT_EQ(t, f.d.requests, 3);
}

// A partition's bio moves by the partition's start before the second
// check, which tests the whole disk.
static void partition_remap(xtest *t) {
    td_fixture f(td_config(64));
    XT_ASSERT(t, f.ok);
    XT_ASSERT(t, test_disk_add_partition(&f.d, 1, 16, 16) == 0);
    block_device *part = &f.d.part_bdev[1];
    XT_EXPECT_EQ(t, read_at(part, 15, 1, nullptr), 0);
    XT_EXPECT_EQ(t, f.d.log[0].sector, 31ull);
    XT_EXPECT_EQ(t, read_at(part, 16, 1, nullptr), -EIO);
    // The partition's size is past the disk's: the whole disk's check stops it.
    f.d.host_inode[1].i_size = 128 << 9;
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, read_at(part, 48, 1, nullptr), -EIO);
    XT_EXPECT(t, log_contains(mark, "xtd0: rw=192, want=65, limit=64\n"));
    XT_EXPECT_EQ(t, f.d.requests, 1);
    // The partition's statistics count with the whole disk's.
    XT_EXPECT_EQ(t, f.d.disk.part_tbl->part[1]->dkstats.ios[0], 1ul);
    XT_EXPECT_EQ(t, f.d.disk.part0.dkstats.ios[0], 1ul);
    XT_EXPECT_EQ(t, f.d.disk.part_tbl->part[1]->dkstats.sectors[0], 1ul);
    XT_EXPECT_EQ(t, f.d.disk.part0.dkstats.sectors[0], 1ul);
}

static void refusals(xtest *t) {
    test_disk_config cfg = td_config(1024);
    td_fixture f(cfg);
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    blk_queue_max_sectors(q, 8);
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, read_at(f.bdev(), 0, 16, nullptr), -EIO);
    XT_EXPECT(t, log_contains(mark, "bio too big device xtd0 (16 > 8)\n"));
    XT_EXPECT_EQ(t, read_at(f.bdev(), 0, 8, nullptr), 0);

    // Discard without QF_DISCARD; a barrier on ORD_NONE, before any request.
    bio *b = td_bio(f.bdev(), 0, 0, 512, 0, nullptr);
    XT_EXPECT_EQ(t, td_submit_wait(b, IOF_WRITE | IOF_DISCARD, nullptr), -EOPNOTSUPP);
    td_bio_free(b);
    b = td_bio(f.bdev(), IOF_WRITE, 0, 4096, 1, nullptr);
    XT_EXPECT_EQ(t, td_submit_wait(b, IOF_BARRIER | IOF_UNPLUG, nullptr), -EOPNOTSUPP);
    td_bio_free(b);
    XT_EXPECT_EQ(t, f.d.requests, 1);

    // A device without a disk.
    block_device none = {};
    none.bd_devnum = MKDEV(254, 200);
    none.bd_whole = &none;
    mark = log_mark();
    XT_EXPECT_EQ(t, read_at(&none, 3, 1, nullptr), -EIO);
    XT_EXPECT(t, log_contains(mark, "generic_make_request: Trying to access nonexistent block-device "
                                    "unknown-block(254,200) (3)\n"));
    // A dead queue.
    {
        irq_spin_guard g(q->queue_lock);
        queue_flag_set(QF_DEAD, q);
    }
    XT_EXPECT_EQ(t, read_at(f.bdev(), 0, 8, nullptr), -EIO);
    {
        irq_spin_guard g(q->queue_lock);
        queue_flag_clear(QF_DEAD, q);
    }
    XT_EXPECT_EQ(t, f.d.requests, 1);
    XT_EXPECT_EQ(t, pool_count(q, BLK_SYNC) + pool_count(q, BLK_ASYNC), 0);
}

// A discard larger than the hardware limit is not refused for its size.
static void discard_size_not_refused(xtest *t) {
    test_disk_config cfg = td_config(1024);
    cfg.discard = true;
    td_fixture f(cfg);
    XT_ASSERT(t, f.ok);
    blk_queue_max_sectors(f.q(), 8);
    bio *b = td_bio(f.bdev(), 0, 0, 512, 0, nullptr);
    b->io_size = 64 << 9;
    XT_EXPECT_EQ(t, td_submit_wait(b, IOF_WRITE | IOF_DISCARD | IOF_UNPLUG, nullptr), 0);
    td_bio_free(b);
    XT_EXPECT_EQ(t, f.d.log[0].kind, TD_DISCARD);
    XT_EXPECT_EQ(t, f.d.log[0].bytes, 64u << 9);
}

// Stacked devices: each level's make-request submits to the next. A bio
// submitted from inside is queued on the task and runs after the outer call
// returns; the stack does not grow with the depth.
struct stacked_level {
    gendisk disk;
    block_device bdev;
    blkdev_queue *q;
    block_device *lower;
    int calls;
    int depth_seen;
    bool redirect; // redirect the bio instead of submitting a clone
};

static int stack_depth;
static stacked_level *levels[3];

static stacked_level *level_of(blkdev_queue *q) {
    for (stacked_level *l : levels)
        if (l && l->q == q)
            return l;
    return nullptr;
}

static void stacked_clone_done(bio *clone, int error) {
    bio *parent = (bio *)clone->io_owner_data;
    bio_put(clone);
    bio_endio(parent, error);
}

static int stacked_make_request(blkdev_queue *q, bio *b) {
    stacked_level *l = level_of(q);
    l->calls++;
    if (++stack_depth > l->depth_seen)
        l->depth_seen = stack_depth;
    int ret = 0;
    if (l->redirect) {
        b->io_dev = l->lower;
        ret = 1;
    } else {
        bio *clone = bio_alloc(GFP_NOIO, (int)b->io_vec_capacity);
        __bio_clone(clone, b);
        clone->io_dev = l->lower;
        clone->io_done = stacked_clone_done;
        clone->io_owner_data = b;
        // Queued on the task, not run from here (the depth stays 1).
        generic_make_request(clone);
    }
    stack_depth--;
    return ret;
}

static void stacked_make_request_loop(xtest *t) {
    td_fixture f(td_config(64));
    XT_ASSERT(t, f.ok);
    static stacked_level lv[3];
    memset(lv, 0, sizeof(lv));
    for (int i = 0; i < 3; i++) {
        stacked_level *l = &lv[i];
        l->q = blk_alloc_queue(GFP_KERNEL);
        XT_ASSERT(t, l->q);
        blk_queue_make_request(l->q, stacked_make_request);
        l->disk.queue = l->q;
        snprintf(l->disk.disk_name, sizeof(l->disk.disk_name), "xtstack%d", i);
        l->bdev.bd_whole = &l->bdev;
        l->bdev.bd_partition = &l->disk.part0;
        l->bdev.bd_gendisk = &l->disk;
        l->lower = i ? &lv[i - 1].bdev : f.bdev();
        levels[i] = l;
    }
    lv[1].redirect = true;
    XT_EXPECT_EQ(t, read_at(&lv[2].bdev, 8, 8, nullptr), 0);
    for (const auto &l : lv) {
        XT_EXPECT_EQ(t, l.calls, 1);
        XT_EXPECT_EQ(t, l.depth_seen, 1);
    }
    XT_EXPECT_EQ(t, f.d.requests, 1);
    XT_EXPECT_EQ(t, f.d.log[0].sector, 8ull);
    XT_EXPECT(t, !current->bio_tail);
    for (auto &l : lv) {
        blk_cleanup_queue(l.q);
        l.q = nullptr;
    }
    for (auto &l : levels)
        l = nullptr;
}

// Request flags from bio bits; a synchronous write counts on the
// synchronous side of the pool.
static void request_flags_and_sides(xtest *t) {
    td_fixture f(td_config(1024, TD_HOLD));
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    // The completion processor: the bio's, or 0 when the queue completes
    // on the submitter's processor or the bio asks for it.
    static const struct {
        u32 rw;
        u32 want;
        int sync;
        int bio_cpu;
        bool affine, same_cpu;
        int want_cpu;
    } cases[] = {
        { 0, 0, BLK_SYNC, -1, false, true, 0 },
        { IOF_WRITE, RQ_WRITE, BLK_ASYNC, 3, false, false, 3 },
        { IOF_WRITE | IOF_SYNC, RQ_WRITE | RQ_SYNC, BLK_SYNC, -1, false, false, -1 },
        { IOF_AHEAD, RQ_FAILFAST_MASK, BLK_SYNC, 3, true, false, 0 },
        { IOF_FAILFAST_TRANSPORT | IOF_META, RQ_FF_TRANSPORT | RQ_META, BLK_SYNC, 3, false, true, 0 },
        { IOF_WRITE | IOF_NOIDLE, RQ_WRITE | RQ_NO_IDLE, BLK_ASYNC, 2, false, false, 2 },
    };
    td_batch batch;
    td_batch_init(&batch);
    int i = 0;
    for (const auto &c : cases) {
        {
            irq_spin_guard g(q->queue_lock);
            if (c.same_cpu)
                queue_flag_set(QF_SAME_CPU, q);
            else
                queue_flag_clear(QF_SAME_CPU, q);
        }
        int before = pool_count(q, c.sync);
        u64 sector = (u64)(i++ * 64);
        bio *b = td_bio(f.bdev(), c.rw, sector, 4096, 0, &batch);
        b->io_completion_cpu = c.bio_cpu;
        if (c.affine)
            b->io_flags |= IOF_CPU_AFFINE;
        submit_bio(IOF_UNPLUG, b);
        XT_EXPECT_EQ(t, pool_count(q, c.sync), before + 1);
        XT_ASSERT(t, f.d.nheld == i);
        request *rq = f.d.held[i - 1];
        const u32 mask = RQ_WRITE | RQ_FAILFAST_MASK | RQ_SYNC | RQ_META | RQ_NO_IDLE;
        XT_EXPECT_EQ(t, rq->cmd_flags & mask, c.want);
        XT_EXPECT(t, rq->cmd_flags & RQ_ACCOUNTED);
        XT_EXPECT_EQ(t, rq->cmd_type, RQT_FS);
        XT_EXPECT_EQ(t, rq->cpu, c.want_cpu);
        XT_EXPECT_EQ(t, blk_rq_pos(rq), sector);
        XT_EXPECT_EQ(t, rq->errors, 0);
    }
    {
        irq_spin_guard g(q->queue_lock);
        queue_flag_set(QF_SAME_CPU, q);
    }
    td_complete_held(&f.d, -1, 0);
    XT_EXPECT_EQ(t, td_batch_wait(&batch), 0);
    XT_EXPECT_EQ(t, pool_count(q, BLK_SYNC) + pool_count(q, BLK_ASYNC), 0);
}

// A request's direction: reads and synchronous writes are synchronous;
// other bits do not count.
static void request_sync_index(xtest *t) {
    static const struct {
        u32 flags;
        int sync;
    } cases[] = {
        { 0, BLK_SYNC },
        { RQ_WRITE, BLK_ASYNC },
        { RQ_WRITE | RQ_SYNC, BLK_SYNC },
        { RQ_SYNC, BLK_SYNC },
        { RQ_WRITE | RQ_META | RQ_NO_IDLE | RQ_FAILFAST_MASK, BLK_ASYNC },
        { ~(RQ_WRITE | RQ_SYNC), BLK_SYNC },
        { ~RQ_SYNC, BLK_ASYNC },
    };
    for (const auto &c : cases) {
        request rq = {};
        rq.cmd_flags = c.flags;
        XT_EXPECT_EQ(t, rq_sync_index(&rq), c.sync);
        XT_EXPECT_EQ(t, (int)rq_is_sync(&rq), c.sync);
    }
}

static void paged_in_out(xtest *t) {
    td_fixture f(td_config(1024));
    XT_ASSERT(t, f.ok);
    unsigned long in = vm_event_counts[vm_pgpgin], out = vm_event_counts[vm_pgpgout];
    static u8 buf[4096];
    XT_EXPECT_EQ(t, td_rw(f.bdev(), IOF_WRITE, 0, buf, 4096), 0);
    XT_EXPECT_EQ(t, td_rw(f.bdev(), 0, 0, buf, 2048), 0);
    XT_EXPECT_EQ(t, vm_event_counts[vm_pgpgout] - out, 8ul);
    XT_EXPECT_EQ(t, vm_event_counts[vm_pgpgin] - in, 4ul);
}

static int bounce_done_calls;
static void bounce_test_done(bio *b, int error) { bounce_done_calls++; }

// A queue that cannot reach a page gets a bounced bio from submit_bio: the
// request it holds has a bounce page (counted until it ends), the write's
// bytes reach the medium and the read's come back into the caller's page.
// A queue that reaches every page takes the caller's bio as it is.
static void bounced_on_submission(xtest *t) {
    static const struct {
        u64 limit; // 0: low memory
        bool bounced;
    } cases[] = { { 0, true }, { 16ull << 20, true }, { ~0ull, false } };
    for (const auto &c : cases) {
        td_fixture f(td_config(64, TD_HOLD));
        XT_ASSERT(t, f.ok);
        blk_queue_bounce_limit(f.q(), c.limit ? c.limit : (u64)blk_max_low_pfn << PAGE_SHIFT);
        page *p = alloc_page(GFP_HIGHUSER);
        XT_ASSERT(t, p);
        XT_EXPECT_EQ(t, page_to_pfn(p) > f.q()->limits.bounce_pfn, c.bounced);
        static const u32 dirs[] = { IOF_WRITE, 0 };
        for (u32 rw : dirs) {
            u8 *a = (u8 *)kmap(p);
            for (u32 i = 0; i < PAGE_SIZE; i++)
                a[i] = rw ? td_pattern(5, i) : 0;
            kunmap(p);
            bio *b = bio_alloc(GFP_KERNEL, 1);
            XT_ASSERT(t, b);
            b->io_dev = f.bdev();
            b->io_sector = 8;
            b->io_vecs[0] = { p, PAGE_SIZE, 0 };
            b->io_vec_count = 1;
            b->io_size = PAGE_SIZE;
            b->io_done = bounce_test_done;
            long bounce0 = global_page_state(vm_nr_bounce);
            bounce_done_calls = 0;
            submit_bio(rw | IOF_UNPLUG, b);
            XT_EXPECT_EQ(t, global_page_state(vm_nr_bounce) - bounce0, c.bounced ? 1L : 0L);
            XT_EXPECT_EQ(t, td_complete_held(&f.d, -1, 0), 1);
            XT_EXPECT_EQ(t, bounce_done_calls, 1);
            XT_EXPECT_EQ(t, global_page_state(vm_nr_bounce), bounce0);
            bio_put(b);
        }
        XT_EXPECT_EQ(t, td_check_pattern(&f.d, 8, PAGE_SIZE, 5), -1L);
        u8 *a = (u8 *)kmap(p);
        u32 bad = 0;
        for (u32 i = 0; i < PAGE_SIZE; i++)
            bad += a[i] != td_pattern(5, i);
        kunmap(p);
        XT_EXPECT_EQ(t, bad, 0u);
        __free_page(p);
    }
}

XTEST_SUITE(blk_submit, XTEST_CASE(request_sync_index), XTEST_CASE(end_of_device), XTEST_CASE(partition_remap), XTEST_CASE(refusals),
            XTEST_CASE(discard_size_not_refused), XTEST_CASE(stacked_make_request_loop),
            XTEST_CASE(request_flags_and_sides), XTEST_CASE(paged_in_out));

// In a boot with high memory.
XTEST_SUITE(blk_bounce, XTEST_CASE(bounced_on_submission));
