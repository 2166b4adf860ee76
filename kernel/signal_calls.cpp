// The signal calls: actions, blocked sets, the alternate stack, pending
// sets, the waits for signals, and the restart of interrupted calls.
#include "signal_internal.h"

#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/jiffies.h>
#include <xumel/time.h>
#include <xumel/timer.h>

// SIGKILL is 9 and SIGSTOP is 19, so this is bits 8 and 18, 0x40100, both in word 0 of a set. Code
// that takes a mask from user space must clear these bits before storing it.
#define SIG_UNBLOCKABLE (sigmask(SIGKILL) | sigmask(SIGSTOP))

// As a restart block's function this makes sys_restart_syscall end with -EINTR instead of resuming
// anything.
extern "C" long syscall_restart_refuse(restart_block *restart) { return -EINTR; }

// Takes no arguments: what is needed to resume must already be in the thread's restart block, and
// the result of its function becomes the result of the call.
extern "C" long sys_restart_syscall(void) {
    restart_block *restart = &current_thread_info()->restart;
    return restart->fn(restart);
}

// The system call has it in line: the sets stay in registers.
__attribute__((always_inline)) static inline int mask_change(int how, const sigset_t *set,
                                                             sigset_t *oldset) {
    // The set is applied as given. sys_rt_sigprocmask strips SIGKILL and SIGSTOP before it calls,
    // while sigprocmask passes its caller's set straight through.
    task_struct *me = current;
    int error = 0;
    spin_lock_irq(&me->handlers->siglock);
    // The old mask is written before set is read, so the two pointers must not name the same
    // object. It is filled in even when how turns out to be invalid.
    if (oldset)
        *oldset = me->blocked_mask;
    // With {2} blocked and a set of {2,15}, SIG_BLOCK gives {2,15}, SIG_UNBLOCK gives the empty
    // set and SIG_SETMASK gives {2,15}. An unknown how leaves the mask alone.
    switch (how) {
    case SIG_BLOCK:
        sigorsets(&me->blocked_mask, &me->blocked_mask, set);
        break;
    case SIG_UNBLOCK:
        sigandnsets(&me->blocked_mask, &me->blocked_mask, set);
        break;
    case SIG_SETMASK:
        me->blocked_mask = *set;
        break;
    default:
        error = -EINVAL;
    }
    // A signal that was pending but blocked may be deliverable now, or the reverse, so the pending
    // state has to follow the mask before the siglock is let go.
    recalc_sigpending_mask_changed();
    spin_unlock_irq(&me->handlers->siglock);
    return error;
}

extern "C" int sigprocmask(int how, const sigset_t *set, sigset_t *oldset) {
    return mask_change(how, set, oldset);
}
EXPORT_KSYM(sigprocmask);

// Replaces the whole mask and cannot fail: SIGKILL and SIGSTOP in the set are dropped silently,
// within the same hold of the lock, so no other holder sees them blocked.
extern "C" void signal_set_blocked(const sigset_t *set) {
    task_struct *me = current;
    irq_spin_guard g(&me->handlers->siglock);
    me->blocked_mask = *set;
    sigdelsetmask(&me->blocked_mask, SIG_UNBLOCKABLE);
    recalc_sigpending();
}

// SIG_DFL counts as ignoring only for signals whose default action is to do nothing: true for
// SIGCHLD, false for SIGTERM.
static inline bool handler_ignores(unsigned long handler, int sig) {
    return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}

// A null act only queries. The old action is copied out before the new one is stored, and both
// happen under one hold of the siglock, so oact gets exactly what act replaced.
extern "C" int signal_set_action(int sig, const k_sigaction *act, k_sigaction *oact) {
    // Signal numbers start at 1 and the action table at 0, hence the sig - 1 below. The signals
    // that cannot be caught may be queried here but not changed.
    if (sig < 1 || sig > _NSIG || (act && sig_kernel_only(sig)))
        return -EINVAL;
    task_struct *me = current;
    k_sigaction *k = &me->handlers->action[sig - 1];
    irq_spin_guard g(&me->handlers->siglock);
    if (oact)
        *oact = *k;
    if (act) {
        *k = *act;
        sigdelsetmask(&k->sa_mask, SIG_UNBLOCKABLE);
        // Now ignored: what is pending of it goes, in every thread.
        if (handler_ignores(k->sa_handler, sig)) {
            sigset_t mask;
            sigemptyset(&mask);
            sigaddset(&mask, sig);
            // A signal sent to the group waits in the shared set and one sent to a thread in that
            // thread's private set, so both kinds are purged. The walk starts and ends at the
            // caller, under the siglock throughout.
            sigpending_remove_set(&mask, &me->group_sig->shared_pending);
            task_struct *t = me;
            do
                sigpending_remove_set(&mask, &t->private_pending);
            while_each_thread(me, t);
        }
    }
    return 0;
}
EXPORT_KSYM(signal_set_action);

extern "C" int signal_altstack_update(const stack_t *uss, stack_t *uoss, unsigned long sp) {
    task_struct *me = current;
    // Captured before any change, so uoss receives the old settings even if it points to the same
    // memory as uss. The flags depend on whether sp lies on the alternate stack now.
    stack_t oss = { me->altstack_base, sas_ss_flags(me, sp), me->altstack_size };
    if (uss) {
        stack_t ss;
        if (copy_from_user(&ss, uss, sizeof(ss)))
            return -EFAULT;
        // The stack cannot be moved or disabled while the caller runs on it, since its live frames
        // are there.
        if (on_sig_stack(me, sp))
            return -EPERM;
        // The unsigned compare also rejects negative flags: -1 becomes 4294967295.
        if ((unsigned)ss.ss_flags > SS_DISABLE)
            return -EINVAL;
        // Disabling is stored as base 0 and size 0, whatever the user passed, and skips the
        // minimum size check.
        if (ss.ss_flags == SS_DISABLE) {
            ss.ss_sp = 0;
            ss.ss_size = 0;
        } else if (ss.ss_size < MINSIGSTKSZ) {
            return -ENOMEM;
        }
        me->altstack_base = ss.ss_sp;
        me->altstack_size = ss.ss_size;
    }
    // The new stack is already in force here, so a failed copy returns -EFAULT without undoing it.
    if (uoss && copy_to_user(uoss, &oss, sizeof(oss)))
        return -EFAULT;
    return 0;
}

// The whole 128-byte record goes out, so that no byte of the user's copy
// is left as it was or taken from the kernel: a record sent from user
// space (its code below 0) as it was built, zeroed first or copied whole;
// a kernel one as the fields its code's class defines and zeros, the
// class stripped from the code (the user sees the low half).
extern "C" int siginfo_copy_to_user(siginfo *to, const siginfo *from) {
    if (from->si_code < 0)
        return copy_to_user(to, from, sizeof(*to)) ? -EFAULT : 0;
    siginfo out;
    siginfo_clear(&out);
    out.si_signo = from->si_signo;
    out.si_errno = from->si_errno;
    // Keeps the low 16 bits, sign extended: 0x30001 goes out as 1. The switch below must therefore
    // read the class from the original record, not from out.
    out.si_code = (int)(short)from->si_code;
    switch (__SI_CLASS(from->si_code)) {
    case __SI_TIMER:
        // si_sys_private, which dequeue_signal tests to decide on a timer's rearm, is not among
        // the fields handed to the user.
        out.si_tid = from->si_tid;
        out.si_overrun = from->si_overrun;
        out.timer.value = from->timer.value;
        break;
    case __SI_POLL:
        out.si_band = from->si_band;
        out.si_fd = from->si_fd;
        break;
    case __SI_FAULT:
        out.si_addr = from->si_addr;
        break;
    case __SI_CHLD:
        out.si_pid = from->si_pid;
        out.si_uid = from->si_uid;
        out.si_status = from->si_status;
        out.si_utime = from->si_utime;
        out.si_stime = from->si_stime;
        break;
    case __SI_RT:
    case __SI_MESGQ:
        out.si_pid = from->si_pid;
        out.si_uid = from->si_uid;
        out.si_value = from->si_value;
        break;
    default: // the kill class and any other
        out.si_pid = from->si_pid;
        out.si_uid = from->si_uid;
        break;
    }
    return copy_to_user(to, &out, sizeof(out)) ? -EFAULT : 0;
}
EXPORT_KSYM(siginfo_copy_to_user);

extern "C" void signal_handlers_reset(task_struct *t, int force_default) {
    // An ignored signal stays ignored unless forced; everything else goes
    // to the default, written without a branch per handler. The restorer
    // stays. An action's two mask words and the next action's handler and
    // flags are consecutive: one store-multiple of r28-r31 (r28, r29 and
    // r31 zero, r30 the handler) writes the four, nine actions a step.
    static_assert(offsetof(k_sigaction, sa_mask) == 12 && sizeof(sigset_t) == 8 &&
                  sizeof(k_sigaction) == 20 && (_NSIG - 1) % 9 == 0);
    // When forced, both outcomes of the selection are SIG_DFL, so the same loop serves both cases
    // without a test inside it.
    const unsigned long ignored = force_default ? SIG_DFL : SIG_IGN;
    k_sigaction *ka = t->handlers->action;
    // The first action's handler and flags have no preceding mask to be stored with, so they are
    // written here before the loop.
    ka[0].sa_handler = ka[0].sa_handler == SIG_IGN ? ignored : SIG_DFL;
    ka[0].sa_flags = 0;
    // The first store covers bytes 12 to 27: action 0's mask, then action 1's handler and flags.
    // The next starts at 32, stepping over the restorer at 28. Each isel picks the ignored value
    // if the old handler was 1, else r28's zero; its first operand must not be r0, which would
    // read as zero, hence the "b" constraint. With 64 signals the loop runs 7 times, 180 bytes
    // each.
    asm volatile("   mtctr  %[steps]\n"
                 "   li     28,0\n"
                 "   li     29,0\n"
                 "   li     31,0\n"
                 "1: lwz    30,20(%[ka])\n"
                 "   cmplwi 30,1\n"
                 "   isel   30,%[ign],28,2\n"
                 "   stmw   28,12(%[ka])\n"
                 "   lwz    30,40(%[ka])\n"
                 "   cmplwi 30,1\n"
                 "   isel   30,%[ign],28,2\n"
                 "   stmw   28,32(%[ka])\n"
                 "   lwz    30,60(%[ka])\n"
                 "   cmplwi 30,1\n"
                 "   isel   30,%[ign],28,2\n"
                 "   stmw   28,52(%[ka])\n"
                 "   lwz    30,80(%[ka])\n"
                 "   cmplwi 30,1\n"
                 "   isel   30,%[ign],28,2\n"
                 "   stmw   28,72(%[ka])\n"
                 "   lwz    30,100(%[ka])\n"
                 "   cmplwi 30,1\n"
                 "   isel   30,%[ign],28,2\n"
                 "   stmw   28,92(%[ka])\n"
                 "   lwz    30,120(%[ka])\n"
                 "   cmplwi 30,1\n"
                 "   isel   30,%[ign],28,2\n"
                 "   stmw   28,112(%[ka])\n"
                 "   lwz    30,140(%[ka])\n"
                 "   cmplwi 30,1\n"
                 "   isel   30,%[ign],28,2\n"
                 "   stmw   28,132(%[ka])\n"
                 "   lwz    30,160(%[ka])\n"
                 "   cmplwi 30,1\n"
                 "   isel   30,%[ign],28,2\n"
                 "   stmw   28,152(%[ka])\n"
                 "   lwz    30,180(%[ka])\n"
                 "   cmplwi 30,1\n"
                 "   isel   30,%[ign],28,2\n"
                 "   stmw   28,172(%[ka])\n"
                 "   addi   %[ka],%[ka],180\n"
                 "   bdnz   1b"
                 : [ka] "+b"(ka)
                 : [steps] "r"((_NSIG - 1) / 9), [ign] "b"(ignored)
                 : "r28", "r29", "r30", "r31", "ctr", "cr0", "memory");
    // The loop has moved ka on by 63 actions to the last one, whose mask no store in the loop
    // reached.
    sigemptyset(&ka->sa_mask);
}

extern "C" long sys_pause(void) {
    // The state is set before schedule() so that a wake arriving between the two makes the task
    // runnable again instead of being lost.
    current->run_state = RS_INTERRUPTIBLE;
    schedule();
    return -ERESTART_NO_HANDLER;
}

extern "C" long sys_signal(int sig, unsigned long handler) {
    k_sigaction n = {}, old;
    n.sa_handler = handler;
    // One-shot semantics: deliver_pass puts the handler back to SIG_DFL as it takes the signal,
    // and SA_NODEFER leaves the signal unblocked while the handler runs.
    n.sa_flags = SA_RESETHAND | SA_NODEFER;
    int ret = signal_set_action(sig, &n, &old);
    return ret ? ret : (long)old.sa_handler;
}

extern "C" long sys_sgetmask(void) { return (long)current->blocked_mask.sig[0]; }

extern "C" long sys_ssetmask(int newmask) {
    task_struct *me = current;
    irq_spin_guard g(&me->handlers->siglock);
    long old = (long)me->blocked_mask.sig[0];
    // Only signals 1 to 32 fit in the argument, and the next line unblocks 33 to 64. A newmask of
    // -1 is stored as 0xfffbfeff.
    me->blocked_mask.sig[0] = (unsigned long)newmask & ~SIG_UNBLOCKABLE;
    me->blocked_mask.sig[1] = 0;
    recalc_sigpending();
    return old;
}

static long do_sigpending(void *set, unsigned long sigsetsize) {
    // Shorter sizes are allowed and yield the leading part of the set; sys_sigpending relies on
    // this to get only word 0.
    if (sigsetsize > sizeof(sigset_t))
        return -EINVAL;
    task_struct *me = current;
    sigset_t pending;
    {
        irq_spin_guard g(&me->handlers->siglock);
        sigorsets(&pending, &me->private_pending.signal, &me->group_sig->shared_pending.signal);
        // Only blocked signals are reported. With 10 pending on the thread, 12 on the group and
        // just 12 blocked, the result is {12}.
        sigandsets(&pending, &pending, &me->blocked_mask);
    }
    // The copy may fault and sleep, so it is made from a local set after the guard's scope has
    // ended.
    return copy_to_user(set, &pending, sigsetsize) ? -EFAULT : 0;
}

extern "C" long sys_sigpending(unsigned long *set) { return do_sigpending(set, sizeof(*set)); }

extern "C" long sys_rt_sigpending(sigset_t *set, size_t sigsetsize) {
    return do_sigpending(set, sigsetsize);
}

// Works on word 0 alone: signals 33 to 64 keep their blocked state, even with SIG_SETMASK.
extern "C" long sys_sigprocmask(int how, unsigned long *set, unsigned long *oset) {
    task_struct *me = current;
    unsigned long old = me->blocked_mask.sig[0];
    if (set) {
        unsigned long n;
        if (copy_from_user(&n, set, sizeof(n)))
            return -EFAULT;
        n &= ~SIG_UNBLOCKABLE;
        irq_spin_guard g(&me->handlers->siglock);
        switch (how) {
        case SIG_BLOCK:
            me->blocked_mask.sig[0] |= n;
            break;
        case SIG_UNBLOCK:
            me->blocked_mask.sig[0] &= ~n;
            break;
        case SIG_SETMASK:
            me->blocked_mask.sig[0] = n;
            break;
        default:
            // The guard's destructor releases the siglock on this return too, and the mask is
            // unchanged.
            return -EINVAL;
        }
        recalc_sigpending();
    }
    if (oset && copy_to_user(oset, &old, sizeof(old)))
        return -EFAULT;
    return 0;
}

// A set in user memory, its two words by one access of the pair, range
// checked by the caller: a fault of either word goes to the caller's
// label, so that the way without one makes and tests no error.
static_assert(sizeof(sigset_t) == sizeof(u64) && _NSIG_WORDS == 2);
// On a fault the jump skips the assignments, so the target set is left untouched. The outputs are
// early-clobber because the address is still needed for the second load.
#define SIGSET_GET_USER_OR(to, from, fault)                                             \
    do {                                                                                \
        u32 hi_, lo_;                                                                   \
        asm goto("1:\tlwz %0,0(%2)\n"                                                  \
                 "2:\tlwz %1,4(%2)\n" EX_TABLE_ASM("1b", "%l[" #fault "]")              \
                     EX_TABLE_ASM("2b", "%l[" #fault "]")                                \
                 : "=&r"(hi_), "=&r"(lo_)                                               \
                 : "b"(from), "m"(*(const u64 *)(from))                                 \
                 :                                                                      \
                 : fault);                                                              \
        (to)->sig[0] = hi_;                                                             \
        (to)->sig[1] = lo_;                                                             \
    } while (0)
// If the second store faults, the first word has already reached user memory.
#define SIGSET_PUT_USER_OR(to, from, fault)                                             \
    asm goto("1:\tstw %1,0(%0)\n"                                                      \
             "2:\tstw %2,4(%0)\n" EX_TABLE_ASM("1b", "%l[" #fault "]")                  \
                 EX_TABLE_ASM("2b", "%l[" #fault "]")                                    \
             :                                                                          \
             : "b"(to), "r"((from)->sig[0]), "r"((from)->sig[1])                        \
             : "memory"                                                                 \
             : fault)

extern "C" long sys_rt_sigprocmask(int how, sigset_t *set, sigset_t *oset, size_t sigsetsize) {
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    sigset_t old;
    if (set) {
        sigset_t n;
        if (!access_ok(set, sizeof(*set)))
            return -EFAULT;
        SIGSET_GET_USER_OR(&n, set, fault);
        sigdelsetmask(&n, SIG_UNBLOCKABLE);
        // The user's set is already in n, so set and oset may be the same address. The change
        // takes effect before oset is checked, and a bad oset gives -EFAULT with the new mask in
        // force.
        int error = mask_change(how, &n, &old);
        if (error)
            return error;
    } else {
        // With no set this is a pure query, and how is not examined.
        irq_spin_guard g(&current->handlers->siglock);
        old = current->blocked_mask;
    }
    if (oset) {
        if (!access_ok(oset, sizeof(*oset)))
            return -EFAULT;
        SIGSET_PUT_USER_OR(oset, &old, fault);
    }
    return 0;
fault:
    return -EFAULT;
}

extern "C" long sys_rt_sigaction(int sig, const k_sigaction *act, k_sigaction *oact,
                                 size_t sigsetsize) {
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    k_sigaction n, old;
    if (act && copy_from_user(&n, act, sizeof(n)))
        return -EFAULT;
    // The action goes through kernel copies because signal_set_action holds the siglock, where a
    // user access that sleeps is not allowed. It also lets act and oact be the same address.
    int ret = signal_set_action(sig, act ? &n : nullptr, oact ? &old : nullptr);
    if (!ret && oact && copy_to_user(oact, &old, sizeof(old)))
        return -EFAULT;
    return ret;
}

extern "C" long sys_rt_sigtimedwait(const sigset_t *uthese, siginfo *uinfo, const void *uts,
                                    size_t sigsetsize) {
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    sigset_t these;
    if (copy_from_user(&these, uthese, sizeof(these)))
        return -EFAULT;
    // The wait mask: everything but the awaited signals.
    sigdelsetmask(&these, SIG_UNBLOCKABLE);
    // Since SIGKILL and SIGSTOP were removed before the inversion, they end up in the mask, and
    // dequeue_signal will not hand them to this caller.
    signotset(&these);

    timespec ts;
    if (uts) {
        if (copy_from_user(&ts, uts, sizeof(ts)))
            return -EFAULT;
        // The cast catches a negative tv_nsec as well as one of a second or more.
        if ((unsigned long)ts.tv_nsec >= NSEC_PER_SEC || ts.tv_sec < 0)
            return -EINVAL;
    }

    task_struct *me = current;
    siginfo info;
    long timeout = 0;
    spin_lock_irq(&me->handlers->siglock);
    int sig = dequeue_signal(me, &these, &info);
    if (!sig) {
        timeout = MAX_SCHEDULE_TIMEOUT;
        // Any nonzero time gets one extra jiffy, because the current one is already partly over
        // and the wait must not be short. A zero time stays 0, which skips the sleep and makes the
        // call a poll.
        if (uts)
            timeout = (long)timespec_to_jiffies(&ts) + (ts.tv_sec || ts.tv_nsec);
        if (timeout) {
            // The awaited signals are unblocked for the sleep.
            me->prev_blocked_mask = me->blocked_mask;
            // Waiting for 10 with {10,12} blocked leaves {12} blocked, so the arrival of 10 can
            // wake the sleeper.
            sigandsets(&me->blocked_mask, &me->blocked_mask, &these);
            recalc_sigpending();
            spin_unlock_irq(&me->handlers->siglock);
            timeout = schedule_timeout_interruptible(timeout);
            spin_lock_irq(&me->handlers->siglock);
            // The signal is taken before the old mask returns, under the same hold of the lock.
            // The pending state is then recalculated, as signals unblocked for the sleep are
            // blocked again.
            sig = dequeue_signal(me, &these, &info);
            me->blocked_mask = me->prev_blocked_mask;
            sigemptyset(&me->prev_blocked_mask);
            recalc_sigpending();
        }
    }
    spin_unlock_irq(&me->handlers->siglock);

    // Time left over means something other than an awaited signal ended the sleep. Zero means the
    // time ran out, or that the call was a poll that found nothing.
    if (!sig)
        return timeout ? -EINTR : -EAGAIN;
    if (uinfo && siginfo_copy_to_user(uinfo, &info))
        return -EFAULT;
    return sig;
}

extern "C" long signal_suspend(const sigset_t *mask) {
    task_struct *me = current;
    {
        irq_spin_guard g(&me->handlers->siglock);
        // The old mask is saved in the same locked section that installs the temporary one. It is
        // not put back here, so that the signal ending the wait is still judged by the temporary
        // mask.
        me->saved_mask = me->blocked_mask;
        me->blocked_mask = *mask;
        sigdelsetmask(&me->blocked_mask, SIG_UNBLOCKABLE);
        recalc_sigpending();
    }
    me->run_state = RS_INTERRUPTIBLE;
    schedule();
    // The return path restores saved_mask after the handler, or at once.
    current_thread_info()->thread_local_flags |= 1u << TLF_RESTORE_SIGMASK;
    // Set even if no signal is left to take, so that the way back to user mode enters the signal
    // code and saved_mask is restored.
    ti_flags_set(current_thread_info(), _TIF_SIGPENDING);
    return -ERESTART_NO_HANDLER;
}

extern "C" long sys_rt_sigsuspend(sigset_t *unewset, size_t sigsetsize) {
    if (sigsetsize != sizeof(sigset_t))
        return -EINVAL;
    sigset_t n;
    if (copy_from_user(&n, unewset, sizeof(n)))
        return -EFAULT;
    return signal_suspend(&n);
}
