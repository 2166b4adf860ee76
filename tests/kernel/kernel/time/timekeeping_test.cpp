// Timekeeping: reads never go backwards across ticks, setting the time moves
// wall time only, and one accumulation catches up a long gap.
#include <arch/powerpc/kernel/time_internal.h>
#include <asm/reg.h>
#include <asm/time.h>
#include <kernel/time/tick_internal.h>
#include <xumel/clocksource.h>
#include <xumel/errno.h>
#include <xumel/irqflags.h>
#include <xumel/jiffies.h>
#include <xumel/time.h>
#include <tests/kernel/framework/xtest.h>

#include "time_fixture.h"

static bool ts_before(const timespec &a, const timespec &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

static s64 ts_ns(const timespec &a) { return (s64)a.tv_sec * NSEC_PER_SEC + a.tv_nsec; }

// Every reader against its previous value while the tick accumulates.
static void tk_never_backwards(xtest *t) {
    unsigned long j0 = jiffies;
    ktime k_prev = ktime_get();
    timespec wall_prev, raw_prev, mono_prev;
    getnstimeofday(&wall_prev);
    getrawmonotonic(&raw_prev);
    ktime_get_ts(&mono_prev);
    int bad = 0;
    local_irq_enable();
    for (int i = 0; i < 100000 && !bad; i++) {
        ktime k = ktime_get();
        timespec wall, raw, mono;
        getnstimeofday(&wall);
        getrawmonotonic(&raw);
        ktime_get_ts(&mono);
        int why = (k.tv64 < k_prev.tv64) | ts_before(wall, wall_prev) << 1 |
                  ts_before(raw, raw_prev) << 2 | ts_before(mono, mono_prev) << 3 |
                  ((u32)wall.tv_nsec >= (u32)NSEC_PER_SEC) << 4 |
                  ((u32)mono.tv_nsec >= (u32)NSEC_PER_SEC) << 5;
        if (why) {
            bad = why;
            xtest_fail(t, __FILE__, __LINE__, "read %d: %x k %lld/%lld wall %d.%09d/%d.%09d raw %d.%09d/%d.%09d mono %d.%09d/%d.%09d",
                       i, why, ktime_to_ns(k_prev), ktime_to_ns(k), wall_prev.tv_sec, wall_prev.tv_nsec, wall.tv_sec, wall.tv_nsec,
                       raw_prev.tv_sec, raw_prev.tv_nsec, raw.tv_sec, raw.tv_nsec, mono_prev.tv_sec, mono_prev.tv_nsec, mono.tv_sec, mono.tv_nsec);
        }
        k_prev = k;
        wall_prev = wall;
        raw_prev = raw;
        mono_prev = mono;
    }
    local_irq_disable();
    XT_EXPECT_EQ(t, bad, 0);
    XT_EXPECT(t, jiffies - j0 >= 5); // the loop spanned several ticks
}

static void tk_settimeofday(xtest *t) {
    static const struct {
        s32 nsec;
        int result;
    } cases[] = { { 1000000000, -EINVAL }, { -1, -EINVAL }, { 999999999, 0 }, { 0, 0 } };
    for (const auto &c : cases) {
        timespec raw0, raw1, mono0, mono1, now, wall;
        getrawmonotonic(&raw0);
        ktime_get_ts(&mono0);
        getnstimeofday(&now);
        timespec set = { 1000000000, c.nsec };
        XT_EXPECT_EQ(t, do_settimeofday(&set), c.result);
        getnstimeofday(&wall);
        ktime_get_ts(&mono1);
        getrawmonotonic(&raw1);
        if (c.result == 0) {
            s64 d = ts_ns(wall) - ts_ns(set);
            XT_EXPECT(t, d >= 0 && d < 1000000);
            // The coarse time is the set time until the next tick.
            XT_EXPECT_EQ(t, (s64)get_seconds(), (s64)set.tv_sec);
        } else {
            s64 d = ts_ns(wall) - ts_ns(now);
            XT_EXPECT(t, d >= 0 && d < 1000000); // unchanged
        }
        // Monotonic and raw time run on without a jump.
        s64 dm = ts_ns(mono1) - ts_ns(mono0), dr = ts_ns(raw1) - ts_ns(raw0);
        XT_EXPECT(t, dm >= 0 && dm < 1000000);
        XT_EXPECT(t, dr >= 0 && dr < 1000000);
    }
}

// 4097 intervals and a bit, beyond the 2048-interval chunk cap, in one call.
static void tk_long_gap(xtest *t) {
    static clocksource fake;
    fake.cs_name = "fake_counter";
    fake.cs_rating = 900;
    fake.cs_read = fake_counter_read;
    fake.cs_mask = ~0ULL;
    fake.cs_mult = timebase_clocksource.cs_mult;
    fake.cs_shift = timebase_clocksource.cs_shift;
    fake_counter = 1ULL << 40;
    clocksource_register(&fake);
    XT_ASSERT(t, clocksource_current == &fake);

    irq_off_guard g;
    timespec wall0 = tk_wall, raw0 = tk_raw;
    u64 last0 = fake.cs_last_cycles;
    fake_counter = last0 + 4097ULL * 400000 + 1234;
    {
        time_write_guard w(&time_seqlock);
        wall_time_advance();
    }
    XT_EXPECT_EQ(t, fake.cs_last_cycles - last0, 4097ULL * 400000);
    XT_EXPECT_EQ(t, ts_ns(tk_raw) - ts_ns(raw0), 4097LL * 1000000);
    s64 d = ts_ns(tk_wall) - ts_ns(wall0);
    XT_EXPECT(t, d >= 4097LL * 1000000 && d <= 4097LL * 1000000 + 2);
    XT_EXPECT_EQ(t, tk_wall.tv_sec - wall0.tv_sec, (ts_ns(wall0) % NSEC_PER_SEC + d) / NSEC_PER_SEC);
    // The coarse time adds the 1234 cycles left over.
    s64 c = ts_ns(tk_wall_coarse) - ts_ns(tk_wall);
    XT_EXPECT(t, c >= 3084 && c <= 3085);
    clocksource_unregister(&fake);
}

// A reader seconds after the last accumulation carries the seconds itself:
// a few seconds, the most the 32-bit division of the shifted sum takes, and
// beyond it; below three seconds by the carries. The monotonic readers, a
// new task's start times among them, add the same gap.
static void tk_reader_long_gap(xtest *t) {
    static clocksource fake;
    fake.cs_name = "fake_counter";
    fake.cs_rating = 900;
    fake.cs_read = fake_counter_read;
    fake.cs_mask = ~0ULL;
    fake.cs_mult = 1u << 20; // a cycle a nanosecond
    fake.cs_shift = 20;
    fake_counter = 1ULL << 40;
    clocksource_register(&fake);
    XT_ASSERT(t, clocksource_current == &fake);

    static const u64 gaps[] = { 7, 2ULL * NSEC_PER_SEC - 1, 3ULL * NSEC_PER_SEC + 7,
                                5ULL * NSEC_PER_SEC + 123456789,
                                (1ULL << 41) - 1, (1ULL << 41) + 999999999ULL,
                                (1ULL << 43) + 5 };
    irq_off_guard g;
    u64 last = fake.cs_last_cycles;
    // A time asleep whose nanoseconds carry into the boot-based seconds.
    timespec slept = tk_sleep_total;
    tk_sleep_total = { 5, (s32)NSEC_PER_SEC - 1 };
    timekeeping_bases_update();
    for (u64 gap : gaps) {
        timespec raw0 = tk_raw;
        fake_counter = last + gap;
        timespec now;
        getrawmonotonic(&now);
        XT_EXPECT(t, (u32)now.tv_nsec < (u32)NSEC_PER_SEC);
        XT_EXPECT_EQ(t, ts_ns(now) - ts_ns(raw0), (s64)gap);
        s64 mono = ts_ns(tk_wall) + ts_ns(tk_mono_offset) + (s64)gap;
        timespec m, start, boot;
        ktime_get_ts(&m);
        task_start_times_read(&start, &boot);
        XT_EXPECT(t, (u32)m.tv_nsec < (u32)NSEC_PER_SEC && (u32)start.tv_nsec < (u32)NSEC_PER_SEC &&
                         (u32)boot.tv_nsec < (u32)NSEC_PER_SEC);
        XT_EXPECT_EQ(t, ts_ns(m), mono);
        XT_EXPECT_EQ(t, ts_ns(start), mono);
        XT_EXPECT_EQ(t, ts_ns(boot) - ts_ns(start), 6 * (s64)NSEC_PER_SEC - 1);
    }
    tk_sleep_total = slept;
    timekeeping_bases_update();
    fake_counter = last;
    clocksource_unregister(&fake);
}

// A new task's start times on the time base, whose usual read is taken in
// line: gaps since the last accumulation on either side of 2^31 ns and of
// 2^32 cycles, the longer ones taken the general way. Each lies between two
// monotonic reads around it, and the boot-based one carries the time asleep.
static void tk_start_times_time_base(xtest *t) {
    XT_ASSERT(t, clocksource_current == &timebase_clocksource);
    irq_off_guard g;
    // The cycles whose nanoseconds reach 2^31.
    const u64 at31 = ((1ULL << 31 << timekeeping.ns_shift) + timekeeping.adjusted_mult - 1) /
                     timekeeping.adjusted_mult;
    const u64 gaps[] = { 0, 125000, at31 - 1, at31, 1ULL << 32, (1ULL << 32) + 5 };
    timespec slept = tk_sleep_total;
    tk_sleep_total = { 5, (s32)NSEC_PER_SEC - 1 };
    timekeeping_bases_update();
    u64 last = timebase_clocksource.cs_last_cycles;
    for (u64 gap : gaps) {
        timebase_clocksource.cs_last_cycles = last - gap;
        timespec m0, m1, start, boot;
        ktime_get_ts(&m0);
        task_start_times_read(&start, &boot);
        ktime_get_ts(&m1);
        XT_EXPECT(t, (u32)start.tv_nsec < (u32)NSEC_PER_SEC && (u32)boot.tv_nsec < (u32)NSEC_PER_SEC);
        if (ts_ns(start) < ts_ns(m0) || ts_ns(start) > ts_ns(m1) ||
            ts_ns(m1) - ts_ns(m0) > 1000000)
            xtest_fail(t, __FILE__, __LINE__, "gap %llu: %lld not within %lld-%lld", gap,
                       ts_ns(start), ts_ns(m0), ts_ns(m1));
        XT_EXPECT_EQ(t, ts_ns(boot) - ts_ns(start), 6 * (s64)NSEC_PER_SEC - 1);
    }
    timebase_clocksource.cs_last_cycles = last;
    tk_sleep_total = slept;
    timekeeping_bases_update();
}

XTEST_SUITE(timekeeping, XTEST_CASE(tk_never_backwards), XTEST_CASE(tk_settimeofday),
            XTEST_CASE(tk_long_gap), XTEST_CASE(tk_reader_long_gap),
            XTEST_CASE(tk_start_times_time_base));
