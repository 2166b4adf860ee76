// The timer wheel: timers fire on the jiffy they are due across every
// level and its cascades, mod_timer/del_timer results and races with a
// running timer function, rounding and conversions, sleeping.
#include "wheel_fixture.h"
#include <tests/kernel/framework/log_text.h>

#include <xumel/string.h>
#include <kernel/time/tick_internal.h>

// The jiffy the wheel is processing while a timer function runs. The
// board's own tick may move jiffies on meanwhile; this does not move.
// The wheel's state as the suite reads it, without the wheel's lock.
static unsigned long wheel_time(void)
    NO_THREAD_SAFETY_ANALYSIS { return boot_timer_wheel.timer_jiffies; }
static timer_list *wheel_running(void)
    NO_THREAD_SAFETY_ANALYSIS { return boot_timer_wheel.running_timer; }
static unsigned long processed_jiffy(void) { return wheel_time() - 1; }

struct fired_rec {
    unsigned long at; // the processed jiffy when the function ran
    int count;
};

static void record_fire(unsigned long data) {
    fired_rec *r = (fired_rec *)data;
    r->at = processed_jiffy();
    r->count++;
}

static void arm(timer_list *t, fired_rec *r, unsigned long expires) {
    *r = {};
    setup_timer(t, record_fire, (unsigned long)r);
    mod_timer(t, expires);
}

// Brings the wheel up to date so that a case starts from the present.
static void wheel_sync(void) { wheel_test_advance(0); }

// Each timer runs while the wheel processes exactly its expiry, through
// every level and the cascades between them (the 32-bit jiffies wrap
// included: it comes 300 s after boot).
static void wheel_fires_on_time_at_every_level(xtest *t) {
    wheel_sync();
    static const unsigned long dist[] = {
        1, 2, 255, 256, 257, 16383, 16384, 16385, (1ul << 20) - 1, 1ul << 20,
        (1ul << 20) + 1, (1ul << 26) - 1, 1ul << 26, (1ul << 26) + 300,
    };
    constexpr int n = ARRAY_SIZE(dist);
    static timer_list timers[n];
    static fired_rec recs[n];
    unsigned long now = jiffies;
    for (int i = 0; i < n; i++)
        arm(&timers[i], &recs[i], now + dist[i]);

    // Half-way first: the later timers must still be waiting.
    wheel_test_advance((1ul << 20) - 2);
    for (int i = 0; i < n; i++) {
        if (dist[i] <= (1ul << 20) - 2)
            XT_EXPECT_EQ(t, recs[i].count, 1);
        else if (dist[i] > 1ul << 21) // beyond the board's own ticks meanwhile
            XT_EXPECT_EQ(t, recs[i].count, 0);
    }
    wheel_test_advance(dist[n - 1]);
    for (int i = 0; i < n; i++) {
        XT_EXPECT_EQ(t, recs[i].count, 1);
        XT_EXPECT_EQ(t, recs[i].at, now + dist[i]);
        XT_EXPECT(t, !timer_pending(&timers[i]));
        XT_EXPECT(t, timers[i].entry.prev == TIMER_LIST_POISON);
    }
}

// Timers due at once, or already in the past, run at the next pass in the
// order they were added.
static int order_log[8];
static unsigned long order_at[8];
static int order_n;
static void record_order(unsigned long data) {
    if (order_n < 8) {
        order_at[order_n] = processed_jiffy();
        order_log[order_n++] = (int)data;
    }
}

static void wheel_past_and_equal_expiry_order(xtest *t) {
    wheel_sync();
    static timer_list tl[4];
    order_n = 0;
    unsigned long now = jiffies;
    unsigned long next = wheel_time(); // the next pass
    const unsigned long exp[] = { now - 1000, now + 3, now - 1, now + 3 };
    for (int i = 0; i < 4; i++) {
        setup_timer(&tl[i], record_order, i);
        mod_timer(&tl[i], exp[i]);
    }
    wheel_test_advance(5);
    XT_ASSERT(t, order_n == 4);
    const int want[] = { 0, 2, 1, 3 };
    const unsigned long want_at[] = { next, next, now + 3, now + 3 };
    for (int i = 0; i < 4; i++) {
        XT_EXPECT_EQ(t, order_log[i], want[i]);
        XT_EXPECT_EQ(t, order_at[i], want_at[i]);
    }
}

static void wheel_mod_and_del_results(xtest *t) {
    wheel_sync();
    timer_list tm;
    fired_rec r = {};
    setup_timer(&tm, record_fire, (unsigned long)&r);
    unsigned long now = jiffies;

    XT_EXPECT_EQ(t, del_timer(&tm), 0);
    XT_EXPECT_EQ(t, mod_timer_pending(&tm, now + 5), 0);
    XT_EXPECT(t, !timer_pending(&tm));
    XT_EXPECT_EQ(t, mod_timer(&tm, now + 10), 0);
    XT_EXPECT(t, timer_pending(&tm));
    XT_EXPECT_EQ(t, mod_timer(&tm, now + 10), 1); // same expiry
    XT_EXPECT_EQ(t, tm.expires, now + 10);
    XT_EXPECT_EQ(t, mod_timer_pending(&tm, now + 300), 1);
    XT_EXPECT_EQ(t, tm.expires, now + 300);
    XT_EXPECT_EQ(t, mod_timer(&tm, now + 4), 1); // from level 2 back to level 1

    wheel_test_advance(20);
    XT_EXPECT_EQ(t, r.count, 1);
    XT_EXPECT_EQ(t, r.at, now + 4);
    XT_EXPECT_EQ(t, mod_timer_pending(&tm, now + 30), 0);
    XT_EXPECT(t, !timer_pending(&tm));
    XT_EXPECT_EQ(t, del_timer(&tm), 0);

    // A deleted timer is left not pending and never runs.
    XT_EXPECT_EQ(t, mod_timer(&tm, jiffies + 6), 0);
    XT_EXPECT_EQ(t, del_timer(&tm), 1);
    XT_EXPECT(t, !timer_pending(&tm));
    XT_EXPECT(t, tm.entry.prev == TIMER_LIST_POISON);
    XT_EXPECT_EQ(t, del_timer_sync(&tm), 0);
    XT_EXPECT_EQ(t, mod_timer(&tm, jiffies + 6), 0);
    XT_EXPECT_EQ(t, del_timer_sync(&tm), 1);
    wheel_test_advance(10);
    XT_EXPECT_EQ(t, r.count, 1);

    // Its own expiry, long past: the next pass runs it.
    unsigned long next = wheel_time();
    add_timer(&tm);
    wheel_test_advance(1);
    XT_EXPECT_EQ(t, r.count, 2);
    XT_EXPECT_EQ(t, r.at, next);

    timer_list d;
    init_timer_deferrable(&d);
    d.function = record_fire;
    d.data = (unsigned long)&r;
    unsigned long e = jiffies + 2;
    XT_EXPECT_EQ(t, mod_timer(&d, e), 0);
    wheel_test_advance(2);
    XT_EXPECT_EQ(t, r.count, 3);
    XT_EXPECT_EQ(t, r.at, e);
}

// While its function runs a timer is not pending and is the running one:
// try_to_del_timer_sync answers -1, and the function may re-add it.
struct race_rec {
    timer_list timer;
    timer_list other;
    int runs;
    int pending_inside;
    int try_del_inside;
    int del_other;
    int pending_after_readd;
    unsigned long at[3];
};

static void race_fn(unsigned long data) {
    race_rec *r = (race_rec *)data;
    r->at[r->runs++] = processed_jiffy();
    r->pending_inside |= timer_pending(&r->timer);
    if (r->runs == 1) {
        r->try_del_inside = try_to_del_timer_sync(&r->timer);
        r->del_other = del_timer(&r->other);
    }
    if (r->runs < 3) {
        mod_timer(&r->timer, r->timer.expires + 1);
        r->pending_after_readd = timer_pending(&r->timer);
    }
}

static void wheel_running_timer_races(xtest *t) {
    wheel_sync();
    static race_rec r;
    r = {};
    fired_rec other_fired = {};
    setup_timer(&r.timer, race_fn, (unsigned long)&r);
    setup_timer(&r.other, record_fire, (unsigned long)&other_fired);
    unsigned long e = jiffies + 1;
    // Same jiffy, queued after: still pending when race_fn deletes it.
    mod_timer(&r.timer, e);
    mod_timer(&r.other, e);

    wheel_test_advance(5);
    XT_ASSERT(t, r.runs == 3);
    XT_EXPECT_EQ(t, r.pending_inside, 0);
    XT_EXPECT_EQ(t, r.try_del_inside, -1);
    XT_EXPECT_EQ(t, r.del_other, 1);
    XT_EXPECT_EQ(t, r.pending_after_readd, 1);
    XT_EXPECT_EQ(t, other_fired.count, 0);
    for (int i = 0; i < 3; i++)
        XT_EXPECT_EQ(t, r.at[i], e + i);
    XT_EXPECT(t, !timer_pending(&r.timer));
    // Outside its function the timer is not running any more.
    XT_EXPECT_EQ(t, try_to_del_timer_sync(&r.timer), 0);
    XT_EXPECT(t, wheel_running() == nullptr);
}

static void bad_preempt_fn(unsigned long data) { current_thread_info()->preempt_count += 1; }

static void wheel_repairs_unbalanced_preempt_count(xtest *t) {
    wheel_sync();
    timer_list tm;
    setup_timer(&tm, bad_preempt_fn, 0);
    s32 before = current_thread_info()->preempt_count;
    u32 mark = log_mark();
    mod_timer(&tm, jiffies + 1);
    wheel_test_advance(1);
    XT_EXPECT_EQ(t, current_thread_info()->preempt_count, before);
    XT_EXPECT(t, log_contains(mark, "BUG: unbalanced timer-handler preempt count in "
                                    "bad_preempt_fn+0x0/0x"));
    XT_EXPECT(t, log_contains(mark, "entered with 00000000, exited with 00000001.\n"));
}

static void wheel_rounding(xtest *t) {
    unsigned long k = jiffies / 1000 + 10;
    unsigned long base = 1000 * k;
    const struct {
        unsigned long (*fn)(unsigned long j, int cpu);
        unsigned long j;
        int cpu;
        unsigned long want;
    } cases[] = {
        { __round_jiffies, base + 249, 0, base },
        { __round_jiffies, base + 250, 0, base + 1000 },
        { __round_jiffies, base, 0, base },
        { __round_jiffies, base + 999, 0, base + 1000 },
        { __round_jiffies, base + 246, 1, base - 3 },   // cpu 1 rounds 3 jiffies earlier
        { __round_jiffies, base + 247, 1, base + 997 },
        { __round_jiffies_up, base + 1, 0, base + 1000 },
        { __round_jiffies_up, base + 249, 0, base + 1000 },
        { __round_jiffies_up, base, 0, base + 1000 },
        // At or before now: unchanged.
        { __round_jiffies, jiffies - jiffies % 1000 + 100, 0, jiffies - jiffies % 1000 + 100 },
        { __round_jiffies, jiffies - 5000, 0, jiffies - 5000 },
    };
    for (const auto &c : cases)
        XT_EXPECT_EQ(t, c.fn(c.j, c.cpu), c.want);
    XT_EXPECT_EQ(t, round_jiffies(base + 249), base);
    XT_EXPECT_EQ(t, round_jiffies_up(base + 249), base + 1000);

    unsigned long rel = round_jiffies_relative(5000);
    XT_EXPECT_EQ(t, (jiffies + rel) % 1000, 0ul);
    XT_EXPECT(t, rel + 250 > 5000 && rel < 5000 + 1000);
    unsigned long up = round_jiffies_up_relative(1);
    XT_EXPECT_EQ(t, (jiffies + up) % 1000, 0ul);
    XT_EXPECT(t, up >= 1 && up <= 1000);
}

static void wheel_conversions(xtest *t) {
    const struct {
        unsigned long got, want;
    } cases[] = {
        { msecs_to_jiffies(0), 0 },
        { msecs_to_jiffies(1234), 1234 },
        { msecs_to_jiffies(0x7fffffff), 0x7fffffff },
        { msecs_to_jiffies((unsigned)-1), 0x3ffffffe },
        { usecs_to_jiffies(0), 0 },
        { usecs_to_jiffies(1), 1 },
        { usecs_to_jiffies(1000), 1 },
        { usecs_to_jiffies(1001), 2 },
        { usecs_to_jiffies(0xfffff830u), 0x418936 },
        { usecs_to_jiffies(0xfffff831u), 0x3ffffffe },
        { jiffies_to_msecs(77), 77 },
        { jiffies_to_usecs(77), 77000 },
        { jiffies_to_usecs(5000000), 5000000u * 1000u },
    };
    for (const auto &c : cases)
        XT_EXPECT_EQ(t, c.got, c.want);
}

// Sleeps with the boot task ticking for the timer interrupt: the TIMER
// softirq runs in its thread and the sleeper's timer wakes it.
static task_struct *early_waker_target;
static void wake_target(unsigned long) { wake_up_process(early_waker_target); }

static void sleeps_body(xtest *t) {
    unsigned long j0 = jiffies;
    msleep(1);
    XT_EXPECT(t, jiffies - j0 >= 2);

    j0 = jiffies;
    XT_EXPECT_EQ(t, schedule_timeout_uninterruptible(5), 0);
    XT_EXPECT(t, jiffies - j0 >= 5);

    // Woken early by another timer: the rest of the timeout comes back.
    timer_list waker;
    early_waker_target = current;
    setup_timer(&waker, wake_target, 0);
    mod_timer(&waker, jiffies + 3);
    j0 = jiffies;
    long left = schedule_timeout_interruptible(1000);
    XT_EXPECT(t, left > 0 && left <= 1000 - 3);
    XT_EXPECT_EQ(t, (unsigned long)left, j0 + 1000 - jiffies);
    del_timer_sync(&waker);

    u32 mark = log_mark();
    current->state = TASK_INTERRUPTIBLE;
    XT_EXPECT_EQ(t, schedule_timeout(-1), 0);
    XT_EXPECT_EQ(t, current->state, TASK_RUNNING);
    XT_EXPECT(t, log_contains(mark, "schedule_timeout: wrong timeout value ffffffff\n"));
}

static void wheel_sleeps(xtest *t) {
    wheel_sync();
    wheel_run_in_thread(sleeps_body, t);
}

XTEST_SUITE(timer_wheel,
            XTEST_CASE(wheel_fires_on_time_at_every_level),
            XTEST_CASE(wheel_past_and_equal_expiry_order),
            XTEST_CASE(wheel_mod_and_del_results),
            XTEST_CASE(wheel_running_timer_races),
            XTEST_CASE(wheel_repairs_unbalanced_preempt_count),
            XTEST_CASE(wheel_rounding),
            XTEST_CASE(wheel_conversions),
            XTEST_CASE(wheel_sleeps));
