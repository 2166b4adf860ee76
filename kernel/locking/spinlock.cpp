// The lock entry points of the one processor: spin locks and reader-writer
// spin locks over the checking layer (kernel/locking/spinlock_debug.cpp), switching
// interrupts and the softirq-disable count as each form says; the lock text
// that holds them; and _atomic_dec_and_lock.
//
// Kernel code is never preempted, so no entry point touches the preemption
// depth: exclusion comes from the interrupt and softirq masking the caller
// picks, and the lock word only serves the checks. Each form switches
// interrupts or softirqs off before the lock is marked held and back on only
// after it is marked free.
#include <xumel/export.h>
#include <xumel/irqflags.h>
#include <xumel/sections.h>
#include <xumel/softirq.h>
#include <xumel/spinlock.h>
#include "../softirq_internal.h"
#include "spinlock_internal.h"

// Every entry point lies in the lock text, and nothing else does. The
// kernel's own code takes reader-writer locks and the _bh forms inline;
// their entry points are exported for the rest.
// The analysis sees each one through its declaration's annotation.
#define __lockfunc \
    extern "C" __attribute__((section(".lock.text"), noinline)) NO_THREAD_SAFETY_ANALYSIS

#define caller_ip() ((unsigned long)__builtin_return_address(0))

__lockfunc void _raw_spin_lock(spinlock_t *lock) { __spin_lock(lock); }
EXPORT_KSYM(_raw_spin_lock);

__lockfunc void _raw_spin_lock_irq(spinlock_t *lock) { __spin_lock_irq(lock); }
EXPORT_KSYM(_raw_spin_lock_irq);

__lockfunc unsigned long _raw_spin_lock_irqsave(spinlock_t *lock) {
    return __spin_lock_irqsave(lock);
}
EXPORT_KSYM(_raw_spin_lock_irqsave);

__lockfunc void _raw_spin_lock_bh(spinlock_t *lock) {
    local_bh_disable();
    spinlock_debug_lock(lock);
}
EXPORT_KSYM(_raw_spin_lock_bh);

__lockfunc void _raw_spin_unlock(spinlock_t *lock) { __spin_unlock(lock); }
EXPORT_KSYM(_raw_spin_unlock);

__lockfunc void _raw_spin_unlock_irq(spinlock_t *lock) { __spin_unlock_irq(lock); }
EXPORT_KSYM(_raw_spin_unlock_irq);

// Only the external-interrupt enable bit of the saved word is written back.
__lockfunc void _raw_spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags) {
    __spin_unlock_irqrestore(lock, flags);
}
EXPORT_KSYM(_raw_spin_unlock_irqrestore);

__lockfunc void _raw_spin_unlock_bh(spinlock_t *lock) {
    spinlock_debug_unlock(lock);
    local_bh_enable_ip(caller_ip());
}
EXPORT_KSYM(_raw_spin_unlock_bh);

__lockfunc int _raw_spin_trylock(spinlock_t *lock) { return spinlock_debug_trylock(lock) != 0; }

// A failed try leaves the softirq count as it found it.
__lockfunc int _raw_spin_trylock_bh(spinlock_t *lock) {
    local_bh_disable();
    if (spinlock_debug_trylock(lock))
        return 1;
    local_bh_enable_ip(caller_ip());
    return 0;
}
EXPORT_KSYM(_raw_spin_trylock_bh);

__lockfunc void _raw_read_lock(rwlock_t *lock) { __read_lock(lock); }
EXPORT_KSYM(_raw_read_lock);

__lockfunc void _raw_read_lock_irq(rwlock_t *lock) { __read_lock_irq(lock); }
EXPORT_KSYM(_raw_read_lock_irq);

__lockfunc unsigned long _raw_read_lock_irqsave(rwlock_t *lock) {
    return __read_lock_irqsave(lock);
}
EXPORT_KSYM(_raw_read_lock_irqsave);

__lockfunc void _raw_read_lock_bh(rwlock_t *lock) {
    local_bh_disable();
    rwlock_debug_read_lock(lock);
}
EXPORT_KSYM(_raw_read_lock_bh);

__lockfunc void _raw_read_unlock(rwlock_t *lock) { __read_unlock(lock); }
EXPORT_KSYM(_raw_read_unlock);

__lockfunc void _raw_read_unlock_irq(rwlock_t *lock) { __read_unlock_irq(lock); }
EXPORT_KSYM(_raw_read_unlock_irq);

__lockfunc void _raw_read_unlock_irqrestore(rwlock_t *lock, unsigned long flags) {
    __read_unlock_irqrestore(lock, flags);
}
EXPORT_KSYM(_raw_read_unlock_irqrestore);

__lockfunc void _raw_read_unlock_bh(rwlock_t *lock) {
    rwlock_debug_read_unlock(lock);
    local_bh_enable_ip(caller_ip());
}
EXPORT_KSYM(_raw_read_unlock_bh);

// Readers leave no trace: a try always succeeds.
__lockfunc int _raw_read_trylock(rwlock_t *lock) {
    rwlock_debug_read_trylock(lock);
    return 1;
}
EXPORT_KSYM(_raw_read_trylock);

__lockfunc void _raw_write_lock(rwlock_t *lock) { __write_lock(lock); }
EXPORT_KSYM(_raw_write_lock);

__lockfunc void _raw_write_lock_irq(rwlock_t *lock) { __write_lock_irq(lock); }
EXPORT_KSYM(_raw_write_lock_irq);

__lockfunc unsigned long _raw_write_lock_irqsave(rwlock_t *lock) {
    return __write_lock_irqsave(lock);
}
EXPORT_KSYM(_raw_write_lock_irqsave);

__lockfunc void _raw_write_lock_bh(rwlock_t *lock) {
    local_bh_disable();
    rwlock_debug_write_lock(lock);
}
EXPORT_KSYM(_raw_write_lock_bh);

__lockfunc void _raw_write_unlock(rwlock_t *lock) { __write_unlock(lock); }
EXPORT_KSYM(_raw_write_unlock);

__lockfunc void _raw_write_unlock_irq(rwlock_t *lock) { __write_unlock_irq(lock); }
EXPORT_KSYM(_raw_write_unlock_irq);

__lockfunc void _raw_write_unlock_irqrestore(rwlock_t *lock, unsigned long flags) {
    __write_unlock_irqrestore(lock, flags);
}
EXPORT_KSYM(_raw_write_unlock_irqrestore);

__lockfunc void _raw_write_unlock_bh(rwlock_t *lock) {
    rwlock_debug_write_unlock(lock);
    local_bh_enable_ip(caller_ip());
}
EXPORT_KSYM(_raw_write_unlock_bh);

// Records this context as the writer, whoever held it before.
__lockfunc int _raw_write_trylock(rwlock_t *lock) {
    rwlock_debug_write_trylock(lock);
    return 1;
}
EXPORT_KSYM(_raw_write_trylock);

extern "C" int in_lock_functions(unsigned long addr) {
    return addr >= (unsigned long)__lock_text_start && addr < (unsigned long)__lock_text_end;
}

extern "C" int _atomic_dec_and_lock(atomic_t *counter, spinlock_t *lock) {
    // Only the decrement that may reach 0 needs the lock.
    if (atomic_dec_unless_one(counter))
        return 0;
    _raw_spin_lock(lock);
    if (atomic_dec_and_test(counter))
        return 1;
    _raw_spin_unlock(lock);
    return 0;
}
