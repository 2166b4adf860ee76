// The system call a task is blocked in (lib/syscall.cpp).
#pragma once

struct task_struct;

extern "C" {
// Stores the call number (-1 when the task is not in a system call), up to
// maxargs (at most 6) arguments, the user stack pointer and program counter.
// -EINVAL for maxargs above 6; -EAGAIN when another task is running or has
// no saved frame.
int task_current_syscall(task_struct *target, long *callno, unsigned long args[6],
                         unsigned int maxargs, unsigned long *sp, unsigned long *pc);
}
