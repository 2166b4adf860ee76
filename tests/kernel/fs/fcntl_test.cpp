// Descriptor control: the dup family and F_DUPFD with their limits and
// close-on-exec, F_SETFL's rules, the owner record in its three forms,
// F_SETSIG, and signal-driven I/O from a pipe with its permission check
// and a broken notification list.
#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/framework/signals.h>
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/errno.h>
#include <xumel/fcntl.h>
#include <xumel/pid.h>
#include <xumel/sched_signal.h>
#include <xumel/pipe.h>
#include <xumel/syscalls.h>

#include "fs_fixture.h"
#include <kernel/signal_internal.h>

using fcntl_fixture = fd0_file_fixture;

static long cloexec(int fd) { return sys_fcntl((unsigned)fd, F_GETFD, 0); }

static void fcntl_dup_family(xtest *t) {
    run_in_thread([&]() {
        fcntl_fixture x;
        XT_ASSERT(t, x.setup());
        file *f = x.at(0);
        XT_EXPECT_EQ(t, sys_dup(0), 1L);
        XT_EXPECT_EQ(t, sys_dup(7), -EBADF);
        XT_EXPECT(t, x.at(1) == f);
        XT_EXPECT_EQ(t, file_count(f), 2L);

        static const struct {
            unsigned oldfd, newfd;
            int flags;
            long want;
        } calls[] = {
            { 0, 0, 0, -EINVAL },         // dup3 onto itself
            { 0, 5, O_NONBLOCK, -EINVAL },
            { 9, 5, 0, -EBADF },
            { 0, 1u << 30, 0, -EBADF },   // past the descriptor limit
            { 0, 5, O_CLOEXEC, 5 },
            { 1, 5, 0, 5 },               // replaces 5, clears close-on-exec
        };
        for (const auto &c : calls)
            XT_EXPECT_EQ(t, sys_dup3(c.oldfd, c.newfd, c.flags), c.want);
        XT_EXPECT_EQ(t, cloexec(5), 0L);
        XT_EXPECT_EQ(t, file_count(f), 3L);
        XT_EXPECT_EQ(t, sys_dup2(5, 5), 5L);
        XT_EXPECT_EQ(t, sys_dup2(6, 6), -EBADF);
        // A descriptor reserved but not installed yet.
        int r = get_unused_fd();
        XT_EXPECT_EQ(t, r, 2);
        XT_EXPECT_EQ(t, sys_dup2(0, (unsigned)r), -EBUSY);
        put_unused_fd((unsigned)r);
        XT_EXPECT_EQ(t, sys_dup2(0, 2), 2L);
        XT_EXPECT_EQ(t, file_count(f), 4L);

        XT_EXPECT_EQ(t, sys_fcntl(0, F_DUPFD, 10), 10L);
        XT_EXPECT_EQ(t, sys_fcntl(0, F_DUPFD, 10), 11L);
        XT_EXPECT_EQ(t, sys_fcntl(0, F_DUPFD_CLOEXEC, 3), 3L);
        XT_EXPECT_EQ(t, cloexec(3), 1L);
        XT_EXPECT_EQ(t, cloexec(10), 0L);
        XT_EXPECT_EQ(t, sys_fcntl(0, F_DUPFD, task_rlimit(current, RLIMIT_NOFILE)), -EINVAL);
        XT_EXPECT_EQ(t, sys_fcntl(10, F_SETFD, 3), 0L);
        XT_EXPECT_EQ(t, cloexec(10), 1L);
        XT_EXPECT_EQ(t, sys_fcntl(10, F_SETFD, 2), 0L);
        XT_EXPECT_EQ(t, cloexec(10), 0L);
        XT_EXPECT_EQ(t, sys_fcntl(20, F_GETFD, 0), -EBADF);
    });
}

static int fasync_calls;
static int probe_fasync(int fd, file *f, int on) {
    fasync_calls++;
    return on ? 1 : 0;
}
static int refuse_direct(int flags) { return flags & O_SYNC ? -EINVAL : 0; }
static const file_operations fasync_fops = { .async_notify = probe_fasync,
                                             .flags_accept = refuse_direct };

// F_SETFL changes append, non-blocking, direct and no-atime only, after
// the inode's, the owner's, the mapping's and the file's own checks; FASYNC
// goes through the fasync slot.
static void fcntl_setfl_rules(xtest *t) {
    run_in_thread([&]() {
        fcntl_fixture x;
        XT_ASSERT(t, x.setup());
        file *f = x.at(0);
        static const struct {
            unsigned long arg;
            long want;
            u32 flags_after;
        } steps[] = {
            { O_NONBLOCK | O_APPEND, 0, O_NONBLOCK | O_APPEND },
            { O_SYNC | O_CREAT, 0, 0 },        // not changeable: ignored
            { O_DIRECT, -EINVAL, 0 },          // ramfs has no direct I/O
            { FASYNC, 0, 0 },                  // no fasync slot: nothing happens
            { O_NOATIME, 0, O_NOATIME },       // the owner may
        };
        for (const auto &s : steps) {
            XT_EXPECT_EQ(t, sys_fcntl(0, F_SETFL, s.arg), s.want);
            if (!s.want)
                XT_EXPECT_EQ(t, f->f_flags, s.flags_after);
        }
        XT_EXPECT_EQ(t, sys_fcntl(0, F_GETFL, 0), (long)O_NOATIME);

        x.d->d_inode->i_flags |= S_APPEND;
        XT_EXPECT_EQ(t, sys_fcntl(0, F_SETFL, O_APPEND), -EPERM);
        x.d->d_inode->i_flags &= ~S_APPEND;
        XT_ASSERT(t, become(ident_user(1000)) == 0);
        XT_EXPECT_EQ(t, sys_fcntl(0, F_SETFL, 0), 0L);
        XT_EXPECT_EQ(t, sys_fcntl(0, F_SETFL, O_NOATIME), -EPERM);

        file *g = alloc_file(x.fs.mnt, dentry_get(x.d), file_can_read, &fasync_fops);
        XT_ASSERT(t, g);
        XT_ASSERT(t, fd_install_new(g) == 1);
        fasync_calls = 0;
        XT_EXPECT_EQ(t, sys_fcntl(1, F_SETFL, FASYNC), 0L);
        XT_EXPECT_EQ(t, fasync_calls, 1);
        XT_EXPECT_EQ(t, g->f_flags & FASYNC, 0u); // the slot's own business
        XT_EXPECT_EQ(t, sys_fcntl(1, F_SETFL, O_SYNC), -EINVAL);
        XT_EXPECT_EQ(t, fasync_calls, 1);
    });
}

// The owner as a process, a process group (negative, yet no error) or a
// thread, and the signal number.
static void fcntl_owner(xtest *t) {
    run_in_thread([&]() {
        fcntl_fixture x;
        XT_ASSERT(t, x.setup());
        int me = current->pid;
        XT_EXPECT_EQ(t, sys_fcntl(0, F_GETOWN, 0), 0L);
        XT_EXPECT_EQ(t, sys_fcntl(0, F_SETOWN, (unsigned long)-me), 0L);
        ti_flags_clear(current_thread_info(), _TIF_NOERROR);
        XT_EXPECT_EQ(t, sys_fcntl(0, F_GETOWN, 0), (long)-me);
        XT_EXPECT(t, ti_flags_test(current_thread_info(), _TIF_NOERROR));
        ti_flags_clear(current_thread_info(), _TIF_NOERROR);

        static const struct {
            int type;
            int stored;
        } kinds[] = {
            { F_OWNER_TID, FOWN_THREAD },
            { F_OWNER_PID, FOWN_PROCESS },
            { F_OWNER_PGRP, FOWN_PGRP },
        };
        for (const auto &k : kinds) {
            f_owner_ex in = { k.type, me }, out = { -1, -1 };
            XT_EXPECT_EQ(t, sys_fcntl(0, F_SETOWN_EX, (unsigned long)&in), 0L);
            XT_EXPECT_EQ(t, x.at(0)->f_owner.pid_type, k.stored);
            XT_EXPECT_EQ(t, sys_fcntl(0, F_GETOWN_EX, (unsigned long)&out), 0L);
            XT_EXPECT_EQ(t, out.type, k.type);
            XT_EXPECT_EQ(t, out.pid, me);
        }
        f_owner_ex bad = { 7, me }, nobody = { F_OWNER_PID, 30000 };
        XT_EXPECT_EQ(t, sys_fcntl(0, F_SETOWN_EX, (unsigned long)&bad), -EINVAL);
        XT_EXPECT_EQ(t, sys_fcntl(0, F_SETOWN_EX, (unsigned long)&nobody), -ESRCH);
        XT_EXPECT_EQ(t, sys_fcntl(0, F_SETOWN_EX, 0x1000), -EFAULT);

        XT_EXPECT_EQ(t, sys_fcntl(0, F_SETSIG, 65), -EINVAL);
        XT_EXPECT_EQ(t, sys_fcntl(0, F_SETSIG, 64), 0L);
        XT_EXPECT_EQ(t, sys_fcntl(0, F_GETSIG, 0), 64L);
        XT_EXPECT_EQ(t, sys_fcntl(0, F_SETSIG, 0), 0L);
        XT_EXPECT_EQ(t, sys_fcntl(0, F_GETSIG, 0), 0L);
        XT_EXPECT_EQ(t, sys_fcntl(0, F_NOTIFY, 0), -EINVAL);
        XT_EXPECT_EQ(t, sys_fcntl(0, 12, 0), -EINVAL); // the 64-bit lock forms
        XT_EXPECT_EQ(t, sys_fcntl(0, 999, 0), -EINVAL);
    });
}

// A pipe in asynchronous mode signals its owner when data arrives: plain
// SIGIO, or the chosen signal with the reason, band and descriptor; an
// owner whose ids do not match the target's sends nothing.
static void fcntl_signal_driven_io(xtest *t) {
    run_in_thread([&]() {
        signal_catch_guard sg;
        files_guard g;
        int fd[2];
        XT_ASSERT(t, sys_pipe2(fd, 0) == 0);
        XT_ASSERT(t, sys_fcntl((unsigned)fd[0], F_SETOWN, (unsigned long)current->pid) == 0);
        XT_ASSERT(t, sys_fcntl((unsigned)fd[0], F_SETFL, FASYNC) == 0);
        XT_EXPECT(t, fcheck_files(current->files, (unsigned)fd[0])->f_flags & FASYNC);
        siginfo info;
        XT_ASSERT(t, sys_write(fd[1], "a", 1) == 1);
        XT_EXPECT_EQ(t, take_signal(current, &info), (int)SIGIO);
        XT_EXPECT_EQ(t, info.si_code, (int)SI_BY_KERNEL);

        XT_ASSERT(t, sys_fcntl((unsigned)fd[0], F_SETSIG, SIGRTMIN + 1) == 0);
        XT_ASSERT(t, sys_write(fd[1], "b", 1) == 1);
        XT_EXPECT_EQ(t, take_signal(current, &info), SIGRTMIN + 1);
        XT_EXPECT_EQ(t, info.si_code, (int)POLL_IN);
        XT_EXPECT_EQ(t, info.si_band, 0x41L);
        XT_EXPECT_EQ(t, info.si_fd, fd[0]);
        XT_EXPECT_EQ(t, take_signal(current, &info), 0);

        // Closing the write end signals the reader too.
        XT_ASSERT(t, sys_close((unsigned)fd[1]) == 0);
        XT_EXPECT_EQ(t, take_signal(current, &info), SIGRTMIN + 1);

        // The write end in asynchronous mode hears of room: a read that
        // empties a buffer sends POLL_OUT for its descriptor.
        XT_ASSERT(t, sys_pipe2(fd, 0) == 0);
        XT_ASSERT(t, sys_fcntl((unsigned)fd[1], F_SETOWN, (unsigned long)current->pid) == 0);
        XT_ASSERT(t, sys_fcntl((unsigned)fd[1], F_SETSIG, SIGRTMIN + 2) == 0);
        XT_ASSERT(t, sys_fcntl((unsigned)fd[1], F_SETFL, FASYNC) == 0);
        XT_ASSERT(t, sys_write(fd[1], "d", 1) == 1);
        XT_EXPECT_EQ(t, take_signal(current, &info), 0);
        char c;
        XT_ASSERT(t, sys_read(fd[0], &c, 1) == 1);
        XT_EXPECT_EQ(t, take_signal(current, &info), SIGRTMIN + 2);
        XT_EXPECT_EQ(t, info.si_code, (int)POLL_OUT);
        XT_EXPECT_EQ(t, info.si_fd, fd[1]);
        XT_ASSERT(t, sys_fcntl((unsigned)fd[1], F_SETFL, 0) == 0);
        XT_ASSERT(t, sys_close((unsigned)fd[0]) == 0 && sys_close((unsigned)fd[1]) == 0);

        // An owner set under another identity may not signal this task.
        XT_ASSERT(t, sys_pipe2(fd, 0) == 0);
        XT_ASSERT(t, become(ident_user(1000)) == 0);
        XT_ASSERT(t, sys_fcntl((unsigned)fd[0], F_SETOWN, (unsigned long)current->pid) == 0);
        XT_ASSERT(t, become(ident_user(2000)) == 0);
        XT_ASSERT(t, sys_fcntl((unsigned)fd[0], F_SETFL, FASYNC) == 0);
        XT_ASSERT(t, sys_write(fd[1], "c", 1) == 1);
        XT_EXPECT_EQ(t, take_signal(current, &info), 0);
        XT_ASSERT(t, sys_fcntl((unsigned)fd[0], F_SETFL, 0) == 0);
        XT_EXPECT_EQ(t, fcheck_files(current->files, (unsigned)fd[0])->f_flags & FASYNC, 0u);
    });
}

// A foreign entry on a list ends the walk with a report.
static void fcntl_fasync_bad_magic(xtest *t) {
    run_in_thread([&]() {
        signal_catch_guard sg;
        fcntl_fixture x;
        XT_ASSERT(t, x.setup());
        XT_ASSERT(t, sys_fcntl(0, F_SETOWN, (unsigned long)current->pid) == 0);
        fasync_struct *list = nullptr;
        XT_EXPECT_EQ(t, fasync_helper(0, x.at(0), 1, &list), 1);
        XT_EXPECT_EQ(t, fasync_helper(3, x.at(0), 1, &list), 0); // only its fd changes
        XT_EXPECT_EQ(t, list->fa_fd, 3);
        fasync_struct bad = { 0x1234, 0, list, x.at(0) };
        fasync_struct *head = &bad;
        u32 mark = log_mark();
        kill_fasync(&head, SIGIO, POLL_IN);
        XT_EXPECT(t, log_contains(mark, "kill_fasync: bad magic number in fasync_struct!"));
        siginfo info;
        XT_EXPECT_EQ(t, take_signal(current, &info), 0);
        kill_fasync(&list, SIGIO, POLL_IN);
        XT_EXPECT_EQ(t, take_signal(current, &info), (int)SIGIO);
        XT_EXPECT_EQ(t, fasync_helper(0, x.at(0), 0, &list), 1);
        XT_EXPECT(t, list == nullptr);
        XT_EXPECT_EQ(t, fasync_helper(0, x.at(0), 0, &list), 0);
    });
}

XTEST_SUITE(fs_fcntl, XTEST_CASE(fcntl_dup_family), XTEST_CASE(fcntl_setfl_rules),
            XTEST_CASE(fcntl_owner), XTEST_CASE(fcntl_signal_driven_io),
            XTEST_CASE(fcntl_fasync_bad_magic));
