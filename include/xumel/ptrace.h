// Tracing another task through the ptrace requests: the generic requests
// and the stop of a traced task (kernel/ptrace.cpp), the processor's
// register requests (arch/powerpc/kernel/ptrace.cpp).
#pragma once

#include <xumel/types.h>

struct exception_frame;
struct task_struct;

// trace_flags bits of the classic tracer, which stops its tracee itself at
// system-call entry and exit. The ptrace engine marks its tracees with
// PT_UTRACED instead and reports system calls through its callbacks.
#define PT_PTRACED 0x1
#define PT_TRACESYSGOOD 0x4
#define PT_UTRACED 0x1000

// Modes of the access test: inspecting a task, or attaching to it.
#define PTRACE_MODE_READ 1
#define PTRACE_MODE_ATTACH 2

// utrace_events bits of the system-call reports.
#define UTRACE_EVENT_SYSCALL_ENTRY (1UL << 6)
#define UTRACE_EVENT_SYSCALL_EXIT (1UL << 7)

// The processor's requests.
enum : long {
    PTRACE_PEEKUSR = 3,
    PTRACE_POKEUSR = 6,
    PTRACE_GETREGS = 12,
    PTRACE_SETREGS = 13,
    PTRACE_GETFPREGS = 14,
    PTRACE_SETFPREGS = 15,
    PTRACE_GETEVRREGS = 20,
    PTRACE_SETEVRREGS = 21,
    PTRACE_GET_DEBUGREG = 25,
    PTRACE_SET_DEBUGREG = 26,
    PPC_PTRACE_SETFPREGS = 150,
    PPC_PTRACE_GETFPREGS = 151,
    PPC_PTRACE_SETREGS = 152,
    PPC_PTRACE_GETREGS = 153,
};

extern "C" {
// Whether the caller may inspect (mode 1) or attach to (mode 2) task
// (kernel/ptrace.cpp).
bool ptrace_access_allowed(task_struct *task, unsigned int mode);

long ptrace_request_generic(task_struct *child, long request, long addr, long data);
// Stops the current task for its tracer with SIGTRAP (5) or SIGTRAP | 0x80.
void ptrace_trap_notify(int code);

// The tracing engines' system-call reports; entry's true aborts the call.
bool utrace_report_syscall_entry(exception_frame *frame);
void utrace_report_syscall_exit(exception_frame *frame);
}
