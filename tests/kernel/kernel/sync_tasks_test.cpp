// The sleeping primitives between real tasks: wait-queue and completion
// wake-ups and their counts, mutex and semaphore hand-offs, the grant order
// of owner-less reader-writer semaphores, signals that end (or must not
// end) a sleep, and timed waits that run out on the decrementer tick.
#include <asm/setup.h>
#include <asm/time.h>
#include <xumel/completion.h>
#include <xumel/irqflags.h>
#include <xumel/jiffies.h>
#include <xumel/mutex.h>
#include <xumel/rwsem.h>
#include <xumel/semaphore.h>
#include <xumel/signal.h>
#include <xumel/timer.h>

#include <tests/kernel/framework/signals.h>
#include "sched/sched_fixture.h"
#include <tests/kernel/kernel/time/wheel_fixture.h>
#include "sync_fixture.h"
#include <kernel/signal_internal.h>
#include <arch/powerpc/kernel/idle_internal.h>

static test_thread *thr[TEST_THREADS_MAX];

// What the threads did past their sleep, in the order they did it.
struct step_log {
    int who[8];
    long val[8];
    int n;
};
static step_log steps;

static void log_step(test_thread *th, long val) {
    if (steps.n < 8) {
        steps.who[steps.n] = (int)th->arg;
        steps.val[steps.n] = val;
        steps.n++;
    }
}

// The boot task is the idle one: schedule comes back to it only once every
// test thread sleeps or has ended.
static void run_ready(void) {
    unsigned long flags;
    local_irq_save(flags);
    schedule();
    local_irq_restore(flags);
}

// Starts n threads running fn one after another, each until it sleeps, so
// that they queue in index order.
static void start_queued(int n, void (*fn)(test_thread *)) {
    static const char *const names[TEST_THREADS_MAX] = { "sync-0", "sync-1", "sync-2", "sync-3" };
    steps.n = 0;
    for (int i = 0; i < n; i++) {
        thr[i] = test_thread_create(i, fn, names[i]);
        thr[i]->arg = i;
        test_thread_start(thr[i]);
        run_ready();
    }
}

static bool asleep(const test_thread *th) {
    return !th->done && th->task.run_state != TASK_RUNNING;
}

// Bit i: thread i was woken and has not run since.
static unsigned woken_mask(int n) {
    unsigned m = 0;
    for (int i = 0; i < n; i++)
        if (!thr[i]->done && thr[i]->task.run_state == TASK_RUNNING)
            m |= 1u << i;
    return m;
}

// As delivery will: the signal marked pending, then the sleeper woken.
static void signal_and_wake(test_thread *th, int sig) {
    force_sig(sig, &th->task);
    wake_up_process(&th->task);
}

// Lets the threads end, then drops the signals left queued for them.
static void finish_threads(int n) {
    unsigned long flags;
    local_irq_save(flags);
    test_threads_run();
    local_irq_restore(flags);
    for (int i = 0; i < n; i++) {
        irq_spin_guard g(&thr[i]->task.handlers->siglock);
        sigpending_flush(&thr[i]->task.private_pending);
    }
}

static bool steps_are(const int *who, int n) {
    if (steps.n != n)
        return false;
    for (int i = 0; i < n; i++)
        if (steps.who[i] != who[i])
            return false;
    return true;
}

// Wait queues.

static wait_queue_head_t wq;
static bool wq_exclusive[TEST_THREADS_MAX];

static void wq_sleep_once(test_thread *th) {
    DEFINE_WAIT(w);
    if (wq_exclusive[th->arg])
        prepare_to_wait_exclusive(&wq, &w, TASK_UNINTERRUPTIBLE);
    else
        prepare_to_wait(&wq, &w, TASK_UNINTERRUPTIBLE);
    schedule();
    finish_wait(&wq, &w);
    log_step(th, 0);
}

// Threads 0 and 1 sleep non-exclusively, 2 and 3 exclusively: every
// non-exclusive sleeper is woken, then as many exclusive ones as counted.
static void wait_wake_counts(xtest *t) {
    init_waitqueue_head(&wq);
    const bool excl[] = { false, false, true, true };
    for (int i = 0; i < 4; i++)
        wq_exclusive[i] = excl[i];
    static const struct {
        const char *name;
        void (*wake)(void);
        unsigned want;
    } cases[] = {
        { "wake_up", [] { wake_up(&wq); }, 0x7 },
        { "wake_up_nr 2", [] { wake_up_nr(&wq, 2); }, 0xf },
        { "wake_up_all", [] { wake_up_all(&wq); }, 0xf },
        { "__wake_up_sync 0", [] { __wake_up_sync(&wq, TASK_NORMAL, 0); }, 0xf },
        { "wake_up_interruptible", [] { wake_up_interruptible(&wq); }, 0x0 },
    };
    for (const auto &c : cases) {
        start_queued(4, wq_sleep_once);
        unsigned before = woken_mask(4);
        c.wake();
        unsigned woken = woken_mask(4);
        if (before != 0 || woken != c.want)
            xtest_fail(t, __FILE__, __LINE__, "%s: woke %#x (%#x before), want %#x", c.name,
                       woken, before, c.want);
        wake_up_all(&wq);
        finish_threads(4);
        XT_EXPECT_EQ(t, steps.n, 4);
        XT_EXPECT(t, !waitqueue_active(&wq));
    }
}

// An exclusive sleeper that is already awake reports no wake-up and so does
// not use up the count: the next one is woken.
static void wait_awake_exclusive_keeps_count(xtest *t) {
    init_waitqueue_head(&wq);
    wq_exclusive[0] = wq_exclusive[1] = true;
    start_queued(2, wq_sleep_once);
    wake_up_process(&thr[0]->task);
    XT_EXPECT(t, waitqueue_active(&wq)); // its entry is left for finish_wait
    wake_up(&wq);
    XT_EXPECT_EQ(t, woken_mask(2), 0x3u);
    finish_threads(2);
    XT_EXPECT(t, !waitqueue_active(&wq));
}

// Completions.

static completion comp;

static void comp_waiter(test_thread *th) {
    wait_for_completion(&comp);
    log_step(th, comp.done_count);
}

// Each complete lets the oldest sleeper through, also when the one before
// has not run yet; complete_all lets the rest through and keeps the count.
static void completion_wakes_in_order(xtest *t) {
    init_completion(&comp);
    start_queued(3, comp_waiter);
    XT_EXPECT_EQ(t, woken_mask(3), 0u);
    complete(&comp);
    XT_EXPECT_EQ(t, woken_mask(3), 0x1u);
    complete(&comp);
    XT_EXPECT_EQ(t, woken_mask(3), 0x3u);
    XT_EXPECT_EQ(t, comp.done_count, 2u);
    run_ready();
    XT_EXPECT(t, thr[0]->done && thr[1]->done && asleep(thr[2]));
    XT_EXPECT_EQ(t, comp.done_count, 0u);
    complete_all(&comp);
    XT_EXPECT_EQ(t, woken_mask(3), 0x4u);
    finish_threads(3);
    static const int order[] = { 0, 1, 2 };
    XT_EXPECT(t, steps_are(order, 3));
    XT_EXPECT_EQ(t, steps.val[2], 0x7ffffffeL);
    XT_EXPECT(t, !waitqueue_active(&comp.wait_head));
}

// Mutexes.

static mutex mtx;

// Logs the count it found while holding the mutex (99: not the owner).
static void mutex_taker(test_thread *th) {
    mutex_lock(&mtx);
    log_step(th, mtx.owner == current_thread_info() ? mtx.count.counter : 99);
    mutex_unlock(&mtx);
}

// The unlock wakes the oldest waiter only; each holder in turn hands the
// mutex to the next in arrival order, the last one finding no waiters.
static void mutex_hands_off_in_arrival_order(xtest *t) {
    lock_debug_guard dbg;
    mutex_init(&mtx);
    mutex_lock(&mtx);
    start_queued(3, mutex_taker);
    XT_EXPECT_EQ(t, woken_mask(3), 0u);
    XT_EXPECT_EQ(t, mtx.count.counter, -1);
    mutex_unlock(&mtx);
    XT_EXPECT_EQ(t, woken_mask(3), 0x1u);
    XT_EXPECT_EQ(t, mtx.count.counter, 1);
    finish_threads(3);
    static const int order[] = { 0, 1, 2 };
    XT_EXPECT(t, steps_are(order, 3));
    XT_EXPECT_EQ(t, steps.val[0], -1L);
    XT_EXPECT_EQ(t, steps.val[1], -1L);
    XT_EXPECT_EQ(t, steps.val[2], 0L);
    XT_EXPECT_EQ(t, mtx.count.counter, 1);
    XT_EXPECT(t, mtx.owner == nullptr && list_empty(&mtx.wait_list));
    XT_EXPECT(t, lock_debug_enabled);
}

// A woken waiter competes again: a task that takes the mutex before it runs
// keeps it, and the waiter goes back to sleep until the next unlock.
static void mutex_woken_waiter_competes(xtest *t) {
    lock_debug_guard dbg;
    mutex_init(&mtx);
    mutex_lock(&mtx);
    start_queued(1, mutex_taker);
    mutex_unlock(&mtx);
    XT_EXPECT_EQ(t, woken_mask(1), 0x1u);
    XT_EXPECT(t, mutex_trylock(&mtx));
    run_ready();
    XT_EXPECT(t, asleep(thr[0]));
    XT_EXPECT_EQ(t, mtx.count.counter, -1);
    mutex_unlock(&mtx);
    finish_threads(1);
    XT_EXPECT_EQ(t, steps.n, 1);
    XT_EXPECT_EQ(t, steps.val[0], 0L);
    XT_EXPECT_EQ(t, mtx.count.counter, 1);
    XT_EXPECT(t, lock_debug_enabled);
}

// Semaphores.

static semaphore sem;

static void sem_downer(test_thread *th) {
    down(&sem);
    log_step(th, sem.count);
}

// up with sleepers hands its unit to the oldest and leaves the count at 0;
// with none it adds a unit.
static void semaphore_up_wakes_oldest(xtest *t) {
    sema_init(&sem, 1);
    start_queued(3, sem_downer); // 0 takes the free unit, 1 and 2 sleep
    XT_EXPECT(t, thr[0]->done && asleep(thr[1]) && asleep(thr[2]));
    XT_EXPECT_EQ(t, sem.count, 0u);
    up(&sem);
    XT_EXPECT_EQ(t, woken_mask(3), 0x2u);
    XT_EXPECT_EQ(t, sem.count, 0u);
    run_ready();
    XT_EXPECT(t, thr[1]->done && asleep(thr[2]));
    up(&sem);
    XT_EXPECT_EQ(t, woken_mask(3), 0x4u);
    run_ready();
    XT_EXPECT(t, list_empty(&sem.wait_list));
    up(&sem);
    XT_EXPECT_EQ(t, sem.count, 1u);
    finish_threads(3);
    static const int order[] = { 0, 1, 2 };
    XT_EXPECT(t, steps_are(order, 3));
    for (int i = 0; i < steps.n; i++)
        XT_EXPECT_EQ(t, steps.val[i], 0L);
}

// Owner-less reader-writer semaphores.

static anon_rwsem rw;
static const char *rw_queue; // the kind of each thread, in arrival order

static void rw_waiter(test_thread *th) {
    bool writer = rw_queue[th->arg] == 'W';
    if (writer)
        anon_down_write(&rw);
    else
        anon_down_read(&rw);
    log_step(th, rw.activity);
    if (writer)
        anon_up_write(&rw);
    else
        anon_up_read(&rw);
}

// Which grant of the queue waiter k belongs to: a writer alone, or a run
// of readers together.
static int rw_grant_group(const char *q, int k) {
    int g = 0;
    for (int i = 1; i <= k; i++)
        if (q[i] == 'W' || q[i - 1] == 'W')
            g++;
    return g;
}

// The boot task holds the semaphore while the threads queue, then releases
// or downgrades it: who is granted at once, and the order the rest follow.
static void rwsem_grants_in_arrival_order(xtest *t) {
    static const struct {
        char hold;
        const char *queue;
        bool downgrade;
        int activity; // after the release or downgrade
        unsigned woken;
    } cases[] = {
        { 'W', "RRWR", false, 2, 0x3 },
        { 'R', "WR", false, -1, 0x1 }, // the later reader waits behind the writer
        { 'W', "RRW", true, 3, 0x3 },
        { 'W', "WR", true, 1, 0x0 },   // a writer at the front stays queued
    };
    for (const auto &c : cases) {
        init_anon_rwsem(&rw);
        rw_queue = c.queue;
        int n = (int)strlen(c.queue);
        if (c.hold == 'W')
            anon_down_write(&rw);
        else
            anon_down_read(&rw);
        start_queued(n, rw_waiter);
        bool queued = woken_mask(n) == 0 && !anon_down_read_trylock(&rw) &&
                      !anon_down_write_trylock(&rw);
        if (c.downgrade)
            anon_downgrade_write(&rw);
        else if (c.hold == 'W')
            anon_up_write(&rw);
        else
            anon_up_read(&rw);
        int activity = rw.activity;
        unsigned woken = woken_mask(n);
        if (c.downgrade)
            anon_up_read(&rw);
        finish_threads(n);

        bool order_ok = steps.n == n;
        unsigned seen = 0;
        for (int i = 0; order_ok && i < n; i++) {
            int k = steps.who[i];
            seen |= 1u << k;
            order_ok = rw_grant_group(c.queue, k) == rw_grant_group(c.queue, i) &&
                       (c.queue[k] == 'W' ? steps.val[i] == -1 : steps.val[i] > 0);
        }
        order_ok = order_ok && seen == (1u << n) - 1;
        if (!queued || activity != c.activity || woken != c.woken || !order_ok)
            xtest_fail(t, __FILE__, __LINE__,
                       "hold %c, queue %s%s: queued %d, activity %d, woken %#x, order %s",
                       c.hold, c.queue, c.downgrade ? ", downgrade" : "", queued, activity,
                       woken, order_ok ? "ok" : "wrong");
        XT_EXPECT_EQ(t, rw.activity, 0);
        XT_EXPECT(t, list_empty(&rw.wait_list));
    }
}

// Signals and sleeps: an interruptible sleep ends on any signal, a killable
// one only on SIGKILL; the one that gives up leaves nothing queued and no
// count taken.

static completion sig_comp;
static mutex sig_mtx;
static semaphore sig_sem;

struct sleep_form {
    const char *name;
    bool killable;
    void (*setup)(void); // makes the sleeper wait
    long (*sleep)(void);
    long interrupted; // the result when a signal ended the sleep
    bool (*left_clean)(void);
    void (*release)(void);
};

static long mutex_take_and_drop(int r) {
    if (!r)
        mutex_unlock(&sig_mtx);
    return r;
}

static const sleep_form sleep_forms[] = {
    { "wait_for_completion_interruptible", false, [] { init_completion(&sig_comp); },
      []() -> long { return wait_for_completion_interruptible(&sig_comp); }, -ERESTARTSYS,
      [] { return !waitqueue_active(&sig_comp.wait_head) && sig_comp.done_count == 0; },
      [] { complete_all(&sig_comp); } },
    { "wait_for_completion_killable", true, [] { init_completion(&sig_comp); },
      []() -> long { return wait_for_completion_killable(&sig_comp); }, -ERESTARTSYS,
      [] { return !waitqueue_active(&sig_comp.wait_head) && sig_comp.done_count == 0; },
      [] { complete_all(&sig_comp); } },
    // The mutex stays marked as possibly contended after its waiter left.
    { "mutex_lock_interruptible", false,
      [] {
          mutex_init(&sig_mtx);
          mutex_lock(&sig_mtx);
      },
      []() -> long { return mutex_take_and_drop(mutex_lock_interruptible(&sig_mtx)); }, -EINTR,
      [] { return list_empty(&sig_mtx.wait_list) && sig_mtx.count.counter == -1; },
      [] { mutex_unlock(&sig_mtx); } },
    { "mutex_lock_killable", true,
      [] {
          mutex_init(&sig_mtx);
          mutex_lock(&sig_mtx);
      },
      []() -> long { return mutex_take_and_drop(mutex_lock_killable(&sig_mtx)); }, -EINTR,
      [] { return list_empty(&sig_mtx.wait_list) && sig_mtx.count.counter == -1; },
      [] { mutex_unlock(&sig_mtx); } },
    { "down_interruptible", false, [] { sema_init(&sig_sem, 0); },
      []() -> long { return down_interruptible(&sig_sem); }, -EINTR,
      [] { return list_empty(&sig_sem.wait_list) && sig_sem.count == 0; },
      [] { up(&sig_sem); } },
    { "down_killable", true, [] { sema_init(&sig_sem, 0); },
      []() -> long { return down_killable(&sig_sem); }, -EINTR,
      [] { return list_empty(&sig_sem.wait_list) && sig_sem.count == 0; },
      [] { up(&sig_sem); } },
};
static const sleep_form *cur_form;

static void form_sleeper(test_thread *th) { th->seen = cur_form->sleep(); }

static void sleeps_end_on_signal(xtest *t) {
    lock_debug_guard dbg;
    for (const sleep_form &f : sleep_forms) {
        cur_form = &f;
        f.setup();
        start_queued(1, form_sleeper);
        test_thread *th = thr[0];
        bool slept = asleep(th);
        bool ignored = true;
        if (f.killable) {
            signal_and_wake(th, SIGUSR1);
            run_ready();
            ignored = asleep(th);
        }
        signal_and_wake(th, f.killable ? SIGKILL : SIGUSR1);
        run_ready();
        bool ended = th->done;
        long result = th->seen;
        bool clean = f.left_clean();
        f.release(); // also lets a sleeper the signal failed to end go
        finish_threads(1);
        if (!slept || !ignored || !ended || result != f.interrupted || !clean)
            xtest_fail(t, __FILE__, __LINE__,
                       "%s: slept %d, other signal ignored %d, ended %d, result %ld, clean %d",
                       f.name, slept, ignored, ended, result, clean);
    }
    XT_EXPECT(t, lock_debug_enabled);
}

// Timed waits on the tick: the decrementer advances jiffies and the wheel,
// run at the interrupt's exit, wakes the sleepers whose time ran out.

static completion timed_comp, timed_late;
static semaphore timed_sem;

static void timed_waiter(test_thread *th) {
    unsigned long j0 = jiffies;
    switch (th->arg) {
    case 0:
        th->seen = wait_for_completion_timeout(&timed_comp, 5);
        break;
    case 1:
        th->seen = down_timeout(&timed_sem, 3);
        break;
    default:
        th->seen = wait_for_completion_timeout(&timed_late, 1000);
        break;
    }
    th->ticks = jiffies - j0;
}

static void timed_waits_run_out(xtest *t) {
    init_completion(&timed_comp);
    init_completion(&timed_late);
    sema_init(&timed_sem, 0);
    softirq_mode_guard inline_softirqs(0);
    static const char *const names[] = { "timed-comp", "timed-sem", "timed-late" };
    unsigned long flags;
    local_irq_save(flags);
    for (int i = 0; i < 3; i++) {
        thr[i] = test_thread_create(i, timed_waiter, names[i]);
        thr[i]->arg = i;
        test_thread_start(thr[i]);
    }
    // The third sleeper is completed once the other two have timed out.
    bool completed = false;
    u64 limit = get_tb() + 400000000; // a second
    while (!(thr[0]->done && thr[1]->done && thr[2]->done) && get_tb() < limit) {
        schedule();
        local_irq_disable();
        if (thr[0]->done && thr[1]->done && !completed) {
            complete(&timed_late);
            completed = true;
        } else if (!(thr[0]->done && thr[1]->done && thr[2]->done)) {
            e500_idle_wait(); // back after the next interrupt
        }
    }
    local_irq_restore(flags);
    XT_ASSERT(t, thr[0]->done && thr[1]->done && thr[2]->done);
    XT_EXPECT_EQ(t, thr[0]->seen, 0L);
    XT_EXPECT(t, thr[0]->ticks >= 5);
    XT_EXPECT(t, !waitqueue_active(&timed_comp.wait_head));
    XT_EXPECT_EQ(t, timed_comp.done_count, 0u);
    XT_EXPECT_EQ(t, thr[1]->seen, (long)-ETIME);
    XT_EXPECT(t, thr[1]->ticks >= 3);
    XT_EXPECT(t, list_empty(&timed_sem.wait_list));
    XT_EXPECT_EQ(t, timed_sem.count, 0u);
    // Completed in time: the ticks left come back.
    long left = thr[2]->seen;
    XT_EXPECT(t, left > 0 && left <= 995);
    XT_EXPECT(t, left >= 1000 - (long)thr[2]->ticks);
    XT_EXPECT_EQ(t, timed_late.done_count, 0u);
    finish_threads(3);
}

XTEST_SUITE(sync_tasks, XTEST_CASE(wait_wake_counts), XTEST_CASE(wait_awake_exclusive_keeps_count),
            XTEST_CASE(completion_wakes_in_order), XTEST_CASE(mutex_hands_off_in_arrival_order),
            XTEST_CASE(mutex_woken_waiter_competes), XTEST_CASE(semaphore_up_wakes_oldest),
            XTEST_CASE(rwsem_grants_in_arrival_order), XTEST_CASE(sleeps_end_on_signal),
            XTEST_CASE(timed_waits_run_out));
