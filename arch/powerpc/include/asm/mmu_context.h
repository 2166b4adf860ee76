// Hardware context numbers (the PID register) for address spaces
// (arch/powerpc/mm/mmu_context_nohash.cpp).
#pragma once

#include <xumel/mm_types.h>
#include <xumel/sched.h>

#define MMU_NO_CONTEXT (-1)

extern "C" {
void switch_mmu_context(mm_struct *prev, mm_struct *next);
void mmu_context_init(mm_struct *mm);
void mmu_context_destroy(mm_struct *mm);
void mmu_context_maps_init(void);
}

// Switching address spaces: the refill walks the directory named in the
// thread's state, so it is stored before the PID changes.
static inline void switch_mm(mm_struct *prev, mm_struct *next, task_struct *tsk) {
    next->cpu_vm_mask |= 1;
    tsk->thread.pgdir = next->page_dir;
    if (prev != next)
        switch_mmu_context(prev, next);
}
