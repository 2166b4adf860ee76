// Signals: forced delivery of the signals that exceptions raise, and the
// pending set of a task.
//
// Stand-in until the signal code exists: there are no handlers, masks or
// delivery yet. A forced signal is marked pending on the task, its record
// kept (one per task and signal) until dequeue_signal takes it off.
#include <asm/thread_info.h>
#include <xumel/errno.h>
#include <xumel/sched.h>
#include <xumel/signal.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>

#define SI_KERNEL 0x80

struct sigqueue_slot {
    task_struct *task; // null: free
    siginfo info;
};

static sigqueue_slot sigqueue_slots[16];
static DEFINE_SPINLOCK(sigqueue_lock);

static stack_thread_info *task_thread_info(task_struct *t) {
    return (stack_thread_info *)t->stack;
}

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
    if (!(sig < SIGRTMIN && sigismember(&t->pending, sig))) {
        for (sigqueue_slot &s : sigqueue_slots) {
            if (s.task)
                continue;
            s.task = t;
            if (info) {
                s.info = *info;
            } else {
                memset(&s.info, 0, sizeof(s.info));
                s.info.si_code = SI_KERNEL;
            }
            s.info.si_signo = sig;
            break;
        }
    }
    sigaddset(&t->pending, sig);
    ti_flags_set(task_thread_info(t), _TIF_SIGPENDING);
    return 0;
}

extern "C" void force_sig(int sig, task_struct *t) { force_signal_with_info(sig, nullptr, t); }

extern "C" int dequeue_signal(task_struct *t, siginfo *info) {
    irq_spin_guard g(&sigqueue_lock);
    int sig = 0;
    for (int n = 1; n <= _NSIG && !sig; n++)
        if (sigismember(&t->pending, n))
            sig = n;
    if (!sig)
        return 0;
    sigdelset(&t->pending, sig);
    sigqueue_slot *s = sigqueue_find(t, sig);
    if (s) {
        *info = s->info;
        s->task = nullptr;
    } else {
        // Its record did not fit: the signal itself is not lost.
        memset(info, 0, sizeof(*info));
        info->si_signo = sig;
        info->si_code = SI_KERNEL;
    }
    if (!t->pending.sig[0] && !t->pending.sig[1])
        ti_flags_clear(task_thread_info(t), _TIF_SIGPENDING);
    return sig;
}

extern "C" bool signal_handler_is_default(task_struct *t, int sig) { return true; }

// The signals whose default action is not to end the task.
static bool sig_default_spares(int sig) {
    switch (sig) {
    case SIGCHLD:
    case SIGCONT:
    case SIGURG:
    case SIGWINCH:
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
        return true;
    default:
        return false;
    }
}

extern "C" bool signal_is_unhandled(task_struct *t, int sig) {
    if (t->pid == 1)
        return true;
    return signal_handler_is_default(t, sig) && !sig_default_spares(sig);
}
