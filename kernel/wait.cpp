// Wait queues: heads, wake-ups and interruptible sleep.
#include <xumel/errno.h>
#include <xumel/spinlock.h>
#include <xumel/wait.h>

extern "C" void __init_waitqueue_head(wait_queue_head_t *q, const char *name, lock_class_key *key) {
    __spin_lock_init(&q->lock, name);
    q->task_list.next = q->task_list.prev = &q->task_list;
}

extern "C" void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, void *key) {
    irq_spin_guard g(&q->lock);
    if (!waitqueue_active(q))
        return;
    // Stand-in: nothing queues a waiter until the scheduler exists.
}

// Stand-in until the scheduler exists: there is no way to sleep, so the
// caller is told to try again instead of waiting.
extern "C" int wait_queue_sleep_interruptible(wait_queue_head_t *q) { return -EAGAIN; }
