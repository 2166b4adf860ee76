// The signal calls: set sizes, the actions of SIGKILL and SIGSTOP, ignored
// actions discarding what is pending, the mask calls, the pending set, the
// timed wait, the alternate stack, signal(), the information record as the
// user sees it, and the restart of interrupted calls.
#include <asm/thread_info.h>
#include <xumel/errno.h>
#include <xumel/jiffies.h>
#include <xumel/string.h>
#include <xumel/time.h>

#include <tests/kernel/framework/signals.h>
#include "task_fixture.h"
#include <kernel/signal_internal.h>

static constexpr unsigned long bit(int sig) { return sigmask(sig); }

static void set_sizes_refused(xtest *t) {
    run_in_thread([&] {
        k_sigaction act = {}, old;
        sigset_t set = {}, oset;
        static const size_t sizes[] = { 0, 4, 7, 9, 16 };
        for (size_t n : sizes) {
            XT_EXPECT_EQ(t, sys_rt_sigaction(SIGUSR1, &act, &old, n), -EINVAL);
            XT_EXPECT_EQ(t, sys_rt_sigprocmask(SIG_BLOCK, &set, &oset, n), -EINVAL);
            XT_EXPECT_EQ(t, sys_rt_sigsuspend(&set, n), -EINVAL);
            XT_EXPECT_EQ(t, sys_rt_sigtimedwait(&set, nullptr, nullptr, n), -EINVAL);
        }
        // The pending call takes up to 8 bytes.
        XT_EXPECT_EQ(t, sys_rt_sigpending(&oset, 9), -EINVAL);
        XT_EXPECT_EQ(t, sys_rt_sigpending(&oset, 4), 0);
        XT_EXPECT_EQ(t, sys_rt_sigaction(SIGUSR1, (k_sigaction *)0x00003000, nullptr, 8), -EFAULT);
        XT_EXPECT_EQ(t, sys_rt_sigprocmask(SIG_BLOCK, (sigset_t *)0x00003000, nullptr, 8), -EFAULT);
    });
}

static void actions_of_kill_and_stop(xtest *t) {
    run_in_thread([&] {
        k_sigaction act = { TEST_SIGNAL_HANDLER, 0, 0, { { ~0UL, ~0UL } } }, old;
        static const int uncatchable[] = { SIGKILL, SIGSTOP };
        for (int sig : uncatchable) {
            XT_EXPECT_EQ(t, signal_set_action(sig, &act, nullptr), -EINVAL);
            XT_EXPECT_EQ(t, signal_set_action(sig, nullptr, &old), 0);
            XT_EXPECT_EQ(t, old.sa_handler, SIG_DFL);
        }
        XT_EXPECT_EQ(t, signal_set_action(0, nullptr, &old), -EINVAL);
        XT_EXPECT_EQ(t, signal_set_action(65, nullptr, &old), -EINVAL);
        // An action's mask never blocks SIGKILL or SIGSTOP.
        XT_EXPECT_EQ(t, sys_rt_sigaction(SIGUSR1, &act, &old, 8), 0);
        const sigset_t *m = &current->handlers->action[SIGUSR1 - 1].sa_mask;
        XT_EXPECT(t, !sigismember(m, SIGKILL) && !sigismember(m, SIGSTOP) && sigismember(m, SIGINT));
        XT_EXPECT_EQ(t, sys_rt_sigaction(SIGUSR1, nullptr, &old, 8), 0);
        XT_EXPECT_EQ(t, old.sa_handler, TEST_SIGNAL_HANDLER);
        // A failing write of the old action leaves the new one installed.
        k_sigaction n2 = { TEST_SIGNAL_HANDLER + 4, 0, 0, {} };
        XT_EXPECT_EQ(t, sys_rt_sigaction(SIGUSR1, &n2, (k_sigaction *)0x00003000, 8), -EFAULT);
        XT_EXPECT_EQ(t, current->handlers->action[SIGUSR1 - 1].sa_handler,
                     TEST_SIGNAL_HANDLER + 4);
    });
}

// Setting an action that ignores a signal discards what is pending of it,
// in the shared set and in every thread.
static void ignore_discards_pending(xtest *t) {
    run_in_thread([&] {
        signal_catch_guard caught;
        task_struct *me = current;
        send_sig(SIGCHLD, me, 0);
        signal_deliver_to_task(SIGCHLD, SEND_SIG_PRIV, me, 1);
        send_sig(SIGUSR2, me, 0);
        k_sigaction ign = { SIG_IGN, 0, 0, {} };
        XT_EXPECT_EQ(t, signal_set_action(SIGCHLD, &ign, nullptr), 0);
        XT_EXPECT(t, !sigismember(&me->private_pending.signal, SIGCHLD));
        XT_EXPECT(t, !sigismember(&me->group_sig->shared_pending.signal, SIGCHLD));
        XT_EXPECT(t, sigismember(&me->private_pending.signal, SIGUSR2));
        // Back to the default of an ignored-by-default signal: the same.
        send_sig(SIGWINCH, me, 0);
        k_sigaction dfl = { SIG_DFL, 0, 0, {} };
        XT_EXPECT_EQ(t, signal_set_action(SIGWINCH, &dfl, nullptr), 0);
        XT_EXPECT(t, !sigismember(&me->private_pending.signal, SIGWINCH));
    });
}

// The reset exec makes: every action's flags and mask cleared, its
// restorer kept, a handler back to the default, an ignored signal ignored
// still unless the reset is forced. All 64 actions, so that the first and
// the last are seen; the lock after them is left alone.
static void handlers_reset(xtest *t) {
    run_in_thread([&] {
        sighand *sh = current->handlers;
        for (int force = 0; force < 2; force++) {
            for (int i = 0; i < _NSIG; i++) {
                k_sigaction &ka = sh->action[i];
                ka.sa_handler = i % 3 == 0 ? SIG_IGN : i % 3 == 1 ? SIG_DFL : TEST_SIGNAL_HANDLER;
                ka.sa_flags = 0x10000000u | (unsigned)i;
                ka.sa_restorer = 0x1000u + (unsigned)i;
                ka.sa_mask.sig[0] = ~0ul;
                ka.sa_mask.sig[1] = (unsigned long)i | 1;
            }
            spinlock_t lock = sh->siglock;
            signal_handlers_reset(current, force);
            for (int i = 0; i < _NSIG; i++) {
                const k_sigaction &ka = sh->action[i];
                unsigned long want = i % 3 == 0 && !force ? SIG_IGN : SIG_DFL;
                if (ka.sa_handler != want || ka.sa_flags || ka.sa_mask.sig[0] ||
                    ka.sa_mask.sig[1] || ka.sa_restorer != 0x1000u + (unsigned)i)
                    xtest_fail(t, __FILE__, __LINE__, "force %d, action %d: %lx %lx %lx %lx %lx",
                               force, i, ka.sa_handler, ka.sa_flags, ka.sa_restorer,
                               ka.sa_mask.sig[0], ka.sa_mask.sig[1]);
            }
            XT_EXPECT(t, !memcmp(&lock, &sh->siglock, sizeof(lock)));
        }
    });
}

static void mask_calls(xtest *t) {
    run_in_thread([&] {
        task_struct *me = current;
        sigset_t set = { { bit(SIGKILL) | bit(SIGSTOP) | bit(SIGUSR1), 0x1 } }, old;
        XT_EXPECT_EQ(t, sys_rt_sigprocmask(SIG_BLOCK, &set, &old, 8), 0);
        XT_EXPECT_EQ(t, me->blocked_mask.sig[0], bit(SIGUSR1));
        XT_EXPECT_EQ(t, me->blocked_mask.sig[1], 0x1ul);
        sigset_t un = { { bit(SIGUSR1), 0 } };
        XT_EXPECT_EQ(t, sys_rt_sigprocmask(SIG_UNBLOCK, &un, &old, 8), 0);
        XT_EXPECT(t, old.sig[0] == bit(SIGUSR1) && old.sig[1] == 1);
        XT_EXPECT(t, me->blocked_mask.sig[0] == 0 && me->blocked_mask.sig[1] == 1);
        // how 3: the mask and oldset stay as they are.
        sigset_t keep = { { 0x55, 0x55 } };
        XT_EXPECT_EQ(t, sys_rt_sigprocmask(3, &set, &keep, 8), -EINVAL);
        XT_EXPECT(t, keep.sig[0] == 0x55 && me->blocked_mask.sig[1] == 1);
        // A failing write of the previous set leaves the new one applied.
        sigset_t more = { { bit(SIGUSR2), 0 } };
        XT_EXPECT_EQ(t, sys_rt_sigprocmask(SIG_BLOCK, &more, (sigset_t *)0x00003000, 8), -EFAULT);
        XT_EXPECT(t, me->blocked_mask.sig[0] == bit(SIGUSR2) && me->blocked_mask.sig[1] == 1);
        unsigned long w = bit(SIGKILL) | bit(SIGHUP), ow = 0x77;
        XT_EXPECT_EQ(t, sys_sigprocmask(3, &w, &ow), -EINVAL);
        XT_EXPECT_EQ(t, ow, 0x77ul);
        XT_EXPECT_EQ(t, sys_sigprocmask(SIG_SETMASK, &w, &ow), 0);
        XT_EXPECT_EQ(t, me->blocked_mask.sig[0], bit(SIGHUP));
        XT_EXPECT_EQ(t, me->blocked_mask.sig[1], 1ul); // one word only
        XT_EXPECT_EQ(t, sys_sgetmask(), (long)bit(SIGHUP));
        XT_EXPECT_EQ(t, sys_ssetmask((int)(bit(SIGSTOP) | bit(SIGINT))), (long)bit(SIGHUP));
        XT_EXPECT(t, me->blocked_mask.sig[0] == bit(SIGINT) && me->blocked_mask.sig[1] == 0);

        // Pending and blocked: what the pending calls show.
        signal_catch_guard caught;
        send_sig(SIGINT, me, 0);
        send_sig(SIGUSR2, me, 0); // not blocked: not shown
        unsigned long pw = 0;
        XT_EXPECT_EQ(t, sys_sigpending(&pw), 0);
        XT_EXPECT_EQ(t, pw, bit(SIGINT));
        // The pending flag follows the blocked set both ways, whether it
        // was set or clear before the change.
        XT_EXPECT(t, signal_pending(me)); // SIGUSR2
        sigset_t both = { { bit(SIGINT) | bit(SIGUSR2), 0 } }, usr2 = { { bit(SIGUSR2), 0 } };
        sigprocmask(SIG_BLOCK, &both, nullptr);
        XT_EXPECT(t, !signal_pending(me));
        sigprocmask(SIG_SETMASK, &usr2, nullptr); // SIGINT unblocked: set again
        XT_EXPECT(t, signal_pending(me));
        sigprocmask(SIG_BLOCK, &both, nullptr);
        XT_EXPECT(t, !signal_pending(me));
        sigset_t hup = { { bit(SIGHUP), 0 } };
        sigprocmask(SIG_BLOCK, &hup, nullptr); // the flag clear before and after
        XT_EXPECT(t, !signal_pending(me));
        sigset_t empty = {};
        sigprocmask(SIG_SETMASK, &empty, nullptr);
    });
}

static void timed_wait(xtest *t) {
    run_in_thread([&] {
        signal_catch_guard caught;
        task_struct *me = current;
        sigset_t want = { { bit(SIGUSR1), 0 } };
        timespec zero = { 0, 0 }, one_ns = { 0, 1 }, bad = { 0, 1000000000 }, neg = { -1, 0 };
        XT_EXPECT_EQ(t, sys_rt_sigtimedwait(&want, nullptr, &bad, 8), -EINVAL);
        XT_EXPECT_EQ(t, sys_rt_sigtimedwait(&want, nullptr, &neg, 8), -EINVAL);
        unsigned long j0 = jiffies;
        XT_EXPECT_EQ(t, sys_rt_sigtimedwait(&want, nullptr, &zero, 8), -EAGAIN);
        XT_EXPECT(t, jiffies == j0);
        XT_EXPECT_EQ(t, sys_rt_sigtimedwait(&want, nullptr, &one_ns, 8), -EAGAIN);
        XT_EXPECT(t, jiffies - j0 >= 1);

        // A pending awaited signal, blocked or not, comes at once.
        sigaddset(&me->blocked_mask, SIGUSR1);
        siginfo q = {};
        q.si_signo = SIGUSR1;
        q.si_code = SI_QUEUE;
        q.si_pid = 77;
        send_sig_info(SIGUSR1, &q, me);
        siginfo got;
        XT_EXPECT_EQ(t, sys_rt_sigtimedwait(&want, &got, &zero, 8), SIGUSR1);
        XT_EXPECT(t, got.si_code == SI_QUEUE && got.si_pid == 77);
        XT_EXPECT(t, sigismember(&me->blocked_mask, SIGUSR1) &&
                         sigisemptyset(&me->prev_blocked_mask));
        // An unawaited signal ends the sleep early.
        send_sig(SIGUSR2, me, 0);
        timespec long_wait = { 5, 0 };
        XT_EXPECT_EQ(t, sys_rt_sigtimedwait(&want, nullptr, &long_wait, 8), -EINTR);
        sigemptyset(&me->blocked_mask);
    });
}

static void altstack(xtest *t) {
    run_in_thread([&] {
        task_struct *me = current;
        static const struct {
            const char *name;
            stack_t ss;
            long ret;
            unsigned long base;
            size_t size;
        } cases[] = {
            { "too small", { 0x10000000, 0, 2047 }, -ENOMEM, 0, 0 },
            { "minimum", { 0x10000000, 0, 2048 }, 0, 0x10000000, 2048 },
            { "on-stack flag", { 0x20000000, SS_ONSTACK, 8192 }, 0, 0x20000000, 8192 },
            { "disable", { 0x30000000, SS_DISABLE, 1 }, 0, 0, 0 },
            { "bad flags", { 0x10000000, 3, 8192 }, -EINVAL, 0, 0 },
        };
        for (const auto &c : cases) {
            long ret = signal_altstack_update(&c.ss, nullptr, 0x7ff00000);
            if (ret != c.ret || me->altstack_base != c.base || me->altstack_size != c.size)
                xtest_fail(t, __FILE__, __LINE__, "%s: %ld, %#lx+%zu", c.name, ret,
                           me->altstack_base, me->altstack_size);
        }
        stack_t on = { 0x10000000, 0, 4096 }, old;
        XT_EXPECT_EQ(t, signal_altstack_update(&on, &old, 0x7ff00000), 0);
        XT_EXPECT(t, old.ss_flags == SS_DISABLE && old.ss_size == 0);
        // While running on it: any change fails, the old values report it.
        XT_EXPECT_EQ(t, signal_altstack_update(&on, &old, 0x10000800), -EPERM);
        XT_EXPECT_EQ(t, signal_altstack_update(nullptr, &old, 0x10000800), 0);
        XT_EXPECT(t, old.ss_flags == SS_ONSTACK && old.ss_sp == 0x10000000 && old.ss_size == 4096);
        XT_EXPECT_EQ(t, signal_altstack_update(nullptr, &old, 0x10001000), 0); // the top
        XT_EXPECT_EQ(t, old.ss_flags, SS_ONSTACK);
        XT_EXPECT_EQ(t, signal_altstack_update(nullptr, &old, 0x10000000), 0); // the base: off
        XT_EXPECT_EQ(t, old.ss_flags, 0);
        XT_EXPECT_EQ(t, signal_altstack_update((stack_t *)0x00003000, nullptr, 0), -EFAULT);
        XT_EXPECT_EQ(t, signal_altstack_update(nullptr, (stack_t *)0x00003000, 0), -EFAULT);
    });
}

// signal(): a one-shot handler that does not block its own signal.
static void signal_call(xtest *t) {
    run_in_thread([&] {
        XT_EXPECT_EQ(t, sys_signal(SIGUSR1, TEST_SIGNAL_HANDLER), (long)SIG_DFL);
        const k_sigaction *ka = &current->handlers->action[SIGUSR1 - 1];
        XT_EXPECT_EQ(t, ka->sa_flags, SA_RESETHAND | SA_NODEFER);
        XT_EXPECT(t, sigisemptyset(&ka->sa_mask));
        XT_EXPECT_EQ(t, sys_signal(SIGUSR1, SIG_IGN), (long)TEST_SIGNAL_HANDLER);
        XT_EXPECT_EQ(t, sys_signal(SIGKILL, SIG_IGN), -EINVAL);
    });
}

// The record the user sees: the code's class stays inside, and each class
// writes its own fields.
static void info_to_user(xtest *t) {
    static const struct {
        const char *name;
        int code;
        int words; // union words written after the three header words
    } cases[] = {
        { "kill", SI_USER, 2 }, { "fault", SEGV_MAPERR, 1 }, { "child", CLD_EXITED, 5 },
        { "timer", SI_TIMER, 3 }, { "queued: all", SI_QUEUE, 29 }, { "kernel", SI_BY_KERNEL, 2 },
    };
    for (const auto &c : cases) {
        siginfo from;
        memset(&from, 0x11, sizeof(from));
        from.si_signo = SIGUSR1;
        from.si_errno = 0;
        from.si_code = c.code;
        siginfo to;
        memset(&to, 0xee, sizeof(to));
        XT_EXPECT_EQ(t, siginfo_copy_to_user(&to, &from), 0);
        int written = 0;
        for (int i = 0; i < 29; i++)
            written += to.pad[i] == 0x11111111;
        int code = c.code < 0 ? c.code : (int)(short)c.code;
        if (to.si_signo != SIGUSR1 || to.si_code != code || written != c.words)
            xtest_fail(t, __FILE__, __LINE__, "%s: code %#x, %d words", c.name, to.si_code,
                       written);
    }
    siginfo from = {};
    XT_EXPECT_EQ(t, siginfo_copy_to_user((siginfo *)0x00003000, &from), -EFAULT);
}

// restart_syscall runs the thread's restart function; sigreturn and the
// like install the one that refuses.
static long restart_seven(restart_block *) { return 7; }

static void restart_block_call(xtest *t) {
    run_in_thread([&] {
        restart_block *rb = &current_thread_info()->restart;
        XT_EXPECT(t, rb->fn == syscall_restart_refuse);
        XT_EXPECT_EQ(t, sys_restart_syscall(), -EINTR);
        rb->fn = restart_seven;
        XT_EXPECT_EQ(t, sys_restart_syscall(), 7);
        rb->fn = syscall_restart_refuse;
    });
}

// The suspend calls sleep with their mask, ask for the old one back and
// report an interruption.
static void suspend_calls(xtest *t) {
    run_in_thread([&] {
        signal_catch_guard caught;
        task_struct *me = current;
        sigaddset(&me->blocked_mask, SIGHUP);
        send_sig(SIGUSR1, me, 0); // wakes the sleep at once
        sigset_t during = { { bit(SIGINT) | bit(SIGKILL), 0 } };
        XT_EXPECT_EQ(t, sys_rt_sigsuspend(&during, 8), -ERESTART_NO_HANDLER);
        XT_EXPECT_EQ(t, me->blocked_mask.sig[0], bit(SIGINT));
        XT_EXPECT_EQ(t, me->saved_mask.sig[0], bit(SIGHUP));
        stack_thread_info *ti = current_thread_info();
        XT_EXPECT(t, ti->thread_local_flags & (1u << TLF_RESTORE_SIGMASK));
        XT_EXPECT(t, signal_pending(me));
        ti->thread_local_flags &= ~(1u << TLF_RESTORE_SIGMASK);
        sigemptyset(&me->blocked_mask);
    });
}

XTEST_SUITE(signal_calls, XTEST_CASE(set_sizes_refused), XTEST_CASE(actions_of_kill_and_stop),
            XTEST_CASE(ignore_discards_pending), XTEST_CASE(handlers_reset),
            XTEST_CASE(mask_calls), XTEST_CASE(timed_wait),
            XTEST_CASE(altstack), XTEST_CASE(signal_call), XTEST_CASE(info_to_user),
            XTEST_CASE(restart_block_call), XTEST_CASE(suspend_calls));
