// A new task's register record, which its first switch returns through
// (copy_thread), in line for fork, which makes one every call;
// arch/powerpc/kernel/process.cpp exports the same body.
#pragma once

#include <asm/copy_words.h>
#include <asm/lines_clear.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <xumel/printk.h>
#include <xumel/sched.h>

extern "C" void fork_child_return(void);

static __always_inline int copy_thread_inline(unsigned long clone_flags, unsigned long usp,
                                              task_struct *p, exception_frame *regs) {
    // The clone flag that gives the child its thread pointer.
    constexpr unsigned long clone_settls = 0x00080000;
    if (!frame_is_full(regs))
        printk(KERN_CRIT "%s: partial register set\n", "copy_thread");
    unsigned long base = (unsigned long)p->stack;
    unsigned long top = base + THREAD_SIZE;
    exception_frame *childregs = (exception_frame *)(top - sizeof(exception_frame));
    // The register record by load-multiple and store-multiple pairs in line.
    copy_record<sizeof(exception_frame) - offsetof(exception_frame, gpr)>(childregs->gpr,
                                                                          regs->gpr);
    childregs->backchain = 0;
    childregs->header[1] = 0;
    if (user_mode(regs)) {
        // The frame the child returns to user mode through.
        childregs->header[0] = EXC_FRAME_MARKER;
        childregs->gpr[1] = usp;
        p->thread.regs = childregs;
        if (clone_flags & clone_settls)
            childregs->gpr[2] = childregs->gpr[6];
    } else {
        // A kernel thread runs on top of this frame once it has returned
        // through it: no marker, or its own frames would pass for one.
        childregs->header[0] = 0;
        childregs->gpr[1] = top;
        childregs->gpr[2] = (u32)(unsigned long)p;
        p->thread.regs = nullptr;
    }
    childregs->gpr[3] = 0;
    // The first switch to the child returns through the record's LR save
    // word, as a switch to a sleeping task through its caller's frame's.
    childregs->lr_save = (u32)(unsigned long)fork_child_return;
    p->thread.ksp = (unsigned long)childregs;
    p->thread.ksp_limit = base + sizeof(stack_thread_info);
    return 0;
}
