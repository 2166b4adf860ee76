// Tracing hooks of the system-call path.
//
// Stand-in until tracing exists: calls go through unchanged but for the
// secure-computing filter.
#include <asm/ptrace.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include <xumel/sched.h>
#include <xumel/seccomp.h>

extern "C" long syscall_trace_entry(exception_frame *frame) {
    if (ti_flags_test(current_thread_info(), _TIF_SECCOMP))
        seccomp_strict_filter((int)frame->gpr[0]);
    return frame->gpr[0];
}
extern "C" void syscall_trace_exit(exception_frame *frame) {}

// The 264 bytes of floating-point state: 32 registers, then the status.
extern "C" unsigned long fpr_copy_to_user(void *to, task_struct *task) {
    static_assert(offsetof(thread_arch_state, fpscr) ==
                  offsetof(thread_arch_state, fpr) + sizeof(((thread_arch_state *)0)->fpr));
    return copy_to_user(to, task->thread.fpr, FPR_STATE_SIZE);
}

extern "C" unsigned long fpr_copy_from_user(task_struct *task, const void *from) {
    return copy_from_user(task->thread.fpr, from, FPR_STATE_SIZE);
}
