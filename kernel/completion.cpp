// Completions: complete, complete_all, and the waits that take one
// completion each.
#include <xumel/completion.h>
#include <xumel/errno.h>
#include <xumel/spinlock.h>
#include <xumel/export.h>

extern "C" void complete(completion *x) {
    irq_spin_guard g(&x->wait_head.lock);
    x->done_count++;
    wait_queue_wake_walk(&x->wait_head, TASK_NORMAL, 1, WAKE_SYNC, nullptr);
}

// The count is so large that every present and later waiter gets through.
extern "C" void complete_all(completion *x) {
    irq_spin_guard g(&x->wait_head.lock);
    x->done_count += 0x7fffffffu;
    wait_queue_wake_walk(&x->wait_head, TASK_NORMAL, 0, WAKE_SYNC, nullptr);
}

// The caller's interrupt state is kept: these may run with interrupts off.
extern "C" bool completion_done(completion *x) {
    irq_spin_guard g(&x->wait_head.lock);
    return x->done_count != 0;
}
EXPORT_KSYM(completion_done);

extern "C" bool try_wait_for_completion(completion *x) {
    irq_spin_guard g(&x->wait_head.lock);
    if (!x->done_count)
        return false;
    x->done_count--;
    return true;
}
EXPORT_KSYM(try_wait_for_completion);

// Called with the lock held and interrupts off; they are on only while
// the task sleeps.
static long completion_wait(completion *x, long timeout, int state) NO_THREAD_SAFETY_ANALYSIS {
    if (!x->done_count) {
        wait_queue_t wait;
        init_waitqueue_entry(&wait, current);
        wait.wq_flags |= WAIT_EXCLUSIVE;
        list_add_tail(&wait.wq_link, &x->wait_head.waiters);
        do {
            if (sleep_interrupted_by_signal(state, current)) {
                timeout = -ERESTARTSYS;
                break;
            }
            __set_current_state(state);
            spin_unlock_irq(&x->wait_head.lock);
            timeout = schedule_timeout(timeout);
            spin_lock_irq(&x->wait_head.lock);
        } while (!x->done_count && timeout);
        list_del(&wait.wq_link);
        if (!x->done_count)
            return timeout;
    }
    x->done_count--;
    return timeout ? timeout : 1;
}

// Interrupts are switched on for the sleep and left as the caller had them.
static long wait_for_common(completion *x, long timeout, int state) {
    unsigned long flags;
    spin_lock_irqsave(&x->wait_head.lock, flags);
    timeout = completion_wait(x, timeout, state);
    spin_unlock_irqrestore(&x->wait_head.lock, flags);
    return timeout;
}

extern "C" void wait_for_completion(completion *x) {
    wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}

extern "C" long wait_for_completion_timeout(completion *x, long timeout) {
    return wait_for_common(x, timeout, TASK_UNINTERRUPTIBLE);
}

extern "C" int wait_for_completion_interruptible(completion *x) {
    long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE);
    return t == -ERESTARTSYS ? (int)t : 0;
}

extern "C" long wait_for_completion_interruptible_timeout(completion *x, long timeout) {
    return wait_for_common(x, timeout, TASK_INTERRUPTIBLE);
}

extern "C" int wait_for_completion_killable(completion *x) {
    long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE);
    return t == -ERESTARTSYS ? (int)t : 0;
}
EXPORT_KSYM(wait_for_completion_killable);
