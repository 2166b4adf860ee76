// The system call a task is in, read from its saved exception frame (for
// /proc's syscall file).
#include <asm/ptrace.h>
#include <xumel/errno.h>
#include <xumel/sched.h>
#include <xumel/task_syscall.h>

#define SYSCALL_VECTOR 0xc00

static int collect_syscall(task_struct *target, long *callno, unsigned long args[6],
                           unsigned int maxargs, unsigned long *sp, unsigned long *pc) {
    const exception_frame *regs = target->thread.regs;
    if (!regs)
        return -EAGAIN;
    *sp = regs->gpr[1];
    *pc = regs->nip;
    *callno = frame_vector(regs) == SYSCALL_VECTOR ? (long)regs->gpr[0] : -1L;
    if (*callno != -1L)
        for (unsigned int i = 0; i < maxargs; i++)
            args[i] = regs->gpr[3 + i];
    return 0;
}

// Another task must be stopped (not running) for its frame to hold still.
extern "C" int task_current_syscall(task_struct *target, long *callno, unsigned long args[6],
                                    unsigned int maxargs, unsigned long *sp, unsigned long *pc) {
    if (maxargs > 6)
        return -EINVAL;
    if (target != current && target->state == TASK_RUNNING)
        return -EAGAIN;
    return collect_syscall(target, callno, args, maxargs, sp, pc);
}
