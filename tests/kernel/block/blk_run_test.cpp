// Plugging and running the queue, and the driver's side: the plug and its
// three ends (4 queued requests, the timer through kblockd, the unplug bit),
// re-entry turned into a deferred run, stopped queues, the prepare hook's
// answers, requeueing, queuing in hardware and inserted requests.
#include <xumel/jiffies.h>
#include <xumel/timer.h>

#include <tests/kernel/framework/log_text.h>
#include "block_fixture.h"

// Separate requests: far apart, so nothing merges.
static void submit_apart(test_disk *d, int n, td_batch *batch, u32 rw = 0, u32 bits = 0) {
    for (int i = 0; i < n; i++)
        submit_bio(bits, td_bio(&d->bdev, rw, (u64)i * 64, 4096, (u32)i, batch));
}

static void wait_ticks(unsigned long ticks) {
    unsigned long end = jiffies + ticks;
    while (time_before(jiffies, end))
        msleep(1);
}

// The plug: timer armed once, the driver sees nothing until an unplug.
static void plug_and_its_ends(xtest *t) {
    td_fixture f(td_config(2048, TD_HOLD));
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    td_batch batch;
    td_batch_init(&batch);

    // The threshold: the 4th queued request unplugs at once.
    submit_apart(&f.d, 3, &batch);
    XT_EXPECT(t, queue_has(q, QF_PLUGGED));
    XT_EXPECT_EQ(t, f.d.requests, 0);
    unsigned long expires = q->unplug_timer.expires;
    {
        irq_spin_guard g(q->queue_lock);
        blk_plug_device(q);
    }
    XT_EXPECT_EQ(t, q->unplug_timer.expires, expires);
    submit_bio(0, td_bio(f.bdev(), 0, 1024, 4096, 9, &batch));
    XT_EXPECT_EQ(t, f.d.requests, 4);
    XT_EXPECT(t, !queue_has(q, QF_PLUGGED));
    td_complete_held(&f.d, -1, 0);

    // The timer: after 3 ticks kblockd runs the queue.
    submit_apart(&f.d, 1, &batch);
    XT_EXPECT(t, queue_has(q, QF_PLUGGED));
    XT_EXPECT_EQ(t, f.d.requests, 4);
    wait_ticks(10);
    XT_EXPECT_EQ(t, f.d.requests, 5);
    td_complete_held(&f.d, -1, 0);

    // The unplug bit.
    submit_apart(&f.d, 1, &batch, 0, IOF_UNPLUG);
    XT_EXPECT_EQ(t, f.d.requests, 6);
    td_complete_held(&f.d, -1, 0);
    XT_EXPECT_EQ(t, td_batch_wait(&batch), 0);
    XT_EXPECT_EQ(t, batch.done, 6);
}

// A run from inside the request function is deferred: the plug is set and
// the work queued; kblockd's run finds the queue plugged and runs it.
static void reentry_deferred(xtest *t) {
    td_fixture f(td_config(2048, TD_HOLD));
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    td_batch batch;
    td_batch_init(&batch);
    {
        irq_spin_guard g(q->queue_lock);
        // Nothing queued: the run only removes the plug.
        blk_plug_device(q);
        __blk_run_queue(q);
        XT_EXPECT(t, !blk_queue_flag(q, QF_PLUGGED));
        blk_stop_queue(q);
    }
    submit_apart(&f.d, 1, &batch);
    {
        irq_spin_guard g(q->queue_lock);
        XT_EXPECT(t, !blk_queue_flag(q, QF_PLUGGED)); // stopped queues are not plugged
        queue_flag_clear(QF_STOPPED, q);
        queue_flag_set(QF_IN_DISPATCH, q);
        __blk_run_queue(q);
        XT_EXPECT(t, blk_queue_flag(q, QF_PLUGGED));
        XT_EXPECT(t, work_pending(&q->unplug_work));
        queue_flag_clear(QF_IN_DISPATCH, q);
    }
    XT_EXPECT_EQ(t, f.d.requests, 0);
    for (int i = 0; i < 20 && !f.d.requests; i++)
        msleep(1);
    XT_EXPECT_EQ(t, f.d.requests, 1);
    td_complete_held(&f.d, -1, 0);
    XT_EXPECT_EQ(t, td_batch_wait(&batch), 0);
}

static void stopped_queue(xtest *t) {
    td_fixture f(td_config(2048, TD_HOLD));
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    td_batch batch;
    td_batch_init(&batch);
    stop_queue(q);
    submit_apart(&f.d, 6, &batch, 0, IOF_UNPLUG);
    XT_EXPECT_EQ(t, f.d.requests, 0);
    blk_run_queue(q);
    XT_EXPECT_EQ(t, f.d.requests, 0);
    start_queue(q);
    XT_EXPECT_EQ(t, f.d.requests, 6);
    td_complete_held(&f.d, -1, 0);
    XT_EXPECT_EQ(t, td_batch_wait(&batch), 0);
}

static int prep_answer;
static request *prep_first;

static int test_prep(blkdev_queue *q, request *rq) {
    if (!prep_first)
        prep_first = rq;
    return rq == prep_first ? prep_answer : PREP_OK;
}

// The prepare hook: a deferred request stays started and first; a killed
// one fails quietly and the next is looked at; an unknown answer passes.
static void prepare_hook(xtest *t) {
    td_fixture f(td_config(2048, TD_HOLD));
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    blk_queue_prep_rq(q, test_prep);
    td_batch batch;
    td_batch_init(&batch);
    stop_queue(q);
    submit_apart(&f.d, 2, &batch);

    prep_first = nullptr;
    prep_answer = PREP_DEFER;
    {
        irq_spin_guard g(q->queue_lock);
        XT_EXPECT(t, !blk_peek_request(q));
        XT_ASSERT(t, prep_first);
        XT_EXPECT(t, prep_first->cmd_flags & RQ_STARTED);
        XT_EXPECT(t, list_first_entry(&q->queue_head, request, queuelist) == prep_first);
        XT_EXPECT(t, !blk_peek_request(q));
    }
    prep_answer = 7;
    u32 mark = log_mark();
    {
        irq_spin_guard g(q->queue_lock);
        XT_EXPECT(t, blk_peek_request(q) == prep_first);
    }
    XT_EXPECT(t, log_contains(mark, "blk_peek_request: bad return=7\n"));
    prep_answer = PREP_KILL;
    request *second;
    {
        irq_spin_guard g(q->queue_lock);
        second = blk_peek_request(q);
    }
    XT_EXPECT(t, second && second != prep_first);
    XT_EXPECT_EQ(t, batch.error, -EIO);
    XT_EXPECT_EQ(t, batch.done, 1);
    start_queue(q);
    td_complete_held(&f.d, -1, 0);
    XT_EXPECT_EQ(t, td_batch_wait(&batch), -EIO);
    XT_EXPECT_EQ(t, batch.done, 2);
}

// A requeued request goes back to the head, unstarted, before the rest.
static void requeue_to_head(xtest *t) {
    test_scheds_register();
    td_fixture f(td_config(2048, TD_HOLD));
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    XT_EXPECT_EQ(t, td_switch(q, "xtsort"), 6);
    xtsort_seen = {};
    td_batch batch;
    td_batch_init(&batch);
    submit_apart(&f.d, 2, &batch, 0, IOF_UNPLUG);
    XT_ASSERT(t, f.d.nheld == 2);
    XT_EXPECT_EQ(t, xtsort_seen.activated, 2);
    request *rq = td_take_held(&f.d);
    {
        irq_spin_guard g(q->queue_lock);
        XT_EXPECT_EQ(t, q->in_flight[BLK_SYNC], 2u);
        blk_requeue_request(q, rq);
        XT_EXPECT_EQ(t, q->in_flight[BLK_SYNC], 1u);
        XT_EXPECT(t, !(rq->cmd_flags & RQ_STARTED));
        XT_EXPECT(t, rq->cmd_flags & RQ_SOFT_BARRIER);
        XT_EXPECT(t, list_first_entry(&q->queue_head, request, queuelist) == rq);
    }
    XT_EXPECT_EQ(t, xtsort_seen.deactivated, 1);
    blk_run_queue(q);
    XT_ASSERT(t, f.d.nheld == 2);
    XT_EXPECT(t, f.d.held[1] == rq);
    td_complete_held(&f.d, -1, 0);
    XT_EXPECT_EQ(t, td_batch_wait(&batch), 0);
    XT_EXPECT_EQ(t, xtsort_seen.completed, 2);
}

// Once more than 4 requests were in flight together the queue queues in
// hardware for good; non-rotational too, it is never plugged again.
static void hardware_queuing(xtest *t) {
    td_fixture f(td_config(2048, TD_HOLD));
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    td_batch batch;
    td_batch_init(&batch);
    submit_apart(&f.d, 4, &batch, 0, IOF_UNPLUG);
    XT_EXPECT(t, !queue_has(q, QF_HW_QUEUING));
    submit_apart(&f.d, 1, &batch, 0, IOF_UNPLUG);
    XT_EXPECT(t, queue_has(q, QF_HW_QUEUING));
    td_complete_held(&f.d, -1, 0);
    XT_EXPECT(t, queue_has(q, QF_HW_QUEUING));
    XT_EXPECT_EQ(t, queue_attr_write(q, "rotational", "0"), 1);
    submit_apart(&f.d, 1, &batch);
    XT_EXPECT(t, !queue_has(q, QF_PLUGGED));
    XT_EXPECT_EQ(t, f.d.requests, 6);
    td_complete_held(&f.d, -1, 0);
    XT_EXPECT_EQ(t, td_batch_wait(&batch), 0);
}

// An inserted request is special, carries the driver's data and goes first.
static void inserted_request(xtest *t) {
    td_fixture f(td_config(2048, TD_HOLD));
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    request *rq = blk_get_request(q, 0, GFP_KERNEL);
    XT_ASSERT(t, rq);
    static int data;
    blk_insert_request(q, rq, 1, &data);
    XT_ASSERT(t, f.d.nheld == 1);
    XT_EXPECT(t, f.d.held[0] == rq);
    XT_EXPECT_EQ(t, rq->cmd_type, RQT_SPECIAL);
    XT_EXPECT(t, rq->special == &data);
    XT_EXPECT_EQ(t, f.d.log[0].kind, TD_OTHER);
    td_complete_held(&f.d, -1, 0);
    XT_EXPECT_EQ(t, pool_count(q, BLK_SYNC), 0);
}

// A dead queue's empty dispatch list gives nothing, the scheduler unasked.
static void dead_queue_peek(xtest *t) {
    test_scheds_register();
    td_fixture f(td_config(2048, TD_HOLD));
    XT_ASSERT(t, f.ok);
    blkdev_queue *q = f.q();
    XT_EXPECT_EQ(t, td_switch(q, "xtsort"), 6);
    td_batch batch;
    td_batch_init(&batch);
    stop_queue(q);
    submit_apart(&f.d, 1, &batch);
    {
        irq_spin_guard g(q->queue_lock);
        queue_flag_set(QF_DEAD, q);
        XT_EXPECT(t, elv_queue_empty(q));
        XT_EXPECT(t, !blk_peek_request(q));
        XT_EXPECT_EQ(t, q->nr_sorted, 1u);
        queue_flag_clear(QF_DEAD, q);
        blk_start_queue(q);
    }
    td_complete_held(&f.d, -1, 0);
    XT_EXPECT_EQ(t, td_batch_wait(&batch), 0);
}

static void dump_flags(xtest *t) {
    td_fixture f(td_config(64));
    XT_ASSERT(t, f.ok);
    request rq;
    blk_rq_init(f.q(), &rq);
    rq.cmd_type = RQT_PACKET;
    rq.cmd_flags = RQ_QUIET;
    rq.rq_disk = &f.d.disk;
    rq.cmd[0] = 0x35;
    u32 mark = log_mark();
    blk_dump_rq_flags(&rq, "xt");
    XT_EXPECT(t, log_contains(mark, "xt: dev xtd0: type=2, flags=8000\n"));
    XT_EXPECT(t, log_contains(mark, "  sector 18446744073709551615, nr/cnr 0/0\n"));
    XT_EXPECT(t, log_contains(mark, "  cdb: 35 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 \n"));
}

XTEST_SUITE(blk_run, XTEST_CASE(plug_and_its_ends), XTEST_CASE(reentry_deferred), XTEST_CASE(stopped_queue),
            XTEST_CASE(prepare_hook), XTEST_CASE(requeue_to_head), XTEST_CASE(hardware_queuing),
            XTEST_CASE(inserted_request), XTEST_CASE(dead_queue_peek), XTEST_CASE(dump_flags));
