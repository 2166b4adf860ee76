// Spin locks and reader-writer spin locks. The system has one processor and
// kernel code is never preempted: a lock protects only through the interrupt
// (_irq, _irqsave) or softirq (_bh) masking of the form taken, and the
// checking layer (kernel/locking/spinlock_debug.cpp) records its owner so that misuse is
// reported. No form changes the preemption depth. The entry points are
// kernel/locking/spinlock.cpp; they lie together in the lock text. The kernel's own
// code takes spin locks and reader-writer locks through the same steps
// inlined (spin_lock(), read_lock() and the guards): every check runs
// inline, and a lock that fails one, or is held, goes to the checking
// layer, which reports and waits. The steps are always inline: the
// compiler prices each asm statement of the checks as a call, and at a
// call site it takes for rare (a few ordinary branches deep) it would
// otherwise make a local copy of the lock and of the unlock in each file.
#pragma once

#include <asm/current.h>
#include <asm/keeping_call.h>
#include <xumel/atomic.h>
#include <xumel/bottom_half.h>
#include <xumel/compiler.h>
#include <xumel/irqflags.h>
#include <xumel/lock_guard.h>
#include <xumel/types.h>

struct task_struct;
struct lock_class_key;

#define SPINLOCK_MAGIC 0xdead4ead
#define RWLOCK_MAGIC 0xdeaf1eed
#define SPINLOCK_OWNER_INIT ((task_struct *)-1L)

struct CAPABILITY("spinlock") raw_spinlock {
    volatile u32 slock; // 1 free, 0 held
    u32 magic;
    u32 owner_cpu;      // -1: none
    task_struct *owner; // -1: none
};
typedef raw_spinlock spinlock_t;
static_assert(sizeof(raw_spinlock) == 16);

// One processor: no lock word, only the writer is recorded.
struct CAPABILITY("rwlock") rwlock_t {
    u32 magic;
    u32 owner_cpu;
    task_struct *owner;
};

// The name is the lock class; it is not kept.
#define __SPIN_LOCK_UNLOCKED(lockname) { 1, SPINLOCK_MAGIC, 0xffffffffu, SPINLOCK_OWNER_INIT }
#define DEFINE_SPINLOCK(x) spinlock_t x = __SPIN_LOCK_UNLOCKED(&x)
#define __RW_LOCK_UNLOCKED(lockname) { RWLOCK_MAGIC, 0xffffffffu, SPINLOCK_OWNER_INIT }
#define DEFINE_RWLOCK(x) rwlock_t x = __RW_LOCK_UNLOCKED(&x)

// Spin locks held now: the running task's word at TASK_LOCKS_HELD
// (xumel/sched.h checks the offset), which every lock's steps reach from
// the task's register with no address to make. One processor and no
// preemption: outside the switch nobody holds one across a sleep, so in a
// task between lock scopes it is 0. A task switches away holding only the
// runqueue lock, which the task switched to lets go of from its own word,
// as it held it when it switched away (a new task starts at 1): the
// counts go on as one count would.
#define TASK_LOCKS_HELD 28
static __always_inline u32 *spin_held_count() {
    return (u32 *)((char *)current + TASK_LOCKS_HELD);
}
#define spin_locks_held (*spin_held_count())

// The checking layer under the entry points. A failed check is reported
// (once a boot) and the operation goes on as if it had passed.
extern "C" {
void __raw_spin_lock_init(raw_spinlock *lock, const char *name, lock_class_key *key);
void __rwlock_init(rwlock_t *lock, const char *name, lock_class_key *key);
void spinlock_debug_lock(raw_spinlock *lock) ACQUIRE(lock);
void spinlock_debug_unlock(raw_spinlock *lock) RELEASE(lock);
void rwlock_debug_read_lock(rwlock_t *lock) ACQUIRE_SHARED(lock);
void rwlock_debug_read_unlock(rwlock_t *lock) RELEASE_SHARED(lock);
void rwlock_debug_write_lock(rwlock_t *lock) ACQUIRE(lock);
void rwlock_debug_write_unlock(rwlock_t *lock) RELEASE(lock);
// An assertion's failure: this context does not hold the lock.
void spinlock_debug_not_held(raw_spinlock *lock);
void rwlock_debug_not_held(rwlock_t *lock);
}

// The checking layer's lock and unlock for the inline paths below: they
// keep every register, r3 too (arch/powerpc/lib/locks_32.S; LR parked in
// r0 around the call), so the rare call costs the inline path's caller
// nothing while the lock is free and valid, and the lock's address stays
// in r3 for the common path's accesses after it.
static __always_inline void spinlock_debug_lock_inline(raw_spinlock *lock) ACQUIRE(lock)
    NO_THREAD_SAFETY_ANALYSIS {
    register raw_spinlock *r3 asm("r3") = lock;
    asm volatile(KEEPING_BL("spinlock_debug_lock_keeping") : : "r"(r3) : "r0", "memory");
}
static __always_inline void spinlock_debug_unlock_inline(raw_spinlock *lock) RELEASE(lock)
    NO_THREAD_SAFETY_ANALYSIS {
    register raw_spinlock *r3 asm("r3") = lock;
    asm volatile(KEEPING_BL("spinlock_debug_unlock_keeping") : : "r"(r3) : "r0", "memory");
}

static __always_inline void rwlock_debug_read_lock_inline(rwlock_t *lock) ACQUIRE_SHARED(lock)
    NO_THREAD_SAFETY_ANALYSIS {
    register rwlock_t *r3 asm("r3") = lock;
    asm volatile(KEEPING_BL("rwlock_debug_read_lock_keeping") : : "r"(r3) : "r0", "memory");
}
static __always_inline void rwlock_debug_read_unlock_inline(rwlock_t *lock) RELEASE_SHARED(lock)
    NO_THREAD_SAFETY_ANALYSIS {
    register rwlock_t *r3 asm("r3") = lock;
    asm volatile(KEEPING_BL("rwlock_debug_read_unlock_keeping") : : "r"(r3) : "r0", "memory");
}
static __always_inline void rwlock_debug_write_lock_inline(rwlock_t *lock) ACQUIRE(lock)
    NO_THREAD_SAFETY_ANALYSIS {
    register rwlock_t *r3 asm("r3") = lock;
    asm volatile(KEEPING_BL("rwlock_debug_write_lock_keeping") : : "r"(r3) : "r0", "memory");
}
static __always_inline void rwlock_debug_write_unlock_inline(rwlock_t *lock) RELEASE(lock)
    NO_THREAD_SAFETY_ANALYSIS {
    register rwlock_t *r3 asm("r3") = lock;
    asm volatile(KEEPING_BL("rwlock_debug_write_unlock_keeping") : : "r"(r3) : "r0", "memory");
}

// __raw_spin_lock_init's stores in line, for the set-up of records made
// often (a fork makes some ten locks); the class name is not kept.
static __always_inline void __spin_lock_init(spinlock_t *lock, const char *name) {
    lock->slock = 1;
    lock->magic = SPINLOCK_MAGIC;
    lock->owner = SPINLOCK_OWNER_INIT;
    lock->owner_cpu = -1;
}

// The lock word's one attempt: read it and write 0. One processor: only an
// interrupt can come between the two, and a handler lets go of every lock
// it takes before it returns, so plain accesses make the exchange and no
// barrier instruction is needed; a compiler barrier keeps the hold's
// accesses inside it (a signal fence would cost a sync here).
static __always_inline u32 spin_word_take(raw_spinlock *lock) {
    u32 was = lock->slock;
    lock->slock = 0;
    barrier();
    return was;
}
static __always_inline void spin_word_free(raw_spinlock *lock) {
    barrier();
    lock->slock = 1;
}

// The owner is stored from and tested against the current task's register
// (r2) itself, so that no copy of it is made for the store and a caller
// holding a lock across calls keeps none for the release. The store is a
// plain one: at the lock's own offset from whatever base the caller has,
// where an asm needed the lock's address in a register of its own.
static __always_inline void spin_owner_set_current(raw_spinlock *lock) {
    lock->owner = current;
}
static __always_inline u32 spin_owner_other(const raw_spinlock *lock) {
    u32 x;
    asm("xor %0,%1,2" : "=r"(x) : "r"((u32)(unsigned long)lock->owner));
    return x;
}

// The magic word against SPINLOCK_MAGIC, 0 when it matches: two
// immediates (the compiler would otherwise build the constant in a
// register of its own).
static __always_inline u32 spin_magic_diff(const raw_spinlock *lock) {
    u32 x;
    asm("xori %0,%1,%2\n\txoris %0,%0,%3"
        : "=r"(x)
        : "r"(lock->magic), "i"(SPINLOCK_MAGIC & 0xffff), "i"(SPINLOCK_MAGIC >> 16));
    return x;
}

// The take's record test: 0 for a valid lock recorded as free (owner and
// processor -1), what the checks pass without a report.
static __always_inline u32 spin_take_record_bad(const raw_spinlock *lock) {
    return spin_magic_diff(lock) | ~lock->owner_cpu | ~(u32)(unsigned long)lock->owner;
}

// The release's record test: 0 for a valid lock this context holds (word
// 0, owner the current task, processor 0).
static __always_inline u32 spin_release_record_bad(const raw_spinlock *lock) {
    return spin_magic_diff(lock) | lock->slock | lock->owner_cpu | spin_owner_other(lock);
}

// The checks' common case: a valid lock recorded as free (owner and
// processor -1, so neither this context nor this processor holds it) is
// taken here when its word was free; any other record, which is what the
// checks would report on, and a held word go to spinlock_debug_lock. The
// record is tested with one branch. held is spin_locks_held's word.
// spin_acquire_at reaches the lock from the caller's own register for it
// (the runqueue's, kept by the scheduler).
// A take that passed its checks, recorded: this processor and task the
// owner, the held count raised.
static __always_inline void spin_take_record(raw_spinlock *lock, u32 *held) NO_THREAD_SAFETY_ANALYSIS {
    lock->owner_cpu = 0;
    spin_owner_set_current(lock);
    ++*held;
}

static __always_inline void spin_acquire_at(raw_spinlock *lock, u32 *held = spin_held_count())
    ACQUIRE(lock) NO_THREAD_SAFETY_ANALYSIS {
    u32 bad = spin_take_record_bad(lock);
    if (likely(!bad && (spin_word_take(lock) & 0xff))) {
        spin_take_record(lock, held);
        return;
    }
    spinlock_debug_lock_inline(lock);
}

// The lock's address is made once into a register of its own that the
// test, the take and a release in the same scope share: a lock at a fixed
// address would otherwise be made again from its constant at each block.
static __always_inline raw_spinlock *spin_lock_reg(raw_spinlock *lock) {
    asm("" : "+r"(lock));
    return lock;
}

static __always_inline void spin_acquire(raw_spinlock *lock, u32 *held = spin_held_count()) ACQUIRE(lock)
    NO_THREAD_SAFETY_ANALYSIS {
    spin_acquire_at(spin_lock_reg(lock), held);
}

// spin_acquire's common case alone, for a caller that leaves by a path of
// its own when it fails: a valid lock recorded as free whose word is free
// is taken (the word by a plain store) and true returned; otherwise
// nothing is touched and false returned.
static __always_inline bool spin_acquire_if_free(raw_spinlock *lock) ACQUIRE(lock)
    NO_THREAD_SAFETY_ANALYSIS {
    u32 bad = spin_take_record_bad(lock);
    if (unlikely(bad || !(lock->slock & 0xff)))
        return false;
    lock->slock = 0;
    spin_take_record(lock, spin_held_count());
    barrier();
    return true;
}

// The release of a lock whose checks passed: the owner first, then the word.
static __always_inline void spin_free_checked(raw_spinlock *lock, u32 *held = spin_held_count())
    RELEASE(lock) NO_THREAD_SAFETY_ANALYSIS {
    lock->owner_cpu = -1;
    lock->owner = SPINLOCK_OWNER_INIT;
    --*held;
    spin_word_free(lock);
}

// A valid lock that this context holds (word 0, owner the current task,
// processor 0) is freed here, the owner first; anything else is
// spinlock_debug_unlock's. spin_release_at as spin_acquire_at.
static __always_inline void spin_release_at(raw_spinlock *lock, u32 *held = spin_held_count())
    RELEASE(lock) NO_THREAD_SAFETY_ANALYSIS {
    u32 bad = spin_release_record_bad(lock);
    if (likely(!bad)) {
        spin_free_checked(lock, held);
        return;
    }
    spinlock_debug_unlock_inline(lock);
}
static __always_inline void spin_release(raw_spinlock *lock, u32 *held = spin_held_count()) RELEASE(lock)
    NO_THREAD_SAFETY_ANALYSIS {
    spin_release_at(spin_lock_reg(lock), held);
}

// The release of a lock taken by another task and handed to this one
// (the scheduler's switch): this context becomes the owner and lets go at
// once, so the owner check of spin_release would test what was just
// written; the magic, the held word and the processor are still checked.
static __always_inline void spin_release_handed_over(raw_spinlock *lock, u32 *held = spin_held_count())
    RELEASE(lock) NO_THREAD_SAFETY_ANALYSIS {
    u32 bad = spin_magic_diff(lock) | lock->slock | lock->owner_cpu;
    if (likely(!bad)) {
        spin_free_checked(lock, held);
        return;
    }
    lock->owner = current;
    spinlock_debug_unlock_inline(lock);
}

// The entry points' steps, inline: interrupts go off before the lock is
// marked held and back on after it is marked free.
static __always_inline void __spin_lock(spinlock_t *lock) ACQUIRE(lock) { spin_acquire(lock); }
static __always_inline void __spin_unlock(spinlock_t *lock) RELEASE(lock) { spin_release(lock); }
static __always_inline void __spin_lock_irq(spinlock_t *lock) ACQUIRE(lock) {
    arch_local_irq_disable();
    spin_acquire(lock);
}
static __always_inline void __spin_unlock_irq(spinlock_t *lock) RELEASE(lock) {
    spin_release(lock);
    arch_local_irq_enable();
}
static __always_inline unsigned long __spin_lock_irqsave(spinlock_t *lock) ACQUIRE(lock) {
    unsigned long flags = arch_local_irq_save();
    spin_acquire(lock);
    return flags;
}
static __always_inline void __spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags) RELEASE(lock) {
    spin_release(lock);
    arch_local_irq_restore(flags);
}

// Softirqs go off before the lock is marked held and back on, with the
// pending ones run, after it is marked free.
static __always_inline void __spin_lock_bh(spinlock_t *lock) ACQUIRE(lock) {
    __local_bh_disable();
    spin_acquire(lock);
}
static __always_inline void __spin_unlock_bh(spinlock_t *lock) RELEASE(lock) {
    spin_release(lock);
    __local_bh_enable();
}

// Reader-writer locks, inline as spin locks are. A reader leaves no trace:
// its lock and unlock check the magic and leave the rest to the checking
// layer only when it is bad. A writer is taken here from a valid record
// that names no writer (owner and processor -1) and freed here when the
// record names this context on this processor; any other record goes to
// the checking layer, which reports it and goes on.
static __always_inline void __read_lock(rwlock_t *lock) ACQUIRE_SHARED(lock) NO_THREAD_SAFETY_ANALYSIS {
    if (unlikely(lock->magic != RWLOCK_MAGIC))
        rwlock_debug_read_lock_inline(lock);
    barrier();
}
static __always_inline void __read_unlock(rwlock_t *lock) RELEASE_SHARED(lock) NO_THREAD_SAFETY_ANALYSIS {
    barrier();
    if (unlikely(lock->magic != RWLOCK_MAGIC))
        rwlock_debug_read_unlock_inline(lock);
}
static __always_inline void __write_lock(rwlock_t *lock) ACQUIRE(lock) NO_THREAD_SAFETY_ANALYSIS {
    u32 bad = (lock->magic ^ RWLOCK_MAGIC) | ~lock->owner_cpu | ~(u32)(unsigned long)lock->owner;
    if (likely(!bad)) {
        lock->owner_cpu = 0;
        lock->owner = current;
    } else {
        rwlock_debug_write_lock_inline(lock);
    }
    barrier();
}
static __always_inline void __write_unlock(rwlock_t *lock) RELEASE(lock) NO_THREAD_SAFETY_ANALYSIS {
    barrier();
    u32 owner;
    asm("xor %0,%1,2" : "=r"(owner) : "r"((u32)(unsigned long)lock->owner));
    u32 bad = (lock->magic ^ RWLOCK_MAGIC) | lock->owner_cpu | owner;
    if (likely(!bad)) {
        lock->owner_cpu = -1;
        lock->owner = SPINLOCK_OWNER_INIT;
        return;
    }
    rwlock_debug_write_unlock_inline(lock);
}
static __always_inline void __read_lock_irq(rwlock_t *lock) ACQUIRE_SHARED(lock) {
    arch_local_irq_disable();
    __read_lock(lock);
}
static __always_inline void __read_unlock_irq(rwlock_t *lock) RELEASE_SHARED(lock) {
    __read_unlock(lock);
    arch_local_irq_enable();
}
static __always_inline unsigned long __read_lock_irqsave(rwlock_t *lock) ACQUIRE_SHARED(lock) {
    unsigned long flags = arch_local_irq_save();
    __read_lock(lock);
    return flags;
}
static __always_inline void __read_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
    RELEASE_SHARED(lock) {
    __read_unlock(lock);
    arch_local_irq_restore(flags);
}
static __always_inline void __read_lock_bh(rwlock_t *lock) ACQUIRE_SHARED(lock) {
    __local_bh_disable();
    __read_lock(lock);
}
static __always_inline void __read_unlock_bh(rwlock_t *lock) RELEASE_SHARED(lock) {
    __read_unlock(lock);
    __local_bh_enable();
}
static __always_inline void __write_lock_bh(rwlock_t *lock) ACQUIRE(lock) {
    __local_bh_disable();
    __write_lock(lock);
}
static __always_inline void __write_unlock_bh(rwlock_t *lock) RELEASE(lock) {
    __write_unlock(lock);
    __local_bh_enable();
}
static __always_inline void __write_lock_irq(rwlock_t *lock) ACQUIRE(lock) {
    arch_local_irq_disable();
    __write_lock(lock);
}
static __always_inline void __write_unlock_irq(rwlock_t *lock) RELEASE(lock) {
    __write_unlock(lock);
    arch_local_irq_enable();
}
static __always_inline unsigned long __write_lock_irqsave(rwlock_t *lock) ACQUIRE(lock) {
    unsigned long flags = arch_local_irq_save();
    __write_lock(lock);
    return flags;
}
static __always_inline void __write_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
    RELEASE(lock) {
    __write_unlock(lock);
    arch_local_irq_restore(flags);
}

extern "C" {
void _raw_spin_lock(spinlock_t *lock) ACQUIRE(lock);
void _raw_spin_unlock(spinlock_t *lock) RELEASE(lock);
void _raw_spin_lock_irq(spinlock_t *lock) ACQUIRE(lock);
void _raw_spin_unlock_irq(spinlock_t *lock) RELEASE(lock);
unsigned long _raw_spin_lock_irqsave(spinlock_t *lock) ACQUIRE(lock);
void _raw_spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags) RELEASE(lock);
int _raw_spin_trylock(spinlock_t *lock) TRY_ACQUIRE(1, lock);
// Softirqs off around the hold; the unlock may run pending softirqs.
void _raw_spin_lock_bh(spinlock_t *lock) ACQUIRE(lock);
void _raw_spin_unlock_bh(spinlock_t *lock) RELEASE(lock);
// 1 with the lock held and softirqs still off; 0 with both as on entry.
int _raw_spin_trylock_bh(spinlock_t *lock) TRY_ACQUIRE(1, lock);
// Decrements the counter; only the decrement to 0 takes the lock, and then
// returns 1 with the lock held.
int _atomic_dec_and_lock(atomic_t *counter, spinlock_t *lock) TRY_ACQUIRE(1, lock);
}

// The checking layer's try with its common case inline, for a hot path: a
// free word is taken and the owner recorded here; a held one goes to the
// layer, which reports the failure.
static __always_inline int spin_trylock_inline(raw_spinlock *lock) TRY_ACQUIRE(1, lock) NO_THREAD_SAFETY_ANALYSIS {
    if (likely(spin_word_take(lock) & 0xff)) {
        spin_take_record(lock, spin_held_count());
        return 1;
    }
    return _raw_spin_trylock(lock);
}

// Reader-writer spin locks: any number of readers, or one writer.
extern "C" {
void _raw_read_lock(rwlock_t *lock) ACQUIRE_SHARED(lock);
void _raw_read_unlock(rwlock_t *lock) RELEASE_SHARED(lock);
void _raw_write_lock(rwlock_t *lock) ACQUIRE(lock);
void _raw_write_unlock(rwlock_t *lock) RELEASE(lock);
void _raw_read_lock_irq(rwlock_t *lock) ACQUIRE_SHARED(lock);
void _raw_read_unlock_irq(rwlock_t *lock) RELEASE_SHARED(lock);
void _raw_write_lock_irq(rwlock_t *lock) ACQUIRE(lock);
void _raw_write_unlock_irq(rwlock_t *lock) RELEASE(lock);
unsigned long _raw_read_lock_irqsave(rwlock_t *lock) ACQUIRE_SHARED(lock);
void _raw_read_unlock_irqrestore(rwlock_t *lock, unsigned long flags) RELEASE_SHARED(lock);
unsigned long _raw_write_lock_irqsave(rwlock_t *lock) ACQUIRE(lock);
void _raw_write_unlock_irqrestore(rwlock_t *lock, unsigned long flags) RELEASE(lock);
void _raw_read_lock_bh(rwlock_t *lock) ACQUIRE_SHARED(lock);
void _raw_read_unlock_bh(rwlock_t *lock) RELEASE_SHARED(lock);
void _raw_write_lock_bh(rwlock_t *lock) ACQUIRE(lock);
void _raw_write_unlock_bh(rwlock_t *lock) RELEASE(lock);
// Both always succeed: readers leave no trace, and a write try records the
// caller as the writer even over another.
int _raw_read_trylock(rwlock_t *lock) TRY_ACQUIRE_SHARED(1, lock);
int _raw_write_trylock(rwlock_t *lock) TRY_ACQUIRE(1, lock);
}

#define rwlock_init(l) __rwlock_init((l), #l, nullptr)
#define read_lock(l) __read_lock(l)
#define read_unlock(l) __read_unlock(l)
#define write_lock(l) __write_lock(l)
#define write_unlock(l) __write_unlock(l)
#define read_lock_irq(l) __read_lock_irq(l)
#define read_unlock_irq(l) __read_unlock_irq(l)
#define write_lock_irq(l) __write_lock_irq(l)
#define write_unlock_irq(l) __write_unlock_irq(l)
#define read_lock_irqsave(l, flags) ((flags) = __read_lock_irqsave(l))
#define read_unlock_irqrestore(l, flags) __read_unlock_irqrestore((l), (flags))
#define write_lock_irqsave(l, flags) ((flags) = __write_lock_irqsave(l))
#define write_unlock_irqrestore(l, flags) __write_unlock_irqrestore((l), (flags))
#define read_lock_bh(l) __read_lock_bh(l)
#define read_unlock_bh(l) __read_unlock_bh(l)
#define write_lock_bh(l) __write_lock_bh(l)
#define write_unlock_bh(l) __write_unlock_bh(l)
#define read_trylock(l) _raw_read_trylock(l)
#define write_trylock(l) _raw_write_trylock(l)

#define spin_lock_init(l) __spin_lock_init((l), #l)
#define spin_lock(l) __spin_lock(l)
#define spin_unlock(l) __spin_unlock(l)
#define spin_lock_irq(l) __spin_lock_irq(l)
#define spin_unlock_irq(l) __spin_unlock_irq(l)
#define spin_lock_irqsave(l, flags) ((flags) = __spin_lock_irqsave(l))
#define spin_unlock_irqrestore(l, flags) __spin_unlock_irqrestore((l), (flags))
#define spin_trylock(l) _raw_spin_trylock(l)
#define spin_lock_bh(l) __spin_lock_bh(l)
#define spin_unlock_bh(l) __spin_unlock_bh(l)
#define spin_trylock_bh(l) _raw_spin_trylock_bh(l)
#define spin_is_locked(l) ((l)->slock == 0)

// That this context holds the lock, where the analysis cannot see it taken
// (a lock held across a table call, or handed over with a returned
// record): the checking layer verifies it. A reader leaves no trace, so a
// reader-writer lock is asserted for its writer only.
static __always_inline void lock_assert_held(raw_spinlock *lock) ASSERT_CAPABILITY(lock) {
    if (unlikely(lock->slock | spin_owner_other(lock)))
        spinlock_debug_not_held(lock);
}
static __always_inline void lock_assert_held(rwlock_t *lock) ASSERT_CAPABILITY(lock) {
    if (unlikely(lock->owner != current))
        rwlock_debug_not_held(lock);
}

// Only the decrement that may reach 0 leaves the inline path.
static __always_inline int atomic_dec_and_lock(atomic_t *counter, spinlock_t *lock) TRY_ACQUIRE(1, lock)
    NO_THREAD_SAFETY_ANALYSIS {
    return atomic_dec_unless_one(counter) ? 0 : _atomic_dec_and_lock(counter, lock);
}

// Scope guards (xumel/lock_guard.h). irq_spin_guard takes the lock with
// interrupts saved and off, spin_irq_guard with them off and turns them on
// again (spin_lock_irq's pair), bh_spin_guard with softirqs off; the reader
// and writer guards likewise, and read_guard and write_guard are the plain
// forms.
using spin_guard = lock_guard<plain_lock_ops<raw_spinlock, __spin_lock, __spin_unlock>>;
using irq_spin_guard =
    lock_guard<irqsave_lock_ops<raw_spinlock, __spin_lock_irqsave, __spin_unlock_irqrestore>>;
using spin_irq_guard = lock_guard<plain_lock_ops<raw_spinlock, __spin_lock_irq, __spin_unlock_irq>>;
using bh_spin_guard =
    lock_guard<plain_lock_ops<raw_spinlock, __spin_lock_bh, __spin_unlock_bh>>;
// Their hand-over forms (lock_hand).
using spin_hand = lock_hand<plain_lock_ops<raw_spinlock, __spin_lock, __spin_unlock>>;
using irq_spin_hand =
    lock_hand<irqsave_lock_ops<raw_spinlock, __spin_lock_irqsave, __spin_unlock_irqrestore>>;
using read_guard = lock_guard<plain_lock_ops<rwlock_t, __read_lock, __read_unlock, true>>;
using write_guard = lock_guard<plain_lock_ops<rwlock_t, __write_lock, __write_unlock>>;
using write_irq_guard = lock_guard<plain_lock_ops<rwlock_t, __write_lock_irq, __write_unlock_irq>>;
using irq_read_guard = lock_guard<
    irqsave_lock_ops<rwlock_t, __read_lock_irqsave, __read_unlock_irqrestore, true>>;
using irq_write_guard =
    lock_guard<irqsave_lock_ops<rwlock_t, __write_lock_irqsave, __write_unlock_irqrestore>>;
using bh_read_guard =
    lock_guard<plain_lock_ops<rwlock_t, __read_lock_bh, __read_unlock_bh, true>>;
using bh_write_guard =
    lock_guard<plain_lock_ops<rwlock_t, __write_lock_bh, __write_unlock_bh>>;
