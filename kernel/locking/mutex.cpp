// Mutexes: the rest of the lock and unlock paths, which the inline paths
// (xumel/mutex.h) call when a check failed or the mutex is contended, the
// trylock, and the debugging checks, which run on every operation.
//
// A failed check is a lock-debugging warning: skipped during an oops, it
// switches lock debugging off and raises a warning trap (once a boot), and
// the operation goes on.
//
// The rare steps (the switch-off, the wait, the wake-up) are keeping calls:
// the common paths make no other call and need no saved registers. The
// switch-off and the wake-up keep r3 too, so the lock stays in the
// register it came in.
#include <asm/keeping_call.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/mutex.h>
#include <xumel/panic.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/string.h>
#include <xumel/wait.h>
#include "../panic_internal.h"

#define DEBUG_LOCKS_WARN_ON(c)                                                  \
    ({                                                                          \
        int __r = !!(c);                                                        \
        if (unlikely(__r) && !oops_in_progress &&                               \
            keeping_call_r3(lock_debugging_disable))                            \
            __WARN();                                                           \
        __r;                                                                    \
    })

#define MUTEX_WAITER_FILL_NEW 0x11
#define MUTEX_WAITER_FILL_DONE 0x22

static inline stack_thread_info *mutex_self(void) { return current_thread_info(); }

// The wait lock is taken inline: interrupts off, then the lock word marks
// it held (0) for the lock checks of others.
static inline unsigned long mutex_wait_lock(mutex *lock) {
    unsigned long flags = arch_local_irq_save();
    lock->wait_lock.slock = 0;
    DEBUG_LOCKS_WARN_ON(lock->magic != lock);
    return flags;
}
static inline void mutex_wait_unlock(mutex *lock, unsigned long flags) {
    lock->wait_lock.slock = 1;
    arch_local_irq_restore(flags);
}

// Under the wait lock, interrupts off: on the one processor nothing else
// runs between the load and the store.
static int mutex_xchg(mutex *lock, int v) {
    int was = lock->count.counter;
    lock->count.counter = v;
    return was;
}

extern "C" void __mutex_init(mutex *lock, const char *name, lock_class_key *key) {
    // The old contents are never read: a constructor hands over raw memory,
    // which may hold what looks like a held mutex from its last use.
    lock->count.counter = 1;
    __spin_lock_init(&lock->wait_lock, "&(&lock->wait_lock)->rlock");
    INIT_LIST_HEAD(&lock->wait_list);
    lock->owner = nullptr;
    lock->magic = lock;
}

// The fills are a few word stores, not a call.
static void mutex_waiter_prepare(mutex_waiter *w) {
    __builtin_memset(w, MUTEX_WAITER_FILL_NEW, sizeof(*w));
    INIT_LIST_HEAD(&w->list);
    w->magic = w;
}

static void mutex_waiter_free(mutex_waiter *w) {
    DEBUG_LOCKS_WARN_ON(w->list.next != &w->list);
    __builtin_memset(w, MUTEX_WAITER_FILL_DONE, sizeof(*w));
    // The fill must stay although the waiter's frame ends here.
    asm volatile("" : : "r"(w) : "memory");
}

static void mutex_waiter_remove(mutex_waiter *w) {
    DEBUG_LOCKS_WARN_ON(w->list.next == &w->list);
    DEBUG_LOCKS_WARN_ON(w->task != current);
    list_del_init(&w->list);
    current->mutex_blocked_on = nullptr;
}

// The wait of a lock call whose first exchange found the mutex taken, out
// of line so that an uncontended call needs a small frame. 0 once taken,
// with the wait lock held again (*flags updated); -EINTR with the waiter
// removed and freed and the wait lock released.
static __attribute__((noinline)) int mutex_lock_wait(mutex *lock, mutex_waiter *waiter,
                                                     long state, unsigned long *flags) {
    for (;;) {
        if (mutex_xchg(lock, -1) == 1)
            return 0;
        if (sleep_interrupted_by_signal(state, current)) {
            mutex_waiter_remove(waiter);
            mutex_wait_unlock(lock, *flags);
            mutex_waiter_free(waiter);
            return -EINTR;
        }
        __set_current_state(state);
        mutex_wait_unlock(lock, *flags);
        local_irq_disable();
        schedule_core_entry();
        local_irq_enable();
        *flags = mutex_wait_lock(lock);
    }
}

// The lock call whose first exchange found the mutex taken: its waiter
// queued, the wait, then the waiter removed, the wait lock released in
// every case. The result as mutex_lock_common's. The interrupt state comes
// by value: the fast path keeps no slot for it.
static __attribute__((noinline)) int mutex_lock_slow(mutex *lock, long state,
                                                     unsigned long saved) {
    // Taking a mutex one already holds never ends. A free mutex has no
    // owner while the checks are on, so only a held one is tested.
    DEBUG_LOCKS_WARN_ON(lock->owner == mutex_self());
    unsigned long flags_word = saved, *flags = &flags_word;
    mutex_waiter waiter;
    mutex_waiter_prepare(&waiter);
    current->mutex_blocked_on = &waiter;
    list_add_tail(&waiter.list, &lock->wait_list);
    waiter.task = current;

    int ret = mutex_lock_wait(lock, &waiter, state, flags);
    if (ret)
        return ret;

    mutex_waiter_remove(&waiter);
    lock->owner = mutex_self();
    if (list_empty(&lock->wait_list))
        lock->count.counter = 0;
    mutex_wait_unlock(lock, *flags);
    mutex_waiter_free(&waiter);
    return 0;
}

// The lock call's rest, with the wait lock held: the checks of the inline
// path made again, reporting what failed, then the first exchange. A free
// mutex is taken there without a waiter: with interrupts off and the wait
// lock held nothing could come between a waiter's queueing and its
// removal, so its removal checks could not fail here. The count ends as it
// would have: 0 when nobody else waits, else -1.
static __always_inline int mutex_lock_common_rest(mutex *lock, long state, unsigned long flags) {
    stack_thread_info *self = mutex_self();
    DEBUG_LOCKS_WARN_ON(self->preempt_count & MUTEX_ATOMIC_CONTEXT_MASK);
    DEBUG_LOCKS_WARN_ON(lock->magic != lock);
    if (mutex_xchg(lock, -1) == 1) {
        lock->owner = self;
        if (list_empty(&lock->wait_list))
            lock->count.counter = 0;
        mutex_wait_unlock(lock, flags);
        return 0;
    }
    return mutex_lock_slow(lock, state, flags);
}

extern "C" void mutex_lock_rest(mutex *lock, unsigned long flags) NO_THREAD_SAFETY_ANALYSIS {
    mutex_lock_common_rest(lock, TASK_UNINTERRUPTIBLE, flags);
}

extern "C" int mutex_lock_interruptible_rest(mutex *lock, unsigned long flags)
    NO_THREAD_SAFETY_ANALYSIS {
    return mutex_lock_common_rest(lock, TASK_INTERRUPTIBLE, flags);
}

extern "C" int mutex_lock_killable_rest(mutex *lock, unsigned long flags)
    NO_THREAD_SAFETY_ANALYSIS {
    return mutex_lock_common_rest(lock, TASK_KILLABLE, flags);
}

// A failed attempt also stores 0 when nobody waits: the count then says
// "held, no waiters", which it is.
extern "C" int mutex_trylock(mutex *lock) NO_THREAD_SAFETY_ANALYSIS {
    unsigned long flags = mutex_wait_lock(lock);
    int prev = mutex_xchg(lock, -1);
    if (prev == 1)
        lock->owner = mutex_self();
    if (list_empty(&lock->wait_list))
        lock->count.counter = 0;
    mutex_wait_unlock(lock, flags);
    return prev == 1;
}

// After the magic's check: passed, it holds still; failed, it switched the
// checks off (or an oops silences them).
static void mutex_unlock_checks(mutex *lock) {
    if (!lock_debug_enabled)
        return;
    DEBUG_LOCKS_WARN_ON(lock->owner != mutex_self());
    DEBUG_LOCKS_WARN_ON(!lock->wait_list.prev && !lock->wait_list.next);
    lock->owner = nullptr;
}

static void mutex_wake_checks(mutex *lock, mutex_waiter *w) {
    DEBUG_LOCKS_WARN_ON(list_empty(&lock->wait_list));
    DEBUG_LOCKS_WARN_ON(w->magic != w);
    DEBUG_LOCKS_WARN_ON(w->list.next == &w->list);
}

// The first waiter woken, under the wait lock; a list the checks found
// broken (no links) wakes nobody.
static void mutex_unlock_wake(mutex *lock) {
    if (!lock->wait_list.next)
        return;
    mutex_waiter *w = list_entry(lock->wait_list.next, mutex_waiter, list);
    mutex_wake_checks(lock, w);
    wake_up_process(w->task);
}

// The unlock's rest, with the wait lock held: the magic checked again,
// the unlock checks, and the first waiter woken.
extern "C" void mutex_unlock_rest(mutex *lock, unsigned long flags) NO_THREAD_SAFETY_ANALYSIS {
    DEBUG_LOCKS_WARN_ON(lock->magic != lock);
    mutex_unlock_checks(lock);
    lock->count.counter = 1;
    if (!list_empty(&lock->wait_list))
        mutex_unlock_wake(lock);
    mutex_wait_unlock(lock, flags);
}

extern "C" int atomic_dec_and_mutex_lock(atomic_t *cnt, mutex *lock) NO_THREAD_SAFETY_ANALYSIS {
    int c = __atomic_load_n(&cnt->counter, __ATOMIC_RELAXED);
    while (c != 1) {
        if (__atomic_compare_exchange_n(&cnt->counter, &c, c - 1, false, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED))
            return 0;
    }
    mutex_lock(lock);
    if (!atomic_dec_and_test(cnt)) {
        mutex_unlock(lock);
        return 0;
    }
    return 1;
}

extern "C" void mutex_assert_held_check(mutex *lock) {
    DEBUG_LOCKS_WARN_ON(lock->owner != mutex_self());
}
EXPORT_KSYM(mutex_assert_held_check);

extern "C" void mutex_destroy(mutex *lock) {
    DEBUG_LOCKS_WARN_ON(mutex_is_locked(lock));
    lock->magic = nullptr;
}
