// The deadline scheduler by hand: batches and the starvation count of
// writes, the read FIFO once reads expire at once, aliases, front merges
// and the tunables' rules.
#include "iosched_fixture.h"
#include <block/blk_internal.h>

struct dl_order_case {
    const char *fifo_batch;
    const char *read_expire;
    u64 read_sectors[4]; // arrival order
    bool write;          // one write at sector 50 after the reads
    u64 want[5];
};

// Four reads and a write waiting: in one batch of 16 the reads go out in
// sector order before the write; choosing afresh each time (batch 0 or 1),
// the third choice is the write's batch (writes starved 2). With reads
// expiring at once the read FIFO's order rules every choice.
static const dl_order_case dl_order_cases[] = {
    { "16", "500", { 1000, 2000, 3000, 4000 }, true, { 1000, 2000, 3000, 4000, 50 } },
    { "1", "500", { 1000, 2000, 3000, 4000 }, true, { 1000, 2000, 50, 3000, 4000 } },
    { "0", "500", { 1000, 2000, 3000, 4000 }, true, { 1000, 2000, 50, 3000, 4000 } },
    { "1", "-5", { 3000, 1000, 4000, 2000 }, false, { 3000, 1000, 4000, 2000 } },
    { "1", "500", { 3000, 1000, 4000, 2000 }, false, { 3000, 4000, 1000, 2000 } },
};

static void dispatch_orders(xtest *t) {
    for (const dl_order_case &c : dl_order_cases) {
        sched_disk d("deadline");
        XT_ASSERT(t, d.ok);
        blkdev_queue *q = d.q();
        XT_EXPECT_EQ(t, sd_tunable_write(q, "fifo_batch", c.fifo_batch), (ssize_t)strlen(c.fifo_batch));
        sd_tunable_write(q, "read_expire", c.read_expire);
        for (u64 s : c.read_sectors)
            sd_add(q, sd_request(q, s, 8, 0));
        if (c.write)
            sd_add(q, sd_request(q, 50, 8, RQ_WRITE));
        msleep(2);
        int n = c.write ? 5 : 4;
        for (int i = 0; i < n; i++) {
            request *rq = sd_dispatch(q);
            XT_ASSERT(t, rq);
            XT_EXPECT_EQ(t, blk_rq_pos(rq), c.want[i]);
            sd_complete(q, rq);
        }
        XT_EXPECT(t, !sd_dispatch(q));
    }
}

// A second request at a queued one's sector sends the first to the driver
// at once.
static void alias_goes_out(xtest *t) {
    sched_disk d("deadline");
    XT_ASSERT(t, d.ok);
    blkdev_queue *q = d.q();
    request *first = sd_request(q, 64, 8, 0), *second = sd_request(q, 64, 16, 0);
    sd_add(q, first);
    sd_add(q, second);
    {
        irq_spin_guard g(q->queue_lock);
        XT_EXPECT(t, !list_empty(&q->queue_head) && list_first_entry(&q->queue_head, request, queuelist) == first);
    }
    XT_EXPECT(t, sd_dispatch(q) == first);
    XT_EXPECT(t, sd_dispatch(q) == second);
    sd_complete(q, first);
    sd_complete(q, second);
}

// A bio ending where a queued request starts merges in front of it only
// while front merges are on.
static void front_merge_switch(xtest *t) {
    sched_disk d("deadline");
    XT_ASSERT(t, d.ok);
    blkdev_queue *q = d.q();
    request *rq = sd_request(q, 80, 8, 0);
    bio *own = td_bio(d.bdev(), 0, 80, 4096, 0, nullptr), *b = td_bio(d.bdev(), 0, 72, 4096, 0, nullptr);
    XT_ASSERT(t, rq && own && b);
    rq->bio = rq->biotail = own;
    rq->rq_disk = &d.d.disk;
    sd_add(q, rq);
    static const char *const modes[] = { "0", "1" };
    for (const char *fm : modes) {
        sd_tunable_write(q, "front_merges", fm);
        request *found = nullptr;
        irq_spin_guard g(q->queue_lock);
        int kind = q->elevator->ops->merge(q, &found, b);
        XT_EXPECT_EQ(t, kind, *fm == '1' ? ELV_MERGE_FRONT : ELV_MERGE_NONE);
        XT_EXPECT(t, found == (*fm == '1' ? rq : nullptr));
    }
    XT_EXPECT(t, sd_dispatch(q) == rq);
    rq->bio = rq->biotail = nullptr;
    sd_complete(q, rq);
    td_bio_free(own);
    td_bio_free(b);
}

static const sd_tunable_case dl_tunables[] = {
    { "read_expire", "", "500\n" },       { "write_expire", "", "5000\n" },
    { "writes_starved", "", "2\n" },      { "front_merges", "", "1\n" },
    { "fifo_batch", "", "16\n" },         { "read_expire", "-5", "0\n" },
    { "write_expire", "250ms", "250\n" }, { "writes_starved", "-3", "-3\n" },
    { "front_merges", "7", "1\n" },       { "front_merges", "-1", "0\n" },
    { "fifo_batch", "-2", "0\n" },
};

static void tunables(xtest *t) {
    sd_check_tunables(t, "deadline", dl_tunables);
}

XTEST_SUITE(blk_deadline, XTEST_CASE(dispatch_orders), XTEST_CASE(alias_goes_out), XTEST_CASE(front_merge_switch),
            XTEST_CASE(tunables));
