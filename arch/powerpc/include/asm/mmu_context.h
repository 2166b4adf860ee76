// Hardware context numbers (the PID register) for address spaces
// (arch/powerpc/mm/mmu_context_nohash.cpp).
#pragma once

#include <asm/reg.h>
#include <xumel/mm_types.h>
#include <xumel/sched.h>
#include <xumel/spinlock.h>

#define MMU_NO_CONTEXT (-1)

// The context numbers' state in one record, so that one base register
// reaches the lock and every field.
struct ctx_numbers {
    spinlock_t lock;      // over the maps and the counts
    unsigned long *stale; // numbers whose TLB entries may be stale here
    unsigned long *map;   // bit set: number in use
    mm_struct **owner;
    unsigned int first, last;
    unsigned int next; // where the round-robin search starts
    unsigned int free_count;
};

extern "C" {
extern ctx_numbers ctx_rec;

void switch_mmu_context(mm_struct *prev, mm_struct *next);
void mmu_context_init(mm_struct *mm);
void mmu_context_destroy(mm_struct *mm);
}

// The lock over the context-number maps, and the numbers whose TLB entries
// may be stale here (bit set).
inline constexpr spinlock_t &ctx_lock = ctx_rec.lock;
inline constexpr unsigned long *&ctx_stale = ctx_rec.stale;

// The record's address made once and kept in a register for its uses.
static inline ctx_numbers *ctx_rec_kept() {
    ctx_numbers *c = &ctx_rec;
    asm("" : "+r"(c));
    return c;
}

// switch_mmu_context's common case inline: an address space that has a
// number whose entries are not stale only loads it, under ctx_lock; one
// without a number (a new one), or whose entries are stale, takes the
// whole assignment. held: the held-lock count.
static inline void switch_mmu_context_inline(mm_struct *prev, mm_struct *next,
                                             u32 *held = &spin_locks_held)
    NO_THREAD_SAFETY_ANALYSIS {
    if (next->context.id != MMU_NO_CONTEXT) {
        ctx_numbers *c = ctx_rec_kept(); // made once for the lock, its release and the map
        spinlock_t *lock = &c->lock;
        spin_acquire_at(lock, held);
        int id = next->context.id; // read again under the lock
        unsigned n = (unsigned)id;
        if (likely(id != MMU_NO_CONTEXT && !(c->stale[n / 32] & (1ul << (n % 32))))) {
            asm volatile("mtspr %0, %1; isync" : : "i"(SPRN_PID), "r"(id) : "memory");
            spin_release_at(lock, held);
            return;
        }
        spin_release_at(lock, held);
    }
    switch_mmu_context(prev, next);
}

// Switching address spaces: the refill walks the directory named in the
// thread's state, so it is stored before the PID changes.
static inline void switch_mm(mm_struct *prev, mm_struct *next, task_struct *tsk,
                             u32 *held = &spin_locks_held) {
    next->cpu_vm_mask |= 1;
    tsk->thread.pgdir = next->page_dir;
    if (prev != next)
        switch_mmu_context_inline(prev, next, held);
}
