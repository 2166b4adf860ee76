// Tracing hooks of the system-call path.
//
// Stand-in until tracing exists: calls go through unchanged but for the
// secure-computing filter.
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <xumel/seccomp.h>

extern "C" long syscall_trace_entry(exception_frame *frame) {
    if (ti_flags_test(current_thread_info(), _TIF_SECCOMP))
        seccomp_strict_filter((int)frame->gpr[0]);
    return frame->gpr[0];
}
extern "C" void syscall_trace_exit(exception_frame *frame) {}
