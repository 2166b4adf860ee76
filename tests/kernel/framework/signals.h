// Signal helpers for the suites: taking what a case left pending, and a
// running task that catches signals instead of dying of them.
#pragma once

#include <xumel/sched_signal.h>
#include <xumel/signal.h>
#include <xumel/string.h>
#include <kernel/signal_internal.h>

// An address the handlers point at; no test task ever returns to user
// mode to run it.
#define TEST_SIGNAL_HANDLER 0x10000000UL

// Takes the running task's lowest pending signal, blocked or not, as
// delivery would under its signal lock; 0 when none is pending.
static inline int take_signal(task_struct *t, siginfo *info) {
    const sigset_t none = {};
    irq_spin_guard g(&t->handlers->siglock);
    return dequeue_signal(t, &none, info);
}

// Every catchable signal of the running task's group has a handler for
// the case; actions, group state and pending signals are put back after.
struct signal_catch_guard {
    k_sigaction saved[_NSIG];
    unsigned flags;
    int exit_code;
    signal_catch_guard() {
        task_struct *me = current;
        irq_spin_guard g(&me->handlers->siglock);
        memcpy(saved, me->handlers->action, sizeof(saved));
        flags = me->group_sig->flags;
        exit_code = me->group_sig->group_exit_code;
        for (int sig = 1; sig <= _NSIG; sig++)
            if (!sig_kernel_only(sig))
                me->handlers->action[sig - 1] = { TEST_SIGNAL_HANDLER, 0, 0, {} };
    }
    ~signal_catch_guard() {
        task_struct *me = current;
        irq_spin_guard g(&me->handlers->siglock);
        memcpy(me->handlers->action, saved, sizeof(saved));
        me->group_sig->flags = flags;
        me->group_sig->group_exit_code = exit_code;
        task_flush_signals_locked(me);
    }
};
