// A long run of the Unix collector and of floods against full queues:
// descriptor cycles made and dropped by the thousand must all be freed,
// and a sender flooding a slow reader must neither lose nor duplicate a
// datagram. Every loop is bounded.
#define _GNU_SOURCE
#include <xtest.h>

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// The UNIX line's socket count in /proc/net/protocols.
static int unix_in_use(void) {
    const char *text = xtest_file_text("/proc/net/protocols");
    const char *p = text ? strstr(text, "\nUNIX ") : NULL;
    int size, n;
    return p && sscanf(p + 6, "%d %d", &size, &n) == 2 ? n : -1;
}

static int send_fd(int s, int fd) {
    char c = 'f';
    struct iovec iov = { &c, 1 };
    char cbuf[CMSG_SPACE(sizeof(int))];
    struct msghdr m = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = cbuf,
                        .msg_controllen = sizeof(cbuf) };
    struct cmsghdr *cm = CMSG_FIRSTHDR(&m);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(cm), &fd, sizeof(int));
    return (int)sendmsg(s, &m, 0);
}

// Cycles of every shape the collector meets: a socket in its own queue,
// two in each other's, a ring of four, each dropped by its owner.
static void collector_cycles(struct xtest *t) {
    int base = unix_in_use();
    XT_ASSERT(t, base >= 0);
    for (int round = 0; round < 3000; round++) {
        int a[2], b[2];
        XT_ASSERT(t, socketpair(AF_UNIX, SOCK_DGRAM, 0, a) == 0);
        XT_ASSERT(t, socketpair(AF_UNIX, SOCK_STREAM, 0, b) == 0);
        switch (round % 3) {
        case 0:
            XT_ASSERT(t, send_fd(a[0], a[1]) == 1 && send_fd(b[0], b[1]) == 1);
            break;
        case 1:
            XT_ASSERT(t, send_fd(a[0], b[0]) == 1 && send_fd(b[1], a[1]) == 1);
            break;
        default:
            XT_ASSERT(t, send_fd(a[0], b[1]) == 1 && send_fd(b[0], a[1]) == 1 &&
                             send_fd(a[1], b[0]) == 1 && send_fd(b[1], a[0]) == 1);
            break;
        }
        close(a[0]);
        close(a[1]);
        close(b[0]);
        close(b[1]);
        if (round % 500 == 499) {
            // One more release runs the collector over what is left.
            int c[2];
            XT_ASSERT(t, socketpair(AF_UNIX, SOCK_DGRAM, 0, c) == 0);
            close(c[0]);
            close(c[1]);
            XT_EXPECT_EQ(t, unix_in_use(), base);
        }
    }
}

// A child floods a parent that reads slowly: every datagram arrives once,
// in order, and the sender saw EAGAIN on the full queue.
static void flood_full_queue(struct xtest *t) {
    enum { COUNT = 20000 };
    int sv[2];
    XT_ASSERT(t, socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) == 0);
    int out[2];
    XT_ASSERT(t, socketpair(AF_UNIX, SOCK_STREAM, 0, out) == 0);
    pid_t pid = fork();
    XT_ASSERT(t, pid >= 0);
    if (pid == 0) {
        close(sv[1]);
        int full = 0;
        for (unsigned i = 0; i < COUNT;) {
            if (send(sv[0], &i, sizeof(i), MSG_DONTWAIT) == (ssize_t)sizeof(i)) {
                i++;
            } else if (errno == EAGAIN) {
                full++;
                struct pollfd p = { sv[0], POLLOUT, 0 };
                poll(&p, 1, 1000);
            } else {
                _exit(1);
            }
        }
        write(out[0], &full, sizeof(full));
        _exit(0);
    }
    close(sv[0]);
    unsigned want = 0;
    int bad = 0;
    for (unsigned i = 0; i < COUNT && !bad; i++) {
        unsigned v;
        if (i % 1000 == 0)
            usleep(2000);
        struct pollfd p = { sv[1], POLLIN, 0 };
        if (poll(&p, 1, 5000) != 1 || recv(sv[1], &v, sizeof(v), 0) != (ssize_t)sizeof(v) ||
            v != want++)
            bad = 1;
    }
    XT_EXPECT(t, !bad);
    int full = 0;
    XT_EXPECT_EQ(t, read(out[1], &full, sizeof(full)), (int)sizeof(full));
    XT_EXPECT(t, full > 0);
    int st;
    XT_ASSERT(t, waitpid(pid, &st, 0) == pid);
    XT_EXPECT(t, WIFEXITED(st) && WEXITSTATUS(st) == 0);
    close(sv[1]);
    close(out[0]);
    close(out[1]);
}

XTEST_SUITE(unix_soak, XTEST_CASE(collector_cycles), XTEST_CASE(flood_full_queue));
