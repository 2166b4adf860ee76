// Completions: counted hand-outs, complete_all, the non-sleeping tests
// with interrupts kept as the caller had them, and the waits that end
// without sleeping (done, timed out, interrupted).
#include <xumel/completion.h>
#include <xumel/irqflags.h>
#include <tests/kernel/framework/xtest.h>
#include "sync_fixture.h"

static void completion_counts(xtest *t) {
    DECLARE_COMPLETION(c);
    XT_EXPECT(t, !completion_done(&c));
    XT_EXPECT(t, !try_wait_for_completion(&c));
    complete(&c);
    complete(&c);
    XT_EXPECT(t, completion_done(&c));
    wait_for_completion(&c);
    XT_EXPECT(t, try_wait_for_completion(&c));
    XT_EXPECT(t, !try_wait_for_completion(&c));
    XT_EXPECT_EQ(t, c.done_count, 0u);

    complete_all(&c);
    for (int i = 0; i < 100; i++)
        wait_for_completion(&c);
    XT_EXPECT_EQ(t, c.done_count, 0x7fffffffu - 100);
    reinit_completion(&c);
    XT_EXPECT(t, !completion_done(&c));
}

// completion_done, try_wait_for_completion and a wait that does not sleep
// leave interrupts off when the caller had them off.
static void completion_keeps_irq_state(xtest *t) {
    DECLARE_COMPLETION(c);
    complete(&c);
    unsigned long flags;
    local_irq_save(flags);
    bool done = completion_done(&c);
    bool off_after_done = irqs_disabled();
    bool took = try_wait_for_completion(&c);
    bool off_after_try = irqs_disabled();
    bool none = try_wait_for_completion(&c);
    bool off_after_fail = irqs_disabled();
    long left = wait_for_completion_timeout(&c, 0);
    bool off_after_wait = irqs_disabled();
    local_irq_restore(flags);
    XT_EXPECT(t, done && took && !none && left == 0);
    XT_EXPECT(t, off_after_done);
    XT_EXPECT(t, off_after_try);
    XT_EXPECT(t, off_after_fail);
    XT_EXPECT(t, off_after_wait);

    // And as they were otherwise.
    bool before = irqs_disabled();
    complete(&c);
    XT_EXPECT(t, completion_done(&c));
    XT_EXPECT_EQ(t, irqs_disabled(), before);
    XT_EXPECT(t, try_wait_for_completion(&c));
    XT_EXPECT_EQ(t, irqs_disabled(), before);
}

// The result of each wait when it does not have to sleep.
static void completion_wait_results(xtest *t) {
    DECLARE_COMPLETION(c);
    XT_EXPECT_EQ(t, wait_for_completion_timeout(&c, 0), 0);
    XT_EXPECT(t, !waitqueue_active(&c.wait_head));
    complete(&c);
    XT_EXPECT_EQ(t, wait_for_completion_timeout(&c, 0), 1);
    complete(&c);
    XT_EXPECT_EQ(t, wait_for_completion_timeout(&c, 25), 25);
    XT_EXPECT_EQ(t, c.done_count, 0u);
    {
        sigpending_guard s;
        XT_EXPECT_EQ(t, wait_for_completion_interruptible(&c), -ERESTARTSYS);
        XT_EXPECT_EQ(t, wait_for_completion_interruptible_timeout(&c, 10), -ERESTARTSYS);
        XT_EXPECT_EQ(t, c.done_count, 0u);
        XT_EXPECT(t, !waitqueue_active(&c.wait_head));
        // A done completion is taken before any signal is looked at.
        complete(&c);
        XT_EXPECT_EQ(t, wait_for_completion_interruptible(&c), 0);
        complete(&c);
        XT_EXPECT_EQ(t, wait_for_completion_killable(&c), 0);
    }
    XT_EXPECT_EQ(t, c.done_count, 0u);
    XT_EXPECT_EQ(t, current->state, (long)TASK_RUNNING);
}

// complete wakes one exclusive waiter, complete_all every one.
static int woken;
static int count_wake(wait_queue_t *w, unsigned mode, int wake_flags, void *key) {
    woken++;
    return 1;
}

static void completion_wakes(xtest *t) {
    DECLARE_COMPLETION(c);
    wait_queue_t w[3];
    for (auto &e : w) {
        init_waitqueue_func_entry(&e, count_wake);
        add_wait_queue_exclusive(&c.wait_head, &e);
    }
    woken = 0;
    complete(&c);
    XT_EXPECT_EQ(t, woken, 1);
    woken = 0;
    complete_all(&c);
    XT_EXPECT_EQ(t, woken, 3);
    for (auto &e : w)
        remove_wait_queue(&c.wait_head, &e);
}

XTEST_SUITE(completion, XTEST_CASE(completion_counts), XTEST_CASE(completion_keeps_irq_state),
            XTEST_CASE(completion_wait_results), XTEST_CASE(completion_wakes));
