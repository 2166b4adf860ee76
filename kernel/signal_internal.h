// What the signal files share: queue-entry release, the side effects of
// posting a signal, and the parent's waiters.
#pragma once

#include <xumel/jiffies.h>
#include <xumel/sched_signal.h>
#include <xumel/signal.h>
#include <xumel/slab.h>
#include <xumel/slab_fast.h>
#include <xumel/user.h>
#include "pid_internal.h"

// Calls this directory's files make of each other, beside those of <xumel/signal.h>.
extern "C" {
sigqueue *sigqueue_charge_alloc(int sig, task_struct *t, unsigned gfp, int override_limit);
void sigqueue_uncharge_free(sigqueue *q);
void sigqueue_release_dequeued(sigqueue *q);
void task_release_sigqueues(task_struct *t);
int sigqueue_send(sigqueue *q, task_struct *t, int group);
int signal_queue_to_task(int sig, siginfo *info, task_struct *t, int group);
int signal_send_thread_locked(int sig, siginfo *info, task_struct *t);
int signal_permission_check(int sig, siginfo *info, task_struct *t);
int signal_send_group_checked(int sig, siginfo *info, task_struct *t);
int signal_kill_pid_info(int sig, siginfo *info, pid *pid);
int kill_proc_info(int sig, siginfo *info, pid_t nr);
int signal_send_pgrp_locked(int sig, siginfo *info, pid *pgrp);
int signal_send_to_thread_id(pid_t tgid, pid_t pid, int sig, siginfo *info);
void sigpending_flush(sigpending *pending);
void task_flush_signals_locked(task_struct *t);
void task_ignore_all_signals(task_struct *t);
int sigpending_remove_mask(unsigned long mask, sigpending *pending);
int sigpending_remove_set(const sigset_t *set, sigpending *pending);
void task_drop_timer_signals(void);
void task_signal_wake(task_struct *t, int resume);
void task_recalc_sigpending_wake(task_struct *t);
int signal_group_stop_participate(int signr);
void signal_notify_parent_jobctl(task_struct *t, int why);
int signal_notify_parent_exit(task_struct *t, int sig);
void task_signals_exit(task_struct *t);
}


// Tracing-engine event bits tested by the signal code.
#define UTRACE_EVENT_SIGNAL_IGN (1UL << 9)
#define UTRACE_EVENT_SIGNAL_TERM (1UL << 11)
#define UTRACE_EVENT_SIGNAL_CORE (1UL << 12)
#define UTRACE_EVENT_JCTL (1UL << 13)

// sigqueue_release_dequeued in line for an entry of its own taken by a
// task that keeps no spare.
static inline void sigqueue_release_inline(sigqueue *q) {
    if (q->flags & SIGQUEUE_PREALLOC)
        return;
    if (unlikely(rt_prio(current->prio_normal))) {
        sigqueue_release_dequeued(q);
        return;
    }
    // Loaded once: the count's atomic step would have it loaded again.
    uid_account *user = q->user;
    atomic_dec(&user->sigpending);
    uid_account_put_inline(user);
    kmem_cache_free_fast(sigqueue_cachep, q);
}

// Zeroes the first 32 bytes of a record whose code will be 0 or above: all
// that siginfo_copy takes of it.
static inline void siginfo_clear_head(siginfo *info) {
    struct head { int w[8]; };
    *(head *)info = {};
}

// Copies a record: all 128 bytes for user codes, else the first 32.
static inline void siginfo_copy(siginfo *to, const siginfo *from) {
    if (from->si_code < 0) {
        __builtin_memcpy(to, from, sizeof(*to));
        return;
    }
    // The eight words by one load-multiple and one store-multiple.
    struct head { int w[8]; };
    asm("lmw 24, 0(%2)\n\tstmw 24, 0(%1)"
        : "=m"(*(head *)to)
        : "b"(to), "b"(from), "m"(*(const head *)from)
        : "r24", "r25", "r26", "r27", "r28", "r29", "r30", "r31");
}

extern "C" {
// True when sig posted to t would be dropped at once.
bool signal_ignored(task_struct *t, int sig);
}

static inline bool has_pending(const sigpending *p, const sigset_t *blocked) {
    return (p->signal.sig[0] & ~blocked->sig[0]) | (p->signal.sig[1] & ~blocked->sig[1]);
}

// Whether a stop is in progress or a signal is pending and not blocked.
static __always_inline bool sigpending_due(task_struct *t) {
    // The two sets joined first: one test of what neither blocks.
    const sigset_t *b = &t->blocked_mask, *p = &t->private_pending.signal,
                   *s = &t->group_sig->shared_pending.signal;
    unsigned long open = ((p->sig[0] | s->sig[0]) & ~b->sig[0]) |
                         ((p->sig[1] | s->sig[1]) & ~b->sig[1]);
    return t->group_sig->group_stop_count > 0 || open;
}

// Sets t's signal-pending flag when a stop is in progress or a signal is
// pending and not blocked; true then.
static inline bool recalc_sigpending_tsk(task_struct *t) {
    if (sigpending_due(t)) {
        ti_flags_set(task_stack_info(t), _TIF_SIGPENDING);
        return true;
    }
    return false;
}

// Whether a signal sent to t now would be dropped (signal_ignored), in
// line for the send and the parent's exit report.
static __always_inline bool signal_ignored_inline(task_struct *t, int sig) {
    unsigned long h = t->handlers->action[sig - 1].sa_handler;
    // A handler takes it, blocked or not.
    if (likely(h > SIG_IGN))
        return false;
    // Blocked signals are kept: the mask may change before delivery.
    if (sigismember(&t->blocked_mask, sig) || sigismember(&t->prev_blocked_mask, sig))
        return false;
    bool ignored = h == SIG_IGN ||
                   (t->group_sig->flags & GSF_UNKILLABLE) || sig_kernel_ignore(sig);
    return ignored && !(t->utrace_events & UTRACE_EVENT_SIGNAL_IGN);
}

// recalc_sigpending inline: the caller's flag is set or cleared.
static inline void recalc_sigpending_self(void) {
    task_struct *me = current;
    if (!recalc_sigpending_tsk(me))
        ti_flags_clear(task_stack_info(me), _TIF_SIGPENDING);
}

// The same with interrupts off (the fork's, under the task-list lock), in
// line: the flag's changes by plain read-modify-writes; true when it is set.
static __always_inline bool recalc_sigpending_self_irqs_off(void) {
    task_struct *me = current;
    stack_thread_info *ti = task_stack_info(me);
    if (unlikely(sigpending_due(me))) {
        ti->thread_flags = ti->thread_flags | _TIF_SIGPENDING;
        return true;
    }
    ti_flags_clear_irqs_off(ti, _TIF_SIGPENDING);
    return false;
}

// The same after a change of the blocked set, where the flag is mostly
// clear already: it is tested before the reservation (a sender that sets
// it after the test is right to).
static inline void recalc_sigpending_mask_changed(void) {
    task_struct *me = current;
    if (!recalc_sigpending_tsk(me)) {
        stack_thread_info *ti = current_thread_info();
        if (ti_flags_test(ti, _TIF_SIGPENDING))
            ti_flags_clear(ti, _TIF_SIGPENDING);
    }
}

static inline bool task_is_stopped_or_traced(const task_struct *t) {
    return t->run_state & (RS_STOPPED | RS_TRACED);
}

static inline bool sig_handler_user(const task_struct *t, int sig) {
    unsigned long h = t->handlers->action[sig - 1].sa_handler;
    return h != SIG_DFL && h != SIG_IGN;
}

// News of child for the parent's waiters: each waiter's wake function
// picks the children it waits for. __wake_up_sync_key(queue,
// TASK_INTERRUPTIBLE, 1, child), its walk in line at the report.
static __always_inline void wake_up_parent(task_struct *parent, task_struct *child) {
    wait_queue_head_t *q = &parent->group_sig->wait_chldexit;
    barrier(); // the waiter queued itself before it tested its condition
    if (!waitqueue_active(q))
        return;
    irq_spin_guard g(&q->lock);
    wait_queue_wake_walk_in_line(q, TASK_INTERRUPTIBLE, 1, WAKE_SYNC, child);
}

// jiffies_64_to_clock_t with its usual way, under 2^32 ticks, in line.
static inline long ticks_to_clock_t(u64 ticks) {
    if (likely(!(ticks >> 32)))
        return (long)((u32)ticks / (HZ / USER_HZ));
    return (long)jiffies_64_to_clock_t(ticks);
}

// A child's exit report to its parent (signal_notify_parent_exit), in line
// at exit's notification.
static __always_inline int signal_notify_parent_exit_inline(task_struct *tsk, int sig) {
    BUG_ON(sig == -1);
    BUG_ON(task_is_stopped_or_traced(tsk));
    BUG_ON(!tsk->trace_flags && (tsk->group_head != tsk || !thread_group_empty(tsk)));
    task_struct *parent = tsk->report_parent;

    int ret = sig;
    sighand *psig = parent->handlers;
    irq_spin_guard g(&psig->siglock);
    const k_sigaction *ka = &psig->action[SIGCHLD - 1];
    if (!tsk->trace_flags && sig == SIGCHLD &&
        (ka->sa_handler == SIG_IGN || (ka->sa_flags & SA_NOCLDWAIT))) {
        // Nobody will wait for it: it is reaped at once.
        tsk->death_signal = -1;
        ret = -1;
        if (ka->sa_handler == SIG_IGN)
            sig = 0;
    }
    // The send drops a signal the parent ignores (one without job-control
    // effects) before it looks at the record: the record is built only for
    // a signal it may queue.
    // SIGCHLD, the usual one, has its tests made with the number known.
    bool send;
    if (likely(sig == SIGCHLD))
        send = !signal_ignored_inline(parent, SIGCHLD);
    else
        send = sig > 0 && sig <= _NSIG &&
               (sig_in_class(sig, SIG_KERNEL_STOP_MASK | sigmask(SIGCONT)) ||
                !signal_ignored_inline(parent, sig));
    if (send) {
        // Its code is a child's, above 0: the queue keeps the first 32
        // bytes, which the fields fill.
        siginfo info;
        siginfo_clear_head(&info);
        info.si_signo = sig;
        info.si_errno = 0;
        info.si_pid = task_pid_nr_seen_by(tsk, parent);
        info.si_uid = task_uid(tsk);
        info.si_utime = ticks_to_clock_t(tsk->user_time + tsk->group_sig->utime);
        info.si_stime = ticks_to_clock_t(tsk->sys_time + tsk->group_sig->stime);
        info.si_status = tsk->exit_status & 0x7f;
        if (tsk->exit_status & 0x80) {
            info.si_code = CLD_DUMPED;
        } else if (tsk->exit_status & 0x7f) {
            info.si_code = CLD_KILLED;
        } else {
            info.si_code = CLD_EXITED;
            info.si_status = tsk->exit_status >> 8;
        }
        signal_send_group_locked(sig, &info, parent);
    }
    wake_up_parent(parent, tsk);
    return ret;
}

// task_signals_exit's usual way in line in do_exit: a group's one thread,
// or a group already exiting, has nothing to hand over.
static __always_inline void task_signals_exit_inline(task_struct *tsk) {
    if (likely(thread_group_empty(tsk) || signal_group_exit(tsk->group_sig))) {
        tsk->task_flags |= PF_EXITING;
        return;
    }
    task_signals_exit(tsk);
}
