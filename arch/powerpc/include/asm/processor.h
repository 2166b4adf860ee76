// Per-task processor state (thread_arch_state), the lazy SPE owner and the
// architecture's task, stack and cache operations (arch/powerpc/kernel/
// process.cpp, switch_32.S, misc_32.S).
#pragma once

// The third word of an exception frame holds this marker ("regs"), so stack
// walkers can tell exception frames from call frames.
#define EXC_FRAME_MARKER 0x72656773

#define THREAD_ARCH_STATE_SIZE 456

#ifndef __ASSEMBLY__
#include <asm/current.h>
#include <xumel/compiler.h>
#include <xumel/types.h>

struct exception_frame;
struct task_struct;
struct mm_struct;

struct thread_arch_state {
    unsigned long ksp;          // kernel stack pointer saved at a switch
    unsigned long ksp_limit;    // lowest safe kernel stack address
    exception_frame *regs;      // user frame; none for kernel threads
    unsigned long addr_limit;   // highest address user-memory accesses may touch
    void *pgdir;                // page directory the TLB-miss handlers walk
    unsigned long dbcr0;        // debug control 0 of the task
    unsigned long dbcr1;
    u64 fpr[32];                // for the floating-point emulator
    u64 fpscr;
    u32 fpexc_mode;             // prctl floating-point exception mode
    u32 align_ctl;              // prctl unaligned-access control
    u32 evr[32];                // SPE upper register halves
    u64 acc;                    // SPE accumulator, reached from evr by a doubleword's offset
    unsigned long dabr;         // data breakpoint address, 0 = none
    u32 spefscr;                // SPE status and control
    u32 used_spe;
};
static_assert(sizeof(thread_arch_state) == THREAD_ARCH_STATE_SIZE);
static_assert(offsetof(thread_arch_state, addr_limit) == 12);
static_assert(offsetof(thread_arch_state, fpr) == 32);
static_assert(offsetof(thread_arch_state, evr) == 304);
static_assert(offsetof(thread_arch_state, acc) == offsetof(thread_arch_state, evr) + 128);
static_assert(offsetof(thread_arch_state, fpr) % 16 == 0 && offsetof(thread_arch_state, evr) % 16 == 0);

extern "C" {
// The task whose SPE upper halves and accumulator are live in the registers.
extern task_struct *spe_owner_task;

void start_thread(exception_frame *regs, unsigned long nip, unsigned long sp);
int kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);
int kernel_exec_syscall(const char *path, const char *const argv[], const char *const envp[]);

void thread_flush_state_before_copy(void);
void thread_flush_on_exec(void);

void giveup_spe(task_struct *tsk);
void giveup_fpu(task_struct *tsk);
void enable_kernel_spe(void);
void enable_kernel_fp(void);

// The running task's SPE registers given up unsaved, if it owns them.
static inline void spe_forget_current(void) {
    if (spe_owner_task == get_current())
        spe_owner_task = nullptr;
}
// In line at the exit and the reap: an exiting task's SPE state is
// dropped, and a reaped task's architecture state needs no release.
static inline void thread_exit_release_fpu_owner(void) { spe_forget_current(); }
static inline void thread_release_arch_noop(task_struct *dead) {}

int data_breakpoint_set(unsigned long dabr);

int prctl_fp_exception_mode_set(task_struct *tsk, unsigned int val);
int prctl_fp_exception_mode_get(task_struct *tsk, unsigned long adr);
int prctl_endian_set(task_struct *tsk, unsigned int val);
int prctl_endian_get(task_struct *tsk, unsigned long adr);
int prctl_unaligned_mode_set(task_struct *tsk, unsigned int val);
int prctl_unaligned_mode_get(task_struct *tsk, unsigned long adr);

// The floating-point state of a task to and from user memory
// (arch/powerpc/kernel/ptrace.cpp): bytes not copied.
#define FPR_STATE_SIZE 264

int validate_sp(unsigned long sp, task_struct *p, unsigned long nbytes);
unsigned long task_wchan_address(task_struct *p);
void stack_trace_print(task_struct *tsk, unsigned long sp);
void show_regs(exception_frame *regs);
// The return addresses of up to 33 user stack frames, on one line.
void user_stack_backtrace_print(exception_frame *regs);

unsigned long elf_dyn_base_randomize(unsigned long base);
unsigned long heap_break_randomize(mm_struct *mm);

void flush_instruction_cache(void);
void flush_dcache_range(unsigned long start, unsigned long stop);
void invalidate_dcache_range(unsigned long start, unsigned long stop);
void clear_pages(void *page, int order);
void copy_page(void *to, const void *from);
// The first keep bytes of from (keep below a page) to the page at to, the
// rest of it zeroed.
void copy_page_head(void *to, const void *from, unsigned long keep);
}

static inline void cpu_relax() { asm volatile("" ::: "memory"); }
#endif
