// Task creation: user-mode children forked from crafted frames run their
// program; copy-on-write after fork seen from both sides, vfork ordering, a
// thread joining its creator's group, the refusals of the creation flags
// and limits, the identifiers written for clone, and nothing left behind by
// a storm of forks.
#include <xumel/errno.h>
#include <xumel/fdtable.h>
#include <xumel/irqflags.h>
#include <xumel/err.h>
#include <xumel/kthread.h>
#include <xumel/mm.h>
#include <xumel/mmzone.h>
#include <xumel/nsproxy.h>
#include <xumel/rcupdate.h>
#include <xumel/sched_signal.h>
#include <xumel/slab.h>
#include <xumel/swap.h>
#include <tests/kernel/framework/signals.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/fs/fs_fixture.h>

#include <kernel/kernel_internal.h>
#include <mm/slab_internal.h>
#include <tests/kernel/mm/slab_fixture.h>

#include "task_fixture.h"
#include "user_fixture.h"

static constexpr unsigned long CHLD = SIGCHLD; // the death signal of a fork

// Bounded: the boot task is the idle one and does not sleep.
template <typename C> static bool wait_until(C cond) {
    for (int i = 0; i < 2000 && !cond(); i++)
        yield();
    return cond();
}

static int wait_status(long pid) {
    int status = -1;
    long r = process_wait4((pid_t)pid, &status, 0, nullptr);
    return r == pid ? status : (int)r;
}

// The child sees the word as it was at the fork, whatever the parent writes
// afterwards; the child's own write stays its own.
static void fork_cow_both_sides(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&] {
        uprog p = {};
        p.data_base().copy(0, 1).store(0, 0x33).copy(0, 2).exit_with_word(1);
        XT_ASSERT(t, uproc_become(p) == 0);
        uproc_set_word(0, 0x11);
        long pid = uproc_fork(CHLD);
        XT_ASSERT(t, pid > 0);
        uproc_set_word(0, 0x22); // the child has not run yet
        XT_EXPECT_EQ(t, wait_status(pid), 0x11 << 8);
        XT_EXPECT_EQ(t, uproc_word(0), 0x22u);
        XT_EXPECT_EQ(t, uproc_word(2), 0u); // the child's copy of the page, not ours
    }), 0);
}

// vfork returns in the parent only once the child is done with the
// address space (here: has exited), and the child wrote into the shared one.
static void fork_vfork_waits(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&] {
        uprog p = {};
        p.data_base().store(0, 5).exit(3);
        XT_ASSERT(t, uproc_become(p) == 0);
        long pid = uproc_fork(SPAWN_VFORK | SPAWN_SHARE_VM | CHLD);
        XT_ASSERT(t, pid > 0);
        task_struct *c = find_task_by_vpid((pid_t)pid);
        XT_ASSERT(t, c);
        XT_EXPECT_EQ(t, c->exit_phase, EXIT_ZOMBIE);
        XT_EXPECT_EQ(t, uproc_word(0), 5u);
        XT_EXPECT_EQ(t, wait_status(pid), 3 << 8);
    }), 0);
}

// A thread joins the group: same group id, no death signal, its write seen
// by the creator; at its end it is released at once and never waited for.
static void fork_clone_thread(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&] {
        uprog p = {};
        p.data_base().store(0, 9).exit(0);
        XT_ASSERT(t, uproc_become(p) == 0);
        task_struct *me = current;
        const unsigned long flags = SPAWN_SHARE_VM | SPAWN_SHARE_FS | SPAWN_SHARE_FILES |
                                    SPAWN_SHARE_SIGHAND | SPAWN_THREAD;
        long tid = uproc_fork(flags);
        XT_ASSERT(t, tid > 0);
        task_struct *th = find_task_by_vpid((pid_t)tid);
        XT_ASSERT(t, th);
        XT_EXPECT_EQ(t, th->group_id, me->group_id);
        XT_EXPECT(t, th->group_head == me && th->death_signal == -1);
        XT_EXPECT(t, th->handlers == me->handlers && th->group_sig == me->group_sig);
        XT_EXPECT_EQ(t, atomic_read(&me->group_sig->live), 2);
        XT_EXPECT(t, wait_until([&] { return thread_group_empty(me); }));
        XT_EXPECT_EQ(t, uproc_word(0), 9u);
        XT_EXPECT_EQ(t, atomic_read(&me->group_sig->live), 1);
        XT_EXPECT_EQ(t, process_wait4(-1, nullptr, WNOHANG | WAIT_ALL_CHILDREN, nullptr),
                     -ECHILD);
    }), 0);
}

// The identifiers clone writes: the parent's copy, the child's own at its
// start, and the clear at its exit (for a child sharing the space).
static void fork_clone_tid_words(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&] {
        uprog p = {};
        p.data_base().copy(1, 2).exit(0);
        XT_ASSERT(t, uproc_become(p) == 0);
        uproc_set_word(3, 0x5555);
        exception_frame f = uproc_frame();
        int *words = (int *)UPROG_DATA;
        const unsigned long flags = SPAWN_SHARE_VM | SPAWN_PARENT_SETTID | SPAWN_CHILD_SETTID |
                                    SPAWN_CHILD_CLEARTID | CHLD;
        long pid = fork_task(flags, f.gpr[1], &f, 0, &words[0], &words[1]);
        XT_ASSERT(t, pid > 0);
        XT_EXPECT_EQ(t, uproc_word(0), (u32)pid);
        XT_EXPECT_EQ(t, wait_status(pid), 0);
        XT_EXPECT_EQ(t, uproc_word(2), (u32)pid); // stored before the program ran
        XT_EXPECT_EQ(t, uproc_word(1), 0u);        // cleared at its exit
        XT_EXPECT_EQ(t, sys_set_tid_address(&words[3]), (long)task_pid_vnr(current));
        XT_EXPECT_EQ(t, current->tid_clear_addr, (unsigned long)&words[3]);
    }), 0);
}

// Refusals of the creation flags, before anything is made.
static void fork_flag_refusals(xtest *t) {
    static const struct {
        const char *name;
        unsigned long flags;
        long err;
    } cases[] = {
        { "thread without handlers", SPAWN_THREAD | SPAWN_SHARE_VM, -EINVAL },
        { "handlers without the space", SPAWN_SHARE_SIGHAND, -EINVAL },
        { "snapshot from a caller", SPAWN_SNAPSHOT | SPAWN_SHARE_SIGHAND | SPAWN_SHARE_VM, -EINVAL },
        { "snapshot alone", SPAWN_SNAPSHOT, -EINVAL },
        { "new mount namespace with a shared context", SPAWN_NEW_MNTNS | SPAWN_SHARE_FS, -EINVAL },
        { "user namespace in a thread", SPAWN_NEW_USERNS | SPAWN_THREAD | SPAWN_SHARE_SIGHAND |
                                            SPAWN_SHARE_VM, -EINVAL },
        { "host-name namespace", SPAWN_NEW_UTSNS | CHLD, -EINVAL },
        { "IPC namespace", SPAWN_NEW_IPCNS | CHLD, -EINVAL },
        { "pid namespace", SPAWN_NEW_PIDNS | CHLD, -EINVAL },
    };
    XT_EXPECT_EQ(t, run_in_thread([&] {
        uprog p = {};
        p.exit(0);
        XT_ASSERT(t, uproc_become(p) == 0);
        int tasks = task_count;
        // A refused child gives back its reference to the creator's set.
        nsproxy *ns = current->ns_set;
        int ns_refs = atomic_read(&ns->count);
        for (const auto &c : cases) {
            long r = uproc_fork(c.flags);
            if (r != c.err)
                xtest_fail(t, __FILE__, __LINE__, "%s: %ld", c.name, r);
        }
        XT_EXPECT_EQ(t, task_count, tasks);
        XT_EXPECT_EQ(t, atomic_read(&ns->count), ns_refs);
        // A new mount namespace: a set of the child's own, the rest shared.
        long pid = uproc_fork(SPAWN_NEW_MNTNS | CHLD);
        XT_ASSERT(t, pid > 0);
        task_struct *c = find_task_by_vpid((pid_t)pid);
        XT_ASSERT(t, c);
        nsproxy *cns = c->ns_set;
        XT_EXPECT(t, cns && cns != ns && cns->mnt_ns != ns->mnt_ns && cns->uts_ns == ns->uts_ns);
        XT_EXPECT_EQ(t, atomic_read(&ns->count), ns_refs);
        XT_EXPECT_EQ(t, wait_status(pid), 0);
        // A shared set, released at the exit.
        pid = uproc_fork(CHLD);
        XT_ASSERT(t, pid > 0);
        XT_EXPECT_EQ(t, wait_status(pid), 0);
        XT_EXPECT_EQ(t, atomic_read(&ns->count), ns_refs);
        // Without the privileges a user namespace needs.
        XT_ASSERT(t, become(ident_user(4100)) == 0);
        XT_EXPECT_EQ(t, uproc_fork(SPAWN_NEW_USERNS | CHLD), -EPERM);
        XT_EXPECT_EQ(t, uproc_fork(SPAWN_NEW_MNTNS | CHLD), -EPERM);
        XT_EXPECT_EQ(t, atomic_read(&ns->count), ns_refs);
    }), 0);
}

// unshare: the refusals, and private copies of a descriptor table and a
// file-system context shared with another process, which keeps the old ones.
static void fork_unshare(xtest *t) {
    static const struct {
        const char *name;
        unsigned long flags;
        long err;
    } alone[] = {
        { "splitting a thread group", SPAWN_THREAD, -EINVAL },
        { "a creation-only flag", SPAWN_VFORK, -EINVAL },
        { "an identifier flag", SPAWN_PARENT_SETTID, -EINVAL },
        { "host-name namespace", SPAWN_NEW_UTSNS, -EINVAL },
        { "an address space with one user", SPAWN_SHARE_VM, 0 },
        { "nothing", 0, 0 },
    };
    XT_EXPECT_EQ(t, run_in_thread([&] {
        uprog p = {};
        p.spin();
        XT_ASSERT(t, uproc_become(p) == 0);
        task_struct *me = current;
        for (const auto &c : alone) {
            long r = sys_unshare(c.flags);
            if (r != c.err)
                xtest_fail(t, __FILE__, __LINE__, "%s: %ld", c.name, r);
        }
        // A process sharing the address space, handlers, files and context.
        long pid = uproc_fork(SPAWN_SHARE_VM | SPAWN_SHARE_SIGHAND | SPAWN_SHARE_FILES |
                              SPAWN_SHARE_FS | CHLD);
        XT_ASSERT(t, pid > 0);
        task_struct *c = find_task_by_vpid((pid_t)pid);
        XT_ASSERT(t, c && c->files == me->files && c->fs == me->fs);
        XT_EXPECT_EQ(t, sys_unshare(SPAWN_SHARE_SIGHAND), -EINVAL);
        XT_EXPECT_EQ(t, sys_unshare(SPAWN_SHARE_VM), -EINVAL);
        files_struct *files = me->files;
        fs_struct *fs = me->fs;
        int file_users = atomic_read(&files->count), fs_users = fs->users;
        XT_EXPECT_EQ(t, sys_unshare(SPAWN_SHARE_FILES | SPAWN_SHARE_FS), 0);
        XT_EXPECT(t, me->files != files && c->files == files);
        XT_EXPECT(t, me->fs != fs && c->fs == fs);
        XT_EXPECT_EQ(t, atomic_read(&files->count), file_users - 1);
        XT_EXPECT_EQ(t, fs->users, fs_users - 1);
        XT_EXPECT_EQ(t, atomic_read(&me->files->count), 1);
        XT_EXPECT(t, fs_root_now(me->fs).dentry == fs_root_now(fs).dentry && fs_pwd_now(me->fs).dentry == fs_pwd_now(fs).dentry);
        send_sig(SIGKILL, c, 1);
        XT_EXPECT_EQ(t, wait_status(pid), SIGKILL);
    }), 0);
}

// An unkillable group (the init process's) cannot give its children away.
static void fork_parent_of_init_refused(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&] {
        uprog p = {};
        p.exit(0);
        XT_ASSERT(t, uproc_become(p) == 0);
        current->group_sig->flags |= GSF_UNKILLABLE;
        XT_EXPECT_EQ(t, uproc_fork(SPAWN_PARENT | CHLD), -EINVAL);
        current->group_sig->flags &= ~GSF_UNKILLABLE;
        long pid = uproc_fork(SPAWN_PARENT | CHLD);
        XT_ASSERT(t, pid > 0);
        task_struct *c = find_task_by_vpid((pid_t)pid);
        XT_EXPECT(t, c && c->birth_parent == current->birth_parent);
        XT_EXPECT_EQ(t, process_wait4((pid_t)pid, nullptr, WNOHANG, nullptr), -ECHILD);
    }), 0);
}

// The limits: a user at its process limit (the privileged may go over),
// and the system's task limit.
static void fork_limits(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&] {
        uprog p = {};
        p.exit(0);
        XT_ASSERT(t, uproc_become(p) == 0);
        XT_ASSERT(t, become(ident_user(4101)) == 0);
        rlimit saved = current->group_sig->rlim[RLIMIT_NPROC];
        current->group_sig->rlim[RLIMIT_NPROC].rlim_cur = 1; // this thread is the one
        XT_EXPECT_EQ(t, uproc_fork(CHLD), -EAGAIN);
        current->group_sig->rlim[RLIMIT_NPROC] = saved;

        int saved_max = max_task_count;
        max_task_count = task_count;
        XT_EXPECT_EQ(t, uproc_fork(CHLD), -EAGAIN);
        XT_EXPECT(t, IS_ERR(kthread_create([](void *) { return 0; }, nullptr, "over-limit")));
        max_task_count = saved_max;
        long pid = uproc_fork(CHLD);
        XT_ASSERT(t, pid > 0);
        XT_EXPECT_EQ(t, wait_status(pid), 0);
    }), 0);
    XT_EXPECT_EQ(t, run_in_thread([&] {
        uprog p = {};
        p.exit(0);
        XT_ASSERT(t, uproc_become(p) == 0);
        current->group_sig->rlim[RLIMIT_NPROC].rlim_cur = 1;
        long pid = uproc_fork(CHLD); // root may
        XT_ASSERT(t, pid > 0);
        XT_EXPECT_EQ(t, wait_status(pid), 0);
    }), 0);
}

static void fork_storm_run(xtest *t, int rounds) {
    XT_EXPECT_EQ(t, run_in_thread([&] {
        uprog p = {};
        p.data_base().store(0, 1).exit(4);
        XT_ASSERT(t, uproc_become(p) == 0);
        for (int i = 0; i < rounds; i++) {
            unsigned long flags = CHLD;
            if (i % 4 == 1)
                flags = SPAWN_VFORK | SPAWN_SHARE_VM | CHLD;
            if (i % 4 == 2)
                flags = SPAWN_SHARE_VM | SPAWN_SHARE_SIGHAND | SPAWN_THREAD;
            long pid = uproc_fork(flags);
            XT_ASSERT(t, pid > 0);
            if (flags & SPAWN_THREAD)
                XT_ASSERT(t, wait_until([] { return thread_group_empty(current); }));
            else
                XT_EXPECT_EQ(t, wait_status(pid), 4 << 8);
        }
    }), 0);
    // The released records go after a grace period, the helper's own
    // after another.
    run_in_thread([] { rcu_barrier(); });
    run_in_thread([] { rcu_barrier(); });
}

// Free pages, those the per-processor lists hold included.
static long pages_free(void) {
    long n = global_page_state(vm_nr_free_pages);
    irq_off_guard g;
    for (int i = 0; i < MAX_NR_ZONES; i++)
        n += (long)contig_page_data.node_zones[i].pcp.count;
    return n;
}

// A storm of forks and exits, threads and vforks among them, gives back
// every task, slab object and page (counted after a first storm has
// filled the caches).
static void fork_exit_storm(xtest *t) {
    fork_storm_run(t, 8);
    int tasks = task_count, procs = process_count;
    long pages = pages_free();
    long objs = slab_objects_in_use();
    fork_storm_run(t, 40);
    XT_EXPECT_EQ(t, task_count, tasks);
    XT_EXPECT_EQ(t, process_count, procs);
    XT_EXPECT_EQ(t, slab_objects_in_use(), objs);
    // Slab caches may keep a few empty slabs of their own; a page a fork
    // would be 40.
    XT_EXPECT(t, pages - pages_free() < 16);
}

// A process that exits with its real-time interval timer armed leaves it
// cancelled: the group record it lives in goes at the reap.
static void fork_exit_cancels_real_timer(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&] {
        uprog p = {};
        // setitimer(ITIMER_REAL, data words 0-3, none), exiting with its result.
        p.data_base()
            .add(ppc_li(0, 104))
            .add(ppc_li(3, 0))
            .add(ppc_addi(4, 31, 0))
            .add(ppc_li(5, 0))
            .add(ppc_sc)
            .add(ppc_li(0, 1))
            .add(ppc_sc);
        XT_ASSERT(t, uproc_become(p) == 0);
        uproc_set_word(2, 100); // it_value: 100 s, no interval
        long pid = uproc_fork(CHLD);
        XT_ASSERT(t, pid > 0);
        task_struct *c = find_task_by_vpid((pid_t)pid);
        XT_ASSERT(t, c);
        XT_ASSERT(t, wait_until([&] { return c->exit_phase == EXIT_ZOMBIE; }));
        XT_EXPECT_EQ(t, c->exit_status, 0); // the timer was set
        XT_EXPECT(t, !hrtimer_active(&c->group_sig->real_timer));
        XT_EXPECT_EQ(t, wait_status(pid), 0);
    }), 0);
}

// A child starts with no times, switches or faults, whatever its creator has
// run up, and with none of its block-I/O, futex and undo state, on a record
// that starts a cache line.
static void fork_child_times_cleared(xtest *t) {
    XT_EXPECT_EQ(t, run_in_thread([&] {
        uprog p = {};
        p.exit(0);
        XT_ASSERT(t, uproc_become(p) == 0);
        task_struct *me = current;
        u64 *times[] = { &me->user_time, &me->sys_time, &me->user_time_scaled,
                         &me->sys_time_scaled, &me->guest_time, &me->prev_user_time,
                         &me->prev_sys_time };
        for (u64 *v : times)
            *v += 0x100000001ULL;
        me->voluntary_switches += 3;
        me->involuntary_switches += 5;
        me->min_flt += 7;
        me->maj_flt += 9;
        // A field of the record's last line set in the creator, so that the
        // child's copy shows whether that line was cleared: only the slab
        // adds to it while the fork runs.
        reclaim_state rs = {};
        me->reclaim_state = &rs;
        long pid = uproc_fork(CHLD);
        me->reclaim_state = nullptr;
        XT_ASSERT(t, pid > 0);
        task_struct *c = find_task_by_vpid((pid_t)pid); // not run yet
        XT_ASSERT(t, c);
        XT_EXPECT_EQ(t, (unsigned long)c % L1_CACHE_BYTES, 0ul);
        XT_EXPECT(t, !c->user_time && !c->sys_time && !c->user_time_scaled &&
                         !c->sys_time_scaled && !c->guest_time && !c->prev_user_time &&
                         !c->prev_sys_time);
        XT_EXPECT(t, !c->voluntary_switches && !c->involuntary_switches);
        XT_EXPECT(t, !c->min_flt && !c->maj_flt && !c->futex_pi_spare && !c->sem_undo &&
                         !c->pagefault_disabled && !c->kmap_accounted);
        XT_EXPECT(t, list_empty(&c->futex_pi_list));
        XT_EXPECT(t, !c->reclaim_state && !c->bio_list && !c->bio_tail && !c->io_context &&
                         !c->journal_info);
        XT_EXPECT_EQ(t, c->tid_clear_addr, 0ul);
        XT_EXPECT_EQ(t, wait_status(pid), 0);
    }), 0);
}

// The fork's last look at the creator's signals, under its signal lock: an
// unblocked one come in restarts the call with the flag set; a blocked one
// or a flag set with nothing pending lets the child be made, the flag
// worked out again to clear.
static void fork_pending_signal_restarts(xtest *t) {
    static const struct {
        const char *name;
        bool send, block;
        long want; // 1: a child
    } cases[] = {
        { "unblocked", true, false, -ERESTARTNOINTR },
        { "blocked", true, true, 1 },
        { "flag alone", false, false, 1 },
    };
    for (const auto &c : cases) {
        XT_EXPECT_EQ(t, run_in_thread([&] {
            signal_catch_guard sg; // SIGUSR2 caught, not the group's death
            task_struct *me = current;
            if (c.block)
                sigaddset(&me->blocked_mask, SIGUSR2);
            if (c.send)
                XT_ASSERT(t, send_sig(SIGUSR2, me, 1) == 0);
            else
                ti_flags_set(current_thread_info(), _TIF_SIGPENDING);
            long pid = kernel_thread([](void *) -> int { return 0; }, nullptr, SIGCHLD);
            bool flag = signal_pending(me);
            if (c.want == 1 ? pid <= 0 : pid != c.want)
                xtest_fail(t, __FILE__, __LINE__, "%s: fork %ld", c.name, pid);
            if (flag != (c.want != 1))
                xtest_fail(t, __FILE__, __LINE__, "%s: flag %d", c.name, flag);
            if (pid > 0)
                XT_EXPECT_EQ(t, wait_status(pid), 0);
            siginfo info;
            if (c.send)
                XT_EXPECT_EQ(t, take_signal(me, &info), SIGUSR2);
            if (c.block)
                sigdelset(&me->blocked_mask, SIGUSR2);
        }), 0);
    }
}

// A new group record is cleared whole, its last words too, wherever its
// making sets nothing: the slot it takes again was left full of a pattern.
static void fork_group_record_cleared(xtest *t) {
    run_in_thread([&] {
        thread_group_signal *a = group_signal_alloc(current);
        XT_ASSERT(t, a);
        XT_ASSERT(t, !a->tty); // the thread has no terminal to put back
        memset(a, 0xa5, sizeof(*a));
        a->tty = nullptr;
        group_signal_free(a);
        thread_group_signal *b = group_signal_alloc(current);
        XT_ASSERT(t, b);
        XT_EXPECT(t, b == a); // the slot just freed, taken again
        const u32 *w = (const u32 *)b;
        for (unsigned i = 0; i < sizeof(*b) / 4; i++)
            if (w[i] == 0xa5a5a5a5)
                xtest_fail(t, __FILE__, __LINE__, "word %u of %zu left", i, sizeof(*b) / 4);
        XT_EXPECT_EQ(t, b->cutime, 0ULL);
        XT_EXPECT_EQ(t, b->group_exit_code, 0);
        group_signal_free(b);
    });
}

XTEST_SUITE(fork, XTEST_CASE(fork_cow_both_sides), XTEST_CASE(fork_vfork_waits),
            XTEST_CASE(fork_clone_thread), XTEST_CASE(fork_clone_tid_words),
            XTEST_CASE(fork_flag_refusals), XTEST_CASE(fork_unshare),
            XTEST_CASE(fork_parent_of_init_refused),
            XTEST_CASE(fork_limits), XTEST_CASE(fork_exit_storm),
            XTEST_CASE(fork_exit_cancels_real_timer), XTEST_CASE(fork_group_record_cleared),
            XTEST_CASE(fork_child_times_cleared), XTEST_CASE(fork_pending_signal_restarts));
