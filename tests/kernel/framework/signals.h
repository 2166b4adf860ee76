// Takes the lowest pending signal of a task, blocked or not, as delivery
// would under the task's signal lock; 0 when none is pending.
#pragma once

#include <xumel/sched_signal.h>
#include <xumel/signal.h>

static inline int take_signal(task_struct *t, siginfo *info) {
    const sigset_t none = {};
    irq_spin_guard g(&t->handlers->siglock);
    return dequeue_signal(t, &none, info);
}
