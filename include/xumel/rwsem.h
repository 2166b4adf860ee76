// Owner-less reader-writer semaphores: a count of holders and a queue of
// sleeping waiters, with no priority inheritance; any task may release
// them (kernel/locking/rwsem.cpp).
#pragma once

#include <xumel/list.h>
#include <xumel/spinlock.h>
#include <xumel/types.h>

struct task_struct;

// activity: 0 free, n > 0 held by n readers, -1 held by one writer.
struct CAPABILITY("rw_semaphore") anon_rwsem {
    s32 activity;
    spinlock_t wait_lock;
    list_head wait_list; // oldest first
};

#define RWSEM_WAITING_FOR_READ 0x1
#define RWSEM_WAITING_FOR_WRITE 0x2

// Lives on the waiting task's stack; the waker clears task when it grants
// the semaphore.
struct anon_rwsem_waiter {
    list_head list;
    task_struct *task;
    u32 flags;
};

#define __ANON_RWSEM_INITIALIZER(name) \
    { 0, __SPIN_LOCK_UNLOCKED(&sem->wait_lock), { &(name).wait_list, &(name).wait_list } }
#define DECLARE_ANON_RWSEM(name) anon_rwsem name = __ANON_RWSEM_INITIALIZER(name)
#define init_anon_rwsem(sem) __init_anon_rwsem((sem), #sem, nullptr)

extern "C" {
void __down_read(anon_rwsem *sem) ACQUIRE_SHARED(sem);
int __down_read_trylock(anon_rwsem *sem) TRY_ACQUIRE_SHARED(1, sem);
void __up_read(anon_rwsem *sem) RELEASE_SHARED(sem);
void __down_write(anon_rwsem *sem) ACQUIRE(sem);
void __down_write_nested(anon_rwsem *sem, int subclass) ACQUIRE(sem);
int __down_write_trylock(anon_rwsem *sem) TRY_ACQUIRE(1, sem);
void __up_write(anon_rwsem *sem) RELEASE(sem);
void __downgrade_write(anon_rwsem *sem);
int anon_rwsem_is_locked(anon_rwsem *sem);

void anon_down_read(anon_rwsem *sem) ACQUIRE_SHARED(sem);
int anon_down_read_trylock(anon_rwsem *sem) TRY_ACQUIRE_SHARED(1, sem);
void anon_up_read(anon_rwsem *sem) RELEASE_SHARED(sem);
void anon_down_write(anon_rwsem *sem) ACQUIRE(sem);
int anon_down_write_trylock(anon_rwsem *sem) TRY_ACQUIRE(1, sem);
void anon_up_write(anon_rwsem *sem) RELEASE(sem);
void anon_downgrade_write(anon_rwsem *sem);
// The release's grant to a writer that waits for the last reader: the wait
// lock is held with the flags given, and is let go.
void __up_read_grant(anon_rwsem *sem, unsigned long flags) RELEASE(sem->wait_lock);
// Reports, once a boot, a semaphore not held for writing (write) or not
// held at all. The semaphore has no owner: only that much is known.
void anon_rwsem_assert_held_check(anon_rwsem *sem, int write);
}

// Whether the semaphore is held for writing: by the caller, for one that
// holds it at all (the semaphore has no owner).
static inline bool anon_rwsem_write_held(const anon_rwsem *sem) {
    return READ_ONCE(sem->activity) == -1;
}

// That the semaphore is held for writing, or at least for reading, where
// the analysis cannot see it taken; the check verifies what it can. The
// count is tested in line, the report made out of line.
static inline void lock_assert_held(anon_rwsem *sem) ASSERT_CAPABILITY(sem) {
    if (unlikely(!anon_rwsem_write_held(sem)))
        anon_rwsem_assert_held_check(sem, 1);
}
static inline void lock_assert_held_shared(anon_rwsem *sem) ASSERT_SHARED_CAPABILITY(sem) {
    if (unlikely(READ_ONCE(sem->activity) == 0))
        anon_rwsem_assert_held_check(sem, 0);
}

// A free semaphore's fields (for callers that make one in line).
static inline void anon_rwsem_init_fields(anon_rwsem *sem) {
    sem->activity = 0;
    __spin_lock_init(&sem->wait_lock, "&sem->wait_lock");
    INIT_LIST_HEAD(&sem->wait_list);
}

// The same, in line at every caller: the name and the key are not kept.
static inline void __init_anon_rwsem(anon_rwsem *sem, const char *name, void *key) {
    anon_rwsem_init_fields(sem);
}

// The read try and the read release inline, for the page-fault path: the
// same steps as __down_read_trylock and __up_read (which are these), the
// wait lock taken with every check.
static inline int anon_down_read_trylock_inline(anon_rwsem *sem) TRY_ACQUIRE_SHARED(1, sem)
    NO_THREAD_SAFETY_ANALYSIS {
    // Each outcome releases on its own road, so that the admission is a
    // branch and not a value carried to the end.
    unsigned long flags = __spin_lock_irqsave(&sem->wait_lock);
    if (likely(sem->activity >= 0 && list_empty(&sem->wait_list))) {
        sem->activity++;
        __spin_unlock_irqrestore(&sem->wait_lock, flags);
        return 1;
    }
    __spin_unlock_irqrestore(&sem->wait_lock, flags);
    return 0;
}

// While readers hold the semaphore the first waiter is always a writer.
static inline void anon_up_read_inline(anon_rwsem *sem) RELEASE_SHARED(sem)
    NO_THREAD_SAFETY_ANALYSIS {
    unsigned long flags = __spin_lock_irqsave(&sem->wait_lock);
    if (unlikely(--sem->activity == 0 && !list_empty(&sem->wait_list)))
        return __up_read_grant(sem, flags);
    __spin_unlock_irqrestore(&sem->wait_lock, flags);
}

// Holds the semaphore for reading or for writing for the scope
// (xumel/lock_guard.h).
using rwsem_read_guard = lock_guard<plain_lock_ops<anon_rwsem, anon_down_read, anon_up_read, true>>;
using rwsem_write_guard = lock_guard<plain_lock_ops<anon_rwsem, anon_down_write, anon_up_write>>;
