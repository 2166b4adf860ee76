// Signal delivery: the order signals are taken in, one-shot handlers, the
// group stop and continue with their reports to the parent, terminal stops
// in orphaned groups, the fatal-signal report and the parent's fault
// notice, init's unkillable group, and the dequeue notifier.
#include <asm/ptrace.h>
#include <xumel/printk.h>
#include <xumel/kernel.h>
#include <xumel/string.h>

#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/framework/signals.h>
#include "task_fixture.h"
#include <kernel/signal_internal.h>

extern "C" int print_fatal_signals;

// Real-time instances in arrival order, after the lower classic number.
static void dequeue_order(xtest *t) {
    run_in_thread([&] {
        signal_catch_guard caught;
        task_struct *me = current;
        siginfo info = {};
        info.si_code = SI_QUEUE;
        info.si_signo = 40;
        for (int v = 1; v <= 2; v++) {
            info.si_value = v;
            XT_EXPECT_EQ(t, send_sig_info(40, &info, me), 0);
        }
        XT_EXPECT_EQ(t, send_sig(SIGUSR2, me, 0), 0);
        siginfo got;
        XT_EXPECT_EQ(t, take_signal(me, &got), SIGUSR2);
        XT_EXPECT_EQ(t, take_signal(me, &got), 40);
        XT_EXPECT_EQ(t, got.si_value, 1);
        XT_EXPECT(t, sigismember(&me->private_pending.signal, 40)); // one more queued
        XT_EXPECT_EQ(t, take_signal(me, &got), 40);
        XT_EXPECT_EQ(t, got.si_value, 2);
        XT_EXPECT(t, !sigismember(&me->private_pending.signal, 40));
        // The private set goes before the shared one, whatever the numbers.
        XT_EXPECT_EQ(t, signal_deliver_to_task(SIGHUP, SEND_SIG_PRIV, me, 1), 0);
        XT_EXPECT_EQ(t, send_sig(SIGTERM, me, 1), 0);
        XT_EXPECT_EQ(t, take_signal(me, &got), SIGTERM);
        XT_EXPECT_EQ(t, got.si_code, SI_BY_KERNEL);
        XT_EXPECT_EQ(t, take_signal(me, &got), SIGHUP);
    });
}

// A signal discarded by its action does not end the take: the next one
// pending is delivered in the same call, and with none left the call
// returns 0 with the pending flag clear.
static void discarded_then_taken(xtest *t) {
    static const struct {
        int discarded;
        unsigned long action; // its action once both are queued
        int taken;            // 0: none queued after it
    } cases[] = {
        { SIGHUP, SIG_IGN, SIGUSR1 },
        { SIGCHLD, SIG_DFL, SIGXCPU },
        { SIGCHLD, SIG_DFL, 0 },
    };
    run_in_thread([&] {
        signal_catch_guard caught;
        task_struct *me = current;
        sigset_t blocked = me->blocked_mask;
        sigemptyset(&me->blocked_mask);
        for (const auto &c : cases) {
            XT_EXPECT_EQ(t, send_sig(c.discarded, me, 0), 0);
            if (c.taken)
                XT_EXPECT_EQ(t, send_sig(c.taken, me, 0), 0);
            {
                irq_spin_guard g(&me->handlers->siglock);
                me->handlers->action[c.discarded - 1].sa_handler = c.action;
            }
            siginfo info = {};
            k_sigaction ka = {};
            exception_frame f = {};
            XT_EXPECT_EQ(t, signal_get_next_to_deliver(&info, &ka, &f, nullptr), c.taken);
            if (c.taken)
                XT_EXPECT(t, info.si_signo == c.taken && ka.sa_handler == TEST_SIGNAL_HANDLER);
            XT_EXPECT(t, !signal_pending(me));
            XT_EXPECT(t, !sigismember(&me->private_pending.signal, c.discarded));
            irq_spin_guard g(&me->handlers->siglock);
            me->handlers->action[c.discarded - 1].sa_handler = TEST_SIGNAL_HANDLER;
        }
        me->blocked_mask = blocked;
    });
}

// A one-shot handler runs once; the next instance takes the default
// action and ends the task.
static void resethand_once(xtest *t) {
    static sim_task s;
    XT_ASSERT(t, sim_create(&s, "oneshot") == 0);
    sim_set_handler(&s, SIGUSR1, TEST_SIGNAL_HANDLER, SA_RESETHAND);
    sim_start(&s);
    send_sig(SIGUSR1, s.task, 0);
    sim_settle();
    XT_EXPECT(t, s.n == 1 && s.sig[0] == SIGUSR1);
    XT_EXPECT_EQ(t, s.task->handlers->action[SIGUSR1 - 1].sa_handler, SIG_DFL);
    send_sig(SIGUSR1, s.task, 0);
    sim_settle();
    XT_EXPECT_EQ(t, s.n, 1);
    XT_EXPECT_EQ(t, sim_stop(&s), SIGUSR1); // the group's exit code
}

static int chld_reports(const sim_task *p, int code, int status) {
    int n = 0;
    for (int i = 0; i < p->n; i++)
        n += p->sig[i] == SIGCHLD && p->info[i].si_code == code && p->info[i].si_status == status;
    return n;
}

// SIGSTOP stops every thread of the group and the parent hears it once;
// SIGCONT wakes them all and the parent hears that too.
static void group_stop_and_continue(xtest *t) {
    static const struct {
        unsigned long chld_flags;
        int reports; // per stop and per continue
    } cases[] = { { 0, 1 }, { SA_NOCLDSTOP, 0 } };
    for (const auto &c : cases) {
        static sim_task parent, lead, thr;
        XT_ASSERT(t, sim_create(&parent, "stop-parent") == 0);
        XT_ASSERT(t, sim_create(&lead, "stop-lead") == 0 && sim_create(&thr, "stop-thr") == 0);
        sim_join_group(&lead, &thr);
        sim_set_handler(&parent, SIGCHLD, TEST_SIGNAL_HANDLER, c.chld_flags);
        lead.task->birth_parent = parent.task;
        sim_start(&parent);
        sim_start(&lead);
        sim_start(&thr);
        sim_settle();

        XT_EXPECT_EQ(t, signal_deliver_to_task(SIGSTOP, SEND_SIG_PRIV, lead.task, 1), 0);
        sim_settle();
        thread_group_signal *sig = lead.task->group_sig;
        XT_EXPECT_EQ(t, sig->flags, (unsigned)GSF_STOPPED);
        XT_EXPECT_EQ(t, sig->group_stop_count, 0);
        sim_task *group[] = { &lead, &thr };
        for (sim_task *s : group) {
            XT_EXPECT_EQ(t, s->task->run_state, (long)(RS_STOPPED | RS_WAKEKILL));
            XT_EXPECT_EQ(t, s->task->exit_status, SIGSTOP);
        }
        XT_EXPECT_EQ(t, chld_reports(&parent, CLD_STOPPED, SIGSTOP), c.reports);
        if (c.reports)
            XT_EXPECT_EQ(t, parent.info[0].si_pid, lead.task->task_id);

        XT_EXPECT_EQ(t, signal_deliver_to_task(SIGCONT, SEND_SIG_PRIV, lead.task, 1), 0);
        sim_settle();
        for (sim_task *s : group)
            XT_EXPECT(t, !(s->task->run_state & RS_STOPPED));
        XT_EXPECT_EQ(t, sig->flags & (GSF_STOPPED | GSF_NOTIFY_CONTINUED), 0u);
        XT_EXPECT_EQ(t, chld_reports(&parent, CLD_CONTINUED, SIGCONT), c.reports);
        sim_stop(&thr);
        sim_stop(&lead);
        sim_stop(&parent);
    }
}

// The terminal stops are dropped in a group nobody outside could continue;
// SIGSTOP is not.
static void orphaned_group_stops(xtest *t) {
    static const struct {
        const char *name;
        bool own_group; // a process group of its own: its parent is outside
        int sig;
        bool stopped;
    } cases[] = {
        { "SIGTSTP, orphaned", false, SIGTSTP, false },
        { "SIGTTIN, orphaned", false, SIGTTIN, false },
        { "SIGSTOP, orphaned", false, SIGSTOP, true },
        { "SIGTSTP, parent outside", true, SIGTSTP, true },
    };
    for (const auto &c : cases) {
        static sim_task s;
        XT_ASSERT(t, sim_create(&s, "orphan") == 0);
        if (c.own_group)
            sim_set_pgrp(&s, task_pid(s.task));
        sim_start(&s);
        sim_settle();
        send_sig(c.sig, s.task, 1);
        sim_settle();
        bool stopped = s.task->run_state & RS_STOPPED;
        if (stopped != c.stopped)
            xtest_fail(t, __FILE__, __LINE__, "%s: stopped %d", c.name, stopped);
        if (c.own_group) {
            irq_write_guard g(&tasklist_lock);
            pid_change_task(s.task, PIDTYPE_PGID, &init_struct_pid);
        }
        sim_stop(&s);
    }
}

// The report of a fatal signal: core-dumping ones always, with the
// potentially-unexpected lines and registers first when asked; others
// print nothing. A parent asking for it hears SIGUSR1 first, except for
// SIGTERM.
static void fatal_report_and_notice(xtest *t) {
    static const struct {
        int sig;
        int print_fatal;
        bool report, notice;
    } cases[] = {
        { SIGSEGV, 0, true, true },  { SIGALRM, 0, true, true },  { SIGSEGV, 1, true, true },
        { SIGTERM, 0, false, false }, { SIGKILL, 0, false, true },
    };
    for (const auto &c : cases) {
        static sim_task parent, child;
        XT_ASSERT(t, sim_create(&parent, "fn-parent") == 0 && sim_create(&child, "fn-child") == 0);
        sim_set_handler(&parent, SIGUSR1, TEST_SIGNAL_HANDLER, 0);
        parent.task->fault_notify = 1;
        child.task->birth_parent = parent.task;
        int saved = print_fatal_signals;
        print_fatal_signals = c.print_fatal;
        pid_t child_nr = child.task->task_id;
        sim_start(&parent);
        sim_start(&child);
        sim_settle();
        u32 mark = log_mark();
        send_sig(c.sig, child.task, 1);
        sim_settle();
        XT_EXPECT_EQ(t, sim_stop(&child), c.sig);
        print_fatal_signals = saved;

        char want[96];
        snprintf(want, sizeof(want), "Process : fn-child (%d) encountered fatal signal %d \n",
                 child_nr, c.sig);
        bool reported = log_contains(mark, want) && log_contains(mark, "Process : fn-child stack : ");
        bool unexpected = log_contains(mark, "potentially unexpected fatal signal");
        bool regs = log_contains(mark, "REGS: ");
        if (reported != c.report || unexpected != (c.print_fatal && c.report) ||
            regs != (c.print_fatal && c.report))
            xtest_fail(t, __FILE__, __LINE__, "signal %d print %d: report %d unexpected %d regs %d",
                       c.sig, c.print_fatal, reported, unexpected, regs);
        bool noticed = parent.n == 1 && parent.sig[0] == SIGUSR1 && parent.info[0].si_code == SI_USER;
        if (noticed != c.notice)
            xtest_fail(t, __FILE__, __LINE__, "signal %d: parent notice %d", c.sig, noticed);
        sim_stop(&parent);
    }
}

// Init's group drops every default-action signal, SIGKILL included; a
// forced one opens it and kills.
static void unkillable_group(xtest *t) {
    static sim_task s;
    XT_ASSERT(t, sim_create(&s, "init-like") == 0);
    s.task->group_sig->flags = GSF_UNKILLABLE;
    sim_start(&s);
    static const int dropped[] = { SIGTERM, SIGKILL, SIGSTOP };
    for (int sig : dropped) {
        send_sig(sig, s.task, 1);
        sim_settle();
        XT_EXPECT(t, !(s.task->task_flags & PF_EXITING) && !(s.task->run_state & RS_STOPPED));
    }
    force_sig(SIGSEGV, s.task);
    sim_settle();
    XT_EXPECT_EQ(t, sim_stop(&s), SIGSEGV);
}

static int holding;
static int hold_notifier(void *data) { return !holding; }

// A driver's notifier holds the signals of its set back while it says so.
static void dequeue_notifier(xtest *t) {
    run_in_thread([&] {
        signal_catch_guard caught;
        task_struct *me = current;
        static sigset_t held;
        sigemptyset(&held);
        sigaddset(&held, SIGUSR1);
        holding = 1;
        block_all_signals(hold_notifier, nullptr, &held);
        send_sig(SIGUSR1, me, 0);
        XT_EXPECT(t, signal_pending(me));
        siginfo got;
        XT_EXPECT_EQ(t, take_signal(me, &got), 0);
        XT_EXPECT(t, sigismember(&me->private_pending.signal, SIGUSR1)); // still there
        XT_EXPECT(t, !signal_pending(me)); // the way out does not spin on it
        send_sig(SIGUSR2, me, 0); // outside the set
        XT_EXPECT_EQ(t, take_signal(me, &got), 0); // SIGUSR1 is lower: still held
        unblock_all_signals();
        XT_EXPECT(t, signal_pending(me));
        XT_EXPECT_EQ(t, take_signal(me, &got), SIGUSR1);
        XT_EXPECT_EQ(t, take_signal(me, &got), SIGUSR2);
    });
}

// The parent's report of a child's death: the code, status and times from
// the exit status and the child's ticks, the automatic reaping a parent
// that ignores SIGCHLD asks for, and the default action's drop unless the
// parent blocks the signal.
static void parent_exit_report(xtest *t) {
    static const struct {
        const char *name;
        int exit_status;
        unsigned long handler, flags;
        int ret, code, status;
        bool sent, blocked;
    } cases[] = {
        { "exited", 3 << 8, TEST_SIGNAL_HANDLER, 0, SIGCHLD, CLD_EXITED, 3, true, false },
        { "killed", SIGTERM, TEST_SIGNAL_HANDLER, 0, SIGCHLD, CLD_KILLED, SIGTERM, true, false },
        { "dumped", 0x80 | SIGSEGV, TEST_SIGNAL_HANDLER, 0, SIGCHLD, CLD_DUMPED, SIGSEGV, true,
          false },
        { "no wait", 0, TEST_SIGNAL_HANDLER, SA_NOCLDWAIT, -1, CLD_EXITED, 0, true, false },
        { "ignored", 0, SIG_IGN, 0, -1, 0, 0, false, false },
        { "default", 0, SIG_DFL, 0, SIGCHLD, 0, 0, false, false },
        { "default, blocked", 0, SIG_DFL, 0, SIGCHLD, CLD_EXITED, 0, true, true },
    };
    for (const auto &c : cases) {
        static sim_task parent, child;
        XT_ASSERT(t, sim_create(&parent, "exit-parent") == 0 && sim_create(&child, "exit-child") == 0);
        sim_set_handler(&parent, SIGCHLD, c.handler, c.flags);
        if (c.blocked)
            sigaddset(&parent.task->blocked_mask, SIGCHLD);
        child.task->report_parent = parent.task;
        child.task->exit_status = c.exit_status;
        child.task->user_time = 1234;
        child.task->sys_time = 56789;
        const long utime = (long)((1234 + child.task->group_sig->utime) / (HZ / USER_HZ));
        const long stime = (long)((56789 + child.task->group_sig->stime) / (HZ / USER_HZ));
        int ret;
        {
            read_guard g(&tasklist_lock);
            ret = signal_notify_parent_exit(child.task, SIGCHLD);
        }
        sigpending *p = &parent.task->group_sig->shared_pending;
        bool sent = sigismember(&p->signal, SIGCHLD);
        const sigqueue *q = sent ? list_entry(p->list.next, sigqueue, list) : nullptr;
        if (ret != c.ret || sent != c.sent ||
            (q && (q->info.si_code != c.code || q->info.si_status != c.status ||
                   q->info.si_pid != child.task->task_id || q->info.si_utime != utime ||
                   q->info.si_stime != stime)))
            xtest_fail(t, __FILE__, __LINE__, "%s: %d, sent %d, code %#x status %d", c.name, ret,
                       sent, q ? q->info.si_code : 0, q ? q->info.si_status : 0);
        XT_EXPECT_EQ(t, child.task->death_signal, c.ret == -1 ? -1 : SIGCHLD);
        sigdelset(&parent.task->blocked_mask, SIGCHLD);
        flush_signals(parent.task);
        sim_stop(&child);
        sim_stop(&parent);
    }
}

XTEST_SUITE(signal_deliver, XTEST_CASE(parent_exit_report), XTEST_CASE(dequeue_order),
            XTEST_CASE(discarded_then_taken), XTEST_CASE(resethand_once),
            XTEST_CASE(group_stop_and_continue), XTEST_CASE(orphaned_group_stops),
            XTEST_CASE(fatal_report_and_notice), XTEST_CASE(unkillable_group),
            XTEST_CASE(dequeue_notifier));
