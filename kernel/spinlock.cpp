// The lock entry points of the one processor: spin locks and reader-writer
// spin locks over the checking layer (lib/spinlock_debug.cpp), switching
// interrupts as each form says, and _atomic_dec_and_lock.
//
// Preemption counting comes with the scheduler; until then nothing can
// preempt a lock holder.
#include <xumel/irqflags.h>
#include <xumel/spinlock.h>

extern "C" void _raw_spin_lock(spinlock_t *lock) { spinlock_debug_lock(lock); }
extern "C" void _raw_spin_unlock(spinlock_t *lock) { spinlock_debug_unlock(lock); }

extern "C" void _raw_spin_lock_irq(spinlock_t *lock) {
    local_irq_disable();
    spinlock_debug_lock(lock);
}

extern "C" void _raw_spin_unlock_irq(spinlock_t *lock) {
    spinlock_debug_unlock(lock);
    local_irq_enable();
}

extern "C" unsigned long _raw_spin_lock_irqsave(spinlock_t *lock) {
    unsigned long flags = arch_local_irq_save();
    spinlock_debug_lock(lock);
    return flags;
}

extern "C" void _raw_spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags) {
    spinlock_debug_unlock(lock);
    arch_local_irq_restore(flags);
}

extern "C" int _raw_spin_trylock(spinlock_t *lock) { return spinlock_debug_trylock(lock); }

extern "C" void _raw_read_lock(rwlock_t *lock) { rwlock_debug_read_lock(lock); }
extern "C" void _raw_read_unlock(rwlock_t *lock) { rwlock_debug_read_unlock(lock); }
extern "C" void _raw_write_lock(rwlock_t *lock) { rwlock_debug_write_lock(lock); }
extern "C" void _raw_write_unlock(rwlock_t *lock) { rwlock_debug_write_unlock(lock); }

extern "C" void _raw_read_lock_irq(rwlock_t *lock) {
    local_irq_disable();
    rwlock_debug_read_lock(lock);
}

extern "C" void _raw_read_unlock_irq(rwlock_t *lock) {
    rwlock_debug_read_unlock(lock);
    local_irq_enable();
}

extern "C" void _raw_write_lock_irq(rwlock_t *lock) {
    local_irq_disable();
    rwlock_debug_write_lock(lock);
}

extern "C" void _raw_write_unlock_irq(rwlock_t *lock) {
    rwlock_debug_write_unlock(lock);
    local_irq_enable();
}

extern "C" unsigned long _raw_read_lock_irqsave(rwlock_t *lock) {
    unsigned long flags = arch_local_irq_save();
    rwlock_debug_read_lock(lock);
    return flags;
}

extern "C" void _raw_read_unlock_irqrestore(rwlock_t *lock, unsigned long flags) {
    rwlock_debug_read_unlock(lock);
    arch_local_irq_restore(flags);
}

extern "C" unsigned long _raw_write_lock_irqsave(rwlock_t *lock) {
    unsigned long flags = arch_local_irq_save();
    rwlock_debug_write_lock(lock);
    return flags;
}

extern "C" void _raw_write_unlock_irqrestore(rwlock_t *lock, unsigned long flags) {
    rwlock_debug_write_unlock(lock);
    arch_local_irq_restore(flags);
}

// Decrements *counter unless it is 1; true when it did.
static bool atomic_dec_unless_one(atomic_t *counter) {
    int old, tmp;
    asm volatile("1:	lwarx	%0,0,%2\n"
                 "	cmpwi	%0,1\n"
                 "	beq-	2f\n"
                 "	addi	%1,%0,-1\n"
                 "	stwcx.	%1,0,%2\n"
                 "	bne-	1b\n"
                 "2:"
                 : "=&r"(old), "=&r"(tmp)
                 : "r"(&counter->counter)
                 : "cc", "memory");
    return old != 1;
}

// Decrements *counter; true when it reached 0.
static bool atomic_dec_and_test_word(atomic_t *counter) {
    return __atomic_sub_fetch(&counter->counter, 1, __ATOMIC_SEQ_CST) == 0;
}

extern "C" int _atomic_dec_and_lock(atomic_t *counter, spinlock_t *lock) {
    // Only the decrement that may reach 0 needs the lock.
    if (atomic_dec_unless_one(counter))
        return 0;
    _raw_spin_lock(lock);
    if (atomic_dec_and_test_word(counter))
        return 1;
    _raw_spin_unlock(lock);
    return 0;
}
