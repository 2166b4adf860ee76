// The anticipatory scheduler by hand: the next-request choice by distance
// from the head, waiting for the last reader's next request instead of
// serving a writer (and not, with "antic_expire" 0), the exit probabilities
// of a process that left, and the tunables.
#include <block/as_internal.h>

#include "iosched_fixture.h"
#include <block/blk_internal.h>

static inline antic_data *ad_of(blkdev_queue *q) { return (antic_data *)q->elevator->elevator_data; }

// One read of this task sent and completed: the head ends at its end.
static void read_done(blkdev_queue *q, u64 sector, u32 sectors) {
    request *rq = sd_request(q, sector, sectors, 0);
    sd_add(q, rq);
    request *got = sd_dispatch(q);
    if (got)
        sd_complete(q, got);
}

struct choice_case {
    u64 head;   // end of the last read
    u64 s1, s2; // two reads queued
    u64 want;
};

// A read 200 sectors behind scores 400 and loses to one 300 ahead, beats
// one 500 ahead and ties with one 400 ahead, which goes first; one more than 1048576 behind wraps and loses to any read
// ahead; of two wrapping reads the lower goes first.
static const choice_case choice_cases[] = {
    { 1000, 800, 1300, 1300 },
    { 1000, 800, 1500, 800 },
    { 1000, 1400, 800, 1400 },
    { 2000000, 2000000 - 1048577, 9000000, 9000000 },
    { 2000000, 2000000 - 1048576, 4097153, 2000000 - 1048576 },
    { 3000000, 100, 50, 50 },
};

static void next_request_choice(xtest *t) {
    for (const choice_case &c : choice_cases) {
        sched_disk d("anticipatory");
        XT_ASSERT(t, d.ok);
        blkdev_queue *q = d.q();
        read_done(q, c.head - 8, 8);
        XT_EXPECT_EQ(t, ad_of(q)->last_sector[BLK_SYNC], c.head);
        request *a = sd_request(q, c.s1, 8, 0), *b = sd_request(q, c.s2, 8, 0);
        sd_add(q, a);
        sd_add(q, b);
        request *first = sd_dispatch(q);
        XT_ASSERT(t, first);
        XT_EXPECT_EQ(t, blk_rq_pos(first), c.want);
        sd_complete(q, first);
        sd_drain(q);
    }
}

struct wait_case {
    const char *antic_expire;
    bool reader_comes; // the reader's next read arrives while waiting
    bool waits;        // dispatch waits after the read's completion
    u64 first;         // then the first request out
};

static const wait_case wait_cases[] = {
    { "6", true, true, 1000 },   // the read ends the wait
    { "6", false, true, 5000 },  // the timer ends it: the writer
    { "0", true, false, 5000 },  // no anticipation at all
};

static void anticipation(xtest *t) {
    io_context *writer = io_context_new(GFP_KERNEL, -1);
    XT_ASSERT(t, writer);
    for (const wait_case &c : wait_cases) {
        sched_disk d("anticipatory");
        XT_ASSERT(t, d.ok);
        blkdev_queue *q = d.q();
        sd_tunable_write(q, "antic_expire", c.antic_expire);
        read_done(q, 992, 8);
        {
            as_other_task other(writer);
            sd_add(q, sd_request(q, 5000, 8, RQ_WRITE));
        }
        request *rq = sd_dispatch(q);
        XT_EXPECT_EQ(t, rq == nullptr, c.waits);
        if (c.waits) {
            XT_EXPECT_EQ(t, ad_of(q)->antic_status, (int)ANT_WAIT_NEXT);
            XT_EXPECT(t, timer_pending(&ad_of(q)->antic_timer));
            if (c.reader_comes) {
                sd_add(q, sd_request(q, 1000, 8, 0));
                XT_EXPECT_EQ(t, ad_of(q)->antic_status, (int)ANT_OVER);
            } else {
                msleep(10);
                XT_EXPECT_EQ(t, ad_of(q)->antic_status, (int)ANT_OVER);
            }
            rq = sd_dispatch(q);
        }
        XT_ASSERT(t, rq);
        XT_EXPECT_EQ(t, blk_rq_pos(rq), c.first);
        sd_complete(q, rq);
        sd_drain(q);
    }
    sd_context_exit(writer);
}

// A reader that left while anticipated: each time-out raises the exit
// probabilities, and once the one without a cooperator passes 128 the
// scheduler no longer waits for exited processes.
static void exited_reader(xtest *t) {
    sched_disk d("anticipatory");
    XT_ASSERT(t, d.ok);
    blkdev_queue *q = d.q();
    io_context *reader = io_context_new(GFP_KERNEL, -1), *writer = io_context_new(GFP_KERNEL, -1);
    XT_ASSERT(t, reader && writer);
    int waits = 0;
    for (int round = 0; round < 10; round++) {
        {
            as_other_task as_reader(reader);
            read_done(q, 992 + 64 * round, 8);
        }
        if (round == 0)
            reader->aic->state &= ~(1ul << AS_TASK_RUNNING); // as if it had left
        {
            as_other_task other(writer);
            sd_add(q, sd_request(q, 500000, 8, RQ_WRITE));
        }
        request *rq = sd_dispatch(q);
        if (!rq) {
            // The time-out, at once: no think time grows meanwhile.
            waits++;
            antic_data *ad = ad_of(q);
            irq_spin_guard g(q->queue_lock);
            XT_EXPECT(t, del_timer(&ad->antic_timer));
        }
        if (!rq) {
            antic_data *ad = ad_of(q);
            ad->antic_timer.function(ad->antic_timer.data);
            rq = sd_dispatch(q);
        }
        XT_ASSERT(t, rq);
        sd_complete(q, rq);
    }
    antic_data *ad = ad_of(q);
    // 32, 60, 84, 105, 124, 140: six waits, then none.
    XT_EXPECT_EQ(t, waits, 6);
    XT_EXPECT(t, ad->exit_no_coop > 128);
    XT_EXPECT(t, ad->exit_prob > 0);
    XT_EXPECT(t, strstr(sd_tunable_read(q, "est_time"), "% exit probability\n") != nullptr);
    sd_drain(q);
    reader->aic->state |= 1ul << AS_TASK_RUNNING;
    sd_context_exit(reader);
    sd_context_exit(writer);
}

static const sd_tunable_case as_tunables[] = {
    { "read_expire", "", "125\n" },        { "write_expire", "", "250\n" },
    { "antic_expire", "", "6\n" },         { "read_batch_expire", "", "500\n" },
    { "write_batch_expire", "", "125\n" }, { "antic_expire", "0", "0\n" },
    { "read_expire", "3000000000", "2147483647\n" },
    { "est_time", "", "0 % exit probability\n0 % probability of exiting without a cooperating process "
                      "submitting IO\n0 ms new thinktime\n0 sectors new seek distance\n" },
};

static void tunables(xtest *t) {
    sd_check_tunables(t, "anticipatory", as_tunables);
    sched_disk d("anticipatory");
    XT_ASSERT(t, d.ok);
    XT_EXPECT_EQ(t, sd_tunable(d.q(), "est_time")->attr.mode, 0444u);
}

XTEST_SUITE(blk_as, XTEST_CASE(next_request_choice), XTEST_CASE(anticipation), XTEST_CASE(exited_reader),
            XTEST_CASE(tunables));
