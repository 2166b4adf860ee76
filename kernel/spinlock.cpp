// The lock entry points: spin locks on the one processor.
//
// Stand-in until lock checking and preemption counting exist: a lock word
// records the holder so misuse can be seen later; interrupts are switched
// as each form says.
#include <xumel/irqflags.h>
#include <xumel/spinlock.h>

extern "C" void __spin_lock_init(spinlock_t *lock, const char *name) {
    lock->slock = 0;
    lock->name = name;
}

extern "C" void _raw_spin_lock(spinlock_t *lock) { lock->slock = 1; }
extern "C" void _raw_spin_unlock(spinlock_t *lock) { lock->slock = 0; }

extern "C" void _raw_spin_lock_irq(spinlock_t *lock) {
    local_irq_disable();
    lock->slock = 1;
}

extern "C" void _raw_spin_unlock_irq(spinlock_t *lock) {
    lock->slock = 0;
    local_irq_enable();
}

extern "C" unsigned long _raw_spin_lock_irqsave(spinlock_t *lock) {
    unsigned long flags = arch_local_irq_save();
    lock->slock = 1;
    return flags;
}

extern "C" void _raw_spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags) {
    lock->slock = 0;
    arch_local_irq_restore(flags);
}

extern "C" int _raw_spin_trylock(spinlock_t *lock) {
    if (lock->slock)
        return 0;
    lock->slock = 1;
    return 1;
}

// Reader-writer locks: the word counts readers, or is -1 while written.
extern "C" void __rwlock_init(rwlock_t *lock, const char *name) {
    lock->lock = 0;
    lock->name = name;
}

extern "C" void _raw_read_lock(rwlock_t *lock) { lock->lock = lock->lock + 1; }
extern "C" void _raw_read_unlock(rwlock_t *lock) { lock->lock = lock->lock - 1; }
extern "C" void _raw_write_lock(rwlock_t *lock) { lock->lock = -1; }
extern "C" void _raw_write_unlock(rwlock_t *lock) { lock->lock = 0; }

extern "C" void _raw_read_lock_irq(rwlock_t *lock) {
    local_irq_disable();
    _raw_read_lock(lock);
}

extern "C" void _raw_read_unlock_irq(rwlock_t *lock) {
    _raw_read_unlock(lock);
    local_irq_enable();
}

extern "C" void _raw_write_lock_irq(rwlock_t *lock) {
    local_irq_disable();
    _raw_write_lock(lock);
}

extern "C" void _raw_write_unlock_irq(rwlock_t *lock) {
    _raw_write_unlock(lock);
    local_irq_enable();
}

extern "C" unsigned long _raw_read_lock_irqsave(rwlock_t *lock) {
    unsigned long flags = arch_local_irq_save();
    _raw_read_lock(lock);
    return flags;
}

extern "C" void _raw_read_unlock_irqrestore(rwlock_t *lock, unsigned long flags) {
    _raw_read_unlock(lock);
    arch_local_irq_restore(flags);
}

extern "C" unsigned long _raw_write_lock_irqsave(rwlock_t *lock) {
    unsigned long flags = arch_local_irq_save();
    _raw_write_lock(lock);
    return flags;
}

extern "C" void _raw_write_unlock_irqrestore(rwlock_t *lock, unsigned long flags) {
    _raw_write_unlock(lock);
    arch_local_irq_restore(flags);
}

