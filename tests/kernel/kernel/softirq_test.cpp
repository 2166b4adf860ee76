// Softirqs and tasklets: raise and run order, the default thread model
// with its single wake-up and the idle tick's switches, the bounded inline
// run, the handler-less softirq, bottom-half disabling and the tasklet
// scheduling rules.
#include <tests/kernel/kernel/time/wheel_fixture.h>
#include <tests/kernel/framework/log_text.h>

#include <kernel/softirq_internal.h>
#include <xumel/delay.h>
#include <xumel/string.h>

// Test handlers borrow the slots nothing in the test image installs.
struct borrowed_slots {
    softirq_action saved[NR_SOFTIRQS];
    borrowed_slots() { memcpy(saved, softirq_vec, sizeof(saved)); }
    ~borrowed_slots() { memcpy(softirq_vec, saved, sizeof(saved)); }
};

struct run_log {
    int order[32];
    int n;
    task_struct *who[32];
    u32 preempt[32];
    int irqs_off[32];
};
static run_log runs;

static void log_handler(softirq_action *h) {
    int nr = h - softirq_vec;
    if (runs.n < 32) {
        runs.order[runs.n] = nr;
        runs.who[runs.n] = current;
        runs.preempt[runs.n] = current_thread_info()->preempt_count;
        runs.irqs_off[runs.n] = irqs_disabled();
        runs.n++;
    }
}

// Lets the softirq threads (FIFO 49) run.
static void let_threads_run(void) {
    for (int i = 0; i < 4; i++)
        schedule();
}

static void softirq_names(xtest *t) {
    static const char *const want[] = { "HI", "TIMER", "NET_TX", "NET_RX", "BLOCK",
                                        "BLOCK_IOPOLL", "TASKLET", "SCHED", "HRTIMER", "RCU" };
    for (int i = 0; i < NR_SOFTIRQS; i++)
        XT_EXPECT_STREQ(t, softirq_to_name[i], want[i]);
    XT_ASSERT(t, softirq_threads[NET_RX_SOFTIRQ].tsk);
    XT_EXPECT_STREQ(t, softirq_threads[NET_RX_SOFTIRQ].tsk->cmd_name, "sirq-net-rx/0");
    XT_EXPECT_STREQ(t, softirq_threads[BLOCK_IOPOLL_SOFTIRQ].tsk->cmd_name, "sirq-block-iopo"); // 15 characters kept
    XT_EXPECT_STREQ(t, softirq_threads[HI_SOFTIRQ].tsk->cmd_name, "sirq-high/0");
    let_threads_run(); // each switches to FIFO 49 when first run
    for (int i = 0; i < NR_SOFTIRQS; i++) {
        task_struct *p = softirq_threads[i].tsk;
        XT_EXPECT_EQ(t, softirq_threads[i].nr, i);
        XT_EXPECT_EQ(t, p->policy, (unsigned)SCHED_FIFO);
        XT_EXPECT_EQ(t, p->prio, MAX_RT_PRIO - 1 - 49);
        XT_EXPECT(t, p->aux_flags & AUX_SOFTIRQ_THREAD);
    }
}

static void softirq_irq_exit_wakes_threads(xtest *t) {
    borrowed_slots b;
    softirq_mode_guard m(1);
    softirq_set_action(NET_TX_SOFTIRQ, log_handler);
    softirq_set_action(BLOCK_SOFTIRQ, log_handler);
    runs = {};
    unsigned before = softirq_run_counts[BLOCK_SOFTIRQ];

    irq_enter_account();
    XT_EXPECT(t, in_irq());
    XT_EXPECT(t, in_interrupt());
    softirq_raise(BLOCK_SOFTIRQ);
    softirq_raise(NET_TX_SOFTIRQ);
    irq_exit_run_softirqs();
    XT_EXPECT(t, !in_interrupt());
    XT_EXPECT_EQ(t, runs.n, 0); // nothing inline
    XT_EXPECT_EQ(t, softirq_pending_mask & ((1u << BLOCK_SOFTIRQ) | (1u << NET_TX_SOFTIRQ)),
                 (1u << BLOCK_SOFTIRQ) | (1u << NET_TX_SOFTIRQ));

    let_threads_run();
    XT_ASSERT(t, runs.n == 2);
    // Equal priority: the threads run in the order the raises woke them.
    XT_EXPECT_EQ(t, runs.order[0], BLOCK_SOFTIRQ);
    XT_EXPECT_EQ(t, runs.order[1], NET_TX_SOFTIRQ);
    XT_EXPECT(t, runs.who[0] == softirq_threads[runs.order[0]].tsk);
    XT_EXPECT(t, runs.who[1] == softirq_threads[runs.order[1]].tsk);
    XT_EXPECT_EQ(t, runs.preempt[0] & PC_SOFTIRQ_MASK, (u32)SOFTIRQ_OFFSET);
    XT_EXPECT_EQ(t, runs.irqs_off[0], 0);
    XT_EXPECT_EQ(t, softirq_pending_mask & (1u << BLOCK_SOFTIRQ), 0u);
    XT_EXPECT_EQ(t, softirq_run_counts[BLOCK_SOFTIRQ], before); // counted inline only
    XT_EXPECT_EQ(t, softirq_running_mask, 0u);
    XT_EXPECT_EQ(t, softirq_threads[BLOCK_SOFTIRQ].busy, 0);
}

// Raises and interrupt exits before a woken thread has run add no second
// wake-up; once it has run, the next raise wakes it again, and a raise from
// its own handler runs in the same wake-up.
static int rerun_budget;
static u32 woken_in_handler;
static void rerun_handler(softirq_action *h) {
    log_handler(h);
    woken_in_handler |= softirq_woken_mask & (1u << (h - softirq_vec));
    if (rerun_budget > 0) {
        rerun_budget--;
        softirq_raise(BLOCK_SOFTIRQ);
    }
}

static void softirq_thread_woken_once(xtest *t) {
    borrowed_slots b;
    softirq_mode_guard m(1);
    softirq_set_action(BLOCK_SOFTIRQ, rerun_handler);
    task_struct *p = softirq_threads[BLOCK_SOFTIRQ].tsk;
    const u32 bit = 1u << BLOCK_SOFTIRQ;
    let_threads_run();
    runs = {};
    rerun_budget = 0;
    unsigned long switched_in = p->sched_info.run_count;
    for (int i = 0; i < 3; i++) {
        irq_enter_account();
        softirq_raise(BLOCK_SOFTIRQ);
        irq_exit_run_softirqs();
    }
    XT_EXPECT(t, softirq_woken_mask & bit);
    let_threads_run();
    XT_EXPECT_EQ(t, runs.n, 1);
    XT_EXPECT_EQ(t, p->sched_info.run_count, switched_in + 1);
    XT_EXPECT_EQ(t, softirq_woken_mask & bit, 0u);

    // While the thread runs its bit stays set, so that its handler's own
    // raise needs no wake-up; it is clear again once the thread sleeps.
    rerun_budget = 1;
    woken_in_handler = 0;
    softirq_raise(BLOCK_SOFTIRQ);
    let_threads_run();
    XT_EXPECT_EQ(t, runs.n, 3);
    XT_EXPECT(t, woken_in_handler & bit);
    XT_EXPECT_EQ(t, softirq_woken_mask & bit, 0u);
    softirq_raise(BLOCK_SOFTIRQ);
    let_threads_run();
    XT_EXPECT_EQ(t, runs.n, 4);
    XT_EXPECT(t, runs.who[3] == p);
    XT_EXPECT_EQ(t, softirq_pending_mask & bit, 0u);
}

// An idle stretch costs two switches a tick (to the TIMER softirq's thread
// and back); the RCU thread, with nothing queued, is not woken by the tick.
static void softirq_idle_switches(xtest *t) {
    task_struct *rcu = softirq_threads[RCU_SOFTIRQ].tsk;
    unsigned long rcu_runs = rcu->sched_info.run_count;
    u64 switches = sched_nr_switches_total();
    unsigned long start = jiffies;
    msleep(250);
    unsigned long ticks = jiffies - start;
    switches = sched_nr_switches_total() - switches;
    printk(KERN_INFO "idle: %llu switches over %lu ticks\n", (unsigned long long)switches, ticks);
    XT_EXPECT(t, ticks >= 250);
    XT_EXPECT(t, switches <= 2 * ticks + 16);
    XT_EXPECT(t, rcu->sched_info.run_count - rcu_runs <= 8);
}

// With threads on, the end of a bottom-half section leaves a softirq
// whose thread is woken to that thread, and wakes the thread of one raised
// while it ran.
static void softirq_bh_enable_threaded(xtest *t) {
    borrowed_slots b;
    softirq_mode_guard m(1);
    softirq_set_action(BLOCK_SOFTIRQ, log_handler);
    task_struct *p = softirq_threads[BLOCK_SOFTIRQ].tsk;
    const u32 bit = 1u << BLOCK_SOFTIRQ;
    let_threads_run();
    runs = {};
    local_bh_disable();
    softirq_raise(BLOCK_SOFTIRQ);
    local_bh_enable();
    XT_EXPECT_EQ(t, runs.n, 0);
    XT_EXPECT(t, softirq_pending_mask & bit);
    let_threads_run();
    XT_EXPECT_EQ(t, runs.n, 1);
    XT_EXPECT(t, runs.who[0] == p);

    local_irq_disable();
    softirq_pending_mask |= bit; // as a raise while the thread ran leaves it
    local_irq_enable();
    XT_EXPECT_EQ(t, softirq_woken_mask & bit, 0u);
    local_bh_disable();
    local_bh_enable();
    XT_EXPECT(t, softirq_woken_mask & bit);
    let_threads_run();
    XT_EXPECT_EQ(t, runs.n, 2);
    XT_EXPECT_EQ(t, softirq_pending_mask & bit, 0u);
}

static void softirq_inline_order_and_bh(xtest *t) {
    borrowed_slots b;
    softirq_mode_guard m(0);
    const int want[] = { NET_TX_SOFTIRQ, NET_RX_SOFTIRQ, BLOCK_SOFTIRQ, BLOCK_IOPOLL_SOFTIRQ };
    for (int nr : want)
        softirq_set_action(nr, log_handler);
    runs = {};
    unsigned before = softirq_run_counts[NET_RX_SOFTIRQ];

    local_bh_disable();
    local_bh_disable();
    softirq_raise(BLOCK_IOPOLL_SOFTIRQ);
    softirq_raise(NET_TX_SOFTIRQ);
    softirq_raise(BLOCK_SOFTIRQ);
    softirq_raise(NET_RX_SOFTIRQ);
    softirq_raise(NET_TX_SOFTIRQ); // once pending, once run
    local_bh_enable();
    XT_EXPECT_EQ(t, runs.n, 0); // still disabled once
    local_bh_enable();
    XT_ASSERT(t, runs.n == 4);
    for (int i = 0; i < 4; i++) {
        XT_EXPECT_EQ(t, runs.order[i], want[i]);
        XT_EXPECT(t, runs.who[i] == current);
        XT_EXPECT_EQ(t, runs.preempt[i] & PC_SOFTIRQ_MASK, (u32)SOFTIRQ_OFFSET);
        XT_EXPECT_EQ(t, runs.irqs_off[i], 0);
    }
    XT_EXPECT_EQ(t, softirq_run_counts[NET_RX_SOFTIRQ], before + 1);
    XT_EXPECT_EQ(t, current_thread_info()->preempt_count & (PC_SOFTIRQ_MASK | PC_PREEMPT_MASK), 0u);

    // Hard-interrupt exit runs them inline in this mode.
    runs = {};
    irq_enter_account();
    softirq_raise(NET_RX_SOFTIRQ);
    XT_EXPECT_EQ(t, runs.n, 0);
    irq_exit_run_softirqs();
    XT_EXPECT_EQ(t, runs.n, 1);
}

// A handler that raises itself again runs 20 times inline; the rest goes
// to its thread.
static int self_raise_budget, self_raise_runs;
static void self_raising(softirq_action *h) {
    self_raise_runs++;
    if (--self_raise_budget > 0)
        softirq_raise(BLOCK_SOFTIRQ);
}

static void softirq_inline_run_bounded(xtest *t) {
    borrowed_slots b;
    softirq_set_action(BLOCK_SOFTIRQ, self_raising);
    self_raise_budget = 25;
    self_raise_runs = 0;
    {
        softirq_mode_guard m(0);
        local_bh_disable();
        softirq_raise(BLOCK_SOFTIRQ);
        local_bh_enable();
        XT_EXPECT_EQ(t, self_raise_runs, 20);
        XT_EXPECT(t, softirq_pending_mask & (1u << BLOCK_SOFTIRQ));
        XT_EXPECT_EQ(t, softirq_threads[BLOCK_SOFTIRQ].tsk->run_state, RS_RUNNING);
    }
    let_threads_run();
    XT_EXPECT_EQ(t, self_raise_runs, 25);
    XT_EXPECT_EQ(t, softirq_pending_mask & (1u << BLOCK_SOFTIRQ), 0u);
}

static void softirq_without_handler_not_raised(xtest *t) {
    borrowed_slots b;
    u32 mark = log_mark();
    const int modes[] = { 1, 0 };
    for (int threaded : modes) {
        softirq_mode_guard m(threaded);
        local_bh_disable();
        softirq_raise(SCHED_SOFTIRQ);
        XT_EXPECT_EQ(t, softirq_pending_mask & (1u << SCHED_SOFTIRQ), 0u);
        local_bh_enable();
        softirq_vec[BLOCK_SOFTIRQ].action = nullptr;
        softirq_raise(BLOCK_SOFTIRQ);
        XT_EXPECT_EQ(t, softirq_pending_mask & (1u << BLOCK_SOFTIRQ), 0u);
    }
    XT_EXPECT(t, log_contains(mark, "softirq 7 raised without a handler\n"));
    let_threads_run(); // the SCHED thread has nothing to call
    XT_EXPECT_EQ(t, softirq_running_mask, 0u);
}

// Tasklets.

struct tl_rec {
    tasklet_struct tl;
    int runs;
    int again; // schedule itself again from its function this many times
    unsigned long state_inside;
    int *order;
    int *order_n;
    int id;
};

static void tl_fn(unsigned long data) {
    tl_rec *r = (tl_rec *)data;
    r->runs++;
    r->state_inside = r->tl.state;
    if (r->order)
        r->order[(*r->order_n)++] = r->id;
    if (r->again > 0) {
        r->again--;
        tasklet_schedule(&r->tl);
    }
}

static void tl_setup(tl_rec *r, int id, int *order, int *order_n) {
    *r = {};
    r->id = id;
    r->order = order;
    r->order_n = order_n;
    tasklet_init(&r->tl, tl_fn, (unsigned long)r);
}

// Runs whatever is pending, as the end of a bottom-half section does.
static void run_inline(void) {
    local_bh_disable();
    local_bh_enable();
}

static void tasklet_scheduling_rules(xtest *t) {
    softirq_mode_guard m(0);
    static tl_rec a, b, c, hi;
    int order[8], n = 0;
    tl_setup(&a, 1, order, &n);
    tl_setup(&b, 2, order, &n);
    tl_setup(&c, 3, order, &n);
    tl_setup(&hi, 4, order, &n);

    local_bh_disable();
    tasklet_schedule(&a.tl);
    tasklet_schedule(&b.tl);
    tasklet_schedule(&a.tl); // already scheduled: not queued twice
    tasklet_hi_schedule(&hi.tl);
    tasklet_schedule(&c.tl);
    XT_EXPECT_EQ(t, a.tl.state, TASKLET_STATE_SCHED);
    local_bh_enable();
    XT_ASSERT(t, n == 4);
    XT_EXPECT_EQ(t, order[0], 4); // HI before TASKLET
    XT_EXPECT_EQ(t, order[1], 1);
    XT_EXPECT_EQ(t, order[2], 2);
    XT_EXPECT_EQ(t, order[3], 3);
    XT_EXPECT_EQ(t, a.runs, 1);
    XT_EXPECT_EQ(t, a.state_inside, 0ul); // bit cleared before the call
    XT_EXPECT(t, a.tl.next == nullptr);

    // Rescheduled from its own function: runs again.
    n = 0;
    a.again = 2;
    tasklet_schedule(&a.tl);
    run_inline();
    XT_EXPECT_EQ(t, a.runs, 4);
    XT_EXPECT_EQ(t, a.tl.state, 0ul);

    // Disabled: dropped with the deferred bit only, run once on enable.
    tasklet_disable(&b.tl);
    tasklet_disable(&b.tl);
    tasklet_schedule(&b.tl);
    run_inline();
    XT_EXPECT_EQ(t, b.runs, 1);
    XT_EXPECT_EQ(t, b.tl.state, TASKLET_STATE_PENDING);
    tasklet_schedule(&b.tl); // while deferred: queued again, dropped again
    run_inline();
    XT_EXPECT_EQ(t, b.tl.state, TASKLET_STATE_PENDING);
    tasklet_enable(&b.tl);
    run_inline();
    XT_EXPECT_EQ(t, b.runs, 1);
    tasklet_enable(&b.tl);
    run_inline();
    XT_EXPECT_EQ(t, b.runs, 2);
    XT_EXPECT_EQ(t, b.tl.state, 0ul);
    tasklet_disable(&b.tl);
    tasklet_enable(&b.tl); // nothing deferred: nothing runs
    run_inline();
    XT_EXPECT_EQ(t, b.runs, 2);

    // Killing an idle tasklet returns at once with its bits clear.
    tasklet_kill(&c.tl);
    XT_EXPECT_EQ(t, c.tl.state, 0ul);
    tasklet_schedule(&c.tl);
    run_inline();
    XT_EXPECT_EQ(t, c.runs, 2);
}

// In the default mode the TASKLET thread runs them; tasklet_kill of a
// scheduled one sleeps until it has run.
static tl_rec kill_rec;

static void kill_body(xtest *t) {
    tl_rec &a = kill_rec;
    tl_setup(&a, 1, nullptr, nullptr);
    tasklet_schedule(&a.tl);
    XT_EXPECT_EQ(t, a.runs, 0);
    tasklet_kill(&a.tl);
    XT_EXPECT_EQ(t, a.runs, 1);
    XT_EXPECT_EQ(t, a.tl.state, 0ul);
    tasklet_schedule(&a.tl); // usable again after the kill
    let_threads_run();
    XT_EXPECT_EQ(t, a.runs, 2);
}

static void tasklet_in_thread_and_kill(xtest *t) {
    softirq_mode_guard m(1);
    wheel_run_in_thread(kill_body, t);
}

XTEST_SUITE(softirq,
            XTEST_CASE(softirq_names),
            XTEST_CASE(softirq_irq_exit_wakes_threads),
            XTEST_CASE(softirq_thread_woken_once), XTEST_CASE(softirq_bh_enable_threaded),
            XTEST_CASE(softirq_idle_switches),
            XTEST_CASE(softirq_inline_order_and_bh),
            XTEST_CASE(softirq_inline_run_bounded),
            XTEST_CASE(softirq_without_handler_not_raised),
            XTEST_CASE(tasklet_scheduling_rules),
            XTEST_CASE(tasklet_in_thread_and_kill));

// Booted with "softirq-preempt=off": softirqs run inline at interrupt exit.
static void softirq_option_off(xtest *t) {
    XT_EXPECT_EQ(t, softirq_preemption, 0);
    borrowed_slots b;
    softirq_set_action(NET_RX_SOFTIRQ, log_handler);
    runs = {};
    irq_enter_account();
    softirq_raise(NET_RX_SOFTIRQ);
    irq_exit_run_softirqs();
    XT_ASSERT(t, runs.n == 1);
    XT_EXPECT(t, runs.who[0] == current);
}

XTEST_SUITE(softirq_inline, XTEST_CASE(softirq_option_off));

