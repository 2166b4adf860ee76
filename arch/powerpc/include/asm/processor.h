// Per-task processor state kept across switches.
#pragma once

#ifndef __ASSEMBLY__
#include <xumel/types.h>

struct exception_frame;

// Grows with the context-switch code; the fields here are those the entry
// code and the early start-up already use.
struct thread_arch_state {
    unsigned long ksp;          // saved kernel stack pointer
    unsigned long ksp_limit;    // lowest valid kernel stack address
    exception_frame *regs;      // user frame, when the task came from user mode
    void *pgdir;                // page directory the TLB-miss handlers walk
    unsigned long dbcr0;        // debug control 0 of the task
};

// Prints the registers of a frame (arch/powerpc/kernel/process.cpp).
extern "C" void show_regs(exception_frame *regs);

static inline void cpu_relax() { asm volatile("" ::: "memory"); }
#endif
