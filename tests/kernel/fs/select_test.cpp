// select and poll: readiness of pipe ends, the descriptor checks, sets at
// the stack boundary of 320 descriptors, pollfd entries that are negative
// or closed, time-outs and the time left, waits woken by a writer and not
// by an unrelated key, the restart that keeps its deadline, registrations
// beyond the inline ones, and the signal masks of pselect6 and ppoll.
#include <tests/kernel/framework/signals.h>
#include <tests/kernel/kernel/sync_fixture.h>
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/errno.h>
#include <xumel/fcntl.h>
#include <xumel/time.h>
#include <xumel/personality.h>
#include <xumel/pipe.h>
#include <xumel/poll.h>
#include <xumel/string.h>
#include <xumel/syscalls.h>
#include <xumel/timer.h>

#include "fs_fixture.h"
#include <kernel/signal_internal.h>

struct pollfd_rec {
    int fd;
    short events, revents;
};

static inline void fd_bit_set(u32 *set, int fd) { set[fd / 32] |= 1u << (fd % 32); }
static inline bool fd_bit(const u32 *set, int fd) { return set[fd / 32] >> (fd % 32) & 1; }

static s64 now_ns() { return ktime_to_ns(ktime_get()); }
static long ms_since(s64 start) { return (long)((now_ns() - start) / NSEC_PER_MSEC); }

// An empty pipe: the write end is ready, the read end is not; a closed
// descriptor anywhere in the sets fails the call; a zero time-out never
// sleeps and stays zero; a timed wait reports the time left.
static void select_pipe_ends(xtest *t) {
    run_in_thread([&]() {
        files_guard g;
        int fd[2];
        XT_ASSERT(t, sys_pipe2(fd, 0) == 0);
        u32 in[1] = {}, out[1] = {};
        fd_bit_set(in, fd[0]);
        fd_bit_set(out, fd[1]);
        timeval tv = { 0, 0 };
        XT_EXPECT_EQ(t, sys_select(fd[1] + 1, in, out, nullptr, &tv), 1L);
        XT_EXPECT(t, !fd_bit(in, fd[0]) && fd_bit(out, fd[1]));
        XT_EXPECT(t, tv.tv_sec == 0 && tv.tv_usec == 0);

        XT_ASSERT(t, sys_write(fd[1], "x", 1) == 1);
        in[0] = 0;
        fd_bit_set(in, fd[0]);
        XT_EXPECT_EQ(t, sys_select(32, in, nullptr, nullptr, &tv), 1L);
        XT_EXPECT(t, fd_bit(in, fd[0]));

        u32 bad[1] = {};
        fd_bit_set(bad, fd[0]);
        fd_bit_set(bad, 7);
        XT_EXPECT_EQ(t, sys_select(8, bad, nullptr, nullptr, &tv), -EBADF);
        XT_EXPECT_EQ(t, sys_select(7, bad, nullptr, nullptr, &tv), 1L); // 7 lies beyond n
        XT_EXPECT_EQ(t, sys_select(-1, nullptr, nullptr, nullptr, &tv), -EINVAL);
        timeval neg = { 0, -1 };
        XT_EXPECT_EQ(t, sys_select(1, nullptr, nullptr, nullptr, &neg), -EINVAL);

        // Nothing becomes ready: the full 30 ms pass and none is left.
        XT_ASSERT(t, sys_read(fd[0], (char *)bad, 1) == 1);
        in[0] = 0;
        fd_bit_set(in, fd[0]);
        timeval wait = { 0, 30000 };
        s64 start = now_ns();
        XT_EXPECT_EQ(t, sys_select(32, in, nullptr, nullptr, &wait), 0L);
        XT_EXPECT(t, ms_since(start) >= 30);
        XT_EXPECT(t, wait.tv_sec == 0 && wait.tv_usec == 0);
        XT_EXPECT_EQ(t, in[0], 0u);

        // With sticky time-outs the record is left alone.
        current->personality |= STICKY_TIMEOUTS;
        wait = { 0, 5000 };
        fd_bit_set(in, fd[0]);
        XT_EXPECT_EQ(t, sys_select(32, in, nullptr, nullptr, &wait), 0L);
        XT_EXPECT_EQ(t, wait.tv_usec, 5000L);
        current->personality &= ~STICKY_TIMEOUTS;
    });
}

// The last descriptor of 320 (sets on the stack) and of 321 (allocated)
// is seen, the bits past n are not.
static void select_set_sizes(xtest *t) {
    run_in_thread([&]() {
        files_guard g;
        int fd[2];
        XT_ASSERT(t, sys_pipe2(fd, 0) == 0);
        XT_ASSERT(t, sys_dup2((unsigned)fd[1], 400) == 400);
        static const int sizes[] = { 320, 321 };
        for (int n : sizes) {
            XT_ASSERT(t, sys_dup2((unsigned)fd[1], (unsigned)n - 1) == n - 1);
            static u32 out[16];
            memset(out, 0, sizeof(out));
            fd_bit_set(out, n - 1);
            fd_bit_set(out, 400); // open, but beyond n
            timeval tv = { 0, 0 };
            XT_EXPECT_EQ(t, sys_select(n, nullptr, out, nullptr, &tv), 1L);
            XT_EXPECT(t, fd_bit(out, n - 1));
            XT_EXPECT(t, fd_bit(out, 400)); // the word past n is not written back
            XT_EXPECT_EQ(t, sys_close((unsigned)n - 1), 0L);
        }
    });
}

// Entries with a negative descriptor give 0, closed ones POLLNVAL and
// count; events are filtered by what was asked plus POLLERR and POLLHUP;
// more entries than the open-file limit are refused.
static void poll_entries(xtest *t) {
    run_in_thread([&]() {
        files_guard g;
        int fd[2];
        XT_ASSERT(t, sys_pipe2(fd, 0) == 0);
        XT_ASSERT(t, sys_write(fd[1], "x", 1) == 1);
        XT_ASSERT(t, sys_close((unsigned)fd[1]) == 0);
        pollfd_rec p[] = {
            { -1, POLLIN, 0x7777 },
            { 9, POLLIN, 0 },
            { fd[0], POLLOUT, 0 },          // only the hang-up
            { fd[0], POLLIN | POLLPRI, 0 },
        };
        XT_EXPECT_EQ(t, sys_poll(p, 4, 0), 3L);
        XT_EXPECT_EQ(t, p[0].revents, 0);
        XT_EXPECT_EQ(t, p[1].revents, (short)POLLNVAL);
        XT_EXPECT_EQ(t, p[2].revents, (short)POLLHUP);
        XT_EXPECT_EQ(t, p[3].revents, (short)(POLLIN | POLLHUP));
        unsigned long limit = task_rlimit(current, RLIMIT_NOFILE);
        XT_EXPECT_EQ(t, sys_poll(p, (unsigned)limit + 1, 0), -EINVAL);
        XT_EXPECT_EQ(t, sys_poll((void *)0x1000, 2, 0), -EFAULT);
        XT_EXPECT_EQ(t, sys_poll(nullptr, 0, 10), 0L);
    });
}

// A file whose readiness and wait queue the test controls.
static wait_queue_head_t probe_wq;
static volatile unsigned probe_mask;
static volatile int probe_calls;
static unsigned probe_poll(file *f, poll_wait_table *wait) {
    probe_calls = probe_calls + 1;
    poll_wait(f, &probe_wq, wait);
    return probe_mask;
}
static const file_operations probe_poll_fops = { .poll = probe_poll };

// A sleeping poller is woken by a wake-up whose key it waits for, or that
// has no key; not by one with an unrelated key. A writer wakes a select.
static void poll_wakeups(xtest *t) {
    run_in_thread([&]() {
        ramfs_fixture fs;
        files_guard g;
        XT_ASSERT(t, fs.mount() == 0);
        dentry *d = fs.make(fs.root(), "p", S_IFREG | 0644);
        XT_ASSERT(t, d);
        init_waitqueue_head(&probe_wq);
        probe_mask = 0;
        file *f = alloc_file(fs.mnt, dentry_get(d), file_can_read, &probe_poll_fops);
        XT_ASSERT(t, f && fd_install_new(f) == 0);

        long ret = -1;
        pollfd_rec p = { 0, POLLIN, 0 };
        auto poller = [&] { ret = sys_poll(&p, 1, 2000); };
        bg_thread bg;
        XT_ASSERT(t, bg.start(poller));
        XT_EXPECT(t, bg.wait_blocked());
        int calls = probe_calls;
        __wake_up(&probe_wq, TASK_INTERRUPTIBLE, 1, poll_key(POLLOUT));
        msleep(5);
        XT_EXPECT(t, bg.wait_blocked());
        XT_EXPECT_EQ(t, probe_calls, calls); // not even woken to look again
        XT_EXPECT_EQ(t, ret, -1L);
        probe_mask = POLLIN;
        __wake_up(&probe_wq, TASK_INTERRUPTIBLE, 1, poll_key(POLLIN | POLLRDNORM));
        bg.join();
        XT_EXPECT_EQ(t, ret, 1L);
        XT_EXPECT_EQ(t, p.revents, (short)POLLIN);
        XT_EXPECT(t, !waitqueue_active(&probe_wq));

        // A wake-up without a key always counts; the poller asks again.
        probe_mask = 0;
        ret = -1;
        bg_thread again;
        XT_ASSERT(t, again.start(poller));
        XT_EXPECT(t, again.wait_blocked());
        probe_mask = POLLIN;
        wake_up_interruptible(&probe_wq);
        again.join();
        XT_EXPECT_EQ(t, ret, 1L);

        int fd[2];
        XT_ASSERT(t, sys_pipe2(fd, 0) == 0);
        u32 in[1] = {};
        auto selecter = [&] {
            fd_bit_set(in, fd[0]);
            ret = sys_select(fd[0] + 1, in, nullptr, nullptr, nullptr);
        };
        bg_thread sel;
        XT_ASSERT(t, sel.start(selecter));
        XT_EXPECT(t, sel.wait_blocked());
        XT_ASSERT(t, sys_write(fd[1], "x", 1) == 1);
        sel.join();
        XT_EXPECT_EQ(t, ret, 1L);
        XT_EXPECT(t, fd_bit(in, fd[0]));
    });
}

// An interrupted poll asks to be restarted; the restart waits only until
// the first call's deadline.
static void poll_restart_keeps_deadline(xtest *t) {
    run_in_thread([&]() {
        files_guard g;
        int fd[2];
        XT_ASSERT(t, sys_pipe2(fd, 0) == 0);
        pollfd_rec p = { fd[0], POLLIN, 0 };
        s64 start = now_ns();
        {
            sigpending_guard pending;
            XT_EXPECT_EQ(t, sys_poll(&p, 1, 100), -ERESTART_RESTARTBLOCK);
        }
        restart_block *restart = &current_thread_info()->restart;
        msleep(60);
        XT_EXPECT_EQ(t, restart->fn(restart), 0L);
        long took = ms_since(start);
        XT_EXPECT(t, took >= 100 && took < 140);

        // Without a time-out the restart waits for data.
        {
            sigpending_guard pending;
            XT_EXPECT_EQ(t, sys_poll(&p, 1, -1), -ERESTART_RESTARTBLOCK);
        }
        XT_ASSERT(t, sys_write(fd[1], "x", 1) == 1);
        XT_EXPECT_EQ(t, restart->fn(restart), 1L);
    });
}

// Forty waits take the 18 inline registrations and a page more; every
// one is gone when the call returns.
static void poll_many_registrations(xtest *t) {
    run_in_thread([&]() {
        files_guard g;
        vfs_counts before = vfs_counts_now();
        static pollfd_rec p[40];
        int fds[40];
        for (int i = 0; i < 40; i += 2) {
            XT_ASSERT(t, sys_pipe2(fds + i, 0) == 0);
            p[i] = { fds[i], POLLIN, 0 };
            p[i + 1] = { fds[i], POLLIN, 0 };
        }
        XT_EXPECT_EQ(t, sys_poll(p, 40, 10), 0L);
        for (int i = 0; i < 40; i += 2) {
            pipe_info *pipe = file_inode(fcheck_files(current->files, (unsigned)fds[i]))->i_pipe;
            XT_EXPECT(t, !waitqueue_active(&pipe->wait));
        }
        for (int i = 0; i < 40; i++)
            sys_close((unsigned)fds[i]);
        XT_EXPECT_COUNTS(t, before);
    });
}

// The masks of pselect6 and ppoll: size 8 only; SIGKILL and SIGSTOP stay
// unblockable; an interrupted call keeps the caller's mask until the
// handler ran, any other ends with the old one back.
static void select_signal_masks(xtest *t) {
    run_in_thread([&]() {
        files_guard g;
        int fd[2];
        XT_ASSERT(t, sys_pipe2(fd, 0) == 0);
        sigset_t mask = {}, old = current->blocked_mask;
        sigaddset(&mask, SIGUSR1);
        sigaddset(&mask, SIGKILL);
        u32 arg[2] = { (u32)(unsigned long)&mask, 4 };
        timespec zero = { 0, 0 };
        u32 in[1] = {};
        fd_bit_set(in, fd[0]);
        XT_EXPECT_EQ(t, sys_pselect6(32, in, nullptr, nullptr, &zero, arg), -EINVAL);
        pollfd_rec p = { fd[0], POLLIN, 0 };
        XT_EXPECT_EQ(t, sys_ppoll(&p, 1, &zero, &mask, 16), -EINVAL);
        timespec badts = { 0, 1000000000 };
        XT_EXPECT_EQ(t, sys_ppoll(&p, 1, &badts, nullptr, 8), -EINVAL);

        arg[1] = 8;
        XT_EXPECT_EQ(t, sys_pselect6(32, in, nullptr, nullptr, &zero, arg), 0L);
        XT_EXPECT(t, !memcmp(&current->blocked_mask, &old, sizeof(old)));

        const u32 restore = 1u << TLF_RESTORE_SIGMASK;
        {
            // A real signal: installing a mask recomputes the pending flag.
            signal_catch_guard sg;
            XT_ASSERT(t, send_sig(SIGUSR2, current, 1) == 0);
            fd_bit_set(in, fd[0]);
            XT_EXPECT_EQ(t, sys_pselect6(32, in, nullptr, nullptr, nullptr, arg),
                         -ERESTARTNOHAND);
            XT_EXPECT(t, sigismember(&current->blocked_mask, SIGUSR1));
            XT_EXPECT(t, !sigismember(&current->blocked_mask, SIGKILL));
            XT_EXPECT(t, current_thread_info()->thread_local_flags & restore);
            XT_EXPECT(t, !memcmp(&current->saved_mask, &old, sizeof(old)));
            current_thread_info()->thread_local_flags &= ~restore;
            sigprocmask(SIG_SETMASK, &old, nullptr);

            XT_EXPECT_EQ(t, sys_ppoll(&p, 1, nullptr, &mask, 8), -ERESTARTNOHAND);
            XT_EXPECT(t, current_thread_info()->thread_local_flags & restore);
            current_thread_info()->thread_local_flags &= ~restore;
            sigprocmask(SIG_SETMASK, &old, nullptr);
        }
        XT_ASSERT(t, sys_write(fd[1], "x", 1) == 1);
        timespec left = { 5, 0 };
        XT_EXPECT_EQ(t, sys_ppoll(&p, 1, &left, &mask, 8), 1L);
        XT_EXPECT(t, !memcmp(&current->blocked_mask, &old, sizeof(old)));
        XT_EXPECT(t, left.tv_sec <= 5 && left.tv_sec >= 4);
    });
}

XTEST_SUITE(fs_select, XTEST_CASE(select_pipe_ends), XTEST_CASE(select_set_sizes),
            XTEST_CASE(poll_entries), XTEST_CASE(poll_wakeups),
            XTEST_CASE(poll_restart_keeps_deadline), XTEST_CASE(poll_many_registrations),
            XTEST_CASE(select_signal_masks));
