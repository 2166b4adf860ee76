// Signal delivery: taking signals off the pending sets, default actions
// (ignore, stop, terminate, dump), the group stop and continue protocol
// with its reports to the parent, and the fatal-signal report.
#include "signal_internal.h"

#include <asm/processor.h>
#include <asm/ptrace.h>
#include <xumel/binfmts.h>
#include <xumel/bitops.h>
#include <xumel/bug.h>
#include <xumel/cmdline.h>
#include <xumel/cred.h>
#include <xumel/export.h>
#include <xumel/hrtimer.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/livedump.h>
#include <xumel/posix-timers.h>
#include <xumel/printk.h>
#include <xumel/timer.h>
#include "time/posix_timers_internal.h"
#include "kernel_internal.h"
#include "pid_internal.h"

extern "C" {
int print_fatal_signals;
}

static int __init setup_print_fatal_signals(char *str) {
    get_option(&str, &print_fatal_signals);
    return 1;
}
__setup("print-fatal-signals=", setup_print_fatal_signals);

// The lowest pending number outside mask, word 0 first; 0 if none.
static int next_signal(const sigpending *pending, const sigset_t *mask) {
    for (int w = 0; w < _NSIG_WORDS; w++) {
        unsigned long x = pending->signal.sig[w] & ~mask->sig[w];
        if (x) // the builtin: its result is known to lie in 0..31
            return w * 32 + __builtin_ctz(x) + 1;
    }
    return 0;
}

// Posted without an entry (forced, or no memory for it).
static void collect_signal_bare(int sig, sigpending *list, siginfo *info) {
    sigdelset(&list->signal, sig);
    siginfo_clear(info);
    info->si_signo = sig;
    info->si_errno = 0;
    info->si_code = SI_USER;
    info->si_pid = 0;
    info->si_uid = 0;
}

static void collect_signal(int sig, sigpending *list, siginfo *info) {
    sigqueue *first;
    list_for_each_entry(first, &list->list, list) {
        if (first->info.si_signo == sig)
            goto found;
    }
    collect_signal_bare(sig, list, info);
    return;
found:
    sigqueue *q = first;
    list_for_each_entry_continue(q, &list->list, list) {
        if (q->info.si_signo == sig)
            goto more; // another instance stays pending
    }
    sigdelset(&list->signal, sig);
more:
    list_del_init(&first->list);
    siginfo_copy(info, &first->info);
    sigqueue_release_inline(first);
}

// -1: the dequeue notifier holds the next signal back. In line in both of
// dequeue_signal's calls: a frame less on every take.
static __always_inline int sigpending_take_next(sigpending *pending, const sigset_t *mask,
                                                siginfo *info) {
    int sig = next_signal(pending, mask);
    if (!sig)
        return 0;
    task_struct *me = current;
    // A driver holds these back for now.
    if (me->stop_notifier && sigismember(me->stop_notifier_mask, sig) &&
        !me->stop_notifier(me->stop_notifier_data)) {
        ti_flags_clear(task_stack_info(me), _TIF_SIGPENDING);
        return -1;
    }
    collect_signal(sig, pending, info);
    return sig;
}

extern "C" void recalc_sigpending(void) { recalc_sigpending_self(); }
EXPORT_KSYM(recalc_sigpending);

// Called with t's siglock held, let go and taken again around a timer's
// rearm: the header cannot name the lock of an incomplete task record.
// In line in the delivery's loop; signalfd and the others call the
// exported name.
static __always_inline int dequeue_signal_inline(task_struct *t, const sigset_t *mask,
                                                 siginfo *info) NO_THREAD_SAFETY_ANALYSIS {
    WARN_ON_ONCE(t != current);
    thread_group_signal *sig = t->group_sig;
    int signr = sigpending_take_next(&t->private_pending, mask, info);
    if (!signr) {
        signr = sigpending_take_next(&sig->shared_pending, mask, info);
        // The interval timer reloads when its signal is taken.
        if (unlikely(signr == SIGALRM)) {
            hrtimer *tmr = &sig->real_timer;
            if (!hrtimer_is_queued(tmr) && ktime_to_ns(sig->it_real_incr) != 0) {
                hrtimer_forward(tmr, ktime_get(), sig->it_real_incr);
                hrtimer_start(tmr, hrtimer_get_expires(tmr), HRTIMER_MODE_ABS);
            }
        }
    }
    // Held back (-1): the flag stays clear, or the way back to user mode
    // would come straight back here; unblock_all_signals recalculates it.
    if (unlikely(signr <= 0)) {
        if (!signr)
            recalc_sigpending_self();
        return 0;
    }
    recalc_sigpending_self();
    // The stop signals, 19 to 22.
    static_assert(SIG_KERNEL_STOP_MASK == (1UL << SIGTTOU) - (1UL << (SIGSTOP - 1)));
    if (unlikely((unsigned)(signr - SIGSTOP) <= SIGTTOU - SIGSTOP))
        sig->flags |= GSF_STOP_DEQUEUED;
    if (__SI_CLASS(info->si_code) == __SI_TIMER && info->si_sys_private) {
        spin_unlock(&t->handlers->siglock);
        posix_timer_rearm_on_dequeue(info);
        spin_lock(&t->handlers->siglock);
    }
    return signr;
}

extern "C" int dequeue_signal(task_struct *t, const sigset_t *mask, siginfo *info)
    NO_THREAD_SAFETY_ANALYSIS {
    return dequeue_signal_inline(t, mask, info);
}
EXPORT_KSYM(dequeue_signal);

extern "C" void block_all_signals(int (*notifier)(void *data), void *data, sigset_t *set) {
    irq_spin_guard g(&current->handlers->siglock);
    current->stop_notifier_mask = set;
    current->stop_notifier_data = data;
    current->stop_notifier = notifier;
}
EXPORT_KSYM(block_all_signals);

extern "C" void unblock_all_signals(void) {
    irq_spin_guard g(&current->handlers->siglock);
    current->stop_notifier = nullptr;
    current->stop_notifier_data = nullptr;
    recalc_sigpending();
}
EXPORT_KSYM(unblock_all_signals);

// Parent reports.

extern "C" void signal_notify_parent_jobctl(task_struct *tsk, int why) {
    task_struct *parent;
    if (tsk->trace_flags) {
        parent = tsk->report_parent;
    } else {
        tsk = tsk->group_head;
        parent = tsk->birth_parent;
    }
    siginfo info;
    siginfo_clear(&info);
    info.si_signo = SIGCHLD;
    info.si_errno = 0;
    info.si_code = why;
    info.si_pid = __task_pid_nr_ns(tsk, PIDTYPE_PID, task_active_pid_ns(parent));
    info.si_uid = task_uid(tsk);
    info.si_utime = ticks_to_clock_t(tsk->user_time);
    info.si_stime = ticks_to_clock_t(tsk->sys_time);
    switch (why) {
    case CLD_CONTINUED:
        info.si_status = SIGCONT;
        break;
    case CLD_STOPPED:
        info.si_status = tsk->group_sig->group_exit_code & 0x7f;
        break;
    case CLD_TRAPPED:
        info.si_status = tsk->exit_status & 0x7f;
        break;
    default:
        BUG();
    }

    sighand *sh = parent->handlers;
    irq_spin_guard g(&sh->siglock);
    const k_sigaction *ka = &sh->action[SIGCHLD - 1];
    if (ka->sa_handler != SIG_IGN && !(ka->sa_flags & SA_NOCLDSTOP))
        signal_send_group_locked(SIGCHLD, &info, parent);
    wake_up_parent(parent, tsk);
}

extern "C" int signal_notify_parent_exit(task_struct *tsk, int sig) {
    return signal_notify_parent_exit_inline(tsk, sig);
}

// Job control.

// Called with the siglock held; lets go of it when this thread stops (1),
// keeps it otherwise (0): a release on one path.
extern "C" int signal_group_stop_participate(int signr) NO_THREAD_SAFETY_ANALYSIS {
    task_struct *me = current;
    thread_group_signal *sig = me->group_sig;

    if (!likely(sig->group_stop_count)) {
        // A stop signal was taken since the last continue: start the stop.
        if (!(sig->flags & GSF_STOP_DEQUEUED) || unlikely(signal_group_exit(sig)))
            return 0;
        sig->group_exit_code = signr;
        sig->group_stop_count = 1;
        for (task_struct *t = next_thread(me); t != me; t = next_thread(t)) {
            if (!(t->task_flags & PF_EXITING) && !task_is_stopped_or_traced(t)) {
                sig->group_stop_count++;
                task_signal_wake(t, 0);
            }
        }
    }
    int notify = sig->group_stop_count == 1 ? CLD_STOPPED : 0;
    if (!notify && me->trace_flags)
        notify = CLD_STOPPED; // a tracer hears of every thread
    if (sig->group_stop_count) {
        if (!--sig->group_stop_count)
            sig->flags = GSF_STOPPED;
        me->exit_status = sig->group_exit_code;
        me->run_state = RS_STOPPED | RS_WAKEKILL;
    }
    spin_unlock_irq(&me->handlers->siglock);

    if (notify) {
        read_guard g(&tasklist_lock);
        signal_notify_parent_jobctl(me, notify);
    }
    schedule(); // until SIGCONT or SIGKILL
    me->exit_status = 0;
    return 1;
}

static void signal_fatal_report(int signr, siginfo *info, exception_frame *regs) {
    task_struct *me = current;
    if (print_fatal_signals) {
        printk("%s/%d: potentially unexpected fatal signal %d.\n", me->cmd_name, me->task_id,
               info->si_signo);
        printk("\n");
        if (regs)
            show_regs(regs);
    }
    printk("Process : %.20s (%d) encountered fatal signal %d \n", me->cmd_name, me->task_id,
           signr);
    printk("Process : %.20s stack : ", me->cmd_name);
    if (regs)
        user_stack_backtrace_print(regs);
    printk("\n");
}

// A real parent that asked for it hears of its child's fatal signal
// first, as SIGUSR1 from the child.
static void fault_notify_parent(int signr) {
    task_struct *me = current;
    thread_group_signal *sig = me->group_sig;
    if (signr == SIGTERM || sig->group_exit_code == SIGTERM)
        return;
    if (signr == SIGKILL && (sig->flags & GSF_GROUP_EXIT) && sig->group_exit_code > 64)
        return; // an exit status, not a signal
    task_struct *parent = me->group_head->birth_parent;
    if (!parent || !parent->fault_notify)
        return;
    send_sig(SIGUSR1, parent, 0);
    yield();
}

// The rare steps of signal_get_next_to_deliver, out of line: the constants
// they use would otherwise be made at each entry, for a pass that mostly
// takes or discards one signal.

// News of a stop or continue for the parent, with the siglock held; it is
// let go.
static __attribute__((noinline)) void deliver_jobctl_news(task_struct *me, sighand *sh,
                                                          thread_group_signal *signal)
    NO_THREAD_SAFETY_ANALYSIS {
    int why = (signal->flags & GSF_STOP_CONTINUED) ? CLD_CONTINUED : CLD_STOPPED;
    signal->flags &= ~(GSF_NOTIFY_STOPPED | GSF_NOTIFY_CONTINUED);
    spin_unlock_irq(&sh->siglock);
    read_guard g(&tasklist_lock);
    signal_notify_parent_jobctl(me->group_head, why);
}

// A stop signal's default action. True: the siglock was let go (take it
// again); false: the signal is dropped and the lock still held.
static __attribute__((noinline)) bool deliver_stop(sighand *sh, int signr, siginfo *info)
    NO_THREAD_SAFETY_ANALYSIS {
    // Stops from the terminal are dropped in an orphaned group: nobody is
    // left to continue it.
    if (signr != SIGSTOP) {
        spin_unlock_irq(&sh->siglock);
        if (current_pgrp_is_orphaned())
            return true;
        spin_lock_irq(&sh->siglock);
    }
    return likely(signal_group_stop_participate(info->si_signo));
}

// A fatal signal's default action, with the siglock held.
static __attribute__((noinline, noreturn)) void deliver_fatal(sighand *sh, int signr, siginfo *info,
                                                             exception_frame *regs)
    NO_THREAD_SAFETY_ANALYSIS {
    spin_unlock_irq(&sh->siglock);
    current->task_flags |= PF_SIGNALED;
    fault_notify_parent(signr);
    if (sig_kernel_coredump(signr)) {
        signal_fatal_report(signr, info, regs);
        do_coredump(info->si_signo, info->si_signo, regs);
    }
    exit_thread_group(info->si_signo);
}

// What a pass over the pending sets ends with, beyond a signal to deliver
// (above 0) or none (0), both with the siglock held: a signal taken and
// discarded (the lock held), the siglock let go by a stop, to be taken
// again, and a return of 0 with the lock let go.
enum { PASS_DISCARDED = -1, PASS_RELOCK = -2, PASS_DONE_UNLOCKED = -3 };

// One pass with the siglock held: a signal taken and its action decided.
static __always_inline int deliver_pass(task_struct *me, sighand *sh, thread_group_signal *signal,
                                        siginfo *info, k_sigaction *return_ka,
                                        exception_frame *regs) NO_THREAD_SAFETY_ANALYSIS {
    if (unlikely(signal->group_stop_count > 0) && signal_group_stop_participate(0))
        return PASS_RELOCK;
    int signr = dequeue_signal_inline(me, &me->blocked_mask, info);
    if (!signr)
        return 0;
    k_sigaction *ka = &sh->action[signr - 1];

    if (signr == SIGKILL && me->livedump_ctx) {
        livedump_request *req = me->livedump_ctx;
        u32 state = READ_ONCE(req->state);
        if (state == LIVEDUMP_STARTING) {
            spin_unlock_irq(&sh->siglock);
            livedump_leader_enter(req);
            return PASS_DONE_UNLOCKED;
        }
        if (state == LIVEDUMP_COLLECTING) {
            spin_unlock_irq(&sh->siglock);
            livedump_thread_report(req);
            return PASS_DONE_UNLOCKED;
        }
        if (thread_group_leader(me)) {
            spin_unlock_irq(&sh->siglock);
            livedump_snapshot_dump(req);
        }
    }

    if (ka->sa_handler == SIG_IGN)
        return PASS_DISCARDED;
    if (ka->sa_handler != SIG_DFL) {
        *return_ka = *ka;
        if (ka->sa_flags & SA_RESETHAND)
            ka->sa_handler = SIG_DFL;
        return signr;
    }

    // The default action.
    if (sig_kernel_ignore(signr))
        return PASS_DISCARDED;
    // Init's group takes only what cannot be caught.
    if (unlikely(signal->flags & GSF_UNKILLABLE) && !sig_kernel_only(signr))
        return PASS_DISCARDED;
    if (sig_kernel_stop(signr))
        return deliver_stop(sh, signr, info) ? PASS_RELOCK : PASS_DISCARDED;
    deliver_fatal(sh, signr, info, regs);
}

// The passes after the first: held says whether the siglock is held (after
// a discarded signal), else it is taken first.
static __attribute__((noinline)) int deliver_passes(siginfo *info, k_sigaction *return_ka,
                                                    exception_frame *regs, bool held)
    NO_THREAD_SAFETY_ANALYSIS {
    task_struct *me = current;
    sighand *sh = me->handlers;
    thread_group_signal *signal = me->group_sig;
    int r = PASS_DISCARDED;
    if (held)
        goto pass;
relock:
    spin_lock_irq(&sh->siglock);
    if (unlikely(signal->flags & (GSF_NOTIFY_STOPPED | GSF_NOTIFY_CONTINUED))) {
        deliver_jobctl_news(me, sh, signal);
        goto relock;
    }
    r = 0;
pass:
    for (;;) {
        // After a discarded signal, a clear flag (recalculated by the
        // dequeue under the lock) means nothing else can be taken.
        if (r == PASS_DISCARDED && !signal_pending(me)) {
            r = 0;
            break;
        }
        r = deliver_pass(me, sh, signal, info, return_ka, regs);
        if (r == PASS_RELOCK)
            goto relock;
        if (r == PASS_DONE_UNLOCKED)
            return 0;
        if (r != PASS_DISCARDED)
            break;
    }
    spin_unlock_irq(&sh->siglock);
    return r;
}

// Unchecked: the siglock is let go by signal_group_stop_participate when
// this thread stops, and taken again at relock. The first pass, which
// mostly takes or discards the one signal pending, is made here outside
// any loop, so that the constants of its steps are made where they are
// used, not once before a loop that it would seldom go round.
extern "C" int signal_get_next_to_deliver(siginfo *info, k_sigaction *return_ka,
                                          exception_frame *regs, void *cookie)
    NO_THREAD_SAFETY_ANALYSIS {
    task_struct *me = current;
    sighand *sh = me->handlers;
    thread_group_signal *signal = me->group_sig;
    spin_lock_irq(&sh->siglock);
    if (unlikely(signal->flags & (GSF_NOTIFY_STOPPED | GSF_NOTIFY_CONTINUED))) {
        deliver_jobctl_news(me, sh, signal);
        return deliver_passes(info, return_ka, regs, false);
    }
    int r = deliver_pass(me, sh, signal, info, return_ka, regs);
    if (r == PASS_DISCARDED && !signal_pending(me))
        r = 0;
    if (likely(r >= 0)) {
        spin_unlock_irq(&sh->siglock);
        return r;
    }
    if (r == PASS_DONE_UNLOCKED)
        return 0;
    return deliver_passes(info, return_ka, regs, r == PASS_DISCARDED);
}

extern "C" void task_signals_exit(task_struct *tsk) {
    if (thread_group_empty(tsk) || signal_group_exit(tsk->group_sig)) {
        tsk->task_flags |= PF_EXITING;
        return;
    }
    bool group_stop = false;
    {
        irq_spin_guard g(&tsk->handlers->siglock);
        tsk->task_flags |= PF_EXITING;
        if (signal_pending(tsk)) {
            // Hand what this thread would have taken to the others.
            for (task_struct *t = next_thread(tsk); t != tsk; t = next_thread(t))
                if (!signal_pending(t) && !(t->task_flags & PF_EXITING))
                    task_recalc_sigpending_wake(t);
            thread_group_signal *sig = tsk->group_sig;
            if (unlikely(sig->group_stop_count) && !--sig->group_stop_count) {
                sig->flags = GSF_STOPPED;
                group_stop = true;
            }
        }
    }
    if (group_stop) {
        read_guard g(&tasklist_lock);
        signal_notify_parent_jobctl(tsk, CLD_STOPPED);
    }
}

extern "C" bool signal_handler_is_default(task_struct *t, int sig) {
    return t->handlers->action[sig - 1].sa_handler == SIG_DFL;
}

extern "C" bool signal_is_unhandled(task_struct *t, int sig) {
    if (t->task_id == 1)
        return true;
    if (sig_handler_user(t, sig))
        return false;
    return !(t->utrace_events & (UTRACE_EVENT_SIGNAL_TERM | UTRACE_EVENT_SIGNAL_CORE));
}
