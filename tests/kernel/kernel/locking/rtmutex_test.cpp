// Priority-inheriting rt mutexes between real tasks: the fast paths and a
// zeroed lock, the steal from a pending owner, boosting along a chain of
// three tasks and the depth limit, and the waits that end (or must not end)
// on a signal, a time-out or a deadlock.
#include <asm/setup.h>
#include <kernel/locking/rtmutex_internal.h>
#include <xumel/hrtimer.h>
#include <xumel/irqflags.h>
#include <xumel/rtmutex.h>
#include <xumel/signal.h>

#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/kernel/sched/sched_fixture.h>
#include <tests/kernel/kernel/sync_fixture.h>
#include <kernel/hrtimer_internal.h>
#include <kernel/signal_internal.h>
#include <arch/powerpc/kernel/idle_internal.h>
#include <kernel/sched/sched_internal.h>

static test_thread *thr[TEST_THREADS_MAX];
static rt_mutex l1, l2;
static volatile int release_owner;

// Who got which lock, in order.
static int order[8];
static int order_n;
static void note(int who) {
    if (order_n < 8)
        order[order_n++] = who;
}

static void run_ready(void) {
    unsigned long flags;
    local_irq_save(flags);
    schedule();
    local_irq_restore(flags);
}

// Thread slot i at the given priority (0: a fair task at nice 0).
static test_thread *make(int i, void (*fn)(test_thread *), const char *name, int prio) {
    test_thread *th = test_thread_create(i, fn, name);
    th->arg = i;
    th->seen = th->ticks = 0;
    if (prio)
        sched_setscheduler_kernel(&th->task, SCHED_FIFO, MAX_RT_PRIO - 1 - prio);
    return thr[i] = th;
}

// Starts it and lets it run until it sleeps.
static void go(test_thread *th) {
    test_thread_start(th);
    run_ready();
}

static void sleep_until_released(void) {
    while (!release_owner) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (!release_owner)
            schedule();
        __set_current_state(TASK_RUNNING);
    }
}

static void finish(int n) {
    release_owner = 1;
    for (int i = 0; i < n; i++)
        if (!thr[i]->done)
            wake_up_process(&thr[i]->task);
    unsigned long flags;
    local_irq_save(flags);
    test_threads_run();
    local_irq_restore(flags);
    for (int i = 0; i < n; i++) {
        irq_spin_guard g(&thr[i]->task.handlers->siglock);
        sigpending_flush(&thr[i]->task.private_pending);
    }
}

static bool pi_clean(task_struct *p) {
    return plist_head_empty(&p->pi_waiter_list) && !p->pi_waiting_on && p->prio == p->prio_normal;
}

static void reset(void) {
    __rt_mutex_init(&l1, "l1");
    __rt_mutex_init(&l2, "l2");
    release_owner = 0;
    order_n = 0;
}

// Uncontended locks stay in the fast paths; a zeroed lock needs no
// initialisation, and a set has-waiters bit always takes the slow unlock.
static void rtmutex_fast_paths(xtest *t) NO_THREAD_SAFETY_ANALYSIS {
    static rt_mutex z; // zero-filled
    rt_mutex_lock(&z);
    XT_EXPECT(t, z.owner == current);
    XT_EXPECT(t, z.wait_list.node_list.next == nullptr); // never reached the slow path
    rt_mutex_unlock(&z);
    XT_EXPECT(t, z.owner == nullptr);

    z.owner = (task_struct *)((unsigned long)current | RT_MUTEX_HAS_WAITERS);
    rt_mutex_unlock(&z);
    XT_EXPECT(t, z.owner == nullptr);
    XT_EXPECT(t, z.wait_list.node_list.next && plist_head_empty(&z.wait_list));

    XT_EXPECT_EQ(t, rt_mutex_trylock(&z), 1);
    XT_EXPECT_EQ(t, rt_mutex_trylock(&z), 0); // already ours
    XT_EXPECT(t, z.owner == current);
    rt_mutex_unlock(&z);
    // Deadlock detection skips the fast path; the slow take leaves no bit.
    XT_EXPECT_EQ(t, rt_mutex_lock_interruptible(&z, 1), 0);
    XT_EXPECT(t, z.owner == current);
    rt_mutex_unlock(&z);
    XT_EXPECT(t, z.owner == nullptr);
}

// Steal: O holds l1 with W (20) and W2 (30) waiting. O's unlock makes W the
// pending owner, woken but not yet run, and O takes the lock again at once:
// at priority 10 it steals it, taking W2's pi entry from W, and W finds the
// lock held and queues again; at 20, O queues behind W instead.

static volatile int owner_stage;

static void sleep_until_stage(int stage) {
    while (owner_stage < stage) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (owner_stage < stage)
            schedule();
        __set_current_state(TASK_RUNNING);
    }
}

static void owner_relocks(test_thread *th) {
    rt_mutex_lock(&l1);
    sleep_until_stage(1);
    rt_mutex_unlock(&l1);
    rt_mutex_lock(&l1);
    task_struct *me = current;
    th->seen = plist_head_empty(&me->pi_waiter_list) ? -1 : plist_first(&me->pi_waiter_list)->prio;
    th->ticks = plist_head_empty(&thr[1]->task.pi_waiter_list);
    note(0);
    sleep_until_stage(2);
    rt_mutex_unlock(&l1);
}

static void take_and_note(test_thread *th) {
    rt_mutex_lock(&l1);
    note((int)th->arg);
    rt_mutex_unlock(&l1);
}

static void rtmutex_steal_from_pending_owner(xtest *t) {
    static const struct {
        int prio;
        int order[3];
        bool w_requeued; // W woke, found the lock held and waits again
    } cases[] = {
        { 10, { 0, 1, 2 }, true },
        { 20, { 1, 0, 2 }, false },
    };
    for (const auto &c : cases) {
        reset();
        owner_stage = 0;
        make(0, owner_relocks, "steal-owner", c.prio);
        make(1, take_and_note, "steal-w20", 20);
        make(2, take_and_note, "steal-w30", 30);
        go(thr[0]);
        go(thr[1]);
        go(thr[2]);
        XT_EXPECT_EQ(t, thr[0]->task.prio, c.prio < 20 ? c.prio : 20);
        owner_stage = 1;
        wake_up_process(&thr[0]->task);
        run_ready();
        bool requeued = !thr[1]->done && thr[1]->task.pi_waiting_on &&
                        thr[1]->task.pi_waiting_on->lock == &l1;
        XT_EXPECT_EQ(t, requeued, c.w_requeued);
        owner_stage = 2;
        finish(3);
        XT_ASSERT(t, order_n == 3);
        for (int i = 0; i < 3; i++)
            XT_EXPECT_EQ(t, order[i], c.order[i]);
        XT_EXPECT_EQ(t, thr[0]->seen, 30L); // W2's entry, now on the new owner
        XT_EXPECT_EQ(t, thr[0]->ticks, 1UL);
        for (int i = 0; i < 3; i++)
            XT_EXPECT(t, pi_clean(&thr[i]->task));
        XT_EXPECT(t, l1.owner == nullptr && plist_head_empty(&l1.wait_list));
    }
}

// Chain: T3 holds l1; T2 (50) holds l2 and waits on l1; T1 (10) waits on
// l2. Each owner runs at T1's priority while T1 waits behind it, within
// the depth limit; at the limit the walk stops, with -EDEADLK when
// detection was asked for.

static int chain_detect;

static void chain_t3(test_thread *th) {
    rt_mutex_lock(&l1);
    sleep_until_released();
    th->seen = current->prio; // while it still holds l1
    rt_mutex_unlock(&l1);
    th->ticks = current->prio;
}

static void chain_t2(test_thread *th) {
    rt_mutex_lock(&l2);
    rt_mutex_lock(&l1);
    th->seen = current->prio;
    rt_mutex_unlock(&l1);
    rt_mutex_unlock(&l2);
    th->ticks = current->prio;
}

static void chain_t1(test_thread *th) NO_THREAD_SAFETY_ANALYSIS {
    th->seen = rt_mutex_lock_interruptible(&l2, chain_detect);
    if (th->seen == 0) {
        note(1);
        rt_mutex_unlock(&l2);
    }
}

static void rtmutex_chain_boost(xtest *t) {
    static const struct {
        int depth, detect;
        long t1_result;
        int t3_prio, t2_prio; // while T1 has waited or failed
        bool t1_sleeps;
    } cases[] = {
        { 1024, 1, 0, 10, 10, true },
        { 1, 1, -EDEADLK, 50, 50, false }, // the walk's boost is undone
        { 1, 0, 0, 10, 10, true },         // stopped at the limit, the wait goes on
    };
    u32 mark = log_mark();
    for (const auto &c : cases) {
        reset();
        max_lock_depth = c.depth;
        chain_detect = c.detect;
        make(0, chain_t3, "chain-t3", 0);
        make(1, chain_t2, "chain-t2", 50);
        make(2, chain_t1, "chain-t1", 10);
        go(thr[0]);
        go(thr[1]);
        XT_EXPECT_EQ(t, thr[0]->task.prio, 50);
        go(thr[2]);
        XT_EXPECT_EQ(t, thr[0]->task.prio, c.t3_prio);
        XT_EXPECT_EQ(t, thr[1]->task.prio, c.t2_prio);
        XT_EXPECT_EQ(t, !thr[2]->done, c.t1_sleeps);
        finish(3);
        max_lock_depth = 1024;
        XT_EXPECT_EQ(t, thr[2]->seen, c.t1_result);
        XT_EXPECT_EQ(t, thr[0]->seen, (long)c.t3_prio); // held until its release
        XT_EXPECT_EQ(t, thr[0]->ticks, 120UL);
        XT_EXPECT_EQ(t, thr[1]->seen, c.t1_sleeps ? 10L : 50L);
        XT_EXPECT_EQ(t, thr[1]->ticks, 50UL);
        XT_EXPECT_EQ(t, order_n, c.t1_sleeps ? 1 : 0);
        for (int i = 0; i < 3; i++)
            XT_EXPECT(t, pi_clean(&thr[i]->task));
    }
    static char log[1024];
    log_since(mark, log, sizeof(log));
    XT_EXPECT_EQ(t, count_substr(log, "Maximum lock depth 1 reached task: chain-t1 (102)\n"), 1);
}

// A policy change of a blocked waiter moves along the chain to the owner;
// a policy change of the boosted owner keeps the boost.
static void rtmutex_priority_change_propagates(xtest *t) {
    reset();
    make(0, chain_t3, "prop-owner", 0);
    make(1, take_and_note, "prop-waiter", 50);
    go(thr[0]);
    go(thr[1]);
    XT_EXPECT_EQ(t, thr[0]->task.prio, 50);
    XT_EXPECT_EQ(t, sched_setscheduler_kernel(&thr[1]->task, SCHED_FIFO, MAX_RT_PRIO - 1 - 5), 0);
    XT_EXPECT_EQ(t, thr[1]->task.pi_waiting_on->list_entry.prio, 5);
    XT_EXPECT_EQ(t, thr[0]->task.prio, 5);
    XT_EXPECT_EQ(t, sched_setscheduler_kernel(&thr[0]->task, SCHED_BATCH, 0), 0);
    XT_EXPECT_EQ(t, thr[0]->task.prio, 5);
    XT_EXPECT(t, thr[0]->task.sched_ops == &rt_policy_class);
    XT_EXPECT_EQ(t, sched_setscheduler_kernel(&thr[1]->task, SCHED_NORMAL, 0), 0);
    XT_EXPECT_EQ(t, thr[0]->task.prio, 120);
    finish(2);
    XT_EXPECT_EQ(t, thr[0]->seen, 120L);
    XT_EXPECT(t, pi_clean(&thr[0]->task) && pi_clean(&thr[1]->task));
}

// Waits that end without the lock: a signal in the interruptible wait, the
// time-out of the timed one, a lock already held with detection. A
// killable wait goes on sleeping through SIGKILL until the lock comes.

static int form;
enum { FORM_SIGNAL, FORM_TIMEOUT, FORM_KILLABLE, FORM_SELF };

static void form_owner(test_thread *th) {
    rt_mutex_lock(&l1);
    sleep_until_released();
    rt_mutex_unlock(&l1);
}

static void form_waiter(test_thread *th) NO_THREAD_SAFETY_ANALYSIS {
    switch (form) {
    case FORM_SIGNAL:
        th->seen = rt_mutex_lock_interruptible(&l1, 0);
        break;
    case FORM_TIMEOUT: {
        hrtimer_sleep_record to;
        hrtimer_init(&to.timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
        hrtimer_init_sleeper(&to, current);
        hrtimer_set_expires(&to.timer, ktime_add_ns(to.timer.base->get_time(), 2000000));
        th->seen = rt_mutex_timed_lock(&l1, &to, 0);
        break;
    }
    case FORM_KILLABLE:
        th->seen = rt_mutex_lock_killable(&l1, 0);
        break;
    case FORM_SELF:
        rt_mutex_lock(&l2);
        th->seen = rt_mutex_lock_interruptible(&l2, 1);
        th->ticks = pi_clean(current) && plist_head_empty(&l2.wait_list) && l2.owner == current;
        rt_mutex_unlock(&l2);
        return;
    }
    if (th->seen == 0)
        rt_mutex_unlock(&l1);
}

// Runs the threads, waking from the idle wait on each interrupt, until the
// waiter has ended or a second has passed.
static void run_until_done(test_thread *th) {
    unsigned long flags;
    local_irq_save(flags);
    u64 limit = get_tb() + 400000000;
    while (!th->done && get_tb() < limit) {
        schedule();
        local_irq_disable();
        if (!th->done)
            e500_idle_wait();
    }
    local_irq_restore(flags);
}

static void rtmutex_waits_that_fail(xtest *t) {
    static const struct {
        const char *name;
        int form;
        long want;
    } cases[] = {
        { "signal", FORM_SIGNAL, -EINTR },
        { "timeout", FORM_TIMEOUT, -ETIMEDOUT },
        { "killable", FORM_KILLABLE, 0 },
        { "self", FORM_SELF, -EDEADLK },
    };
    for (const auto &c : cases) {
        reset();
        form = c.form;
        make(0, form_owner, "form-owner", 0);
        make(1, form_waiter, "form-waiter", 10); // more urgent than the owner
        go(thr[0]);
        go(thr[1]);
        bool slept = !thr[1]->done;
        if (c.form == FORM_SIGNAL || c.form == FORM_KILLABLE) {
            force_sig(c.form == FORM_SIGNAL ? SIGUSR1 : SIGKILL, &thr[1]->task);
            wake_up_process(&thr[1]->task);
            run_ready();
        } else if (c.form == FORM_TIMEOUT) {
            run_until_done(thr[1]);
        }
        bool ended_early = thr[1]->done;
        bool owner_clean = thr[1]->done ? pi_clean(&thr[0]->task) : true;
        finish(2);
        bool ok = thr[1]->seen == c.want && owner_clean &&
                  (c.form == FORM_SELF ? thr[1]->ticks == 1 && !slept
                                       : slept && ended_early == (c.form != FORM_KILLABLE));
        if (!ok)
            xtest_fail(t, __FILE__, __LINE__, "%s: result %ld, slept %d, ended early %d, clean %d",
                       c.name, thr[1]->seen, slept, ended_early, owner_clean);
        XT_EXPECT(t, pi_clean(&thr[0]->task) && pi_clean(&thr[1]->task));
        XT_EXPECT(t, l1.owner == nullptr && plist_head_empty(&l1.wait_list));
    }
}

XTEST_SUITE(rtmutex, XTEST_CASE(rtmutex_fast_paths), XTEST_CASE(rtmutex_steal_from_pending_owner),
            XTEST_CASE(rtmutex_chain_boost), XTEST_CASE(rtmutex_priority_change_propagates),
            XTEST_CASE(rtmutex_waits_that_fail));
