// Mutexes: sleeping locks with one holder and waiters served in arrival
// order, always with the debugging checks (kernel/locking/mutex.cpp).
#pragma once

#include <xumel/panic.h>
#include <xumel/spinlock.h>
#include <xumel/types.h>

struct lock_class_key;
struct stack_thread_info;
struct task_struct;

struct CAPABILITY("mutex") mutex {
    atomic_t count; // 1 free, 0 held, -1 held and waiters may exist
    spinlock_t wait_lock;
    list_head wait_list; // oldest first
    stack_thread_info *owner; // the holder's thread record
    void *magic;              // the mutex itself while valid
};

// Lives on the waiting task's stack for one lock call.
struct mutex_waiter {
    list_head list;
    task_struct *task;
    void *magic; // the waiter itself
};

#define __MUTEX_INITIALIZER(lockname)                                                   \
    { { 1 }, __SPIN_LOCK_UNLOCKED(&(&lock->wait_lock)->rlock),                          \
      { &(lockname).wait_list, &(lockname).wait_list }, nullptr, &(lockname) }
#define DEFINE_MUTEX(x) mutex x = __MUTEX_INITIALIZER(x)

extern "C" {
void __mutex_init(mutex *lock, const char *name, lock_class_key *key);
[[nodiscard]] int mutex_trylock(mutex *lock) TRY_ACQUIRE(1, lock);
// Decrements cnt; only the decrement to 0 takes the mutex, returning 1.
int atomic_dec_and_mutex_lock(atomic_t *cnt, mutex *lock) TRY_ACQUIRE(1, lock);
void mutex_destroy(mutex *lock);
// Reports, once a boot, a mutex that the calling task does not hold.
void mutex_assert_held_check(mutex *lock);

// The rest of a lock whose inline path found a check failed or the mutex
// busy: entered with the wait lock held and flags the interrupt state it
// saved, it makes every check again and finishes the call
// (kernel/locking/mutex.cpp, where the plain lock's and the unlock's rests
// are too, reached through their keeping entries).
int mutex_lock_interruptible_rest(mutex *lock, unsigned long flags);
int mutex_lock_killable_rest(mutex *lock, unsigned long flags);
}

// The inline paths: the wait lock taken in line, the checks made in line,
// and only a failed check, a busy mutex or a waiter leave them, by a call
// that keeps every register (mutex_lock_rest_keeping and
// mutex_unlock_rest_keeping for the plain lock and the unlock, the
// generic keeping call for the lock forms that return a result).
#define MUTEX_ATOMIC_CONTEXT_MASK 0x07ffff00

// A zero made once in a register for a path's stores of 0.
static __always_inline u32 mutex_zero() {
    u32 z = 0;
    asm("" : "+r"(z));
    return z;
}

// The checks of a lock's inline path, with the wait lock held: not in an
// interrupt or softirq, the magic, and the mutex free.
static __always_inline bool mutex_lock_fast_ok(mutex *lock, stack_thread_info *self) {
    return !(self->preempt_count & MUTEX_ATOMIC_CONTEXT_MASK) & (lock->magic == lock) &
           (lock->count.counter == 1);
}

// The free mutex taken: the owner recorded, the count 0 unless a waiter
// woken earlier is still queued (-1), the wait lock released.
static __always_inline void mutex_lock_fast_take(mutex *lock, stack_thread_info *self, u32 zero,
                                                 unsigned long flags) {
    lock->owner = self;
    lock->count.counter = lock->wait_list.next == &lock->wait_list ? (int)zero : -1;
    lock->wait_lock.slock = 1;
    arch_local_irq_restore(flags);
}

// The lock forms that return a result. The thread record is made once
// from the stack pointer and kept.
static __always_inline int mutex_lock_inline(mutex *lock,
                                             int (*rest)(mutex *, unsigned long)) {
    stack_thread_info *self = current_thread_info();
    asm("" : "+r"(self));
    u32 zero = mutex_zero();
    unsigned long flags = arch_local_irq_save();
    lock->wait_lock.slock = zero;
    if (unlikely(!mutex_lock_fast_ok(lock, self)))
        return keeping_call(rest, lock, flags);
    mutex_lock_fast_take(lock, self, zero, flags);
    return (int)zero;
}

extern "C" {
inline __attribute__((always_inline)) void mutex_lock(mutex *lock) ACQUIRE(lock)
    NO_THREAD_SAFETY_ANALYSIS {
    stack_thread_info *self = current_thread_info();
    asm("" : "+r"(self));
    u32 zero = mutex_zero();
    unsigned long flags = arch_local_irq_save();
    lock->wait_lock.slock = zero;
    if (likely(mutex_lock_fast_ok(lock, self))) {
        mutex_lock_fast_take(lock, self, zero, flags);
        return;
    }
    register mutex *r3 asm("r3") = lock;
    register unsigned long r4 asm("r4") = flags;
    asm volatile(KEEPING_BL("mutex_lock_rest_keeping") : : "r"(r3), "r"(r4) : "r0", "memory");
}

// 0 when held, -EINTR when a signal (for the killable form: SIGKILL) came
// before the mutex was free.
[[nodiscard]] inline __attribute__((always_inline)) int mutex_lock_interruptible(mutex *lock)
    TRY_ACQUIRE(0, lock) NO_THREAD_SAFETY_ANALYSIS {
    return mutex_lock_inline(lock, mutex_lock_interruptible_rest);
}
[[nodiscard]] inline __attribute__((always_inline)) int mutex_lock_killable(mutex *lock)
    TRY_ACQUIRE(0, lock) NO_THREAD_SAFETY_ANALYSIS {
    return mutex_lock_inline(lock, mutex_lock_killable_rest);
}

// The inline unlock leaves only for a bad magic, a waiter to wake, or
// (with the checks on) an owner other than the caller. A list whose
// first link is its head has links, so the check for a list never
// initialised passes with it. The woken waiter competes again; a task
// that calls lock meanwhile may take the mutex first.
inline __attribute__((always_inline)) void mutex_unlock(mutex *lock) RELEASE(lock)
    NO_THREAD_SAFETY_ANALYSIS {
    u32 zero = mutex_zero();
    unsigned long flags = arch_local_irq_save();
    lock->wait_lock.slock = zero;
    if (likely((lock->magic == lock) & (lock->wait_list.next == &lock->wait_list))) {
        int checks = lock_debug_enabled;
        if (!checks || likely(lock->owner == current_thread_info())) {
            if (checks)
                lock->owner = (stack_thread_info *)(unsigned long)zero;
            lock->count.counter = 1;
            lock->wait_lock.slock = 1;
            arch_local_irq_restore(flags);
            return;
        }
    }
    register mutex *r3 asm("r3") = lock;
    register unsigned long r4 asm("r4") = flags;
    asm volatile(KEEPING_BL("mutex_unlock_rest_keeping") : : "r"(r3), "r"(r4) : "r0", "memory");
}
}

// That the calling task holds the mutex, where the analysis cannot see it
// taken; the debugging checks verify it.
static inline void lock_assert_held(mutex *lock) ASSERT_CAPABILITY(lock) {
    mutex_assert_held_check(lock);
}

#define mutex_init(m) __mutex_init((m), #m, nullptr)
// __mutex_init's stores in line, for records made often (an inode has
// three mutexes).
static inline void mutex_init_inline(mutex *lock) {
    lock->count.counter = 1;
    __spin_lock_init(&lock->wait_lock, nullptr);
    lock->wait_list.next = &lock->wait_list;
    lock->wait_list.prev = &lock->wait_list;
    lock->owner = nullptr;
    lock->magic = lock;
}
static inline bool mutex_is_locked(const mutex *lock) { return lock->count.counter != 1; }

// Holds the mutex for the scope (xumel/lock_guard.h).
using mutex_guard = lock_guard<plain_lock_ops<mutex, mutex_lock, mutex_unlock>>;
