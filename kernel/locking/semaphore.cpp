// Counting semaphores: down in its four sleeping forms, down_trylock and
// up, which hands a released unit straight to the oldest waiter.
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/list.h>
#include <xumel/semaphore.h>
#include <xumel/wait.h>

// Tasks sleep on a first-come queue of waiters that live on their own stacks. A down takes a unit
// from the count or, at zero, queues; up raises the count only when the queue is empty. So the
// count stays zero while anyone waits, and a newcomer cannot overtake the queue.
struct semaphore_waiter {
    list_head list;
    task_struct *task;
    bool up; // up handed this waiter a unit
};

// Lock held, interrupts off; they are on only while the task sleeps.
static int __down_common(semaphore *sem, long state, long timeout) NO_THREAD_SAFETY_ANALYSIS {
    semaphore_waiter waiter;
    list_add_tail(&waiter.list, &sem->wait_list);
    waiter.task = current;
    waiter.up = false;
    for (;;) {
        if (sleep_interrupted_by_signal(state, current))
            goto interrupted;
        if (timeout <= 0)
            goto timed_out;
        // Set before the lock is dropped, so a wake-up that comes between the unlock and the sleep
        // is not lost.
        __set_current_state(state);
        spin_unlock_irq(&sem->lock);
        timeout = schedule_timeout(timeout);
        spin_lock_irq(&sem->lock);
        // Tested before the signal and timeout checks, so a granted unit wins over both; up has
        // already unlinked the waiter.
        if (waiter.up)
            return 0;
    }
timed_out:
    list_del(&waiter.list);
    return -ETIME;
interrupted:
    list_del(&waiter.list);
    return -EINTR;
}

static int down_common(semaphore *sem, long state, long timeout) {
    unsigned long flags;
    int ret = 0;
    spin_lock_irqsave(&sem->lock, flags);
    if (sem->count)
        sem->count--;
    else
        ret = __down_common(sem, state, timeout);
    spin_unlock_irqrestore(&sem->lock, flags);
    return ret;
}

extern "C" void down(semaphore *sem) {
    down_common(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}
EXPORT_KSYM(down);
extern "C" int down_interruptible(semaphore *sem) {
    return down_common(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}
EXPORT_KSYM(down_interruptible);
extern "C" int down_killable(semaphore *sem) {
    return down_common(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT);
}
EXPORT_KSYM(down_killable);
extern "C" int down_timeout(semaphore *sem, long timeout) {
    return down_common(sem, TASK_UNINTERRUPTIBLE, timeout);
}
EXPORT_KSYM(down_timeout);

extern "C" int down_trylock(semaphore *sem) {
    irq_spin_guard g(&sem->lock);
    // Count 0 gives -1 and returns 1 for failure; count 1 stores 0 and returns 0 for success.
    s32 count = (s32)sem->count - 1;
    if (count < 0)
        return 1;
    sem->count = (u32)count;
    return 0;
}
EXPORT_KSYM(down_trylock);

extern "C" void up(semaphore *sem) {
    irq_spin_guard g(&sem->lock);
    if (list_empty(&sem->wait_list)) {
        sem->count++;
        return;
    }
    semaphore_waiter *w = list_entry(sem->wait_list.next, semaphore_waiter, list);
    list_del(&w->list);
    w->up = true;
    // The lock is still held, so the waiter cannot return and end the life of w before this call
    // is done.
    wake_up_process(w->task);
}
EXPORT_KSYM(up);
