// ptrace.cpp's functions that only the rest of arch/powerpc calls.
#pragma once

#include <asm/processor.h>
#include <xumel/ptrace.h>

extern "C" {
unsigned long fpr_copy_to_user(void *to, task_struct *task);

unsigned long fpr_copy_from_user(task_struct *task, const void *from);
}

// The processor's requests, its registers and its stepping for the tracer.
extern "C" {
long arch_ptrace(task_struct *child, long request, long addr, long data);
// A register of a task's user frame by its word number; 0 or -EIO.
unsigned long ptrace_get_reg(task_struct *task, int regno);
int ptrace_put_reg(task_struct *task, int regno, unsigned long data);
void ptrace_step_enable_instruction(task_struct *task);
void ptrace_step_enable_branch(task_struct *task);
void ptrace_step_disable(task_struct *task);
void ptrace_disable(task_struct *task);
int ptrace_debugreg_set(task_struct *task, unsigned long addr, unsigned long data);
// The system-call path's hooks for traced and secure-computing tasks.
long syscall_trace_entry(exception_frame *frame);
void syscall_trace_exit(exception_frame *frame);
}
