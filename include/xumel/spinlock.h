// Spin locks. The system has one processor: a lock only keeps preemption
// (and interrupts, in the _irq forms) off while it is held; the lock word
// lets the checking code see misuse.
#pragma once

#include <xumel/compiler.h>
#include <xumel/irqflags.h>
#include <xumel/types.h>

struct raw_spinlock {
    volatile u32 slock;
    const char *name; // lock class, written as the expression that names it
};
typedef raw_spinlock spinlock_t;

struct rwlock_t {
    volatile s32 lock; // readers, or -1 while written
    const char *name;
};

#define __SPIN_LOCK_UNLOCKED(lockname) { 0, #lockname }
#define DEFINE_SPINLOCK(x) spinlock_t x = __SPIN_LOCK_UNLOCKED(&x)
#define __RW_LOCK_UNLOCKED(lockname) { 0, #lockname }
#define DEFINE_RWLOCK(x) rwlock_t x = __RW_LOCK_UNLOCKED(&x)

extern "C" {
void __spin_lock_init(spinlock_t *lock, const char *name);
void _raw_spin_lock(spinlock_t *lock);
void _raw_spin_unlock(spinlock_t *lock);
void _raw_spin_lock_irq(spinlock_t *lock);
void _raw_spin_unlock_irq(spinlock_t *lock);
unsigned long _raw_spin_lock_irqsave(spinlock_t *lock);
void _raw_spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags);
int _raw_spin_trylock(spinlock_t *lock);
}

// Reader-writer spin locks: any number of readers, or one writer.
extern "C" {
void __rwlock_init(rwlock_t *lock, const char *name);
void _raw_read_lock(rwlock_t *lock);
void _raw_read_unlock(rwlock_t *lock);
void _raw_write_lock(rwlock_t *lock);
void _raw_write_unlock(rwlock_t *lock);
void _raw_read_lock_irq(rwlock_t *lock);
void _raw_read_unlock_irq(rwlock_t *lock);
void _raw_write_lock_irq(rwlock_t *lock);
void _raw_write_unlock_irq(rwlock_t *lock);
unsigned long _raw_read_lock_irqsave(rwlock_t *lock);
void _raw_read_unlock_irqrestore(rwlock_t *lock, unsigned long flags);
unsigned long _raw_write_lock_irqsave(rwlock_t *lock);
void _raw_write_unlock_irqrestore(rwlock_t *lock, unsigned long flags);
}

#define rwlock_init(l) __rwlock_init((l), #l)
#define read_lock(l) _raw_read_lock(l)
#define read_unlock(l) _raw_read_unlock(l)
#define write_lock(l) _raw_write_lock(l)
#define write_unlock(l) _raw_write_unlock(l)
#define read_lock_irq(l) _raw_read_lock_irq(l)
#define read_unlock_irq(l) _raw_read_unlock_irq(l)
#define write_lock_irq(l) _raw_write_lock_irq(l)
#define write_unlock_irq(l) _raw_write_unlock_irq(l)
#define read_lock_irqsave(l, flags) ((flags) = _raw_read_lock_irqsave(l))
#define read_unlock_irqrestore(l, flags) _raw_read_unlock_irqrestore((l), (flags))
#define write_lock_irqsave(l, flags) ((flags) = _raw_write_lock_irqsave(l))
#define write_unlock_irqrestore(l, flags) _raw_write_unlock_irqrestore((l), (flags))

#define spin_lock_init(l) __spin_lock_init((l), #l)
#define spin_lock(l) _raw_spin_lock(l)
#define spin_unlock(l) _raw_spin_unlock(l)
#define spin_lock_irq(l) _raw_spin_lock_irq(l)
#define spin_unlock_irq(l) _raw_spin_unlock_irq(l)
#define spin_lock_irqsave(l, flags) ((flags) = _raw_spin_lock_irqsave(l))
#define spin_unlock_irqrestore(l, flags) _raw_spin_unlock_irqrestore((l), (flags))
#define spin_trylock(l) _raw_spin_trylock(l)
#define spin_is_locked(l) ((l)->slock != 0)

// Takes the lock with interrupts saved and off; releases it on scope exit.
struct irq_spin_guard {
    spinlock_t *lock;
    unsigned long flags;
    explicit irq_spin_guard(spinlock_t *l) : lock(l) { flags = _raw_spin_lock_irqsave(l); }
    ~irq_spin_guard() { _raw_spin_unlock_irqrestore(lock, flags); }
    irq_spin_guard(const irq_spin_guard &) = delete;
    irq_spin_guard &operator=(const irq_spin_guard &) = delete;
};

struct spin_guard {
    spinlock_t *lock;
    explicit spin_guard(spinlock_t *l) : lock(l) { _raw_spin_lock(l); }
    ~spin_guard() { _raw_spin_unlock(lock); }
    spin_guard(const spin_guard &) = delete;
    spin_guard &operator=(const spin_guard &) = delete;
};

// Reader and writer guards with interrupts saved and off, and the plain
// reader guard.
struct irq_read_guard {
    rwlock_t *lock;
    unsigned long flags;
    explicit irq_read_guard(rwlock_t *l) : lock(l) { flags = _raw_read_lock_irqsave(l); }
    ~irq_read_guard() { _raw_read_unlock_irqrestore(lock, flags); }
    irq_read_guard(const irq_read_guard &) = delete;
    irq_read_guard &operator=(const irq_read_guard &) = delete;
};

struct irq_write_guard {
    rwlock_t *lock;
    unsigned long flags;
    explicit irq_write_guard(rwlock_t *l) : lock(l) { flags = _raw_write_lock_irqsave(l); }
    ~irq_write_guard() { _raw_write_unlock_irqrestore(lock, flags); }
    irq_write_guard(const irq_write_guard &) = delete;
    irq_write_guard &operator=(const irq_write_guard &) = delete;
};

struct read_guard {
    rwlock_t *lock;
    explicit read_guard(rwlock_t *l) : lock(l) { _raw_read_lock(l); }
    ~read_guard() { _raw_read_unlock(lock); }
    read_guard(const read_guard &) = delete;
    read_guard &operator=(const read_guard &) = delete;
};
