// Floating proportions: decay by missed periods, shift changes, the capped
// increment and the per-task form.
#include <xumel/proportions.h>
#include <tests/kernel/framework/xtest.h>

// With shift 10 a period is 512 global events.
static void proportions_decay(xtest *t) {
    proportion_descriptor pd;
    proportion_local_percpu dev, other;
    XT_ASSERT(t, proportion_descriptor_setup(&pd, 10) == 0);
    proportion_local_percpu_init(&dev);
    proportion_local_percpu_init(&other);

    for (int i = 0; i < 100; i++)
        proportion_percpu_event_inc(&pd, &dev);
    long num, den;
    proportion_percpu_fraction(&pd, &dev, &num, &den);
    XT_EXPECT_EQ(t, num, 100);
    XT_EXPECT_EQ(t, den, 612); // half a period never drops out

    // Two periods pass while the device is idle: its count is quartered.
    for (int i = 0; i < 1024; i++)
        proportion_percpu_event_inc(&pd, &other);
    XT_EXPECT_EQ(t, pd.pg[0].events, 1124u);
    proportion_percpu_fraction(&pd, &dev, &num, &den);
    XT_EXPECT_EQ(t, num, 25);
    XT_EXPECT_EQ(t, den, 512 + 100);
    XT_EXPECT_EQ(t, dev.period, 1024u);

    // Within the same period nothing decays further.
    proportion_percpu_event_inc(&pd, &dev);
    proportion_percpu_fraction(&pd, &dev, &num, &den);
    XT_EXPECT_EQ(t, num, 26);

    // 32 periods or more: the count is gone.
    pd.pg[0].events += 32 * 512;
    proportion_percpu_fraction(&pd, &dev, &num, &den);
    XT_EXPECT_EQ(t, num, 0);

    proportion_local_percpu_destroy(&dev);
    proportion_local_percpu_destroy(&other);
}

static void proportions_shift(xtest *t) {
    proportion_descriptor pd;
    proportion_local_percpu dev;
    XT_ASSERT(t, proportion_descriptor_setup(&pd, 40) == 0);
    XT_EXPECT_EQ(t, pd.pg[0].shift, PROP_MAX_SHIFT);

    proportion_descriptor_setup(&pd, 10);
    proportion_local_percpu_init(&dev);
    for (int i = 0; i < 1100; i++)
        proportion_percpu_event_inc(&pd, &dev);
    proportion_set_shift(&pd, 10);
    XT_EXPECT_EQ(t, pd.index, 0);
    XT_EXPECT_EQ(t, pd.pg[0].events, 1100u);

    // Two steps larger: the count is rescaled by four in the other record.
    proportion_set_shift(&pd, 12);
    XT_EXPECT_EQ(t, pd.index, 1);
    XT_EXPECT_EQ(t, pd.pg[1].shift, 12);
    XT_EXPECT_EQ(t, pd.pg[1].events, 4400u);
    XT_EXPECT_EQ(t, pd.pg[0].events, 1100u);

    // The device's period is rescaled with it, so nothing decays.
    long num, den;
    proportion_percpu_fraction(&pd, &dev, &num, &den);
    XT_EXPECT_EQ(t, dev.shift, 12);
    XT_EXPECT_EQ(t, dev.period, 4096u);
    XT_EXPECT_EQ(t, num, 460); // halved at the 512th and the 1024th event
    XT_EXPECT_EQ(t, den, 2048 + (4400 & 2047));

    proportion_set_shift(&pd, 11);
    XT_EXPECT_EQ(t, pd.index, 0);
    XT_EXPECT_EQ(t, pd.pg[0].shift, 11);
    XT_EXPECT_EQ(t, pd.pg[0].events, 2200u);
    XT_EXPECT(t, !mutex_is_locked(&pd.mutex));
}

static void proportions_capped(xtest *t) {
    proportion_descriptor pd;
    proportion_local_percpu dev, other;
    proportion_descriptor_setup(&pd, 10);
    proportion_local_percpu_init(&dev);
    proportion_local_percpu_init(&other);
    for (int i = 0; i < 100; i++)
        proportion_percpu_event_inc(&pd, &other);

    // Denominator 612: half of it is 306.
    dev.events = 400;
    dev.shift = 10;
    dev.period = 0;
    proportion_percpu_event_inc_capped(&pd, &dev, 64);
    XT_EXPECT_EQ(t, dev.events, 400u);
    XT_EXPECT_EQ(t, pd.pg[0].events, 100u);
    proportion_percpu_event_inc_capped(&pd, &dev, PROP_FRAC_BASE);
    XT_EXPECT_EQ(t, dev.events, 401u);
    XT_EXPECT_EQ(t, pd.pg[0].events, 101u);

    // At the limit it still counts; the limit grows by half an event per
    // counted event until the device passes it.
    dev.events = 306; // denominator 613, limit 306
    for (int i = 0; i < 5; i++)
        proportion_percpu_event_inc_capped(&pd, &dev, 64);
    XT_EXPECT_EQ(t, dev.events, 308u);
    XT_EXPECT_EQ(t, pd.pg[0].events, 103u);
}

static void proportions_single(xtest *t) {
    proportion_descriptor pd;
    proportion_local_single task;
    proportion_descriptor_setup(&pd, 10);
    XT_EXPECT_EQ(t, proportion_local_single_init(&task), 0);
    XT_EXPECT_EQ(t, task.events, 0u);

    for (int i = 0; i < 64; i++)
        proportion_single_event_inc(&pd, &task);
    pd.pg[0].events += 3 * 512;
    long num, den;
    proportion_single_fraction(&pd, &task, &num, &den);
    XT_EXPECT_EQ(t, num, 8);
    XT_EXPECT_EQ(t, den, 512 + 64);
    proportion_local_single_destroy(&task);
}

// The in-line counts normalise as the calls do: a local count three
// periods behind is divided by eight before the event is counted.
static void proportions_inline(xtest *t) {
    proportion_descriptor pd;
    proportion_local_single task;
    proportion_local_percpu dev;
    proportion_descriptor_setup(&pd, 10);
    proportion_local_single_init(&task);
    proportion_local_percpu_init(&dev);
    for (int i = 0; i < 64; i++) {
        proportion_single_event_inc_inline(&pd, &task);
        proportion_percpu_event_inc_inline(&pd, &dev);
    }
    XT_EXPECT_EQ(t, task.events, 64u);
    XT_EXPECT_EQ(t, dev.events, 64u);
    XT_EXPECT_EQ(t, pd.pg[0].events, 128u);
    pd.pg[0].events += 3 * 512;
    proportion_single_event_inc_inline(&pd, &task);
    proportion_percpu_event_inc_inline(&pd, &dev);
    XT_EXPECT_EQ(t, task.events, 9u);
    XT_EXPECT_EQ(t, dev.events, 9u);
    XT_EXPECT_EQ(t, task.period, 1536u);
    XT_EXPECT_EQ(t, dev.period, 1536u);
    XT_EXPECT_EQ(t, pd.pg[0].events, 128u + 1536 + 2);
    proportion_local_single_destroy(&task);
    proportion_local_percpu_destroy(&dev);
}

// n events added at once, in line or by the call, leave the device's and
// the global counts as n single events do: within the period, up to its
// end, across one or several period starts (each halving the device's
// count), and from a local count some periods behind.
static void proportions_add(xtest *t) {
    static const struct {
        u64 global;      // global events before, shift 10: periods of 512
        u64 local;       // the device's events before
        unsigned long period; // the device's period before
        unsigned long n;
    } cases[] = {
        { 100, 40, 0, 30 }, { 500, 40, 0, 12 }, { 500, 40, 0, 13 },
        { 500, 300, 0, 600 }, { 200, 90, 0, 1500 }, { 1600, 64, 0, 5 },
    };
    for (const auto &c : cases) {
        for (int in_line = 0; in_line < 2; in_line++) {
            proportion_descriptor one, all;
            proportion_local_percpu d1, dn;
            proportion_descriptor_setup(&one, 10);
            proportion_descriptor_setup(&all, 10);
            proportion_local_percpu_init(&d1);
            proportion_local_percpu_init(&dn);
            one.pg[0].events = all.pg[0].events = c.global;
            d1.events = dn.events = c.local;
            d1.shift = dn.shift = 10;
            d1.period = dn.period = c.period;
            for (unsigned long i = 0; i < c.n; i++)
                proportion_percpu_event_inc(&one, &d1);
            if (in_line)
                proportion_percpu_events_add_inline(&all, &dn, c.n);
            else
                proportion_percpu_events_add(&all, &dn, c.n);
            XT_EXPECT_EQ(t, dn.events, d1.events);
            XT_EXPECT_EQ(t, dn.period, d1.period);
            XT_EXPECT_EQ(t, all.pg[0].events, one.pg[0].events);
        }
    }
}

XTEST_SUITE(proportions, XTEST_CASE(proportions_decay), XTEST_CASE(proportions_shift),
            XTEST_CASE(proportions_capped), XTEST_CASE(proportions_single), XTEST_CASE(proportions_inline),
            XTEST_CASE(proportions_add));
