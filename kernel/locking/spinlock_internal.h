// What the spin-lock entry points, their checking layer and the scheduler
// share: the checking layer's tries and the test for the lock text
// (kernel/locking/spinlock.cpp, kernel/locking/spinlock_debug.cpp).
#pragma once

#include <xumel/spinlock.h>

extern "C" {
int spinlock_debug_trylock(raw_spinlock *lock) TRY_ACQUIRE(1, lock);
int rwlock_debug_read_trylock(rwlock_t *lock) TRY_ACQUIRE_SHARED(1, lock);
int rwlock_debug_write_trylock(rwlock_t *lock) TRY_ACQUIRE(1, lock);

// 1 when addr lies in the lock text (the entry points), else 0.
int in_lock_functions(unsigned long addr);
}
