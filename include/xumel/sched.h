// The task record and the current task.
#pragma once

#include <asm/processor.h>
#include <asm/thread_info.h>
#include <xumel/types.h>

#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 2
#define TASK_UNINTERRUPTIBLE 4
#define TASK_KILLABLE_FLAG 0x100
#define TASK_COMM_LEN 16

typedef int pid_t;

// Grows with the scheduler; holds what start-up and the log need now.
struct task_struct {
    volatile long state;
    void *stack;
    atomic_t usage;
    unsigned int flags;
    pid_t pid;
    pid_t tgid;
    char comm[TASK_COMM_LEN];
    unsigned long addr_limit; // highest address user-copy routines may touch
    thread_arch_state thread;
};

extern "C" {
extern task_struct init_task;
extern thread_stack init_stack_area;
int _cond_resched(void);
void touch_softlockup_watchdog(void);
}

#define cond_resched() _cond_resched()

// General register 2 holds the running task.
static inline task_struct *get_current() {
    task_struct *t;
    asm("mr %0,2" : "=r"(t));
    return t;
}
#define current get_current()
