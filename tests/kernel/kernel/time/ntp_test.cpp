// The NTP discipline: adjtimex's requests, bounds and errors, the per-second
// step (phase, slew, error growth), the clock following the tick length NTP
// asks for (measured against raw time, and the multiplier's steps on a
// counter moved by hand), leap seconds at midnight, and the RTC update.
#include <arch/powerpc/kernel/time_internal.h>
#include <asm/machdep.h>
#include <asm/time.h>
#include <kernel/time/ntp_internal.h>
#include <kernel/time/tick_internal.h>
#include <xumel/clocksource.h>
#include <xumel/errno.h>
#include <xumel/hrtimer.h>
#include <xumel/irqflags.h>
#include <xumel/jiffies.h>
#include <xumel/panic.h>
#include <xumel/string.h>
#include <xumel/time.h>
#include <xumel/timex.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/kernel/task_fixture.h>
#include "time_fixture.h"
#include "time_wait.h"
#include <kernel/panic_internal.h>

static int adj(u32 modes, timex *out = nullptr, s32 value = 0) {
    timex tx;
    memset(&tx, 0, sizeof(tx));
    tx.modes = modes;
    tx.offset = tx.freq = tx.maxerror = tx.esterror = tx.status = tx.constant = tx.tick = value;
    int ret = adjtimex_apply(&tx);
    if (out)
        *out = tx;
    return ret;
}

// Back to the state at boot.
static void ntp_restore(void) {
    hrtimer_cancel(&ntp_leap_timer);
    time_write_guard g(&time_seqlock);
    ntp_freq = 0;
    ntp_tick_usec = 10000;
    ntp_constant = 2;
    ntp_tai = 0;
    ntp_state = TIME_OK;
    ntp_status = STA_UNSYNC;
    ntp_reset();
}

static void second_tick(void) {
    time_write_guard g(&time_seqlock);
    ntp_second_tick();
}

static void ntp_requests(xtest *t) {
    ntp_restore();
    // A read changes nothing, needs nothing and starts the RTC update.
    del_timer(&rtc_sync_timer);
    timex tx;
    XT_EXPECT_EQ(t, adj(0, &tx), (int)TIME_ERROR);
    XT_EXPECT(t, timer_pending(&rtc_sync_timer));
    XT_EXPECT(t, tx.status == STA_UNSYNC && tx.tick == 10000 && tx.constant == 2);
    XT_EXPECT(t, tx.maxerror == 16000000 && tx.esterror == 16000000 && tx.freq == 0);
    XT_EXPECT(t, tx.precision == 1 && tx.tolerance == 32768000 && tx.offset == 0);
    timespec now;
    getnstimeofday(&now);
    XT_EXPECT(t, now.tv_sec - tx.time.tv_sec <= 1 && (u32)tx.time.tv_usec < 1000000);

    // Refused requests leave everything as it was.
    static const struct {
        u32 modes;
        s32 value;
    } refused[] = { { ADJ_ADJTIME, 0 },
                    { ADJ_ADJTIME | ADJ_NANO, 0 },
                    { ADJ_TICK, 8999 },
                    { ADJ_TICK | ADJ_FREQUENCY, 11001 } };
    for (const auto &c : refused) {
        XT_EXPECT_EQ(t, adj(c.modes, nullptr, c.value), -EINVAL);
        XT_EXPECT(t, ntp_tick_usec == 10000 && ntp_freq == 0);
    }
    XT_EXPECT_EQ(t, adj(ADJ_TICK, nullptr, 9000), (int)TIME_ERROR);
    XT_EXPECT_EQ(t, ntp_tick_length_base, 900000ULL << 32);
    XT_EXPECT_EQ(t, ntp_tick_nsec, 900000u);
    XT_EXPECT_EQ(t, adj(ADJ_TICK, nullptr, 10000), (int)TIME_ERROR);
    XT_EXPECT_EQ(t, ntp_tick_length_base, 1000000ULL << 32);

    // Frequencies in ppm << 16, clamped at 500 ppm.
    static const struct {
        s32 freq, back;
        s64 stored;
    } freqs[] = { { 1000 << 16, 32768000, 500000LL << 32 },
                  { -(1000 << 16), -32768000, -(500000LL << 32) },
                  { 100 << 16, 6553600, 100000LL << 32 },
                  { -(7 << 16), -(7 << 16), -(7000LL << 32) },
                  { 0, 0, 0 } };
    for (const auto &c : freqs) {
        adj(ADJ_FREQUENCY, &tx, c.freq);
        XT_EXPECT_EQ(t, tx.freq, c.back);
        XT_EXPECT_EQ(t, ntp_freq, c.stored);
        XT_EXPECT_EQ(t, (s64)ntp_tick_length_base, (1000000LL << 32) + c.stored / 1000);
    }

    // The time constant: 4 added in microsecond mode, kept in 0..10.
    static const struct {
        u32 modes;
        s32 constant, stored;
    } consts[] = { { ADJ_TIMECONST, 8, 10 },
                   { ADJ_TIMECONST, 3, 7 },
                   { ADJ_TIMECONST, -9, 0 },
                   { ADJ_TIMECONST | ADJ_NANO, 3, 3 },
                   { ADJ_TIMECONST | ADJ_MICRO, 2, 6 } };
    for (const auto &c : consts) {
        adj(c.modes, &tx, c.constant);
        XT_EXPECT_EQ(t, tx.constant, c.stored);
    }
    XT_EXPECT(t, !(ntp_status & STA_NANO));

    adj(ADJ_TAI, nullptr, 37);
    XT_EXPECT_EQ(t, ntp_tai, 37);
    adj(ADJ_TAI, nullptr, 0);
    XT_EXPECT_EQ(t, ntp_tai, 37);
    adj(ADJ_MAXERROR | ADJ_ESTERROR, &tx, 1234);
    XT_EXPECT(t, tx.maxerror == 1234 && tx.esterror == 1234);

    // A synchronised clock reports its state; the read-only bits stay.
    {
        time_write_guard g(&time_seqlock);
        ntp_status |= STA_CLK;
    }
    XT_EXPECT_EQ(t, adj(ADJ_STATUS, &tx, STA_PLL | STA_CLOCKERR), (int)TIME_OK);
    XT_EXPECT_EQ(t, tx.status, STA_PLL | STA_CLK);
    // Leaving PLL mode drops the read-only bits too.
    XT_EXPECT_EQ(t, adj(ADJ_STATUS, &tx, STA_FLL), (int)TIME_OK);
    XT_EXPECT_EQ(t, tx.status, STA_FLL);
    XT_EXPECT_EQ(t, adj(ADJ_STATUS, &tx, STA_UNSYNC), (int)TIME_ERROR);
    ntp_restore();
}

// Reads need no right; every change does, and is refused whole.
static void ntp_unprivileged(xtest *t) {
    ntp_restore();
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        XT_ASSERT(t, become(ident_user(1000)) == 0);
        static const struct {
            u32 modes;
            s32 value;
            int result;
        } cases[] = { { 0, 0, TIME_ERROR },
                      { ADJ_OFFSET_SS_READ, 0, TIME_ERROR },
                      { ADJ_OFFSET_SINGLESHOT, 300, -EPERM },
                      { ADJ_FREQUENCY, 10 << 16, -EPERM },
                      { ADJ_STATUS, STA_PLL, -EPERM },
                      { ADJ_TICK, 8999, -EPERM },
                      { ADJ_ADJTIME, 0, -EINVAL } };
        for (const auto &c : cases) {
            timex tx;
            XT_EXPECT_EQ(t, adj(c.modes, &tx, c.value), c.result);
            XT_EXPECT(t, ntp_adjust == 0 && ntp_freq == 0 && ntp_status == STA_UNSYNC &&
                             ntp_tick_usec == 10000);
        }
    }), 0);
}

static void ntp_phase(xtest *t) {
    ntp_restore();
    timex tx;
    adj(ADJ_STATUS, nullptr, STA_PLL);
    static const struct {
        u32 modes;
        s32 offset, back;
        s64 stored; // ntp_offset
    } offs[] = { { ADJ_OFFSET, 1000, 1000, 1000LL << 32 },
                 { ADJ_OFFSET, 600000, 500000, 500000000LL * (1LL << 32) / 1000 },
                 { ADJ_OFFSET, -600000, -500000, -500000000LL * (1LL << 32) / 1000 },
                 { ADJ_OFFSET | ADJ_NANO, 1500, 1500, 1500LL * (1LL << 32) / 1000 },
                 { ADJ_OFFSET | ADJ_MICRO, -3, -3, -3LL << 32 } };
    for (const auto &c : offs) {
        adj(c.modes, &tx, c.offset);
        XT_EXPECT_EQ(t, tx.offset, c.back);
        XT_EXPECT_EQ(t, ntp_offset, c.stored);
    }

    // Each second a 2^-(constant + 2) part of the phase goes into the
    // interval length, rounded toward zero.
    static const struct {
        s64 offset, delta;
    } steps[] = { { 1600LL << 32, 100LL << 32 }, { -17, -1 }, { 15, 0 }, { -16, -1 } };
    for (const auto &c : steps) {
        {
            time_write_guard g(&time_seqlock);
            ntp_constant = 2;
            ntp_offset = c.offset;
        }
        second_tick();
        XT_EXPECT_EQ(t, (s64)(ntp_tick_length - ntp_tick_length_base), c.delta);
        XT_EXPECT_EQ(t, ntp_offset, c.offset - c.delta);
    }

    // Offsets move the frequency: a PLL term over the time since the last
    // update, and past 2048 s an FLL term as well.
    adj(ADJ_TIMECONST, nullptr, 6); // 10
    adj(ADJ_FREQUENCY, nullptr, 0);
    {
        time_write_guard g(&time_seqlock);
        ntp_reftime = tk_wall.tv_sec - 3000;
    }
    adj(ADJ_OFFSET, &tx, 1000);
    XT_EXPECT(t, ntp_status & STA_MODE);
    XT_EXPECT_EQ(t, ntp_freq, ((1000000LL * 3000) << 4) + (1000000LL << 30) / 3000);
    adj(ADJ_OFFSET, &tx, 1000); // no time passed: no term
    XT_EXPECT(t, !(ntp_status & STA_MODE));
    XT_EXPECT_EQ(t, ntp_freq, ((1000000LL * 3000) << 4) + (1000000LL << 30) / 3000);
    // Without the PLL an offset is ignored.
    adj(ADJ_STATUS, nullptr, 0);
    s64 kept = ntp_offset;
    adj(ADJ_OFFSET, &tx, 777);
    XT_EXPECT_EQ(t, ntp_offset, kept);
    XT_EXPECT_EQ(t, tx.offset, (s32)((kept * 1000 >> 32) / 1000));
    ntp_restore();
}

static void ntp_slew_and_error(xtest *t) {
    ntp_restore();
    timex tx;
    XT_EXPECT_EQ(t, adj(ADJ_OFFSET_SINGLESHOT, &tx, 2000), (int)TIME_ERROR);
    XT_EXPECT_EQ(t, tx.offset, 0);
    XT_EXPECT_EQ(t, adj(ADJ_OFFSET_SS_READ, &tx, 99), (int)TIME_ERROR);
    XT_EXPECT_EQ(t, tx.offset, 2000);
    XT_EXPECT_EQ(t, ntp_adjust, 2000);

    // At most 500 µs a second: each second's intervals run 500 ns long.
    static const s32 plus[][2] = { { 500, 1500 }, { 500, 1000 }, { 500, 500 }, { 500, 0 }, { 0, 0 } };
    for (const auto &s : plus) {
        second_tick();
        XT_EXPECT_EQ(t, (s64)(ntp_tick_length - ntp_tick_length_base), (s64)s[0] << 32);
        XT_EXPECT_EQ(t, ntp_adjust, s[1]);
    }
    adj(ADJ_OFFSET_SINGLESHOT, nullptr, -700);
    static const s32 minus[][2] = { { -500, -200 }, { -200, 0 }, { 0, 0 } };
    for (const auto &s : minus) {
        second_tick();
        XT_EXPECT_EQ(t, (s64)(ntp_tick_length - ntp_tick_length_base), (s64)s[0] << 32);
        XT_EXPECT_EQ(t, ntp_adjust, s[1]);
    }

    // The error estimate grows 500 µs a second up to 16 s, which loses sync.
    adj(ADJ_STATUS | ADJ_MAXERROR, nullptr, 0);
    adj(ADJ_MAXERROR, nullptr, 15999000);
    static const s32 grow[] = { 15999500, 16000000 };
    for (s32 g : grow) {
        second_tick();
        XT_EXPECT(t, ntp_maxerror == g && !(ntp_status & STA_UNSYNC));
    }
    second_tick();
    XT_EXPECT(t, ntp_maxerror == 16000000 && (ntp_status & STA_UNSYNC));
    ntp_restore();
}

// Wall minus raw time, read together.
static s64 wall_minus_raw(void) {
    irq_off_guard g;
    timespec w, r;
    getnstimeofday(&w);
    getrawmonotonic(&r);
    return timespec_to_ns(&w) - timespec_to_ns(&r);
}

// The running clock follows NTP: a one-shot slew and a frequency change,
// measured against raw time.
static void ntp_measured(xtest *t) {
    static const struct {
        u32 modes;
        s32 value;
        u32 ms;
        s64 gain_ns, per_second_max;
    } cases[] = { { ADJ_OFFSET_SINGLESHOT, 2000, 5500, 2000000, 500000 },
                  { ADJ_OFFSET_SINGLESHOT, -1200, 3500, -1200000, 500000 },
                  { ADJ_FREQUENCY, 100 << 16, 3000, 300000, 100000 } };
    // The slews change at wall-second boundaries: each case starts 1 ms
    // before one, whatever second fraction the clock chip set at start-up.
    for (const auto &c : cases) {
        ntp_restore();
        timespec whole;
        getnstimeofday(&whole);
        whole.tv_nsec = 999000000;
        do_settimeofday(&whole);
        s64 d0 = wall_minus_raw(), prev = d0;
        adj(c.modes, nullptr, c.value);
        for (u32 ms = 0; ms < c.ms; ms += 500) {
            run_for(500);
            s64 d = wall_minus_raw();
            s64 step = d - prev;
            if ((step < 0 ? -step : step) > c.per_second_max / 2 + 1000)
                xtest_fail(t, __FILE__, __LINE__, "mode %x: %lld ns in 500 ms", c.modes, step);
            prev = d;
        }
        s64 gain = prev - d0;
        if (gain < c.gain_ns - 2000 || gain > c.gain_ns + 2000)
            xtest_fail(t, __FILE__, __LINE__, "mode %x: gained %lld ns, want %lld", c.modes, gain,
                       c.gain_ns);
    }
    ntp_restore();
}

// A counter moved by hand (the fixture's), converted like the time base.
static clocksource hand_source;
static bool hand_source_bind(xtest *t) {
    memset(&hand_source, 0, sizeof(hand_source));
    hand_source.cs_name = "hand";
    hand_source.cs_rating = 900;
    hand_source.cs_read = fake_counter_read;
    hand_source.cs_mask = ~0ULL;
    hand_source.cs_mult = timebase_clocksource.cs_mult;
    hand_source.cs_shift = timebase_clocksource.cs_shift;
    fake_counter = 1ULL << 40;
    clocksource_register(&hand_source);
    if (clocksource_current != &hand_source) {
        xtest_fail(t, __FILE__, __LINE__, "the hand counter is not the clock");
        clocksource_unregister(&hand_source);
        return false;
    }
    return true;
}

// One tick of exactly one interval; returns the multiplier's change.
static s32 hand_tick(void) {
    u32 before = timekeeping.adjusted_mult;
    fake_counter += timekeeping.cycles_per_interval;
    time_write_guard g(&time_seqlock);
    wall_time_advance();
    return (s32)(timekeeping.adjusted_mult - before);
}

// The multiplier moves by one while the error is within four intervals,
// by a power of two beyond.
static void tk_mult_steps(xtest *t) {
    ntp_restore();
    if (!hand_source_bind(t))
        return;
    static const struct {
        s32 tenths; // error in tenths of an interval
        s32 step;   // 0: a power of two, 2: a power of two above one
    } cases[] = { { 20, 1 }, { -20, -1 }, { 39, 1 }, { -39, -1 }, { 41, 0 }, { -41, 0 },
                  { 1000, 2 }, { -1000, 2 } };
    {
        irq_off_guard g;
        hand_tick();
        for (const auto &c : cases) {
            {
                time_write_guard w(&time_seqlock);
                timekeeping.adjusted_mult = hand_source.cs_mult;
                timekeeping.shifted_ns_per_interval =
                    timekeeping.cycles_per_interval * hand_source.cs_mult;
                // error = error_acc >> (error_scale - 1), in counter cycles
                timekeeping.error_acc = (s64)timekeeping.cycles_per_interval * c.tenths / 10
                                        << (timekeeping.error_scale - 1);
            }
            s32 step = hand_tick();
            u32 m = step < 0 ? -step : step;
            bool ok = (step > 0) == (c.tenths > 0) && m && !(m & (m - 1));
            if (c.step == 2)
                ok = ok && m > 1;
            else if (c.step)
                ok = step == c.step;
            if (!ok)
                xtest_fail(t, __FILE__, __LINE__, "error %d/10 intervals: step %d", c.tenths, step);
        }
    }
    clocksource_unregister(&hand_source);
}

// With NTP asking for 100 ppm more, the clock gets there in power-of-two
// steps, then dithers by one, and runs 100 ns fast per millisecond.
static void tk_mult_converges(xtest *t) {
    ntp_restore();
    if (!hand_source_bind(t))
        return;
    adj(ADJ_FREQUENCY, nullptr, 100 << 16);
    {
        irq_off_guard g;
        bool big = false;
        int late_big = 0;
        s64 d0 = 0;
        for (int i = 0; i < 3000; i++) {
            s32 step = hand_tick();
            if (step > 1)
                big = true;
            if (i >= 2000 && (step > 1 || step < -1))
                late_big++;
            if (i == 1999)
                d0 = timespec_to_ns(&tk_wall) - timespec_to_ns(&tk_raw);
        }
        s64 gain = timespec_to_ns(&tk_wall) - timespec_to_ns(&tk_raw) - d0;
        XT_EXPECT(t, big);
        XT_EXPECT_EQ(t, late_big, 0);
        if (gain < 100000 - 20 || gain > 100000 + 20)
            xtest_fail(t, __FILE__, __LINE__, "1000 ticks gained %lld ns", gain);
    }
    clocksource_unregister(&hand_source);
    ntp_restore();
}

static s64 wall_minus_mono(void) {
    irq_off_guard g;
    timespec w, m;
    getnstimeofday(&w);
    ktime_get_ts(&m);
    return timespec_to_ns(&w) - timespec_to_ns(&m);
}

// Midnight UTC of 2009-01-01, a day that had a leap second.
#define LEAP_MIDNIGHT 1230768000

static void ntp_leap_seconds(xtest *t) {
    static const struct {
        s32 status;
        s32 set_sec, set_nsec;
        int armed_state;
        s32 timer_at;
        s64 step_ns;
        int tai;
        const char *notice;
    } cases[] = {
        { STA_INS, LEAP_MIDNIGHT - 2, 500000000, TIME_INS, LEAP_MIDNIGHT, -NSEC_PER_SEC, 1,
          "Clock: inserting leap second 23:59:60 UTC" },
        { STA_DEL, LEAP_MIDNIGHT - 3, 500000000, TIME_DEL, LEAP_MIDNIGHT - 1, NSEC_PER_SEC, -1,
          "Clock: deleting leap second 23:59:59 UTC" },
    };
    for (const auto &c : cases) {
        ntp_restore();
        timespec set = { c.set_sec, c.set_nsec };
        XT_ASSERT(t, do_settimeofday(&set) == 0);
        u32 mark = log_mark();
        s64 off0 = wall_minus_mono();
        XT_EXPECT_EQ(t, adj(ADJ_STATUS, nullptr, c.status), c.armed_state);
        XT_EXPECT_EQ(t, ntp_state, c.armed_state);
        XT_EXPECT(t, hrtimer_is_queued(&ntp_leap_timer));
        XT_EXPECT_EQ(t, hrtimer_get_expires(&ntp_leap_timer).tv64, ktime_set(c.timer_at, 0).tv64);
        bool done = run_until([] { return ntp_state == TIME_WAIT; }, 6000);
        XT_EXPECT(t, done);
        s64 step = wall_minus_mono() - off0;
        if (step < c.step_ns - 1000000 || step > c.step_ns + 1000000)
            xtest_fail(t, __FILE__, __LINE__, "status %x: wall moved %lld ns against monotonic",
                       c.status, step);
        XT_EXPECT_EQ(t, ntp_tai, c.tai);
        XT_EXPECT(t, ntp_status & c.status);
        char text[512];
        XT_EXPECT_EQ(t, count_substr(log_since(mark, text, sizeof(text)), c.notice), 1);
        // Still waiting: the bit set again arms the next day's end.
        run_for(1500);
        XT_EXPECT_EQ(t, ntp_state, (int)TIME_WAIT);
        XT_EXPECT(t, !hrtimer_is_queued(&ntp_leap_timer));
        adj(ADJ_STATUS, nullptr, c.status);
        XT_EXPECT_EQ(t, ntp_state, c.armed_state);
        XT_EXPECT(t, hrtimer_get_expires(&ntp_leap_timer).tv64 >
                     ktime_set(LEAP_MIDNIGHT, 0).tv64);
        // A status without the bits ends it.
        adj(ADJ_STATUS, nullptr, 0);
        XT_EXPECT_EQ(t, ntp_state, (int)TIME_OK);
        XT_EXPECT(t, !hrtimer_is_queued(&ntp_leap_timer));
    }
    ntp_restore();
}

// A board RTC that counts what it is asked to store.
static struct {
    int calls;
    int fail;
    rtc_time last;
    s32 nsec_at_call;
} fake_rtc;

static int fake_rtc_set(rtc_time *tm) {
    timespec now;
    getnstimeofday(&now);
    fake_rtc.calls++;
    fake_rtc.last = *tm;
    fake_rtc.nsec_at_call = now.tv_nsec;
    return fake_rtc.fail;
}

// The RTC is written half-way through a second with the next second, then
// 11 minutes later; a failed write is retried within the second.
static void ntp_rtc_update(xtest *t) {
    ntp_restore();
    auto saved = ppc_md.set_rtc_time;
    ppc_md.set_rtc_time = fake_rtc_set;
    memset(&fake_rtc, 0, sizeof(fake_rtc));
    timespec set = { 1262304000, 100000000 }; // 2010-01-01 00:00:00.1
    XT_ASSERT(t, do_settimeofday(&set) == 0);
    XT_EXPECT(t, run_until([] { return fake_rtc.calls > 0; }, 2000));
    XT_EXPECT_EQ(t, fake_rtc.calls, 1);
    s32 off = fake_rtc.nsec_at_call - 500000000;
    XT_EXPECT(t, off >= -500000 && off <= 500000);
    // The next second, as the board's reader turns it back.
    XT_EXPECT(t, fake_rtc.last.tm_year == 110 && fake_rtc.last.tm_mon == 0 &&
                     fake_rtc.last.tm_mday == 1 && fake_rtc.last.tm_hour == 0 &&
                     fake_rtc.last.tm_min == 0 && fake_rtc.last.tm_sec == 1);
    long next = (long)(rtc_sync_timer.expires - jiffies);
    XT_EXPECT(t, timer_pending(&rtc_sync_timer) && next > 659000 && next <= 660000);

    fake_rtc.fail = -EIO;
    fake_rtc.calls = 0;
    notify_cmos_timer();
    run_for(2100);
    XT_EXPECT_EQ(t, fake_rtc.calls, 2);
    next = (long)(rtc_sync_timer.expires - jiffies);
    XT_EXPECT(t, timer_pending(&rtc_sync_timer) && next > 0 && next <= 1000);

    del_timer_sync(&rtc_sync_timer);
    ppc_md.set_rtc_time = saved;
}

// A board RTC that reads a settable second.
static s32 fake_rtc_now;
static void fake_rtc_get(rtc_time *r) {
    tm b;
    time_to_tm(fake_rtc_now, 0, &b);
    memset(r, 0, sizeof(*r));
    r->tm_sec = b.tm_sec;
    r->tm_min = b.tm_min;
    r->tm_hour = b.tm_hour;
    r->tm_mday = b.tm_mday;
    r->tm_mon = b.tm_mon;
    r->tm_year = b.tm_year;
}

// Suspend and resume: the time asleep moves wall and boot-based time but
// not monotonic time; the same RTC reading adds nothing.
static void tk_suspend_resume(xtest *t) {
    auto saved = ppc_md.get_rtc_time;
    ppc_md.get_rtc_time = fake_rtc_get;
    static const struct {
        s32 slept;
    } cases[] = { { 10 }, { 0 }, { 3600 } };
    for (const auto &c : cases) {
        irq_off_guard g;
        timespec wall0, mono0, boot0, based0, sleep0 = tk_sleep_total;
        getnstimeofday(&wall0);
        ktime_get_ts(&mono0);
        getboottime(&boot0);
        based0 = mono0;
        monotonic_to_bootbased(&based0);
        timespec start0, startboot0;
        task_start_times_read(&start0, &startboot0);
        fake_rtc_now = 2000000000;
        timekeeping_on_suspend();
        XT_EXPECT_EQ(t, tk_suspended, 1);
        fake_rtc_now += c.slept;
        timekeeping_on_resume();
        XT_EXPECT_EQ(t, tk_suspended, 0);
        timespec wall1, mono1, boot1, based1;
        getnstimeofday(&wall1);
        ktime_get_ts(&mono1);
        getboottime(&boot1);
        based1 = mono1;
        monotonic_to_bootbased(&based1);
        // A new task's start times: the boot-based one moves by the sleep.
        timespec start1, startboot1;
        task_start_times_read(&start1, &startboot1);
        s64 ds = timespec_to_ns(&start1) - timespec_to_ns(&start0);
        s64 dsb = timespec_to_ns(&startboot1) - timespec_to_ns(&startboot0);
        XT_EXPECT(t, ds >= 0 && ds < 1000000);
        XT_EXPECT_EQ(t, dsb - ds, (s64)c.slept * NSEC_PER_SEC);
        s64 slept = (s64)c.slept * NSEC_PER_SEC;
        s64 dw = timespec_to_ns(&wall1) - timespec_to_ns(&wall0);
        s64 dm = timespec_to_ns(&mono1) - timespec_to_ns(&mono0);
        s64 db = timespec_to_ns(&based1) - timespec_to_ns(&based0);
        XT_EXPECT_EQ(t, timespec_to_ns(&tk_sleep_total) - timespec_to_ns(&sleep0), slept);
        if (dw < slept || dw > slept + 1000000 || dm < 0 || dm > 1000000 || db < slept ||
            db > slept + 1000000)
            xtest_fail(t, __FILE__, __LINE__, "slept %d s: wall %lld, mono %lld, boot-based %lld",
                       c.slept, dw, dm, db);
        XT_EXPECT_EQ(t, timespec_to_ns(&boot1), timespec_to_ns(&boot0));
    }
    // Readers warn while the clock is suspended, and still answer.
    {
        irq_off_guard g;
        timekeeping_on_suspend();
        u32 mark = log_mark();
        timespec ts = { -1, -1 };
        getnstimeofday(&ts);
        XT_EXPECT(t, log_contains(mark, "Badness at"));
        XT_EXPECT(t, test_taint(9) && ts.tv_sec > 0);
        timekeeping_on_resume();
    }
    ppc_md.get_rtc_time = saved;
    run_for(10); // the tick runs again
}

// The leap step moves wall time only; coarse monotonic time trails the
// monotonic clock by less than a tick.
static void tk_leap_step_coarse(xtest *t) {
    run_for(5);
    irq_off_guard g;
    timespec wall0, mono0, raw0, wall1, mono1, raw1;
    getnstimeofday(&wall0);
    ktime_get_ts(&mono0);
    getrawmonotonic(&raw0);
    static const int steps[] = { -1, 1 };
    for (int s : steps) {
        {
            time_write_guard w(&time_seqlock);
            wall_time_leap_step(s);
        }
        getnstimeofday(&wall1);
        ktime_get_ts(&mono1);
        getrawmonotonic(&raw1);
        s64 dw = timespec_to_ns(&wall1) - timespec_to_ns(&wall0) - (s == -1 ? -NSEC_PER_SEC : 0);
        s64 dm = timespec_to_ns(&mono1) - timespec_to_ns(&mono0);
        s64 dr = timespec_to_ns(&raw1) - timespec_to_ns(&raw0);
        XT_EXPECT(t, dw >= 0 && dw < 1000000 && dm >= 0 && dm < 1000000 && dr >= 0 && dr < 1000000);
    }

    timespec coarse, mono;
    coarse_monotonic_read(&coarse);
    ktime_get_ts(&mono);
    s64 lag = timespec_to_ns(&mono) - timespec_to_ns(&coarse);
    XT_EXPECT(t, lag >= 0 && lag < 2 * NSEC_PER_MSEC);
    timespec kt = current_kernel_time(), sum;
    set_normalized_timespec(&sum, kt.tv_sec + tk_mono_offset.tv_sec,
                            (s64)kt.tv_nsec + tk_mono_offset.tv_nsec);
    XT_EXPECT(t, sum.tv_sec == coarse.tv_sec && sum.tv_nsec == coarse.tv_nsec);
}

XTEST_SUITE(ntp, XTEST_CASE(ntp_requests), XTEST_CASE(ntp_unprivileged), XTEST_CASE(ntp_phase), XTEST_CASE(ntp_slew_and_error),
            XTEST_CASE(ntp_measured), XTEST_CASE(tk_mult_steps), XTEST_CASE(tk_mult_converges),
            XTEST_CASE(ntp_leap_seconds), XTEST_CASE(ntp_rtc_update), XTEST_CASE(tk_suspend_resume),
            XTEST_CASE(tk_leap_step_coarse));
