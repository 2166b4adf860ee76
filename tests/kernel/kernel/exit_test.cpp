// Task exit, reaping and waiting: the status words and signal records of
// wait4 and waitid for every way a child ends or stops, the refusals of
// the waits, children handed to process 1, a group leader that exits
// before its thread, and children nobody waits for.
#include <asm/processor.h>
#include <xumel/errno.h>
#include <xumel/kthread.h>
#include <xumel/sched_signal.h>
#include <xumel/string.h>
#include <xumel/timer.h>
#include <tests/kernel/framework/signals.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/mm/slab_fixture.h>
#include <kernel/sched/sched_internal.h>

#include "task_fixture.h"
#include "user_fixture.h"

static constexpr unsigned long CHLD = SIGCHLD;

// Waits up to about 5 s: the tasks it waits for compete with others (the
// test init, user threads that spin), so the waiter sleeps a tick between
// looks rather than only yielding.
template <typename C> static bool wait_until(C cond) {
    for (int i = 0; i < 5000 && !cond(); i++)
        schedule_timeout_uninterruptible(1);
    return cond();
}

static int exit_with_arg(void *arg) { do_exit((long)arg); }

// A kernel child that ends with the given exit code.
static long kchild_exiting(long code) {
    return kernel_thread(exit_with_arg, (void *)code, CHLD);
}

struct wait_case {
    const char *name;
    long code;       // the child's exit code
    int status;      // wait4's word
    int why, info;   // waitid's code and status
};

// Exit codes as wait4 and waitid report them: a normal exit, a death by a
// signal, and one with the core-dumped flag.
static void wait_exit_statuses(xtest *t) {
    static const wait_case cases[] = {
        { "exit 3", 3 << 8, 0x300, CLD_EXITED & 0xffff, 3 },
        { "exit 255", 255 << 8, 0xff00, CLD_EXITED & 0xffff, 255 },
        { "killed", SIGKILL, 9, CLD_KILLED & 0xffff, SIGKILL },
        { "dumped", SIGSEGV | 0x80, 0x8b, CLD_DUMPED & 0xffff, SIGSEGV },
    };
    XT_EXPECT_EQ(t, run_in_thread([&] {
        for (const wait_case &c : cases) {
            long pid = kchild_exiting(c.code);
            XT_ASSERT(t, pid > 0);
            int status = -1;
            if (process_wait4((pid_t)pid, &status, 0, nullptr) != pid || status != c.status)
                xtest_fail(t, __FILE__, __LINE__, "%s: wait4 status %#x", c.name, status);

            pid = kchild_exiting(c.code);
            XT_ASSERT(t, pid > 0);
            siginfo info;
            memset(&info, 0xa5, sizeof(info));
            long r = sys_waitid(P_PID, (pid_t)pid, &info, WEXITED, nullptr);
            if (r != 0 || info.si_signo != SIGCHLD || info.si_errno != 0 ||
                info.si_code != c.why || info.si_pid != pid || info.si_uid != 0 ||
                info.si_status != c.info)
                xtest_fail(t, __FILE__, __LINE__, "%s: waitid %ld code %d status %d", c.name,
                           r, info.si_code, info.si_status);
        }
    }), 0);
}

// Stop and continue of a user child that spins: (signal << 8) | 0x7f, then
// 0xffff, each reported once; then its death by SIGKILL.
static void wait_stop_continue(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&] {
        uprog p = {};
        p.spin();
        XT_ASSERT(t, uproc_become(p) == 0);
        long pid = uproc_fork(CHLD);
        XT_ASSERT(t, pid > 0);
        task_struct *c = find_task_by_vpid((pid_t)pid);
        XT_ASSERT(t, c);
        int status = -1;
        XT_EXPECT_EQ(t, process_wait4((pid_t)pid, &status, WNOHANG | WUNTRACED, nullptr), 0);

        XT_ASSERT(t, send_sig(SIGSTOP, c, 1) == 0);
        XT_EXPECT_EQ(t, process_wait4((pid_t)pid, &status, WUNTRACED, nullptr), pid);
        XT_EXPECT_EQ(t, status, (SIGSTOP << 8) | 0x7f);
        XT_EXPECT_EQ(t, process_wait4((pid_t)pid, &status, WNOHANG | WUNTRACED, nullptr), 0);

        XT_ASSERT(t, send_sig(SIGCONT, c, 1) == 0);
        siginfo info;
        memset(&info, 0, sizeof(info));
        XT_EXPECT_EQ(t, sys_waitid(P_PID, (pid_t)pid, &info, WCONTINUED | WNOWAIT, nullptr), 0);
        XT_EXPECT_EQ(t, info.si_code, CLD_CONTINUED & 0xffff);
        XT_EXPECT_EQ(t, info.si_status, SIGCONT);
        XT_EXPECT_EQ(t, process_wait4((pid_t)pid, &status, WCONTINUED, nullptr), pid);
        XT_EXPECT_EQ(t, status, 0xffff);
        XT_EXPECT_EQ(t, process_wait4((pid_t)pid, &status, WNOHANG | WCONTINUED, nullptr), 0);

        XT_ASSERT(t, send_sig(SIGKILL, c, 1) == 0);
        XT_EXPECT_EQ(t, process_wait4((pid_t)pid, &status, 0, nullptr), pid);
        XT_EXPECT_EQ(t, status, SIGKILL);
    }), 0);
}

// What the waits refuse, and what they find when there is nothing to
// report yet.
static void wait_refusals(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&] {
        int status;
        siginfo info;
        XT_EXPECT_EQ(t, process_wait4(-1, &status, 0, nullptr), -ECHILD);
        XT_EXPECT_EQ(t, process_wait4(kthreadd_task->task_id, &status, 0, nullptr), -ECHILD);
        XT_EXPECT_EQ(t, process_wait4(-1, &status, WEXITED, nullptr), -EINVAL);
        XT_EXPECT_EQ(t, process_wait4(-1, &status, WNOWAIT, nullptr), -EINVAL);
        XT_EXPECT_EQ(t, sys_waitid(P_ALL, 0, &info, 0, nullptr), -EINVAL);
        XT_EXPECT_EQ(t, sys_waitid(P_ALL, 0, &info, WNOHANG, nullptr), -EINVAL);
        XT_EXPECT_EQ(t, sys_waitid(3, 0, &info, WEXITED, nullptr), -EINVAL);
        XT_EXPECT_EQ(t, sys_waitid(P_PID, 0, &info, WEXITED, nullptr), -EINVAL);
        XT_EXPECT_EQ(t, sys_waitid(P_PGID, -2, &info, WEXITED, nullptr), -EINVAL);
        XT_EXPECT_EQ(t, sys_waitid(P_ALL, 0, &info, WEXITED | WAIT_ALL_CHILDREN, nullptr),
                     -EINVAL);

        // A live child: WNOHANG finds nothing, and waitid says so in the
        // record.
        uprog p = {};
        p.spin();
        XT_ASSERT(t, uproc_become(p) == 0);
        long pid = uproc_fork(CHLD);
        XT_ASSERT(t, pid > 0);
        XT_EXPECT_EQ(t, process_wait4(-1, &status, WNOHANG, nullptr), 0);
        memset(&info, 0x5a, sizeof(info));
        XT_EXPECT_EQ(t, sys_waitid(P_ALL, 0, &info, WEXITED | WNOHANG, nullptr), 0);
        XT_EXPECT(t, info.si_signo == 0 && info.si_errno == 0 && info.si_code == 0 &&
                         info.si_pid == 0 && info.si_uid == 0 && info.si_status == 0);
        XT_EXPECT_EQ(t, sys_waitid(P_ALL, 0, (siginfo *)0x4, WEXITED | WNOHANG, nullptr),
                     -EFAULT);
        // Killed: a report that cannot be copied out still reaps it.
        send_sig(SIGKILL, find_task_by_vpid((pid_t)pid), 1);
        XT_EXPECT(t, wait_until([&] {
            task_struct *c = find_task_by_vpid((pid_t)pid);
            return c && c->exit_phase == EXIT_ZOMBIE;
        }));
        XT_EXPECT_EQ(t, process_wait4((pid_t)pid, (int *)0x4, 0, nullptr), -EFAULT);
        XT_EXPECT_EQ(t, process_wait4((pid_t)pid, &status, WNOHANG, nullptr), -ECHILD);
    }), 0);
}

// WNOWAIT reports without reaping; the next wait reaps.
static void wait_nowait_keeps(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&] {
        long pid = kchild_exiting(6 << 8);
        XT_ASSERT(t, pid > 0);
        siginfo info;
        for (int i = 0; i < 2; i++) {
            memset(&info, 0, sizeof(info));
            XT_EXPECT_EQ(t, sys_waitid(P_ALL, 0, &info, WEXITED | WNOWAIT, nullptr), 0);
            XT_EXPECT(t, info.si_pid == pid && info.si_status == 6);
        }
        int status;
        XT_EXPECT_EQ(t, process_wait4(-1, &status, 0, nullptr), pid);
        XT_EXPECT_EQ(t, status, 6 << 8);
        XT_EXPECT_EQ(t, process_wait4(-1, &status, WNOHANG, nullptr), -ECHILD);
    }), 0);
}

// A child whose parent ignores SIGCHLD, or asked not to wait, is released
// at its exit; a wait then finds nothing.
static void wait_ignored_children(xtest *t) {
    static const struct {
        unsigned long handler, flags;
    } cases[] = { { SIG_IGN, 0 }, { SIG_DFL, SA_NOCLDWAIT } };
    for (const auto &c : cases) {
        XT_EXPECT_EQ(t, run_in_thread([&] {
            k_sigaction *ka = &current->handlers->action[SIGCHLD - 1];
            ka->sa_handler = c.handler;
            ka->sa_flags = c.flags;
            long pid = kchild_exiting(0);
            XT_ASSERT(t, pid > 0);
            XT_EXPECT(t, wait_until([&] { return !find_task_by_vpid((pid_t)pid); }));
            int status;
            XT_EXPECT_EQ(t, process_wait4((pid_t)pid, &status, 0, nullptr), -ECHILD);
            XT_EXPECT_EQ(t, process_wait4(-1, &status, 0, nullptr), -ECHILD);
        }), 0);
    }
}

// Where a child leaves a queued signal at its exit: on its own queue, on
// its group's, or as the spare entry a real-time task keeps once it has
// taken a signal.
enum queued_left { left_private, left_shared, left_spare };

// Exits with 0 once the entry is where the mode says, else with 1.
static int exit_leaving_queued(void *arg) {
    task_struct *me = current;
    long mode = (long)arg;
    {
        irq_spin_guard g(&me->handlers->siglock);
        me->handlers->action[SIGRTMIN - 1] = { TEST_SIGNAL_HANDLER, 0, 0, {} };
        if (mode != left_spare)
            sigaddset(&me->blocked_mask, SIGRTMIN);
    }
    siginfo info = {};
    info.si_signo = SIGRTMIN;
    info.si_code = SI_QUEUE;
    bool there = false;
    if (mode == left_private) {
        there = send_sig_info(SIGRTMIN, &info, me) == 0 && !list_empty(&me->private_pending.list);
    } else if (mode == left_shared) {
        there = signal_kill_pid_info(SIGRTMIN, &info, task_pid(me)) == 0 &&
                !list_empty(&me->group_sig->shared_pending.list);
    } else if (sched_setscheduler_kernel(me, SCHED_FIFO, 10) == 0 &&
               send_sig_info(SIGRTMIN, &info, me) == 0) {
        there = take_signal(me, &info) == SIGRTMIN && me->sigqueue_spare;
    }
    do_exit(there ? 0 : 1 << 8);
}

// The reap frees each: none is left in use or charged to the user.
static void exit_reap_frees_queued_signals(xtest *t) {
    static const struct {
        const char *name;
        queued_left mode;
    } cases[] = {
        { "own queue", left_private },
        { "group's queue", left_shared },
        { "spare entry", left_spare },
    };
    XT_EXPECT_EQ(t, run_in_thread([&] {
        uid_account *u = current->own_cred->user;
        for (const auto &c : cases) {
            flush_signals(current); // the report of the child before
            int charged = atomic_read(&u->sigpending);
            long in_use = slab_cache_in_use(sigqueue_cachep);
            long pid = kernel_thread(exit_leaving_queued, (void *)(long)c.mode, CHLD);
            XT_ASSERT(t, pid > 0);
            int status = -1;
            XT_EXPECT_EQ(t, process_wait4((pid_t)pid, &status, 0, nullptr), pid);
            flush_signals(current);
            if (status != 0 || atomic_read(&u->sigpending) != charged ||
                slab_cache_in_use(sigqueue_cachep) != in_use)
                xtest_fail(t, __FILE__, __LINE__, "%s: status %#x, charged %d -> %d, in use %ld -> %ld",
                           c.name, status, charged, atomic_read(&u->sigpending), in_use,
                           slab_cache_in_use(sigqueue_cachep));
        }
    }), 0);
}

// The orphan's side: a child whose parent exits goes to process 1, which
// reaps it in its turn.
struct orphan_run {
    volatile long grandchild;
    volatile int release;
    volatile pid_t parent_after;
};

static int grandchild_main(void *arg) {
    orphan_run *o = (orphan_run *)arg;
    while (!o->release)
        yield();
    o->parent_after = current->birth_parent->task_id;
    return 0;
}

static int middle_main(void *arg) {
    orphan_run *o = (orphan_run *)arg;
    o->grandchild = kernel_thread(grandchild_main, o, CHLD);
    do_exit(0);
}

static void exit_reparents_to_init(xtest *t) {
    orphan_run o = {};
    XT_EXPECT_EQ(t, run_in_thread([&] {
        long pid = kernel_thread(middle_main, &o, CHLD);
        XT_ASSERT(t, pid > 0);
        int status;
        XT_EXPECT_EQ(t, process_wait4((pid_t)pid, &status, 0, nullptr), pid);
        XT_ASSERT(t, o.grandchild > 0);
        task_struct *g = find_task_by_vpid((pid_t)o.grandchild);
        XT_ASSERT(t, g);
        XT_EXPECT_EQ(t, g->birth_parent->task_id, 1);
        XT_EXPECT(t, g->report_parent == g->birth_parent);
        XT_EXPECT_EQ(t, process_wait4((pid_t)o.grandchild, &status, WNOHANG, nullptr), -ECHILD);
        o.release = 1;
        XT_EXPECT(t, wait_until([&] { return !find_task_by_vpid((pid_t)o.grandchild); }));
        XT_EXPECT_EQ(t, o.parent_after, 1);
    }), 0);
}

// A leader that exits while its thread runs stays a zombie nobody is told
// of; once the last thread is gone (here killed, which makes it a group
// exit), the leader is reported.
static void exit_leader_before_thread(xtest *t) {
    const u32 thread_flags = 0x10900; // SPAWN_THREAD | SPAWN_SHARE_SIGHAND | SPAWN_SHARE_VM
    uprog p = {};
    p.add(ppc_li(0, 120))                      // clone
        .add(ppc_lis(3, thread_flags >> 16))
        .add(ppc_ori(3, 3, thread_flags & 0xffff))
        .add(ppc_li(4, 0))                     // on the same stack
        .add(ppc_sc)
        .add(0x2c030000)                       // cmpwi r3, 0
        .add(0x41820010)                       // beq the thread's part
        .exit(5)                               // the leader: exit(5), 3 instructions
        .spin();                               // the thread
    XT_EXPECT_EQ(t, run_in_thread([&] {
        XT_ASSERT(t, uproc_become(p) == 0);
        long pid = uproc_fork(CHLD);
        XT_ASSERT(t, pid > 0);
        task_struct *leader = find_task_by_vpid((pid_t)pid);
        XT_ASSERT(t, leader);
        get_task_struct(leader);
        XT_ASSERT(t, wait_until([&] { return leader->exit_phase == EXIT_ZOMBIE; }));
        XT_ASSERT(t, !thread_group_empty(leader));
        task_struct *th = next_thread(leader);
        XT_EXPECT(t, th != leader && th->exit_phase == 0);
        int status = -1;
        XT_EXPECT_EQ(t, process_wait4((pid_t)pid, &status, WNOHANG, nullptr), 0);
        XT_EXPECT_EQ(t, leader->exit_status, 5 << 8);
        send_sig(SIGKILL, th, 1);
        XT_EXPECT_EQ(t, process_wait4((pid_t)pid, &status, 0, nullptr), pid);
        XT_EXPECT_EQ(t, status, SIGKILL);
        put_task_struct(leader);
    }), 0);
}

// The program p, become and forked, exits with status.
static void exit_status_expect(xtest *t, const uprog &p, int status_expected) {
    XT_EXPECT_EQ(t, run_in_thread([&] {
        XT_ASSERT(t, uproc_become(p) == 0);
        long pid = uproc_fork(CHLD);
        XT_ASSERT(t, pid > 0);
        int status = -1;
        XT_EXPECT_EQ(t, process_wait4((pid_t)pid, &status, 0, nullptr), pid);
        XT_EXPECT_EQ(t, status, status_expected);
    }), 0);
}

// exit_group from the leader takes its spinning thread along; the group's
// status is the leader's code. Alone, a process exits with its code too.
static void exit_group_takes_threads(xtest *t) {
    const u32 thread_flags = 0x10900;
    uprog p = {};
    p.add(ppc_li(0, 120))
        .add(ppc_lis(3, thread_flags >> 16))
        .add(ppc_ori(3, 3, thread_flags & 0xffff))
        .add(ppc_li(4, 0))
        .add(ppc_sc)
        .add(0x2c030000)                       // cmpwi r3, 0
        .add(0x41820010)                       // beq the thread's part
        .syscall(234, 7)                       // the leader: exit_group(7)
        .spin();                               // the thread
    exit_status_expect(t, p, 7 << 8);
    // A process of one thread: its code's low byte is the status.
    const int codes[] = { 9, 0x1ff };
    for (int code : codes) {
        uprog q = {};
        q.syscall(234, code);
        exit_status_expect(t, q, (code & 0xff) << 8);
    }
}

XTEST_SUITE(exit, XTEST_CASE(wait_exit_statuses), XTEST_CASE(wait_stop_continue),
            XTEST_CASE(wait_refusals), XTEST_CASE(wait_nowait_keeps),
            XTEST_CASE(wait_ignored_children), XTEST_CASE(exit_reparents_to_init),
            XTEST_CASE(exit_leader_before_thread), XTEST_CASE(exit_group_takes_threads),
            XTEST_CASE(exit_reap_frees_queued_signals));
