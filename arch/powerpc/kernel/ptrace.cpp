// Tracing hooks of the system-call path.
//
// Stand-in until tracing exists: calls go through unchanged.
#include <asm/ptrace.h>

extern "C" long syscall_trace_entry(exception_frame *frame) { return frame->gpr[0]; }
extern "C" void syscall_trace_exit(exception_frame *frame) {}
