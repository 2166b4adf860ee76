// Signal queues and sending: the permission matrix of kill, classic
// signals merging while real-time ones queue, the per-user queue limit,
// the user records' codes, kill(-1), thread-directed sends, stop and
// continue side effects on a thread group, the group kill of fatal
// signals, forced signals, ignored signals costing nothing, the real-time
// spare entry and the preallocated entries of timers.
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/kthread.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/user.h>

#include <tests/kernel/framework/signals.h>
#include "task_fixture.h"
#include <kernel/signal_internal.h>
#include <kernel/sched/sched_internal.h>

static int queued(const sigpending *p, int sig) {
    int n = 0;
    const sigqueue *q;
    list_for_each_entry(q, &p->list, list) n += q->info.si_signo == sig;
    return n;
}

static bool pending_in(const sigpending *p, int sig) { return sigismember(&p->signal, sig); }

static kernel_cap_t cap_only(int cap) {
    kernel_cap_t c = caps_none;
    cap_raise(c, cap);
    return c;
}

// Sender identity x target identity x signal: what kill says, and whether
// the signal was posted.
static void kill_permission_matrix(xtest *t) {
    static const struct {
        const char *name;
        test_ident sender, target;
        int sig;
        int ret;
    } cases[] = {
        { "same real uid", ident_user(100), ident_user(100), SIGUSR1, 0 },
        { "euid matches target's real uid", { 7, 100, 7, 7, caps_none, caps_none },
          ident_user(100), SIGUSR1, 0 },
        { "uid matches target's saved uid", ident_user(100), { 200, 200, 100, 200, caps_none,
          caps_none }, SIGUSR1, 0 },
        { "target's euid does not count", ident_user(100), { 200, 100, 200, 200, caps_none,
          caps_none }, SIGUSR1, -EPERM },
        { "other user", ident_user(100), ident_user(200), SIGUSR1, -EPERM },
        { "other user, probe", ident_user(100), ident_user(200), 0, -EPERM },
        { "probe allowed", ident_user(100), ident_user(100), 0, 0 },
        { "signal any", { 100, 100, 100, 100, cap_only(PRIV_SIGNAL_ANY), caps_all },
          ident_user(200), SIGUSR1, 0 },
        { "root without the capability", { 0, 0, 0, 0, caps_none, caps_none }, ident_user(200),
          SIGUSR1, -EPERM },
        { "SIGCONT in the same session", ident_user(100), ident_user(200), SIGCONT, 0 },
        { "signal 65", ident_user(100), ident_user(100), 65, -EINVAL },
    };
    for (const auto &c : cases) {
        static sim_task target;
        XT_ASSERT(t, sim_create(&target, "kill-target") == 0);
        XT_ASSERT(t, task_set_ident(target.task, c.target) == 0);
        if (c.sig == SIGCONT)
            sim_set_handler(&target, SIGCONT, TEST_SIGNAL_HANDLER, 0);
        else if (c.sig > 0 && c.sig <= 64)
            sim_set_handler(&target, c.sig, TEST_SIGNAL_HANDLER, 0);
        task_struct *tp = target.task;
        pid_t nr = tp->task_id;
        run_in_thread([&] {
            XT_ASSERT(t, become(c.sender) == 0);
            int ret = (int)sys_kill(nr, c.sig);
            bool posted = c.sig > 0 && c.sig <= 64 &&
                          pending_in(&tp->group_sig->shared_pending, c.sig);
            if (ret != c.ret || posted != (c.ret == 0 && c.sig > 0))
                xtest_fail(t, __FILE__, __LINE__, "%s: kill gives %d (posted %d), want %d",
                           c.name, ret, posted, c.ret);
            // Nothing is queued for a probe.
            if (c.sig == 0)
                XT_EXPECT(t, list_empty(&tp->group_sig->shared_pending.list));
        });
        sim_stop(&target);
    }
}

// kill of one process by each way its send goes: an ignored signal is
// dropped with nothing queued, a blocked one is kept, a caught one and the
// job-control ones carry the sender's record.
static void kill_one_ways(xtest *t) {
    enum { none, ignore, catcher, blocked_ignore };
    static const struct {
        const char *name;
        int setup, sig;
        long ret;
        bool posted;
        int cancelled; // pending before, gone after
    } cases[] = {
        { "ignored by its handler", ignore, SIGUSR1, 0, false, 0 },
        { "ignored by default", none, SIGCHLD, 0, false, 0 },
        { "ignored but blocked", blocked_ignore, SIGUSR1, 0, true, 0 },
        { "caught", catcher, SIGUSR2, 0, true, 0 },
        { "real-time, caught", catcher, SIGRTMIN + 1, 0, true, 0 },
        { "SIGCONT caught", catcher, SIGCONT, 0, true, SIGTSTP },
        { "SIGCONT ignored by default", none, SIGCONT, 0, false, SIGTTIN },
        { "SIGTSTP caught", catcher, SIGTSTP, 0, true, SIGCONT },
        { "probe", catcher, 0, 0, false, 0 },
        { "signal 65", catcher, 65, -EINVAL, false, 0 },
    };
    for (const auto &c : cases) {
        static sim_task target;
        XT_ASSERT(t, sim_create(&target, "kill-ways") == 0);
        XT_ASSERT(t, task_set_ident(target.task, ident_user(100)) == 0);
        task_struct *tp = target.task;
        int sig = c.sig > 0 && c.sig <= 64 ? c.sig : 0;
        if (sig && c.setup == catcher)
            sim_set_handler(&target, sig, TEST_SIGNAL_HANDLER, 0);
        else if (sig && c.setup != none)
            sim_set_handler(&target, sig, SIG_IGN, 0);
        if (c.setup == blocked_ignore)
            sigaddset(&tp->blocked_mask, sig);
        if (c.cancelled)
            sigaddset(&tp->group_sig->shared_pending.signal, c.cancelled);
        uid_account *u = tp->own_cred->user;
        int charged = atomic_read(&u->sigpending);
        run_in_thread([&] {
            XT_ASSERT(t, become(ident_user(100)) == 0);
            long ret = sys_kill(tp->task_id, c.sig);
            sigpending *p = &tp->group_sig->shared_pending;
            bool posted = sig && pending_in(p, sig);
            if (ret != c.ret || posted != c.posted)
                xtest_fail(t, __FILE__, __LINE__, "%s: kill gives %ld (posted %d), want %ld (%d)",
                           c.name, ret, posted, c.ret, c.posted);
            if (c.cancelled && pending_in(p, c.cancelled))
                xtest_fail(t, __FILE__, __LINE__, "%s: signal %d still pending", c.name,
                           c.cancelled);
            int entries = sig ? queued(p, sig) : 0;
            XT_EXPECT_EQ(t, entries, c.posted ? 1 : 0);
            XT_EXPECT_EQ(t, atomic_read(&u->sigpending), charged + entries);
            const sigqueue *q;
            list_for_each_entry(q, &p->list, list) {
                if (q->info.si_signo != sig)
                    continue;
                if (q->info.si_code != SI_USER || q->info.si_errno != 0 ||
                    q->info.si_pid != current->tgid || q->info.si_uid != 100)
                    xtest_fail(t, __FILE__, __LINE__, "%s: record code %d errno %d pid %d uid %u",
                               c.name, q->info.si_code, q->info.si_errno, q->info.si_pid,
                               q->info.si_uid);
            }
        });
        flush_signals(tp);
        sim_stop(&target);
    }
}

// One instance of a classic signal per set; every real-time one queues,
// with its value, and comes out in order.
static void classic_merge_rt_queue(xtest *t) {
    run_in_thread([&] {
        signal_catch_guard caught;
        task_struct *me = current;
        sigpending *p = &me->private_pending;
        siginfo info = {};
        info.si_code = SI_QUEUE;
        for (int i = 0; i < 2; i++) {
            XT_EXPECT_EQ(t, send_sig(SIGUSR1, me, 0), 0);
            info.si_signo = SIGRTMIN;
            info.si_value = 100 + i;
            XT_EXPECT_EQ(t, send_sig_info(SIGRTMIN, &info, me), 0);
        }
        XT_EXPECT_EQ(t, queued(p, SIGUSR1), 1);
        XT_EXPECT_EQ(t, queued(p, SIGRTMIN), 2);
        siginfo got;
        XT_EXPECT_EQ(t, take_signal(me, &got), SIGUSR1);
        XT_EXPECT_EQ(t, got.si_code, SI_USER);
        XT_EXPECT_EQ(t, got.si_pid, me->task_id);
        for (int i = 0; i < 2; i++) {
            XT_EXPECT_EQ(t, take_signal(me, &got), SIGRTMIN);
            XT_EXPECT_EQ(t, got.si_value, 100 + i);
            XT_EXPECT_EQ(t, got.si_code, SI_QUEUE);
        }
        XT_EXPECT_EQ(t, take_signal(me, &got), 0);
        XT_EXPECT(t, !signal_pending(me));
    });
}

// At the user's limit a queued real-time signal fails; a classic one from
// kill is still posted, without its information.
static void queue_limit(xtest *t) {
    run_in_thread([&] {
        signal_catch_guard caught;
        task_struct *me = current;
        XT_ASSERT(t, become(ident_user(321)) == 0);
        uid_account *u = current_user();
        rlimit saved = me->group_sig->rlim[RLIMIT_SIGPENDING];
        me->group_sig->rlim[RLIMIT_SIGPENDING].rlim_cur = 2;
        siginfo info = {};
        info.si_code = SI_QUEUE;
        for (int i = 0; i < 2; i++)
            XT_EXPECT_EQ(t, sys_rt_sigqueueinfo(me->task_id, SIGRTMIN + 1, &info), 0);
        XT_EXPECT_EQ(t, atomic_read(&u->sigpending), 2);
        XT_EXPECT_EQ(t, sys_rt_sigqueueinfo(me->task_id, SIGRTMIN + 1, &info), -EAGAIN);
        // Classic signals go past the limit.
        XT_EXPECT_EQ(t, sys_kill(me->task_id, SIGTERM), 0);
        XT_EXPECT(t, pending_in(&me->group_sig->shared_pending, SIGTERM));
        XT_EXPECT_EQ(t, queued(&me->group_sig->shared_pending, SIGTERM), 1);
        XT_EXPECT_EQ(t, atomic_read(&u->sigpending), 3);
        // A kernel-originated real-time signal is not refused: it is posted
        // without an entry.
        XT_EXPECT_EQ(t, send_sig(SIGRTMIN + 2, me, 1), 0);
        XT_EXPECT(t, pending_in(&me->private_pending, SIGRTMIN + 2));
        XT_EXPECT_EQ(t, queued(&me->private_pending, SIGRTMIN + 2), 0);
        XT_EXPECT_EQ(t, atomic_read(&u->sigpending), 3);
        siginfo got;
        XT_EXPECT_EQ(t, take_signal(me, &got), SIGRTMIN + 2);
        XT_EXPECT(t, got.si_code == SI_USER && got.si_pid == 0);
        flush_signals(me);
        XT_EXPECT_EQ(t, atomic_read(&u->sigpending), 0);
        me->group_sig->rlim[RLIMIT_SIGPENDING] = saved;
    });
}

static void queueinfo_bad_input(xtest *t) {
    static const struct {
        const char *name;
        int code, sig;
        long ret;
    } cases[] = {
        { "kernel code", SI_BY_KERNEL, SIGRTMIN, -EPERM },
        { "SI_USER", SI_USER, SIGRTMIN, -EPERM },
        { "thread-kill code", SI_THREAD_KILL, SIGRTMIN, -EPERM },
        { "signal 65", SI_QUEUE, 65, -EINVAL },
        { "queued probe", SI_QUEUE, 0, 0 },
    };
    run_in_thread([&] {
        signal_catch_guard caught;
        pid_t me = current->task_id;
        for (const auto &c : cases) {
            siginfo info = {};
            info.si_code = c.code;
            long ret = sys_rt_sigqueueinfo(me, c.sig, &info);
            long tg = sys_rt_tgsigqueueinfo(me, me, c.sig, &info);
            if (ret != c.ret || tg != c.ret)
                xtest_fail(t, __FILE__, __LINE__, "%s: %ld and %ld, want %ld", c.name, ret, tg,
                           c.ret);
        }
        siginfo info = {};
        info.si_code = SI_QUEUE;
        XT_EXPECT_EQ(t, sys_rt_sigqueueinfo(me, SIGRTMIN, (siginfo *)0x00003000), -EFAULT);
        XT_EXPECT_EQ(t, sys_rt_tgsigqueueinfo(0, me, SIGRTMIN, &info), -EINVAL);
        XT_EXPECT_EQ(t, sys_rt_sigqueueinfo(32000, SIGRTMIN, &info), -ESRCH);
        XT_EXPECT_EQ(t, sys_kill(32000, SIGUSR1), -ESRCH);
        XT_EXPECT(t, !signal_pending(current));
    });
}

// kill(-1) reaches every process but process 1 and the sender's own group.
static void kill_all(xtest *t) {
    static sim_task other, one, mate;
    XT_ASSERT(t, sim_create(&other, "kill-other") == 0 && sim_create(&one, "kill-1") == 0 &&
                     sim_create(&mate, "kill-mate") == 0);
    // SIGCONT: harmless to every other process, which ignores it.
    static sim_task *sims[] = { &other, &one, &mate };
    for (sim_task *s : sims)
        sim_set_handler(s, SIGCONT, TEST_SIGNAL_HANDLER, 0);
    // A process numbered 1 for the walk.
    pid_number *one_nr = &task_pid(one.task)->numbers[0];
    int real_nr = one_nr->nr;
    one_nr->nr = 1;
    run_in_thread([&] {
        task_struct *me = current;
        task_join_group(me, mate.task);
        XT_EXPECT_EQ(t, sys_kill(-1, SIGCONT), 0);
        XT_EXPECT_EQ(t, sys_kill(-31999, SIGCONT), -ESRCH); // no such group
        XT_EXPECT(t, pending_in(&other.task->group_sig->shared_pending, SIGCONT));
        XT_EXPECT(t, !pending_in(&one.task->group_sig->shared_pending, SIGCONT));
        XT_EXPECT(t, !pending_in(&me->group_sig->shared_pending, SIGCONT));
        sim_stop(&mate);
    });
    one_nr->nr = real_nr;
    sim_stop(&one);
    sim_stop(&other);
}

// Thread-directed sends: the thread itself gets it, with the tkill code;
// a thread id outside the given group is not found.
static void thread_directed(xtest *t) {
    static sim_task lead, thr;
    XT_ASSERT(t, sim_create(&lead, "tk-lead") == 0 && sim_create(&thr, "tk-thread") == 0);
    sim_join_group(&lead, &thr);
    pid_t tgid = lead.task->task_id, tid = thr.task->task_id;
    XT_EXPECT(t, tid != tgid && thr.task->group_id == tgid);
    sim_set_handler(&lead, SIGUSR2, TEST_SIGNAL_HANDLER, 0);
    run_in_thread([&] {
        XT_EXPECT_EQ(t, sys_tkill(0, SIGUSR2), -EINVAL);
        XT_EXPECT_EQ(t, sys_tgkill(tgid, 0, SIGUSR2), -EINVAL);
        XT_EXPECT_EQ(t, sys_tgkill(tgid + 1000, tid, SIGUSR2), -ESRCH);
        XT_EXPECT_EQ(t, sys_tgkill(tgid, tid, 65), -EINVAL);
        XT_EXPECT_EQ(t, sys_tgkill(tgid, tid, SIGUSR2), 0);
        XT_EXPECT_EQ(t, sys_tkill(tid, SIGUSR2), 0); // merged
        // Nothing has run yet: the thread's own set holds it once.
        sigpending *p = &thr.task->private_pending;
        XT_EXPECT(t, pending_in(p, SIGUSR2) && queued(p, SIGUSR2) == 1);
        XT_EXPECT(t, !pending_in(&lead.task->private_pending, SIGUSR2));
        XT_EXPECT(t, !pending_in(&lead.task->group_sig->shared_pending, SIGUSR2));
    });
    // The thread took it with the tkill code.
    sim_start(&lead);
    sim_start(&thr);
    sim_settle();
    XT_EXPECT(t, thr.n == 1 && thr.sig[0] == SIGUSR2 && lead.n == 0);
    XT_EXPECT_EQ(t, thr.info[0].si_code, SI_THREAD_KILL);
    sim_stop(&thr);
    sim_stop(&lead);
}

// Stop and continue cancel each other's pending signals across the group,
// and SIGCONT moves a stopped group to the continued report.
static void stop_cont_pending(xtest *t) {
    static sim_task lead, thr;
    XT_ASSERT(t, sim_create(&lead, "sc-lead") == 0 && sim_create(&thr, "sc-thread") == 0);
    sim_join_group(&lead, &thr);
    thread_group_signal *sig = lead.task->group_sig;
    {
        irq_spin_guard g(&lead.task->handlers->siglock);
        signal_send_thread_locked(SIGTSTP, SEND_SIG_PRIV, thr.task);
        signal_send_group_locked(SIGTTOU, SEND_SIG_PRIV, lead.task);
        XT_EXPECT(t, pending_in(&thr.task->private_pending, SIGTSTP));
        signal_send_group_locked(SIGCONT, SEND_SIG_PRIV, lead.task);
        XT_EXPECT(t, !pending_in(&thr.task->private_pending, SIGTSTP));
        XT_EXPECT(t, !pending_in(&sig->shared_pending, SIGTTOU));
        XT_EXPECT_EQ(t, queued(&thr.task->private_pending, SIGTSTP), 0);
        // SIGCONT is ignored by default: dropped, but its effects stay.
        XT_EXPECT(t, !pending_in(&sig->shared_pending, SIGCONT));

        sim_set_handler(&lead, SIGCONT, TEST_SIGNAL_HANDLER, 0);
        signal_send_thread_locked(SIGCONT, SEND_SIG_PRIV, thr.task);
        XT_EXPECT(t, pending_in(&thr.task->private_pending, SIGCONT));
        signal_send_group_locked(SIGSTOP, SEND_SIG_PRIV, lead.task);
        XT_EXPECT(t, !pending_in(&thr.task->private_pending, SIGCONT));
        XT_EXPECT(t, pending_in(&sig->shared_pending, SIGSTOP));

        // The flag transitions of SIGCONT.
        sig->flags = GSF_STOPPED;
        signal_send_group_locked(SIGCONT, SEND_SIG_PRIV, lead.task);
        XT_EXPECT_EQ(t, sig->flags, GSF_NOTIFY_CONTINUED | GSF_STOP_CONTINUED);
        sig->flags = 0;
        sig->group_stop_count = 1;
        signal_send_group_locked(SIGCONT, SEND_SIG_PRIV, lead.task);
        XT_EXPECT_EQ(t, sig->flags, GSF_NOTIFY_STOPPED | GSF_STOP_CONTINUED);
        XT_EXPECT_EQ(t, sig->group_stop_count, 0);
        sig->flags = GSF_STOP_DEQUEUED;
        signal_send_group_locked(SIGCONT, SEND_SIG_PRIV, lead.task);
        XT_EXPECT_EQ(t, sig->flags, 0u);
        task_flush_signals_locked(lead.task);
        task_flush_signals_locked(thr.task);
    }
    sim_stop(&thr);
    sim_stop(&lead);
}

// A fatal default action ends a multi-threaded group at send time; one
// that dumps core, or that a handler catches, does not.
static void group_kill_at_send(xtest *t) {
    static const struct {
        int sig;
        bool handled, killed;
    } cases[] = {
        { SIGTERM, false, true }, { SIGKILL, false, true }, { SIGRTMIN + 3, false, true },
        { SIGSEGV, false, false }, { SIGTERM, true, false }, { SIGCHLD, false, false },
    };
    for (const auto &c : cases) {
        static sim_task lead, thr;
        XT_ASSERT(t, sim_create(&lead, "gk-lead") == 0 && sim_create(&thr, "gk-thread") == 0);
        sim_join_group(&lead, &thr);
        if (c.handled)
            sim_set_handler(&lead, c.sig, TEST_SIGNAL_HANDLER, 0);
        XT_EXPECT_EQ(t, signal_deliver_to_task(c.sig, SEND_SIG_PRIV, lead.task, 1), 0);
        thread_group_signal *sig = lead.task->group_sig;
        bool killed = (sig->flags & GSF_GROUP_EXIT) &&
                      pending_in(&lead.task->private_pending, SIGKILL) &&
                      pending_in(&thr.task->private_pending, SIGKILL);
        if (killed != c.killed || (c.killed && sig->group_exit_code != c.sig))
            xtest_fail(t, __FILE__, __LINE__, "signal %d handled %d: group exit %d code %d",
                       c.sig, c.handled, killed, sig->group_exit_code);
        flush_signals(lead.task);
        flush_signals(thr.task);
        sig->flags = 0;
        sim_stop(&thr);
        sim_stop(&lead);
    }
}

// A forced signal cannot stay blocked or ignored, and opens init's group.
static void forced_signals(xtest *t) {
    static sim_task s;
    XT_ASSERT(t, sim_create(&s, "forced") == 0);
    task_struct *p = s.task;
    sim_set_handler(&s, SIGSEGV, SIG_IGN, 0);
    sigaddset(&p->blocked_mask, SIGBUS);
    p->group_sig->flags = GSF_UNKILLABLE;
    // An unkillable group drops default signals at send time.
    XT_EXPECT_EQ(t, send_sig(SIGTERM, p, 1), 0);
    XT_EXPECT(t, !pending_in(&p->private_pending, SIGTERM));
    force_sig(SIGSEGV, p);
    force_sig(SIGBUS, p);
    XT_EXPECT_EQ(t, p->handlers->action[SIGSEGV - 1].sa_handler, SIG_DFL);
    XT_EXPECT(t, !sigismember(&p->blocked_mask, SIGBUS));
    XT_EXPECT(t, !(p->group_sig->flags & GSF_UNKILLABLE));
    XT_EXPECT(t, pending_in(&p->private_pending, SIGSEGV) && pending_in(&p->private_pending, SIGBUS));
    XT_EXPECT(t, signal_pending(p));
    // signal_force_segv resets a SIGSEGV handler too.
    sim_set_handler(&s, SIGSEGV, TEST_SIGNAL_HANDLER, 0);
    signal_force_segv(SIGSEGV, p);
    XT_EXPECT_EQ(t, p->handlers->action[SIGSEGV - 1].sa_handler, SIG_DFL);
    flush_signals(p);
    sim_stop(&s);
}

// Ignored signals are dropped at send time without touching the allocator;
// blocked ones are kept, since the mask may change.
static void ignored_costs_nothing(xtest *t) {
    static sim_task s;
    XT_ASSERT(t, sim_create(&s, "ignoring") == 0);
    task_struct *p = s.task;
    sim_set_handler(&s, SIGUSR1, SIG_IGN, 0);
    uid_account *u = p->own_cred->user;
    int before = atomic_read(&u->sigpending);
    unsigned long objs = atomic_read(&sigqueue_cachep->node.total_objects);
    for (int i = 0; i < 100; i++) {
        XT_EXPECT_EQ(t, send_sig(SIGUSR1, p, 0), 0);
        XT_EXPECT_EQ(t, send_sig(SIGCHLD, p, 0), 0); // ignored by default
    }
    XT_EXPECT(t, !signal_pending(p) && sigisemptyset(&p->private_pending.signal));
    XT_EXPECT_EQ(t, atomic_read(&u->sigpending), before);
    XT_EXPECT_EQ(t, (unsigned long)atomic_read(&sigqueue_cachep->node.total_objects), objs);
    sigaddset(&p->blocked_mask, SIGUSR1);
    XT_EXPECT_EQ(t, send_sig(SIGUSR1, p, 0), 0);
    XT_EXPECT(t, pending_in(&p->private_pending, SIGUSR1));
    flush_signals(p);
    sim_stop(&s);
}

// A real-time task keeps the entry of a dequeued signal for its next one.
static void rt_spare_entry(xtest *t) {
    run_in_thread([&] {
        signal_catch_guard caught;
        task_struct *me = current;
        XT_ASSERT(t, sched_setscheduler_kernel(me, SCHED_FIFO, 10) == 0);
        XT_EXPECT(t, rt_prio(me->prio_normal));
        XT_EXPECT(t, me->sigqueue_spare == nullptr);
        siginfo info = {};
        info.si_signo = SIGRTMIN;
        info.si_code = SI_QUEUE;
        XT_EXPECT_EQ(t, send_sig_info(SIGRTMIN, &info, me), 0);
        sigqueue *used = list_entry(me->private_pending.list.next, sigqueue, list);
        uid_account *u = me->own_cred->user;
        int charged = atomic_read(&u->sigpending);
        siginfo got;
        XT_EXPECT_EQ(t, take_signal(me, &got), SIGRTMIN);
        XT_EXPECT(t, me->sigqueue_spare == used);
        XT_EXPECT_EQ(t, atomic_read(&u->sigpending), charged - 1); // cached uncharged
        XT_EXPECT_EQ(t, send_sig_info(SIGRTMIN, &info, me), 0);
        XT_EXPECT(t, me->sigqueue_spare == nullptr);
        XT_EXPECT(t, list_entry(me->private_pending.list.next, sigqueue, list) == used);
        XT_EXPECT_EQ(t, take_signal(me, &got), SIGRTMIN);
        sched_setscheduler_kernel(me, SCHED_NORMAL, 0);
        // A fair task frees it.
        XT_EXPECT_EQ(t, send_sig_info(SIGRTMIN, &info, me), 0);
        XT_EXPECT(t, me->sigqueue_spare == nullptr);
        XT_EXPECT_EQ(t, take_signal(me, &got), SIGRTMIN);
        XT_EXPECT(t, me->sigqueue_spare == nullptr);
    });
}

// A timer's preallocated entry: queued once, counting overruns while it is
// queued, freed by its dequeue once the timer let go of it.
static void preallocated_entries(xtest *t) {
    run_in_thread([&] {
        signal_catch_guard caught;
        task_struct *me = current;
        sigqueue *q = sigqueue_prealloc();
        XT_ASSERT(t, q);
        q->info.si_signo = SIGALRM;
        q->info.si_code = SI_TIMER;
        XT_EXPECT_EQ(t, sigqueue_send(q, me, 0), 0);
        XT_EXPECT_EQ(t, sigqueue_send(q, me, 0), 0);
        XT_EXPECT_EQ(t, sigqueue_send(q, me, 0), 0);
        XT_EXPECT_EQ(t, q->info.si_overrun, 2);
        XT_EXPECT_EQ(t, queued(&me->private_pending, SIGALRM), 1);
        uid_account *u = me->own_cred->user;
        int charged = atomic_read(&u->sigpending);
        sigqueue_release(q); // queued: the dequeue frees it
        XT_EXPECT_EQ(t, atomic_read(&u->sigpending), charged);
        siginfo got;
        XT_EXPECT_EQ(t, take_signal(me, &got), SIGALRM);
        XT_EXPECT_EQ(t, atomic_read(&u->sigpending), charged - 1);

        // Ignored: reported as such, nothing queued.
        q = sigqueue_prealloc();
        XT_ASSERT(t, q);
        q->info.si_signo = SIGALRM;
        q->info.si_code = SI_TIMER;
        me->handlers->action[SIGALRM - 1].sa_handler = SIG_IGN;
        XT_EXPECT_EQ(t, sigqueue_send(q, me, 0), 1);
        sigqueue_release(q);
        XT_EXPECT_EQ(t, atomic_read(&u->sigpending), charged - 1);
    });
}

// Kernel threads ignore what they do not ask for: a kill from user space
// finds nothing to do, a forced fault signal still gets through.
static void kernel_threads_ignore(xtest *t) {
    static sim_task s;
    s = {};
    task_struct *p = kthread_create([](void *) -> int { return 0; }, nullptr, "kthread-ign");
    XT_ASSERT(t, !IS_ERR(p));
    sim_adopt(&s, p);
    bool all_ignored = true;
    for (const k_sigaction &ka : p->handlers->action)
        all_ignored &= ka.sa_handler == SIG_IGN;
    XT_EXPECT(t, all_ignored);
    static const int sigs[] = { SIGTERM, SIGKILL, SIGINT, SIGRTMIN };
    for (int sig : sigs)
        XT_EXPECT_EQ(t, send_sig(sig, p, 0), 0);
    XT_EXPECT(t, !signal_pending(p) && sigisemptyset(&p->private_pending.signal));
    force_sig(SIGSEGV, p);
    XT_EXPECT(t, pending_in(&p->private_pending, SIGSEGV));
    flush_signals(p);
    sim_stop(&s);
}

XTEST_SUITE(signal, XTEST_CASE(kernel_threads_ignore), XTEST_CASE(kill_permission_matrix), XTEST_CASE(kill_one_ways),
            XTEST_CASE(classic_merge_rt_queue),
            XTEST_CASE(queue_limit), XTEST_CASE(queueinfo_bad_input), XTEST_CASE(kill_all),
            XTEST_CASE(thread_directed), XTEST_CASE(stop_cont_pending),
            XTEST_CASE(group_kill_at_send), XTEST_CASE(forced_signals),
            XTEST_CASE(ignored_costs_nothing), XTEST_CASE(rt_spare_entry),
            XTEST_CASE(preallocated_entries));
