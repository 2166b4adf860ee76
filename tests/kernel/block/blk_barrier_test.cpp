// Barriers, flush and discard on the test disk with its volatile write
// cache: the accepted ordered modes, each mode's commands and what survives
// a power cut, the drain with writes in flight, a pre-flush error reported
// for the barrier, requeues placed by stage, empty barriers, and discards
// split into chunks.
#include <tests/kernel/framework/log_text.h>
#include "block_fixture.h"
#include <block/blk_internal.h>

static void prepare_flush(blkdev_queue *q, request *rq) {}

static void ordered_modes_accepted(xtest *t) {
    td_fixture f(td_config(64));
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    static const struct {
        unsigned mode;
        bool hook;
        int result;
        const char *message;
    } cases[] = {
        { ORD_NONE, false, 0, nullptr },
        { ORD_DRAIN, false, 0, nullptr },
        { ORD_TAG, false, 0, nullptr },
        { ORD_DRAIN_FLUSH, false, -EINVAL, "blk_queue_ordered: prepare_flush_fn required\n" },
        { 0x30, false, -EINVAL, "blk_queue_ordered: prepare_flush_fn required\n" },
        { 0x03, true, -EINVAL, "blk_queue_ordered: bad value 3\n" },
        { ORD_DRAIN_FLUSH, true, 0, nullptr },
        { ORD_TAG_FLUSH, true, 0, nullptr },
        { ORD_DRAIN_FUA, true, 0, nullptr },
        { ORD_TAG_FUA, true, 0, nullptr },
        { 0x21 | 0x80, true, -EINVAL, "blk_queue_ordered: bad value 161\n" },
    };
    for (const auto &c : cases) {
        u32 mark = log_mark();
        unsigned before = q->next_ordered;
        XT_EXPECT_EQ(t, blk_queue_ordered(q, c.mode, c.hook ? prepare_flush : nullptr), c.result);
        if (c.message)
            XT_EXPECT(t, log_contains(mark, c.message));
        XT_EXPECT_EQ(t, q->next_ordered, c.result ? before : c.mode);
        XT_EXPECT_EQ(t, q->ordered, q->next_ordered);
    }
}

static test_disk_config cache_config(unsigned ordered, int mode, int tags = 0) {
    test_disk_config cfg = td_config(2048, mode);
    cfg.write_cache = true;
    cfg.ordered = ordered;
    cfg.tags = tags;
    return cfg;
}

// Each mode's commands for a write followed by a barrier write, and what a
// power cut leaves of them.
static void each_mode_and_power_cut(xtest *t) {
    static const struct {
        unsigned mode;
        int tags;
        u8 kinds[5];
        bool fua; // the barrier write goes through
        bool survive;
    } cases[] = {
        { ORD_DRAIN, 0, { TD_WRITE, TD_WRITE, TD_OTHER }, false, false },
        { ORD_TAG, 4, { TD_WRITE, TD_WRITE, TD_OTHER }, false, false },
        { ORD_DRAIN_FLUSH, 0, { TD_WRITE, TD_FLUSH, TD_WRITE, TD_FLUSH, TD_OTHER }, false, true },
        { ORD_TAG_FLUSH, 4, { TD_WRITE, TD_FLUSH, TD_WRITE, TD_FLUSH, TD_OTHER }, false, true },
        { ORD_DRAIN_FUA, 0, { TD_WRITE, TD_FLUSH, TD_WRITE, TD_OTHER }, true, true },
        { ORD_TAG_FUA, 4, { TD_WRITE, TD_FLUSH, TD_WRITE, TD_OTHER }, true, true },
    };
    for (const auto &c : cases) {
        td_fixture f(cache_config(c.mode, TD_COMPLETE_NOW, c.tags));
        XT_ASSERT(t, f.ok);
        td_batch batch;
        td_batch_init(&batch);
        submit_bio(IOF_UNPLUG, td_bio(f.bdev(), IOF_WRITE, 0, 4096, 1, &batch));
        submit_bio(IOF_BARRIER | IOF_UNPLUG, td_bio(f.bdev(), IOF_WRITE, 64, 4096, 2, &batch));
        XT_EXPECT_EQ(t, td_batch_wait(&batch), 0);
        int n = 0;
        while (n < 5 && c.kinds[n] != TD_OTHER)
            n++;
        XT_EXPECT_EQ(t, f.d.nlog, n);
        for (int i = 0; i < n && i < f.d.nlog; i++)
            XT_EXPECT_EQ(t, f.d.log[i].kind, c.kinds[i]);
        const td_cmd &bar = f.d.log[c.mode & ORD_PREFLUSH ? 2 : 1];
        XT_EXPECT_EQ(t, bar.sector, 64ull);
        XT_EXPECT_EQ(t, !!(bar.flags & RQ_FORCE_UNIT_ACCESS), c.fua);
        XT_EXPECT(t, bar.flags & RQ_HARD_BARRIER);
        XT_EXPECT_EQ(t, !!(bar.flags & RQ_TAGGED), c.tags != 0);
        test_disk_power_cut(&f.d);
        XT_EXPECT_EQ(t, td_check_pattern(&f.d, 0, 4096, 1) == -1, c.survive);
        XT_EXPECT_EQ(t, td_check_pattern(&f.d, 64, 4096, 2) == -1, c.survive);
    }
}

// Writes with patterns, some flushed: after a power cut every flushed one
// reads back whole and every later one is gone.
static void power_cut_keeps_flushed(xtest *t) {
    td_fixture f(cache_config(ORD_DRAIN_FLUSH, TD_COMPLETE_SOFTIRQ));
    XT_ASSERT(t, f.ok);
    static u8 old[4096];
    for (u32 seed = 1; seed <= 16; seed++) {
        td_batch batch;
        td_batch_init(&batch);
        for (u32 i = 0; i < 8; i++)
            submit_bio(0, td_bio(f.bdev(), IOF_WRITE, (u64)(i * 8 + (seed & 1) * 256), 4096, seed * 8 + i, &batch));
        XT_EXPECT_EQ(t, td_batch_wait(&batch), 0);
        if (seed <= 12)
            XT_EXPECT_EQ(t, blkdev_issue_flush(f.bdev(), nullptr), 0);
    }
    // The last unflushed ones read back before the cut.
    XT_EXPECT_EQ(t, td_check_pattern(&f.d, 8, 4096, 16 * 8 + 1), -1l);
    test_disk_power_cut(&f.d);
    for (u32 i = 0; i < 8; i++) {
        XT_EXPECT_EQ(t, td_check_pattern(&f.d, i * 8, 4096, 12 * 8 + i), -1l);
        XT_EXPECT_EQ(t, td_check_pattern(&f.d, i * 8 + 256, 4096, 11 * 8 + i), -1l);
    }
    // Through the block layer too.
    XT_EXPECT_EQ(t, td_rw(f.bdev(), 0, 8, old, 4096), 0);
    for (u32 j = 0; j < 4096; j++)
        if (old[j] != td_pattern(12 * 8 + 1, j)) {
            XT_EXPECT_EQ(t, j, 4096u);
            break;
        }
    XT_EXPECT_EQ(t, f.d.flushes, 12);
}

// ORD_DRAIN_FLUSH with two writes in flight: nothing until both complete,
// then pre-flush, barrier write, post-flush; a write queued after the
// barrier only after the barrier completed.
static void drain_with_writes_in_flight(xtest *t) {
    td_fixture f(cache_config(ORD_DRAIN_FLUSH, TD_HOLD));
    XT_ASSERT(t, f.ok);
    td_batch before, barrier, after;
    td_batch_init(&before);
    td_batch_init(&barrier);
    td_batch_init(&after);
    submit_bio(IOF_UNPLUG, td_bio(f.bdev(), IOF_WRITE, 0, 4096, 1, &before));
    submit_bio(IOF_UNPLUG, td_bio(f.bdev(), IOF_WRITE, 64, 4096, 2, &before));
    XT_EXPECT_EQ(t, f.d.nheld, 2);
    submit_bio(IOF_BARRIER | IOF_UNPLUG, td_bio(f.bdev(), IOF_WRITE, 128, 4096, 3, &barrier));
    submit_bio(IOF_UNPLUG, td_bio(f.bdev(), IOF_WRITE, 192, 4096, 4, &after));
    XT_EXPECT_EQ(t, f.d.nheld, 2);
    XT_EXPECT_EQ(t, blk_ordered_stage(f.q()), (unsigned)OSTAGE_DRAIN);

    XT_EXPECT_EQ(t, td_complete_held(&f.d, 1, 0), 1);
    XT_EXPECT_EQ(t, f.d.nheld, 1);
    XT_EXPECT_EQ(t, td_complete_held(&f.d, 1, 0), 1);
    XT_EXPECT_EQ(t, td_batch_wait(&before), 0);
    static const struct {
        u8 kind;
        u64 sector;
        unsigned stage; // in force while the command is held
    } steps[] = {
        { TD_FLUSH, ~0ull, OSTAGE_PREFLUSH },
        { TD_WRITE, 128, OSTAGE_BARRIER },
        { TD_FLUSH, ~0ull, OSTAGE_POSTFLUSH },
        { TD_WRITE, 192, 0 },
    };
    int at = 2;
    for (const auto &s : steps) {
        XT_ASSERT(t, f.d.nheld == 1);
        XT_ASSERT(t, f.d.nlog == at + 1);
        XT_EXPECT_EQ(t, f.d.log[at].kind, s.kind);
        if (s.sector != ~0ull)
            XT_EXPECT_EQ(t, f.d.log[at].sector, s.sector);
        XT_EXPECT_EQ(t, blk_ordered_stage(f.q()), s.stage);
        // The barrier completes before the write after it is issued.
        XT_EXPECT_EQ(t, barrier.done, s.sector == 192 ? 1 : 0);
        XT_EXPECT_EQ(t, after.done, 0);
        if (s.sector == 192)
            break;
        td_complete_held(&f.d, 1, 0);
        at++;
    }
    XT_EXPECT_EQ(t, td_batch_wait(&barrier), 0);
    // Both flushes were prepared for the barrier's disk.
    XT_EXPECT(t, f.d.flush_disk == &f.d.disk);
    td_complete_held(&f.d, 1, 0);
    XT_EXPECT_EQ(t, td_batch_wait(&after), 0);
    test_disk_power_cut(&f.d);
    XT_EXPECT_EQ(t, td_check_pattern(&f.d, 0, 4096, 1), -1l);
    XT_EXPECT_EQ(t, td_check_pattern(&f.d, 128, 4096, 3), -1l);
}

// An error of the pre-flush is the barrier's result, although its write
// succeeded; requeued requests go back before their stage.
static void preflush_error_and_requeue(xtest *t) {
    td_fixture f(cache_config(ORD_DRAIN_FLUSH, TD_HOLD));
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    td_batch barrier;
    td_batch_init(&barrier);
    submit_bio(IOF_BARRIER | IOF_UNPLUG, td_bio(f.bdev(), IOF_WRITE, 128, 4096, 3, &barrier));
    XT_ASSERT(t, f.d.nheld == 1);
    XT_EXPECT_EQ(t, f.d.log[0].kind, TD_FLUSH);
    // Requeued, the pre-flush comes back first, before the barrier proxy.
    request *pre = td_take_held(&f.d);
    {
        irq_spin_guard g(q->queue_lock);
        blk_requeue_request(q, pre);
        XT_EXPECT(t, list_first_entry(&q->queue_head, request, queuelist) == pre);
        XT_EXPECT(t, pre->queuelist.next == &q->bar_rq.queuelist);
        __blk_run_queue(q);
    }
    XT_ASSERT(t, f.d.nheld == 1);
    XT_EXPECT(t, f.d.held[0] == pre);
    td_complete_held(&f.d, 1, -EIO);
    XT_ASSERT(t, f.d.nheld == 1);
    XT_EXPECT_EQ(t, f.d.log[f.d.nlog - 1].kind, TD_WRITE);
    td_complete_held(&f.d, 1, 0);
    td_complete_held(&f.d, 1, 0);
    XT_EXPECT_EQ(t, td_batch_wait(&barrier), -EIO);
    XT_EXPECT_EQ(t, blk_ordered_stage(q), 0u);
    XT_EXPECT_EQ(t, pool_count(q, BLK_ASYNC) + pool_count(q, BLK_SYNC), 0);
}

// Flushes are empty barriers: none on a queue without ordering, nothing to
// issue on a write-through one, one pre-flush on a cached one; a barrier
// that reaches the head after its queue lost ordering fails there.
static void flushes_and_late_mode_change(xtest *t) {
    {
        td_fixture f(td_config(64));
        XT_ASSERT(t, f.ok);
        XT_EXPECT_EQ(t, blkdev_issue_flush(f.bdev(), nullptr), -EOPNOTSUPP);
        XT_EXPECT_EQ(t, f.d.requests, 0);
    }
    {
        td_fixture f(cache_config(ORD_DRAIN, TD_COMPLETE_NOW));
        XT_ASSERT(t, f.ok);
        u64 sector = 1;
        XT_EXPECT_EQ(t, blkdev_issue_flush(f.bdev(), &sector), 0);
        XT_EXPECT_EQ(t, sector, 0ull);
        XT_EXPECT_EQ(t, f.d.requests, 0);
    }
    {
        // An empty barrier has no barrier proxy: its flush still names the disk.
        td_fixture f(cache_config(ORD_DRAIN_FUA, TD_COMPLETE_NOW));
        XT_ASSERT(t, f.ok);
        XT_EXPECT_EQ(t, blkdev_issue_flush(f.bdev(), nullptr), 0);
        XT_EXPECT_EQ(t, f.d.nlog, 1);
        XT_EXPECT_EQ(t, f.d.log[0].kind, TD_FLUSH);
        XT_EXPECT(t, f.d.flush_disk == &f.d.disk);
    }
    {
        td_fixture f(cache_config(ORD_DRAIN, TD_COMPLETE_NOW));
        XT_ASSERT(t, f.ok);
        blkdev_queue *q = f.q();
        stop_queue(q);
        td_batch batch;
        td_batch_init(&batch);
        submit_bio(IOF_BARRIER | IOF_UNPLUG, td_bio(f.bdev(), IOF_WRITE, 8, 4096, 1, &batch));
        XT_EXPECT_EQ(t, blk_queue_ordered(q, ORD_NONE, nullptr), 0);
        start_queue(q);
        XT_EXPECT_EQ(t, td_batch_wait(&batch), -EOPNOTSUPP);
        XT_EXPECT_EQ(t, f.d.requests, 0);
    }
}

static void discard_chunks(xtest *t) {
    {
        td_fixture f(td_config(64));
        XT_ASSERT(t, f.ok);
        XT_EXPECT_EQ(t, blkdev_issue_discard(f.bdev(), 0, 8, GFP_KERNEL, DISCARD_FL_WAIT), -EOPNOTSUPP);
        block_device none = {};
        none.bd_whole = &none;
        XT_EXPECT_EQ(t, blkdev_issue_discard(&none, 0, 8, GFP_KERNEL, 0), -ENXIO);
    }
    test_disk_config cfg = td_config(2048);
    cfg.discard = true;
    cfg.ordered = ORD_DRAIN;
    td_fixture f(cfg);
    XT_ASSERT(t, f.ok);
    XT_EXPECT_EQ(t, blkdev_issue_discard(f.bdev(), 0, 0, GFP_KERNEL, DISCARD_FL_WAIT), 0);
    XT_EXPECT_EQ(t, f.d.requests, 0);
    // A limit of 0 would take nothing per chunk.
    blk_queue_max_discard_sectors(f.q(), 0);
    XT_EXPECT_EQ(t, blkdev_issue_discard(f.bdev(), 0, 8, GFP_KERNEL, DISCARD_FL_WAIT), -EOPNOTSUPP);
    XT_EXPECT_EQ(t, f.d.requests, 0);
    blk_queue_max_discard_sectors(f.q(), 255);

    // Discarded data reads as zeros.
    static u8 buf[4096];
    memset(buf, 0x77, sizeof(buf));
    XT_EXPECT_EQ(t, td_rw(f.bdev(), IOF_WRITE, 16, buf, 4096), 0);
    XT_EXPECT_EQ(t, blkdev_issue_discard(f.bdev(), 16, 8, GFP_KERNEL, DISCARD_FL_WAIT | DISCARD_FL_BARRIER), 0);
    XT_EXPECT_EQ(t, td_rw(f.bdev(), 0, 16, buf, 4096), 0);
    XT_EXPECT_EQ(t, buf[0] | buf[4095], 0);
    XT_EXPECT_EQ(t, f.d.log[1].kind, TD_DISCARD);
    XT_EXPECT(t, f.d.log[1].flags & RQ_SOFT_BARRIER);

    // 0x1000000 sectors at 255 a chunk: 65794 discards, the last of one.
    // Without waiting for each: the plug's threshold sends them on in fours.
    f.d.host_inode[0].i_size = 0;
    int before = f.d.requests;
    XT_EXPECT_EQ(t, blkdev_issue_discard(f.bdev(), 0, 0x1000000, GFP_KERNEL, 0), 0);
    blk_unplug(f.q());
    XT_EXPECT_EQ(t, f.d.requests - before, 65794);
    XT_EXPECT_EQ(t, f.d.last.kind, TD_DISCARD);
    XT_EXPECT_EQ(t, f.d.last.sector, 0x1000000ull - 1);
    XT_EXPECT_EQ(t, f.d.last.bytes, 512u);
    XT_EXPECT_EQ(t, pool_count(f.q(), BLK_ASYNC), 0);
}

XTEST_SUITE(blk_barrier, XTEST_CASE(ordered_modes_accepted), XTEST_CASE(each_mode_and_power_cut),
            XTEST_CASE(power_cut_keeps_flushed), XTEST_CASE(drain_with_writes_in_flight),
            XTEST_CASE(preflush_error_and_requeue), XTEST_CASE(flushes_and_late_mode_change),
            XTEST_CASE(discard_chunks));
