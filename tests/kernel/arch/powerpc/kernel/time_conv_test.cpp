// Conversions of the time base: the precomputed factors, 128-bit helpers,
// ktime arithmetic, seconds to calendar dates and nanoseconds to the vDSO's
// 2^-20 s.
#include <arch/powerpc/kernel/time_internal.h>
#include <asm/reg.h>
#include <asm/time.h>
#include <xumel/kernel.h>
#include <xumel/ktime.h>
#include <xumel/math64.h>
#include <tests/kernel/framework/xtest.h>

static void conv_scale_factor(xtest *t) {
    XT_EXPECT_EQ(t, scale_factor_find(125000000, 1000000), 34359738u);
    // (ticks x tb_to_us) >> 32 gives microseconds for the board's 400 MHz,
    // at most one short.
    XT_EXPECT_EQ(t, tb_to_us, scale_factor_find(400000000, 1000000));
    static const u32 ticks[] = { 400, 400000000, 4000000000u };
    for (u32 n : ticks) {
        u32 us = (u32)(((u64)n * tb_to_us) >> 32);
        XT_EXPECT(t, us <= n / 400 && us + 1 >= n / 400);
    }
}

static void conv_128bit_limits(xtest *t) {
    XT_EXPECT_EQ(t, mulhdu(~0ULL, ~0ULL), 0xfffffffffffffffeULL);
    XT_EXPECT_EQ(t, mulhdu(1ULL << 63, 4), 2ULL);
    XT_EXPECT_EQ(t, mulhdu(0xffffffffULL, 0xffffffffULL), 0ULL);
    div_result r = div128_by_u32(0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 1);
    XT_EXPECT_EQ(t, r.result_high, ~0ULL);
    XT_EXPECT_EQ(t, r.result_low, ~0ULL);
    r = div128_by_u32(0, 1000000000, 0, 0, 400000000); // 2.5 x 2^64
    XT_EXPECT_EQ(t, r.result_high, 2ULL);
    XT_EXPECT_EQ(t, r.result_low, 1ULL << 63);
    r = div128_by_u32(0x80000000, 0, 0, 1, 0xffffffff);
    XT_EXPECT_EQ(t, r.result_high, 0x80000000ULL);
    XT_EXPECT_EQ(t, r.result_low, 0x8000000080000000ULL);
}

// The factors time_init derived from the device tree's 400 MHz.
static void conv_time_init_factors(xtest *t) {
    XT_EXPECT_EQ(t, timebase_freq, 400000000u);
    XT_EXPECT_EQ(t, ppc_proc_freq, 800000000ul);
    XT_EXPECT_EQ(t, tb_ticks_per_jiffy, 400000u);
    XT_EXPECT_EQ(t, tb_ticks_per_usec, 400u);
    XT_EXPECT_EQ(t, loops_per_jiffy, 400000ul);
    XT_EXPECT_EQ(t, tb_ns_shift, 2u);
    XT_EXPECT_EQ(t, tb_ns_scale, 0xa000000000000000ULL);
    // 2.5 ns a tick in steps of 4 ns, across the 32-bit low word and up to
    // 2^60 ticks (about 91 years).
    static const u64 ticks[] = { 0, 1, 4, 400000000, 0xffffffffULL, 1ULL << 40, 1ULL << 60 };
    for (u64 n : ticks) {
        u64 ns = mulhdu(n, tb_ns_scale) << tb_ns_shift, exact = n * 5 / 2;
        if (ns > exact || ns + 4 <= exact)
            xtest_fail(t, __FILE__, __LINE__, "%llu ticks: %llu ns, want %llu", n, ns, exact);
    }
    u64 a = timebase_sched_clock_ns(), b = timebase_sched_clock_ns();
    XT_EXPECT(t, b >= a);
}

static void conv_ktime(xtest *t) {
    ktime k = ktime_add(ktime_set(1, 999999999), ktime_set(0, 1));
    XT_EXPECT_EQ(t, k.tv.sec, 2);
    XT_EXPECT_EQ(t, k.tv.nsec, 0);
    k = ktime_sub(ktime_set(2, 0), ktime_set(0, 1));
    XT_EXPECT_EQ(t, k.tv.sec, 1);
    XT_EXPECT_EQ(t, k.tv.nsec, 999999999);
    k = ktime_add_ns(ktime_set(5, 500000000), 3700000000ULL);
    XT_EXPECT_EQ(t, k.tv.sec, 9);
    XT_EXPECT_EQ(t, k.tv.nsec, 200000000);
    XT_EXPECT_EQ(t, ktime_to_ns(ktime_set(0x7fffffff, 999999999)), 2147483647999999999LL);
    k = ns_to_ktime(-1);
    XT_EXPECT_EQ(t, k.tv.sec, -1);
    XT_EXPECT_EQ(t, k.tv.nsec, 999999999);
    XT_EXPECT_EQ(t, ktime_to_ns(ns_to_ktime(-1500000000LL)), -1500000000LL);
    // Compared as one signed 64-bit number; the largest value sorts last.
    XT_EXPECT(t, ktime_set(1, 0).tv64 > ktime_set(0, 999999999).tv64);
    XT_EXPECT(t, ktime_set(-1, 999999999).tv64 < ktime_set(0, 0).tv64);
    k = ktime_set(0x7fffffff, (s32)0xffffffff);
    XT_EXPECT_EQ(t, k.tv64, KTIME_MAX);
}

struct tm_case {
    u32 secs;
    int year, mon, mday, hour, min, sec, wday;
};

static const tm_case tm_cases[] = {
    { 0, 1970, 1, 1, 0, 0, 0, 4 },
    { 951782400, 2000, 2, 29, 0, 0, 0, 2 },   // leap day of a year divisible by 400
    { 951868800, 2000, 3, 1, 0, 0, 0, 3 },
    { 126143999, 1973, 12, 30, 23, 59, 59, 0 }, // after the 366 days of 1972
    { 1234567890, 2009, 2, 13, 23, 31, 30, 5 },
    { 0x7fffffff, 2038, 1, 19, 3, 14, 7, 2 },
    { 4107542400u, 2100, 3, 1, 0, 0, 0, 1 },  // 2100 has no February 29
};

static void conv_to_tm_dates(xtest *t) {
    for (const tm_case &c : tm_cases) {
        rtc_time tm;
        to_tm((int)c.secs, &tm);
        if (tm.tm_year != c.year || tm.tm_mon != c.mon || tm.tm_mday != c.mday ||
            tm.tm_hour != c.hour || tm.tm_min != c.min || tm.tm_sec != c.sec ||
            tm.tm_wday != c.wday)
            xtest_fail(t, __FILE__, __LINE__, "to_tm(%u) = %d-%d-%d %d:%d:%d wday %d", c.secs,
                       tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                       tm.tm_wday);
    }
}

// Nanoseconds to 2^-20 s as the vDSO stamp keeps them: the same as the
// 64-bit quotient around each multiple of 1953125, where the split lies,
// and at the ends of a second and of 32 bits.
static void conv_nsec_to_xsec(xtest *t) {
    static const u32 values[] = { 0, 1, 953, 954, 1953124, 1953125, 1953126, 3906249, 3906250,
                                  500000000, 999023437, 999023438, 999999999, 0xffffffffu };
    for (u32 n : values) {
        u32 want = (u32)div_u64((u64)n << 20, 1000000000);
        if (nsec_to_xsec(n) != want)
            xtest_fail(t, __FILE__, __LINE__, "%u ns: %u, not %u", n, nsec_to_xsec(n), want);
    }
}

XTEST_SUITE(time_conv, XTEST_CASE(conv_scale_factor), XTEST_CASE(conv_128bit_limits),
            XTEST_CASE(conv_time_init_factors), XTEST_CASE(conv_ktime),
            XTEST_CASE(conv_to_tm_dates), XTEST_CASE(conv_nsec_to_xsec));
