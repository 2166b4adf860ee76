// Lines nobody claims: a software interrupt source storm against the
// 100,000-interrupt window, the unclaimed count restarting after a quiet
// spell, bogus handler results and their report budget, a stuck line
// polled by the timer and revived by a new handler, the misrouted-interrupt
// fixups of "irqfixup" and "irqpoll", "noirqdebug", and the spurious text.
#include <tests/kernel/framework/proc_tree.h>
#include <kernel/irq/irq_internal.h>
#include <xumel/interrupt.h>
#include <xumel/irq.h>
#include <xumel/irqflags.h>
#include <xumel/jiffies.h>
#include <xumel/seq_file.h>
#include <xumel/fs.h>
#include <xumel/kernel.h>
#include <xumel/proc_fs.h>
#include <xumel/string.h>
#include <xumel/timer.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/kernel/time/time_wait.h>
#include "irq_test_chip.h"

// A source whose handler claims all but its first `unclaimed` interrupts
// (or answers `result` for those, when set).
struct storm_source {
    int calls;
    int unclaimed;
    irqreturn_t result;
};

static irqreturn_t storm_handler(int irq, void *cookie) {
    storm_source *s = (storm_source *)cookie;
    int n = s->calls++;
    if (n < s->unclaimed)
        return s->result ? s->result : IRQ_UNCLAIMED;
    return IRQ_CLAIMED;
}

// Calls of the controller's line_off.
static int lines_off;
static void count_line_off(unsigned int) { lines_off++; }

static bool storm_line(unsigned int n, storm_source *s) {
    irq_chip *chip = test_chip_plain();
    chip->line_off = count_line_off;
    test_line_setup(n, chip, handle_level_irq);
    irq_descriptor *d = irq_to_desc(n);
    d->last_unhandled_at = (unsigned int)jiffies;
    return request_irq(n, storm_handler, IRQF_SHARABLE, "storm", s) == 0;
}

static void fire(unsigned int n, int count) {
    irq_off_guard g;
    for (int i = 0; i < count; i++)
        generic_handle_irq(n);
}

// 99,900 unclaimed interrupts in a window keep the line; 99,901 disable it.
static void spurious_storm(xtest *t) {
    static const struct {
        int unclaimed;
        bool disabled;
    } cases[] = { { 99900, false }, { 99901, true } };
    const unsigned int n = TEST_IRQ_A;
    for (const auto &c : cases) {
        static storm_source s;
        s = { 0, c.unclaimed, 0 };
        XT_ASSERT(t, storm_line(n, &s));
        irq_descriptor *d = irq_to_desc(n);
        del_timer(&irq_stuck_poll_timer);
        u32 mark = log_mark();
        fire(n, 99999);
        XT_EXPECT_EQ(t, d->event_count, 99999u);
        XT_EXPECT_EQ(t, d->unhandled_count, (unsigned)c.unclaimed);
        lines_off = 0;
        fire(n, 1); // the window's last interrupt
        XT_EXPECT_EQ(t, d->event_count, 0u);
        XT_EXPECT_EQ(t, d->unhandled_count, 0u);
        bool off = (d->status & (IRQ_SPURIOUS_OFF | IRQ_DISABLED)) == (IRQ_SPURIOUS_OFF | IRQ_DISABLED);
        XT_EXPECT_EQ(t, off, c.disabled);
        XT_EXPECT_EQ(t, log_contains(mark, "irq 505: nobody cared (try booting with the \"irqpoll\" option)"),
                     c.disabled);
        XT_EXPECT_EQ(t, log_contains(mark, "Disabling IRQ #505"), c.disabled);
        XT_EXPECT_EQ(t, log_contains(mark, "(storm_handler)"), c.disabled);
        XT_EXPECT_EQ(t, timer_pending(&irq_stuck_poll_timer), c.disabled);
        if (c.disabled) {
            XT_EXPECT_EQ(t, d->disable_nesting, 1u);
            XT_EXPECT_EQ(t, lines_off, 1); // the controller turned it off
            // A disabled line's interrupts no longer reach the handler.
            int before = s.calls;
            fire(n, 3);
            XT_EXPECT_EQ(t, s.calls, before);
        }
        free_irq(n, &s);
    }
    del_timer(&irq_stuck_poll_timer);
    irq_descriptor_reset(n, 0);
}

// Unclaimed interrupts more than 100 jiffies apart start the count again,
// so occasional ones never add up to a disable.
static void spurious_quiet_spells(xtest *t) {
    const unsigned int n = TEST_IRQ_A;
    static storm_source s;
    s = { 0, 100000, 0 };
    XT_ASSERT(t, storm_line(n, &s));
    irq_descriptor *d = irq_to_desc(n);
    fire(n, 60000);
    XT_EXPECT_EQ(t, d->unhandled_count, 60000u);
    d->last_unhandled_at = (unsigned int)jiffies - 101; // a quiet spell
    fire(n, 1);
    XT_EXPECT_EQ(t, d->unhandled_count, 1u);
    d->last_unhandled_at = (unsigned int)jiffies - 100; // not quite
    fire(n, 1);
    XT_EXPECT_EQ(t, d->unhandled_count, 2u);
    fire(n, 39998); // the window ends with 40,000 unclaimed
    XT_EXPECT(t, !(d->status & IRQ_SPURIOUS_OFF));
    XT_EXPECT_EQ(t, d->event_count, 0u);
    free_irq(n, &s);
    irq_descriptor_reset(n, 0);
}

// Bogus results are reported while the budget lasts, and count as unclaimed.
static void spurious_bogus_results(xtest *t) {
    const unsigned int n = TEST_IRQ_A;
    static storm_source s;
    s = { 0, 3, 0x7 };
    XT_ASSERT(t, storm_line(n, &s));
    irq_descriptor *d = irq_to_desc(n);
    int saved = irq_bad_report_budget;
    irq_bad_report_budget = 2;
    u32 mark = log_mark();
    fire(n, 3);
    static char text[8192];
    XT_EXPECT_EQ(t, count_substr(log_since(mark, text, sizeof(text)),
                                 "irq event 505: bogus return value 7"), 2);
    XT_EXPECT_EQ(t, irq_bad_report_budget, 0);
    XT_EXPECT_EQ(t, d->unhandled_count, 3u);
    irq_bad_report_budget = saved;
    free_irq(n, &s);
    irq_descriptor_reset(n, 0);
}

// A stuck line's sharable handlers are called every 100 jiffies; a new
// handler on the line brings it back.
static void spurious_stuck_polled(xtest *t) {
    const unsigned int n = TEST_IRQ_A;
    static storm_source s, s2;
    s = { 0, 100000, 0 };
    XT_ASSERT(t, storm_line(n, &s));
    irq_descriptor *d = irq_to_desc(n);
    fire(n, 100000);
    XT_ASSERT(t, d->status & IRQ_SPURIOUS_OFF);
    int before = s.calls;
    run_for(350);
    XT_EXPECT(t, s.calls - before >= 3 && s.calls - before <= 4);
    XT_EXPECT(t, timer_pending(&irq_stuck_poll_timer));

    s2 = { 0, 0, 0 };
    XT_EXPECT_EQ(t, request_irq(n, storm_handler, IRQF_SHARABLE, "revived", &s2), 0);
    XT_EXPECT_EQ(t, d->status & (IRQ_SPURIOUS_OFF | IRQ_DISABLED), 0u);
    XT_EXPECT_EQ(t, d->disable_nesting, 0u);
    fire(n, 1);
    XT_EXPECT_EQ(t, s2.calls, 1);
    // Polling goes on, but finds no stuck line any more.
    before = s.calls;
    run_for(250);
    XT_EXPECT_EQ(t, s.calls, before);
    free_irq(n, &s2);
    free_irq(n, &s);
    del_timer_sync(&irq_stuck_poll_timer);
    irq_descriptor_reset(n, 0);
}

// Polling a line that is being handled leaves it pending, and the handling
// runs it once more; a line handled by nobody stays out of it.
static void spurious_poll_busy_line(xtest *t) {
    const unsigned int n = TEST_IRQ_B;
    static storm_source s;
    s = { 0, 0, 0 };
    XT_ASSERT(t, storm_line(n, &s));
    irq_descriptor *d = irq_to_desc(n);
    irq_off_guard g;
    d->status |= IRQ_INPROGRESS;
    XT_EXPECT_EQ(t, irq_poll_one(n, d), 0);
    XT_EXPECT(t, d->status & IRQ_PENDING);
    XT_EXPECT_EQ(t, s.calls, 0);
    d->status &= ~IRQ_INPROGRESS;
    // Pending at the poll: the handler runs for the poll and once more.
    XT_EXPECT_EQ(t, irq_poll_one(n, d), 1);
    XT_EXPECT_EQ(t, s.calls, 2);
    XT_EXPECT_EQ(t, d->status & (IRQ_PENDING | IRQ_INPROGRESS), 0u);
    free_irq(n, &s);
    irq_descriptor_reset(n, 0);
}

static void spurious_text(xtest *t) {
    const unsigned int n = TEST_IRQ_A;
    static storm_source s;
    s = { 0, 2, 0 };
    XT_ASSERT(t, storm_line(n, &s));
    fire(n, 5);
    irq_descriptor *d = irq_to_desc(n);
    char buf[128], want[128];
    seq_file m;
    seq_buffer_init(&m, buf, sizeof(buf));
    m.private_data = (void *)(unsigned long)n;
    irq_spurious_proc_show(&m, nullptr);
    buf[m.count] = '\0';
    snprintf(want, sizeof(want), "count 5\nunhandled 2\nlast_unhandled %u ms\n",
             d->last_unhandled_at);
    XT_EXPECT_STREQ(t, buf, want);
    free_irq(n, &s);
    irq_descriptor_reset(n, 0);
}

static proc_dir_entry *proc_child(proc_dir_entry *dir, const char *name) {
    for (proc_dir_entry *de = dir ? dir->subdir : nullptr; de; de = de->next)
        if (!strcmp(de->name, name))
            return de;
    return nullptr;
}

// Reads a /proc file through the mounted /proc.
static const char *proc_read(proc_dir_entry *de, char *buf, size_t size) {
    ssize_t n = entry_read(de, buf, size - 1);
    buf[n > 0 ? n : 0] = '\0';
    return buf;
}

// /proc/irq/<n> with its spurious file, one directory per action name.
static void spurious_proc_entries(xtest *t) {
    XT_ASSERT(t, irq_proc_root && proc_child(&proc_root_entry, "irq") == irq_proc_root);
    const unsigned int n = TEST_IRQ_A;
    static storm_source a, b, c;
    a = b = c = { 0, 0, 0 };
    XT_ASSERT(t, storm_line(n, &a)); // the action "storm"
    irq_descriptor *d = irq_to_desc(n);
    proc_dir_entry *dir = proc_child(irq_proc_root, "505");
    XT_ASSERT(t, dir && d->dir == dir);
    proc_dir_entry *spurious = proc_child(dir, "spurious");
    XT_ASSERT(t, spurious);
    XT_EXPECT_EQ(t, spurious->mode & 0777, 0444u);
    fire(n, 3);
    static char text[128];
    proc_read(spurious, text, sizeof(text));
    static char want[128];
    snprintf(want, sizeof(want), "count 3\nunhandled 0\nlast_unhandled %u ms\n", d->last_unhandled_at);
    XT_EXPECT_STREQ(t, text, want);

    XT_EXPECT(t, proc_child(dir, "storm"));
    XT_ASSERT(t, request_irq(n, storm_handler, IRQF_SHARABLE, "storm", &b) == 0);
    XT_ASSERT(t, request_irq(n, storm_handler, IRQF_SHARABLE, "other", &c) == 0);
    int storms = 0;
    for (proc_dir_entry *de = dir->subdir; de; de = de->next)
        storms += !strcmp(de->name, "storm");
    XT_EXPECT_EQ(t, storms, 1);
    XT_EXPECT(t, proc_child(dir, "other"));
    free_irq(n, &c);
    XT_EXPECT(t, !proc_child(dir, "other"));
    free_irq(n, &b);
    free_irq(n, &a);
    XT_EXPECT(t, !proc_child(dir, "storm") && proc_child(dir, "spurious"));
    irq_descriptor_reset(n, 0);
    XT_EXPECT(t, proc_child(irq_proc_root, "505") == dir); // numbered directories stay
}

XTEST_SUITE(irq_spurious, XTEST_CASE(spurious_storm), XTEST_CASE(spurious_quiet_spells),
            XTEST_CASE(spurious_bogus_results), XTEST_CASE(spurious_stuck_polled),
            XTEST_CASE(spurious_poll_busy_line), XTEST_CASE(spurious_text),
            XTEST_CASE(spurious_proc_entries));

// "irqfixup": an unclaimed interrupt that another line's sharable handler
// claims is not counted; "irqpoll" also polls on claimed interrupts of
// lines marked for it, without touching the count.
static void fixup_misrouted(xtest *t) {
    const unsigned int a = TEST_IRQ_A, b = TEST_IRQ_B;
    static storm_source sa, sb;
    sa = { 0, 1000, 0 };
    sb = { 0, 0, 0 };
    XT_ASSERT(t, storm_line(a, &sa));
    test_line_setup(b, test_chip_plain(), handle_level_irq);
    XT_ASSERT(t, request_irq(b, storm_handler, IRQF_SHARABLE, "other", &sb) == 0);
    irq_descriptor *da = irq_to_desc(a);
    fire(a, 3);
    if (irq_fixup_mode) {
        XT_EXPECT_EQ(t, da->unhandled_count, 0u);
        XT_EXPECT_EQ(t, sb.calls, 3);
    } else {
        XT_EXPECT_EQ(t, da->unhandled_count, 3u);
        XT_EXPECT_EQ(t, sb.calls, 0);
    }
    free_irq(a, &sa);

    // Claimed interrupts of a line that asks for polling on fixups.
    static storm_source sc;
    sc = { 0, 0, 0 };
    test_line_setup(a, test_chip_plain(), handle_level_irq);
    XT_ASSERT(t, request_irq(a, storm_handler, IRQF_SHARABLE | IRQF_POLL_ON_FIXUP, "poller",
                             &sc) == 0);
    int before = sb.calls;
    fire(a, 2);
    XT_EXPECT_EQ(t, sb.calls - before, irq_fixup_mode == 2 ? 2 : 0);
    XT_EXPECT_EQ(t, da->unhandled_count, 0u);
    free_irq(a, &sc);
    free_irq(b, &sb);
    irq_descriptor_reset(a, 0);
    irq_descriptor_reset(b, 0);
}

XTEST_SUITE(irq_fixup, XTEST_CASE(fixup_misrouted));

// "noirqdebug": nothing is counted and no line is ever disabled.
static void nodebug_storm(xtest *t) {
    const unsigned int n = TEST_IRQ_A;
    static storm_source s;
    s = { 0, 100000, 0 };
    XT_ASSERT(t, storm_line(n, &s));
    irq_descriptor *d = irq_to_desc(n);
    fire(n, 100000);
    XT_EXPECT_EQ(t, irq_debug_off, 1);
    XT_EXPECT(t, d->event_count == 0 && d->unhandled_count == 0);
    XT_EXPECT(t, !(d->status & IRQ_SPURIOUS_OFF));
    free_irq(n, &s);
    irq_descriptor_reset(n, 0);
}

XTEST_SUITE(irq_nodebug, XTEST_CASE(nodebug_storm));
