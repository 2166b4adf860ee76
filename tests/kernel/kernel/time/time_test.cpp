// Time conversions at their edges, the calendar both ways, and the classic
// time system calls: time, stime, gettimeofday and settimeofday with their
// errors and the first time-zone setting's warp to UTC.
#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include <xumel/errno.h>
#include <xumel/irqflags.h>
#include <xumel/jiffies.h>
#include <xumel/time.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/kernel/task_fixture.h>

// Checks conversions between jiffies, clock ticks, nanoseconds, timespec, timeval and calendar
// dates against fixed tables, then calls the time system calls directly from kernel code. Two
// loops add wide sweeps for values the tables do not list. The system-call cases work on shared
// state, namely the wall clock, the time zone and the current thread's flags and address limit, so
// what one case sets the next one finds. The guard below swaps the address limit for the length of
// a scope, which turns pointers the calls accepted before into refused ones.
struct addr_limit_guard {
    unsigned long saved;
    // The old limit is read in the initialiser, before the body overwrites it; guards may nest, as
    // the inner one is destroyed first.
    explicit addr_limit_guard(unsigned long limit) : saved(current->thread.addr_limit) {
        current->thread.addr_limit = limit;
    }
    ~addr_limit_guard() { current->thread.addr_limit = saved; }
};

static void conv_to_jiffies(xtest *t) {
    // One jiffy is 1 ms and any started jiffy counts whole: a fraction of 1001 is 1 jiffy as ns
    // but 2 as µs. From 1073741 seconds up the result stays at 1073741000 and the fraction is
    // dropped, which is why { 1073741, 5 } does not end in 001.
    static const struct {
        s32 sec, frac; // ns for timespec, µs for timeval
        unsigned long ts, tv;
    } cases[] = {
        { 0, 0, 0, 0 },
        { 0, 1, 1, 1 },
        { 1, 0, 1000, 1000 },
        { 0, 999, 1, 1 },
        { 0, 1000, 1, 1 },
        { 0, 1001, 1, 2 },
        { 0, 999999, 1, 1000 },
        { 0, 1000001, 2, 1001 },
        { 1073740, 999999, 1073740001, 1073741000 },
        { 1073741, 5, 1073741000, 1073741000 },
        { 2000000, 0, 1073741000, 1073741000 },
        { -1, 0, 1073741000, 1073741000 }, // negative seconds are huge
    };
    for (const auto &c : cases) {
        timespec ts = { c.sec, c.frac };
        timeval tv = { c.sec, c.frac };
        if (timespec_to_jiffies(&ts) != c.ts || timeval_to_jiffies(&tv) != c.tv)
            xtest_fail(t, __FILE__, __LINE__, "{%d, %d}: %lu and %lu, want %lu and %lu", c.sec,
                       c.frac, timespec_to_jiffies(&ts), timeval_to_jiffies(&tv), c.ts, c.tv);
    }
    // The multiply-and-shift rounding against plain rounding up, next to
    // every millisecond boundary of a second.
    int bad = 0;
    // The failure limit is tested once per millisecond, so the three offsets around a boundary are
    // all tried before the loop gives up.
    for (s32 ms = 0; ms <= 1000 && bad < 5; ms++) {
        for (s32 d = -1; d <= 1; d++) {
            s32 ns = ms * 1000000 + d, us = ms * 1000 + d;
            // Drops -1 at the start and 1000000000 and above at the end, which are no valid
            // fractions; the same test keeps us within 0 to 999999.
            if (ns < 0 || ns > 999999999)
                continue;
            timespec ts = { 3, ns };
            timeval tv = { 3, us };
            // Around 2 ms, ns = 1999999 and 2000000 give 2 and 2000001 gives 3; the 3 whole
            // seconds add 3000.
            unsigned long want_ts = 3000 + (ns + 999999) / 1000000;
            unsigned long want_tv = 3000 + (us + 999) / 1000;
            if (timespec_to_jiffies(&ts) != want_ts || timeval_to_jiffies(&tv) != want_tv) {
                xtest_fail(t, __FILE__, __LINE__, "near %d ms: %lu/%lu want %lu/%lu", ms,
                           timespec_to_jiffies(&ts), timeval_to_jiffies(&tv), want_ts, want_tv);
                bad++;
            }
        }
    }
}

static void conv_from_jiffies(xtest *t) {
    // The largest 32-bit count, 4294967295 ms, splits into 4294967 s and 295 ms, so seconds stay
    // positive in an s32.
    static const struct {
        unsigned long j;
        s32 sec, nsec;
    } cases[] = { { 0, 0, 0 }, { 999, 0, 999000000 }, { 1001, 1, 1000000 },
                  { 0xffffffff, 4294967, 295000000 } };
    for (const auto &c : cases) {
        timespec ts;
        timeval tv;
        jiffies_to_timespec(c.j, &ts);
        jiffies_to_timeval(c.j, &tv);
        XT_EXPECT(t, ts.tv_sec == c.sec && ts.tv_nsec == c.nsec);
        XT_EXPECT(t, tv.tv_sec == c.sec && tv.tv_usec == c.nsec / 1000);
    }

    // Ten jiffies make one clock tick and the remainder is cut off, so 19 gives 1 and 9 gives 0.
    XT_EXPECT_EQ(t, jiffies_to_clock_t(19), 1L);
    XT_EXPECT_EQ(t, jiffies_to_clock_t(9), 0L);
    XT_EXPECT_EQ(t, (unsigned long)jiffies_to_clock_t(0xffffffff), 429496729ul);
    // The quotient itself needs more than 32 bits here: 2^32 * 10 + 19 divided by 10 is 2^32 + 1.
    // The next two lines sit on either side of the 32-bit limit of the input.
    XT_EXPECT_EQ(t, jiffies_64_to_clock_t(0x100000000ull * 10 + 19), 0x100000001ull);
    XT_EXPECT_EQ(t, jiffies_64_to_clock_t(0xffffffffull), 429496729ull);
    XT_EXPECT_EQ(t, jiffies_64_to_clock_t(0x100000000ull), 429496729ull);
    XT_EXPECT_EQ(t, jiffies_64_to_clock_t(19), 1ull);
    XT_EXPECT_EQ(t, clock_t_to_jiffies(429496728), 4294967280ul);
    // 429496729 * 10 is 4294967290 and would still fit, yet the result expected is the largest
    // unsigned long: saturation begins at this value, not at the first product that overflows.
    XT_EXPECT_EQ(t, clock_t_to_jiffies(429496729), 0xfffffffful);
    XT_EXPECT_EQ(t, nsec_to_clock_t(9999999), 0ull);
    XT_EXPECT_EQ(t, nsec_to_clock_t(30000000000ull), 3000ull);
}

static void conv_timespec(xtest *t) {
    // Seconds round toward minus infinity so that the fraction is never negative: -1500000000 ns
    // is -2 s plus 500000000 ns, not -1 s minus half a second.
    static const struct {
        s64 ns;
        s32 sec, nsec;
    } cases[] = {
        { 0, 0, 0 },
        { -1, -1, 999999999 },
        { -1000000000, -1, 0 },
        { -1500000000, -2, 500000000 },
        { 1500000001, 1, 500000001 },
        { 0x7fffffffLL * 1000000000 + 999999999, 0x7fffffff, 999999999 },
    };
    for (const auto &c : cases) {
        timespec ts = ns_to_timespec(c.ns);
        timeval tv = ns_to_timeval(c.ns);
        if (ts.tv_sec != c.sec || ts.tv_nsec != c.nsec || tv.tv_sec != c.sec ||
            tv.tv_usec != c.nsec / 1000)
            xtest_fail(t, __FILE__, __LINE__, "%lld ns: {%d, %d} and {%d, %d}", c.ns, ts.tv_sec,
                       ts.tv_nsec, tv.tv_sec, tv.tv_usec);
    }

    timespec n;
    // 2500000000 does not fit an s32, so the nanosecond argument has to be 64 bits wide; two whole
    // seconds carry over and 5 becomes 7.
    set_normalized_timespec(&n, 5, 2500000000LL);
    XT_EXPECT(t, n.tv_sec == 7 && n.tv_nsec == 500000000);
    set_normalized_timespec(&n, 5, -1);
    XT_EXPECT(t, n.tv_sec == 4 && n.tv_nsec == 999999999);

    timespec s = timespec_add_saturating({ 1, 600000000 }, { 2, 500000000 });
    XT_EXPECT(t, s.tv_sec == 4 && s.tv_nsec == 100000000);
    // The plain sum 0x80000010 would turn negative as an s32; only the seconds are compared, not
    // the fraction.
    s = timespec_add_saturating({ 0x7ffffff0, 0 }, { 0x20, 0 });
    XT_EXPECT_EQ(t, s.tv_sec, 0x7fffffff);

    // A granularity of 1000000 ns, one jiffy, leaves the value uncut, while 10000000 cuts it to
    // 120000000. One second or more leaves 0 ns, and the seconds never change.
    static const struct {
        u32 gran;
        s32 nsec;
    } trunc[] = { { 1, 123456789 }, { 1000000, 123456789 }, { 1000000000, 0 },
                  { 1000000007, 123456789 - 123456789 % 1000000007 }, { 10000000, 120000000 } };
    for (const auto &c : trunc) {
        timespec r = timespec_trunc({ 9, 123456789 }, c.gran);
        XT_EXPECT(t, r.tv_sec == 9 && r.tv_nsec == c.nsec);
    }
}

static void calendar(xtest *t) {
    static const struct {
        unsigned y, mon, d, h, mi, s;
        u32 secs;
        int wday, yday;
    } cases[] = {
        { 1970, 1, 1, 0, 0, 0, 0, 4, 0 },
        { 2000, 3, 1, 0, 0, 0, 951868800, 3, 60 },
        { 2000, 2, 29, 0, 0, 0, 951782400, 2, 59 },
        { 1999, 12, 31, 23, 59, 59, 946684799, 5, 364 },
        { 2100, 3, 1, 0, 0, 0, 4107542400u, 1, 59 }, // 2100 is no leap year
        { 2038, 1, 19, 3, 14, 7, 0x7fffffff, 2, 18 },
    };
    for (const auto &c : cases) {
        long m = mktime(c.y, c.mon, c.d, c.h, c.mi, c.s);
        // Compared unsigned because long has 32 bits here and the date in 2100 lies past
        // 0x7fffffff, where mktime's result reads as negative.
        if ((u32)m != c.secs)
            xtest_fail(t, __FILE__, __LINE__, "mktime %u-%u-%u: %ld", c.y, c.mon, c.d, m);
        if (c.secs > 0x7fffffff) // only in unsigned seconds
            continue;
        tm r;
        time_to_tm((long)c.secs, 0, &r);
        // The table counts years from 0 and months from 1 as mktime takes them, whereas tm counts
        // years from 1900 and months from 0.
        if (r.tm_year != (int)c.y - 1900 || r.tm_mon != (int)c.mon - 1 || r.tm_mday != (int)c.d ||
            r.tm_hour != (int)c.h || r.tm_min != (int)c.mi || r.tm_sec != (int)c.s ||
            r.tm_wday != c.wday || r.tm_yday != c.yday)
            xtest_fail(t, __FILE__, __LINE__, "time_to_tm(%u): %d-%d-%d %d:%d:%d wday %d yday %d",
                       c.secs, r.tm_year, r.tm_mon, r.tm_mday, r.tm_hour, r.tm_min, r.tm_sec,
                       r.tm_wday, r.tm_yday);
    }

    // Before 1970, and an offset that carries across midnight and the year.
    static const struct {
        long secs;
        int offset;
        int year, mon, mday, hour, wday, yday;
    } shifted[] = {
        { -1, 0, 69, 11, 31, 23, 3, 364 },
        { -86400 * 365 - 1, 0, 68, 11, 31, 23, 2, 365 }, // 1968 is a leap year
        { 946684799, 3600, 100, 0, 1, 0, 6, 0 },
        { 0, -1, 69, 11, 31, 23, 3, 364 },
    };
    for (const auto &c : shifted) {
        tm r;
        time_to_tm(c.secs, c.offset, &r);
        if (r.tm_year != c.year || r.tm_mon != c.mon || r.tm_mday != c.mday ||
            r.tm_hour != c.hour || r.tm_wday != c.wday || r.tm_yday != c.yday)
            xtest_fail(t, __FILE__, __LINE__, "time_to_tm(%ld, %d): %d-%d-%d %d wday %d yday %d",
                       c.secs, c.offset, r.tm_year, r.tm_mon, r.tm_mday, r.tm_hour, r.tm_wday,
                       r.tm_yday);
    }

    // Both directions agree from 1970 to 2038, on a day that moves through
    // every month.
    int bad = 0;
    // Starts at 1970-01-13 01:02:03 and steps 31 days and 7 seconds, so the time of day shifts
    // too. The counter is 64 bits wide because the last step goes past 0x7fffffff.
    for (s64 s = 86400 * 12 + 3723; s < 0x7fffffffLL && bad < 5; s += 86400LL * 31 + 7) {
        tm r;
        time_to_tm((long)s, 0, &r);
        long back = mktime(r.tm_year + 1900, r.tm_mon + 1, r.tm_mday, r.tm_hour, r.tm_min, r.tm_sec);
        if (back != (long)s) {
            xtest_fail(t, __FILE__, __LINE__, "%ld came back as %ld", (long)s, back);
            bad++;
        }
    }
}

static s64 ts_ns(const timespec &a) { return timespec_to_ns(&a); }

static void syscall_time(xtest *t) {
    long stored = -1;
    // Cleared first, so that finding the flag set after the call proves sys_time raised it.
    ti_flags_clear(current_thread_info(), _TIF_NOERROR);
    long now = sys_time(&stored);
    XT_EXPECT_EQ(t, now, (long)get_seconds());
    XT_EXPECT_EQ(t, stored, now);
    XT_EXPECT(t, ti_flags_test(current_thread_info(), _TIF_NOERROR));
    ti_flags_clear(current_thread_info(), _TIF_NOERROR);
    // With a null pointer the store is skipped and the time is still returned.
    XT_EXPECT_EQ(t, sys_time(nullptr), now);

    // Must come after the successful calls: they pass the address of a kernel stack variable,
    // which is refused once the limit is the user one. It holds to the end of the function.
    addr_limit_guard g(USER_ADDR_LIMIT);
    XT_EXPECT_EQ(t, sys_time(&stored), (long)-EFAULT);
    XT_EXPECT_EQ(t, sys_stime(&stored), (long)-EFAULT);
    // Left unfilled, as each copy has to fail before the contents matter; passing one pointer at a
    // time tests each copy by itself.
    timeval tv;
    timezone tz;
    XT_EXPECT_EQ(t, sys_gettimeofday(&tv, nullptr), (long)-EFAULT);
    XT_EXPECT_EQ(t, sys_gettimeofday(nullptr, &tz), (long)-EFAULT);
    XT_EXPECT_EQ(t, sys_settimeofday(&tv, nullptr), (long)-EFAULT);
    XT_EXPECT_EQ(t, sys_settimeofday(nullptr, &tz), (long)-EFAULT);
    ti_flags_clear(current_thread_info(), _TIF_NOERROR);
}

static void syscall_settime(xtest *t) {
    // 4294968 µs times 1000 wraps in 32 bits to 704 ns, which would look valid, so the range has
    // to be checked before the multiplication.
    static const struct {
        s32 usec;
        long result;
    } cases[] = { { 1000000, -EINVAL }, { -1, -EINVAL }, { 4294968, -EINVAL }, { 999999, 0 },
                  { 0, 0 } };
    for (const auto &c : cases) {
        timespec before;
        getnstimeofday(&before);
        timeval set = { 1200000000, c.usec };
        XT_EXPECT_EQ(t, sys_settimeofday(&set, nullptr), c.result);
        timeval now;
        XT_EXPECT_EQ(t, sys_gettimeofday(&now, nullptr), 0L);
        // A refused setting must leave the clock running on from before, an accepted one must
        // restart it at the given time; either way at most 1000 µs may have passed.
        s64 d = c.result ? (s64)now.tv_sec * 1000000 + now.tv_usec - ts_ns(before) / 1000
                         : (s64)now.tv_sec * 1000000 + now.tv_usec - (1200000000LL * 1000000 + c.usec);
        if (d < 0 || d > 1000)
            xtest_fail(t, __FILE__, __LINE__, "usec %d: off by %lld us", c.usec, d);
    }

    long secs = 1300000000;
    XT_EXPECT_EQ(t, sys_stime(&secs), 0L);
    XT_EXPECT_EQ(t, (long)get_seconds(), secs);
    timespec now;
    getnstimeofday(&now);
    // sys_stime takes whole seconds, so the fraction must have restarted from zero and be under 1
    // ms.
    XT_EXPECT(t, now.tv_sec == secs && now.tv_nsec < 1000000);
}

// The first zone given on its own moves the clock from local time to UTC;
// the later ones change only the zone.
static void syscall_timezone(xtest *t) {
    // Gives a time without a zone, which must not use up the first-zone warp. Round 0 needs that
    // warp still pending, so no earlier case may set a zone successfully.
    timeval set = { 1400000000, 0 };
    XT_ASSERT(t, sys_settimeofday(&set, nullptr) == 0);
    for (int round = 0; round < 2; round++) {
        timezone tz = { round ? -120 : 90, round };
        timespec wall0, wall1, mono0, mono1;
        // Keeps interrupt work out of the interval between the readings, which may not exceed 1
        // ms.
        irq_off_guard g;
        getnstimeofday(&wall0);
        ktime_get_ts(&mono0);
        XT_EXPECT_EQ(t, sys_settimeofday(nullptr, &tz), 0L);
        getnstimeofday(&wall1);
        ktime_get_ts(&mono1);
        s64 dw = ts_ns(wall1) - ts_ns(wall0), dm = ts_ns(mono1) - ts_ns(mono0);
        // 90 minutes west means UTC is ahead of local time by 5400 s, so the wall clock jumps
        // forward by that much while the monotonic clock must not follow.
        s64 jump = round ? 0 : 90LL * 60 * NSEC_PER_SEC;
        if (dw < jump || dw > jump + 1000000 || dm < 0 || dm > 1000000)
            xtest_fail(t, __FILE__, __LINE__, "round %d: wall moved %lld, monotonic %lld", round,
                       dw, dm);
        // Interrupts are still off, so the cached second must have been updated by the call
        // itself, not by a later tick.
        if (!round)
            XT_EXPECT_EQ(t, (long)get_seconds(), (long)wall1.tv_sec);
        timezone back = { 0, 0 };
        XT_EXPECT_EQ(t, sys_gettimeofday(nullptr, &back), 0L);
        XT_EXPECT(t, back.tz_minuteswest == tz.tz_minuteswest && back.tz_dsttime == round);
    }
    // Puts the zone back to zero; as a later setting it does not move the clock again.
    timezone utc = { 0, 0 };
    XT_EXPECT_EQ(t, sys_settimeofday(nullptr, &utc), 0L);
}

// Without the right to set the clock nothing changes; a bad time is
// refused before the right is asked for.
static void syscall_unprivileged(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        XT_ASSERT(t, become(ident_user(1000)) == 0);
        timespec before, after;
        getnstimeofday(&before);
        // 1000000 µs is one past the valid range; the caller lacks the right as well, so -EINVAL
        // shows which check comes first.
        timeval tv = { 1500000000, 0 }, bad = { 1500000000, 1000000 };
        timezone tz = { 60, 0 };
        long secs = 1500000000;
        XT_EXPECT_EQ(t, sys_settimeofday(&tv, nullptr), (long)-EPERM);
        XT_EXPECT_EQ(t, sys_settimeofday(nullptr, &tz), (long)-EPERM);
        XT_EXPECT_EQ(t, sys_settimeofday(&bad, nullptr), (long)-EINVAL);
        XT_EXPECT_EQ(t, sys_stime(&secs), (long)-EPERM);
        getnstimeofday(&after);
        // A second may turn over between the readings, but a setting that took effect would jump
        // from about 1400005400, where the zone case leaves the clock, to 1500000000.
        XT_EXPECT(t, after.tv_sec - before.tv_sec <= 1);
        timezone now = { -1, -1 };
        XT_EXPECT_EQ(t, sys_gettimeofday(nullptr, &now), 0L);
        XT_EXPECT(t, now.tz_minuteswest != 60);
    }), 0);
}

// The cases that set the clock do not put it back, so a case added after them cannot rely on the
// earlier wall time.
XTEST_SUITE(time_calls, XTEST_CASE(conv_to_jiffies), XTEST_CASE(conv_from_jiffies),
            XTEST_CASE(conv_timespec), XTEST_CASE(calendar), XTEST_CASE(syscall_time),
            XTEST_CASE(syscall_settime), XTEST_CASE(syscall_timezone),
            XTEST_CASE(syscall_unprivileged));
