// The record at the base of every 8 KB kernel stack.
#pragma once

#include <asm/page.h>

// thread_flags bits
#define TIF_SYSCALL_TRACE 0
#define TIF_SIGPENDING 1
#define TIF_NEED_RESCHED 2
#define TIF_POLLING_NRFLAG 3
#define TIF_DEBUG_REGS 4
#define TIF_SYSCALL_AUDIT 5
#define TIF_SYSCALL_TRACEPOINT 7
#define TIF_SINGLESTEP 8
#define TIF_MEMDIE 9
#define TIF_SECCOMP 10
#define TIF_RESTOREALL 11
#define TIF_NOERROR 12
#define TIF_NOTIFY_RESUME 13

#define _TIF_SYSCALL_TRACE (1 << TIF_SYSCALL_TRACE)
#define _TIF_SIGPENDING (1 << TIF_SIGPENDING)
#define _TIF_NEED_RESCHED (1 << TIF_NEED_RESCHED)
#define _TIF_POLLING_NRFLAG (1 << TIF_POLLING_NRFLAG)
// The task's debug control word may have internal debug mode on: its system
// calls leave their fast path, which does not switch the control words.
#define _TIF_DEBUG_REGS (1 << TIF_DEBUG_REGS)
#define _TIF_SYSCALL_AUDIT (1 << TIF_SYSCALL_AUDIT)
// The kernel trace toolkit's flag, set on every thread (kernel/sched/debug.cpp).
#define _TIF_KERNEL_TRACE _TIF_SYSCALL_AUDIT
#define _TIF_SYSCALL_TRACEPOINT (1 << TIF_SYSCALL_TRACEPOINT)
#define _TIF_SINGLESTEP (1 << TIF_SINGLESTEP)
#define _TIF_MEMDIE (1 << TIF_MEMDIE)
#define _TIF_SECCOMP (1 << TIF_SECCOMP)
#define _TIF_RESTOREALL (1 << TIF_RESTOREALL)
#define _TIF_NOERROR (1 << TIF_NOERROR)
#define _TIF_NOTIFY_RESUME (1 << TIF_NOTIFY_RESUME)

// Flag groups the system-call entry and exit test (entry_32.S).
// Work on the way in: tracing, auditing, trace points, secure computing.
#define _TIF_SYSCALL_ENTRY_WORK \
    (_TIF_SYSCALL_TRACE | _TIF_SYSCALL_AUDIT | _TIF_SYSCALL_TRACEPOINT | _TIF_SECCOMP)
// The tracing part of the exit, with single-step.
#define _TIF_SYSCALL_TRACE_EXIT (_TIF_SYSCALL_ENTRY_WORK | _TIF_SINGLESTEP)
// Work before returning to user mode: reschedule, signal, notify resume.
#define _TIF_USER_WORK_MASK (_TIF_SIGPENDING | _TIF_NEED_RESCHED | _TIF_NOTIFY_RESUME)
// Anything that takes the exit off its fast path.
#define _TIF_SYSCALL_EXIT_WORK                                                               \
    (_TIF_SYSCALL_TRACE_EXIT | _TIF_USER_WORK_MASK | _TIF_RESTOREALL | _TIF_NOERROR |     \
     _TIF_DEBUG_REGS)

// thread_local_flags bits
#define TLF_NAPPING 0
#define TLF_SLEEPING 1
#define TLF_RESTORE_SIGMASK 2

// Offsets for the assembly files.
#define TI_TASK 0
#define TI_EXEC_DOMAIN 4
#define TI_CPU 8
#define TI_PREEMPT 12
#define TI_RESTART_BLOCK 16
#define TI_LOCAL_FLAGS 56
#define TI_FLAGS 60
#define TI_SIZE 64

#ifndef __ASSEMBLY__
#include <xumel/compiler.h>
#include <xumel/types.h>

struct task_struct;
struct exec_domain;

struct restart_block {
    long (*fn)(restart_block *);
    unsigned long arg[9];
};
static_assert(sizeof(restart_block) == 40);

struct stack_thread_info {
    task_struct *task;
    exec_domain *exec_domain;
    u32 cpu;
    s32 preempt_count;
    restart_block restart;
    u32 thread_local_flags;
    volatile u32 thread_flags;
};
static_assert(offsetof(stack_thread_info, cpu) == TI_CPU);
static_assert(offsetof(stack_thread_info, preempt_count) == TI_PREEMPT);
static_assert(offsetof(stack_thread_info, thread_local_flags) == TI_LOCAL_FLAGS);
static_assert(offsetof(stack_thread_info, thread_flags) == TI_FLAGS);
static_assert(sizeof(stack_thread_info) == TI_SIZE);

// The stack pointer rounded down to its 8 KB stack, in one instruction.
static inline stack_thread_info *current_thread_info() {
    stack_thread_info *ti;
    asm volatile("clrrwi %0,1,%1" : "=r"(ti) : "i"(THREAD_SHIFT));
    return ti;
}

// thread_flags changes only by reservation-based read-modify-write, since
// the exception exits and other code change it at any time.
static inline void ti_flags_set(stack_thread_info *ti, u32 mask) {
    u32 tmp;
    asm volatile("1: lwarx %0,0,%2\n\tor %0,%0,%3\n\tstwcx. %0,0,%2\n\tbne- 1b"
                 : "=&r"(tmp), "+m"(ti->thread_flags)
                 : "r"(&ti->thread_flags), "r"(mask)
                 : "cc", "memory");
}
static inline void ti_flags_clear(stack_thread_info *ti, u32 mask) {
    u32 tmp;
    asm volatile("1: lwarx %0,0,%2\n\tandc %0,%0,%3\n\tstwcx. %0,0,%2\n\tbne- 1b"
                 : "=&r"(tmp), "+m"(ti->thread_flags)
                 : "r"(&ti->thread_flags), "r"(mask)
                 : "cc", "memory");
}
// With interrupts off on this one processor nothing else runs between
// the load and the store: a plain read-modify-write does what the
// reservation would.
static inline void ti_flags_set_irqs_off(stack_thread_info *ti, u32 mask) {
    ti->thread_flags = ti->thread_flags | mask;
}
static inline void ti_flags_clear_irqs_off(stack_thread_info *ti, u32 mask) {
    ti->thread_flags = ti->thread_flags & ~mask;
}
static inline bool ti_flags_test(const stack_thread_info *ti, u32 mask) {
    return ti->thread_flags & mask;
}

// An 8 KB kernel stack with its record at the base.
union thread_stack {
    stack_thread_info info;
    unsigned long stack[THREAD_SIZE / sizeof(unsigned long)];
};
#endif
