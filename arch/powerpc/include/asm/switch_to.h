// The scheduler's register switch (arch/powerpc/kernel/switch_32.S): it
// keeps r13-r31 with one store-multiple and one load-multiple, so the
// calling function keeps its values in r14-r31 across the switch.
#pragma once

#include <asm/keeping_call.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <xumel/sched.h>

// __thread_switch: the volatile registers and the volatile condition fields
// are lost. The saved fields (cr2-cr4) ride across it in r31, which the
// switch keeps, so the caller's frame need not hold CR. External interrupts
// are off.
// prev is the running task, r2: the switch saves its state from r2. The
// task switched from comes back in r5, for thread_switch_to's callers; the
// scheduler's incoming half does not read it.
static inline task_struct *thread_switch_asm(task_struct *prev, task_struct *next) {
    register task_struct *r5 asm("r5");
    register thread_arch_state *r4 asm("r4") = &next->thread;
    register unsigned long cr asm("r31");
    asm volatile("mfcr %2\n\tbl __thread_switch\n\tmtcrf 0x38, %2"
                 : "=r"(r5), "+r"(r4), "=&r"(cr)
                 :
                 : "r0", "r3", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "lr", "ctr", "xer",
                   "cr0", "cr1", "cr5", "cr6", "cr7", "memory");
    return r5;
}

// The switch's own steps before the registers: the lazy SPE hand-back and
// the breakpoint. The address space was switched by the caller
// (switch_mm); the TLB-miss handlers follow next's page directory through
// SPRG3.
static inline task_struct *thread_switch_inline(task_struct *prev, task_struct *next) {
    // Its SPE state is still in the registers: no trap needed. The owner
    // is read past the user-frame test (a volatile read: the compiler
    // would load it first, for kernel threads too).
    exception_frame *regs = next->thread.regs;
    if (regs && next == *(task_struct *volatile *)&spe_owner_task)
        regs->msr |= MSR_SPE;
    if (unlikely(next->thread.dabr))
        keeping_call(data_breakpoint_set, next->thread.dabr);
    return thread_switch_asm(prev, next);
}
