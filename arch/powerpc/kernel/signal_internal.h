// signal.cpp's functions that only the rest of arch/powerpc calls.
#pragma once

#include <asm/sigframe.h>

extern "C" {
// The user work of the return path: signals, then the resume notice.
void resume_work_run(exception_frame *frame, unsigned long flags);

// 1 when a handler frame was built.
int signal_deliver_pending(exception_frame *frame);

long sys_sigreturn(long, long, long, long, long, long, exception_frame *regs);

long sys_rt_sigreturn(long, long, long, long, long, long, exception_frame *regs);

long sys_swapcontext(ucontext *old_ctx, ucontext *new_ctx, long ctx_size, long, long, long,
                     exception_frame *regs);

long sys_debug_setcontext(ucontext *ctx, long ndbg, sig_dbg_op *dbg, long, long, long,
                          exception_frame *regs);

long sys_sigaction(int sig, const void *act, void *oact);

long sys_sigsuspend(unsigned long mask);

long sys_sigaltstack(const stack_t *uss, stack_t *uoss, long, long, long, long,
                     exception_frame *regs);
}

extern "C" {
// The register-saving entry of swapcontext (entry_32.S).
long ppc_swapcontext(ucontext *old_ctx, ucontext *new_ctx, long ctx_size);
}
