// Secure computing in strict mode: a task that asks for it may only read,
// write, exit and return from signal handlers from then on.
#include <asm/thread_info.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/sched.h>
#include <xumel/seccomp.h>
#include <xumel/signal.h>
#include "kernel_internal.h"

// read, write, exit, sigreturn; the list ends at 0.
static const int mode1_syscalls[] = { 3, 4, 1, 172, 0 };

extern "C" long seccomp_mode_get(void) { return current->seccomp_mode; }

// The mode is never cleared.
extern "C" long seccomp_mode_set(unsigned long mode) {
    if (current->seccomp_mode)
        return -EPERM;
    if (mode != 1)
        return -EINVAL;
    current->seccomp_mode = 1;
    ti_flags_set(current_thread_info(), _TIF_SECCOMP);
    return 0;
}

extern "C" void seccomp_strict_filter(int nr) {
    BUG_ON(current->seccomp_mode != 1);
    for (const int *s = mode1_syscalls; *s; s++)
        if (*s == nr)
            return;
    do_exit(SIGKILL); // no signal: the task ends at once
}
