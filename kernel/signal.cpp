// Signal queues and sending: queue entries charged to their user, the
// permission check, the job-control side effects of posting, the choice of
// the thread that is woken, and every sending entry point.
#include "pid_internal.h"
#include "signal_internal.h"

#include <asm/leaf_branch.h>
#include <asm/uaccess.h>
#include <xumel/bug.h>
#include <xumel/cred.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/jiffies.h>
#include <xumel/livedump.h>
#include <xumel/printk.h>
#include <xumel/ratelimit.h>
#include <xumel/slab.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>
#include <xumel/user.h>
#include "sched/sched_internal.h"

extern "C" {
sighand init_sighand = {
    .count = ATOMIC_INIT(1),
    .siglock = __SPIN_LOCK_UNLOCKED(init_sighand.siglock),
    .signalfd_wqh = __WAIT_QUEUE_HEAD_INITIALIZER(init_sighand.signalfd_wqh),
};

thread_group_signal init_signals = {
    .count = ATOMIC_INIT(1),
    .live = ATOMIC_INIT(1),
    .wait_chldexit = __WAIT_QUEUE_HEAD_INITIALIZER(init_signals.wait_chldexit),
    .curr_target = &init_task,
    .shared_pending = { LIST_HEAD_INIT(init_signals.shared_pending.list), {} },
    .leader_pid = &init_struct_pid,
    .posix_timers = LIST_HEAD_INIT(init_signals.posix_timers),
    .cputimer = { {}, 0, __SPIN_LOCK_UNLOCKED(init_signals.cputimer.lock) },
    .cpu_timer_lists = { LIST_HEAD_INIT(init_signals.cpu_timer_lists[0]),
                         LIST_HEAD_INIT(init_signals.cpu_timer_lists[1]),
                         LIST_HEAD_INIT(init_signals.cpu_timer_lists[2]) },
    .rlim = INIT_RLIMITS,
};

kmem_cache *sigqueue_cachep;
}

static inline bool valid_signal(unsigned long sig) { return sig <= _NSIG; }

static inline siginfo *si_special(int priv) { return priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO; }

static inline bool same_thread_group(const task_struct *a, const task_struct *b) {
    return a->group_sig == b->group_sig;
}

// Queue entries.

static DEFINE_RATELIMIT_STATE(sigpending_drop_rs, 5 * HZ, 10);

static __noinline void sigqueue_drop_notice(int sig) {
    if (print_fatal_signals && __ratelimit(&sigpending_drop_rs))
        printk(KERN_INFO "%s/%d: reached RLIMIT_SIGPENDING, dropped signal %d\n",
               current->cmd_name, current->task_id, sig);
}

static __noinline void sigqueue_uncharge(uid_account *user) {
    atomic_dec(&user->sigpending);
    uid_account_put(user);
}

// In line in the one-task send; sigqueue_charge_alloc for the others. The
// entry's link is left for the caller, which links it at once.
static __always_inline sigqueue *sigqueue_charge_unlinked(int sig, task_struct *t, unsigned gfp,
                                                         int override_limit) {
    rcu_read_lock();
    uid_account *user = uid_account_get(__task_cred(t)->user);
    rcu_read_unlock();
    sigqueue *q = nullptr;
    int count = atomic_inc_return(&user->sigpending);
    if (override_limit || (unsigned long)count <= task_rlimit(t, RLIMIT_SIGPENDING)) {
        // Only a real-time task keeps a spare: the exchange is made when
        // one is seen (a stale sight finds none and allocates).
        if (READ_ONCE(t->sigqueue_spare))
            q = xchg_ptr(&t->sigqueue_spare, (sigqueue *)nullptr);
        if (!q)
            q = (sigqueue *)kmem_cache_alloc_fast(sigqueue_cachep, gfp);
    } else {
        sigqueue_drop_notice(sig);
    }
    if (unlikely(!q)) {
        sigqueue_uncharge(user);
        return nullptr;
    }
    q->flags = 0;
    q->user = user;
    return q;
}

extern "C" sigqueue *sigqueue_charge_alloc(int sig, task_struct *t, unsigned gfp,
                                           int override_limit) {
    sigqueue *q = sigqueue_charge_unlinked(sig, t, gfp, override_limit);
    if (q)
        INIT_LIST_HEAD(&q->list);
    return q;
}

extern "C" void sigqueue_uncharge_free(sigqueue *q) {
    if (q->flags & SIGQUEUE_PREALLOC)
        return;
    atomic_dec(&q->user->sigpending);
    uid_account_put_inline(q->user);
    kmem_cache_free(sigqueue_cachep, q);
}

// A real-time task keeps one entry for its next signal, uncharged until
// it is used again.
extern "C" void sigqueue_release_dequeued(sigqueue *q) {
    if (q->flags & SIGQUEUE_PREALLOC)
        return;
    task_struct *me = current;
    if (rt_prio(me->prio_normal) && !me->sigqueue_spare) {
        atomic_dec(&q->user->sigpending);
        uid_account_put_inline(q->user);
        if (!cmpxchg_ptr(&me->sigqueue_spare, (sigqueue *)nullptr, q))
            kmem_cache_free(sigqueue_cachep, q);
        return;
    }
    sigqueue_uncharge_free(q);
}

extern "C" void sigpending_flush(sigpending *pending) {
    sigemptyset(&pending->signal);
    while (!list_empty(&pending->list)) {
        sigqueue *q = list_entry(pending->list.next, sigqueue, list);
        list_del_init(&q->list);
        sigqueue_uncharge_free(q);
    }
}

// At release: the task is unhashed and nobody sends to it any more.
// The reaped task's spare entry; its queue is flushed already.
extern "C" void task_release_sigqueues(task_struct *t) {
    sigqueue *q = xchg_ptr(&t->sigqueue_spare, (sigqueue *)nullptr);
    if (q)
        kmem_cache_free(sigqueue_cachep, q);
}

extern "C" sigqueue *sigqueue_prealloc(void) {
    sigqueue *q = sigqueue_charge_alloc(-1, current, GFP_KERNEL, 0);
    if (q)
        q->flags |= SIGQUEUE_PREALLOC;
    return q;
}
EXPORT_KSYM(sigqueue_prealloc);

extern "C" void sigqueue_release(sigqueue *q) {
    BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));
    {
        irq_spin_guard g(&current->handlers->siglock);
        q->flags &= ~SIGQUEUE_PREALLOC;
        if (!list_empty(&q->list))
            return; // its dequeue frees it
    }
    sigqueue_uncharge_free(q);
}
EXPORT_KSYM(sigqueue_release);

extern "C" __init void sigqueue_cache_init(void) {
    sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(sigqueue), 4, CACHE_PANIC, nullptr);
}

// Pending sets.

extern "C" int sigpending_remove_mask(unsigned long mask, sigpending *s) {
    if (!sigtestsetmask(&s->signal, mask))
        return 0;
    sigdelsetmask(&s->signal, mask);
    sigqueue *q, *n;
    list_for_each_entry_safe(q, n, &s->list, list) {
        if (q->info.si_signo < SIGRTMIN && (mask & sigmask(q->info.si_signo))) {
            list_del_init(&q->list);
            sigqueue_uncharge_free(q);
        }
    }
    return 1;
}

extern "C" int sigpending_remove_set(const sigset_t *set, sigpending *s) {
    sigset_t m;
    sigandsets(&m, set, &s->signal);
    if (sigisemptyset(&m))
        return 0;
    sigandnsets(&s->signal, &s->signal, set);
    sigqueue *q, *n;
    list_for_each_entry_safe(q, n, &s->list, list) {
        if (sigismember(set, q->info.si_signo)) {
            list_del_init(&q->list);
            sigqueue_uncharge_free(q);
        }
    }
    return 1;
}

extern "C" void task_flush_signals_locked(task_struct *t) {
    ti_flags_clear(task_stack_info(t), _TIF_SIGPENDING);
    sigpending_flush(&t->private_pending);
    sigpending_flush(&t->group_sig->shared_pending);
}

extern "C" void flush_signals(task_struct *t) {
    irq_spin_guard g(&t->handlers->siglock);
    task_flush_signals_locked(t);
}
EXPORT_KSYM(flush_signals);

extern "C" void task_ignore_all_signals(task_struct *t) {
    for (int i = 0; i < _NSIG; i++)
        t->handlers->action[i].sa_handler = SIG_IGN;
    flush_signals(t);
}

// Timer entries go at exec; a number stays pending if any other entry of
// it does.
static void drop_timer_entries(sigpending *pending) {
    sigset_t signal = pending->signal, retain;
    sigemptyset(&retain);
    sigqueue *q, *n;
    list_for_each_entry_safe(q, n, &pending->list, list) {
        int sig = q->info.si_signo;
        if (likely(q->info.si_code != SI_TIMER)) {
            sigaddset(&retain, sig);
        } else {
            sigdelset(&signal, sig);
            list_del_init(&q->list);
            sigqueue_uncharge_free(q);
        }
    }
    sigorsets(&pending->signal, &signal, &retain);
}

extern "C" void task_drop_timer_signals(void) {
    task_struct *t = current;
    irq_spin_guard g(&t->handlers->siglock);
    drop_timer_entries(&t->private_pending);
    drop_timer_entries(&t->group_sig->shared_pending);
}

// Waking.

extern "C" void task_signal_wake(task_struct *t, int resume) {
    ti_flags_set(task_stack_info(t), _TIF_SIGPENDING);
    if (t == current)
        return;
    unsigned mask = RS_INTERRUPTIBLE;
    if (resume)
        mask |= RS_WAKEKILL;
    task_wake_if_state(t, mask);
}

extern "C" void task_recalc_sigpending_wake(task_struct *t) {
    if (recalc_sigpending_tsk(t))
        task_signal_wake(t, 0);
}

extern "C" void thread_group_kill_others(task_struct *p) {
    p->group_sig->group_stop_count = 0;
    for (task_struct *t = next_thread(p); t != p; t = next_thread(t)) {
        if (t->exit_phase)
            continue;
        sigaddset(&t->private_pending.signal, SIGKILL);
        task_signal_wake(t, 1);
    }
}

// Posting.

static __always_inline bool ignored_at_send(task_struct *t, int sig) {
    return signal_ignored_inline(t, sig);
}

// The stop signals and SIGCONT: the numbers 18 to 22.
static inline bool sig_stop_or_cont(int sig) {
    static_assert((SIG_KERNEL_STOP_MASK | sigmask(SIGCONT)) ==
                  (1UL << SIGTTOU) - (1UL << (SIGCONT - 1)));
    return (unsigned)(sig - SIGCONT) <= SIGTTOU - SIGCONT;
}

extern "C" bool signal_ignored(task_struct *t, int sig) { return ignored_at_send(t, sig); }

// The job-control side effects of a stop signal or SIGCONT.
static __noinline void signal_job_control(int sig, task_struct *p) {
    thread_group_signal *signal = p->group_sig;
    if (sig != SIGCONT) {
        sigpending_remove_mask(sigmask(SIGCONT), &signal->shared_pending);
        task_struct *t = p;
        do
            sigpending_remove_mask(sigmask(SIGCONT), &t->private_pending);
        while_each_thread(p, t);
        return;
    }
    sigpending_remove_mask(SIG_KERNEL_STOP_MASK, &signal->shared_pending);
    task_struct *t = p;
    do {
        sigpending_remove_mask(SIG_KERNEL_STOP_MASK, &t->private_pending);
        unsigned state = RS_STOPPED;
        // A handler runs even in a thread that sleeps.
        if (sig_handler_user(t, SIGCONT) && !sigismember(&t->blocked_mask, SIGCONT)) {
            ti_flags_set(task_stack_info(t), _TIF_SIGPENDING);
            state |= RS_INTERRUPTIBLE;
        }
        task_wake_if_state(t, state);
    } while_each_thread(p, t);

    if (signal->flags & GSF_STOPPED) {
        signal->flags = GSF_NOTIFY_CONTINUED | GSF_STOP_CONTINUED;
        signal->group_exit_code = 0;
        signal->group_stop_count = 0;
    } else if (signal->group_stop_count) {
        signal->flags = GSF_NOTIFY_STOPPED | GSF_STOP_CONTINUED;
        signal->group_exit_code = 0;
        signal->group_stop_count = 0;
    } else {
        signal->flags &= ~GSF_STOP_DEQUEUED;
    }
}

// The job-control side effects (none once the group is dying); false
// when the signal is to be dropped.
static __always_inline bool signal_prepare_target(int sig, task_struct *p) {
    if (unlikely(sig_stop_or_cont(sig)) && !(p->group_sig->flags & GSF_GROUP_EXIT))
        signal_job_control(sig, p);
    return !ignored_at_send(p, sig);
}

// Whether thread p should take sig now.
static bool wants_signal(int sig, task_struct *p) {
    if (sigismember(&p->blocked_mask, sig))
        return false;
    if (p->task_flags & PF_EXITING)
        return false;
    if (sig == SIGKILL)
        return true;
    if (task_is_stopped_or_traced(p))
        return false;
    // One processor: the task that runs is current.
    return p == current || !signal_pending(p);
}

// caught: p's group has a handler for sig, so it is not fatal by default.
static __always_inline void complete_signal(int sig, task_struct *p, int group,
                                            bool caught = false) {
    thread_group_signal *signal = p->group_sig;
    task_struct *t;
    if (wants_signal(sig, p)) {
        t = p;
    } else if (!group || thread_group_empty(p)) {
        return; // it waits in the queue
    } else {
        t = signal->curr_target;
        while (!wants_signal(sig, t)) {
            t = next_thread(t);
            if (t == signal->curr_target)
                return;
        }
        signal->curr_target = t;
    }

    // A fatal signal ends the whole group at once, unless it dumps core
    // (the dump needs the threads) or someone will look at it first.
    if (!caught && p->handlers->action[sig - 1].sa_handler == SIG_DFL &&
        sig_fatal_by_default(sig) &&
        !(signal->flags & (GSF_UNKILLABLE | GSF_GROUP_EXIT)) &&
        !sigismember(&t->prev_blocked_mask, sig) &&
        (sig == SIGKILL ||
         !(t->utrace_events & (UTRACE_EVENT_SIGNAL_TERM | UTRACE_EVENT_SIGNAL_CORE))) &&
        !sig_kernel_coredump(sig)) {
        signal->flags = GSF_GROUP_EXIT;
        signal->group_exit_code = sig;
        signal->group_stop_count = 0;
        t = p;
        do {
            sigaddset(&t->private_pending.signal, SIGKILL);
            task_signal_wake(t, 1);
        } while_each_thread(p, t);
        return;
    }
    task_signal_wake(t, sig == SIGKILL);
}

static inline void signalfd_notify(sighand *sh) {
    if (unlikely(waitqueue_active(&sh->signalfd_wqh)))
        wake_up(&sh->signalfd_wqh);
}

// A group frozen by a live dump takes only the dump's SIGKILL.
static __always_inline bool livedump_holds_off(int sig, task_struct *t) {
    task_struct *leader = t->group_head;
    if (likely(!(leader->aux_flags & AUX_LIVEDUMP_FROZEN)))
        return false;
    if (sig != SIGKILL)
        return true;
    return t != leader && !(t->livedump_ctx && t->livedump_ctx->state == LIVEDUMP_COLLECTING);
}

static int post_signal(int sig, siginfo *info, task_struct *t, int group);

// A stop signal or SIGCONT, with its job-control effects, apart: the
// common send keeps only a small frame for its call of post_signal.
static __noinline int signal_queue_job_control(int sig, siginfo *info, task_struct *t, int group) {
    if (livedump_holds_off(sig, t) || !signal_prepare_target(sig, t))
        return 0;
    return post_signal(sig, info, t, group);
}

extern "C" int signal_queue_to_task(int sig, siginfo *info, task_struct *t, int group) {
    if (unlikely(sig_stop_or_cont(sig)))
        return signal_queue_job_control(sig, info, t, group);
    if (livedump_holds_off(sig, t) || ignored_at_send(t, sig))
        return 0;
    return post_signal(sig, info, t, group);
}

// With no entry for it, a real-time signal from a user's queue is refused;
// any other is posted without its information. Out of line: the common
// send keeps no condition across its allocation.
static __noinline bool no_entry_refused(int sig, const siginfo *info) {
    return !is_si_special(info) && sig >= SIGRTMIN && info->si_code != SI_USER;
}

// The core send from the pending set on, for a signal that is not dropped.
// Inline in the one-task send (signal_deliver_to_task), out of line for the
// others (post_signal), whose dropped signals then keep no frame for it.
// sh: t's handlers, locked.
static __always_inline int post_signal_core(int sig, siginfo *info, task_struct *t, int group,
                                            sighand *sh, bool caught = false) {
    sigpending *pending = group ? &t->group_sig->shared_pending : &t->private_pending;
    // Classic signals do not queue up.
    if (sig < SIGRTMIN && (pending->signal.sig[0] & sigmask(sig)))
        return 0;

    if (info != SEND_SIG_FORCED) {
        // A classic or kernel signal goes past the limit; without an entry
        // it is still posted, only its information is lost.
        int override = sig < SIGRTMIN && (is_si_special(info) || info->si_code >= 0);
        sigqueue *q = sigqueue_charge_unlinked(sig, t, GFP_ATOMIC, override);
        if (q) {
            list_add_tail(&q->list, &pending->list);
            if (info == SEND_SIG_NOINFO) {
                q->info.si_signo = sig;
                q->info.si_errno = 0;
                q->info.si_code = SI_USER;
                q->info.si_pid = pid_number_in(task_tgid(current), pid_ns_of_task(t));
                q->info.si_uid = current_uid();
            } else if (info == SEND_SIG_PRIV) {
                q->info.si_signo = sig;
                q->info.si_errno = 0;
                q->info.si_code = SI_BY_KERNEL;
                q->info.si_pid = 0;
                q->info.si_uid = 0;
            } else {
                siginfo_copy(&q->info, info);
            }
        } else if (no_entry_refused(sig, info)) {
            return -EAGAIN;
        }
    }

    signalfd_notify(sh);
    sigaddset(&pending->signal, sig);
    if (t->livedump_ctx)
        task_signal_wake(t, 1);
    else
        complete_signal(sig, t, group, caught);
    return 0;
}

static __noinline int post_signal(int sig, siginfo *info, task_struct *t, int group) {
    return post_signal_core(sig, info, t, group, t->handlers);
}

extern "C" int signal_send_thread_locked(int sig, siginfo *info, task_struct *t) {
    return signal_queue_to_task(sig, info, t, 0);
}

// The group send, a child's exit report among them, with signal_queue_to_task
// and its post in line, where each took a call.
extern "C" int signal_send_group_locked(int sig, siginfo *info, task_struct *t) {
    if (unlikely(sig_stop_or_cont(sig)))
        return signal_queue_job_control(sig, info, t, 1);
    if (livedump_holds_off(sig, t) || ignored_at_send(t, sig))
        return 0;
    return post_signal_core(sig, info, t, 1, t->handlers);
}

// One try at a task's siglock: the handlers named when the lock is held
// are returned, locked, with interrupts off; nullptr when the task has
// none or exec or exit changed them on the way, with nothing held.
static __always_inline sighand *sighand_try_lock(task_struct *t, unsigned long *flags)
    NO_THREAD_SAFETY_ANALYSIS {
    local_irq_save(*flags);
    rcu_read_lock();
    sighand *sh = rcu_dereference(t->handlers);
    if (likely(sh)) {
        spin_lock(&sh->siglock);
        if (likely(sh == t->handlers)) {
            rcu_read_unlock();
            return sh;
        }
        spin_unlock(&sh->siglock);
    }
    rcu_read_unlock();
    local_irq_restore(*flags);
    return nullptr;
}

// Exec and exit replace or drop a task's handlers: check again once locked.
// Handlers once dropped never come back, so a failed try with none left
// is the answer.
extern "C" sighand *task_sighand_lock(task_struct *t, unsigned long *flags)
    NO_THREAD_SAFETY_ANALYSIS {
    for (;;) {
        sighand *sh = sighand_try_lock(t, flags);
        if (sh || !READ_ONCE(t->handlers))
            return sh;
    }
}

// Lets go of the siglock task_sighand_lock found: the handlers it names can
// change until it is held, a lock chosen at run time.
extern "C" void task_sighand_unlock(task_struct *t, unsigned long flags) NO_THREAD_SAFETY_ANALYSIS {
    spin_unlock_irqrestore(&t->handlers->siglock, flags);
}

// task_sighand_lock in line: its retry when the handlers changed on the
// way stays out of line.
static __always_inline sighand *sighand_lock_inline(task_struct *t, unsigned long *flags)
    NO_THREAD_SAFETY_ANALYSIS {
    sighand *sh = sighand_try_lock(t, flags);
    if (likely(sh))
        return sh;
    return task_sighand_lock(t, flags);
}

// The core send under the lock. A signal other than the stop signals and
// SIGCONT has no side effects before the queue: an ignored one is dropped
// at once, any other goes straight to it.
// post_inline: the post step of a caught signal inline rather than called.
static __always_inline int deliver_to_task(int sig, siginfo *info, task_struct *t, int group,
                                           bool post_inline = false) NO_THREAD_SAFETY_ANALYSIS {
    unsigned long flags;
    sighand *sh = sighand_lock_inline(t, &flags);
    if (!sh)
        return -ESRCH;
    int ret = 0;
    if (unlikely(sig_stop_or_cont(sig))) {
        ret = signal_queue_to_task(sig, info, t, group);
    } else if (post_inline && likely(sh->action[sig - 1].sa_handler > SIG_IGN)) {
        if (!livedump_holds_off(sig, t))
            ret = post_signal_core(sig, info, t, group, sh, true);
    } else if (!ignored_at_send(t, sig) && !livedump_holds_off(sig, t)) {
        ret = post_signal(sig, info, t, group);
    }
    spin_unlock_irqrestore(&sh->siglock, flags);
    return ret;
}

extern "C" int signal_deliver_to_task(int sig, siginfo *info, task_struct *t, int group) {
    return deliver_to_task(sig, info, t, group, true);
}

// Permission.

// A sender's ids against the target's: either of its real and effective
// ids is the target's real or saved one.
static __always_inline bool creds_may_signal(const cred *c, const cred *tc) {
    return c->euid == tc->suid || c->euid == tc->uid || c->uid == tc->suid || c->uid == tc->uid;
}

extern "C" int signal_permission_check(int sig, siginfo *info, task_struct *t) {
    if (!valid_signal(sig))
        return -EINVAL;
    if (!si_fromuser(info))
        return 0;
    if (same_thread_group(current, t))
        return 0;
    const cred *c = current_cred();
    rcu_read_lock();
    bool uid_match = creds_may_signal(c, __task_cred(t));
    rcu_read_unlock();
    if (uid_match || capable(PRIV_SIGNAL_ANY))
        return 0;
    // SIGCONT within a session, or to a process whose session is gone.
    if (sig == SIGCONT) {
        pid *sid = task_session(t);
        if (!sid || sid == task_session(current))
            return 0;
    }
    return -EPERM;
}

// Sending.

// The thread-directed send with its arguments in place, by a branch:
// send_sig_info and send_sig keep no frame of their own (the compiler
// makes no sibling calls here).
[[noreturn]] static __always_inline void deliver_to_thread_branch(int sig, siginfo *info,
                                                                  task_struct *t) {
    register int r3 asm("r3") = sig;
    register siginfo *r4 asm("r4") = info;
    register task_struct *r5 asm("r5") = t;
    register int r6 asm("r6") = 0;
    asm volatile("b signal_deliver_to_task" ::"r"(r3), "r"(r4), "r"(r5), "r"(r6) : "memory");
    __builtin_unreachable();
}

extern "C" __noinline int send_sig_info(int sig, siginfo *info, task_struct *t) {
    if (!valid_signal(sig))
        return -EINVAL;
    deliver_to_thread_branch(sig, info, t);
}
EXPORT_KSYM(send_sig_info);

extern "C" __noinline int send_sig(int sig, task_struct *t, int priv) {
    if (!valid_signal(sig))
        return -EINVAL;
    deliver_to_thread_branch(sig, si_special(priv), t);
}
EXPORT_KSYM(send_sig);

static __always_inline int send_group_checked(int sig, siginfo *info, task_struct *t) {
    int ret = signal_permission_check(sig, info, t);
    if (!ret && sig)
        ret = deliver_to_task(sig, info, t, 1);
    return ret;
}

extern "C" int signal_send_group_checked(int sig, siginfo *info, task_struct *t) {
    return send_group_checked(sig, info, t);
}

// Under RCU.
static __noinline int kill_pid_retry(int sig, siginfo *info, pid *pid) {
    for (;;) {
        task_struct *p = pid_first_task(pid, PIDTYPE_PID);
        if (!p)
            return -ESRCH;
        int error = send_group_checked(sig, info, p);
        if (error != -ESRCH)
            return error;
    }
}

// Under RCU. The first try in line, the retries out of line.
static __always_inline int kill_pid_locked(int sig, siginfo *info, pid *pid) {
    task_struct *p = pid_first_task(pid, PIDTYPE_PID);
    if (!p)
        return -ESRCH;
    int error = send_group_checked(sig, info, p);
    // -ESRCH: the task lost its handlers on the way out; the pid may
    // have a new task.
    if (unlikely(error == -ESRCH))
        return kill_pid_retry(sig, info, pid);
    return error;
}

extern "C" int signal_kill_pid_info(int sig, siginfo *info, pid *pid) {
    if (!pid)
        return -ESRCH;
    rcu_read_lock();
    int error = kill_pid_locked(sig, info, pid);
    rcu_read_unlock();
    return error;
}

extern "C" int kill_pid(pid *pid, int sig, int priv) {
    return signal_kill_pid_info(sig, si_special(priv), pid);
}
EXPORT_KSYM(kill_pid);

extern "C" int kill_proc_info(int sig, siginfo *info, pid_t nr) {
    rcu_read_lock();
    int error = signal_kill_pid_info(sig, info, find_vpid(nr));
    rcu_read_unlock();
    return error;
}

extern "C" int signal_send_pgrp_locked(int sig, siginfo *info, pid *pgrp) {
    if (!pgrp)
        return -ESRCH;
    bool success = false;
    int retval = -ESRCH;
    task_struct *p;
    for_each_pid_task(p, pgrp, PIDTYPE_PGID) {
        int err = signal_send_group_checked(sig, info, p);
        success |= !err;
        retval = err;
    }
    return success ? 0 : retval;
}

extern "C" int kill_pgrp(pid *pgrp, int sig, int priv) {
    read_guard g(&tasklist_lock);
    return signal_send_pgrp_locked(sig, si_special(priv), pgrp);
}
EXPORT_KSYM(kill_pgrp);

extern "C" int kill_pid_info_as_uid(int sig, siginfo *info, pid *pid, uid_t uid, uid_t euid,
                                    u32 secid) {
    if (!valid_signal(sig))
        return -EINVAL;
    read_guard g(&tasklist_lock);
    task_struct *p = pid_task(pid, PIDTYPE_PID);
    if (!p)
        return -ESRCH;
    const cred *pc = __task_cred(p);
    if (si_fromuser(info) && euid != pc->suid && euid != pc->uid && uid != pc->suid &&
        uid != pc->uid)
        return -EPERM;
    if (!sig)
        return 0;
    return signal_deliver_to_task(sig, info, p, 1);
}
EXPORT_KSYM_GPL(kill_pid_info_as_uid);

// Zeroed first: with a code below 0 the whole record reaches the target.
static siginfo user_record(int sig, int code) {
    siginfo info;
    siginfo_clear(&info);
    info.si_signo = sig;
    info.si_errno = 0;
    info.si_code = code;
    info.si_pid = task_tgid_vnr(current);
    info.si_uid = current_uid();
    return info;
}

// kill of a process group (pid 0: the caller's) or of every process (-1).
static __noinline long kill_many(pid_t pid, int sig, siginfo *info) {
    read_guard g(&tasklist_lock);
    if (pid != -1)
        return signal_send_pgrp_locked(sig, info, pid ? find_vpid(-pid) : task_pgrp(current));
    // Every process but process 1 and the caller's own.
    int retval = 0, count = 0;
    task_struct *p;
    for_each_process(p) {
        if (task_pid_vnr(p) > 1 && !same_thread_group(p, current)) {
            int err = signal_send_group_checked(sig, info, p);
            count++;
            if (err != -EPERM)
                retval = err;
        }
    }
    return count ? retval : -ESRCH;
}

// The record of a kill by the caller, numbered in the caller's namespace.
// A code of 0 or above: only the record's first 32 bytes are ever copied,
// so only they are zeroed.
static __always_inline void kill_record(siginfo *info, int sig, task_struct *me) {
    siginfo_clear_head(info);
    info->si_signo = sig;
    info->si_code = SI_USER;
    info->si_pid = pid_number_in(task_tgid(me), pid_ns_of_task(me));
    info->si_uid = me->act_cred->uid;
}

// kill of one process, every road: the caller's namespace, found once,
// numbers the caller in the record and finds the target.
extern "C" __noinline long signal_kill_one(pid_t nr, int sig) {
    task_struct *me = current;
    siginfo info;
    kill_record(&info, sig, me);
    rcu_read_lock();
    pid *p = pid_lookup(nr, pid_ns_of_task(me));
    int error = p ? kill_pid_locked(sig, &info, p) : -ESRCH;
    rcu_read_unlock();
    return error;
}

// The rest of a kill that posts: t's handlers are locked with interrupts
// off (flags) and sig is valid, not 0 and not dropped as ignored.
extern "C" __noinline int signal_kill_post(int sig, task_struct *t, sighand *sh,
                                           unsigned long flags)
    NO_THREAD_SAFETY_ANALYSIS {
    siginfo info;
    kill_record(&info, sig, current);
    int ret = 0;
    if (unlikely(sig_stop_or_cont(sig)))
        ret = signal_queue_to_task(sig, &info, t, 1);
    else if (!livedump_holds_off(sig, t))
        ret = post_signal(sig, &info, t, 1);
    spin_unlock_irqrestore(&sh->siglock, flags);
    rcu_read_unlock();
    return ret;
}

extern "C" __noinline long signal_kill_many(pid_t pid, int sig) {
    siginfo info = user_record(sig, SI_USER);
    return kill_many(pid, sig, &info);
}

// kill, framelessly: an ignored signal to one process is dropped with no
// record made. The roads that post, ask for the capability, or meet the
// handlers changing go on by a branch, to signal_kill_post with the lock
// held, or to signal_kill_one from the start.
extern "C" __noinline long sys_kill(pid_t nr, int sig) NO_THREAD_SAFETY_ANALYSIS {
    if (nr <= 0)
        LEAF_BRANCH2(signal_kill_many, nr, sig);
    task_struct *me = current;
    rcu_read_lock();
    pid *p = pid_lookup(nr, pid_ns_of_task(me));
    hlist_node *first = p ? READ_ONCE(p->task_lists[PIDTYPE_PID].first) : nullptr;
    if (!first) {
        rcu_read_unlock();
        return -ESRCH;
    }
    task_struct *t = container_of(first, task_struct, id_links[PIDTYPE_PID].node);
    // The permission check of a user record (signal_permission_check).
    if (!valid_signal(sig)) {
        rcu_read_unlock();
        return -EINVAL;
    }
    if (!same_thread_group(me, t)) {
        if (!creds_may_signal(me->act_cred, __task_cred(t))) {
            rcu_read_unlock();
            LEAF_BRANCH2(signal_kill_one, nr, sig);
        }
    }
    if (!sig) {
        rcu_read_unlock();
        return 0;
    }
    unsigned long flags;
    local_irq_save(flags);
    sighand *sh = rcu_dereference(t->handlers);
    if (unlikely(!sh)) {
        local_irq_restore(flags);
        rcu_read_unlock();
        LEAF_BRANCH2(signal_kill_one, nr, sig);
    }
    spin_lock(&sh->siglock);
    if (unlikely(sh != t->handlers)) {
        spin_unlock_irqrestore(&sh->siglock, flags);
        rcu_read_unlock();
        LEAF_BRANCH2(signal_kill_one, nr, sig);
    }
    if (unlikely(sig_stop_or_cont(sig)) || !ignored_at_send(t, sig))
        LEAF_BRANCH4(signal_kill_post, sig, t, sh, flags);
    spin_unlock_irqrestore(&sh->siglock, flags);
    rcu_read_unlock();
    return 0;
}

extern "C" int signal_send_to_thread_id(pid_t tgid, pid_t pid, int sig, siginfo *info) {
    int error = -ESRCH;
    rcu_read_lock();
    task_struct *p = find_task_by_vpid(pid);
    if (p && (tgid <= 0 || task_tgid_vnr(p) == tgid)) {
        error = signal_permission_check(sig, info, p);
        if (!error && sig) {
            error = signal_deliver_to_task(sig, info, p, 0);
            if (unlikely(error == -ESRCH))
                error = 0; // exiting: as if it was delivered before
        }
    }
    rcu_read_unlock();
    return error;
}

extern "C" long sys_tkill(pid_t pid, int sig) {
    if (pid <= 0)
        return -EINVAL;
    siginfo info = user_record(sig, SI_THREAD_KILL);
    return signal_send_to_thread_id(0, pid, sig, &info);
}

extern "C" long sys_tgkill(pid_t tgid, pid_t pid, int sig) {
    if (pid <= 0 || tgid <= 0)
        return -EINVAL;
    siginfo info = user_record(sig, SI_THREAD_KILL);
    return signal_send_to_thread_id(tgid, pid, sig, &info);
}

// A user record must carry a user code, and not tkill's: senders cannot
// pose as the kernel or as another thread.
static int queueinfo_code_check(const siginfo *info) {
    if (info->si_code >= 0)
        return -EPERM;
    if (info->si_code == SI_THREAD_KILL) {
        static int warned;
        if (!warned) {
            warned = 1;
            printk(KERN_WARNING "%s[%d]: rt_sigqueueinfo with a thread-kill code refused\n",
                   current->cmd_name, current->task_id);
        }
        return -EPERM;
    }
    return 0;
}

extern "C" long sys_rt_sigqueueinfo(pid_t pid, int sig, siginfo *uinfo) {
    siginfo info;
    if (copy_from_user(&info, uinfo, sizeof(info)))
        return -EFAULT;
    int err = queueinfo_code_check(&info);
    if (err)
        return err;
    info.si_signo = sig;
    return kill_proc_info(sig, &info, pid);
}

extern "C" long sys_rt_tgsigqueueinfo(pid_t tgid, pid_t pid, int sig, siginfo *uinfo) {
    siginfo info;
    if (copy_from_user(&info, uinfo, sizeof(info)))
        return -EFAULT;
    if (pid <= 0 || tgid <= 0)
        return -EINVAL;
    int err = queueinfo_code_check(&info);
    if (err)
        return err;
    info.si_signo = sig;
    return signal_send_to_thread_id(tgid, pid, sig, &info);
}

// Synchronous faults: the signal cannot be blocked or ignored.
extern "C" int force_signal_with_info(int sig, siginfo *info, task_struct *t) {
    irq_spin_guard g(&t->handlers->siglock);
    k_sigaction *action = &t->handlers->action[sig - 1];
    bool ignored = action->sa_handler == SIG_IGN;
    bool blocked = sigismember(&t->blocked_mask, sig);
    if (blocked || ignored) {
        action->sa_handler = SIG_DFL;
        if (blocked) {
            sigdelset(&t->blocked_mask, sig);
            task_recalc_sigpending_wake(t);
        }
    }
    if (action->sa_handler == SIG_DFL)
        t->group_sig->flags &= ~GSF_UNKILLABLE;
    return signal_queue_to_task(sig, info, t, 0);
}
EXPORT_KSYM(force_signal_with_info);

extern "C" void force_sig(int sig, task_struct *t) { force_signal_with_info(sig, SEND_SIG_PRIV, t); }
EXPORT_KSYM(force_sig);

extern "C" int signal_force_segv(int sig, task_struct *t) {
    if (sig == SIGSEGV) {
        irq_spin_guard g(&t->handlers->siglock);
        t->handlers->action[sig - 1].sa_handler = SIG_DFL;
    }
    force_sig(SIGSEGV, t);
    return 0;
}

// POSIX timers' preallocated entries.
extern "C" int sigqueue_send(sigqueue *q, task_struct *t, int group) {
    int sig = q->info.si_signo;
    BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));
    unsigned long flags;
    if (!task_sighand_lock(t, &flags))
        return -1;
    int ret = 1;
    if (signal_prepare_target(sig, t)) {
        ret = 0;
        if (unlikely(!list_empty(&q->list))) {
            // Still queued: it only counts one more expiry.
            BUG_ON(q->info.si_code != SI_TIMER);
            q->info.si_overrun++;
        } else {
            q->info.si_overrun = 0;
            signalfd_notify(t->handlers);
            sigpending *pending = group ? &t->group_sig->shared_pending : &t->private_pending;
            list_add_tail(&q->list, &pending->list);
            sigaddset(&pending->signal, sig);
            complete_signal(sig, t, group);
        }
    }
    task_sighand_unlock(t, flags);
    return ret;
}
