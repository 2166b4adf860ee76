// Kernel threads: created stopped, started with wake_up_process, told to
// end with kthread_stop (kernel/kthread.cpp).
#pragma once

#include <xumel/compiler.h>
#include <xumel/sched.h>

extern "C" {
// A new kernel thread that runs fn(data) once woken, named by the format;
// an error value in the pointer when it could not be made.
__printf(3, 4) task_struct *kthread_create(int (*fn)(void *data), void *data,
                                           const char *namefmt, ...);
void kthread_bind(task_struct *p, unsigned int cpu);
// Tells the thread to end, wakes it and waits until it has; fn's result,
// or -EINTR when the thread was stopped before it ever ran.
int kthread_stop(task_struct *p);
// True in a kernel thread that kthread_stop has told to end.
int kthread_should_stop(void);
// The end of the running kernel thread (do_exit): its result for
// kthread_stop.
void kthread_exit_record(int result);
// The last reference to a task is gone: a kernel thread's record and stack
// are given back (true); other tasks are left to whoever made them.
bool kthread_record_free(task_struct *p);
}
