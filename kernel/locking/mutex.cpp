// Mutexes: the lock, trylock and unlock paths under the wait lock, and the
// debugging checks that run on every operation.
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
// Interrupt and softirq nesting in the preemption word.
#define MUTEX_ATOMIC_CONTEXT_MASK 0x07ffff00

static inline stack_thread_info *mutex_self(void) { return current_thread_info(); }

// A zero made once in a register for a path's stores of 0: the compiler
// would make it again after each use of its register.
static inline u32 mutex_zero() {
    u32 z = 0;
    asm("" : "+r"(z));
    return z;
}

// The wait lock is taken inline: interrupts off, then the lock word marks
// it held (0) for the lock checks of others. zero: a 0 the caller holds.
static inline unsigned long mutex_wait_lock(mutex *lock, u32 zero = 0) {
    unsigned long flags = arch_local_irq_save();
    lock->wait_lock.slock = zero;
    DEBUG_LOCKS_WARN_ON(lock->magic != lock);
    return flags;
}
static inline void mutex_wait_unlock(mutex *lock, unsigned long flags) {
    lock->wait_lock.slock = 1;
    arch_local_irq_restore(flags);
}

// The wait list found empty, under the wait lock, by one load that also
// moves lock to the list head (lwzu): the compare then needs no copy of
// the lock's address. lock comes back as the lock again, at an offset
// from the head, for the accesses after.
static __always_inline bool mutex_wait_list_empty(mutex *&lock) {
    char *p = (char *)lock;
    list_head *next;
    asm volatile("lwzu %0,%2(%1)"
                 : "=r"(next), "+b"(p)
                 : "i"(__builtin_offsetof(mutex, wait_list))
                 : "memory");
    lock = (mutex *)(p - __builtin_offsetof(mutex, wait_list));
    return next == (list_head *)p;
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

// Inline in each lock call: a call level fewer on every lock.
__attribute__((always_inline)) static inline int mutex_lock_common(mutex *lock, long state) {
    // Made once from the stack pointer and kept: the compiler would make it
    // again at each use.
    stack_thread_info *self = mutex_self();
    asm("" : "+r"(self));
    DEBUG_LOCKS_WARN_ON(self->preempt_count & MUTEX_ATOMIC_CONTEXT_MASK);
    u32 zero = mutex_zero();
    unsigned long flags = mutex_wait_lock(lock, zero);

    // A free mutex is taken at the first exchange without a waiter: with
    // interrupts off and the wait lock held nothing could come between a
    // waiter's queueing and its removal, so its removal checks could not
    // fail here. The count ends as it would have: 0 when nobody else
    // waits, else -1.
    if (likely(mutex_xchg(lock, -1) == 1)) {
        lock->owner = self;
        if (mutex_wait_list_empty(lock))
            lock->count.counter = (int)zero;
        mutex_wait_unlock(lock, flags);
        return (int)zero; // 0, from the register that holds it
    }
    return keeping_call(mutex_lock_slow, lock, state, flags);
}

// Both paths of mutex_lock_common record the owner under the wait lock.
extern "C" void mutex_lock(mutex *lock) NO_THREAD_SAFETY_ANALYSIS {
    mutex_lock_common(lock, TASK_UNINTERRUPTIBLE);
}

extern "C" int mutex_lock_interruptible(mutex *lock) NO_THREAD_SAFETY_ANALYSIS {
    return mutex_lock_common(lock, TASK_INTERRUPTIBLE);
}

extern "C" int mutex_lock_killable(mutex *lock) NO_THREAD_SAFETY_ANALYSIS {
    return mutex_lock_common(lock, TASK_KILLABLE);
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

// The magic was checked as the wait lock was taken: passed, it holds
// still; failed, it switched the checks off (or an oops silences them).
static void mutex_unlock_checks(mutex *lock, u32 zero = 0) {
    if (!lock_debug_enabled)
        return;
    DEBUG_LOCKS_WARN_ON(lock->owner != mutex_self());
    DEBUG_LOCKS_WARN_ON(!lock->wait_list.prev && !lock->wait_list.next);
    lock->owner = (stack_thread_info *)(unsigned long)zero;
}

static void mutex_wake_checks(mutex *lock, mutex_waiter *w) {
    DEBUG_LOCKS_WARN_ON(list_empty(&lock->wait_list));
    DEBUG_LOCKS_WARN_ON(w->magic != w);
    DEBUG_LOCKS_WARN_ON(w->list.next == &w->list);
}

// The first waiter woken, under the wait lock; a list the checks found
// broken (no links) wakes nobody. It takes the list head, which the
// unlock holds in its register after the emptiness test.
static __attribute__((noinline)) void mutex_unlock_wake(list_head *head) {
    mutex *lock = list_entry(head, mutex, wait_list);
    if (!lock->wait_list.next)
        return;
    mutex_waiter *w = list_entry(lock->wait_list.next, mutex_waiter, list);
    mutex_wake_checks(lock, w);
    wake_up_process(w->task);
}

// The woken waiter competes again; a task that calls lock meanwhile may
// take the mutex first.
extern "C" void mutex_unlock(mutex *lock) NO_THREAD_SAFETY_ANALYSIS {
    u32 zero = mutex_zero();
    unsigned long flags = mutex_wait_lock(lock, zero);
    mutex_unlock_checks(lock, zero);
    lock->count.counter = 1;
    if (unlikely(!mutex_wait_list_empty(lock)))
        keeping_call_r3(mutex_unlock_wake, &lock->wait_list);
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
