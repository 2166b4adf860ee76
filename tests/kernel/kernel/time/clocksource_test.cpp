// The clock-source registry: rating order, selection and the override,
// refused sources, the idle limit and the timecounter helpers.
#include <arch/powerpc/kernel/time_internal.h>
#include <asm/reg.h>
#include <asm/time.h>
#include <kernel/time/tick_internal.h>
#include <tests/kernel/framework/sysfs_tree.h>
#include <xumel/clocksource.h>
#include <xumel/sysdev.h>
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/string.h>
#include <xumel/time.h>
#include <tests/kernel/framework/xtest.h>

#include "time_fixture.h"

// Drives the live clock-source registry with fake sources and compares what it reports, as text
// from its show functions, with exact strings. The fakes count their calls in file-wide counters,
// which tell whether a source is merely named current or really read. Cases share the registry,
// the override and one page buffer, so those that change the choice end with "timebase" current
// again. The timecounter case stands apart and runs on a counter value set by hand.
static int enable_calls;
static int enable_refuse(clocksource *cs) {
    enable_calls++;
    return -EBUSY;
}
static int fake_reads;
static u64 counting_read(clocksource *cs) {
    fake_reads++;
    return get_tb();
}

// Reads like the time base, so that timekeeping stays sane while it is bound.
static void fake_source_init(clocksource *cs, const char *name, int rating) {
    // Wipes the list link and hooks too, so a source must be unregistered before it is set up
    // again, and a hook such as cs_enable must be set after this call.
    memset(cs, 0, sizeof(*cs));
    cs->cs_name = name;
    cs->cs_rating = rating;
    cs->cs_read = counting_read;
    cs->cs_mask = ~0ULL;
    // The read returns raw time base ticks, so the time base's own mult and shift are needed to
    // turn them into correct nanoseconds.
    cs->cs_mult = timebase_clocksource.cs_mult;
    cs->cs_shift = timebase_clocksource.cs_shift;
    cs->cs_flags = CS_FLAG_CONTINUOUS;
}

static char page_buf[4096];

// The result points into page_buf and lasts only until the next show call into that buffer.
static const char *current_name(void) {
    clocksource_current_show(page_buf);
    return page_buf;
}

static void cs_rating_order(xtest *t) {
    XT_EXPECT_STREQ(t, current_name(), "timebase\n");
    clocksource_available_show(page_buf);
    XT_EXPECT_STREQ(t, page_buf, "timebase jiffies \n");

    static clocksource a, b;
    fake_source_init(&a, "fake_a", 450);
    fake_source_init(&b, "fake_b", 450);
    XT_EXPECT_EQ(t, clocksource_register(&a), 0);
    XT_EXPECT_EQ(t, clocksource_register(&b), 0);
    // The setup sets only the continuous flag, so this one comes from registration, and b gets it
    // without being the chosen source.
    XT_EXPECT(t, b.cs_flags & CS_FLAG_HRES_VALID);
    // Equal ratings: the first registered stays first and is chosen.
    XT_EXPECT_STREQ(t, current_name(), "fake_a\n");
    clocksource_available_show(page_buf);
    XT_EXPECT_STREQ(t, page_buf, "fake_a fake_b timebase jiffies \n");

    clocksource_change_rating(&a, 300);
    XT_EXPECT_STREQ(t, current_name(), "fake_b\n");
    clocksource_available_show(page_buf);
    // At 300, fake_a drops below timebase but stays above jiffies, so the change both re-sorts the
    // list and moves the choice to fake_b.
    XT_EXPECT_STREQ(t, page_buf, "fake_b timebase fake_a jiffies \n");
    clocksource_unregister(&b);
    clocksource_unregister(&a);
    XT_EXPECT_STREQ(t, current_name(), "timebase\n");
}

struct override_case {
    const char *text;
    long result;
    const char *chosen;
};

static void cs_override(xtest *t) {
    static const override_case cases[] = {
        { "jiffies\n", 8, "jiffies\n" },
        { "0123456789012345678901234567890\n", -EINVAL, "jiffies\n" }, // 32 bytes
        { "nosuch", 6, "timebase\n" },                                // kept, ignored
        { "jiffies", 7, "jiffies\n" },
        { "\n", 1, "timebase\n" },                                    // cleared
    };
    // The rows run in order and build on each other: the refused 32-byte text must leave the
    // "jiffies" choice of the row before, while the unknown name replaces it and falls back to the
    // best rating.
    for (const override_case &c : cases) {
        long r = clocksource_current_store(c.text, strlen(c.text));
        XT_EXPECT_EQ(t, r, c.result);
        XT_EXPECT_STREQ(t, current_name(), c.chosen);
    }
    XT_EXPECT_STREQ(t, clocksource_override, "");
}

// A source whose enable hook refuses is named current but never bound.
static void cs_enable_refused(xtest *t) {
    static clocksource c;
    fake_source_init(&c, "fake_refuses", 500);
    c.cs_enable = enable_refuse;
    enable_calls = fake_reads = 0;
    clocksource_register(&c);
    XT_EXPECT_EQ(t, enable_calls, 1);
    XT_EXPECT_STREQ(t, current_name(), "fake_refuses\n");
    timespec a, b;
    getnstimeofday(&a);
    getnstimeofday(&b);
    // Zero reads across both calls shows that time still comes from the source bound before.
    XT_EXPECT_EQ(t, fake_reads, 0);
    XT_EXPECT(t, b.tv_sec > a.tv_sec || (b.tv_sec == a.tv_sec && b.tv_nsec >= a.tv_nsec));
    clocksource_unregister(&c);
    XT_EXPECT_STREQ(t, current_name(), "timebase\n");
}

static void cs_max_idle(xtest *t) {
    // mult 0xa00000 (2^23.3): 2^39 cycles at 2.5 ns, less 1/32.
    u64 ns = (1ULL << 39) * 5 / 2;
    // 2^39 * 2.5 is 1374389534720 ns; less 42949672960, that leaves 1331439861760 ns, about 22
    // minutes.
    XT_EXPECT_EQ(t, timebase_clocksource.cs_max_idle_ns, ns - (ns >> 5));
    // A null link means jiffies is not on the list, and its limit is then not checked.
    if (jiffies_clocksource.cs_link.next) {
        // Capped by the 32-bit jiffies mask.
        ns = 0xffffffffULL * 1000000;
        XT_EXPECT_EQ(t, jiffies_clocksource.cs_max_idle_ns, ns - (ns >> 5));
    }
}

static u64 tc_counter_value;
static u64 tc_read(const cycle_counter *cc) { return tc_counter_value; }

static void cs_timecounter(xtest *t) {
    // A 16-bit counter of microseconds.
    static const cycle_counter cc = { tc_read, 0xffff, 1000, 0 };
    timecounter tc;
    tc_counter_value = 0xfff0;
    timecounter_init(&tc, &cc, 5000);
    XT_EXPECT_EQ(t, tc.tc_nsec, 5000ULL);
    tc_counter_value = 0x0010; // wrapped
    // (0x0010 - 0xfff0) & 0xffff is 0x20, so 32 cycles of 1000 ns bring 5000 to 37000.
    XT_EXPECT_EQ(t, timecounter_read(&tc), 5000ULL + 0x20 * 1000);
    XT_EXPECT_EQ(t, tc.tc_last_cycles, 0x10ULL);
    // A stamp slightly before the last read is older, not a wrap later.
    XT_EXPECT_EQ(t, timecounter_cyc2time(&tc, 0x000c), 37000ULL - 4000);
    // 0xfffc lies 0x14 cycles behind 0x10 across the wrap but 0xffec ahead, so the shorter way
    // back counts: 20 us earlier, 17000.
    XT_EXPECT_EQ(t, timecounter_cyc2time(&tc, 0xfffc), 37000ULL - 20000);
    XT_EXPECT_EQ(t, timecounter_cyc2time(&tc, 0x0020), 37000ULL + 16000);
    // Converting stamps leaves the counter's own time as the last read set it.
    XT_EXPECT_EQ(t, tc.tc_nsec, 37000ULL);
}

// The registry and timekeeping as system devices.
static void cs_system_devices(xtest *t) {
    const char *dir = "/devices/system/clocksource/clocksource0";
    char path[96], buf[64];
    snprintf(path, sizeof(path), "%s/current_clocksource", dir);
    XT_EXPECT(t, sysfs_read(path, buf, sizeof(buf)) > 0);
    XT_EXPECT_STREQ(t, buf, "timebase\n");
    XT_EXPECT_EQ(t, sysfs_write(path, "jiffies\n"), 8);
    XT_EXPECT_STREQ(t, current_name(), "jiffies\n");
    // Clears the override, which would otherwise keep jiffies chosen in the cases that follow.
    XT_EXPECT_EQ(t, sysfs_write(path, "\n"), 1);
    XT_EXPECT_STREQ(t, current_name(), "timebase\n");
    snprintf(path, sizeof(path), "%s/available_clocksource", dir);
    XT_EXPECT(t, sysfs_read(path, buf, sizeof(buf)) > 0);
    XT_EXPECT_STREQ(t, buf, "timebase jiffies \n");
    XT_EXPECT_EQ(t, sysfs_write(path, "x"), -EIO);

    XT_EXPECT(t, sysfs_exists("/devices/system/timekeeping/timekeeping0"));
    XT_EXPECT_EQ(t, sysdev_suspend(pm_message_t{1}), 0);
    XT_EXPECT_EQ(t, tk_suspended, 1);
    // Must pair with the suspend above, or timekeeping would stay suspended for later cases.
    XT_EXPECT_EQ(t, sysdev_resume(), 0);
    XT_EXPECT_EQ(t, tk_suspended, 0);
}

XTEST_SUITE(clocksource, XTEST_CASE(cs_rating_order), XTEST_CASE(cs_override),
            XTEST_CASE(cs_system_devices),
            XTEST_CASE(cs_enable_refused), XTEST_CASE(cs_max_idle), XTEST_CASE(cs_timecounter));
