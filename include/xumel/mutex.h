// Mutexes: sleeping locks with one holder and waiters served in arrival
// order, always with the debugging checks (kernel/locking/mutex.cpp).
#pragma once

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
void mutex_lock(mutex *lock) ACQUIRE(lock);
// 0 when held, -EINTR when a signal (for the killable form: SIGKILL) came
// before the mutex was free.
[[nodiscard]] int mutex_lock_interruptible(mutex *lock) TRY_ACQUIRE(0, lock);
[[nodiscard]] int mutex_lock_killable(mutex *lock) TRY_ACQUIRE(0, lock);
[[nodiscard]] int mutex_trylock(mutex *lock) TRY_ACQUIRE(1, lock);
void mutex_unlock(mutex *lock) RELEASE(lock);
// Decrements cnt; only the decrement to 0 takes the mutex, returning 1.
int atomic_dec_and_mutex_lock(atomic_t *cnt, mutex *lock) TRY_ACQUIRE(1, lock);
void mutex_destroy(mutex *lock);
// Reports, once a boot, a mutex that the calling task does not hold.
void mutex_assert_held_check(mutex *lock);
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
