// Event polling and the event, timer and signal descriptors from user
// space through musl and the call table, and asynchronous I/O through the
// raw calls: epoll's trigger modes as a table, its nesting and cycle
// limits and bad arguments, eventfd at its limit and in semaphore mode, a
// periodic timerfd read late and one whose clock was set back, a queued
// signal read from a signalfd, epoll hooks on the signal handlers of
// processes that ended, the ring of io_setup(1) with its 126
// requests, and a pipe read whose wait a signal ends.
#define _GNU_SOURCE
#include <xtest.h>
#include <xtest_aio.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int ep_add(int ep, int fd, uint32_t events, uint64_t data) {
    struct epoll_event ev = { .events = events, .data.u64 = data };
    return epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
}

// How often a pipe with data left is reported: by a second wait, after a
// new write, and after EPOLL_CTL_MOD.
static void epoll_trigger_modes(struct xtest *t) {
    static const struct {
        const char *name;
        uint32_t mode;
        int again, after_write, after_mod;
    } cases[] = {
        { "level", 0, 1, 1, 1 },
        { "edge", EPOLLET, 0, 1, 1 },
        { "one-shot", EPOLLONESHOT, 0, 0, 1 },
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        t->row = cases[i].name;
        int fd[2];
        XT_ASSERT(t, pipe(fd) == 0);
        int ep = epoll_create1(0);
        XT_ASSERT(t, ep >= 0);
        XT_ASSERT(t, ep_add(ep, fd[0], EPOLLIN | cases[i].mode, 42) == 0);
        struct epoll_event ev[2];
        XT_EXPECT_EQ(t, epoll_wait(ep, ev, 2, 0), 0);
        XT_ASSERT(t, write(fd[1], "ab", 2) == 2);
        XT_EXPECT_EQ(t, epoll_wait(ep, ev, 2, 0), 1);
        XT_EXPECT_EQ(t, ev[0].events, EPOLLIN);
        XT_EXPECT_EQ(t, ev[0].data.u64, 42);
        XT_EXPECT_EQ(t, epoll_wait(ep, ev, 2, 0), cases[i].again);
        XT_ASSERT(t, write(fd[1], "c", 1) == 1);
        XT_EXPECT_EQ(t, epoll_wait(ep, ev, 2, 0), cases[i].after_write);
        struct epoll_event mod = { .events = EPOLLIN | cases[i].mode, .data.u64 = 7 };
        XT_EXPECT_OK(t, epoll_ctl(ep, EPOLL_CTL_MOD, fd[0], &mod));
        XT_EXPECT_EQ(t, epoll_wait(ep, ev, 2, 0), cases[i].after_mod);
        close(ep);
        close(fd[0]);
        close(fd[1]);
    }
    t->row = NULL;
}

// Five epoll files each watching the next may be added, six may not; A in
// B then B in A is a cycle. maxevents and the mask size are checked.
static void epoll_limits(struct xtest *t) {
    int e[7];
    for (int i = 0; i < 7; i++)
        XT_ASSERT(t, (e[i] = epoll_create(1)) >= 0);
    for (int i = 4; i >= 1; i--)
        XT_ASSERT(t, ep_add(e[i], e[i + 1], EPOLLIN, 0) == 0);
    XT_EXPECT_OK(t, ep_add(e[0], e[1], EPOLLIN, 0));
    XT_EXPECT_ERRNO(t, ep_add(e[6], e[0], EPOLLIN, 0), ELOOP);
    int a = epoll_create1(0), b = epoll_create1(0);
    XT_ASSERT(t, ep_add(a, b, EPOLLIN, 0) == 0);
    XT_EXPECT_ERRNO(t, ep_add(b, a, EPOLLIN, 0), ELOOP);

    struct epoll_event ev[1];
    XT_EXPECT_ERRNO(t, epoll_wait(a, ev, 0, 0), EINVAL);
    XT_EXPECT_ERRNO(t, epoll_wait(a, ev, 134217728, 0), EINVAL);
    sigset_t mask;
    sigemptyset(&mask);
    XT_EXPECT_ERRNO(t, syscall(SYS_epoll_pwait, a, ev, 1, 0, &mask, 4), EINVAL);
    XT_EXPECT_EQ(t, syscall(SYS_epoll_pwait, a, ev, 1, 0, &mask, 8), 0);
    XT_EXPECT_ERRNO(t, syscall(SYS_epoll_create, 0), EINVAL); // musl checks no size
    for (int i = 0; i < 7; i++)
        close(e[i]);
    close(a);
    close(b);
}

// The counter goes to 2^64 - 2 through writes and no further; in semaphore
// mode each read takes one.
static void eventfd_counter(struct xtest *t) {
    int fd = eventfd(0, EFD_NONBLOCK);
    XT_ASSERT(t, fd >= 0);
    uint64_t v = UINT64_MAX - 1;
    XT_EXPECT_EQ(t, write(fd, &v, 8), 8);
    v = 1;
    XT_EXPECT_ERRNO(t, write(fd, &v, 8), EAGAIN);
    v = UINT64_MAX;
    XT_EXPECT_ERRNO(t, write(fd, &v, 8), EINVAL);
    XT_EXPECT_EQ(t, read(fd, &v, 8), 8);
    XT_EXPECT(t, v == UINT64_MAX - 1);
    close(fd);

    fd = eventfd(3, EFD_SEMAPHORE | EFD_NONBLOCK);
    XT_ASSERT(t, fd >= 0);
    for (int i = 0; i < 3; i++) {
        XT_EXPECT_EQ(t, read(fd, &v, 8), 8);
        XT_EXPECT_EQ(t, v, 1);
    }
    XT_EXPECT_ERRNO(t, read(fd, &v, 8), EAGAIN);
    close(fd);
}

// A timer of 10 ms with an interval of 10 ms read after 105 ms has expired
// ten times.
static void timerfd_late_read(struct xtest *t) {
    int fd = timerfd_create(CLOCK_MONOTONIC, 0);
    XT_ASSERT(t, fd >= 0);
    struct itimerspec its = { { 0, 10000000 }, { 0, 10000000 } };
    XT_ASSERT(t, timerfd_settime(fd, 0, &its, NULL) == 0);
    struct timespec nap = { 0, 105000000 };
    nanosleep(&nap, NULL);
    uint64_t n = 0;
    XT_EXPECT_EQ(t, read(fd, &n, 8), 8);
    XT_EXPECT_EQ(t, n, 10);
    close(fd);
}

// An absolute periodic real-time timer that has expired once, then the
// clock set back behind its expiry: no more intervals have passed, so the
// read gives the one expiry, and timerfd_gettime before it keeps that
// expiry pending.
static void timerfd_clock_set_back(struct xtest *t) {
    static const struct { const char *name; int gettime_first; } rows[] = {
        { "read", 0 },
        { "gettime, then read", 1 },
    };
    for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        t->row = rows[i].name;
        struct timespec m0, now;
        clock_gettime(CLOCK_MONOTONIC, &m0);
        clock_gettime(CLOCK_REALTIME, &now);
        int fd = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK);
        XT_ASSERT(t, fd >= 0);
        struct timespec at = { now.tv_sec, now.tv_nsec + 10000000 };
        if (at.tv_nsec >= 1000000000) {
            at.tv_nsec -= 1000000000;
            at.tv_sec++;
        }
        struct itimerspec its = { { 0, 10000000 }, at };
        XT_ASSERT(t, timerfd_settime(fd, TFD_TIMER_ABSTIME, &its, NULL) == 0);
        struct timespec nap = { 0, 15000000 };
        nanosleep(&nap, NULL);
        struct timespec back;
        clock_gettime(CLOCK_REALTIME, &back);
        back.tv_sec -= 10;
        XT_ASSERT(t, clock_settime(CLOCK_REALTIME, &back) == 0);
        if (rows[i].gettime_first) {
            struct itimerspec cur;
            XT_EXPECT_OK(t, timerfd_gettime(fd, &cur));
            XT_EXPECT(t, cur.it_value.tv_sec >= 9);
        }
        uint64_t n = 0;
        XT_EXPECT_EQ(t, read(fd, &n, 8), 8);
        XT_EXPECT_EQ(t, n, 1);
        close(fd);
        // Forward again by what was taken, and the time that passed.
        struct timespec m1;
        clock_gettime(CLOCK_MONOTONIC, &m1);
        long long gone = (m1.tv_sec - m0.tv_sec) * 1000000000LL + (m1.tv_nsec - m0.tv_nsec);
        long long ns = now.tv_nsec + gone;
        struct timespec fix = { now.tv_sec + (time_t)(ns / 1000000000), ns % 1000000000 };
        XT_EXPECT_OK(t, clock_settime(CLOCK_REALTIME, &fix));
    }
    t->row = NULL;
}

// A queued signal of the set is read as a record; 127 bytes hold none.
static void signalfd_queued_signal(struct xtest *t) {
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    XT_ASSERT(t, sigprocmask(SIG_BLOCK, &set, &old) == 0);
    int fd = signalfd(-1, &set, SFD_NONBLOCK);
    XT_ASSERT(t, fd >= 0);
    struct signalfd_siginfo si;
    XT_EXPECT_ERRNO(t, read(fd, &si, sizeof(si)), EAGAIN);
    XT_ASSERT(t, kill(getpid(), SIGUSR1) == 0);
    XT_EXPECT_ERRNO(t, read(fd, &si, 127), EINVAL);
    XT_EXPECT_EQ(t, read(fd, &si, sizeof(si)), 128);
    XT_EXPECT_EQ(t, si.ssi_signo, SIGUSR1);
    XT_EXPECT_EQ(t, si.ssi_pid, getpid());
    XT_EXPECT_EQ(t, si.ssi_uid, getuid());
    close(fd);
    sigprocmask(SIG_SETMASK, &old, NULL);
}

// Epoll instances that outlive the processes whose signal descriptor
// polls hooked them on those processes' signal handlers: the handlers'
// release must take the hooks off. Else, once whole slabs of handlers are
// freed and their memory is written over (here by a file's pages), the
// removal of the items at close takes a lock in that memory: the kernel
// hung in a lock-up. Nothing here needs a privilege.
static void signalfd_epoll_after_exit(struct xtest *t) {
    enum { CHILDREN = 48 };
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    int sfd = signalfd(-1, &set, SFD_NONBLOCK), gate[2], ep[CHILDREN];
    XT_ASSERT(t, sfd >= 0 && pipe(gate) == 0);
    pid_t pids[CHILDREN];
    for (int i = 0; i < CHILDREN; i++) {
        ep[i] = epoll_create1(0);
        XT_ASSERT(t, ep[i] >= 0);
        pids[i] = fork();
        XT_ASSERT(t, pids[i] >= 0);
        if (pids[i] == 0) {
            // The hook goes on this child's handlers, which end with it.
            char c;
            close(gate[1]);
            int r = ep_add(ep[i], sfd, EPOLLIN, i);
            read(gate[0], &c, 1);
            _exit(r ? 1 : 0);
        }
    }
    close(gate[0]);
    close(gate[1]); // all of them end at once
    for (int i = 0; i < CHILDREN; i++) {
        int status;
        XT_EXPECT(t, waitpid(pids[i], &status, 0) == pids[i] && WIFEXITED(status) &&
                         WEXITSTATUS(status) == 0);
    }
    // The emptied slabs go back after a grace period; a file's pages of
    // all ones take the memory.
    usleep(100000);
    int fd = open("/tmp/signalfd-fill", O_RDWR | O_CREAT | O_TRUNC, 0600);
    XT_ASSERT(t, fd >= 0);
    static char page[4096];
    memset(page, 0xff, sizeof(page));
    for (int i = 0; i < 1024; i++)
        XT_ASSERT(t, write(fd, page, sizeof(page)) == sizeof(page));
    struct epoll_event ev;
    for (int i = 0; i < CHILDREN; i++) {
        XT_EXPECT_EQ(t, epoll_wait(ep[i], &ev, 1, 0), 0); // no signal is pending
        XT_EXPECT_OK(t, close(ep[i]));
    }
    close(fd);
    unlink("/tmp/signalfd-fill");
    close(sfd);
}

struct aio_ring {
    uint32_t id, nr, head, tail, magic, compat, incompat, header_length;
};

// io_setup(1) makes a ring of 127 slots, so 126 requests fit before their
// events are collected; bad sizes and reserved fields are refused.
static void aio_ring_room(struct xtest *t) {
    unsigned long ctx = 0;
    XT_EXPECT_ERRNO(t, syscall(SYS_io_setup, 0, &ctx), EINVAL);
    XT_EXPECT_ERRNO(t, syscall(SYS_io_setup, 1864136, &ctx), EINVAL);
    XT_ASSERT(t, syscall(SYS_io_setup, 1, &ctx) == 0);
    const struct aio_ring *ring = (const struct aio_ring *)ctx;
    XT_EXPECT_EQ(t, ring->nr, 127);
    XT_EXPECT_EQ(t, ring->magic, 0xa10a10a1);

    int fd = open("/tmp/aio_test_file", O_RDWR | O_CREAT | O_TRUNC, 0600);
    XT_ASSERT(t, fd >= 0);
    XT_ASSERT(t, write(fd, "0123456789", 10) == 10);
    static char buf[4];
    static struct aio_iocb cbs[127];
    static struct aio_iocb *list[127];
    for (int i = 0; i < 127; i++) {
        cbs[i] = (struct aio_iocb){ .data = (uint64_t)i, .fildes = (uint32_t)fd,
                                    .buf = (unsigned long)buf, .nbytes = 1, .offset = i % 10 };
        list[i] = &cbs[i];
    }
    XT_EXPECT_EQ(t, syscall(SYS_io_submit, ctx, 127, list), 126);
    XT_EXPECT_ERRNO(t, syscall(SYS_io_submit, ctx, 1, &list[126]), EAGAIN);
    static struct aio_event ev[127];
    XT_EXPECT_EQ(t, syscall(SYS_io_getevents, ctx, 126, 127, ev, NULL), 126);
    XT_EXPECT(t, ev[125].data == 125 && ev[125].res == 1);

    struct aio_iocb bad = cbs[0];
    bad.reserved2 = 1;
    struct aio_iocb *one = &bad;
    XT_EXPECT_ERRNO(t, syscall(SYS_io_submit, ctx, 1, &one), EINVAL);
    XT_EXPECT_OK(t, syscall(SYS_io_destroy, ctx));
    close(fd);
    unlink("/tmp/aio_test_file");
}

static void on_aio_alarm(int sig) {}

// A read of an empty pipe submitted as asynchronous I/O waits in
// io_submit; a signal ends the wait, and the event carries -EINTR, never
// a restart code of the kernel's.
static void aio_pipe_read_interrupted(struct xtest *t) {
    unsigned long ctx = 0;
    XT_ASSERT(t, syscall(SYS_io_setup, 4, &ctx) == 0);
    int fd[2];
    XT_ASSERT(t, pipe(fd) == 0);
    struct sigaction sa = { .sa_handler = on_aio_alarm }, old;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &old);
    static const int flags[] = { 0, SA_RESTART };
    for (unsigned i = 0; i < sizeof(flags) / sizeof(flags[0]); i++) {
        t->row = flags[i] ? "SA_RESTART" : "no SA_RESTART";
        sa.sa_flags = flags[i];
        sigaction(SIGALRM, &sa, NULL);
        static char buf[4];
        struct aio_iocb cb = { .data = 9, .fildes = (uint32_t)fd[0], .buf = (unsigned long)buf,
                               .nbytes = 1 };
        struct aio_iocb *one = &cb;
        struct itimerval iv = { { 0, 0 }, { 0, 20000 } };
        setitimer(ITIMER_REAL, &iv, NULL);
        XT_EXPECT_EQ(t, syscall(SYS_io_submit, ctx, 1, &one), 1);
        struct aio_event ev = { 0 };
        struct timespec zero = { 0, 0 };
        XT_EXPECT_EQ(t, syscall(SYS_io_getevents, ctx, 1, 1, &ev, &zero), 1);
        XT_EXPECT_EQ(t, ev.data, 9);
        XT_EXPECT_EQ(t, ev.res, -EINTR);
    }
    t->row = NULL;
    sigaction(SIGALRM, &old, NULL);
    close(fd[0]);
    close(fd[1]);
    XT_EXPECT_OK(t, syscall(SYS_io_destroy, ctx));
}

XTEST_SUITE(user_fs_events, XTEST_CASE(epoll_trigger_modes), XTEST_CASE(epoll_limits),
            XTEST_CASE(eventfd_counter), XTEST_CASE(timerfd_late_read),
            XTEST_CASE(timerfd_clock_set_back), XTEST_CASE(signalfd_queued_signal),
            XTEST_CASE(signalfd_epoll_after_exit),
            XTEST_CASE(aio_ring_room), XTEST_CASE(aio_pipe_read_interrupted));
