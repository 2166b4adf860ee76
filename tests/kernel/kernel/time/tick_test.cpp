// The decrementer tick: 100 ticks advance jiffies by 100 and the time base by
// 40,000,000; calendar conversion from the tick interrupt does not disturb
// one in progress; the choice of the tick device and event programming.
#include <arch/powerpc/kernel/time_internal.h>
#include <asm/reg.h>
#include <asm/setup.h>
#include <asm/time.h>
#include <kernel/time/tick_internal.h>
#include <xumel/clockchips.h>
#include <xumel/errno.h>
#include <xumel/irqflags.h>
#include <xumel/jiffies.h>
#include <xumel/time.h>
#include <tests/kernel/framework/xtest.h>

#include "time_fixture.h"
#include <arch/powerpc/kernel/idle_internal.h>

// Waits in the idle wait until jiffies_64 reaches target or the time base
// passes limit. (Under the emulator's instruction counting the decrementer
// is exact only while the processor waits.)
static bool wait_jiffies(u64 target, u64 tb_limit) {
    while (jiffies_64 < target) {
        if (get_tb() > tb_limit)
            return false;
        e500_idle_wait();
    }
    return true;
}

static void tick_hundred_ticks(xtest *t) {
    XT_ASSERT(t, tick_cpu_device.evtdev == &decrementer_tick_device);
    local_irq_enable();
    u64 start = get_tb();
    // To a tick edge; the first tick after interrupts come on also runs
    // the work that waited for them, which may delay the next edge.
    bool ok = wait_jiffies(jiffies_64 + 2, start + 4000000);
    u64 j0 = jiffies_64, tb0 = get_tb();
    ktime k0 = ktime_get();
    ok = ok && wait_jiffies(j0 + 100, tb0 + 60000000);
    u64 j1 = jiffies_64, tb1 = get_tb();
    ktime k1 = ktime_get();
    local_irq_disable();
    XT_ASSERT(t, ok);
    XT_EXPECT_EQ(t, j1 - j0, 100ULL);
    s64 dtb = (s64)(tb1 - tb0) - 40000000;
    XT_EXPECT(t, dtb > -40000 && dtb < 40000); // within 0.1 ms
    s64 dk = ktime_to_ns(ktime_sub(k1, k0)) - 100000000;
    XT_EXPECT(t, dk > -100000 && dk < 100000);
}

static void (*tm_saved_handler)(clockevent_device *dev);
static int tm_irq_calls, tm_irq_bad;

static bool tm_is(const rtc_time &tm, int y, int m, int d) {
    return tm.tm_year == y && tm.tm_mon == m && tm.tm_mday == d;
}

// The tick converts a date of a common year while the loop below converts a
// leap day.
static void tm_tick_handler(clockevent_device *dev) {
    tm_saved_handler(dev);
    rtc_time tm;
    to_tm(920246400, &tm); // 1999-03-01
    tm_irq_calls++;
    if (!tm_is(tm, 1999, 3, 1))
        tm_irq_bad++;
}

static void tick_to_tm_from_interrupt(xtest *t) {
    clockevent_device *dev = &decrementer_tick_device;
    tm_saved_handler = dev->event_handler;
    tm_irq_calls = tm_irq_bad = 0;
    dev->event_handler = tm_tick_handler;
    int bad = 0;
    u64 target = jiffies_64 + 50, limit = get_tb() + 40000000; // 100 ms at most
    local_irq_enable();
    while (jiffies_64 < target && get_tb() < limit) {
        rtc_time tm;
        to_tm(951782400, &tm); // 2000-02-29
        if (!tm_is(tm, 2000, 2, 29))
            bad++;
    }
    local_irq_disable();
    dev->event_handler = tm_saved_handler;
    XT_EXPECT(t, tm_irq_calls >= 10);
    XT_EXPECT_EQ(t, tm_irq_bad, 0);
    XT_EXPECT_EQ(t, bad, 0);
}

static void ce_delta2ns(xtest *t) {
    fake_event_device f;
    fake_event_init(&f, "fake", CLOCK_EVT_FEAT_ONESHOT, 100);
    static const struct {
        unsigned long latch, ns;
    } cases[] = {
        { 0, 1000 }, { 2, 1000 }, { 400, 1000 }, { 4000, 10000 },
        { 400000, 1000000 }, { 0x7fffffff, 0x7fffffff }, { 0xffffffff, 0x7fffffff },
    };
    for (const auto &c : cases) {
        unsigned long ns = clockevent_delta2ns(c.latch, &f.dev);
        if (ns != c.ns && ns + 1 != c.ns)
            xtest_fail(t, __FILE__, __LINE__, "latch %lu: %lu ns, want %lu", c.latch, ns, c.ns);
    }
    XT_EXPECT_EQ(t, decrementer_tick_device.min_delta_ns, 1000u);
    XT_EXPECT_EQ(t, decrementer_tick_device.max_delta_ns, 0x7fffffffu);
}

static void ce_program(xtest *t) {
    fake_event_device f;
    fake_event_init(&f, "fake", CLOCK_EVT_FEAT_ONESHOT, 100);
    f.dev.min_delta_ns = 1000;
    f.dev.mode = CLOCK_EVT_MODE_ONESHOT;
    ktime now = ktime_set(10, 500);
    XT_EXPECT_EQ(t, clockevent_program(&f.dev, now, now), -ETIME);
    XT_EXPECT_EQ(t, clockevent_program(&f.dev, ktime_set(10, 499), now), -ETIME);
    XT_EXPECT_EQ(t, clockevent_program(&f.dev, ktime_set(-1, 0), now), -ETIME);
    XT_EXPECT_EQ(t, f.set_next_calls, 0);
    // 10 us is 4000 ticks; a delta below the shortest is raised to it.
    XT_EXPECT_EQ(t, clockevent_program(&f.dev, ktime_set(10, 10500), now), 0);
    XT_EXPECT(t, f.last_ticks == 4000 || f.last_ticks == 3999);
    XT_EXPECT_EQ(t, f.dev.next_event.tv64, ktime_set(10, 10500).tv64);
    XT_EXPECT_EQ(t, clockevent_program(&f.dev, ktime_set(10, 501), now), 0);
    XT_EXPECT(t, f.last_ticks == 400 || f.last_ticks == 399);
    // Far ahead: clamped to the longest delta.
    XT_EXPECT_EQ(t, clockevent_program(&f.dev, ktime_set(100, 0), now), 0);
    XT_EXPECT(t, f.last_ticks >= 858993458 && f.last_ticks <= 858993459);
    // A shut-down device only records the event.
    f.dev.mode = CLOCK_EVT_MODE_SHUTDOWN;
    int calls = f.set_next_calls;
    XT_EXPECT_EQ(t, clockevent_program(&f.dev, ktime_set(11, 0), now), 0);
    XT_EXPECT_EQ(t, f.set_next_calls, calls);
    XT_EXPECT_EQ(t, f.dev.next_event.tv64, ktime_set(11, 0).tv64);
}

// Gives the tick back to the decrementer: the CPU-death clean-up empties the
// device lists, then the decrementer registers again.
static void tick_restore_decrementer(void) {
    int cpu = 0;
    clockevents_notify(CLOCK_EVT_NOTIFY_CPU_DEAD, &cpu);
    decrementer_tick_device.mode = CLOCK_EVT_MODE_UNUSED;
    clockevents_register_device(&decrementer_tick_device);
}

static void ce_tick_device_choice(xtest *t) {
    irq_off_guard g;
    static fake_event_device low, periodic, better;
    fake_event_init(&low, "fake_low", CLOCK_EVT_FEAT_ONESHOT, 100);
    fake_event_init(&periodic, "fake_periodic", CLOCK_EVT_FEAT_PERIODIC, 300);
    fake_event_init(&better, "fake_better", CLOCK_EVT_FEAT_ONESHOT, 300);
    clockevents_register_device(&low.dev);
    XT_EXPECT(t, tick_cpu_device.evtdev == &decrementer_tick_device);
    clockevents_register_device(&periodic.dev);
    XT_EXPECT(t, tick_cpu_device.evtdev == &decrementer_tick_device);
    XT_EXPECT_EQ(t, periodic.dev.mode, (u32)CLOCK_EVT_MODE_UNUSED);

    clockevents_register_device(&better.dev);
    XT_EXPECT(t, tick_cpu_device.evtdev == &better.dev);
    XT_EXPECT(t, better.dev.event_handler == tick_periodic_handler);
    XT_EXPECT_EQ(t, better.dev.mode, (u32)CLOCK_EVT_MODE_ONESHOT);
    XT_EXPECT(t, better.set_next_calls >= 1);
    XT_EXPECT_EQ(t, decrementer_tick_device.mode, (u32)CLOCK_EVT_MODE_UNUSED);
    XT_EXPECT(t, decrementer_tick_device.event_handler == clockevents_handle_noop);

    // A device that refuses due events: every third failure raises its
    // shortest delta by half, starting at 5000 ns. The first three fail
    // before the device is asked: the expiry is now, then now + 0.
    better.dev.min_delta_ns = 0;
    better.fail = 4;
    XT_EXPECT_EQ(t, tick_device_program(ktime_get(), 1), 0);
    XT_EXPECT_EQ(t, better.dev.min_delta_ns, 7500u);
    better.fail = 1;
    XT_EXPECT_EQ(t, tick_device_program(ktime_get(), 0), -ETIME);

    tick_restore_decrementer();
    XT_EXPECT(t, tick_cpu_device.evtdev == &decrementer_tick_device);
    XT_EXPECT(t, decrementer_tick_device.event_handler == tick_periodic_handler);
    XT_EXPECT_EQ(t, tick_in_oneshot_mode(), 0);
}

static void ce_go_oneshot(xtest *t) {
    irq_off_guard g;
    static fake_event_device dummy;
    fake_event_init(&dummy, "fake_dummy", CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_DUMMY, 500);
    clockevents_register_device(&dummy.dev);
    XT_ASSERT(t, tick_cpu_device.evtdev == &dummy.dev);
    XT_EXPECT_EQ(t, tick_device_go_oneshot(tick_periodic_handler), -EINVAL);
    XT_EXPECT_EQ(t, tick_in_oneshot_mode(), 0);
    tick_restore_decrementer();
    XT_ASSERT(t, tick_cpu_device.evtdev == &decrementer_tick_device);
}

XTEST_SUITE(tick, XTEST_CASE(tick_hundred_ticks), XTEST_CASE(tick_to_tm_from_interrupt),
            XTEST_CASE(ce_delta2ns), XTEST_CASE(ce_program), XTEST_CASE(ce_tick_device_choice),
            XTEST_CASE(ce_go_oneshot), XTEST_CASE(tick_hundred_ticks));
