// Wait queues: tasks sleeping until a condition holds (kernel/wait.cpp).
#pragma once

#include <xumel/errno.h>
#include <xumel/sched.h>
#include <xumel/spinlock.h>
#include <xumel/types.h>

struct lock_class_key;

struct wait_queue_head_t {
    spinlock_t lock;
    list_head task_list;
};

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) \
    { __SPIN_LOCK_UNLOCKED(name.lock), { &(name).task_list, &(name).task_list } }
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

extern "C" {
void __init_waitqueue_head(wait_queue_head_t *q, const char *name, lock_class_key *key);
// Wakes the waiters whose state matches mode; nr_exclusive of the exclusive ones.
void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key);
// Puts the current task to sleep on q until it is woken; -ERESTARTSYS when
// a signal ended the sleep.
int wait_queue_sleep_interruptible(wait_queue_head_t *q);
}

#define init_waitqueue_head(q) __init_waitqueue_head((q), #q, nullptr)
#define wake_up_interruptible(q) __wake_up((q), TASK_INTERRUPTIBLE, 1, nullptr)

static inline bool waitqueue_active(const wait_queue_head_t *q) {
    return q->task_list.next != &q->task_list;
}

template <typename Cond>
static inline int __wait_event_interruptible(wait_queue_head_t *q, Cond cond) {
    while (!cond()) {
        int ret = wait_queue_sleep_interruptible(q);
        if (ret)
            return ret;
    }
    return 0;
}

// Sleeps interruptibly on wq until condition holds: 0, or -ERESTARTSYS.
#define wait_event_interruptible(wq, condition) \
    __wait_event_interruptible(&(wq), [&]() -> bool { return (condition); })
