// Request queues and the request pool: a new queue's defaults, references
// of a dead queue, and the pool's congestion thresholds, full marks and
// batching, with a sleeper woken by a release and a request refused its
// scheduler data.
#include <xumel/err.h>
#include <xumel/iocontext.h>
#include <xumel/jiffies.h>
#include <xumel/kthread.h>
#include <xumel/sched.h>

#include "block_fixture.h"
#include "test_sched.h"
#include <block/blk_internal.h>

static void queue_defaults(xtest *t) {
    td_fixture f(td_config(64));
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    XT_EXPECT_EQ(t, q->queue_flags, (u32)QF_DEFAULT);
    XT_EXPECT_EQ(t, q->nr_requests, 128ul);
    XT_EXPECT_EQ(t, q->nr_congestion_on, 113u);
    XT_EXPECT_EQ(t, q->nr_congestion_off, 103u);
    XT_EXPECT_EQ(t, q->nr_batching, 32u);
    XT_EXPECT_EQ(t, q->unplug_thresh, 4);
    XT_EXPECT_EQ(t, q->unplug_delay, 3ul);
    XT_EXPECT_EQ(t, q->limits.max_sectors, 255u);
    XT_EXPECT_EQ(t, q->limits.max_hw_sectors, 255u);
    XT_EXPECT_EQ(t, q->limits.bounce_pfn, blk_max_low_pfn);
    XT_EXPECT_EQ(t, q->dma_alignment, 511u);
    XT_EXPECT_EQ(t, q->sg_reserved_size, 0x7fffffffu);
    XT_EXPECT(t, q->queue_lock == &f.d.lock);
    XT_EXPECT_EQ(t, q->backing_dev_info.ra_pages, 32ul);
    XT_EXPECT_EQ(t, q->backing_dev_info.capabilities, 4u);
    XT_EXPECT_STREQ(t, q->backing_dev_info.name, "block");
    XT_EXPECT_STREQ(t, q->elevator->elevator_type->elevator_name, "noop");
    XT_EXPECT(t, q->unplug_fn == generic_unplug_device);
    XT_EXPECT(t, q->make_request_fn == blk_default_make_request);

    // A bare queue: no flags, no pool, the embedded lock.
    blkdev_queue *bare = blk_alloc_queue(GFP_KERNEL);
    XT_ASSERT(t, bare);
    XT_EXPECT_EQ(t, bare->queue_flags, 0u);
    XT_EXPECT(t, !bare->rq.rq_pool);
    blk_queue_make_request(bare, blk_default_make_request);
    XT_EXPECT(t, bare->queue_lock == &bare->__queue_lock);
    blk_cleanup_queue(bare);
}

// 0, 1, 2 and a huge count: the thresholds never wrap.
static void congestion_thresholds(xtest *t) {
    static const struct {
        unsigned long nr;
        unsigned on, off;
    } cases[] = {
        { 128, 113, 103 },  { 4, 4, 3 },         { 8, 8, 6 },          { 16, 15, 12 },
        { 1000, 876, 812 }, { 4000000000ul, 3500000001u, 3250000000u - 1 },
    };
    td_fixture f(td_config(64));
    XT_ASSERT(t, f.ok);
    for (const auto &c : cases) {
        f.q()->nr_requests = c.nr;
        blk_congestion_limits_update(f.q());
        XT_EXPECT_EQ(t, f.q()->nr_congestion_on, c.on);
        XT_EXPECT_EQ(t, f.q()->nr_congestion_off, c.off);
    }
    f.q()->nr_requests = 128;
    blk_congestion_limits_update(f.q());
}

// The 113th request of a direction congests it, the 128th fills it and
// makes its taker a batcher, which then may take its batch, and no more
// than half the limit past it.
static void pool_congestion_full_batching(xtest *t) {
    td_fixture f(td_config(64));
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    backing_dev_info *bdi = &q->backing_dev_info;
    io_context *ioc = io_context_current(GFP_KERNEL, -1);
    XT_ASSERT(t, ioc);
    ioc->nr_batch_requests = 0;
    static request *rqs[200];
    int n = 0;
    while (n < 112)
        XT_ASSERT(t, (rqs[n++] = blk_get_request(q, 0, GFP_ATOMIC)));
    XT_EXPECT(t, !bdi_read_congested(bdi));
    XT_ASSERT(t, (rqs[n++] = blk_get_request(q, 0, GFP_ATOMIC)));
    XT_EXPECT(t, bdi_read_congested(bdi));
    XT_EXPECT(t, !bdi_write_congested(bdi));
    while (n < 127)
        XT_ASSERT(t, (rqs[n++] = blk_get_request(q, 0, GFP_ATOMIC)));
    XT_EXPECT(t, !queue_has(q, QF_SYNC_FULL));
    XT_ASSERT(t, (rqs[n++] = blk_get_request(q, 0, GFP_ATOMIC)));
    XT_EXPECT(t, queue_has(q, QF_SYNC_FULL));
    XT_EXPECT_EQ(t, ioc->nr_batch_requests, 31);

    // Another task's turn: not a batcher, it gets nothing.
    int batch = ioc->nr_batch_requests;
    ioc->nr_batch_requests = 0;
    XT_EXPECT(t, !blk_get_request(q, 0, GFP_ATOMIC));
    ioc->nr_batch_requests = batch;
    // The batcher's 31 more, then its batch is spent.
    while (n < 159)
        XT_ASSERT(t, (rqs[n++] = blk_get_request(q, 0, GFP_ATOMIC)));
    XT_EXPECT_EQ(t, ioc->nr_batch_requests, 0);
    XT_EXPECT(t, !blk_get_request(q, 0, GFP_ATOMIC));
    // A larger batch stops at 3/2 of the limit.
    ioc->nr_batch_requests = 64;
    ioc->last_waited = jiffies;
    while (n < 192)
        XT_ASSERT(t, (rqs[n++] = blk_get_request(q, 0, GFP_ATOMIC)));
    XT_EXPECT(t, !blk_get_request(q, 0, GFP_ATOMIC));
    XT_EXPECT_EQ(t, pool_count(q, BLK_SYNC), 192);
    XT_EXPECT_EQ(t, pool_count(q, BLK_ASYNC), 0);
    // The other direction is untouched.
    request *w = blk_get_request(q, 1, GFP_ATOMIC);
    XT_ASSERT(t, w);
    XT_EXPECT_EQ(t, pool_count(q, BLK_ASYNC), 1);
    blk_put_request(w);

    // Down to 128 left: still full; 127: not full; 103: still congested.
    while (n > 128)
        blk_put_request(rqs[--n]);
    XT_EXPECT(t, queue_has(q, QF_SYNC_FULL));
    blk_put_request(rqs[--n]);
    XT_EXPECT(t, !queue_has(q, QF_SYNC_FULL));
    while (n > 103)
        blk_put_request(rqs[--n]);
    XT_EXPECT(t, bdi_read_congested(bdi));
    blk_put_request(rqs[--n]);
    XT_EXPECT(t, !bdi_read_congested(bdi));
    while (n > 0)
        blk_put_request(rqs[--n]);
    XT_EXPECT_EQ(t, pool_count(q, BLK_SYNC), 0);
    XT_EXPECT_EQ(t, q->rq.elvpriv, 0);
    ioc->nr_batch_requests = 0;
}

struct pool_waiter {
    blkdev_queue *q;
    request *got;
    volatile bool done;
};

static int pool_waiter_fn(void *data) {
    pool_waiter *w = (pool_waiter *)data;
    w->got = blk_get_request(w->q, 0, GFP_NOIO);
    w->done = true;
    return 0;
}

// A task that finds the direction full sleeps until a release wakes it,
// and then gets its request.
static void pool_sleeper_woken(xtest *t) {
    td_fixture f(td_config(64));
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    io_context *ioc = io_context_current(GFP_KERNEL, -1);
    XT_ASSERT(t, ioc);
    static request *rqs[128];
    for (int i = 0; i < 128; i++)
        XT_ASSERT(t, (rqs[i] = blk_get_request(q, 0, GFP_ATOMIC)));
    ioc->nr_batch_requests = 0;
    XT_EXPECT(t, queue_has(q, QF_SYNC_FULL));
    pool_waiter w = { q, nullptr, false };
    task_struct *p = kthread_create(pool_waiter_fn, &w, "xt-pool-wait");
    XT_ASSERT(t, !IS_ERR(p));
    wake_up_process(p);
    for (int i = 0; i < 50; i++)
        msleep(1);
    XT_EXPECT(t, !w.done);
    XT_EXPECT(t, waitqueue_active(&q->rq.wait[BLK_SYNC]));
    blk_put_request(rqs[127]);
    for (int i = 0; i < 200 && !w.done; i++)
        msleep(1);
    XT_ASSERT(t, w.done);
    XT_EXPECT(t, w.got != nullptr);
    blk_put_request(w.got);
    for (int i = 0; i < 127; i++)
        blk_put_request(rqs[i]);
    XT_EXPECT_EQ(t, pool_count(q, BLK_SYNC), 0);
}

struct congestion_waiter {
    long left;
    volatile bool done;
};

static int congestion_waiter_fn(void *data) {
    congestion_waiter *w = (congestion_waiter *)data;
    w->left = congestion_wait(BLK_SYNC, 10 * HZ);
    w->done = true;
    return 0;
}

// A release below the congestion mark wakes a task in congestion_wait
// though the direction was never congested.
static void pool_release_wakes_congestion_waiter(xtest *t) {
    td_fixture f(td_config(64));
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    request *rq = blk_get_request(q, 0, GFP_ATOMIC);
    XT_ASSERT(t, rq);
    XT_EXPECT(t, !bdi_read_congested(&q->backing_dev_info));
    congestion_waiter w = { 0, false };
    task_struct *p = kthread_create(congestion_waiter_fn, &w, "xt-cong-wait");
    XT_ASSERT(t, !IS_ERR(p));
    wake_up_process(p);
    for (int i = 0; i < 20; i++)
        msleep(1);
    XT_EXPECT(t, !w.done);
    blk_put_request(rq);
    for (int i = 0; i < 200 && !w.done; i++)
        msleep(1);
    XT_ASSERT(t, w.done);
    XT_EXPECT(t, w.left > 0);
    XT_EXPECT(t, !bdi_read_congested(&q->backing_dev_info));
}

// A request the scheduler refuses its data goes back: the counts are
// undone and the direction, left without requests, is marked starved.
static void pool_scheduler_refuses(xtest *t) {
    td_fixture f(td_config(64));
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    test_scheds_register();
    XT_ASSERT(t, td_switch(q, "xtsort") == 6);
    xtsort_seen = {};
    xtsort_seen.refuse_data = true;
    XT_EXPECT(t, !blk_get_request(q, 1, GFP_ATOMIC));
    XT_EXPECT_EQ(t, pool_count(q, BLK_ASYNC), 0);
    XT_EXPECT_EQ(t, q->rq.elvpriv, 0);
    XT_EXPECT_EQ(t, q->rq.starved[BLK_ASYNC], 1);
    XT_EXPECT(t, !spin_is_locked(q->queue_lock));

    xtsort_seen.refuse_data = false;
    request *rq = blk_get_request(q, 1, GFP_ATOMIC);
    XT_ASSERT(t, rq);
    XT_EXPECT(t, rq->cmd_flags & RQ_SCHED_DATA);
    XT_EXPECT_EQ(t, q->rq.elvpriv, 1);
    XT_EXPECT_EQ(t, q->rq.starved[BLK_ASYNC], 0);
    blk_put_request(rq);
    XT_EXPECT_EQ(t, pool_count(q, BLK_ASYNC), 0);
    XT_EXPECT_EQ(t, q->rq.elvpriv, 0);
    XT_EXPECT_EQ(t, xtsort_seen.data_put, 1);
}

// A dead queue takes no reference; a live one's reference keeps the record
// past the creator's.
static void queue_references(xtest *t) {
    td_fixture f(td_config(64));
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    XT_EXPECT_EQ(t, blk_get_queue(q), 0);
    int refs = atomic_read(&q->kobj.kref.refcount);
    {
        irq_spin_guard g(q->queue_lock);
        queue_flag_set(QF_DEAD, q);
    }
    XT_EXPECT_EQ(t, blk_get_queue(q), 1);
    XT_EXPECT_EQ(t, atomic_read(&q->kobj.kref.refcount), refs);
    {
        irq_spin_guard g(q->queue_lock);
        queue_flag_clear(QF_DEAD, q);
    }
    blk_put_queue(q);
}

XTEST_SUITE(blk_core, XTEST_CASE(queue_defaults), XTEST_CASE(congestion_thresholds),
            XTEST_CASE(pool_congestion_full_batching), XTEST_CASE(pool_sleeper_woken),
            XTEST_CASE(pool_release_wakes_congestion_waiter),
            XTEST_CASE(pool_scheduler_refuses), XTEST_CASE(queue_references));
