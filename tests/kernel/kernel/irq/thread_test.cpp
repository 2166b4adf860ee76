// Interrupt threads: created with the action, woken by a primary handler's
// IRQ_WAKE_THREAD, run at real-time priority, waited for by
// synchronize_irq and stopped by free_irq; forced-thread lines; the UART's
// interrupt reaching a thread handler through the MPIC.
#include <arch/powerpc/sysdev/mpic_internal.h>
#include <asm/io.h>
#include <xumel/completion.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/interrupt.h>
#include <xumel/irq.h>
#include <xumel/irqflags.h>
#include <xumel/kernel.h>
#include <xumel/kthread.h>
#include <xumel/of.h>
#include <xumel/sched.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/arch/powerpc/kernel/irq_fixture.h>
#include <tests/kernel/framework/log_text.h>
#include "irq_test_chip.h"
#include <kernel/irq/irq_internal.h>

struct thread_ctx {
    int primary, thread;
    task_struct *ran_in;
    completion *hold;  // the thread handler waits for it
    bool exit_notice;  // the thread handler reports its own end
    volatile u8 *uart; // the UART whose interrupt the primary handler stops
};

static irqreturn_t wake_primary(int, void *cookie) {
    thread_ctx *c = (thread_ctx *)cookie;
    c->primary++;
    if (c->uart) {
        out_8(c->uart + 1, 0); // transmit-empty interrupt off: the line drops
        (void)in_8(c->uart + 2);
    }
    return IRQ_WAKE_THREAD;
}

static irqreturn_t thread_fn(int, void *cookie) {
    thread_ctx *c = (thread_ctx *)cookie;
    c->thread++;
    c->ran_in = current;
    if (c->hold)
        wait_for_completion(c->hold);
    if (c->exit_notice)
        irq_thread_exit_notice();
    return IRQ_CLAIMED;
}

// Lets other tasks run until cond holds, a bounded number of times.
template <typename F> static bool run_until(F cond) {
    for (int i = 0; i < 1000 && !cond(); i++)
        yield();
    return cond();
}

static void fire(unsigned int irq) {
    irq_off_guard g;
    generic_handle_irq(irq);
}

static void thread_wake_and_stop(xtest *t) {
    const unsigned int n = TEST_IRQ_A;
    irq_descriptor *d = irq_to_desc(n);
    test_line_setup(n, test_chip_plain(), handle_eoi_flow_irq);
    thread_ctx c = {};
    XT_ASSERT(t, request_threaded_irq(n, wake_primary, thread_fn, 0, "tdev", &c) == 0);
    irq_action *a = d->action;
    task_struct *task = a->thread;
    XT_ASSERT(t, task != nullptr);
    XT_EXPECT_STREQ(t, task->cmd_name, "irq/505-tdev");
    // Started at once; it sets itself up and sleeps without running the
    // handler.
    XT_EXPECT(t, run_until([&] { return task->irq_thread_action == a; }));
    XT_EXPECT_EQ(t, task->policy, (unsigned)SCHED_FIFO);
    XT_EXPECT_EQ(t, task->rt_level, 50u);
    XT_EXPECT(t, task->aux_flags & AUX_IRQ_THREAD);
    XT_EXPECT_EQ(t, c.thread, 0);

    for (int i = 1; i <= 2; i++) {
        fire(n);
        XT_EXPECT_EQ(t, c.primary, i);
        XT_EXPECT_EQ(t, c.thread, i - 1); // not before the thread is scheduled
        XT_EXPECT(t, run_until([&] { return c.thread == i; }));
        XT_EXPECT(t, c.ran_in == task);
    }
    XT_EXPECT_EQ(t, d->unhandled_count, 0u);
    free_irq(n, &c);
    XT_EXPECT(t, d->action == nullptr);
    fire(n);
    XT_EXPECT_EQ(t, c.thread, 2);

    // Only a thread handler: the primary always asks for the thread.
    thread_ctx o = {};
    XT_ASSERT(t, request_threaded_irq(n, nullptr, thread_fn, 0, "only", &o) == 0);
    XT_EXPECT_STREQ(t, d->action->thread->cmd_name, "irq/505-only");
    fire(n);
    XT_EXPECT(t, run_until([&] { return o.thread == 1; }));
    XT_EXPECT_EQ(t, d->unhandled_count, 0u);
    free_irq(n, &o);
    irq_descriptor_reset(n, 0);
}

// A helper thread's end: asleep until kthread_stop.
static int idle_until_stopped(void) {
    while (!kthread_should_stop()) {
        current->run_state = RS_INTERRUPTIBLE;
        if (!kthread_should_stop())
            schedule();
        current->run_state = RS_RUNNING;
    }
    return 0;
}

struct syncer {
    unsigned int irq;
    volatile int done;
};

static int syncer_main(void *data) {
    syncer *s = (syncer *)data;
    synchronize_irq(s->irq);
    s->done = 1;
    return idle_until_stopped();
}

// synchronize_irq sleeps while a thread handler runs and wakes when it
// ends.
static void thread_synchronize_waits(xtest *t) {
    const unsigned int n = TEST_IRQ_A;
    irq_descriptor *d = irq_to_desc(n);
    test_line_setup(n, test_chip_plain(), handle_eoi_flow_irq);
    completion hold;
    init_completion(&hold);
    thread_ctx c = {};
    c.hold = &hold;
    XT_ASSERT(t, request_threaded_irq(n, wake_primary, thread_fn, 0, "sync", &c) == 0);
    fire(n);
    XT_EXPECT(t, run_until([&] { return c.thread == 1; }));
    XT_EXPECT_EQ(t, __atomic_load_n(&d->active_threads.counter, __ATOMIC_SEQ_CST), 1);

    syncer s = { n, 0 };
    task_struct *st = kthread_create(syncer_main, &s, "irq-syncer");
    XT_ASSERT(t, !IS_ERR(st));
    get_task_struct(st); // it ends on its own
    wake_up_process(st);
    for (int i = 0; i < 20; i++)
        yield();
    XT_EXPECT_EQ(t, s.done, 0);
    complete(&hold);
    XT_EXPECT(t, run_until([&] { return s.done == 1; }));
    XT_EXPECT_EQ(t, __atomic_load_n(&d->active_threads.counter, __ATOMIC_SEQ_CST), 0);
    kthread_stop(st);
    put_task_struct(st);
    free_irq(n, &c);
    irq_descriptor_reset(n, 0);
}

struct freer {
    unsigned int irq;
    void *cookie;
    volatile int done;
};

static int freer_main(void *data) {
    freer *f = (freer *)data;
    free_irq(f->irq, f->cookie);
    f->done = 1;
    return idle_until_stopped();
}

// free_irq waiting for a running thread handler is woken when it ends,
// even when the line was requested again in between.
static void thread_free_then_request(xtest *t) {
    const unsigned int n = TEST_IRQ_A;
    irq_descriptor *d = irq_to_desc(n);
    test_line_setup(n, test_chip_plain(), handle_eoi_flow_irq);
    completion hold;
    init_completion(&hold);
    thread_ctx old_ctx = {}, new_ctx = {};
    old_ctx.hold = &hold;
    XT_ASSERT(t, request_threaded_irq(n, wake_primary, thread_fn, 0, "old", &old_ctx) == 0);
    fire(n);
    XT_EXPECT(t, run_until([&] { return old_ctx.thread == 1; }));

    freer f = { n, &old_ctx, 0 };
    task_struct *ft = kthread_create(freer_main, &f, "irq-freer");
    XT_ASSERT(t, !IS_ERR(ft));
    get_task_struct(ft); // it ends on its own
    wake_up_process(ft);
    XT_EXPECT(t, run_until([&] { return d->action == nullptr; }));
    for (int i = 0; i < 20; i++)
        yield();
    XT_EXPECT_EQ(t, f.done, 0); // waiting for the handler

    XT_ASSERT(t, request_threaded_irq(n, wake_primary, thread_fn, 0, "new", &new_ctx) == 0);
    complete(&hold);
    // Woken, it also stopped the old action's thread.
    XT_EXPECT(t, run_until([&] { return f.done == 1; }));
    kthread_stop(ft);
    put_task_struct(ft);
    // The new action serves the line.
    fire(n);
    XT_EXPECT(t, run_until([&] { return new_ctx.thread == 1; }));
    XT_EXPECT_EQ(t, old_ctx.thread, 1);
    free_irq(n, &new_ctx);
    irq_descriptor_reset(n, 0);
}

// A level line in forced-thread mode: the primary handler is skipped, the
// line stays masked until the action's thread has run.
static void thread_forced_level_line(xtest *t) {
    const unsigned int n = TEST_IRQ_A;
    irq_descriptor *d = irq_to_desc(n);
    test_line_setup(n, test_chip_plain(), handle_level_irq);
    thread_ctx c = {};
    XT_ASSERT(t, request_threaded_irq(n, wake_primary, thread_fn, IRQF_FORCE_THREAD, "forced",
                                      &c) == 0);
    XT_EXPECT(t, d->status & IRQ_FORCED_THREAD);
    XT_EXPECT(t, run_until([&] { return d->action->thread->irq_thread_action != nullptr; }));
    tc_log.clear();
    fire(n);
    XT_EXPECT_EQ(t, c.primary, 0);
    XT_EXPECT_STREQ(t, tc_log.text, "MA");
    XT_EXPECT(t, d->status & IRQ_MASKED);
    XT_EXPECT_EQ(t, d->oneshot_active_mask, 1u);
    XT_EXPECT(t, run_until([&] { return c.thread == 1; }));
    XT_EXPECT_STREQ(t, tc_log.text, "MAU");
    XT_EXPECT_EQ(t, d->status & IRQ_MASKED, 0u);
    // Disabled meanwhile: the thread leaves the line masked.
    fire(n);
    disable_irq_nosync(n);
    XT_EXPECT(t, run_until([&] { return c.thread == 2; }));
    XT_EXPECT_STREQ(t, tc_log.text, "MAUMA");
    XT_EXPECT(t, d->status & IRQ_MASKED);
    enable_irq(n); // the one-shot bit is still held: no line_on
    XT_EXPECT_STREQ(t, tc_log.text, "MAUMA");
    free_irq(n, &c);
    XT_EXPECT_EQ(t, d->oneshot_active_mask, 0u);
    irq_descriptor_reset(n, 0);
}

// A thread that reports its own end is never woken again, and removing
// its action does not stop it.
static void thread_gone_is_left_alone(xtest *t) {
    const unsigned int n = TEST_IRQ_A;
    test_line_setup(n, test_chip_plain(), handle_eoi_flow_irq);
    static irq_action own;
    static thread_ctx c;
    own = {};
    c = {};
    c.exit_notice = true;
    own.primary_handler = wake_primary;
    own.thread_handler = thread_fn;
    own.name = "gone";
    own.cookie = &c;
    XT_ASSERT(t, setup_irq(n, &own) == 0);
    task_struct *task = own.thread;
    XT_ASSERT(t, task != nullptr);
    u32 mark = log_mark();
    fire(n);
    XT_EXPECT(t, run_until([&] { return c.thread == 1; }));
    char want[96];
    snprintf(want, sizeof(want), "exiting task \"irq/505-gone\" (%d) is an active IRQ thread (irq 505)\n",
             task->pid);
    XT_EXPECT(t, log_contains(mark, want));
    XT_EXPECT(t, own.thread_flags & IRQ_THREAD_GONE);
    fire(n);
    XT_EXPECT_EQ(t, c.primary, 2);
    XT_EXPECT_EQ(t, own.thread_flags & IRQ_THREAD_RUN, 0u);
    for (int i = 0; i < 20; i++)
        yield();
    XT_EXPECT_EQ(t, c.thread, 1);
    remove_irq(n, &own);
    // Still alive and still serving: it was not stopped. Reap it here.
    XT_EXPECT(t, task->irq_thread_action == &own);
    XT_EXPECT_EQ(t, kthread_stop(task), 0);
    irq_descriptor_reset(n, 0);
}

// The UART's transmit-empty interrupt on MPIC source 42, handed from the
// primary handler to the thread handler.
static void thread_mpic_uart(xtest *t) {
    of_node *np = of_find_node_by_path("/soc@fe0000000/serial@4500");
    XT_ASSERT(t, np);
    volatile u8 *regs = (volatile u8 *)of_iomap(np, 0);
    unsigned int v = irq_of_parse_and_map(np, 0);
    of_node_put(np);
    XT_ASSERT(t, regs && v);
    thread_ctx c = {};
    c.uart = regs;
    irq_line_borrow_scoped line;
    line.take(v, regs);
    XT_ASSERT(t, request_threaded_irq(v, wake_primary, thread_fn, 0, "uart-thread", &c) == 0);
    task_struct *task = irq_to_desc(v)->action->thread;
    char name[TASK_COMM_LEN]; // cut like the task's own
    snprintf(name, sizeof(name), "irq/%u-uart-thread", v);
    XT_EXPECT_STREQ(t, task->cmd_name, name);
    unsigned int before = kstat_irqs_cpu(v, 0);
    {
        irq_off_guard g;
        out_8(regs + 1, 0x02); // transmit-empty interrupt on
        local_irq_enable();
        for (int i = 0; i < 100000 && !c.primary; i++)
            asm volatile("" ::: "memory");
        local_irq_disable();
    }
    XT_EXPECT_EQ(t, c.primary, 1);
    XT_EXPECT(t, run_until([&] { return c.thread == 1; }));
    XT_EXPECT(t, c.ran_in == task);
    XT_EXPECT_EQ(t, kstat_irqs_cpu(v, 0) - before, 1u);
    XT_EXPECT_EQ(t, in_8(regs + 1), 0);
    free_irq(v, &c);
    XT_EXPECT(t, in_be32(mpic_primary->isus[0].base + 42 * MPIC_IRQ_STRIDE / 4) & MPIC_VECPRI_MASK);
}

XTEST_SUITE(irq_thread,
            XTEST_CASE(thread_wake_and_stop),
            XTEST_CASE(thread_synchronize_waits),
            XTEST_CASE(thread_free_then_request),
            XTEST_CASE(thread_forced_level_line),
            XTEST_CASE(thread_gone_is_left_alone),
            XTEST_CASE(thread_mpic_uart));
