// The flow handlers: which controller calls each makes in each line state,
// whether the actions run, and what the line's state is afterwards; the
// running of action lists; unexpected interrupts.
#include <drivers/char/random_internal.h>
#include <kernel/irq/irq_internal.h>
#include <xumel/errno.h>
#include <xumel/interrupt.h>
#include <xumel/irq.h>
#include <xumel/irqflags.h>
#include <xumel/random.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/framework/log_text.h>
#include "irq_test_chip.h"

struct flow_ctx {
    int runs;
    bool irqs_were_off;
    bool retrigger; // raise the same edge once more from inside the handler
    irqreturn_t result;
};

static irqreturn_t flow_handler(int irq, void *cookie) {
    flow_ctx *c = (flow_ctx *)cookie;
    c->runs++;
    c->irqs_were_off = irqs_disabled();
    if (c->retrigger) {
        c->retrigger = false;
        generic_handle_irq((unsigned int)irq);
    }
    return c->result;
}

static void flow_controller_calls(xtest *t) {
    static const struct {
        const char *name;
        irq_flow_handler_t flow;
        bool full_chip;    // with mask_acknowledge
        bool action;
        u32 pre;           // state bits set before the interrupt
        bool retrigger;
        const char *calls; // expected controller calls
        int runs;
        unsigned int counted;
        u32 post_set;      // bits expected set afterwards (besides pre)
    } cases[] = {
        { "level", handle_level_irq, false, true, 0, false, "MAU", 1, 1, 0 },
        { "level mask-ack", handle_level_irq, true, true, 0, false, "KU", 1, 1, 0 },
        { "level busy", handle_level_irq, false, true, IRQ_INPROGRESS, false, "MA", 0, 0, 0 },
        { "level disabled", handle_level_irq, false, true, IRQ_DISABLED, false, "MA", 0, 1, 0 },
        { "level no action", handle_level_irq, false, false, 0, false, "MA", 0, 1, 0 },
        { "edge", handle_edge_triggered_irq, false, true, 0, false, "A", 1, 1, 0 },
        { "edge busy", handle_edge_triggered_irq, false, true, IRQ_INPROGRESS, false, "MA", 0, 0,
          IRQ_PENDING | IRQ_MASKED },
        { "edge disabled", handle_edge_triggered_irq, true, true, IRQ_DISABLED, false, "K", 0, 0,
          IRQ_PENDING | IRQ_MASKED },
        // A second edge while the actions run: masked and marked pending,
        // then unmasked by the running pass, which runs the actions again.
        { "edge while running", handle_edge_triggered_irq, false, true, 0, true, "AMAU", 2, 1, 0 },
        { "eoi", handle_eoi_flow_irq, false, true, 0, false, "E", 1, 1, 0 },
        { "eoi busy", handle_eoi_flow_irq, false, true, IRQ_INPROGRESS, false, "E", 0, 0, 0 },
        { "eoi disabled", handle_eoi_flow_irq, false, true, IRQ_DISABLED, false, "ME", 0, 1,
          IRQ_PENDING },
        { "eoi no action", handle_eoi_flow_irq, false, false, 0, false, "ME", 0, 1, IRQ_PENDING },
        { "cpu local", handle_cpu_local_irq, false, true, 0, false, "AE", 1, 1, 0 },
        { "plain", handle_plain_flow_irq, false, true, 0, false, "", 1, 1, 0 },
        { "plain busy", handle_plain_flow_irq, false, true, IRQ_INPROGRESS, false, "", 0, 0, 0 },
        { "plain disabled", handle_plain_flow_irq, false, true, IRQ_DISABLED, false, "", 0, 1, 0 },
    };
    const unsigned int n = TEST_IRQ_A;
    irq_descriptor *d = irq_to_desc(n);
    for (auto &c : cases) {
        test_line_setup(n, c.full_chip ? test_chip_full() : test_chip_plain(), c.flow);
        flow_ctx ctx = {};
        ctx.result = IRQ_CLAIMED;
        ctx.retrigger = c.retrigger;
        if (c.action && request_irq(n, flow_handler, 0, "flow-test", &ctx)) {
            xtest_fail(t, __FILE__, __LINE__, "%s: request_irq", c.name);
            continue;
        }
        tc_log.clear();
        d->status |= c.pre;
        unsigned int before = kstat_irqs_cpu(n, 0);
        {
            irq_off_guard g;
            generic_handle_irq(n);
        }
        if (strcmp(tc_log.text, c.calls))
            xtest_fail(t, __FILE__, __LINE__, "%s: calls \"%s\", want \"%s\"", c.name,
                       tc_log.text, c.calls);
        if (ctx.runs != c.runs)
            xtest_fail(t, __FILE__, __LINE__, "%s: %d runs, want %d", c.name, ctx.runs, c.runs);
        if (kstat_irqs_cpu(n, 0) - before != c.counted)
            xtest_fail(t, __FILE__, __LINE__, "%s: counted %u", c.name,
                       kstat_irqs_cpu(n, 0) - before);
        if ((d->status & c.post_set) != c.post_set)
            xtest_fail(t, __FILE__, __LINE__, "%s: state %#x lacks %#x", c.name, d->status,
                       c.post_set);
        if ((d->status & IRQ_INPROGRESS) != (c.pre & IRQ_INPROGRESS))
            xtest_fail(t, __FILE__, __LINE__, "%s: busy mark left at %#x", c.name, d->status);
        if (c.flow == handle_edge_triggered_irq && (d->status & IRQ_PENDING) && !c.pre)
            xtest_fail(t, __FILE__, __LINE__, "%s: edge still pending", c.name);
        d->status &= ~(c.pre | IRQ_PENDING);
        if (c.action)
            free_irq(n, &ctx);
    }
    irq_descriptor_reset(n, 0);
}

// An edge line's first interrupt leaves forced-thread mode for good; a
// level line in that mode stays masked after the flow handler.
static void flow_forced_thread_marks(xtest *t) {
    const unsigned int n = TEST_IRQ_A;
    irq_descriptor *d = irq_to_desc(n);
    flow_ctx ctx = {};
    ctx.result = IRQ_CLAIMED;

    test_line_setup(n, test_chip_plain(), handle_edge_triggered_irq);
    XT_ASSERT(t, request_irq(n, flow_handler, 0, "edge", &ctx) == 0);
    d->status |= IRQ_FORCED_THREAD;
    {
        irq_off_guard g;
        generic_handle_irq(n);
    }
    XT_EXPECT_EQ(t, d->status & IRQ_FORCED_THREAD, 0u);
    XT_EXPECT_EQ(t, ctx.runs, 1);
    free_irq(n, &ctx);

    // Forced mode without a thread handler: the primary handler is skipped,
    // the run counts as claimed, and the missing thread is reported once.
    test_line_setup(n, test_chip_plain(), handle_level_irq);
    ctx = {};
    XT_ASSERT(t, request_irq(n, flow_handler, IRQF_FORCE_THREAD, "lvl", &ctx) == 0);
    XT_EXPECT(t, d->status & IRQ_FORCED_THREAD);
    tc_log.clear();
    u32 mark = log_mark();
    for (int i = 0; i < 2; i++) {
        irq_off_guard g;
        generic_handle_irq(n);
    }
    XT_EXPECT_EQ(t, ctx.runs, 0);
    XT_EXPECT_STREQ(t, tc_log.text, "MAMA");
    XT_EXPECT(t, d->status & IRQ_MASKED);
    XT_EXPECT_EQ(t, d->oneshot_active_mask, 1u);
    XT_EXPECT_EQ(t, d->unhandled_count, 0u);
    XT_EXPECT_EQ(t, log_count(mark, "returned IRQ_WAKE_THREAD but no thread function"), 1u);
    free_irq(n, &ctx);
    irq_descriptor_reset(n, 0);
}

static irqreturn_t wants_thread(int, void *cookie) {
    (*(int *)cookie)++;
    return IRQ_WAKE_THREAD;
}

static irqreturn_t bogus_result(int, void *cookie) {
    (*(int *)cookie)++;
    return 8;
}

// The test line freshly set up with two sharing actions, "a" first, each
// returning its result.
static bool line_with_pair(unsigned int n, flow_ctx *a, u32 a_flags, irqreturn_t a_result,
                           flow_ctx *b, u32 b_flags, irqreturn_t b_result) {
    test_line_setup(n, test_chip_plain(), handle_eoi_flow_irq);
    a->result = a_result;
    b->result = b_result;
    return request_irq(n, flow_handler, IRQF_SHARABLE | a_flags, "a", a) == 0 &&
           request_irq(n, flow_handler, IRQF_SHARABLE | b_flags, "b", b) == 0;
}

// Combined results and the interrupt state the handlers see: only the
// first action's IRQF_DISABLED counts.
static void flow_action_list_runs(xtest *t) {
    const unsigned int n = TEST_IRQ_A;
    static const struct {
        u32 first_flags, second_flags;
        irqreturn_t first_result, second_result;
        irqreturn_t run_result;
        bool irqs_off;
    } cases[] = {
        { 0, 0, IRQ_UNCLAIMED, IRQ_UNCLAIMED, IRQ_UNCLAIMED, false },
        { 0, 0, IRQ_UNCLAIMED, IRQ_CLAIMED, IRQ_CLAIMED, false },
        { IRQF_DISABLED, 0, IRQ_CLAIMED, IRQ_UNCLAIMED, IRQ_CLAIMED, true },
        { 0, IRQF_DISABLED, IRQ_UNCLAIMED, IRQ_UNCLAIMED, IRQ_UNCLAIMED, false },
    };
    for (auto &c : cases) {
        flow_ctx a = {}, b = {};
        XT_ASSERT(t, line_with_pair(n, &a, c.first_flags, c.first_result, &b, c.second_flags,
                                    c.second_result));
        irqreturn_t r;
        {
            irq_off_guard g;
            r = irq_actions_run(n, irq_to_desc(n)->action);
            XT_EXPECT(t, irqs_disabled());
        }
        XT_EXPECT_EQ(t, r, c.run_result);
        XT_EXPECT(t, a.runs == 1 && b.runs == 1);
        XT_EXPECT_EQ(t, a.irqs_were_off, c.irqs_off);
        XT_EXPECT_EQ(t, b.irqs_were_off, c.irqs_off);
        free_irq(n, &a);
        free_irq(n, &b);
    }

    // A thread-only result without a thread counts as claimed and is
    // warned about once per action; a bogus value is passed on as it is.
    test_line_setup(n, test_chip_plain(), handle_eoi_flow_irq);
    int hits = 0, bogus = 0;
    XT_ASSERT(t, request_irq(n, wants_thread, IRQF_SHARABLE, "nothread", &hits) == 0);
    XT_ASSERT(t, request_irq(n, bogus_result, IRQF_SHARABLE, "bogus", &bogus) == 0);
    u32 mark = log_mark();
    irqreturn_t r1, r2;
    {
        irq_off_guard g;
        r1 = irq_actions_run(n, irq_to_desc(n)->action);
        r2 = irq_actions_run(n, irq_to_desc(n)->action);
    }
    XT_EXPECT_EQ(t, r1, IRQ_CLAIMED | 8);
    XT_EXPECT_EQ(t, r2, IRQ_CLAIMED | 8);
    XT_EXPECT_EQ(t, hits, 2);
    XT_EXPECT_EQ(t, log_count(mark, "IRQ 505 device nothread returned IRQ_WAKE_THREAD but no "
                                    "thread function available."),
                 1u);
    free_irq(n, &hits);
    free_irq(n, &bogus);
    irq_descriptor_reset(n, 0);
}

// A line's timing feeds the entropy pool only when an action with
// IRQF_ENTROPY claimed the interrupt (or woke its thread): an unclaimed
// one, or a thread-only result without a thread, does not count.
static void flow_entropy_from_claimed(xtest *t) {
    const unsigned int n = TEST_IRQ_A;
    static const struct {
        u32 first_flags, second_flags;
        irqreturn_t first_result, second_result;
        bool fed;
    } cases[] = {
        { IRQF_ENTROPY, 0, IRQ_UNCLAIMED, IRQ_CLAIMED, false },
        { 0, IRQF_ENTROPY, IRQ_CLAIMED, IRQ_UNCLAIMED, false },
        { 0, IRQF_ENTROPY, IRQ_UNCLAIMED, IRQ_CLAIMED, true },
        { IRQF_ENTROPY, 0, IRQ_CLAIMED, IRQ_UNCLAIMED, true },
        { IRQF_ENTROPY, 0, IRQ_WAKE_THREAD, IRQ_UNCLAIMED, false },
    };
    // A full pool mixes only one sample in 4096: keep it empty meanwhile.
    int saved_count = entropy_input_pool.entropy_count;
    for (auto &c : cases) {
        flow_ctx a = {}, b = {};
        XT_ASSERT(t, line_with_pair(n, &a, c.first_flags, c.first_result, &b, c.second_flags,
                                    c.second_result));
        event_timing_state *e = irq_to_desc(n)->entropy;
        XT_ASSERT(t, e);
        e->dont_count = 0;
        e->last_time = jiffies - 7;
        {
            irq_off_guard g;
            entropy_input_pool.entropy_count = 0;
            (void)irq_actions_run(n, irq_to_desc(n)->action);
            entropy_input_pool.entropy_count = saved_count;
        }
        XT_EXPECT_EQ(t, e->last_time == jiffies - 7, !c.fed);
        free_irq(n, &a);
        free_irq(n, &b);
    }
    irq_descriptor_reset(n, 0);
}

// Lines nobody set up, and the setters' answers for numbers past the
// descriptors.
static void flow_unexpected_and_bad_numbers(xtest *t) {
    irq_test_init();
    const unsigned int n = TEST_IRQ_B;
    irq_descriptor *d = irq_to_desc(n);
    XT_EXPECT(t, irq_to_desc(NR_IRQS - 1) == &irq_desc[NR_IRQS - 1]);
    XT_EXPECT(t, irq_to_desc(NR_IRQS) == nullptr);
    XT_EXPECT_EQ(t, kstat_irqs_cpu(NR_IRQS, 0), 0u);

    irq_descriptor_reset(n, 0);
    XT_EXPECT(t, d->controller == &irq_chip_none);
    XT_EXPECT(t, d->flow_handler == handle_unexpected_irq);
    XT_EXPECT_EQ(t, d->status, (u32)IRQ_DISABLED);
    XT_EXPECT_EQ(t, d->disable_nesting, 1u);
    u32 mark = log_mark();
    unsigned int before = kstat_irqs_cpu(n, 0);
    generic_handle_irq(n);
    XT_EXPECT_EQ(t, kstat_irqs_cpu(n, 0), before + 1);
    XT_EXPECT(t, log_contains(mark, "irq 506, desc: "));
    XT_EXPECT(t, log_contains(mark, ", handle_unexpected_irq+0x0/0x"));
    XT_EXPECT(t, log_contains(mark, ", irq_chip_none+0x0/0x"));
    XT_EXPECT(t, log_contains(mark, "IRQ_DISABLED set\n"));
    XT_EXPECT(t, log_contains(mark, "unexpected IRQ trap at vector 1fa\n"));
    // Nothing to install on a line without a controller.
    int x = 0;
    XT_EXPECT_EQ(t, request_irq(n, flow_handler, 0, "x", &x), -ENOSYS);

    // A real flow on an unmapped line switches it to the dummy controller;
    // a null flow masks the line and leaves it disabled.
    mark = log_mark();
    __set_irq_handler(n, handle_level_irq, 1, "chained");
    XT_EXPECT(t, log_contains(mark, "Trying to install chained interrupt handler for IRQ506\n"));
    XT_EXPECT(t, d->controller == &irq_chip_dummy);
    XT_EXPECT_EQ(t, d->status & IRQ_DISABLED, 0u);
    XT_EXPECT(t, d->status & IRQ_NOREQUEST);
    XT_EXPECT_EQ(t, d->disable_nesting, 0u);
    test_line_setup(n, test_chip_plain(), handle_level_irq);
    __set_irq_handler(n, nullptr, 0, nullptr);
    XT_EXPECT_STREQ(t, tc_log.text, "MA");
    XT_EXPECT(t, d->flow_handler == handle_unexpected_irq);
    XT_EXPECT(t, d->status & IRQ_DISABLED);

    struct {
        int (*fn)(void);
        int want;
        const char *text;
    } const calls[] = {
        { [] { return set_irq_chip(NR_IRQS, nullptr); }, -EINVAL, "Trying to install chip for IRQ512\n" },
        { [] { return set_irq_chip_data(NR_IRQS, nullptr); }, -EINVAL,
          "Trying to install chip data for IRQ512\n" },
        { [] { return set_irq_data(NR_IRQS, nullptr); }, -EINVAL,
          "Trying to install controller data for IRQ512\n" },
        { [] { return irq_install_msi_data(NR_IRQS, nullptr); }, -EINVAL,
          "Trying to install msi data for IRQ512\n" },
        { [] { return set_irq_type(NR_IRQS, IRQ_TYPE_EDGE_RISING); }, -ENODEV,
          "Trying to set irq type for IRQ512\n" },
    };
    for (auto &c : calls) {
        u32 m = log_mark();
        XT_EXPECT_EQ(t, c.fn(), c.want);
        XT_EXPECT(t, log_contains(m, c.text));
    }
    irq_descriptor_reset(n, 0);
}

// Trigger programming: the mode lands in the state bits, a failure is
// reported and changes nothing, type none changes nothing.
static void flow_trigger_modes(xtest *t) {
    const unsigned int n = TEST_IRQ_A;
    irq_descriptor *d = irq_to_desc(n);
    test_line_setup(n, test_chip_full(), handle_level_irq);
    static const struct {
        unsigned int type;
        bool level;
    } modes[] = {
        { IRQ_TYPE_EDGE_RISING, false },
        { IRQ_TYPE_LEVEL_LOW, true },
        { IRQ_TYPE_EDGE_BOTH, false },
        { IRQ_TYPE_LEVEL_HIGH, true },
    };
    for (auto &m : modes) {
        XT_EXPECT_EQ(t, set_irq_type(n, m.type), 0);
        XT_EXPECT_EQ(t, d->status & IRQ_TYPE_SENSE_MASK, m.type);
        XT_EXPECT_EQ(t, !!(d->status & IRQ_LEVEL), m.level);
    }
    tc_log.clear();
    XT_EXPECT_EQ(t, set_irq_type(n, IRQ_TYPE_NONE | 0x30), 0);
    XT_EXPECT_STREQ(t, tc_log.text, "");
    tc_log.trigger_result = -EIO;
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, set_irq_type(n, IRQ_TYPE_EDGE_FALLING), -EIO);
    XT_EXPECT(t, log_contains(mark, "setting trigger mode 2 for irq 505 failed "
                                    "(tc_set_trigger+0x0/0x"));
    XT_EXPECT_EQ(t, d->status & IRQ_TYPE_SENSE_MASK, (u32)IRQ_TYPE_LEVEL_HIGH);
    XT_EXPECT(t, d->status & IRQ_LEVEL);
    // A controller that cannot program triggers accepts any and keeps none.
    test_line_setup(n, test_chip_plain(), handle_level_irq);
    XT_EXPECT_EQ(t, set_irq_type(n, IRQ_TYPE_EDGE_RISING), 0);
    XT_EXPECT_EQ(t, d->status & IRQ_TYPE_SENSE_MASK, 0u);
    irq_descriptor_reset(n, 0);
}

XTEST_SUITE(irq_flow,
            XTEST_CASE(flow_controller_calls),
            XTEST_CASE(flow_forced_thread_marks),
            XTEST_CASE(flow_action_list_runs),
            XTEST_CASE(flow_entropy_from_claimed),
            XTEST_CASE(flow_unexpected_and_bad_numbers),
            XTEST_CASE(flow_trigger_modes));
