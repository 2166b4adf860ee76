// The real-time class: FIFO before fair, preemption by priority,
// round-robin slices and the bandwidth throttle.
#include "sched_fixture.h"
#include <kernel/sched/sched_internal.h>

static unsigned long rt_total, rt_limit;
static int rt_order[8];
static int rt_order_n;

static void spin_until_limit(test_thread *th) {
    while (rt_total < rt_limit) {
        th->ticks++;
        rt_total++;
        test_tick();
        cond_resched();
    }
}

static void record_and_spin(test_thread *th) {
    if (rt_order_n < 8)
        rt_order[rt_order_n++] = (int)th->arg;
    spin_until_limit(th);
}

static void rt_fifo_before_fair(xtest *t) {
    rt_total = 0;
    rt_limit = 400;
    rt_order_n = 0;
    test_thread *f = test_thread_create(0, record_and_spin, "fair");
    test_thread *r = test_thread_create(1, record_and_spin, "fifo");
    f->arg = 0;
    r->arg = 1;
    XT_EXPECT_EQ(t, sched_setscheduler_kernel(&r->task, SCHED_FIFO, 10), 0);
    XT_EXPECT_EQ(t, r->task.prio, 89);
    test_thread_start(f);
    test_thread_start(r);
    test_threads_run();
    XT_ASSERT(t, f->done && r->done);
    // The FIFO task ran all 400 ticks before the fair one started.
    XT_EXPECT_EQ(t, r->ticks, 400ul);
    XT_EXPECT_EQ(t, f->ticks, 0ul);
    XT_EXPECT_EQ(t, rt_order[0], 1);
}

static void rt_setscheduler_rules(xtest *t) {
    test_thread *p = test_thread_create(0, [](test_thread *) {}, "policy");
    struct {
        int policy, prio, want;
    } cases[] = {
        { SCHED_FIFO, 0, -EINVAL }, { SCHED_NORMAL, 5, -EINVAL }, { 4, 0, -EINVAL },
        { SCHED_RR, 100, -EINVAL }, { SCHED_FIFO | SCHED_RESET_ON_FORK, 10, 0 },
    };
    for (auto &c : cases)
        XT_EXPECT_EQ(t, sched_setscheduler_kernel(&p->task, c.policy, c.prio), c.want);
    XT_EXPECT_EQ(t, p->task.policy, (unsigned)SCHED_FIFO);
    XT_EXPECT(t, p->task.exec_bits & EXEC_RESET_ON_FORK);
    XT_EXPECT(t, p->task.sched_ops == &rt_policy_class);
    // A nice change of a FIFO task waits for a fair policy.
    set_user_nice(&p->task, 5);
    XT_EXPECT_EQ(t, p->task.prio, 89);
    XT_EXPECT_EQ(t, sched_setscheduler_kernel(&p->task, SCHED_NORMAL, 0), 0);
    XT_EXPECT_EQ(t, p->task.prio, 125);
    XT_EXPECT_EQ(t, p->task.se.load.weight, 335ul);
    XT_EXPECT(t, p->task.sched_ops == &fair_policy_class);
    test_thread_start(p);
    test_threads_run();
}

// A woken FIFO task preempts a less urgent one, never an equal one.
static test_thread *rt_sleeper;
static void rt_waker(test_thread *th) {
    test_tick();
    wake_up_process(&rt_sleeper->task);
    th->seen = test_tsk_need_resched(current) ? 1 : 2;
}

static void rt_wakeup_preemption(xtest *t) {
    struct {
        int running, woken, want;
    } cases[] = { { 5, 10, 1 }, { 10, 10, 2 }, { 10, 5, 2 } };
    for (auto &c : cases) {
        test_thread *w = test_thread_create(0, rt_waker, "waker");
        rt_sleeper = test_thread_create(1, [](test_thread *) {}, "sleeper");
        sched_setscheduler_kernel(&w->task, SCHED_FIFO, c.running);
        sched_setscheduler_kernel(&rt_sleeper->task, SCHED_FIFO, c.woken);
        test_thread_start_asleep(rt_sleeper, RS_UNINTERRUPTIBLE);
        // Only the wake-up may ask for a switch: a decrementer tick between
        // the test's tick and the look can ask for one too.
        real_tick_pause();
        test_thread_start(w);
        test_threads_run();
        real_tick_resume();
        XT_EXPECT_EQ(t, w->seen, c.want);
    }
}

// Two round-robin tasks of equal priority alternate every 100 ticks.
static int rr_last = -1;
static int rr_runs[2][8];
static int rr_seg;

static void rr_spin(test_thread *th) {
    while (rt_total < rt_limit) {
        if (rr_last != th->arg) {
            rr_last = (int)th->arg;
            rr_seg++;
        }
        if (rr_seg < 8)
            rr_runs[th->arg][rr_seg]++;
        th->ticks++;
        rt_total++;
        test_tick();
        cond_resched();
    }
}

static void rt_round_robin_slices(xtest *t) {
    XT_EXPECT_EQ(t, rt_bandwidth_set(1000000, -1), 0); // no throttle here
    rt_total = 0;
    rt_limit = 500;
    rr_last = -1;
    rr_seg = -1;
    for (auto &row : rr_runs)
        for (auto &n : row)
            n = 0;
    test_thread *a = test_thread_create(0, rr_spin, "rr-a");
    test_thread *b = test_thread_create(1, rr_spin, "rr-b");
    a->arg = 0;
    b->arg = 1;
    sched_setscheduler_kernel(&a->task, SCHED_RR, 20);
    sched_setscheduler_kernel(&b->task, SCHED_RR, 20);
    // The first slice is what slice_left holds (inherited 1000): start both
    // on a fresh 100-tick slice.
    a->task.rt_ent.slice_left = b->task.rt_ent.slice_left = 100;
    // Slices are counted in test ticks only: a decrementer tick would
    // shorten one.
    real_tick_pause();
    test_thread_start(a);
    test_thread_start(b);
    test_threads_run();
    real_tick_resume();
    XT_EXPECT_EQ(t, rt_bandwidth_set(1000000, 950000), 0);
    XT_ASSERT(t, a->done && b->done);
    XT_EXPECT_EQ(t, rr_seg, 4);
    for (int seg = 0; seg < 5; seg++)
        XT_EXPECT_EQ(t, rr_runs[seg % 2][seg], 100);
    XT_EXPECT_EQ(t, a->task.policy, (unsigned)SCHED_RR);
}

// A real-time task that never sleeps gets 950 ms of each second; fair
// tasks run in the rest.
static void rt_throttle(xtest *t) {
    struct {
        int runtime_us;
        unsigned long fair_min, fair_max;
    } cases[] = {
        // 3000 ticks hold two whole periods (49 fair ticks each: the 951st
        // real-time tick throttles) and parts of up to two more.
        { 950000, 95, 150 },
        { -1, 0, 0 },         // unlimited: fair never runs
    };
    for (auto &c : cases) {
        XT_EXPECT_EQ(t, rt_bandwidth_set(1000000, c.runtime_us), 0);
        {
            // Start from an unused budget: time charged by earlier cases
            // was not refilled while limiting was off.
            irq_spin_guard g(&runqueue.lock);
            runqueue.rt_q.rt_time = 0;
        }
        rt_total = 0;
        rt_limit = 3000;
        test_thread *f = test_thread_create(0, spin_until_limit, "fair");
        test_thread *r = test_thread_create(1, spin_until_limit, "fifo");
        sched_setscheduler_kernel(&r->task, SCHED_FIFO, 1);
        test_thread_start(f);
        test_thread_start(r);
        test_threads_run();
        XT_ASSERT(t, f->done && r->done);
        if (!(f->ticks >= c.fair_min && f->ticks <= c.fair_max))
            xtest_fail(t, __FILE__, __LINE__, "fair ticks %lu, want %lu..%lu", f->ticks,
                       c.fair_min, c.fair_max);
        XT_EXPECT_EQ(t, f->ticks + r->ticks, 3000ul);
    }
    XT_EXPECT_EQ(t, rt_bandwidth_set(1000000, 950000), 0);
    XT_EXPECT_EQ(t, rt_bandwidth_set(0, 950000), -EINVAL);
    XT_EXPECT_EQ(t, rt_bandwidth_set(1000000, 0), -EBUSY);
    XT_EXPECT_EQ(t, sysctl_sched_rt_runtime, 950000);
    XT_EXPECT_EQ(t, runqueue.rt_q.rt_runtime, 950000000ull);
}

// The budget's period timer runs while the class has work and stops once
// a period finds it idle; the next real-time task starts it again.
static void note_period_timer(test_thread *th) {
    th->seen = hrtimer_active(&global_rt_budget.period_timer);
    for (int i = 0; i < 20; i++)
        test_tick();
}

static void rt_period_timer_life(xtest *t) {
    hrtimer *pt = &global_rt_budget.period_timer;
    // No real tick: it would wake real-time threads of its own.
    real_tick_pause();
    for (int round = 0; round < 2; round++) {
        test_thread *r = test_thread_create(1, note_period_timer, "fifo");
        XT_EXPECT_EQ(t, sched_setscheduler_kernel(&r->task, SCHED_FIFO, 5), 0);
        test_thread_start(r);
        test_threads_run();
        XT_ASSERT(t, r->done);
        XT_EXPECT_EQ(t, r->seen, 1);
        for (int i = 0; i < 2000; i++)
            test_tick(); // two periods: the first refills, the second finds it idle
        XT_EXPECT(t, !hrtimer_active(pt));
    }
    real_tick_resume();
    XT_EXPECT(t, pt->irqsafe && pt->function == rt_period_timer_fire);
}

// A real-time task's charge goes to its group's total while the group's
// timers run, both words of it.
static thread_group_signal rt_group_sig;
static void charge_group(test_thread *th) {
    task_struct *p = current;
    thread_group_signal *own = p->group_sig;
    const u64 delta = (3ull << 32) + 7;
    spin_lock_init(&rt_group_sig.cputimer.lock);
    rt_group_sig.cputimer.running = 1;
    rt_group_sig.cputimer.totals.sum_exec_runtime = 5;
    {
        irq_spin_guard g(&runqueue.lock);
        p->group_sig = &rt_group_sig;
        p->se.exec_start = runqueue.clock - delta;
        rt_update_current(&runqueue);
        p->group_sig = own;
    }
    th->seen = rt_group_sig.cputimer.totals.sum_exec_runtime == 5 + delta;
}

static void rt_charge_group_total(xtest *t) {
    XT_EXPECT_EQ(t, rt_bandwidth_set(1000000, -1), 0); // no budget to spend
    test_thread *r = test_thread_create(1, charge_group, "fifo");
    XT_EXPECT_EQ(t, sched_setscheduler_kernel(&r->task, SCHED_FIFO, 1), 0);
    test_thread_start(r);
    test_threads_run();
    XT_ASSERT(t, r->done);
    XT_EXPECT_EQ(t, r->seen, 1l);
    XT_EXPECT_EQ(t, rt_bandwidth_set(1000000, 950000), 0);
}

XTEST_SUITE_BOOT(sched_rt,
            XTEST_CASE(rt_fifo_before_fair),
            XTEST_CASE(rt_setscheduler_rules),
            XTEST_CASE(rt_wakeup_preemption),
            XTEST_CASE(rt_round_robin_slices),
            XTEST_CASE(rt_throttle),
            XTEST_CASE(rt_period_timer_life),
            XTEST_CASE(rt_charge_group_total));
