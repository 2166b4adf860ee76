// process.cpp's functions that only the rest of arch/powerpc calls.
#pragma once

#include <asm/processor.h>
#include <xumel/sched.h>

// Internal debug mode goes on in t's debug control word.
static inline void thread_debug_regs_mark(task_struct *t) {
    ti_flags_set(task_stack_info(t), _TIF_DEBUG_REGS);
}

extern "C" {
// The switch from a C caller, interrupts in any state; the scheduler's is
// thread_switch_inline (asm/switch_to.h). prev must be current: the leaving
// task's state is saved through r2.
task_struct *thread_switch_to(task_struct *prev, task_struct *next);

void spe_unavailable_kernel(exception_frame *regs);

void lazy_state_discard(void);

void flush_spe_to_thread(task_struct *tsk);

void flush_fp_to_thread(task_struct *tsk);

void data_breakpoint_hit(exception_frame *regs, unsigned long address, unsigned long error_code);

void dcache_icache_page_flush(void *page);
}

extern "C" {
// A new task's register record, which its first switch returns through;
// fork makes it by the same body in line (asm/copy_thread.h).
int copy_thread(unsigned long clone_flags, unsigned long usp, unsigned long unused,
                task_struct *p, exception_frame *regs);
// Where a new task's first switch returns to (entry_32.S).
void fork_child_return(void);
// The SPE-unavailable vector's handler, and its kernel-mode report.
void spe_lazy_load(exception_frame *regs);
// The vector's two roads (switch_32.S): the owner switch of its own from
// user mode, and the ordinary prologue that calls spe_lazy_load.
void spe_user_switch(void);
void spe_unavailable_full(void);
// giveup_spe of the running task, its saved user state holding SPE.
void giveup_spe_live(task_struct *tsk);
}
