// Event descriptors: the counter taken whole or one at a time, the limit
// of 2^64 - 2 for writers and 2^64 - 1 for kernel signals with the poll
// masks at each, waits on both sides, the kernel's references, and an
// epoll instance woken by a write.
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/eventfd.h>
#include <xumel/eventpoll.h>
#include <xumel/fcntl.h>
#include <xumel/pipe.h>
#include <xumel/poll.h>

#include "fs_fixture.h"

// Both cases run their bodies in a separate thread under a files_guard and make the system calls
// directly, with kernel variables as the buffers. Three small helpers carry the 8-byte transfers
// and the poll query. The counter case keeps one descriptor's count going from step to step, so
// each expected value depends on the calls before it. The waiting case puts the sleeper in a
// bg_thread and releases it from the main body.
static const u64 MAX = ~0ULL;

static long efd_read(int fd, u64 *v) { return sys_read((unsigned)fd, (char *)v, 8); }
static long efd_write(int fd, u64 v) { return sys_write((unsigned)fd, (const char *)&v, 8); }
// The null table asks for the current mask without queueing a waiter. The looked-up file is used
// unchecked, so fd must be open.
static unsigned efd_poll(int fd) {
    file *f = fcheck_files(current->files, (unsigned)fd);
    return f->f_op->poll(f, nullptr);
}

static void eventfd_counter(xtest *t) {
    run_in_thread([&]() {
        files_guard g;
        u64 v = 0;
        int sem = (int)sys_eventfd2(3, EFD_SEMAPHORE | EFD_NONBLOCK);
        XT_ASSERT(t, sem >= 0);
        // Semaphore mode hands out the initial 3 as three reads of 1; the fourth finds zero.
        for (int i = 0; i < 3; i++) {
            XT_EXPECT_EQ(t, efd_read(sem, &v), 8L);
            XT_EXPECT_EQ(t, v, 1ULL);
        }
        XT_EXPECT_EQ(t, efd_read(sem, &v), -EAGAIN);

        int fd = (int)sys_eventfd2(5, EFD_NONBLOCK | EFD_CLOEXEC);
        XT_ASSERT(t, fd >= 0);
        XT_EXPECT_EQ(t, sys_fcntl((unsigned)fd, F_GETFD, 0), (long)FD_CLOEXEC);
        XT_EXPECT_EQ(t, efd_read(fd, &v), 8L);
        XT_EXPECT_EQ(t, v, 5ULL);
        XT_EXPECT_EQ(t, efd_poll(fd), (unsigned)POLLOUT);
        // The read of 5 left zero, so this fills the counter to 2^64 - 2. Even a write of 1 then
        // has no room (-EAGAIN), while MAX is an invalid value at any count.
        XT_EXPECT_EQ(t, efd_write(fd, MAX - 1), 8L);
        XT_EXPECT_EQ(t, efd_poll(fd), (unsigned)POLLIN);
        XT_EXPECT_EQ(t, efd_write(fd, 1), -EAGAIN);
        XT_EXPECT_EQ(t, efd_write(fd, MAX), -EINVAL);
        XT_EXPECT_EQ(t, sys_read((unsigned)fd, (char *)&v, 7), -EINVAL);
        XT_EXPECT_EQ(t, sys_write((unsigned)fd, (const char *)&v, 7), -EINVAL);
        XT_EXPECT_EQ(t, sys_eventfd2(0, 0x2), -EINVAL);

        // The kernel's signal goes to 2^64 - 1 and no further.
        eventfd_ctx *ctx = eventfd_ctx_fdget(fd);
        XT_ASSERT(t, !IS_ERR(ctx));
        // Only 1 of the 5 fits above 2^64 - 2, and the return value is the amount added.
        XT_EXPECT_EQ(t, eventfd_signal(ctx, 5), 1);
        XT_EXPECT_EQ(t, efd_poll(fd), (unsigned)(POLLIN | POLLERR));
        // The refused negative count changes nothing: the next read still returns MAX.
        XT_EXPECT_EQ(t, eventfd_signal(ctx, -1), -EINVAL);
        XT_EXPECT_EQ(t, efd_read(fd, &v), 8L);
        XT_EXPECT_EQ(t, v, MAX);
        XT_EXPECT_EQ(t, eventfd_signal(ctx, 2), 2);
        XT_EXPECT_EQ(t, efd_poll(fd), (unsigned)(POLLIN | POLLOUT));
        // The context outlives the descriptor while referenced.
        XT_ASSERT(t, sys_close((unsigned)fd) == 0);
        XT_EXPECT_EQ(t, eventfd_signal(ctx, 1), 1);
        eventfd_ctx_put(ctx);

        int p[2];
        XT_ASSERT(t, sys_pipe2(p, 0) == 0);
        XT_EXPECT_EQ(t, PTR_ERR(eventfd_ctx_fdget(p[0])), (long)-EINVAL);
        XT_EXPECT_EQ(t, PTR_ERR(eventfd_fget(99)), (long)-EBADF);
    });
}

// A reader waits for a count, a writer for room; each wakes the other.
static void eventfd_waits(xtest *t) {
    run_in_thread([&]() {
        files_guard g;
        int fd = (int)sys_eventfd(0);
        XT_ASSERT(t, fd >= 0);
        u64 got = 0;
        long ret = 0;
        auto reader = [&] { ret = efd_read(fd, &got); };
        {
            bg_thread r;
            XT_ASSERT(t, r.start(reader));
            // Seeing the thread blocked first proves that the write wakes a sleeper.
            XT_EXPECT(t, r.wait_blocked());
            XT_ASSERT(t, efd_write(fd, 42) == 8);
        }
        XT_EXPECT_EQ(t, ret, 8L);
        XT_EXPECT_EQ(t, got, 42ULL);

        XT_ASSERT(t, efd_write(fd, MAX - 1) == 8);
        auto writer = [&] { ret = efd_write(fd, 7); };
        {
            bg_thread w;
            XT_ASSERT(t, w.start(writer));
            XT_EXPECT(t, w.wait_blocked());
            XT_ASSERT(t, efd_read(fd, &got) == 8);
        }
        XT_EXPECT_EQ(t, ret, 8L);
        // The writer's 7 went in after the large count was taken, so it is read alone.
        XT_EXPECT_EQ(t, efd_read(fd, &got), 8L);
        XT_EXPECT_EQ(t, got, 7ULL);

        // The last read emptied the counter, so the epoll wait has to sleep.
        int ep = (int)sys_epoll_create1(0);
        epoll_event ev = { EPOLLIN, 0, 3 };
        XT_ASSERT(t, sys_epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0);
        long n = -1;
        // The 5000 ms limit turns a lost wakeup into a failed check on n instead of a hang.
        auto waiter = [&] { n = sys_epoll_wait(ep, &ev, 1, 5000); };
        {
            bg_thread w;
            XT_ASSERT(t, w.start(waiter));
            XT_EXPECT(t, w.wait_blocked());
            XT_ASSERT(t, efd_write(fd, 1) == 8);
        }
        XT_EXPECT_EQ(t, n, 1L);
        XT_EXPECT_EQ(t, ev.data, 3ULL);
    });
}

XTEST_SUITE(fs_eventfd, XTEST_CASE(eventfd_counter), XTEST_CASE(eventfd_waits));
