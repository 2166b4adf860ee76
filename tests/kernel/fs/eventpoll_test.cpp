// Event polling: level, edge and one-shot items over pipes, the events
// always reported, the control and wait refusals, the nesting and cycle
// limits with readiness travelling up a chain, items ending with the last
// close of their file, waits woken by a writer, signals and masks, and a
// fault in the middle of the user array.
#include <tests/kernel/framework/signals.h>
#include <tests/kernel/kernel/task_fixture.h>
#include <tests/kernel/mm/mm_fixture.h>

#include <xumel/cred.h>
#include <xumel/errno.h>
#include <xumel/eventpoll.h>
#include <xumel/fcntl.h>
#include <xumel/mman.h>
#include <xumel/pipe.h>
#include <xumel/string.h>
#include <xumel/time.h>
#include <xumel/user.h>

#include "fs_fixture.h"
#include <kernel/signal_internal.h>

static long ep_add(int ep, int fd, u32 events, u64 data) {
    epoll_event ev = { events, 0, data };
    return sys_epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
}

static s64 now_ms() { return ktime_to_ns(ktime_get()) / NSEC_PER_MSEC; }

// Each mode over a pipe with data left: how often the item is reported by
// consecutive waits, after a new write, and after EPOLL_CTL_MOD.
static void epoll_trigger_modes(xtest *t) {
    static const struct {
        const char *name;
        u32 mode;
        int again, after_write, after_mod;
    } cases[] = {
        { "level", 0, 1, 1, 1 },
        { "edge", EPOLLET, 0, 1, 1 },
        { "one-shot", EPOLLONESHOT, 0, 0, 1 },
    };
    run_in_thread([&]() {
        files_guard g;
        for (const auto &c : cases) {
            int fd[2];
            XT_ASSERT(t, sys_pipe2(fd, 0) == 0);
            int ep = (int)sys_epoll_create1(0);
            XT_ASSERT(t, ep >= 0);
            XT_ASSERT(t, ep_add(ep, fd[0], EPOLLIN | c.mode, 0x1122334455667788ULL) == 0);
            epoll_event ev[2];
            XT_EXPECT_EQ(t, sys_epoll_wait(ep, ev, 2, 0), 0L);
            XT_ASSERT(t, sys_write(fd[1], "ab", 2) == 2);
            memset(ev, 0xff, sizeof(ev));
            XT_EXPECT_EQ(t, sys_epoll_wait(ep, ev, 2, 0), 1L);
            XT_EXPECT_EQ(t, ev[0].events, (u32)EPOLLIN);
            XT_EXPECT_EQ(t, ev[0].data, 0x1122334455667788ULL);
            if (sys_epoll_wait(ep, ev, 2, 0) != c.again)
                xtest_fail(t, __FILE__, __LINE__, "%s: again", c.name);
            XT_ASSERT(t, sys_write(fd[1], "c", 1) == 1);
            if (sys_epoll_wait(ep, ev, 2, 0) != c.after_write)
                xtest_fail(t, __FILE__, __LINE__, "%s: after a write", c.name);
            epoll_event mod = { EPOLLIN | c.mode, 0, 7 };
            XT_EXPECT_EQ(t, sys_epoll_ctl(ep, EPOLL_CTL_MOD, fd[0], &mod), 0L);
            long n = sys_epoll_wait(ep, ev, 2, 0);
            if (n != c.after_mod || (n && ev[0].data != 7))
                xtest_fail(t, __FILE__, __LINE__, "%s: after a change", c.name);
            sys_close((unsigned)ep);
            sys_close((unsigned)fd[0]);
            sys_close((unsigned)fd[1]);
        }
    });
}

// EPOLLHUP comes without being asked for; an item whose file reports
// nothing asked for by the time of the copy is dropped and not counted.
static void epoll_reported_events(xtest *t) {
    run_in_thread([&]() {
        files_guard g;
        int a[2], b[2];
        XT_ASSERT(t, sys_pipe2(a, 0) == 0 && sys_pipe2(b, 0) == 0);
        int ep = (int)sys_epoll_create(1);
        XT_ASSERT(t, ep >= 0);
        XT_ASSERT(t, ep_add(ep, a[0], EPOLLOUT, 1) == 0); // never true of a read end
        XT_ASSERT(t, ep_add(ep, b[0], EPOLLIN, 2) == 0);
        epoll_event ev[4];
        XT_ASSERT(t, sys_close((unsigned)a[1]) == 0);
        XT_EXPECT_EQ(t, sys_epoll_wait(ep, ev, 4, 0), 1L);
        XT_EXPECT_EQ(t, ev[0].events, (u32)EPOLLHUP);
        XT_EXPECT_EQ(t, ev[0].data, 1ULL);

        XT_ASSERT(t, sys_epoll_ctl(ep, EPOLL_CTL_DEL, a[0], nullptr) == 0);
        XT_ASSERT(t, sys_write(b[1], "x", 1) == 1);
        char c;
        XT_ASSERT(t, sys_read(b[0], &c, 1) == 1); // ready, then drained
        XT_EXPECT_EQ(t, sys_epoll_wait(ep, ev, 4, 0), 0L);
        XT_ASSERT(t, sys_write(b[1], "x", 1) == 1);
        XT_EXPECT_EQ(t, sys_epoll_wait(ep, ev, 4, 0), 1L);
    });
}

// The refusals of create, control and wait, each for its reason.
static void epoll_refusals(xtest *t) {
    run_in_thread([&]() {
        files_guard g;
        ramfs_fixture fs;
        XT_ASSERT(t, fs.mount() == 0);
        dentry *d = fs.make(fs.root(), "f", S_IFREG | 0644);
        file *rf = d ? fs.open(d, file_can_read) : nullptr;
        XT_ASSERT(t, rf);
        int reg = fd_install_new(rf); // no poll operation
        int fd[2];
        XT_ASSERT(t, sys_pipe2(fd, 0) == 0);
        int ep = (int)sys_epoll_create1(EPOLL_CLOEXEC);
        XT_ASSERT(t, ep >= 0);
        XT_EXPECT_EQ(t, sys_fcntl((unsigned)ep, F_GETFD, 0), (long)FD_CLOEXEC);
        XT_EXPECT_EQ(t, sys_epoll_create(0), -EINVAL);
        XT_EXPECT_EQ(t, sys_epoll_create(-1), -EINVAL);
        XT_EXPECT_EQ(t, sys_epoll_create1(O_NONBLOCK), -EINVAL);
        XT_ASSERT(t, ep_add(ep, fd[0], EPOLLIN, 0) == 0);

        epoll_event ev = { EPOLLIN, 0, 0 };
        static const struct {
            int epfd, op, fd;
            long want;
        } cases[] = {
            { 0, EPOLL_CTL_ADD, 3, -EEXIST }, // epfd and fds patched below
            { 0, EPOLL_CTL_DEL, 4, -ENOENT },
            { 0, EPOLL_CTL_MOD, 4, -ENOENT },
            { 0, 4, 3, -EINVAL },
            { 0, EPOLL_CTL_ADD, 0, -EINVAL },  // itself
            { 3, EPOLL_CTL_ADD, 4, -EINVAL },  // no epoll file
            { 0, EPOLL_CTL_ADD, 99, -EBADF },
            { 99, EPOLL_CTL_ADD, 3, -EBADF },
            { 0, EPOLL_CTL_ADD, 5, -EPERM },   // the regular file
        };
        // Descriptors: 0 the epoll file, 3 and 4 the pipe, 5 the file.
        auto real = [&](int v) {
            return v == 0 ? ep : v == 3 ? fd[0] : v == 4 ? fd[1] : v == 5 ? reg : v;
        };
        for (const auto &c : cases)
            XT_EXPECT_EQ(t, sys_epoll_ctl(real(c.epfd), c.op, real(c.fd), &ev), c.want);
        XT_EXPECT_EQ(t, sys_epoll_ctl(ep, EPOLL_CTL_ADD, fd[1], (epoll_event *)0x100), -EFAULT);

        epoll_event out[1];
        XT_EXPECT_EQ(t, sys_epoll_wait(ep, out, 0, 0), -EINVAL);
        XT_EXPECT_EQ(t, sys_epoll_wait(ep, out, 134217728, 0), -EINVAL);
        XT_EXPECT_EQ(t, sys_epoll_wait(fd[0], out, 1, 0), -EINVAL);
        XT_EXPECT_EQ(t, sys_epoll_wait(99, out, 1, 0), -EBADF);
        sigset_t mask = {};
        XT_EXPECT_EQ(t, sys_epoll_pwait(ep, out, 1, 0, &mask, 4), -EINVAL);
        XT_EXPECT_EQ(t, sys_epoll_pwait(ep, out, 1, 0, &mask, 8), 0L);

        // At the user's watch limit.
        int saved = max_user_watches;
        max_user_watches = atomic_read(&current_user()->epoll_watches);
        XT_EXPECT_EQ(t, ep_add(ep, fd[1], EPOLLOUT, 0), -ENOSPC);
        max_user_watches = saved;
        XT_EXPECT_EQ(t, ep_add(ep, fd[1], EPOLLOUT, 0), 0L);
    });
}

// Chains of epoll files each watching the next: five may be added to an
// instance, six may not; A in B then B in A closes a cycle. Readiness at
// the bottom of a chain reaches a waiter at the top.
static void epoll_nesting(xtest *t) {
    run_in_thread([&]() {
        files_guard g;
        int fd[2];
        XT_ASSERT(t, sys_pipe2(fd, 0) == 0);
        int e[7];
        for (int &x : e)
            XT_ASSERT(t, (x = (int)sys_epoll_create1(0)) >= 0);
        // e[5] watches the pipe; e[i] watches e[i + 1].
        XT_ASSERT(t, ep_add(e[5], fd[0], EPOLLIN, 5) == 0);
        for (int i = 4; i >= 1; i--)
            XT_ASSERT(t, ep_add(e[i], e[i + 1], EPOLLIN, (u64)i) == 0);
        XT_EXPECT_EQ(t, ep_add(e[0], e[1], EPOLLIN, 0), 0L); // e[1] heads five
        XT_EXPECT_EQ(t, ep_add(e[6], e[0], EPOLLIN, 0), -ELOOP); // e[0] heads six

        epoll_event ev[1];
        XT_EXPECT_EQ(t, sys_epoll_wait(e[0], ev, 1, 0), 0L);
        long got = -1;
        auto waiter = [&] { got = sys_epoll_wait(e[0], ev, 1, 5000); };
        bg_thread w;
        XT_ASSERT(t, w.start(waiter));
        XT_EXPECT(t, w.wait_blocked());
        XT_ASSERT(t, sys_write(fd[1], "x", 1) == 1);
        w.join();
        XT_EXPECT_EQ(t, got, 1L);
        XT_EXPECT_EQ(t, ev[0].events, (u32)EPOLLIN);

        int a = (int)sys_epoll_create1(0), b = (int)sys_epoll_create1(0);
        XT_ASSERT(t, ep_add(a, b, EPOLLIN, 0) == 0);
        XT_EXPECT_EQ(t, ep_add(b, a, EPOLLIN, 0), -ELOOP);
    });
}

// An item lives while its file does: closing one of two duplicates keeps
// it, the last close removes it and gives back the watch.
static void epoll_item_lifetime(xtest *t) {
    run_in_thread([&]() {
        files_guard g;
        int fd[2];
        XT_ASSERT(t, sys_pipe2(fd, 0) == 0);
        int dup = (int)sys_dup((unsigned)fd[0]);
        int ep = (int)sys_epoll_create1(0);
        XT_ASSERT(t, dup >= 0 && ep >= 0);
        atomic_t *watches = &current_user()->epoll_watches;
        int before = atomic_read(watches);
        XT_ASSERT(t, ep_add(ep, fd[0], EPOLLIN, 9) == 0);
        XT_EXPECT_EQ(t, atomic_read(watches), before + 1);
        XT_ASSERT(t, sys_close((unsigned)fd[0]) == 0);
        XT_ASSERT(t, sys_write(fd[1], "x", 1) == 1);
        epoll_event ev[1];
        XT_EXPECT_EQ(t, sys_epoll_wait(ep, ev, 1, 0), 1L);
        XT_EXPECT_EQ(t, ev[0].data, 9ULL); // still under the registered number
        XT_EXPECT_EQ(t, sys_epoll_ctl(ep, EPOLL_CTL_DEL, dup, nullptr), -ENOENT);
        XT_ASSERT(t, sys_close((unsigned)dup) == 0);
        XT_EXPECT_EQ(t, atomic_read(watches), before);
        XT_EXPECT_EQ(t, sys_epoll_wait(ep, ev, 1, 0), 0L);

        // Closing the instance frees items whose files stay open.
        int p[2];
        XT_ASSERT(t, sys_pipe2(p, 0) == 0);
        XT_ASSERT(t, ep_add(ep, p[1], EPOLLOUT, 0) == 0);
        XT_ASSERT(t, sys_close((unsigned)ep) == 0);
        XT_EXPECT_EQ(t, atomic_read(watches), before);
        pipe_info *pipe = file_inode(fcheck_files(current->files, (unsigned)p[1]))->i_pipe;
        XT_EXPECT(t, !waitqueue_active(&pipe->wait));
    });
}

// A wait sleeps its time-out through; a pending signal ends it with
// -EINTR, and epoll_pwait's mask decides whether one is pending.
static void epoll_wait_sleeps(xtest *t) {
    run_in_thread([&]() {
        files_guard g;
        int fd[2];
        XT_ASSERT(t, sys_pipe2(fd, 0) == 0);
        int ep = (int)sys_epoll_create1(0);
        XT_ASSERT(t, ep >= 0 && ep_add(ep, fd[0], EPOLLIN, 0) == 0);
        epoll_event ev[1];
        s64 start = now_ms();
        XT_EXPECT_EQ(t, sys_epoll_wait(ep, ev, 1, 30), 0L);
        XT_EXPECT(t, now_ms() - start >= 30);

        signal_catch_guard sg;
        sigset_t old = current->blocked_mask, block = {};
        sigaddset(&block, SIGUSR1);
        sigprocmask(SIG_BLOCK, &block, nullptr);
        XT_ASSERT(t, send_sig(SIGUSR1, current, 1) == 0);
        XT_EXPECT_EQ(t, sys_epoll_wait(ep, ev, 1, 10), 0L); // blocked: not pending
        const u32 restore = 1u << TLF_RESTORE_SIGMASK;
        sigset_t none = {};
        XT_EXPECT_EQ(t, sys_epoll_pwait(ep, ev, 1, 1000, &none, 8), -EINTR);
        XT_EXPECT(t, current_thread_info()->thread_local_flags & restore);
        XT_EXPECT(t, sigismember(&current->saved_mask, SIGUSR1));
        current_thread_info()->thread_local_flags &= ~restore;
        sigprocmask(SIG_SETMASK, &old, nullptr);
    });
}

// Three ready edge-triggered items and a user array with room for two
// before the end of the mapping: two are reported, the third stays ready.
static void epoll_copy_fault(xtest *t) {
    run_in_thread([&]() {
        files_guard g;
        const unsigned long ubase = 0x20000000;
        mm_struct *mm = mm_fixture_create();
        XT_ASSERT(t, mm);
        {
            mm_switch_guard sw(mm);
            XT_ASSERT(t, mm_fixture_map(mm, ubase, ubase + 4096,
                                        MAPF_READ | MAPF_WRITE | MAPF_MAYREAD | MAPF_MAYWRITE,
                                        nullptr, nullptr, 0));
            int ep = (int)sys_epoll_create1(0);
            XT_ASSERT(t, ep >= 0);
            for (int i = 0; i < 3; i++) {
                int fd[2];
                XT_ASSERT(t, sys_pipe2(fd, 0) == 0);
                XT_ASSERT(t, ep_add(ep, fd[0], EPOLLIN | EPOLLET, (u64)i) == 0);
                XT_ASSERT(t, sys_write(fd[1], "x", 1) == 1);
            }
            epoll_event *u = (epoll_event *)(ubase + 4096 - 2 * sizeof(epoll_event));
            XT_EXPECT_EQ(t, sys_epoll_wait(ep, u, 3, 0), 2L);
            XT_EXPECT(t, u[0].data == 0 && u[1].data == 1);
            epoll_event ev[3];
            XT_EXPECT_EQ(t, sys_epoll_wait(ep, ev, 3, 0), 1L);
            XT_EXPECT_EQ(t, ev[0].data, 2ULL);
            sys_close((unsigned)ep);
        }
        mm_fixture_destroy(mm);
    });
}

XTEST_SUITE(fs_eventpoll, XTEST_CASE(epoll_trigger_modes), XTEST_CASE(epoll_reported_events),
            XTEST_CASE(epoll_refusals), XTEST_CASE(epoll_nesting),
            XTEST_CASE(epoll_item_lifetime), XTEST_CASE(epoll_wait_sleeps),
            XTEST_CASE(epoll_copy_fault));
