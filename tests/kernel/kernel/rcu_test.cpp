// RCU: callbacks wait for a grace period of their own flavour, which ends
// once the processor has passed a quiescent state and the RCU softirq has
// run; floods switch to unlimited batches; which ticks count as quiescent
// and that an idle tick finds no work;
// barriers driven by the real tick and softirq thread; sleepable RCU.
#include <kernel/rcu_internal.h>
#include <kernel/softirq_internal.h>

#include <xumel/irqflags.h>
#include <xumel/jiffies.h>
#include <xumel/kthread.h>
#include <xumel/err.h>
#include <xumel/sched.h>
#include <xumel/softirq.h>
#include <xumel/srcu.h>
#include <xumel/timer.h>
#include <tests/kernel/framework/xtest.h>

#include "task_fixture.h"
#include <kernel/kernel_internal.h>
#include <kernel/sched/sched_internal.h>

static int cb_count;
static void count_cb(rcu_head *) { cb_count++; }

static void rcu_softirq_pass(void);

// Every earlier callback has run and no grace period is in progress; the
// caller continues with interrupts off, so that nothing but the case
// itself moves the grace periods.
static void rcu_quiet_start(void) {
    local_irq_disable();
    for (int i = 0; i < 8; i++) {
        if (!rcu_sched_data.qlen && !rcu_bh_data.qlen && !rcu_gp_in_progress(&rcu_sched_state) &&
            !rcu_gp_in_progress(&rcu_bh_state))
            break;
        rcu_sched_quiescent_note(0);
        rcu_bh_quiescent_note(0);
        rcu_softirq_pass();
    }
    cb_count = 0;
}

// One pass of the RCU softirq, as its thread would run it.
static void rcu_softirq_pass(void) {
    local_bh_disable();
    softirq_vec[RCU_SOFTIRQ].action(&softirq_vec[RCU_SOFTIRQ]);
    local_bh_enable();
}

static void rcu_grace_period_steps(xtest *t) {
    static rcu_head heads[3], bh;
    rcu_quiet_start();
    long done = rcu_batches_completed();
    for (rcu_head &h : heads)
        call_rcu(&h, count_cb);
    call_rcu_bh(&bh, count_cb);
    XT_EXPECT(t, rcu_gp_in_progress(&rcu_sched_state) && rcu_gp_in_progress(&rcu_bh_state));
    XT_EXPECT_EQ(t, rcu_sched_data.qlen, 3);

    // No quiescent state yet: nothing may run.
    rcu_softirq_pass();
    XT_EXPECT_EQ(t, cb_count, 0);
    XT_EXPECT_EQ(t, rcu_batches_completed(), done);

    // A context switch ends the sched grace period, not the bh one. Only
    // the first callback was queued before it began; the others wait for
    // the next one, which starts at once.
    rcu_sched_quiescent_note(0);
    rcu_softirq_pass();
    XT_EXPECT_EQ(t, cb_count, 1);
    XT_EXPECT_EQ(t, rcu_batches_completed(), done + 1);
    XT_EXPECT(t, rcu_gp_in_progress(&rcu_sched_state));
    rcu_softirq_pass();
    XT_EXPECT_EQ(t, cb_count, 1);
    rcu_sched_quiescent_note(0);
    rcu_softirq_pass();
    XT_EXPECT_EQ(t, cb_count, 3);
    XT_EXPECT_EQ(t, rcu_batches_completed(), done + 2);
    XT_EXPECT_EQ(t, rcu_sched_data.qlen, 0);
    XT_EXPECT_EQ(t, rcu_bh_data.qlen, 1);

    // A stale note (taken before the current grace period) is dropped.
    rcu_bh_data.passed_quiesc = 1;
    rcu_bh_data.passed_quiesc_completed = rcu_bh_data.completed - 1;
    rcu_softirq_pass();
    XT_EXPECT_EQ(t, cb_count, 3);
    XT_EXPECT(t, !rcu_bh_data.passed_quiesc);

    rcu_bh_quiescent_note(0);
    rcu_softirq_pass();
    XT_EXPECT_EQ(t, cb_count, 4);
    XT_EXPECT_EQ(t, rcu_batches_completed(), done + 2);
    local_irq_enable();
}

// Which ticks note a quiescent state for which flavour.
static void rcu_tick_quiescence(xtest *t) {
    static const struct {
        const char *name;
        int user;
        u32 extra; // preemption-count bits beyond the tick's own interrupt
        bool sched, bh;
    } cases[] = {
        { "from user mode", 1, 0, true, true },
        { "in the idle loop", 0, 0, true, true },
        { "nested interrupt in idle", 0, HARDIRQ_OFFSET, false, true },
        { "inside softirq processing", 0, SOFTIRQ_OFFSET, false, false },
    };
    int started = rcu_sched_started;
    rcu_sched_started = 1;
    for (const auto &c : cases) {
        static rcu_head h, hb;
        rcu_quiet_start();
        call_rcu(&h, count_cb); // gives the tick something to look at
        call_rcu_bh(&hb, count_cb);
        rcu_sched_data.passed_quiesc = rcu_bh_data.passed_quiesc = 0;
        s32 &pc = current_thread_info()->preempt_count;
        pc += HARDIRQ_OFFSET + c.extra;
        XT_EXPECT(t, sched_cpu_is_idle(0)); // the boot task stands for the idle one
        rcu_tick_check(0, c.user);
        pc -= HARDIRQ_OFFSET + c.extra;
        if (rcu_sched_data.passed_quiesc != c.sched || rcu_bh_data.passed_quiesc != c.bh)
            xtest_fail(t, __FILE__, __LINE__, "%s: sched %d bh %d", c.name,
                       rcu_sched_data.passed_quiesc, rcu_bh_data.passed_quiesc);
        XT_EXPECT(t, softirq_pending_mask & (1u << RCU_SOFTIRQ));
        local_irq_enable();
    }
    rcu_sched_started = started;
    // Before the scheduler runs, an idle tick proves nothing.
    static rcu_head h;
    rcu_quiet_start();
    call_rcu(&h, count_cb);
    rcu_sched_started = 0;
    rcu_sched_data.passed_quiesc = 0;
    current_thread_info()->preempt_count += HARDIRQ_OFFSET;
    rcu_tick_check(0, 0);
    current_thread_info()->preempt_count -= HARDIRQ_OFFSET;
    XT_EXPECT(t, !rcu_sched_data.passed_quiesc);
    rcu_sched_started = started;
    local_irq_enable();
}

// Once nothing is queued and no grace period runs, the tick finds no work:
// neither after a grace period with nothing behind it nor with the pending
// mark the start-up leaves on a flavour that never had a grace period.
static void rcu_tick_idle_after_work(xtest *t) {
    static const struct {
        const char *name;
        bool start_up_mark;
    } cases[] = {
        { "after a grace period", false },
        { "start-up pending mark", true },
    };
    for (const auto &c : cases) {
        static rcu_head h, hb;
        rcu_quiet_start();
        if (c.start_up_mark) {
            rcu_bh_data.qs_pending = 1;
            rcu_bh_data.passed_quiesc = 0;
        } else {
            call_rcu(&h, count_cb);
            call_rcu_bh(&hb, count_cb);
        }
        // The tick's own notes and the softirq passes it asks for.
        for (int tick = 0; tick < 6; tick++) {
            softirq_pending_mask &= ~(1u << RCU_SOFTIRQ);
            current_thread_info()->preempt_count += HARDIRQ_OFFSET;
            rcu_tick_check(0, 1);
            current_thread_info()->preempt_count -= HARDIRQ_OFFSET;
            if (softirq_pending_mask & (1u << RCU_SOFTIRQ))
                rcu_softirq_pass();
        }
        XT_EXPECT_EQ(t, cb_count, c.start_up_mark ? 0 : 2);
        softirq_pending_mask &= ~(1u << RCU_SOFTIRQ);
        current_thread_info()->preempt_count += HARDIRQ_OFFSET;
        rcu_tick_check(0, 1);
        current_thread_info()->preempt_count -= HARDIRQ_OFFSET;
        if (softirq_pending_mask & (1u << RCU_SOFTIRQ))
            xtest_fail(t, __FILE__, __LINE__, "%s: the tick still raises the softirq", c.name);
        local_irq_enable();
    }
}

// More than qhimark callbacks without a tick: unlimited batches, back to
// the limit once the queue is short again.
static void rcu_callback_flood(xtest *t) {
    static rcu_head heads[10001 + 150];
    rcu_quiet_start();
    for (int i = 0; i < 10000; i++)
        call_rcu(&heads[i], count_cb);
    XT_EXPECT_EQ(t, rcu_sched_data.blimit, 10);
    call_rcu(&heads[10000], count_cb);
    XT_EXPECT_EQ(t, rcu_sched_data.blimit, 0x7fffffff);
    XT_EXPECT(t, test_tsk_need_resched(current)); // a switch is asked for
    clear_tsk_need_resched(current);

    // The first grace period releases the first callback, the second the
    // other 10000 in one unlimited pass.
    rcu_sched_quiescent_note(0);
    rcu_softirq_pass();
    XT_EXPECT_EQ(t, cb_count, 1);
    rcu_sched_quiescent_note(0);
    rcu_softirq_pass();
    XT_EXPECT_EQ(t, cb_count, 10001);
    XT_EXPECT_EQ(t, rcu_sched_data.blimit, 10);

    // At the ordinary limit a pass runs 10 and asks for another.
    for (int i = 10001; i < 10001 + 150; i++)
        call_rcu(&heads[i], count_cb);
    for (int gp = 0; gp < 2; gp++) {
        rcu_sched_quiescent_note(0);
        softirq_pending_mask &= ~(1u << RCU_SOFTIRQ);
        rcu_softirq_pass();
    }
    XT_EXPECT_EQ(t, cb_count, 10011);
    XT_EXPECT(t, softirq_pending_mask & (1u << RCU_SOFTIRQ));
    for (int pass = 0; pass < 14; pass++)
        rcu_softirq_pass();
    XT_EXPECT_EQ(t, cb_count, 10151);
    local_irq_enable();
}

// With interrupts on, the tick and the softirq thread alone bring the
// barrier's callback through.
static void rcu_barrier_real_tick(xtest *t) {
    run_in_thread([&]() {
        static rcu_head heads[5], h;
        cb_count = 0;
        long done = rcu_batches_completed();
        for (rcu_head &r : heads)
            call_rcu(&r, count_cb);
        XT_EXPECT_EQ(t, cb_count, 0);
        rcu_barrier();
        XT_EXPECT_EQ(t, cb_count, 5);
        XT_EXPECT(t, rcu_batches_completed() - done >= 1);
        call_rcu_bh(&h, count_cb);
        rcu_barrier_bh();
        XT_EXPECT_EQ(t, cb_count, 6);
    });
}

static srcu_struct test_srcu;
static volatile int reader_left;

static int srcu_reader(void *unused) {
    int idx = srcu_read_lock(&test_srcu);
    msleep(5);
    reader_left = 1;
    srcu_read_unlock(&test_srcu, idx);
    return 0;
}

static void srcu_grace_periods(xtest *t) {
    local_irq_enable();
    run_in_thread([&]() {
        XT_ASSERT(t, init_srcu_struct(&test_srcu) == 0);
        // No readers: one flip and no sleep.
        unsigned long sw = current->voluntary_switches;
        synchronize_srcu(&test_srcu);
        XT_EXPECT_EQ(t, srcu_batches_completed(&test_srcu), 1);
        XT_EXPECT_EQ(t, current->voluntary_switches, sw);

        // A reader of the old parity holds the writer back.
        reader_left = 0;
        task_struct *p = kthread_create(srcu_reader, nullptr, "srcu-reader");
        XT_ASSERT(t, !IS_ERR(p));
        get_task_struct(p); // it ends on its own
        wake_up_process(p);
        msleep(1);
        XT_EXPECT_EQ(t, test_srcu.per_cpu_ref->c[1], 1);
        synchronize_srcu(&test_srcu);
        XT_EXPECT_EQ(t, reader_left, 1);
        XT_EXPECT_EQ(t, srcu_batches_completed(&test_srcu), 2);
        kthread_stop(p);
        put_task_struct(p);

        // A reader still inside: the clean-up warns and keeps the counters.
        int idx = srcu_read_lock(&test_srcu);
        cleanup_srcu_struct(&test_srcu);
        XT_EXPECT(t, test_srcu.per_cpu_ref != nullptr);
        srcu_read_unlock(&test_srcu, idx);
        cleanup_srcu_struct(&test_srcu);
        XT_EXPECT(t, test_srcu.per_cpu_ref == nullptr);
    });
}

XTEST_SUITE_BOOT(rcu, XTEST_CASE(rcu_grace_period_steps), XTEST_CASE(rcu_tick_quiescence),
            XTEST_CASE(rcu_tick_idle_after_work), XTEST_CASE(rcu_callback_flood), XTEST_CASE(rcu_barrier_real_tick),
            XTEST_CASE(srcu_grace_periods));

// rcu_barrier from softirq context is a fatal error.
static void rcu_barrier_in_softirq(xtest *t) {
    local_bh_disable();
    rcu_barrier();
    local_bh_enable();
    xtest_fail(t, __FILE__, __LINE__, "rcu_barrier returned in softirq context");
}

XTEST_SUITE(rcu_barrier_softirq, XTEST_CASE(rcu_barrier_in_softirq));
