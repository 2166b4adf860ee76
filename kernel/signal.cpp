// Signals: forced delivery of the signals that exceptions raise, and the
// pending set of a task.
//
// Stand-in until the signal code exists: there are no handlers, masks or
// delivery yet. A forced signal is marked pending on the task, its record
// kept (one per task and signal) until dequeue_signal takes it off.
#include <asm/thread_info.h>
#include <xumel/errno.h>
#include <xumel/sched_signal.h>
#include <xumel/signal.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>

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
    .rlim = INIT_RLIMITS,
};
}

struct sigqueue_slot {
    task_struct *task; // null: free
    siginfo info;
};

static sigqueue_slot sigqueue_slots[16];
static DEFINE_SPINLOCK(sigqueue_lock);

static sigqueue_slot *sigqueue_find(task_struct *t, int sig) {
    for (sigqueue_slot &s : sigqueue_slots)
        if (s.task == t && s.info.si_signo == sig)
            return &s;
    return nullptr;
}

// No handlers can be installed yet, so forcing needs no unblocking or
// resetting of an ignoring handler: marking the signal pending is all.
extern "C" int force_signal_with_info(int sig, siginfo *info, task_struct *t) {
    if (sig < 1 || sig > _NSIG)
        return -EINVAL;
    irq_spin_guard g(&sigqueue_lock);
    // A classic signal already pending keeps its first record.
    if (!(sig < SIGRTMIN && sigismember(&t->private_pending.signal, sig))) {
        for (sigqueue_slot &s : sigqueue_slots) {
            if (s.task)
                continue;
            s.task = t;
            if (!is_si_special(info)) {
                s.info = *info;
            } else {
                memset(&s.info, 0, sizeof(s.info));
                s.info.si_code = SI_BY_KERNEL;
            }
            s.info.si_signo = sig;
            break;
        }
    }
    sigaddset(&t->private_pending.signal, sig);
    ti_flags_set(task_stack_info(t), _TIF_SIGPENDING);
    return 0;
}

extern "C" void force_sig(int sig, task_struct *t) { force_signal_with_info(sig, SEND_SIG_PRIV, t); }

extern "C" int dequeue_signal(task_struct *t, const sigset_t *mask, siginfo *info) {
    irq_spin_guard g(&sigqueue_lock);
    sigpending *p = &t->private_pending;
    int sig = 0;
    for (int n = 1; n <= _NSIG && !sig; n++)
        if (sigismember(&p->signal, n) && !sigismember(mask, n))
            sig = n;
    if (!sig)
        return 0;
    sigdelset(&p->signal, sig);
    sigqueue_slot *s = sigqueue_find(t, sig);
    if (s) {
        *info = s->info;
        s->task = nullptr;
    } else {
        // Its record did not fit: the signal itself is not lost.
        memset(info, 0, sizeof(*info));
        info->si_signo = sig;
        info->si_code = SI_BY_KERNEL;
    }
    if (sigisemptyset(&p->signal))
        ti_flags_clear(task_stack_info(t), _TIF_SIGPENDING);
    return sig;
}

extern "C" void sigpending_flush(sigpending *pending) { sigemptyset(&pending->signal); }

extern "C" void task_release_sigqueues(task_struct *t) {
    irq_spin_guard g(&sigqueue_lock);
    for (sigqueue_slot &s : sigqueue_slots)
        if (s.task == t)
            s.task = nullptr;
}

extern "C" void thread_group_kill_others(task_struct *p) {}

extern "C" void task_signals_exit(task_struct *t) { t->task_flags |= PF_EXITING; }

extern "C" bool signal_handler_is_default(task_struct *t, int sig) { return true; }

extern "C" bool signal_is_unhandled(task_struct *t, int sig) {
    if (t->pid == 1)
        return true;
    return signal_handler_is_default(t, sig) && sig_fatal_by_default(sig);
}
