// Installing and removing actions: sharing rules, the errors of a request,
// starting and stopping the line, disable and enable nesting with the
// resend of a pending edge, wake-up sources, and device-managed requests.
#include <kernel/printk_internal.h>
#include <xumel/device.h>
#include <xumel/errno.h>
#include <xumel/interrupt.h>
#include <xumel/irq.h>
#include <xumel/irqflags.h>
#include <xumel/kernel.h>
#include <xumel/list.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/framework/log_text.h>
#include "irq_test_chip.h"
#include <drivers/base/base_internal.h>
#include <kernel/irq/irq_internal.h>

static irqreturn_t count_handler(int, void *cookie) {
    (*(int *)cookie)++;
    return IRQ_CLAIMED;
}

static irqreturn_t nop_thread(int, void *) { return IRQ_CLAIMED; }

static unsigned int action_count(unsigned int irq) {
    unsigned int n = 0;
    for (irq_action *a = irq_to_desc(irq)->action; a; a = a->next)
        n++;
    return n;
}

// Which second action may join a line: both sharable, same trigger bits,
// same per-CPU flag; no message for a refusal.
static void manage_sharing_rules(xtest *t) {
    static const struct {
        u32 first, second;
        int want;
        int can; // irq_can_request looks at the sharable flags only
    } cases[] = {
        { IRQF_SHARABLE, IRQF_SHARABLE, 0, 1 },
        { IRQF_SHARABLE, 0, -EBUSY, 0 },
        { 0, IRQF_SHARABLE, -EBUSY, 0 },
        { 0, 0, -EBUSY, 0 },
        { IRQF_SHARABLE | (u32)IRQ_TYPE_EDGE_RISING, IRQF_SHARABLE | (u32)IRQ_TYPE_LEVEL_HIGH, -EBUSY, 1 },
        { IRQF_SHARABLE | (u32)IRQ_TYPE_EDGE_RISING, IRQF_SHARABLE, -EBUSY, 1 },
        { IRQF_SHARABLE | IRQF_CPU_LOCAL, IRQF_SHARABLE, -EBUSY, 1 },
        { IRQF_SHARABLE | IRQF_CPU_LOCAL, IRQF_SHARABLE | IRQF_CPU_LOCAL, 0, 1 },
    };
    const unsigned int n = TEST_IRQ_A;
    for (auto &c : cases) {
        test_line_setup(n, test_chip_full(), handle_eoi_flow_irq);
        int a = 0, b = 0;
        XT_ASSERT(t, request_irq(n, count_handler, c.first, "first", &a) == 0);
        XT_EXPECT_EQ(t, irq_can_request(n, c.second), c.can);
        u32 mark = log_mark();
        XT_EXPECT_EQ(t, request_irq(n, count_handler, c.second, "second", &b), c.want);
        XT_EXPECT_EQ(t, action_count(n), c.want == 0 ? 2u : 1u);
        if (c.want)
            XT_EXPECT_EQ(t, log_end_unlocked() - mark, 0u);
        free_irq(n, &a);
        if (c.want == 0)
            free_irq(n, &b);
    }
    irq_descriptor_reset(n, 0);
}

// A shared line runs every action; thread bits go to the lowest free bit.
static void manage_shared_line(xtest *t) {
    const unsigned int n = TEST_IRQ_A;
    irq_descriptor *d = irq_to_desc(n);
    test_line_setup(n, test_chip_full(), handle_eoi_flow_irq);
    int a = 0, b = 0, c = 0, e = 0;
    XT_ASSERT(t, request_irq(n, count_handler, IRQF_SHARABLE, "a", &a) == 0);
    XT_ASSERT(t, request_irq(n, count_handler, IRQF_SHARABLE, "b", &b) == 0);
    XT_ASSERT(t, request_irq(n, count_handler, IRQF_SHARABLE, "c", &c) == 0);
    irq_action *first = d->action;
    XT_EXPECT_EQ(t, first->thread_bit, 1u);
    XT_EXPECT_EQ(t, first->next->thread_bit, 2u);
    XT_EXPECT_EQ(t, first->next->next->thread_bit, 4u);
    XT_EXPECT_EQ(t, first->next->irq, n);
    {
        irq_off_guard g;
        generic_handle_irq(n);
    }
    XT_EXPECT(t, a == 1 && b == 1 && c == 1);
    // The second leaves: its bit is the one given again.
    free_irq(n, &b);
    XT_ASSERT(t, request_irq(n, count_handler, IRQF_SHARABLE, "e", &e) == 0);
    XT_EXPECT_EQ(t, d->action->next->next->thread_bit, 2u);
    {
        irq_off_guard g;
        generic_handle_irq(n);
    }
    XT_EXPECT(t, a == 2 && b == 1 && c == 2 && e == 1);
    // Removing by cookie takes the right one; an unknown cookie warns.
    free_irq(n, &a);
    XT_EXPECT(t, d->action->cookie == &c);
    u32 mark = log_mark();
    free_irq(n, &a);
    XT_EXPECT(t, log_contains(mark, "Trying to free already-free IRQ 505\n"));
    XT_EXPECT_EQ(t, action_count(n), 2u);
    free_irq(n, &c);
    free_irq(n, &e);

    // A trigger request unlike the line's is reported and the line keeps
    // its mode.
    test_line_setup(n, test_chip_full(), handle_eoi_flow_irq);
    XT_ASSERT(t, request_irq(n, count_handler, IRQF_SHARABLE | (u32)IRQ_TYPE_EDGE_RISING, "a", &a) == 0);
    XT_EXPECT_EQ(t, d->status & IRQ_TYPE_SENSE_MASK, (u32)IRQ_TYPE_EDGE_RISING);
    XT_EXPECT_EQ(t, set_irq_type(n, IRQ_TYPE_LEVEL_HIGH), 0);
    mark = log_mark();
    XT_ASSERT(t, request_irq(n, count_handler, IRQF_SHARABLE | (u32)IRQ_TYPE_EDGE_RISING, "b", &b) == 0);
    XT_EXPECT(t, log_contains(mark, "IRQ 505 uses trigger mode 4; requested 1\n"));
    XT_EXPECT_EQ(t, d->status & IRQ_TYPE_SENSE_MASK, (u32)IRQ_TYPE_LEVEL_HIGH);
    free_irq(n, &a);
    free_irq(n, &b);

    // Sharable and IRQF_DISABLED together: a warning, then installed.
    mark = log_mark();
    XT_ASSERT(t, request_irq(n, count_handler, IRQF_SHARABLE | IRQF_DISABLED, "dis", &a) == 0);
    XT_EXPECT(t, log_contains(mark, "IRQ 505/dis: IRQF_DISABLED is not guaranteed on shared IRQs\n"));
    free_irq(n, &a);
    irq_descriptor_reset(n, 0);
}

static void manage_request_errors(xtest *t) {
    const unsigned int n = TEST_IRQ_A;
    irq_descriptor *d = irq_to_desc(n);
    int a = 0;
    test_line_setup(n, test_chip_full(), handle_eoi_flow_irq);
    static const struct {
        unsigned int irq;
        irq_handler_t primary, thread;
        u32 flags;
        bool cookie;
        int want;
    } cases[] = {
        { NR_IRQS, count_handler, nullptr, 0, true, -EINVAL },
        { TEST_IRQ_A, count_handler, nullptr, IRQF_SHARABLE, false, -EINVAL },
        { TEST_IRQ_A, nullptr, nullptr, 0, true, -EINVAL },
    };
    for (auto &c : cases)
        XT_EXPECT_EQ(t, request_threaded_irq(c.irq, c.primary, c.thread, c.flags, "err",
                                             c.cookie ? &a : nullptr),
                     c.want);
    XT_EXPECT_EQ(t, irq_can_request(NR_IRQS, 0), 0);

    d->status |= IRQ_NOREQUEST;
    XT_EXPECT_EQ(t, request_irq(n, count_handler, 0, "err", &a), -EINVAL);
    XT_EXPECT_EQ(t, irq_can_request(n, 0), 0);
    d->status &= ~IRQ_NOREQUEST;

    // A nested line takes only actions with a thread handler, and creates
    // no thread for them: the parent's thread runs them.
    set_irq_nested_thread(n, 1);
    XT_EXPECT_EQ(t, request_irq(n, count_handler, 0, "nested", &a), -EINVAL);
    XT_ASSERT(t, request_threaded_irq(n, count_handler, nop_thread, 0, "nested", &a) == 0);
    XT_EXPECT(t, d->action->thread == nullptr);
    XT_EXPECT(t, d->action->primary_handler != count_handler);
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, d->action->primary_handler((int)n, &a), IRQ_UNCLAIMED);
    XT_EXPECT(t, log_contains(mark, "Primary handler called for nested irq 505\n"));
    free_irq(n, &a);
    set_irq_nested_thread(n, 0);

    // Trigger programming that fails installs nothing.
    tc_log.trigger_result = -EIO;
    mark = log_mark();
    XT_EXPECT_EQ(t, request_irq(n, count_handler, IRQ_TYPE_EDGE_FALLING, "trig", &a), -EIO);
    XT_EXPECT(t, log_contains(mark, "setting trigger mode 2 for irq 505 failed"));
    XT_EXPECT(t, d->action == nullptr);
    XT_EXPECT(t, d->status & IRQ_DISABLED);
    // The same with a thread handler: the thread is stopped again.
    XT_EXPECT_EQ(t, request_threaded_irq(n, count_handler, nop_thread, IRQ_TYPE_EDGE_FALLING,
                                         "trig", &a),
                 -EIO);
    XT_EXPECT(t, d->action == nullptr);
    tc_log.trigger_result = 0;

    // setup_irq installs a caller's action; remove_irq hands it back.
    static irq_action own;
    own = {};
    own.primary_handler = count_handler;
    own.name = "own";
    own.cookie = &a;
    XT_EXPECT_EQ(t, setup_irq(NR_IRQS, &own), -EINVAL);
    XT_ASSERT(t, setup_irq(n, &own) == 0);
    XT_EXPECT(t, d->action == &own);
    XT_EXPECT_EQ(t, own.irq, n);
    remove_irq(n, &own);
    XT_EXPECT(t, d->action == nullptr);
    irq_descriptor_reset(n, 0);
}

// The first action starts the line through power_up; the last one
// stops it through power_down; IRQ_NOAUTOEN keeps it off.
static void manage_line_start_stop(xtest *t) {
    const unsigned int n = TEST_IRQ_A;
    irq_descriptor *d = irq_to_desc(n);
    int a = 0, b = 0;
    test_line_setup(n, test_chip_plain(), handle_eoi_flow_irq);
    XT_ASSERT(t, request_irq(n, count_handler, IRQF_SHARABLE, "a", &a) == 0);
    XT_EXPECT_STREQ(t, tc_log.text, "U"); // default power_up: line_on: unmask
    XT_EXPECT_EQ(t, d->status & (IRQ_DISABLED | IRQ_MASKED), 0u);
    XT_EXPECT_EQ(t, d->disable_nesting, 0u);
    XT_ASSERT(t, request_irq(n, count_handler, IRQF_SHARABLE, "b", &b) == 0);
    free_irq(n, &a);
    XT_EXPECT_STREQ(t, tc_log.text, "U");
    free_irq(n, &b);
    XT_EXPECT_STREQ(t, tc_log.text, "UM"); // default power_down: mask
    XT_EXPECT(t, d->status & IRQ_DISABLED);
    XT_EXPECT(t, d->status & IRQ_MASKED);
    XT_ASSERT(t, request_irq(n, count_handler, 0, "again", &a) == 0);
    XT_EXPECT_STREQ(t, tc_log.text, "UMU");
    XT_EXPECT_EQ(t, d->status & (IRQ_DISABLED | IRQ_MASKED), 0u);
    free_irq(n, &a);

    test_line_setup(n, test_chip_plain(), handle_eoi_flow_irq);
    d->status |= IRQ_NOAUTOEN;
    XT_ASSERT(t, request_irq(n, count_handler, 0, "noauto", &a) == 0);
    XT_EXPECT_STREQ(t, tc_log.text, "");
    XT_EXPECT(t, d->status & IRQ_DISABLED);
    XT_EXPECT_EQ(t, d->disable_nesting, 1u);
    enable_irq(n);
    XT_EXPECT_STREQ(t, tc_log.text, "U");
    XT_EXPECT_EQ(t, d->status & IRQ_DISABLED, 0u);
    free_irq(n, &a);

    // A line disabled as stuck gets a new chance with a new action.
    test_line_setup(n, test_chip_plain(), handle_eoi_flow_irq);
    XT_ASSERT(t, request_irq(n, count_handler, IRQF_SHARABLE, "a", &a) == 0);
    {
        irq_spin_guard g(&d->lock);
        d->status |= IRQ_SPURIOUS_OFF;
        irq_disable_locked(d, n);
    }
    XT_ASSERT(t, request_irq(n, count_handler, IRQF_SHARABLE, "b", &b) == 0);
    XT_EXPECT_EQ(t, d->status & (IRQ_SPURIOUS_OFF | IRQ_DISABLED), 0u);
    XT_EXPECT_EQ(t, d->disable_nesting, 0u);
    free_irq(n, &a);
    free_irq(n, &b);
    irq_descriptor_reset(n, 0);
}

// Disables nest; only the last enable turns the line on and resends a
// pending edge, and only through the controller.
static void manage_disable_nesting(xtest *t) {
    const unsigned int n = TEST_IRQ_A;
    irq_descriptor *d = irq_to_desc(n);
    int a = 0;
    static const struct {
        const char *name;
        bool full_chip; // has resend_line
        unsigned int type;
        const char *last_enable; // calls of the last enable
        bool replay;
    } cases[] = {
        { "edge", true, IRQ_TYPE_EDGE_RISING, "UR", true },
        { "edge without resend", false, 0, "U", true },
        { "level", true, IRQ_TYPE_LEVEL_HIGH, "U", false },
    };
    for (auto &c : cases) {
        test_line_setup(n, c.full_chip ? test_chip_full() : test_chip_plain(),
                        handle_edge_triggered_irq);
        XT_ASSERT(t, request_irq(n, count_handler, c.type, "nest", &a) == 0);
        a = 0;
        disable_irq(n);
        disable_irq_nosync(n);
        XT_EXPECT_EQ(t, d->disable_nesting, 2u);
        XT_EXPECT(t, d->status & IRQ_DISABLED);
        tc_log.clear();
        {
            irq_off_guard g;
            generic_handle_irq(n); // arrives while disabled: masked, pending
        }
        XT_EXPECT_EQ(t, a, 0);
        XT_EXPECT(t, d->status & IRQ_PENDING);
        tc_log.clear();
        enable_irq(n);
        XT_EXPECT_STREQ(t, tc_log.text, "");
        XT_EXPECT(t, d->status & IRQ_DISABLED);
        enable_irq(n);
        if (strcmp(tc_log.text, c.last_enable))
            xtest_fail(t, __FILE__, __LINE__, "%s: calls \"%s\", want \"%s\"", c.name,
                       tc_log.text, c.last_enable);
        XT_EXPECT_EQ(t, d->disable_nesting, 0u);
        XT_EXPECT_EQ(t, d->status & IRQ_DISABLED, 0u);
        XT_EXPECT(t, d->status & IRQ_NOPROBE);
        XT_EXPECT_EQ(t, !!(d->status & IRQ_REPLAY), c.replay);
        XT_EXPECT_EQ(t, !!(d->status & IRQ_PENDING), !c.replay);
        free_irq(n, &a);
    }

    // An enable too many warns and changes nothing.
    test_line_setup(n, test_chip_plain(), handle_eoi_flow_irq);
    XT_ASSERT(t, request_irq(n, count_handler, 0, "unbal", &a) == 0);
    tc_log.clear();
    u32 mark = log_mark();
    enable_irq(n);
    XT_EXPECT(t, log_contains(mark, "Unbalanced enable for IRQ 505\n"));
    XT_EXPECT(t, log_contains(mark, "Badness at "));
    XT_EXPECT_EQ(t, d->disable_nesting, 0u);
    XT_EXPECT_STREQ(t, tc_log.text, "");
    free_irq(n, &a);
    // Numbers past the descriptors are ignored.
    disable_irq(NR_IRQS);
    enable_irq(NR_IRQS);
    synchronize_irq(NR_IRQS);
    free_irq(NR_IRQS, &a);
    irq_descriptor_reset(n, 0);
}

static void manage_wake_sources(xtest *t) {
    const unsigned int n = TEST_IRQ_A;
    irq_descriptor *d = irq_to_desc(n);
    test_line_setup(n, test_chip_full(), handle_eoi_flow_irq);
    XT_EXPECT_EQ(t, set_irq_wake(n, 1), 0);
    XT_EXPECT_EQ(t, set_irq_wake(n, 1), 0);
    XT_EXPECT_STREQ(t, tc_log.text, "W");
    XT_EXPECT(t, d->status & IRQ_WAKE_ARMED);
    XT_EXPECT_EQ(t, set_irq_wake(n, 0), 0);
    XT_EXPECT(t, d->status & IRQ_WAKE_ARMED);
    // The controller refuses to disarm: the count stays at one.
    tc_log.wake_result = -EIO;
    XT_EXPECT_EQ(t, set_irq_wake(n, 0), -EIO);
    XT_EXPECT_EQ(t, d->wake_nesting, 1u);
    tc_log.wake_result = 0;
    XT_EXPECT_EQ(t, set_irq_wake(n, 0), 0);
    XT_EXPECT_STREQ(t, tc_log.text, "WWW");
    XT_EXPECT_EQ(t, d->status & IRQ_WAKE_ARMED, 0u);
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, set_irq_wake(n, 0), 0);
    XT_EXPECT(t, log_contains(mark, "Unbalanced IRQ 505 wake disable\n"));
    XT_EXPECT_EQ(t, d->wake_nesting, 0u);
    // Without the operation: -ENXIO and nothing counted.
    test_line_setup(n, test_chip_plain(), handle_eoi_flow_irq);
    XT_EXPECT_EQ(t, set_irq_wake(n, 1), -ENXIO);
    XT_EXPECT_EQ(t, d->wake_nesting, 0u);
    XT_EXPECT_EQ(t, d->status & IRQ_WAKE_ARMED, 0u);
    XT_EXPECT_EQ(t, set_irq_wake(NR_IRQS, 1), -EINVAL);
    irq_descriptor_reset(n, 0);
}

// Affinity on one CPU: any mask with CPU 0 goes to the controller.
static void manage_affinity(xtest *t) {
    const unsigned int n = TEST_IRQ_A;
    const unsigned long cpu0 = 1, cpu1 = 2, both = 3;
    test_line_setup(n, test_chip_full(), handle_eoi_flow_irq);
    XT_EXPECT_EQ(t, irq_set_affinity(n, &cpu0), 0);
    XT_EXPECT_EQ(t, irq_set_affinity(n, &both), 0);
    XT_EXPECT_EQ(t, irq_set_affinity(n, &cpu1), -EINVAL);
    XT_EXPECT_EQ(t, irq_set_affinity(NR_IRQS, &cpu0), -EINVAL);
    XT_EXPECT_STREQ(t, tc_log.text, "CC");
    test_line_setup(n, test_chip_plain(), handle_eoi_flow_irq);
    XT_EXPECT_EQ(t, irq_set_affinity(n, &cpu0), -EINVAL);
    irq_descriptor_reset(n, 0);
}

// Device-managed lines: freed with the device's resources, or by hand
// with their resource.
static void manage_devm_requests(xtest *t) {
    const unsigned int n = TEST_IRQ_A;
    irq_descriptor *d = irq_to_desc(n);
    static device dev;
    device_initialize(&dev);
    int a = 0, b = 0;
    test_line_setup(n, test_chip_plain(), handle_eoi_flow_irq);
    XT_ASSERT(t, devm_request_irq(&dev, n, count_handler, IRQF_SHARABLE, "devm-a", &a) == 0);
    XT_ASSERT(t, devm_request_irq(&dev, n, count_handler, IRQF_SHARABLE, "devm-b", &b) == 0);
    XT_EXPECT_EQ(t, action_count(n), 2u);
    // A refused request leaves no resource behind.
    XT_EXPECT_EQ(t, devm_request_irq(&dev, n, count_handler, 0, "devm-c", &a), -EBUSY);

    devm_free_irq(&dev, n, &a);
    XT_EXPECT_EQ(t, action_count(n), 1u);
    XT_EXPECT(t, d->action->cookie == &b);
    // Only b's resource is left: detaching frees that line.
    devres_release_everything(&dev);
    XT_EXPECT(t, d->action == nullptr);
    XT_EXPECT(t, list_empty(&dev.devres_head));
    // Freeing what is not there: both warnings, nothing else.
    u32 mark = log_mark();
    devm_free_irq(&dev, n, &a);
    XT_EXPECT(t, log_contains(mark, "Trying to free already-free IRQ 505\n"));
    irq_descriptor_reset(n, 0);
}

XTEST_SUITE(irq_manage,
            XTEST_CASE(manage_sharing_rules),
            XTEST_CASE(manage_shared_line),
            XTEST_CASE(manage_request_errors),
            XTEST_CASE(manage_line_start_stop),
            XTEST_CASE(manage_disable_nesting),
            XTEST_CASE(manage_wake_sources),
            XTEST_CASE(manage_affinity),
            XTEST_CASE(manage_devm_requests));
