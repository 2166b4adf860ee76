// Pipes, FIFOs, descriptor control and select/poll from user space through
// musl and the call table: the ring of sixteen pages and the merging of
// small writes and none into a page another pipe shares, SIGPIPE, named
// FIFOs opened without blocking, splice, vmsplice and pipe2 refusals, the
// dup and fcntl refusals, getdents64 with a short buffer, select at the
// stack boundary, the old and new select calls, POLLNVAL, the poll limit,
// a poll ended by a handler and one restarted after a stop keeping its
// deadline, the mask size of pselect6, and copies to and from pages not
// faulted in yet.
#define _GNU_SOURCE
#include <xtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

static char page[4096];

// Sixteen page writes fill the pipe, the seventeenth finds no room; small
// writes share a page; a pipe without readers gives EPIPE and SIGPIPE.
static void pipe_capacity(struct xtest *t) {
    int fd[2];
    XT_ASSERT(t, pipe2(fd, O_NONBLOCK) == 0);
    for (int i = 0; i < 16; i++)
        XT_EXPECT_EQ(t, write(fd[1], page, sizeof(page)), 4096);
    XT_EXPECT_ERRNO(t, write(fd[1], page, sizeof(page)), EAGAIN);
    close(fd[0]);
    close(fd[1]);

    XT_ASSERT(t, pipe2(fd, O_NONBLOCK) == 0);
    for (int i = 0; i < 100; i++)
        XT_EXPECT_EQ(t, write(fd[1], "x", 1), 1);
    int avail = 0;
    XT_EXPECT_OK(t, ioctl(fd[0], FIONREAD, &avail));
    XT_EXPECT_EQ(t, avail, 100);
    close(fd[0]);

    signal(SIGPIPE, SIG_IGN);
    XT_EXPECT_ERRNO(t, write(fd[1], "x", 1), EPIPE);
    signal(SIGPIPE, SIG_DFL);
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigprocmask(SIG_BLOCK, &set, &old);
    XT_EXPECT_ERRNO(t, write(fd[1], "x", 1), EPIPE);
    int sig = 0;
    struct timespec zero = { 0, 0 };
    sig = sigtimedwait(&set, NULL, &zero);
    XT_EXPECT_EQ(t, sig, SIGPIPE);
    sigprocmask(SIG_SETMASK, &old, NULL);
    close(fd[1]);
}

// What a pipe holds, read without blocking: the text, or "" when empty.
static const char *pipe_text(int fd) {
    static char buf[64];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    buf[n > 0 ? n : 0] = 0;
    return buf;
}

// A page two pipes hold after tee, or after a splice that moved part of a
// buffer, takes no write appended by either: each reader sees its own
// pipe's bytes only.
static void shared_pages_not_merged(struct xtest *t) {
    int a[2], b[2];
    XT_ASSERT(t, pipe2(a, O_NONBLOCK) == 0 && pipe2(b, O_NONBLOCK) == 0);
    XT_EXPECT_EQ(t, write(a[1], "AAAA", 4), 4);
    XT_EXPECT_EQ(t, tee(a[0], b[1], 4, SPLICE_F_NONBLOCK), 4);
    XT_EXPECT_EQ(t, write(b[1], "YY", 2), 2);
    XT_EXPECT_EQ(t, write(a[1], "XX", 2), 2);
    XT_EXPECT_STREQ(t, pipe_text(b[0]), "AAAAYY");
    XT_EXPECT_STREQ(t, pipe_text(a[0]), "AAAAXX");

    XT_EXPECT_EQ(t, write(a[1], "ABCD", 4), 4);
    XT_EXPECT_EQ(t, splice(a[0], NULL, b[1], NULL, 2, SPLICE_F_NONBLOCK), 2);
    XT_EXPECT_EQ(t, write(b[1], "zz", 2), 2);
    XT_EXPECT_EQ(t, write(a[1], "ww", 2), 2);
    XT_EXPECT_STREQ(t, pipe_text(a[0]), "CDww");
    XT_EXPECT_STREQ(t, pipe_text(b[0]), "ABzz");

    // Once the other pipe let go, small writes merge again: 21 of them
    // would not fit in 16 buffers.
    XT_EXPECT_EQ(t, write(a[1], "q", 1), 1);
    for (int i = 0; i < 20; i++)
        XT_EXPECT_EQ(t, write(a[1], "r", 1), 1);
    XT_EXPECT_EQ(t, strlen(pipe_text(a[0])), 21);
    close(a[0]), close(a[1]), close(b[0]), close(b[1]);
}

// A FIFO opened for writing without a reader and without blocking gives
// ENXIO; once a reader holds it open, it opens.
static void fifo_open_rules(struct xtest *t) {
    const char *path = "/tmp/pipe_test_fifo";
    unlink(path);
    XT_ASSERT(t, mkfifo(path, 0600) == 0);
    XT_EXPECT_ERRNO(t, open(path, O_WRONLY | O_NONBLOCK), ENXIO);
    int r = open(path, O_RDONLY | O_NONBLOCK);
    XT_ASSERT(t, r >= 0);
    int w = open(path, O_WRONLY | O_NONBLOCK);
    XT_EXPECT(t, w >= 0);
    XT_EXPECT_EQ(t, write(w, "ab", 2), 2);
    char buf[4];
    XT_EXPECT_EQ(t, read(r, buf, sizeof(buf)), 2);
    close(w);
    close(r);
    unlink(path);
}

// The refusals of the pipe and descriptor calls, each for its reason.
static void pipe_and_descriptor_refusals(struct xtest *t) {
    int fd[2];
    XT_ASSERT(t, pipe(fd) == 0);
    XT_EXPECT_ERRNO(t, splice(fd[0], NULL, fd[1], NULL, 10, 0), EINVAL);
    char *unaligned = page + 1;
    struct iovec v = { unaligned, 4096 };
    XT_EXPECT_ERRNO(t, vmsplice(fd[1], &v, 1, SPLICE_F_GIFT), EINVAL);
    int bad[2];
    XT_EXPECT_ERRNO(t, pipe2(bad, O_APPEND), EINVAL);
    XT_EXPECT_ERRNO(t, fcntl(fd[0], F_SETSIG, 65), EINVAL);
    XT_EXPECT_ERRNO(t, dup3(fd[0], fd[0], 0), EINVAL);
    int dir = open("/", O_RDONLY | O_DIRECTORY);
    XT_ASSERT(t, dir >= 0);
    char small[10];
    XT_EXPECT_ERRNO(t, syscall(SYS_getdents64, dir, small, sizeof(small)), EINVAL);
    close(dir);
    close(fd[0]);
    close(fd[1]);
}

// The last descriptor of 320 and of 321 is seen by select.
static void select_set_sizes(struct xtest *t) {
    int fd[2];
    XT_ASSERT(t, pipe(fd) == 0);
    static const int sizes[] = { 320, 321 };
    for (int i = 0; i < 2; i++) {
        int n = sizes[i];
        XT_ASSERT(t, dup2(fd[1], n - 1) == n - 1);
        fd_set out;
        FD_ZERO(&out);
        FD_SET(n - 1, &out);
        struct timeval tv = { 0, 0 };
        XT_EXPECT_EQ(t, select(n, NULL, &out, NULL, &tv), 1);
        XT_EXPECT(t, FD_ISSET(n - 1, &out));
        close(n - 1);
    }
    close(fd[0]);
    close(fd[1]);
}

// A closed descriptor reports POLLNVAL; more entries than the open-file
// limit are refused.
static void poll_entries(struct xtest *t) {
    int fd[2];
    XT_ASSERT(t, pipe(fd) == 0);
    close(fd[1]);
    struct pollfd p[2] = { { fd[0], POLLIN, 0 }, { 200, POLLIN, 0 } };
    XT_EXPECT_EQ(t, poll(p, 2, 0), 2);
    XT_EXPECT_EQ(t, p[0].revents, POLLHUP);
    XT_EXPECT_EQ(t, p[1].revents, POLLNVAL);

    struct rlimit old, lim;
    XT_ASSERT(t, getrlimit(RLIMIT_NOFILE, &old) == 0);
    lim = old;
    lim.rlim_cur = 16;
    XT_ASSERT(t, setrlimit(RLIMIT_NOFILE, &lim) == 0);
    static struct pollfd many[17];
    for (int i = 0; i < 17; i++)
        many[i] = (struct pollfd){ fd[0], POLLIN, 0 };
    XT_EXPECT_ERRNO(t, poll(many, 17, 0), EINVAL);
    XT_EXPECT_EQ(t, poll(many, 16, 0), 16);
    setrlimit(RLIMIT_NOFILE, &old);
    close(fd[0]);
}

static volatile int alarms;
static void on_alarm(int sig) { alarms++; }

static void nap_ms(long ms) {
    struct timespec ts = { 0, ms * 1000000L };
    nanosleep(&ts, NULL);
}

// The two select calls: the new one (142) takes its five arguments as they
// come, whatever n is; the old one (82) reads them from a block when n is
// an address. Microseconds past a second carry into the seconds without
// overflowing them: such a select waits until a handler ends it.
static void select_call_forms(struct xtest *t) {
    int fd[2];
    XT_ASSERT(t, pipe(fd) == 0);
    XT_ASSERT(t, write(fd[1], "x", 1) == 1);
    struct timeval zero = { 0, 0 };
    XT_EXPECT_ERRNO(t, syscall(SYS__newselect, -1, NULL, NULL, NULL, &zero), EINVAL);
    XT_EXPECT_EQ(t, syscall(SYS__newselect, 4096, NULL, NULL, NULL, &zero), 0);
    XT_EXPECT_EQ(t, syscall(SYS__newselect, 100000, NULL, NULL, NULL, &zero), 0);
    fd_set in;
    FD_ZERO(&in);
    FD_SET(fd[0], &in);
    struct timeval tv = { 5, 0 };
    long block[5] = { fd[0] + 1, (long)&in, 0, 0, (long)&tv };
    XT_EXPECT_EQ(t, syscall(SYS_select, block, 0, 0, 0, 0), 1);
    XT_EXPECT(t, FD_ISSET(fd[0], &in));
    char c;
    XT_EXPECT_EQ(t, read(fd[0], &c, 1), 1);
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_alarm;
    XT_ASSERT(t, sigaction(SIGALRM, &sa, NULL) == 0);
    static const struct timeval far[] = {
        { 0x7fffffff, 2000000 }, { 0x7fffffff, 0x7fffffff }, { 0x7ffff000, 0x7fffffff },
    };
    for (size_t i = 0; i < sizeof(far) / sizeof(far[0]); i++) {
        FD_ZERO(&in);
        FD_SET(fd[0], &in);
        tv = far[i];
        struct itimerval it = { { 0, 0 }, { 0, 20000 } };
        alarms = 0;
        XT_ASSERT(t, setitimer(ITIMER_REAL, &it, NULL) == 0);
        XT_EXPECT_ERRNO(t, syscall(SYS__newselect, fd[0] + 1, &in, NULL, NULL, &tv), EINTR);
        XT_EXPECT_EQ(t, alarms, 1);
    }
    signal(SIGALRM, SIG_DFL);
    close(fd[0]);
    close(fd[1]);
}

// A poll that a handler interrupts ends with EINTR; one interrupted by a
// stop is restarted after the continue and waits only until the first
// call's deadline.
static void poll_restart_keeps_deadline(struct xtest *t) {
    int fd[2];
    XT_ASSERT(t, pipe(fd) == 0);
    struct pollfd p = { fd[0], POLLIN, 0 };
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_alarm;
    sa.sa_flags = SA_RESTART;
    XT_ASSERT(t, sigaction(SIGALRM, &sa, NULL) == 0);
    struct itimerval it = { { 0, 0 }, { 0, 20000 } };
    alarms = 0;
    XT_ASSERT(t, setitimer(ITIMER_REAL, &it, NULL) == 0);
    XT_EXPECT_ERRNO(t, poll(&p, 1, 1000), EINTR);
    XT_EXPECT_EQ(t, alarms, 1);
    signal(SIGALRM, SIG_DFL);

    pid_t parent = getpid();
    long start = now_ms();
    pid_t child = fork();
    XT_ASSERT(t, child >= 0);
    if (child == 0) {
        nap_ms(30);
        kill(parent, SIGSTOP);
        nap_ms(40);
        // The child's exit status says whether the parent was stopped.
        char path[32], stat[128] = "";
        snprintf(path, sizeof(path), "/proc/%d/stat", (int)parent);
        int sfd = open(path, O_RDONLY);
        ssize_t n = sfd >= 0 ? read(sfd, stat, sizeof(stat) - 1) : -1;
        kill(parent, SIGCONT);
        char *paren = n > 0 ? strrchr(stat, ')') : NULL;
        _exit(paren && paren[1] == ' ' && paren[2] == 'T' ? 0 : 1);
    }
    XT_EXPECT_EQ(t, poll(&p, 1, 150), 0);
    long took = now_ms() - start;
    XT_EXPECT(t, took >= 150 && took < 190);
    int status = -1;
    XT_EXPECT_EQ(t, waitpid(child, &status, 0), child);
    XT_EXPECT(t, WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(fd[0]);
    close(fd[1]);
}

// pselect6 takes a mask of 8 bytes only.
static void pselect_mask_size(struct xtest *t) {
    int fd[2];
    XT_ASSERT(t, pipe(fd) == 0);
    fd_set in;
    FD_ZERO(&in);
    FD_SET(fd[0], &in);
    sigset_t mask;
    sigemptyset(&mask);
    struct timespec zero = { 0, 0 };
    unsigned long arg[2] = { (unsigned long)&mask, 4 };
    XT_EXPECT_ERRNO(t, syscall(SYS_pselect6, fd[0] + 1, &in, NULL, NULL, &zero, arg), EINVAL);
    arg[1] = 8;
    XT_EXPECT_EQ(t, syscall(SYS_pselect6, fd[0] + 1, &in, NULL, NULL, &zero, arg), 0);
    close(fd[0]);
    close(fd[1]);
}

// Buffers on pages not faulted in yet, across a page boundary: a write
// from them moves their zeros, a read into them faults them in and moves
// every byte.
static void fresh_page_buffers(struct xtest *t) {
    int fd[2];
    XT_ASSERT(t, pipe(fd) == 0);
    char *m = mmap(NULL, 4 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    XT_ASSERT(t, m != MAP_FAILED);
    char got[300];
    memset(got, 1, sizeof(got));
    XT_EXPECT_EQ(t, write(fd[1], m + 4096 - 100, 200), 200);
    XT_EXPECT_EQ(t, read(fd[0], got, 200), 200);
    int zeros = 0;
    for (int i = 0; i < 200; i++)
        zeros += got[i] == 0;
    XT_EXPECT_EQ(t, zeros, 200);
    for (int i = 0; i < 300; i++)
        got[i] = (char)(i * 3 + 1);
    XT_EXPECT_EQ(t, write(fd[1], got, 300), 300);
    XT_EXPECT_EQ(t, read(fd[0], m + 3 * 4096 - 150, 300), 300);
    XT_EXPECT(t, memcmp(m + 3 * 4096 - 150, got, 300) == 0);
    munmap(m, 4 * 4096);
    close(fd[0]);
    close(fd[1]);
}

XTEST_SUITE(user_fs_pipe, XTEST_CASE(pipe_capacity), XTEST_CASE(shared_pages_not_merged),
            XTEST_CASE(fifo_open_rules),
            XTEST_CASE(pipe_and_descriptor_refusals), XTEST_CASE(select_set_sizes),
            XTEST_CASE(select_call_forms),
            XTEST_CASE(poll_entries), XTEST_CASE(poll_restart_keeps_deadline),
            XTEST_CASE(pselect_mask_size), XTEST_CASE(fresh_page_buffers));
