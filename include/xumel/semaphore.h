// Counting semaphores: free units, and waiters served in arrival order
// that are handed a released unit directly (kernel/locking/semaphore.cpp).
#pragma once

#include <xumel/spinlock.h>
#include <xumel/types.h>

struct semaphore {
    spinlock_t lock;
    u32 count; // free units
    list_head wait_list;
};

#define __SEMAPHORE_INITIALIZER(name, n) \
    { __SPIN_LOCK_UNLOCKED((name).lock), (n), { &(name).wait_list, &(name).wait_list } }
#define DEFINE_SEMAPHORE(name, n) semaphore name = __SEMAPHORE_INITIALIZER(name, n)

static inline void sema_init(semaphore *sem, u32 val) {
    __spin_lock_init(&sem->lock, "&sem->lock");
    sem->count = val;
    sem->wait_list.next = sem->wait_list.prev = &sem->wait_list;
}

extern "C" {
void down(semaphore *sem);
[[nodiscard]] int down_interruptible(semaphore *sem);
[[nodiscard]] int down_killable(semaphore *sem);
// 0 when it took a unit, 1 when none was free.
[[nodiscard]] int down_trylock(semaphore *sem);
// 0, or -ETIME when no unit came within timeout ticks.
[[nodiscard]] int down_timeout(semaphore *sem, long timeout);
void up(semaphore *sem);
}
