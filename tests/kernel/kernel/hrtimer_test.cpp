// High-resolution timers: ktime arithmetic, forwarding, the switch to
// high-resolution mode and the scheduler tick timer, expiry order across
// both clocks, the interrupt/softirq split, cancelling, the hang rules,
// sleep accuracy on the real decrementer, and the wall clock moving
// real-time timers only.
#include <arch/powerpc/kernel/time_internal.h>
#include <asm/thread_info.h>
#include <kernel/hrtimer_internal.h>
#include <kernel/softirq_internal.h>
#include <kernel/time/tick_internal.h>
#include <xumel/clockchips.h>
#include <xumel/errno.h>
#include <xumel/jiffies.h>
#include <xumel/kthread.h>
#include <xumel/err.h>
#include <xumel/signal.h>
#include <xumel/timer.h>

#include <tests/kernel/framework/signals.h>
#include <tests/kernel/framework/log_text.h>
#include "hrtimer_fixture.h"
#include <kernel/signal_internal.h>
#include <kernel/sched/sched_internal.h>

static ktime ms_after(ktime k, u32 ms) { return ktime_add_ns(k, (u64)ms * NSEC_PER_MSEC); }
static s64 ns_between(ktime a, ktime b) { return ktime_to_ns(ktime_sub(b, a)); }

static void hrt_ktime_arith(xtest *t) {
    enum { ADD_NS, SUB_NS, ADD_SAFE };
    static const struct {
        int op;
        s32 sec, nsec;
        u64 ns;       // ADD_NS, SUB_NS
        s32 bs, bns;  // ADD_SAFE
        s32 rs, rns;
    } cases[] = {
        { ADD_NS, 1, 999999999, 1, 0, 0, 2, 0 },
        { ADD_NS, 0, 5, 2500000000ULL, 0, 0, 2, 500000005 },
        { ADD_NS, -1, 500000000, 600000000, 0, 0, 0, 100000000 },
        { SUB_NS, 2, 0, 1, 0, 0, 1, 999999999 },
        { SUB_NS, 1, 0, 3000000000ULL, 0, 0, -2, 0 },
        { SUB_NS, 0, 100, 200, 0, 0, -1, 999999900 },
        { ADD_SAFE, 1, 600000000, 0, 2, 600000000, 4, 200000000 },
        { ADD_SAFE, 0x7fffffff, 999999999, 0, 0, 1, 0x7fffffff, 0 },
        { ADD_SAFE, 0x7ffffffe, 500000000, 0, 1, 500000000, 0x7fffffff, 0 },
        { ADD_SAFE, 0x40000000, 0, 0, 0x40000000, 0, 0x7fffffff, 0 },
        { ADD_SAFE, 0x7fffffff, (s32)0xffffffff, 0, 0, 0, 0x7fffffff, 0 }, // never + 0
    };
    for (const auto &c : cases) {
        ktime a = ktime_set(c.sec, c.nsec), r;
        if (c.op == ADD_NS)
            r = ktime_add_ns(a, c.ns);
        else if (c.op == SUB_NS)
            r = ktime_sub_ns(a, c.ns);
        else
            r = ktime_add_safe(a, ktime_set(c.bs, c.bns));
        if (r.tv.sec != c.rs || r.tv.nsec != c.rns)
            xtest_fail(t, __FILE__, __LINE__, "op %d on %d.%09d: %d.%09d, want %d.%09d", c.op,
                       c.sec, c.nsec, r.tv.sec, r.tv.nsec, c.rs, c.rns);
    }
    // Comparison as one signed 64-bit number.
    XT_EXPECT(t, ktime_before(ktime_set(-1, 999999999), ktime_set(0, 0)));
    XT_EXPECT(t, ktime_before(ktime_set(1, 999999999), ktime_set(2, 0)));
}

static void hrt_forward(xtest *t) {
    static const struct {
        ktime exp, now;
        s64 interval_ns;
        u64 overruns;
        ktime new_exp;
    } cases[] = {
        { ktime_set(10, 0), ktime_set(9, 0), 1000000, 0, ktime_set(10, 0) },
        { ktime_set(10, 0), ktime_set(10, 0), 1000000, 1, ktime_set(10, 1000000) },
        { ktime_set(10, 0), ktime_set(10, 500000), 1000000, 1, ktime_set(10, 1000000) },
        { ktime_set(10, 0), ktime_set(10, 1000000), 1000000, 2, ktime_set(10, 2000000) },
        { ktime_set(10, 0), ktime_set(10, 10500000), 1000000, 11, ktime_set(10, 11000000) },
        // An interval of more than 32 bits of nanoseconds.
        { ktime_set(10, 0), ktime_set(22, 0), 5000000000LL, 3, ktime_set(25, 0) },
        // Saturates instead of wrapping.
        { ktime_set(0x7fffffff, 0), ktime_set(0x7fffffff, 0), 2000000000LL, 1,
          ktime_set(0x7fffffff, 0) },
    };
    hrtimer tm;
    for (const auto &c : cases) {
        hrtimer_init(&tm, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
        hrtimer_set_expires_range_ns(&tm, ktime_sub_ns(c.exp, 100000), 100000); // 100 us slack
        u64 o = hrtimer_forward(&tm, c.now, ns_to_ktime(c.interval_ns));
        if (o != c.overruns || tm.expires.tv64 != c.new_exp.tv64)
            xtest_fail(t, __FILE__, __LINE__, "now %d.%09d: %llu overruns, expiry %d.%09d",
                       c.now.tv.sec, c.now.tv.nsec, o, tm.expires.tv.sec, tm.expires.tv.nsec);
        if (c.new_exp.tv.sec != 0x7fffffff)
            XT_EXPECT_EQ(t, ns_between(tm.soft_expires, tm.expires), 100000LL);
    }
    // An interval below the base's resolution steps by the resolution.
    hrtimer_init(&tm, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    hrtimer_set_expires(&tm, ktime_set(5, 0));
    ktime res = tm.base->resolution;
    XT_EXPECT_EQ(t, hrtimer_forward(&tm, ktime_set(5, 0), ktime_set(0, 0)), 1ULL);
    XT_EXPECT_EQ(t, tm.expires.tv64, ktime_add(ktime_set(5, 0), res).tv64);
}

static bool hres_on(void) { return hrtimer_hres_active(); }

static bool hrt_highres(void) {
    return hrt_run_until(hres_on, 200);
}

static u64 jiffies_target;
static bool jiffies_reached(void) { return jiffies_64 >= jiffies_target; }

// The TIMER softirq switches the decrementer to one-shot events for the
// earliest timer; the scheduler tick timer keeps jiffies at one per ms.
static void hrt_switch_to_highres(xtest *t) {
    XT_ASSERT(t, hrt_highres());
    XT_EXPECT(t, tick_cpu_device.evtdev == &decrementer_tick_device);
    XT_EXPECT(t, decrementer_tick_device.event_handler == hrtimer_event_handler);
    XT_EXPECT_EQ(t, tick_in_oneshot_mode(), 1);
    timespec res;
    XT_EXPECT_EQ(t, hrtimer_get_res(CLOCK_MONOTONIC, &res), 0);
    XT_EXPECT(t, res.tv_sec == 0 && res.tv_nsec == 1);
    XT_EXPECT(t, hrtimer_is_queued(tick_sched_timer()));

    jiffies_target = jiffies_64 + 1;
    XT_ASSERT(t, hrt_run_until(jiffies_reached, 10)); // to a tick edge
    u64 j0 = jiffies_64, tb0 = get_tb();
    unsigned long ev0 = hrtimer_cpu_base.nr_events;
    jiffies_target = j0 + 100;
    XT_ASSERT(t, hrt_run_until(jiffies_reached, 150));
    u64 j1 = jiffies_64, tb1 = get_tb();
    XT_EXPECT_EQ(t, j1 - j0, 100ULL);
    s64 dns = (s64)hrt_tb_ns(tb0, tb1) - 100000000;
    XT_EXPECT(t, dns > -100000 && dns < 100000);
    XT_EXPECT(t, hrtimer_cpu_base.nr_events - ev0 >= 100);
}

// Ten periods without an interrupt: the next tick catches jiffies up.
static void hrt_missed_ticks_caught_up(xtest *t) {
    XT_ASSERT(t, hrt_highres());
    jiffies_target = jiffies_64 + 1;
    XT_ASSERT(t, hrt_run_until(jiffies_reached, 10));
    u64 j0 = jiffies_64, tb0 = get_tb();
    while (hrt_tb_ns(tb0, get_tb()) < 10200000) // interrupts are off
        ;
    XT_EXPECT_EQ(t, jiffies_64, j0);
    jiffies_target = j0 + 10;
    u64 tb1 = get_tb();
    XT_ASSERT(t, hrt_run_until(jiffies_reached, 5));
    XT_EXPECT(t, hrt_tb_ns(tb1, get_tb()) < 200000); // at the first event, not tick by tick
    XT_EXPECT(t, jiffies_64 - j0 <= 11);
}

static int n_logged;
static bool logged_n(void) { return hrt_log.n >= n_logged; }

// Timers of both clocks, absolute and relative, started out of order, run
// in the order of their expiries and not before them.
static void hrt_order_both_clocks(xtest *t) {
    XT_ASSERT(t, hrt_highres());
    hrt_log_reset();
    static rec_timer r[5];
    static const struct {
        int id, clock;
        hrtimer_mode mode;
        u32 ms;
    } plan[] = {
        { 3, CLOCK_REALTIME, HRTIMER_MODE_ABS, 3 },  { 5, CLOCK_MONOTONIC, HRTIMER_MODE_REL, 5 },
        { 1, CLOCK_MONOTONIC, HRTIMER_MODE_ABS, 1 }, { 4, CLOCK_REALTIME, HRTIMER_MODE_ABS, 4 },
        { 2, CLOCK_REALTIME, HRTIMER_MODE_REL, 2 },
    };
    ktime due[6];
    {
        irq_off_guard g;
        ktime mono = ktime_get(), real = ktime_get_real();
        for (int i = 0; i < 5; i++) {
            rec_timer_init(&r[i], plan[i].id, plan[i].clock, plan[i].mode, true);
            ktime when = plan[i].mode == HRTIMER_MODE_REL
                             ? ms_after(ktime_set(0, 0), plan[i].ms)
                             : ms_after(plan[i].clock == CLOCK_REALTIME ? real : mono, plan[i].ms);
            due[plan[i].id] = ms_after(mono, plan[i].ms);
            XT_EXPECT_EQ(t, hrtimer_start(&r[i].timer, when, plan[i].mode), 0);
        }
    }
    // A relative real-time timer does not follow the wall clock.
    XT_EXPECT_EQ(t, r[4].timer.base->index, (int)CLOCK_MONOTONIC);
    XT_EXPECT_EQ(t, r[0].timer.base->index, (int)CLOCK_REALTIME);
    s64 rem = ktime_to_ns(hrtimer_get_remaining(&r[1].timer));
    XT_EXPECT(t, rem > 4000000 && rem <= 5000000);

    n_logged = 5;
    XT_ASSERT(t, hrt_run_until(logged_n, 50));
    for (int i = 0; i < 5; i++) {
        XT_EXPECT_EQ(t, hrt_log.id[i], i + 1);
        s64 late = ns_between(due[hrt_log.id[i]], hrt_log.at[i]);
        // Real-time due times were read a moment after the monotonic one.
        if (late < -20000 || late > 500000)
            xtest_fail(t, __FILE__, __LINE__, "timer %d ran %lld ns after its expiry",
                       hrt_log.id[i], late);
    }
    for (auto &x : r)
        XT_EXPECT(t, !hrtimer_active(&x.timer));
}

// Interrupt-safe timers run in the hard interrupt, the others in the
// HRTIMER softirq thread.
static void hrt_irqsafe_and_softirq(xtest *t) {
    XT_ASSERT(t, hrt_highres());
    hrt_log_reset();
    static rec_timer safe, soft;
    rec_timer_init(&safe, 1, CLOCK_MONOTONIC, HRTIMER_MODE_REL, true);
    rec_timer_init(&soft, 2, CLOCK_MONOTONIC, HRTIMER_MODE_REL, false);
    hrtimer_start(&safe.timer, ktime_set(0, 1000000), HRTIMER_MODE_REL);
    hrtimer_start(&soft.timer, ktime_set(0, 2000000), HRTIMER_MODE_REL);
    n_logged = 2;
    XT_ASSERT(t, hrt_run_until(logged_n, 20));
    XT_EXPECT_EQ(t, hrt_log.id[0], 1);
    XT_EXPECT(t, hrt_log.hardirq[0]);
    XT_EXPECT_EQ(t, hrt_log.id[1], 2);
    XT_EXPECT(t, !hrt_log.hardirq[1]);
    XT_EXPECT(t, hrt_log.who[1] == softirq_threads[HRTIMER_SOFTIRQ].tsk);
    XT_EXPECT(t, list_empty(&hrtimer_cpu_base.clock_base[CLOCK_MONOTONIC].expired));
}

// A queued timer is taken out and never runs; a timer whose function runs
// in the softirq thread is waited for.
static rec_timer cancel_q;
static hrtimer cancel_running;
static task_struct *canceller;
static volatile int cb_started, cb_finished, cancel_try, cancel_ret, finished_seen, canceller_done;

static hrtimer_restart slow_fn(hrtimer *h) {
    cb_started = 1;
    wake_up_process(canceller); // higher priority: takes the processor here
    cond_resched_softirq_context();
    cb_finished = 1;
    return HRTIMER_NORESTART;
}

static int canceller_main(void *) {
    sched_setscheduler_kernel(current, SCHED_FIFO, 60);
    set_current_state(TASK_INTERRUPTIBLE);
    while (!cb_started) {
        schedule();
        set_current_state(TASK_INTERRUPTIBLE);
    }
    __set_current_state(TASK_RUNNING);
    cancel_try = hrtimer_try_to_cancel(&cancel_running);
    cancel_ret = hrtimer_cancel(&cancel_running);
    finished_seen = cb_finished;
    canceller_done = 1;
    return 0;
}

static bool canceller_finished(void) { return canceller_done; }

static void hrt_cancel(xtest *t) {
    XT_ASSERT(t, hrt_highres());
    hrt_log_reset();
    rec_timer_init(&cancel_q, 1, CLOCK_MONOTONIC, HRTIMER_MODE_REL, false);
    XT_EXPECT_EQ(t, hrtimer_try_to_cancel(&cancel_q.timer), 0);
    hrtimer_start(&cancel_q.timer, ktime_set(0, 5000000), HRTIMER_MODE_REL);
    // Restarting a queued timer reports that it was queued.
    XT_EXPECT_EQ(t, hrtimer_start(&cancel_q.timer, ktime_set(0, 3000000), HRTIMER_MODE_REL), 1);
    XT_EXPECT_EQ(t, hrtimer_try_to_cancel(&cancel_q.timer), 1);
    XT_EXPECT_EQ(t, cancel_q.timer.state, HRTIMER_STATE_INACTIVE);
    XT_EXPECT_EQ(t, hrtimer_cancel(&cancel_q.timer), 0);
    n_logged = 1;
    XT_EXPECT(t, !hrt_run_until(logged_n, 10));

    cb_started = 0;
    cb_finished = 0;
    cancel_try = 0;
    cancel_ret = 0;
    finished_seen = 0;
    canceller_done = 0;
    canceller = kthread_create(canceller_main, nullptr, "hrt-cancel");
    XT_ASSERT(t, !IS_ERR(canceller));
    wake_up_process(canceller);
    hrtimer_init(&cancel_running, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    cancel_running.function = slow_fn;
    hrtimer_start(&cancel_running, ktime_set(0, 1000000), HRTIMER_MODE_REL);
    XT_ASSERT(t, hrt_run_until(canceller_finished, 20));
    XT_EXPECT_EQ(t, cancel_try, -1);
    XT_EXPECT_EQ(t, cancel_ret, 0);
    XT_EXPECT_EQ(t, finished_seen, 1);
    XT_EXPECT_EQ(t, cancel_running.state, HRTIMER_STATE_INACTIVE);
}

// Already due when started: the softirq is raised and the device set to
// fire at once instead of at the next programmed event.
static void hrt_start_past_expiry(xtest *t) {
    XT_ASSERT(t, hrt_highres());
    hrt_log_reset();
    static rec_timer r;
    rec_timer_init(&r, 1, CLOCK_MONOTONIC, HRTIMER_MODE_ABS, false);
    ktime started;
    {
        irq_off_guard g;
        started = ktime_get();
        hrtimer_start(&r.timer, ktime_sub_ns(started, 1000000), HRTIMER_MODE_ABS);
        XT_EXPECT(t, softirq_pending_mask & (1u << HRTIMER_SOFTIRQ));
    }
    n_logged = 1;
    XT_ASSERT(t, hrt_run_until(logged_n, 10));
    s64 after = ns_between(started, hrt_log.at[0]);
    XT_EXPECT(t, after >= 0 && after < 300000);
}

// A timer function that keeps re-arming itself just ahead of the time it
// takes makes every programming fail: after three tries the interrupt is
// called hung and the device pushed into the future.
static int hang_runs;
static hrtimer_restart hang_fn(hrtimer *h) {
    ktime now = ktime_get();
    if (++hang_runs > 6)
        return HRTIMER_NORESTART;
    hrtimer_set_expires(h, ktime_add_ns(now, 5000));
    while (ns_between(now, ktime_get()) < 30000)
        ;
    return HRTIMER_RESTART;
}

static bool hang_over(void) { return hang_runs > 6 && !hrtimer_cpu_base.hang_detected; }

static void hrt_hang(xtest *t) {
    XT_ASSERT(t, hrt_highres());
    u32 mark = log_mark();
    unsigned long hangs = hrtimer_cpu_base.nr_hangs, retries = hrtimer_cpu_base.nr_retries;
    static hrtimer h;
    hang_runs = 0;
    hrtimer_init(&h, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    h.function = hang_fn;
    h.irqsafe = 1;
    hrtimer_start(&h, ktime_set(0, 500000), HRTIMER_MODE_REL);
    XT_ASSERT(t, hrt_run_until(hang_over, 50));
    XT_EXPECT_EQ(t, hang_runs, 7);
    XT_EXPECT(t, hrtimer_cpu_base.nr_hangs - hangs >= 1);
    XT_EXPECT(t, hrtimer_cpu_base.nr_retries - retries >= 3);
    XT_EXPECT(t, ktime_to_ns(hrtimer_cpu_base.max_hang_time) >= 60000);
    XT_EXPECT(t, log_contains(mark, "hrtimer: interrupt took "));
    // The tick goes on.
    jiffies_target = jiffies_64 + 5;
    XT_EXPECT(t, hrt_run_until(jiffies_reached, 10));
}

// A 2.5 ms nanosleep ends within the decrementer's resolution plus the
// wake-up, not at a tick.
static void sleep_2_5ms_body(xtest *t) {
    for (int i = 0; i < 3; i++) {
        timespec req = { 0, 2500000 };
        u64 tb0 = get_tb();
        XT_EXPECT_EQ(t, sys_nanosleep(&req, nullptr), 0L);
        u64 ns = hrt_tb_ns(tb0, get_tb());
        if (ns < 2500000 || ns > 2600000)
            xtest_fail(t, __FILE__, __LINE__, "2.5 ms sleep took %llu ns", ns);
    }
}

static void hrt_sleep_accuracy(xtest *t) {
    XT_ASSERT(t, hrt_highres());
    hrt_run_in_thread(sleep_2_5ms_body, t, 50);
}

// msleep(100) on the wheel and a 100 ms nanosleep wake after 100 ms, by
// jiffies and by the monotonic clock, within a tick (in low-resolution
// mode the nanosleep ends at the first tick after its expiry).
static s64 nanosleep_late_max;
static u64 nanosleep_jiffies_max;

static void sleep_100ms_body(xtest *t) {
    u64 j0 = jiffies_64;
    ktime k0 = ktime_get();
    msleep(100); // 101 jiffies: at least 100 whole ones
    u64 dj = jiffies_64 - j0;
    s64 dk = ns_between(k0, ktime_get());
    if (dj < 100 || dj > 102 || dk < 99000000 || dk > 102000000)
        xtest_fail(t, __FILE__, __LINE__, "msleep(100): %llu jiffies, %lld ns", dj, dk);

    timespec req = { 0, 100000000 };
    j0 = jiffies_64;
    k0 = ktime_get();
    XT_EXPECT_EQ(t, sys_nanosleep(&req, nullptr), 0L);
    dj = jiffies_64 - j0;
    dk = ns_between(k0, ktime_get());
    if (dj < 99 || dj > nanosleep_jiffies_max || dk < 100000000 || dk > 100000000 + nanosleep_late_max)
        xtest_fail(t, __FILE__, __LINE__, "nanosleep 100 ms: %llu jiffies, %lld ns", dj, dk);
}

static void hrt_sleep_100ms(xtest *t) {
    XT_ASSERT(t, hrt_highres());
    nanosleep_late_max = 500000;
    nanosleep_jiffies_max = 101;
    hrt_run_in_thread(sleep_100ms_body, t, 400);
}

// Setting the wall clock forward runs a real-time timer that became due;
// setting it back delays one; monotonic timers keep their time.
static void hrt_wall_clock_set(xtest *t) {
    XT_ASSERT(t, hrt_highres());
    hrt_log_reset();
    static rec_timer real, mono, late;
    rec_timer_init(&real, 1, CLOCK_REALTIME, HRTIMER_MODE_ABS, true);
    rec_timer_init(&mono, 2, CLOCK_MONOTONIC, HRTIMER_MODE_ABS, true);
    rec_timer_init(&late, 3, CLOCK_REALTIME, HRTIMER_MODE_ABS, true);
    ktime mono0, set_at;
    {
        irq_off_guard g;
        mono0 = ktime_get();
        hrtimer_start(&real.timer, ms_after(ktime_get_real(), 50), HRTIMER_MODE_ABS);
        hrtimer_start(&mono.timer, ms_after(mono0, 50), HRTIMER_MODE_ABS);
        timespec now;
        getnstimeofday(&now);
        now.tv_sec += 10;
        set_at = ktime_get();
        XT_EXPECT_EQ(t, do_settimeofday(&now), 0);
    }
    n_logged = 1;
    XT_ASSERT(t, hrt_run_until(logged_n, 10));
    XT_EXPECT_EQ(t, hrt_log.id[0], 1);
    XT_EXPECT(t, ns_between(set_at, hrt_log.at[0]) < 1000000);
    XT_EXPECT(t, hrtimer_is_queued(&mono.timer));
    n_logged = 2;
    XT_ASSERT(t, hrt_run_until(logged_n, 80));
    XT_EXPECT_EQ(t, hrt_log.id[1], 2);
    s64 late_ns = ns_between(ms_after(mono0, 50), hrt_log.at[1]);
    XT_EXPECT(t, late_ns >= 0 && late_ns < 500000);

    // Back by 1 s: a real-time timer 20 ms ahead now lies 1 s ahead.
    {
        irq_off_guard g;
        hrtimer_start(&late.timer, ms_after(ktime_get_real(), 20), HRTIMER_MODE_ABS);
        timespec now;
        getnstimeofday(&now);
        now.tv_sec -= 1;
        XT_EXPECT_EQ(t, do_settimeofday(&now), 0);
    }
    n_logged = 3;
    XT_EXPECT(t, !hrt_run_until(logged_n, 40));
    s64 rem = ktime_to_ns(hrtimer_get_remaining(&late.timer));
    XT_EXPECT(t, rem > 900000000 && rem < 1000000000);
    XT_EXPECT_EQ(t, hrtimer_cancel(&late.timer), 1);
    irq_off_guard g;
    timespec now;
    getnstimeofday(&now);
    now.tv_sec -= 9; // where it was
    do_settimeofday(&now);
}

// nanosleep's argument checks, the signal path with the remaining time and
// the restart block, and schedule_hrtimeout's special times.
static task_struct *sleeper_task;
static volatile int sleeper_phase;

static void signal_body(xtest *t) {
    signal_catch_guard caught; // the boot task's SIGUSR1 must not end the thread
    static const timespec bad[] = { { 0, 1000000000 }, { -1, 0 }, { 0, -1 } };
    for (const auto &b : bad) {
        timespec req = b;
        XT_EXPECT_EQ(t, sys_nanosleep(&req, nullptr), (long)-EINVAL);
    }

    sleeper_task = current;
    timespec req = { 0, 50000000 }, rem = { -1, -1 };
    sleeper_phase = 1;
    ktime k0 = ktime_get();
    long ret = sys_nanosleep(&req, &rem);
    XT_EXPECT_EQ(t, ret, (long)-ERESTART_RESTARTBLOCK);
    s64 rem_ns = (s64)rem.tv_sec * NSEC_PER_SEC + rem.tv_nsec;
    XT_EXPECT(t, rem_ns > 30000000 && rem_ns < 50000000);
    restart_block *rb = &current_thread_info()->restart;
    XT_EXPECT(t, rb->fn == hrtimer_nanosleep_resume);
    XT_EXPECT_EQ(t, rb->arg[0], (unsigned long)CLOCK_MONOTONIC);
    siginfo info;
    XT_EXPECT_EQ(t, take_signal(current, &info), (int)SIGUSR1);
    // The restart sleeps to the first request's end.
    XT_EXPECT_EQ(t, rb->fn(rb), 0L);
    s64 total = ns_between(k0, ktime_get());
    XT_EXPECT(t, total >= 50000000 && total < 51000000);

    ktime zero = ktime_set(0, 0);
    set_current_state(TASK_INTERRUPTIBLE);
    XT_EXPECT_EQ(t, schedule_hrtimeout(&zero, HRTIMER_MODE_REL), 0);
    XT_EXPECT_EQ(t, current->state, 0L);
    ktime two_ms = ktime_set(0, 2000000);
    k0 = ktime_get();
    set_current_state(TASK_INTERRUPTIBLE);
    XT_EXPECT_EQ(t, schedule_hrtimeout(&two_ms, HRTIMER_MODE_REL), 0);
    XT_EXPECT(t, ns_between(k0, ktime_get()) >= 2000000);
    sleeper_phase = 2;
    set_current_state(TASK_INTERRUPTIBLE);
    XT_EXPECT_EQ(t, schedule_hrtimeout(nullptr, HRTIMER_MODE_REL), -EINTR);
    sleeper_phase = 3;
}

static bool sleeper_asleep(void) {
    return sleeper_phase && sleeper_task && sleeper_task->state == TASK_INTERRUPTIBLE;
}

static bool case_over(void) { return sleeper_phase == 3; }

static void hrt_nanosleep_signal(xtest *t) {
    XT_ASSERT(t, hrt_highres());
    sleeper_phase = 0;
    sleeper_task = nullptr;
    static xtest *tt;
    tt = t;
    // The case thread is started by hand here: the boot task signals it
    // and wakes it in between.
    task_struct *p = kthread_create([](void *) -> int { signal_body(tt); return 0; }, nullptr,
                                    "hrt-signal");
    XT_ASSERT(t, !IS_ERR(p));
    wake_up_process(p);
    XT_ASSERT(t, hrt_run_until(sleeper_asleep, 20));
    jiffies_target = jiffies_64 + 10;
    hrt_run_until(jiffies_reached, 20);
    {
        irq_off_guard g;
        force_sig(SIGUSR1, p);
        wake_up_process(p);
    }
    static int phase;
    phase = 2;
    XT_ASSERT(t, hrt_run_until([] { return sleeper_phase == phase && sleeper_asleep(); }, 200));
    jiffies_target = jiffies_64 + 5;
    hrt_run_until(jiffies_reached, 20);
    XT_EXPECT_EQ(t, sleeper_phase, 2); // still asleep without a timer
    wake_up_process(p);
    XT_EXPECT(t, hrt_run_until(case_over, 20));
}

XTEST_SUITE(hrtimer, XTEST_CASE(hrt_ktime_arith), XTEST_CASE(hrt_forward),
            XTEST_CASE(hrt_switch_to_highres), XTEST_CASE(hrt_missed_ticks_caught_up),
            XTEST_CASE(hrt_order_both_clocks),
            XTEST_CASE(hrt_irqsafe_and_softirq), XTEST_CASE(hrt_cancel),
            XTEST_CASE(hrt_start_past_expiry), XTEST_CASE(hrt_hang), XTEST_CASE(hrt_sleep_accuracy),
            XTEST_CASE(hrt_sleep_100ms), XTEST_CASE(hrt_wall_clock_set),
            XTEST_CASE(hrt_nanosleep_signal));

// Booted with "highres=off": the periodic tick stays and runs the timers.
static void lowres_stays_periodic(xtest *t) {
    XT_EXPECT_EQ(t, hrtimer_hres_enabled, 0);
    jiffies_target = jiffies_64 + 20;
    XT_ASSERT(t, hrt_run_until(jiffies_reached, 40));
    XT_EXPECT_EQ(t, hrtimer_hres_active(), 0);
    XT_EXPECT(t, decrementer_tick_device.event_handler == tick_periodic_handler);
    timespec res;
    hrtimer_get_res(CLOCK_REALTIME, &res);
    XT_EXPECT(t, res.tv_sec == 0 && res.tv_nsec == 1000000);
}

static void lowres_timers_run_from_tick(xtest *t) {
    hrt_log_reset();
    static rec_timer a, b, c;
    rec_timer_init(&a, 1, CLOCK_MONOTONIC, HRTIMER_MODE_REL, true);
    rec_timer_init(&b, 2, CLOCK_REALTIME, HRTIMER_MODE_ABS, false);
    rec_timer_init(&c, 3, CLOCK_MONOTONIC, HRTIMER_MODE_REL, false);
    ktime mono0;
    {
        irq_off_guard g;
        mono0 = ktime_get();
        hrtimer_start(&c.timer, ktime_set(0, 5200000), HRTIMER_MODE_REL);
        hrtimer_start(&a.timer, ktime_set(0, 1500000), HRTIMER_MODE_REL);
        hrtimer_start(&b.timer, ms_after(ktime_get_real(), 3), HRTIMER_MODE_ABS);
    }
    n_logged = 3;
    XT_ASSERT(t, hrt_run_until(logged_n, 30));
    static const u32 due_us[] = { 1500, 3000, 5200 };
    for (int i = 0; i < 3; i++) {
        XT_EXPECT_EQ(t, hrt_log.id[i], i + 1);
        s64 late = ns_between(ktime_add_ns(mono0, due_us[i] * 1000ULL), hrt_log.at[i]);
        // Found at the first tick after the expiry.
        if (late < 0 || late > 2100000)
            xtest_fail(t, __FILE__, __LINE__, "timer %d ran %lld ns late", i + 1, late);
    }
    XT_EXPECT(t, hrt_log.hardirq[0]);
    XT_EXPECT(t, hrt_log.who[1] == softirq_threads[HRTIMER_SOFTIRQ].tsk);
    XT_EXPECT(t, hrt_log.who[2] == softirq_threads[HRTIMER_SOFTIRQ].tsk);
}

// A relative timer gets one resolution (a tick) added: a sleep that starts
// just after a tick, as after msleep, ends at the second tick past 100 ms.
static void lowres_sleep_100ms(xtest *t) {
    nanosleep_late_max = 2100000;
    nanosleep_jiffies_max = 102;
    hrt_run_in_thread(sleep_100ms_body, t, 400);
}

XTEST_SUITE_BOOT(hrtimer_lowres, XTEST_CASE(lowres_stays_periodic), XTEST_CASE(lowres_timers_run_from_tick),
            XTEST_CASE(lowres_sleep_100ms));
