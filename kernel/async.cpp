// Asynchronous calls. Each scheduled call gets the next cookie and waits on
// the pending list; the manager thread "async/mgr" starts workers
// "async/%i" (at most 256) while there are more calls than workers, and a
// worker moves a call to its domain's running list for the time it runs.
// A wait on a cookie lasts until no call of the domain with a smaller one
// is pending or running. Workers idle for a second end themselves.
#include <xumel/async.h>
#include <xumel/atomic.h>
#include <xumel/bug.h>
#include <xumel/err.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/kthread.h>
#include <xumel/ktime.h>
#include <xumel/printk.h>
#include <xumel/sched_signal.h>
#include <xumel/slab.h>
#include <xumel/spinlock.h>
#include <xumel/time.h>
#include <xumel/timer.h>
#include <xumel/wait.h>

// Runs functions in worker threads and lets others wait until the calls scheduled before a given
// point are done. Scheduling appends an entry to the pending list and wakes the threads;
// run_one_entry moves the entry to its domain's running list, calls the function without the lock,
// frees the entry and wakes the waiters to look again. async_lock guards the changes to the lists
// and the cookie counter, so both lists stay in cookie order, which the waits rest on. When a call
// cannot be queued, its function runs at once in the caller.
#define MAX_WORKERS 256
#define MAX_THREADS_IN_FLIGHT 32768 // above this, calls run in the caller

// The entry sits first on async_pending, then on *running, through the same link. The scheduler of
// the call owns the running list head, which must be initialised and must outlive the call, since
// the entry is linked into it and later unlinked.
struct async_entry {
    list_head list;
    async_cookie_t cookie;
    async_func_ptr func;
    void *data;
    list_head *running;
};
// Five pointers, two of them in the list head, would take 40 bytes at 8 bytes each, so this holds
// only with narrower pointers.
static_assert(sizeof(async_entry) == 32);

static async_cookie_t next_cookie = 1;
static LIST_HEAD(async_pending);
static LIST_HEAD(async_running);
static DEFINE_SPINLOCK(async_lock);
// Counts pending and running calls together; the manager compares it with thread_count to decide
// how many workers to add.
static atomic_t entry_count;
static atomic_t thread_count;
static int async_enabled;
static DECLARE_WAIT_QUEUE_HEAD(async_new);
static DECLARE_WAIT_QUEUE_HEAD(async_done);

static bool async_debug(void) { return initcall_debug && system_state != SYSTEM_RUNNING; }

// The lowest cookie still in progress in a domain; the next cookie when
// none is. Lock held.
static async_cookie_t lowest_in_progress_locked(list_head *running) {
    // Calls leave the pending list from its head, so a domain's running calls have smaller cookies
    // than its pending ones. With 5 and 7 running and 8 pending the answer is 5; once 5 ends it is
    // 7, even if 8 has ended too.
    if (!list_empty(running))
        return list_first_entry(running, async_entry, list)->cookie;
    async_entry *entry;
    list_for_each_entry(entry, &async_pending, list)
        if (entry->running == running)
            return entry->cookie;
    return next_cookie;
}

static async_cookie_t lowest_in_progress(list_head *running) {
    irq_spin_guard g(&async_lock);
    return lowest_in_progress_locked(running);
}

static void run_one_entry(void) {
    async_entry *entry;
    {
        // Another worker may have emptied the list since the caller's unlocked look, so the test
        // is repeated under the lock. Moving the entry in the same section keeps it visible to
        // waiters throughout.
        irq_spin_guard g(&async_lock);
        if (list_empty(&async_pending))
            return;
        entry = list_first_entry(&async_pending, async_entry, list);
        list_move_tail(&entry->list, entry->running);
    }
    ktime calltime = {};
    if (async_debug()) {
        printk("calling  %lli_%pF @ %i\n", (long long)entry->cookie, (void *)entry->func,
               task_pid_vnr(current));
        calltime = ktime_get();
    }
    // The lock is free here, so the function may schedule more calls, or wait on its own cookie:
    // that wait needs just the smaller ones to end.
    entry->func(entry->data, entry->cookie);
    if (async_debug()) {
        s64 ns = ktime_to_ns(ktime_get()) - ktime_to_ns(calltime);
        printk("initcall %lli_%pF returned 0 after %lld usecs\n", (long long)entry->cookie,
               (void *)entry->func, (long long)(ns >> 10));
    }
    {
        irq_spin_guard g(&async_lock);
        list_del(&entry->list);
        kfree(entry);
        atomic_dec(&entry_count);
    }
    wake_up(&async_done);
}

static async_cookie_t __async_schedule(async_func_ptr fn, void *data, list_head *running) {
    async_entry *entry = (async_entry *)kzalloc(sizeof(*entry), GFP_ATOMIC);
    // The count is read without the lock, so the limit is approximate. A count of exactly 32768
    // still queues; at 32769 the call runs here. The function must therefore suit the caller's
    // context as well as a worker's.
    if (!async_enabled || !entry || atomic_read(&entry_count) > MAX_THREADS_IN_FLIGHT) {
        kfree(entry);
        async_cookie_t newcookie;
        {
            irq_spin_guard g(&async_lock);
            // A call run in place takes a cookie too, so the function can still use it to wait for
            // earlier calls.
            newcookie = next_cookie++;
        }
        fn(data, newcookie);
        return newcookie;
    }
    INIT_LIST_HEAD(&entry->list);
    entry->func = fn;
    entry->data = data;
    entry->running = running;
    async_cookie_t newcookie;
    {
        irq_spin_guard g(&async_lock);
        // Cookie and list position are given in one locked section; otherwise two callers could
        // append in the opposite order and the first entry would no longer be the lowest.
        newcookie = entry->cookie = next_cookie++;
        list_add_tail(&entry->list, &async_pending);
        atomic_inc(&entry_count);
    }
    wake_up(&async_new);
    return newcookie;
}

extern "C" async_cookie_t async_schedule(async_func_ptr fn, void *data) {
    return __async_schedule(fn, data, &async_running);
}
EXPORT_KSYM_GPL(async_schedule);

extern "C" async_cookie_t async_schedule_domain(async_func_ptr fn, void *data,
                                                list_head *running) {
    return __async_schedule(fn, data, running);
}
EXPORT_KSYM_GPL(async_schedule_domain);

extern "C" void async_synchronize_cookie_domain(async_cookie_t cookie, list_head *running) {
    ktime starttime = {};
    bool debug = async_debug();
    if (debug) {
        printk("async_waiting @ %i\n", task_pid_vnr(current));
        starttime = ktime_get();
    }
    // The call with this very cookie is not waited for. With cookie 7, the wait ends once the
    // domain's lowest is 7 or more.
    wait_event(async_done, lowest_in_progress(running) >= cookie);
    if (debug) {
        s64 ns = ktime_to_ns(ktime_get()) - ktime_to_ns(starttime);
        printk("async_continuing @ %i after %lli usec\n", task_pid_vnr(current),
               (long long)(ns >> 10));
    }
}
EXPORT_KSYM_GPL(async_synchronize_cookie_domain);

extern "C" void async_synchronize_cookie(async_cookie_t cookie) {
    async_synchronize_cookie_domain(cookie, &async_running);
}
EXPORT_KSYM_GPL(async_synchronize_cookie);

// Must not be called from a function running in the default domain: it would wait for its own
// entry to go.
extern "C" void async_synchronize_full(void) {
    for (;;) {
        async_cookie_t cookie;
        {
            irq_spin_guard g(&async_lock);
            cookie = next_cookie;
        }
        async_synchronize_cookie(cookie);
        irq_spin_guard g(&async_lock);
        // The pending list holds calls of every domain, so a pending call of another domain also
        // forces a new round, as does one scheduled during the wait.
        if (list_empty(&async_running) && list_empty(&async_pending))
            return;
    }
}
EXPORT_KSYM_GPL(async_synchronize_full);

extern "C" void async_synchronize_full_domain(list_head *running) {
    async_cookie_t cookie;
    {
        irq_spin_guard g(&async_lock);
        // The cookie is read once, so calls scheduled after this point are not waited for.
        cookie = next_cookie;
    }
    async_synchronize_cookie_domain(cookie, running);
}
EXPORT_KSYM_GPL(async_synchronize_full_domain);

static int async_thread(void *unused) {
    wait_queue_t wq;
    init_waitqueue_entry(&wq, current);
    add_wait_queue(&async_new, &wq);
    while (!kthread_should_stop()) {
        // Set before the list is looked at, so that a wake-up arriving between the look and the
        // sleep makes the task runnable instead of being lost.
        set_current_state(TASK_INTERRUPTIBLE);
        // Nonzero, so that a pass that ran a call is not taken for an idle second.
        long ret = 1;
        // The list is read without the lock: taking an entry re-checks.
        if (!list_empty(&async_pending))
            run_one_entry();
        else
            ret = schedule_timeout(HZ);
        if (ret == 0) {
            // A second without work: this worker goes, unless work came in
            // meanwhile.
            atomic_dec(&thread_count);
            __set_current_state(TASK_RUNNING);
            // The count is lowered before this last look. In the other order, a call queued in
            // between could find this worker still counted, and with one call and one worker the
            // manager would start no other.
            if (list_empty(&async_pending))
                break;
            atomic_inc(&thread_count);
        }
    }
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(&async_new, &wq);
    return 0;
}

static int async_manager_thread(void *unused) {
    wait_queue_t wq;
    init_waitqueue_entry(&wq, current);
    add_wait_queue(&async_new, &wq);
    while (!kthread_should_stop()) {
        set_current_state(TASK_INTERRUPTIBLE);
        int tc = atomic_read(&thread_count);
        int ec = atomic_read(&entry_count);
        // Both counts are snapshots: with 3 calls and 1 worker, async/1 and async/2 are started.
        // Calls that arrive meanwhile are seen on the next pass.
        while (tc < ec && tc < MAX_WORKERS) {
            task_struct *p = kthread_create(async_thread, nullptr, "async/%i", tc);
            if (IS_ERR(p)) {
                msleep(100);
                continue;
            }
            wake_up_process(p);
            atomic_inc(&thread_count);
            tc++;
        }
        schedule();
    }
    remove_wait_queue(&async_new, &wq);
    return 0;
}

static int __init async_init(void) {
    task_struct *p = kthread_create(async_manager_thread, nullptr, "async/mgr");
    // Zero until this runs, so earlier calls run in their caller; they go on doing so if the
    // manager could not be created.
    async_enabled = !IS_ERR(p);
    if (async_enabled)
        wake_up_process(p);
    WARN_ON(!async_enabled);
    return 0;
}
core_initcall(async_init);
