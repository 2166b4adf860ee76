// Sleeping locks.
//
// Stand-in until the scheduler exists: with one task nobody can release a
// held mutex while its taker waits, so a contended mutex_lock is reported
// and taken anyway.
#include <xumel/kernel.h>
#include <xumel/mutex.h>

extern "C" void __mutex_init(mutex *lock, const char *name, lock_class_key *key) {
    lock->count.counter = 1;
    lock->name = name;
}

extern "C" int mutex_trylock(mutex *lock) {
    if (lock->count.counter != 1)
        return 0;
    lock->count.counter = 0;
    return 1;
}

extern "C" void mutex_lock(mutex *lock) {
    if (!mutex_trylock(lock)) {
        printk(KERN_ERR "mutex_lock: %s already held, nobody can release it\n", lock->name);
        lock->count.counter = 0;
    }
}

extern "C" void mutex_unlock(mutex *lock) { lock->count.counter = 1; }
