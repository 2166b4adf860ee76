// Kernel threads: created asleep through "kthreadd", started with
// wake_up_process, told to end with kthread_stop (kernel/kthread.cpp).
#pragma once

#include <xumel/compiler.h>
#include <xumel/completion.h>
#include <xumel/sched.h>

// On a kernel thread's stack for its whole life; the task's vfork_wait
// points at exited.
struct kthread_stop_record {
    volatile int should_stop;
    completion exited;
};

// kthread_should_stop in line, for the loops of threads that wake often.
static inline bool kthread_should_stop_inline() {
    completion *c = current->vfork_wait;
    return c && container_of(c, kthread_stop_record, exited)->should_stop;
}

extern "C" {
// The creator of every kernel thread, started by the boot task.
extern task_struct *kthreadd_task;
int kthreadd(void *unused);

// A new kernel thread that runs fn(data) once woken, named by the format;
// an error value in the pointer when it could not be made.
__printf(3, 4) task_struct *kthread_create(int (*fn)(void *data), void *data,
                                           const char *namefmt, ...);
void kthread_bind(task_struct *p, unsigned int cpu);
// Tells the thread to end, wakes it and waits until it has; fn's result,
// or -EINTR when the thread was stopped before it ever ran. The caller
// must know the thread has not been released yet (a thread that may end
// on its own is held with get_task_struct).
int kthread_stop(task_struct *p);
// True in a kernel thread that kthread_stop has told to end.
int kthread_should_stop(void);
}
