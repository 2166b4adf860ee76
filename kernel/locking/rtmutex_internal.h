// rt mutex operations for the scheduler and the priority-inheriting
// futexes: priority queries and changes, and locking on behalf of another
// task (kernel/locking/rtmutex.cpp).
#pragma once

#include <xumel/rtmutex.h>

extern "C" {
// The smaller of the task's normal priority and its top pi waiter's.
int rt_mutex_effective_prio(task_struct *task);
// After the scheduler changed the task's priority: moves the change along
// the chain the task is blocked in.
void rt_mutex_propagate_prio(task_struct *task);
// Recomputes the inherited priority under the task's pi_lock.
void rt_mutex_readjust_prio(task_struct *task);

// A fresh lock held by owner.
void rt_mutex_init_owned(rt_mutex *lock, task_struct *owner);
// The owner gives the lock up without waking anybody.
void rt_mutex_release_owned(rt_mutex *lock, task_struct *owner);
// Queues waiter for task: 1 when the task took the lock at once, 0 when it
// was queued, or the chain walk's error.
int rt_mutex_enqueue_for(rt_mutex *lock, rt_mutex_waiter *waiter, task_struct *task,
                         int detect_deadlock);
// The current task waits out a waiter rt_mutex_enqueue_for queued for it:
// 0, -EINTR, -ETIMEDOUT or -EDEADLK.
int rt_mutex_wait_enqueued(rt_mutex *lock, hrtimer_sleep_record *timeout,
                           rt_mutex_waiter *waiter, int detect_deadlock);
// The task of the first waiter, or null.
task_struct *rt_mutex_top_waiter_task(rt_mutex *lock);
}
