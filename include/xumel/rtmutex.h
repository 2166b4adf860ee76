// Priority-inheriting rt mutexes (kernel/locking/rtmutex.cpp): sleeping locks whose
// holder runs at least at the priority of its most urgent waiter, the boost
// passed along chains of tasks blocked on each other's locks.
#pragma once

#include <xumel/plist.h>
#include <xumel/spinlock.h>
#include <xumel/types.h>

struct task_struct;
struct hrtimer_sleep_record;

// owner: the holder, with two flag bits in its low bits; 0 is free.
#define RT_MUTEX_OWNER_PENDING 1UL // handed over, not taken yet
#define RT_MUTEX_HAS_WAITERS 2UL   // the fast unlock must fail
#define RT_MUTEX_OWNER_MASKALL 3UL

// All zero (zeroed static memory) is a valid free lock: the slow paths
// initialise its wait lock and list at first use.
struct CAPABILITY("rt_mutex") rt_mutex {
    spinlock_t wait_lock;
    plist_head wait_list; // by priority, first come among equals
    task_struct *owner;
};

// On the stack of the blocking call.
struct rt_mutex_waiter {
    plist_node list_entry;    // on the lock's wait list
    plist_node pi_list_entry; // on the owner's pi waiters while the lock's top waiter
    task_struct *task;        // null once woken as pending owner or removed
    rt_mutex *lock;
};

#define __RT_MUTEX_INITIALIZER(name)                                                   \
    { __SPIN_LOCK_UNLOCKED(&lock->wait_lock),                                          \
      { { &(name).wait_list.prio_list, &(name).wait_list.prio_list },                  \
        { &(name).wait_list.node_list, &(name).wait_list.node_list } },                \
      nullptr }
#define DEFINE_RT_MUTEX(name) rt_mutex name = __RT_MUTEX_INITIALIZER(name)

extern "C" {
// The largest number of tasks one chain walk visits.
extern int max_lock_depth;

void __rt_mutex_init(rt_mutex *lock, const char *name);
void rt_mutex_destroy(rt_mutex *lock);
void rt_mutex_lock(rt_mutex *lock) ACQUIRE(lock);
// 0, -EINTR or -EDEADLK.
[[nodiscard]] int rt_mutex_lock_interruptible(rt_mutex *lock, int detect_deadlock)
    TRY_ACQUIRE(0, lock);
// Signals do not end this wait: 0 or -EDEADLK.
[[nodiscard]] int rt_mutex_lock_killable(rt_mutex *lock, int detect_deadlock) TRY_ACQUIRE(0, lock);
// timeout, when given, is a sleeper set up with its absolute expiry; also
// -ETIMEDOUT.
[[nodiscard]] int rt_mutex_timed_lock(rt_mutex *lock, hrtimer_sleep_record *timeout,
                                      int detect_deadlock) TRY_ACQUIRE(0, lock);
[[nodiscard]] int rt_mutex_trylock(rt_mutex *lock) TRY_ACQUIRE(1, lock);
void rt_mutex_unlock(rt_mutex *lock) RELEASE(lock);
}

#define rt_mutex_init(l) __rt_mutex_init((l), #l)

static inline task_struct *rt_mutex_owner(const rt_mutex *lock) {
    return (task_struct *)((unsigned long)lock->owner & ~RT_MUTEX_OWNER_MASKALL);
}
static inline bool rt_mutex_is_locked(const rt_mutex *lock) { return rt_mutex_owner(lock) != nullptr; }
