// Owner-less reader-writer semaphores and their anon_ entry points.
//
// Grants are hand-offs: the releasing task adjusts the activity for the
// waiters it wakes, so a woken task only waits for its task field to clear.
// The first waiter decides who goes next: a writer alone, or the run of
// readers before the next writer.
#include <asm/keeping_call.h>
#include <xumel/export.h>
#include <xumel/kernel.h>
#include <xumel/list.h>
#include <xumel/panic.h>
#include <xumel/printk.h>
#include <xumel/rwsem.h>
#include <xumel/wait.h>
#include "../panic_internal.h"

// The reference keeps the task record alive from the clear of its task
// field until the wake-up.
static void rwsem_grant(anon_rwsem_waiter *w) {
    task_struct *tsk = w->task;
    list_del(&w->list);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    WRITE_ONCE(w->task, nullptr);
    wake_up_process(tsk);
    atomic_dec(&tsk->usage);
}

static anon_rwsem_waiter *rwsem_first(anon_rwsem *sem) {
    return list_entry(sem->wait_list.next, anon_rwsem_waiter, list);
}

// Wait lock held. Grants to the writer at the front alone (unless only
// readers may go), else to every reader up to the first writer, adding
// them to the activity.
static void rwsem_wake(anon_rwsem *sem, bool readers_only) REQUIRES(sem->wait_lock) {
    if (list_empty(&sem->wait_list))
        return;
    if (rwsem_first(sem)->flags & RWSEM_WAITING_FOR_WRITE) {
        if (readers_only)
            return;
        sem->activity = -1;
        rwsem_grant(rwsem_first(sem));
        return;
    }
    int woken = 0;
    while (!list_empty(&sem->wait_list) && !(rwsem_first(sem)->flags & RWSEM_WAITING_FOR_WRITE)) {
        rwsem_grant(rwsem_first(sem));
        woken++;
    }
    sem->activity += woken;
}

// Wait lock held with interrupts off; returns with it released.
static void rwsem_sleep(anon_rwsem *sem, u32 kind) RELEASE(sem->wait_lock) {
    anon_rwsem_waiter waiter;
    set_current_state(TASK_UNINTERRUPTIBLE);
    waiter.task = current;
    waiter.flags = kind;
    atomic_inc(&current->usage);
    list_add_tail(&waiter.list, &sem->wait_list);
    spin_unlock_irq(&sem->wait_lock);
    while (READ_ONCE(waiter.task)) {
        schedule();
        set_current_state(TASK_UNINTERRUPTIBLE);
    }
    __set_current_state(TASK_RUNNING);
}

// The waits are keeping calls, as are the grants of the releases: the
// uncontended paths make no other call and need no frame.
extern "C" void __down_read(anon_rwsem *sem) NO_THREAD_SAFETY_ANALYSIS {
    spin_lock_irq(&sem->wait_lock);
    if (sem->activity >= 0 && list_empty(&sem->wait_list)) {
        sem->activity++;
        spin_unlock_irq(&sem->wait_lock);
        return;
    }
    keeping_call(rwsem_sleep, sem, RWSEM_WAITING_FOR_READ);
}

// The nesting class is not kept: both entries are this one body.
__attribute__((always_inline)) static inline void down_write_core(anon_rwsem *sem)
    NO_THREAD_SAFETY_ANALYSIS {
    spin_lock_irq(&sem->wait_lock);
    if (sem->activity == 0 && list_empty(&sem->wait_list)) {
        sem->activity = -1;
        spin_unlock_irq(&sem->wait_lock);
        return;
    }
    keeping_call(rwsem_sleep, sem, RWSEM_WAITING_FOR_WRITE);
}

extern "C" void __down_write_nested(anon_rwsem *sem, int subclass) NO_THREAD_SAFETY_ANALYSIS {
    down_write_core(sem);
}
EXPORT_KSYM(__down_write_nested);

extern "C" void __down_write(anon_rwsem *sem) NO_THREAD_SAFETY_ANALYSIS { down_write_core(sem); }

extern "C" int __down_read_trylock(anon_rwsem *sem) { return anon_down_read_trylock_inline(sem); }
EXPORT_KSYM(__down_read_trylock);

extern "C" int __down_write_trylock(anon_rwsem *sem) NO_THREAD_SAFETY_ANALYSIS {
    irq_spin_guard g(&sem->wait_lock);
    if (sem->activity == 0 && list_empty(&sem->wait_list)) {
        sem->activity = -1;
        return 1;
    }
    return 0;
}
EXPORT_KSYM(__down_write_trylock);

// The last reader leaves with a writer waiting: it goes next.
extern "C" __noinline void __up_read_grant(anon_rwsem *sem, unsigned long flags) {
    sem->activity = -1;
    rwsem_grant(rwsem_first(sem));
    spin_unlock_irqrestore(&sem->wait_lock, flags);
}

// anon_up_read_inline's steps, the grant by a keeping call: the common
// release makes no call and keeps no frame.
extern "C" void __up_read(anon_rwsem *sem) NO_THREAD_SAFETY_ANALYSIS {
    unsigned long flags = __spin_lock_irqsave(&sem->wait_lock);
    if (unlikely(--sem->activity == 0 && !list_empty(&sem->wait_list))) {
        keeping_call(__up_read_grant, sem, flags);
        return;
    }
    __spin_unlock_irqrestore(&sem->wait_lock, flags);
}

extern "C" void __up_write(anon_rwsem *sem) NO_THREAD_SAFETY_ANALYSIS {
    irq_spin_guard g(&sem->wait_lock);
    sem->activity = 0;
    // No call when nobody waits, the common release.
    if (!list_empty(&sem->wait_list))
        keeping_call(rwsem_wake, sem, false);
}

extern "C" void __downgrade_write(anon_rwsem *sem) {
    irq_spin_guard g(&sem->wait_lock);
    sem->activity = 1;
    rwsem_wake(sem, true);
}
EXPORT_KSYM(__downgrade_write);

// A busy wait lock counts as held: the answer is only a hint either way.
extern "C" int anon_rwsem_is_locked(anon_rwsem *sem) {
    if (spin_is_locked(&sem->wait_lock))
        return 1;
    return READ_ONCE(sem->activity) != 0;
}

extern "C" void anon_rwsem_assert_held_check(anon_rwsem *sem, int write) {
    s32 activity = READ_ONCE(sem->activity);
    if (unlikely(write ? activity != -1 : activity == 0) && lock_debugging_disable()) {
        printk(KERN_EMERG "BUG: rw semaphore %p not held%s\n", sem, write ? " for writing" : "");
        dump_stack();
    }
}

// The anon_ entries are the same functions: one call, not two (a call
// that only forwards keeps a frame of its own with this compiler).
extern "C" void anon_down_read(anon_rwsem *sem) __attribute__((alias("__down_read")));
extern "C" int anon_down_read_trylock(anon_rwsem *sem) __attribute__((alias("__down_read_trylock")));
extern "C" void anon_up_read(anon_rwsem *sem) __attribute__((alias("__up_read")));
extern "C" void anon_down_write(anon_rwsem *sem) __attribute__((alias("__down_write")));
extern "C" int anon_down_write_trylock(anon_rwsem *sem)
    __attribute__((alias("__down_write_trylock")));
extern "C" void anon_up_write(anon_rwsem *sem) __attribute__((alias("__up_write")));
extern "C" void anon_downgrade_write(anon_rwsem *sem) __attribute__((alias("__downgrade_write")));
