// Spin-lock checking: every spin lock and reader-writer spin lock carries a
// magic value and its owner, each operation checks them and reports misuse,
// and a spin lock that stays held is reported as a lock-up.
#include <asm/time.h>
#include <xumel/delay.h>
#include <xumel/export.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/panic.h>
#include <xumel/sched.h>
#include <xumel/spinlock.h>
#include "../panic_internal.h"
#include "spinlock_internal.h"

// The one processor.
static constexpr u32 this_cpu = 0;

extern "C" void __raw_spin_lock_init(raw_spinlock *lock, const char *name, lock_class_key *key) {
    lock->slock = 1;
    lock->magic = SPINLOCK_MAGIC;
    lock->owner = SPINLOCK_OWNER_INIT;
    lock->owner_cpu = -1;
}

extern "C" void __rwlock_init(rwlock_t *lock, const char *name, lock_class_key *key) {
    lock->magic = RWLOCK_MAGIC;
    lock->owner = SPINLOCK_OWNER_INIT;
    lock->owner_cpu = -1;
}

static void spin_dump(raw_spinlock *lock, const char *msg) {
    task_struct *owner = lock->owner;
    bool none = !owner || owner == SPINLOCK_OWNER_INIT;
    printk(KERN_EMERG "BUG: spinlock %s on CPU#%d, %s/%d\n", msg, (int)this_cpu, current->comm,
           current->pid);
    printk(KERN_EMERG " lock: %p, .magic: %08x, .owner: %s/%d, .owner_cpu: %d\n", lock,
           lock->magic, none ? "<none>" : owner->comm, none ? -1 : owner->pid,
           (int)lock->owner_cpu);
    dump_stack();
}

// Only the report that switches lock debugging off prints: one a boot.
static void spin_check(bool bad, raw_spinlock *lock, const char *msg) {
    if (unlikely(bad) && lock_debugging_disable())
        spin_dump(lock, msg);
}

static void rwlock_check(bool bad, rwlock_t *lock, const char *msg) {
    if (unlikely(bad) && lock_debugging_disable()) {
        printk(KERN_EMERG "BUG: rwlock %s on CPU#%d, %s/%d, %p\n", msg, (int)this_cpu,
               current->comm, current->pid, lock);
        dump_stack();
    }
}

// One attempt: the word is swapped for 0 (held); it was free when its low
// byte was set. The holder's accesses stay after it for the compiler; the
// one processor needs no barrier.
static bool spin_word_trylock(raw_spinlock *lock) {
    bool got = __atomic_exchange_n(&lock->slock, 0u, __ATOMIC_RELAXED) & 0xff;
    barrier();
    return got;
}

// One processor: a held lock is held by this context or by the one it
// interrupted, so after a second of attempts it is reported once; the
// attempts go on in case an interrupt handler frees it.
static void spin_lock_wait(raw_spinlock *lock) {
    u64 loops = (u64)loops_per_jiffy * HZ;
    if (!loops)
        loops = 1; // not calibrated yet
    bool reported = false;
    for (;;) {
        for (u64 i = 0; i < loops; i++) {
            if (spin_word_trylock(lock))
                return;
            __delay(1);
        }
        if (!reported) {
            reported = true;
            printk(KERN_EMERG "BUG: spinlock lockup on CPU#%d, %s/%d, %p\n", (int)this_cpu,
                   current->comm, current->pid, lock);
            dump_stack();
        }
    }
}

static void spin_set_owner(raw_spinlock *lock) {
    lock->owner_cpu = this_cpu;
    lock->owner = current;
    spin_locks_held++;
}

extern "C" void spinlock_debug_lock(raw_spinlock *lock) NO_THREAD_SAFETY_ANALYSIS {
    spin_check(lock->magic != SPINLOCK_MAGIC, lock, "bad magic");
    spin_check(lock->owner == current, lock, "recursion");
    spin_check(lock->owner_cpu == this_cpu, lock, "cpu recursion");
    if (unlikely(!spin_word_trylock(lock)))
        spin_lock_wait(lock);
    spin_set_owner(lock);
}

// One processor: a try that fails means this context already holds the
// lock, or interrupted its holder.
extern "C" int spinlock_debug_trylock(raw_spinlock *lock) {
    int ret = spin_word_trylock(lock);
    if (ret)
        spin_set_owner(lock);
    spin_check(!ret, lock, "trylock failure on UP");
    return ret;
}

extern "C" void spinlock_debug_unlock(raw_spinlock *lock) NO_THREAD_SAFETY_ANALYSIS {
    spin_check(lock->magic != SPINLOCK_MAGIC, lock, "bad magic");
    spin_check(lock->slock != 0, lock, "already unlocked");
    spin_check(lock->owner != current, lock, "wrong owner");
    spin_check(lock->owner_cpu != this_cpu, lock, "wrong CPU");
    // The owner is cleared before the word frees the lock, so that an
    // interrupt that takes it next keeps its own record.
    lock->owner_cpu = -1;
    lock->owner = SPINLOCK_OWNER_INIT;
    if (spin_locks_held)
        spin_locks_held--;
    barrier();
    __atomic_store_n(&lock->slock, 1u, __ATOMIC_RELAXED);
}

extern "C" void rwlock_debug_read_lock(rwlock_t *lock) NO_THREAD_SAFETY_ANALYSIS {
    rwlock_check(lock->magic != RWLOCK_MAGIC, lock, "bad magic");
}

extern "C" int rwlock_debug_read_trylock(rwlock_t *lock) { return 1; }

extern "C" void rwlock_debug_read_unlock(rwlock_t *lock) NO_THREAD_SAFETY_ANALYSIS {
    rwlock_check(lock->magic != RWLOCK_MAGIC, lock, "bad magic");
}

extern "C" void rwlock_debug_write_lock(rwlock_t *lock) NO_THREAD_SAFETY_ANALYSIS {
    rwlock_check(lock->magic != RWLOCK_MAGIC, lock, "bad magic");
    rwlock_check(lock->owner == current, lock, "recursion");
    rwlock_check(lock->owner_cpu == this_cpu, lock, "cpu recursion");
    lock->owner_cpu = this_cpu;
    lock->owner = current;
}

extern "C" int rwlock_debug_write_trylock(rwlock_t *lock) {
    lock->owner_cpu = this_cpu;
    lock->owner = current;
    return 1;
}

extern "C" void rwlock_debug_write_unlock(rwlock_t *lock) NO_THREAD_SAFETY_ANALYSIS {
    rwlock_check(lock->magic != RWLOCK_MAGIC, lock, "bad magic");
    rwlock_check(lock->owner != current, lock, "wrong owner");
    rwlock_check(lock->owner_cpu != this_cpu, lock, "wrong CPU");
    lock->owner_cpu = -1;
    lock->owner = SPINLOCK_OWNER_INIT;
}

extern "C" void spinlock_debug_not_held(raw_spinlock *lock) { spin_check(true, lock, "not held"); }
EXPORT_KSYM(spinlock_debug_not_held);

extern "C" void rwlock_debug_not_held(rwlock_t *lock) { rwlock_check(true, lock, "not held"); }
EXPORT_KSYM(rwlock_debug_not_held);
