// Mutexes: the count through trylock, lock and unlock, signals against
// the interruptible form, atomic_dec_and_mutex_lock, and the debugging
// checks: each misuse gives one lock-debugging report, and none is given
// for correct use or during an oops.
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/kthread.h>
#include <xumel/mutex.h>
#include <xumel/string.h>
#include <xumel/timer.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/kernel/sync_fixture.h>

static void mutex_counts(xtest *t) NO_THREAD_SAFETY_ANALYSIS {
    lock_debug_guard g;
    u32 mark = log_mark();
    DEFINE_MUTEX(m);
    XT_EXPECT(t, !mutex_is_locked(&m));
    XT_EXPECT_EQ(t, mutex_trylock(&m), 1);
    XT_EXPECT_EQ(t, m.count.counter, 0);
    XT_EXPECT(t, m.owner == current_thread_info());
    XT_EXPECT_EQ(t, mutex_trylock(&m), 0);
    XT_EXPECT_EQ(t, m.count.counter, 0);
    mutex_unlock(&m);
    XT_EXPECT_EQ(t, m.count.counter, 1);
    XT_EXPECT(t, m.owner == nullptr);

    mutex_lock(&m);
    XT_EXPECT_EQ(t, m.count.counter, 0);
    XT_EXPECT(t, m.owner == current_thread_info());
    mutex_unlock(&m);

    mutex m2;
    memset(&m2, 0x5a, sizeof(m2));
    mutex_init(&m2);
    XT_EXPECT(t, m2.magic == &m2 && m2.count.counter == 1 && list_empty(&m2.wait_list));
    mutex_destroy(&m2);
    XT_EXPECT(t, m2.magic == nullptr);
    XT_EXPECT(t, !lock_report_since(mark));
}

// A queued waiter keeps the count at -1 through a failed trylock and
// through a lock that finds the mutex free, and the unlock wakes it (here
// the running task itself, which stays running).
static void mutex_waiters_keep_count(xtest *t) {
    lock_debug_guard g;
    u32 mark = log_mark();
    DEFINE_MUTEX(m);
    XT_ASSERT(t, mutex_trylock(&m));
    mutex_waiter w;
    INIT_LIST_HEAD(&w.list);
    w.task = current;
    w.magic = &w;
    list_add_tail(&w.list, &m.wait_list);
    m.count.counter = -1;
    XT_EXPECT_EQ(t, mutex_trylock(&m), 0);
    XT_EXPECT_EQ(t, m.count.counter, -1);
    mutex_unlock(&m);
    XT_EXPECT_EQ(t, m.count.counter, 1);
    XT_EXPECT_EQ(t, current->state, (long)TASK_RUNNING);
    // Free with the waiter still queued: the lock takes it at once and the
    // count stays -1 for the waiter, whose record is left as it was.
    mutex_lock(&m);
    XT_EXPECT_EQ(t, m.count.counter, -1);
    XT_EXPECT(t, m.owner == current_thread_info());
    XT_EXPECT(t, m.wait_list.next == &w.list && w.list.next == &m.wait_list);
    XT_EXPECT(t, !current->mutex_blocked_on);
    mutex_unlock(&m);
    XT_EXPECT_EQ(t, m.count.counter, 1);
    list_del(&w.list);
    INIT_LIST_HEAD(&m.wait_list);
    XT_EXPECT(t, !lock_report_since(mark));
}

// The first attempt comes before any signal test; a mutex held elsewhere
// gives -EINTR and leaves the count at -1 with nobody queued.
static void mutex_interruptible(xtest *t) NO_THREAD_SAFETY_ANALYSIS {
    lock_debug_guard g;
    u32 mark = log_mark();
    DEFINE_MUTEX(m);
    sigpending_guard s;
    XT_EXPECT_EQ(t, mutex_lock_interruptible(&m), 0);
    XT_EXPECT(t, m.owner == current_thread_info());
    stack_thread_info other;
    m.owner = &other;
    XT_EXPECT_EQ(t, mutex_lock_interruptible(&m), -EINTR);
    XT_EXPECT_EQ(t, m.count.counter, -1);
    XT_EXPECT(t, list_empty(&m.wait_list));
    XT_EXPECT(t, !current->mutex_blocked_on);
    XT_EXPECT_EQ(t, current->state, (long)TASK_RUNNING);
    m.owner = current_thread_info();
    mutex_unlock(&m);
    XT_EXPECT_EQ(t, m.count.counter, 1);
    XT_EXPECT(t, !lock_report_since(mark));
}

// A task waiting for a mutex points at its waiter on the lock's list until
// it takes the lock.
struct mutex_blocker {
    mutex *m;
    volatile int done;
};

static int mutex_block_on(void *arg) {
    auto *b = (mutex_blocker *)arg;
    mutex_lock(b->m);
    mutex_unlock(b->m);
    b->done = 1;
    while (!kthread_should_stop())
        schedule_timeout_interruptible(1);
    return 0;
}

static void mutex_waiter_recorded(xtest *t) NO_THREAD_SAFETY_ANALYSIS {
    lock_debug_guard g;
    u32 mark = log_mark();
    DEFINE_MUTEX(m);
    mutex_lock(&m);
    static mutex_blocker b;
    b = { &m, 0 };
    task_struct *k = kthread_create(mutex_block_on, &b, "xt-mutex-wait");
    XT_ASSERT(t, !IS_ERR(k));
    get_task_struct(k);
    wake_up_process(k);
    for (int i = 0; i < 100 && list_empty(&m.wait_list); i++)
        schedule_timeout_uninterruptible(1);
    mutex_waiter *w = k->mutex_blocked_on;
    XT_EXPECT(t, w && w->task == k && w->magic == w && m.wait_list.next == &w->list);
    mutex_unlock(&m);
    for (int i = 0; i < 100 && !b.done; i++)
        schedule_timeout_uninterruptible(1);
    XT_EXPECT(t, b.done);
    XT_EXPECT(t, !k->mutex_blocked_on);
    kthread_stop(k);
    put_task_struct(k);
    XT_EXPECT(t, !current->mutex_blocked_on);
    XT_EXPECT(t, !lock_report_since(mark));
}

static void mutex_dec_and_lock(xtest *t) NO_THREAD_SAFETY_ANALYSIS {
    DEFINE_MUTEX(m);
    atomic_t cnt = { 5 };
    XT_EXPECT_EQ(t, atomic_dec_and_mutex_lock(&cnt, &m), 0);
    XT_EXPECT_EQ(t, cnt.counter, 4);
    XT_EXPECT_EQ(t, m.count.counter, 1);
    cnt.counter = 1;
    XT_EXPECT_EQ(t, atomic_dec_and_mutex_lock(&cnt, &m), 1);
    XT_EXPECT_EQ(t, cnt.counter, 0);
    XT_EXPECT(t, mutex_is_locked(&m));
    mutex_unlock(&m);
}

// Misuse cases: each sets up its mutex, does the wrong thing and leaves
// the mutex in a state the next case does not depend on.
static stack_thread_info other_thread;

static void misuse_unlock_free(mutex *m) NO_THREAD_SAFETY_ANALYSIS { mutex_unlock(m); }
static void misuse_unlock_other(mutex *m) NO_THREAD_SAFETY_ANALYSIS {
    (void)mutex_trylock(m);
    m->owner = &other_thread;
    mutex_unlock(m);
}
static void misuse_unlock_uninitialised(mutex *m) NO_THREAD_SAFETY_ANALYSIS {
    memset(m, 0, sizeof(*m));
    mutex_unlock(m);
}
static void misuse_lock_held_by_self(mutex *m) {
    (void)mutex_trylock(m);
    sigpending_guard s;
    (void)mutex_lock_interruptible(m);
}
static void misuse_lock_in_softirq(mutex *m) {
    current_thread_info()->preempt_count += 0x100;
    mutex_lock(m);
    current_thread_info()->preempt_count -= 0x100;
    mutex_unlock(m);
}
static void misuse_destroy_held(mutex *m) {
    (void)mutex_trylock(m);
    mutex_destroy(m);
}
static void misuse_lock_destroyed(mutex *m) {
    mutex_destroy(m);
    (void)mutex_trylock(m);
}

static void mutex_misuse_reports(xtest *t) {
    static const struct {
        const char *what;
        void (*run)(mutex *m);
    } cases[] = {
        { "unlock of a free mutex", misuse_unlock_free },
        { "unlock by another task", misuse_unlock_other },
        { "unlock of a mutex never initialised", misuse_unlock_uninitialised },
        { "lock while holding it", misuse_lock_held_by_self },
        { "lock in softirq context", misuse_lock_in_softirq },
        { "destroy of a held mutex", misuse_destroy_held },
        { "use of a destroyed mutex", misuse_lock_destroyed },
    };
    for (const auto &c : cases) {
        lock_debug_guard g;
        DEFINE_MUTEX(m);
        u32 mark = log_mark();
        c.run(&m);
        if (!lock_report_since(mark))
            xtest_fail(t, __FILE__, __LINE__, "no report for %s", c.what);
    }
}

// Initialisation takes raw memory as it is: stale words that look like a
// held mutex with a waiter, left by the memory's last use, give a free
// mutex and no report.
static void mutex_init_raw_memory(xtest *t) NO_THREAD_SAFETY_ANALYSIS {
    lock_debug_guard g;
    static mutex m;
    DEFINE_MUTEX(held);
    (void)mutex_trylock(&held);
    memcpy(&m, &held, sizeof(m));
    m.magic = &m;
    m.count.counter = -1;
    m.wait_list.next = m.wait_list.prev = &held.wait_list;
    u32 mark = log_mark();
    mutex_init(&m);
    XT_EXPECT(t, !lock_report_since(mark));
    XT_EXPECT_EQ(t, m.count.counter, 1);
    XT_EXPECT(t, list_empty(&m.wait_list));
    XT_EXPECT_EQ(t, mutex_trylock(&m), 1);
    mutex_unlock(&m);
    mutex_unlock(&held);
}

// During an oops the checks are skipped; once a report switched lock
// debugging off, no further report comes.
static void mutex_reports_quiet(xtest *t) NO_THREAD_SAFETY_ANALYSIS {
    {
        lock_debug_guard g;
        oops_in_progress = 1;
        DEFINE_MUTEX(m);
        mutex_unlock(&m);
        XT_EXPECT_EQ(t, lock_debug_enabled, 1);
    }
    {
        lock_debug_guard g;
        DEFINE_MUTEX(m);
        mutex_unlock(&m);
        XT_EXPECT_EQ(t, lock_debug_enabled, 0);
        oops_in_progress = 0;
        u32 mark = log_mark();
        mutex_unlock(&m);
        static char log[512];
        XT_EXPECT(t, !strstr(log_since(mark, log, sizeof(log)), "Badness"));
    }
}

// The entries from the inline paths into the rests keep every register
// but LR, with the lock in r3 and the saved interrupt state in r4 (here
// the checker's pattern, in which interrupts are off): the lock's takes a
// free mutex, the unlock's lets it go.
extern "C" {
u32 keeping_call_check(raw_spinlock *lock, void (*entry)(void));
void mutex_lock_rest_keeping(void);
void mutex_unlock_rest_keeping(void);
}

static void mutex_rest_entries_keep_registers(xtest *t) NO_THREAD_SAFETY_ANALYSIS {
    lock_debug_guard g;
    u32 mark = log_mark();
    DEFINE_MUTEX(m);
    unsigned long flags = arch_local_irq_save();
    m.wait_lock.slock = 0;
    XT_EXPECT_EQ(t, keeping_call_check((raw_spinlock *)&m, mutex_lock_rest_keeping), 0u);
    XT_EXPECT(t, m.count.counter == 0 && m.owner == current_thread_info());
    XT_EXPECT_EQ(t, m.wait_lock.slock, 1u);
    m.wait_lock.slock = 0;
    XT_EXPECT_EQ(t, keeping_call_check((raw_spinlock *)&m, mutex_unlock_rest_keeping), 0u);
    XT_EXPECT(t, m.count.counter == 1 && !m.owner);
    XT_EXPECT_EQ(t, m.wait_lock.slock, 1u);
    arch_local_irq_restore(flags);
    XT_EXPECT(t, !lock_report_since(mark));
}

XTEST_SUITE(mutex, XTEST_CASE(mutex_counts), XTEST_CASE(mutex_waiters_keep_count),
            XTEST_CASE(mutex_interruptible), XTEST_CASE(mutex_waiter_recorded),
            XTEST_CASE(mutex_dec_and_lock),
            XTEST_CASE(mutex_misuse_reports), XTEST_CASE(mutex_init_raw_memory),
            XTEST_CASE(mutex_reports_quiet), XTEST_CASE(mutex_rest_entries_keep_registers));
