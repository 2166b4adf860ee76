// Comparing a device clock with a system clock: which samples the offset
// is averaged over, the tries cap, the skew between updates and its use in
// turning device stamps into system time; then the same against the real
// time base and wall clock.
#include <asm/reg.h>
#include <asm/time.h>
#include <xumel/delay.h>
#include <xumel/math64.h>
#include <xumel/time.h>
#include <xumel/timecompare.h>
#include <tests/kernel/framework/xtest.h>
#include <kernel/time/tick_internal.h>

// A scripted pair of clocks: each try reads the target (start), the
// counter, and the target again (end). Past the end of the script the last
// step repeats.
struct step {
    s64 start;
    u64 ts;
    s64 end;
};

static const step *script;
static int script_len, script_pos, target_reads;

static ktime scripted_target(void) {
    const step &s = script[script_pos < script_len ? script_pos : script_len - 1];
    bool second = target_reads++ & 1;
    if (second)
        script_pos++;
    return ns_to_ktime(second ? s.end : s.start);
}

static u64 scripted_counter(const cycle_counter *) {
    return script[script_pos < script_len ? script_pos : script_len - 1].ts;
}

static const cycle_counter scripted_cc = { scripted_counter, ~0ULL, 1, 0 };

struct scripted_compare {
    timecounter tcnt = { &scripted_cc, 0, 0 }; // ns = counter value
    timecompare tc = { &tcnt, scripted_target, 0, 0, 0, 0 };

    scripted_compare(int samples, const step *s, int len) {
        tc.tcmp_samples = samples;
        run(s, len);
    }
    void run(const step *s, int len) {
        script = s;
        script_len = len;
        script_pos = target_reads = 0;
    }
};

// Which samples count: the shortest three quarters of the valid ones by
// duration, a later sample sorting before earlier ones of equal duration;
// reads whose target clock went back are skipped; the stamp is the middle
// of the first and last counter reads.
static void offset_sampling(xtest *t) {
    static const step sorted[] = { // durations 40, 10, 30, 20
        { 1000, 900, 1040 }, { 2000, 1905, 2010 }, { 3000, 2920, 3030 }, { 4000, 3980, 4020 },
    };
    static const step skipped[] = { // a negative duration first, then 8 and 2
        { 1000, 100, 990 }, { 2000, 1500, 2008 }, { 3000, 2000, 3002 },
    };
    static const step equal[] = { // all durations 6: the last three count
        { 1000, 900, 1006 }, { 2000, 1800, 2006 }, { 3000, 2700, 3006 }, { 4000, 3600, 4006 },
    };
    static const step one[] = { { 1001, 2000, 1002 } }; // (1001 + 1002) / 2 - 2000
    static const step twelve[] = { // over the stack array; durations 12..1
        { 100, 0, 112 }, { 200, 100, 211 }, { 300, 200, 310 }, { 400, 300, 409 },
        { 500, 400, 508 }, { 600, 500, 607 }, { 700, 600, 706 }, { 800, 700, 805 },
        { 900, 800, 904 }, { 1000, 900, 1003 }, { 1100, 1000, 1102 }, { 1200, 1100, 1201 },
    };
    static const step negative[] = { // offsets -10, -11, -11, -20
        { 0, 10, 0 }, { 0, 11, 0 }, { 0, 11, 0 }, { 0, 20, 1 },
    };
    // Offsets near the wall clock's, whose plain sum overflows: 2.1e18 - ts.
    static const s64 W = 2100000000000000000LL;
    static const step huge[] = {
        { W, 0, W }, { W, 1, W }, { W, 2, W }, { W, 3, W }, { W, 4, W }, { W, 5, W }, { W, 6, W },
    };
    static const struct {
        const char *name;
        int samples;
        const step *s;
        int len;
        int used;
        s64 offset;
        u64 stamp;
        int tries;
    } cases[] = {
        // offsets 100, 30, 95 of durations 10, 20, 30 → 225 / 3
        { "shortest three quarters", 4, sorted, 4, 3, 75, 2440, 4 },
        // the shorter of 504 and 1001; the stamp is from the skipped read on
        { "negative duration skipped", 2, skipped, 3, 1, 1001, 1050, 3 },
        // offsets 103, 203, 303, 403: the last three
        { "equal durations, latest first", 4, equal, 4, 3, 303, 2250, 4 },
        { "one sample", 1, one, 1, 1, -999, 2000, 1 },
        // the offset of duration d is 100 + d / 2: durations 1..9 give 920 / 9
        { "allocated array", 12, twelve, 12, 9, 102, 550, 12 },
        // -32 / 3 rounds toward zero
        { "negative mean", 4, negative, 4, 3, -10, 15, 4 },
        // the five latest of duration 0: ts 6..2
        { "offsets near the wall clock's", 7, huge, 7, 5, W - 4, 3, 7 },
    };
    for (const auto &c : cases) {
        scripted_compare sc(c.samples, c.s, c.len);
        s64 offset = 12345;
        u64 stamp = 0;
        int used = timecompare_offset(&sc.tc, &offset, &stamp);
        if (used != c.used || offset != c.offset || stamp != c.stamp ||
            target_reads != 2 * c.tries)
            xtest_fail(t, __FILE__, __LINE__,
                       "%s: used %d offset %lld stamp %llu tries %d, want %d %lld %llu %d", c.name,
                       used, offset, stamp, target_reads / 2, c.used, c.offset, c.stamp, c.tries);
    }
}

// A target clock that always goes back: 100,000 tries, nothing used, the
// offset left alone, and an update that changes nothing.
static void offset_no_valid_sample(xtest *t) {
    static const step back[] = { { 5000, 10, 4000 }, { 5000, 30, 4000 } };
    scripted_compare sc(3, back, 2);
    s64 offset = 777;
    u64 stamp = 0;
    XT_EXPECT_EQ(t, timecompare_offset(&sc.tc, &offset, &stamp), 0);
    XT_EXPECT_EQ(t, offset, (s64)777);
    XT_EXPECT_EQ(t, stamp, (u64)20);
    XT_EXPECT_EQ(t, target_reads, 200000);

    sc.tc.tcmp_last_update = 5;
    sc.tc.tcmp_offset = 9;
    sc.tc.tcmp_skew = 11;
    sc.run(back, 2);
    __timecompare_update(&sc.tc);
    XT_EXPECT(t, sc.tc.tcmp_last_update == 5 && sc.tc.tcmp_offset == 9 && sc.tc.tcmp_skew == 11);
}

// One sample per update, so each step sets offset (start+end)/2 - ts at
// stamp ts. The first update takes the offset with no skew; a later one
// within 10 µs, or before the last, is ignored; after that the skew moves a
// quarter of the way from its old value to the new measurement and the
// transform applies it both ways from the last update, toward zero.
static void update_and_transform(xtest *t) {
    scripted_compare sc(1, nullptr, 0);
    static const step first[] = { { 1000000, 10000000, 1000000 } };
    sc.run(first, 1);
    __timecompare_update(&sc.tc);
    XT_EXPECT_EQ(t, sc.tc.tcmp_last_update, (u64)10000000);
    XT_EXPECT_EQ(t, sc.tc.tcmp_offset, (s64)-9000000);
    XT_EXPECT_EQ(t, sc.tc.tcmp_skew, (s64)0);
    XT_EXPECT_EQ(t, ktime_to_ns(timecompare_transform(&sc.tc, 12000000)), (s64)3000000);

    static const step ignored[] = {
        { 0, 10009999, 0 }, // 9,999 ns later
        { 0, 9000000, 0 },  // earlier than the last update
    };
    for (const auto &s : ignored) {
        sc.run(&s, 1);
        __timecompare_update(&sc.tc);
        XT_EXPECT(t, sc.tc.tcmp_last_update == 10000000 && sc.tc.tcmp_offset == -9000000);
    }

    // 1 ms later the offset is 1000 ns larger: 1000 × 2^30 / 10^6 =
    // 1,073,741 (toward zero); 12/16 of it is 805,305.
    static const step later[] = { { 2000000, 11000000, 2002000 } };
    sc.run(later, 1);
    __timecompare_update(&sc.tc);
    XT_EXPECT_EQ(t, sc.tc.tcmp_last_update, (u64)11000000);
    XT_EXPECT_EQ(t, sc.tc.tcmp_offset, (s64)-8999000);
    XT_EXPECT_EQ(t, sc.tc.tcmp_skew, (s64)805305);
    // ±1 ms from the last update: 10^6 × 805,305 / 2^30 = ±749.99 → ±749.
    XT_EXPECT_EQ(t, ktime_to_ns(timecompare_transform(&sc.tc, 12000000)),
                 (s64)(12000000 - 8999000 + 749));
    XT_EXPECT_EQ(t, ktime_to_ns(timecompare_transform(&sc.tc, 10000000)),
                 (s64)(10000000 - 8999000 - 749));
    // A source stamp before the target's epoch gives a negative time.
    // (-11 ms × 805,305 / 2^30 = -8249.99 → -8249).
    XT_EXPECT_EQ(t, ktime_to_ns(timecompare_transform(&sc.tc, 0)), (s64)-9007249);

    // 2^33 ns later the offset is 2^21 ns smaller: the divisor is halved
    // below 2^32, giving -2^18; (4 × 805,305 - 12 × 2^18) / 16 = 4718.
    // With start 0 the offset is end / 2 - ts.
    static const u64 far_ts = 11000000 + (1ULL << 33);
    static const step far[] = { { 0, far_ts, 2 * ((s64)far_ts - 8999000 - (1LL << 21)) } };
    sc.run(far, 1);
    __timecompare_update(&sc.tc);
    XT_EXPECT_EQ(t, sc.tc.tcmp_last_update, far_ts);
    XT_EXPECT_EQ(t, sc.tc.tcmp_offset, (s64)(-8999000 - (1LL << 21)));
    XT_EXPECT_EQ(t, sc.tc.tcmp_skew, (s64)4718);
}

// The time base as a device clock against the wall clock: both count the
// same oscillator, so the measured skew is small and transformed stamps
// land on the wall clock.
static u64 tb_counter(const cycle_counter *) { return get_tb(); }

static void against_wall_clock(xtest *t) {
    cycle_counter cc = { tb_counter, ~0ULL, 0, 22 };
    cc.cc_mult = (u32)div_u64((u64)NSEC_PER_SEC << 22, tb_ticks_per_sec);
    timecounter tcnt;
    timecounter_init(&tcnt, &cc, 1);
    timecompare tc = { &tcnt, ktime_get_real, 10, 0, 0, 0 };
    __timecompare_update(&tc);
    XT_ASSERT(t, tc.tcmp_last_update != 0);
    udelay(20000);
    __timecompare_update(&tc);
    // Under 500 parts per million either way.
    XT_EXPECT(t, tc.tcmp_skew < 536871 && tc.tcmp_skew > -536871);
    udelay(5000);
    s64 before = ktime_to_ns(ktime_get_real());
    s64 mapped = ktime_to_ns(timecompare_transform(&tc, timecounter_read(&tcnt)));
    s64 after = ktime_to_ns(ktime_get_real());
    if (mapped < before - 20000 || mapped > after + 20000)
        xtest_fail(t, __FILE__, __LINE__, "mapped %lld outside [%lld, %lld] ± 20 µs", mapped,
                   before, after);
}

XTEST_SUITE(timecompare, XTEST_CASE(offset_sampling), XTEST_CASE(offset_no_valid_sample),
            XTEST_CASE(update_and_transform), XTEST_CASE(against_wall_clock));
