// CFQ by hand: slice lengths by priority and sync class, a queue's priority
// from the task's nice value and policy, an asynchronous queue held back
// while synchronous requests are in flight and its low-latency depth, the
// merge of cooperating queues and their split once the shared queue stayed
// seeky for 1000 ticks, preemption by a real-time request, and the
// tunables' rules.
#include <block/cfq_internal.h>
#include <xumel/ioprio.h>

#include "iosched_fixture.h"
#include <block/blk_internal.h>
#include <block/iosched_internal.h>
#include <kernel/sched/sched_internal.h>

static inline cfq_queue *cfqq_of(request *rq) { return (cfq_queue *)rq->elevator_private[1]; }

static void set_task_prio(unsigned cls, unsigned level) {
    io_context *ioc = io_context_current(GFP_KERNEL, -1);
    ioc->ioprio = (u16)IOPRIO_PRIO_VALUE(cls, level);
    ioc->ioprio_changed = 1;
}

struct slice_case {
    unsigned level;
    u32 flags;
    long want; // ticks from the first completion to the slice's end
};

// 100 + 20 x (4 - level) for synchronous queues: 180 at level 0, 100 at 4,
// 40 at 7; 40 for an asynchronous queue of level 4.
static const slice_case slice_cases[] = {
    { 0, 0, 180 },
    { 4, 0, 100 },
    { 7, 0, 40 },
    { 4, RQ_WRITE, 40 },
};

static void slice_lengths(xtest *t) {
    for (const slice_case &c : slice_cases) {
        set_task_prio(IOPRIO_CLASS_BE, c.level);
        sched_disk d("cfq");
        XT_ASSERT(t, d.ok);
        blkdev_queue *q = d.q();
        request *rq = sd_request(q, 1024, 8, c.flags);
        XT_ASSERT(t, rq);
        sd_add(q, rq);
        XT_EXPECT_EQ(t, cfqq_of(rq)->ioprio, (u16)c.level);
        XT_EXPECT(t, sd_dispatch(q) == rq);
        cfq_queue *cfqq = cfqq_of(rq);
        long left;
        {
            irq_spin_guard g(q->queue_lock);
            q->elevator->ops->completed(q, rq);
            left = (long)(cfqq->slice_end - jiffies);
            XT_EXPECT(t, cfqd_of(q)->active_queue == cfqq);
            elv_request_release(q, rq);
        }
        kfree(rq);
        XT_EXPECT_EQ(t, left, c.want);
    }
    set_task_prio(IOPRIO_CLASS_NONE, 0);
}

struct prio_case {
    int nice;
    unsigned policy;
    u16 cls, level;
};

// Without an I/O priority: level (nice + 20) / 5, best-effort, real-time
// for a first-in-first-out task, idle for an idle-policy one.
static const prio_case prio_cases[] = {
    { 19, SCHED_NORMAL, IOPRIO_CLASS_BE, 7 },
    { -20, SCHED_NORMAL, IOPRIO_CLASS_BE, 0 },
    { 0, SCHED_NORMAL, IOPRIO_CLASS_BE, 4 },
    { 0, SCHED_FIFO, IOPRIO_CLASS_RT, 4 },
};

static void priority_from_task(xtest *t) {
    set_task_prio(IOPRIO_CLASS_NONE, 0);
    int nice = task_nice(current);
    for (const prio_case &c : prio_cases) {
        sched_disk d("cfq");
        XT_ASSERT(t, d.ok);
        blkdev_queue *q = d.q();
        set_user_nice(current, c.nice);
        if (c.policy != SCHED_NORMAL)
            XT_EXPECT_EQ(t, sched_setscheduler_kernel(current, (int)c.policy, 1), 0);
        request *rq = sd_request(q, 64, 8, 0);
        XT_ASSERT(t, rq);
        sd_add(q, rq);
        if (c.policy != SCHED_NORMAL)
            sched_setscheduler_kernel(current, SCHED_NORMAL, 0);
        set_user_nice(current, nice);
        XT_EXPECT_EQ(t, cfqq_of(rq)->ioprio_class, c.cls);
        XT_EXPECT_EQ(t, cfqq_of(rq)->ioprio, c.level);
        sd_drain(q);
    }
}

// A write waits while a read is in the driver, and goes once it is back
// (no idling: slice_idle 0).
static void async_waits_for_sync(xtest *t) {
    sched_disk d("cfq");
    XT_ASSERT(t, d.ok);
    blkdev_queue *q = d.q();
    sd_tunable_write(q, "slice_idle", "0");
    io_context *writer = io_context_new(GFP_KERNEL, -1);
    XT_ASSERT(t, writer);
    request *r = sd_request(q, 100, 8, 0);
    sd_add(q, r);
    XT_EXPECT(t, sd_dispatch(q) == r);
    request *w;
    {
        as_other_task other(writer);
        w = sd_request(q, 9000, 8, RQ_WRITE);
        sd_add(q, w);
    }
    XT_EXPECT(t, !sd_dispatch(q));
    sd_complete(q, r);
    XT_EXPECT(t, sd_dispatch(q) == w);
    sd_complete(q, w);
    sd_context_exit(writer);
}

// Two readers close together: once the first's queue runs dry with the
// second's next request near the head, the queues are merged and the
// first's next request joins the shared queue; after the shared queue was
// seeky for more than 1000 ticks a reader gets a queue of its own again.
static void merge_and_split(xtest *t) {
    sched_disk d("cfq");
    XT_ASSERT(t, d.ok);
    blkdev_queue *q = d.q();
    sd_tunable_write(q, "slice_idle", "0");
    io_context *a = io_context_new(GFP_KERNEL, -1), *b = io_context_new(GFP_KERNEL, -1);
    XT_ASSERT(t, a && b);
    cfq_queue *qa, *qb;
    {
        as_other_task as_a(a);
        request *rq = sd_request(q, 0, 8, 0);
        sd_add(q, rq);
        qa = cfqq_of(rq);
        XT_EXPECT(t, sd_dispatch(q) == rq);
        sd_complete(q, rq);
    }
    request *rb;
    {
        as_other_task as_b(b);
        rb = sd_request(q, 16, 8, 0);
        sd_add(q, rb);
        qb = cfqq_of(rb);
    }
    XT_EXPECT(t, qa != qb);
    XT_EXPECT(t, sd_dispatch(q) == rb);
    XT_EXPECT(t, qa->new_cfqq == qb);
    sd_complete(q, rb);

    struct split_case {
        long seeky_for;
        bool shared_after;
    };
    static const split_case split_cases[] = { { 0, true }, { 900, true }, { 1001, false } };
    for (const split_case &c : split_cases) {
        as_other_task as_a(a);
        if (c.seeky_for) {
            irq_spin_guard g(q->queue_lock);
            qb->seeky_start = jiffies - (unsigned long)c.seeky_for;
        }
        request *rq = sd_request(q, 32, 8, 0);
        XT_ASSERT(t, rq);
        cfq_queue *got = cfqq_of(rq);
        XT_EXPECT_EQ(t, got == qb, c.shared_after);
        if (c.shared_after)
            XT_EXPECT(t, qb->flags & CFQQ_SHARED);
        sd_add(q, rq);
        sd_drain(q);
    }
    sd_context_exit(a);
    sd_context_exit(b);
}

// With low latency on, an asynchronous queue keeps at most one request in
// the driver until 200 ticks after the last synchronous completion, two
// from 200, three from 300, up to its limit (four times the quantum while
// it is the only busy queue).
static void low_latency_depth(xtest *t) {
    struct depth_case {
        unsigned long since_sync;
        int want;
    };
    static const depth_case cases[] = { { 50, 1 }, { 199, 1 }, { 250, 2 }, { 399, 3 }, { 5000, 6 } };
    for (const depth_case &c : cases) {
        sched_disk d("cfq");
        XT_ASSERT(t, d.ok);
        blkdev_queue *q = d.q();
        request *w[6];
        for (int i = 0; i < 6; i++) {
            w[i] = sd_request(q, 1000 + (u64)i * 64, 8, RQ_WRITE);
            sd_add(q, w[i]);
        }
        request *out[6];
        int n = 0;
        {
            // No tick between the stamp and the dispatch: the depth sees
            // exactly the time the case sets.
            irq_off_guard off;
            {
                irq_spin_guard g(q->queue_lock);
                cfqd_of(q)->last_end_sync_rq = jiffies - c.since_sync;
            }
            while (n < 6 && (out[n] = sd_dispatch(q)))
                n++;
        }
        XT_EXPECT_EQ(t, n, c.want);
        for (int i = 0; i < n; i++)
            sd_complete(q, out[i]);
        sd_drain(q);
    }
}

// A real-time read arriving while a best-effort queue idles preempts it;
// the preempted queue keeps what was left of its slice.
static void realtime_preempts(xtest *t) {
    sched_disk d("cfq");
    XT_ASSERT(t, d.ok);
    blkdev_queue *q = d.q();
    io_context *rt = io_context_new(GFP_KERNEL, -1);
    XT_ASSERT(t, rt);
    rt->ioprio = (u16)IOPRIO_PRIO_VALUE(IOPRIO_CLASS_RT, 4);
    set_task_prio(IOPRIO_CLASS_BE, 4);
    request *be = sd_request(q, 100, 8, 0);
    sd_add(q, be);
    cfq_queue *beq = cfqq_of(be);
    XT_EXPECT(t, sd_dispatch(q) == be);
    sd_complete(q, be);
    XT_EXPECT(t, cfqd_of(q)->active_queue == beq && (beq->flags & CFQQ_WAIT_REQUEST));
    request *r;
    {
        as_other_task other(rt);
        r = sd_request(q, 900000, 8, 0);
        sd_add(q, r);
    }
    XT_EXPECT(t, cfqd_of(q)->active_queue != beq);
    XT_EXPECT(t, beq->slice_resid > 0 && beq->slice_resid <= 100);
    XT_EXPECT(t, sd_dispatch(q) == r);
    XT_EXPECT(t, cfqd_of(q)->active_queue == cfqq_of(r));
    XT_EXPECT_EQ(t, cfqq_of(r)->ioprio_class, (u16)IOPRIO_CLASS_RT);
    sd_complete(q, r);
    sd_drain(q);
    sd_context_exit(rt);
    set_task_prio(IOPRIO_CLASS_NONE, 0);
}

static const sd_tunable_case cfq_tunables[] = {
    { "quantum", "", "4\n" },           { "fifo_expire_sync", "", "125\n" },
    { "fifo_expire_async", "", "250\n" }, { "back_seek_max", "", "16384\n" },
    { "back_seek_penalty", "", "2\n" }, { "slice_sync", "", "100\n" },
    { "slice_async", "", "40\n" },      { "slice_async_rq", "", "2\n" },
    { "slice_idle", "", "8\n" },        { "low_latency", "", "1\n" },
    { "quantum", "0", "1\n" },          { "low_latency", "5", "1\n" },
    { "low_latency", "0", "0\n" },      { "slice_idle", "0", "0\n" },
    { "back_seek_max", "0", "0\n" },    { "slice_sync", "0", "1\n" },
};

static void tunables(xtest *t) {
    sd_check_tunables(t, "cfq", cfq_tunables);
}

// The seek distance's running mean, in fixed point: a distance far beyond
// the mean counts as bounded, and a total past a word is divided whole.
static void seek_mean_sample(xtest *t) {
    struct {
        const char *name;
        unsigned samples;
        u64 total, mean, sdist;
        unsigned want_samples;
        u64 want_total, want_mean;
    } const cases[] = {
        { "first", 0, 0, 0, 1000, 32, 32000, 1000 },
        { "capped", 256, 0, 10, 1000000000, 256, 4195584, 16389 },
        { "word", 256, 4294967096ull, 16777216, 0, 256, 3758096209ull, 14680063 },
        { "rounded past a word", 256, 4908534042ull, 16777216, 0, 256, 4294967286ull, 16777216 },
        { "past a word", 256, 1ull << 40, 1ull << 32, 1ull << 33, 256, 1236950581248ull, 4831838208ull },
    };
    for (const auto &c : cases) {
        unsigned samples = c.samples;
        u64 total = c.total, mean = c.mean;
        iosched_seek_sample(&samples, &total, &mean, c.sdist);
        if (samples != c.want_samples || total != c.want_total || mean != c.want_mean)
            xtest_fail(t, __FILE__, __LINE__, "%s: samples %u total %llu mean %llu, not %u %llu %llu", c.name,
                       samples, (unsigned long long)total, (unsigned long long)mean, c.want_samples,
                       (unsigned long long)c.want_total, (unsigned long long)c.want_mean);
    }
}

// A bio may join a request only from the task's own queue of its class: a
// synchronous bio never joins an asynchronous write, nor an asynchronous one
// a read; the task's context found by its last look-up and looked up again
// give the same answers, through the slot and through the block layer's
// merge test, which takes cfq's slot in line (a bio of the other direction
// is refused there before the slot).
static void merge_permission(xtest *t) {
    sched_disk d("cfq");
    XT_ASSERT(t, d.ok);
    blkdev_queue *q = d.q();
    request *rd = sd_request(q, 100, 8, 0), *wr = sd_request(q, 200, 8, RQ_WRITE);
    XT_ASSERT(t, rd && wr && cfqq_of(rd) && cfqq_of(wr) && cfqq_of(rd) != cfqq_of(wr));
    bio rd_bio = {}, wr_bio = {};
    wr_bio.io_rw = IOF_WRITE;
    rd->bio = &rd_bio;
    wr->bio = &wr_bio;
    rd->rq_disk = wr->rq_disk = d.bdev()->bd_gendisk;
    static const struct {
        u32 rw;
        bool write_rq, cached;
        int want;
    } cases[] = {
        { 0, false, true, 1 },         { 0, false, false, 1 },
        { IOF_WRITE, true, true, 1 },  { IOF_WRITE, true, false, 1 },
        { 0, true, true, 0 },          { IOF_WRITE | IOF_SYNC, true, false, 0 },
        { IOF_WRITE, false, true, 0 }, { IOF_WRITE, false, false, 0 },
    };
    io_context *ioc = current->io_context;
    XT_ASSERT(t, ioc != nullptr);
    for (const auto &c : cases) {
        bio b = {};
        b.io_rw = c.rw;
        b.io_dev = d.bdev();
        for (int in_line = 0; in_line < 2; in_line++) {
            if (!c.cached)
                ioc->ioc_data = nullptr;
            request *rq = c.write_rq ? wr : rd;
            int got = in_line ? elv_rq_merge_ok(rq, &b) : q->elevator->ops->allow_merge(q, rq, &b);
            if (got != c.want)
                xtest_fail(t, __FILE__, __LINE__, "rw %#x into the %s, context %s, %s: %d, not %d", c.rw,
                           c.write_rq ? "write" : "read", c.cached ? "cached" : "looked up",
                           in_line ? "merge test" : "slot", got, c.want);
        }
    }
    request *made[] = { rd, wr };
    for (request *rq : made) {
        rq->bio = nullptr;
        {
            irq_spin_guard g(q->queue_lock);
            elv_request_release(q, rq);
        }
        kfree(rq);
    }
}

XTEST_SUITE(blk_cfq, XTEST_CASE(slice_lengths), XTEST_CASE(priority_from_task), XTEST_CASE(async_waits_for_sync),
            XTEST_CASE(merge_and_split), XTEST_CASE(low_latency_depth), XTEST_CASE(realtime_preempts),
            XTEST_CASE(tunables), XTEST_CASE(seek_mean_sample), XTEST_CASE(merge_permission));
