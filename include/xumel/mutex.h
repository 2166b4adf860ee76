// Sleeping locks (kernel/mutex.cpp).
#pragma once

#include <xumel/types.h>

struct lock_class_key;

struct mutex {
    atomic_t count; // 1 free, 0 held
    const char *name;
};

#define __MUTEX_INITIALIZER(lockname) { { 1 }, #lockname }
#define DEFINE_MUTEX(x) mutex x = __MUTEX_INITIALIZER(&x)

extern "C" {
void __mutex_init(mutex *lock, const char *name, lock_class_key *key);
void mutex_lock(mutex *lock);
void mutex_unlock(mutex *lock);
[[nodiscard]] int mutex_trylock(mutex *lock);
}

#define mutex_init(m) __mutex_init((m), #m, nullptr)
static inline bool mutex_is_locked(const mutex *lock) { return lock->count.counter != 1; }
