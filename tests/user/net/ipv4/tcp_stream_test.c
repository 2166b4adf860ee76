// TCP connections over the loopback device from user space: connect and
// accept, a refused connect, reads that peek, urgent data and its mark,
// SIGIO for data, half and full closes, a reset for unread data, splice
// and sendfile, the options of a connection, and a large transfer checked
// byte for byte.
#define _GNU_SOURCE
#include <xtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tcp_lo.h"

static int listener(unsigned port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in a = lo_addr(port);
    if (bind(fd, (struct sockaddr *)&a, sizeof(a)) || listen(fd, 8)) {
        close(fd);
        return -1;
    }
    return fd;
}

static int connect_to(unsigned port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = lo_addr(port);
    if (connect(fd, (struct sockaddr *)&a, sizeof(a))) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// A connected pair: *client and the accepted *server.
static int pair(struct xtest *t, unsigned port, int *client, int *server) {
    int l = listener(port);
    XT_EXPECT(t, l >= 0);
    if (l < 0)
        return -1;
    *client = connect_to(port);
    XT_EXPECT(t, *client >= 0);
    *server = *client >= 0 ? accept(l, NULL, NULL) : -1;
    XT_EXPECT(t, *server >= 0);
    close(l);
    return *client >= 0 && *server >= 0 ? 0 : -1;
}

// Waits at most a second for events on fd.
static int wait_for(int fd, short events) {
    struct pollfd p = { fd, events, 0 };
    return poll(&p, 1, 1000) == 1 ? p.revents : 0;
}

static void connect_and_accept(struct xtest *t) {
    lo_up(t);
    int l = listener(7100);
    XT_ASSERT(t, l >= 0);
    int c = connect_to(7100);
    XT_ASSERT(t, c >= 0);
    XT_EXPECT(t, wait_for(l, POLLIN) & POLLIN);
    struct sockaddr_in peer;
    socklen_t len = sizeof(peer);
    int s = accept(l, (struct sockaddr *)&peer, &len);
    XT_ASSERT(t, s >= 0);
    XT_EXPECT_EQ(t, len, sizeof(peer));
    XT_EXPECT_EQ(t, ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK);
    struct sockaddr_in local;
    len = sizeof(local);
    XT_EXPECT_OK(t, getsockname(c, (struct sockaddr *)&local, &len));
    XT_EXPECT_EQ(t, local.sin_port, peer.sin_port);
    len = sizeof(peer);
    XT_EXPECT_OK(t, getpeername(c, (struct sockaddr *)&peer, &len));
    XT_EXPECT_EQ(t, ntohs(peer.sin_port), 7100);
    // Connected already: a second connect says so.
    struct sockaddr_in a = lo_addr(7100);
    XT_EXPECT_ERRNO(t, connect(c, (struct sockaddr *)&a, sizeof(a)), EISCONN);
    // Nothing else waits.
    fcntl(l, F_SETFL, O_NONBLOCK);
    XT_EXPECT_ERRNO(t, accept(l, NULL, NULL), EAGAIN);
    // Data both ways.
    XT_EXPECT_EQ(t, write(c, "ping", 4), 4);
    char buf[8] = { 0 };
    XT_EXPECT_EQ(t, read(s, buf, sizeof(buf)), 4);
    XT_EXPECT_STREQ(t, buf, "ping");
    XT_EXPECT_EQ(t, write(s, "pong", 4), 4);
    memset(buf, 0, sizeof(buf));
    XT_EXPECT_EQ(t, read(c, buf, sizeof(buf)), 4);
    XT_EXPECT_STREQ(t, buf, "pong");
    close(c);
    close(s);
    close(l);
}

static void refused_and_nonblocking(struct xtest *t) {
    // No listener: refused.
    XT_EXPECT_ERRNO(t, connect_to(7101), ECONNREFUSED);
    // A non-blocking connect completes behind the caller's back.
    int l = listener(7102);
    XT_ASSERT(t, l >= 0);
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    struct sockaddr_in a = lo_addr(7102);
    int r = connect(c, (struct sockaddr *)&a, sizeof(a));
    XT_EXPECT(t, r == 0 || errno == EINPROGRESS);
    XT_EXPECT(t, wait_for(c, POLLOUT) & POLLOUT);
    int err = -1;
    socklen_t len = sizeof(err);
    XT_EXPECT_OK(t, getsockopt(c, SOL_SOCKET, SO_ERROR, &err, &len));
    XT_EXPECT_EQ(t, err, 0);
    // The connect that was in progress reports its end once, then the
    // socket is connected.
    if (r)
        XT_EXPECT_OK(t, connect(c, (struct sockaddr *)&a, sizeof(a)));
    XT_EXPECT_ERRNO(t, connect(c, (struct sockaddr *)&a, sizeof(a)), EISCONN);
    close(c);
    close(l);
}

static void peek_and_urgent(struct xtest *t) {
    int c, s;
    if (pair(t, 7103, &c, &s))
        return;
    XT_EXPECT_EQ(t, send(c, "hello world", 11, 0), 11);
    char buf[16];
    for (int i = 0; i < 2; i++) {
        memset(buf, 0, sizeof(buf));
        XT_EXPECT_EQ(t, recv(s, buf, 5, MSG_PEEK | MSG_WAITALL), 5);
        XT_EXPECT_STREQ(t, buf, "hello");
    }
    // A buffer in kernel space, or running past the user limit: EFAULT,
    // and the data stays queued.
    void *const bad[] = { (void *)0xc0000000, (void *)0xbffffffc };
    for (unsigned i = 0; i < 2; i++)
        XT_EXPECT_ERRNO(t, recv(s, bad[i], sizeof(buf), 0), EFAULT);
    int n = -1;
    XT_EXPECT_OK(t, ioctl(s, FIONREAD, &n));
    XT_EXPECT_EQ(t, n, 11);
    memset(buf, 0, sizeof(buf));
    XT_EXPECT_EQ(t, recv(s, buf, sizeof(buf), 0), 11);
    XT_EXPECT_STREQ(t, buf, "hello world");
    // "ab" then the urgent "!": reads stop at the mark, the byte comes
    // out of band.
    XT_EXPECT_EQ(t, send(c, "ab", 2, 0), 2);
    XT_EXPECT_EQ(t, send(c, "!", 1, MSG_OOB), 1);
    XT_EXPECT_EQ(t, send(c, "cd", 2, 0), 2);
    XT_EXPECT(t, wait_for(s, POLLPRI) & POLLPRI);
    int mark = -1;
    XT_EXPECT_OK(t, ioctl(s, SIOCATMARK, &mark));
    XT_EXPECT_EQ(t, mark, 0);
    memset(buf, 0, sizeof(buf));
    XT_EXPECT_EQ(t, recv(s, buf, sizeof(buf), 0), 2);
    XT_EXPECT_STREQ(t, buf, "ab");
    XT_EXPECT_OK(t, ioctl(s, SIOCATMARK, &mark));
    XT_EXPECT_EQ(t, mark, 1);
    XT_EXPECT_EQ(t, recv(s, buf, 1, MSG_OOB), 1);
    XT_EXPECT_EQ(t, buf[0], '!');
    XT_EXPECT_ERRNO(t, recv(s, buf, 1, MSG_OOB), EINVAL);
    memset(buf, 0, sizeof(buf));
    XT_EXPECT_EQ(t, recv(s, buf, 2, MSG_WAITALL), 2);
    XT_EXPECT_STREQ(t, buf, "cd");
    close(c);
    close(s);
}

// Sends from a buffer in kernel space, or from the top pages of user
// space running past the limit: nothing beyond the limit is read. A send
// fails with EFAULT when its first piece does, else it sends the pieces
// before the one that crosses, as they were.
static void send_past_limit(struct xtest *t) {
    int c, s;
    if (pair(t, 7110, &c, &s))
        return;
    const unsigned long top = 0xc0000000ul;
    // The two pages under the limit: the stack ends below them and nothing
    // else is mapped there.
    unsigned char *pages = mmap((void *)(top - 8192), 8192, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    XT_ASSERT(t, pages == (void *)(top - 8192));
    for (unsigned i = 0; i < 8192; i++)
        pages[i] = (unsigned char)(i * 7 + 1);
    static const struct {
        unsigned long from, len, most; // most: the bytes that may go
    } cases[] = {
        { top, 16, 0 },
        { top - 8, 16, 0 },
        { top - 8192, 8200, 8192 },
        { top - 3000, 1 << 20, 3000 },
    };
    static unsigned char back[8192];
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        ssize_t r = send(c, (void *)cases[i].from, cases[i].len, 0);
        if (r < 0) {
            XT_EXPECT_EQ(t, errno, EFAULT);
            r = 0;
        }
        XT_EXPECT(t, (unsigned long)r <= cases[i].most);
        int n = -1;
        for (int tries = 0; tries < 100 && n != (int)r; tries++) {
            XT_EXPECT_OK(t, ioctl(s, FIONREAD, &n));
            if (n != (int)r)
                usleep(10000);
        }
        XT_EXPECT_EQ(t, n, (int)r);
        if (r > 0 && (unsigned long)r <= sizeof(back)) {
            XT_EXPECT_EQ(t, recv(s, back, (size_t)r, MSG_WAITALL), r);
            XT_EXPECT(t, !memcmp(back, (void *)cases[i].from, (size_t)r));
        }
    }
    munmap(pages, 8192);
    close(c);
    close(s);
}

static volatile int sigio_count;
static void on_sigio(int sig) { sigio_count++; }

// Data arriving in order for an asynchronous owner that is not waiting:
// SIGIO for each segment while O_ASYNC is on, none after.
static void signal_driven(struct xtest *t) {
    int c, s;
    if (pair(t, 7109, &c, &s))
        return;
    signal(SIGIO, on_sigio);
    XT_EXPECT_OK(t, fcntl(s, F_SETOWN, getpid()));
    XT_EXPECT_OK(t, fcntl(s, F_SETFL, O_ASYNC | O_NONBLOCK));
    char buf[4];
    for (int i = 1; i <= 2; i++) {
        XT_EXPECT_EQ(t, send(c, "x", 1, 0), 1);
        XT_EXPECT(t, wait_for(s, POLLIN) & POLLIN);
        XT_EXPECT_EQ(t, sigio_count, i);
        XT_EXPECT_EQ(t, recv(s, buf, sizeof(buf), 0), 1);
    }
    XT_EXPECT_OK(t, fcntl(s, F_SETFL, O_NONBLOCK));
    XT_EXPECT_EQ(t, send(c, "x", 1, 0), 1);
    XT_EXPECT(t, wait_for(s, POLLIN) & POLLIN);
    XT_EXPECT_EQ(t, sigio_count, 2);
    signal(SIGIO, SIG_DFL);
    close(c);
    close(s);
}

static void closing(struct xtest *t) {
    int c, s;
    if (pair(t, 7104, &c, &s))
        return;
    // Half closed: the peer reads the end, the closed side still writable.
    XT_EXPECT_OK(t, shutdown(c, SHUT_WR));
    char buf[8];
    XT_EXPECT_EQ(t, read(s, buf, sizeof(buf)), 0);
    XT_EXPECT(t, wait_for(c, POLLOUT) & POLLOUT);
    XT_EXPECT_ERRNO(t, send(c, "x", 1, MSG_NOSIGNAL), EPIPE);
    XT_EXPECT_EQ(t, write(s, "late", 4), 4);
    memset(buf, 0, sizeof(buf));
    XT_EXPECT_EQ(t, read(c, buf, sizeof(buf)), 4);
    XT_EXPECT_STREQ(t, buf, "late");
    close(s);
    XT_EXPECT_EQ(t, read(c, buf, sizeof(buf)), 0);
    close(c);
    // Closing with data unread resets the peer.
    if (pair(t, 7105, &c, &s))
        return;
    XT_EXPECT_EQ(t, write(c, "unread", 6), 6);
    XT_EXPECT(t, wait_for(s, POLLIN) & POLLIN);
    close(s);
    XT_EXPECT(t, wait_for(c, POLLIN) & POLLIN);
    XT_EXPECT_ERRNO(t, read(c, buf, sizeof(buf)), ECONNRESET);
    close(c);
}

static void options_connected(struct xtest *t) {
    int c, s;
    if (pair(t, 7106, &c, &s))
        return;
    unsigned char info[200];
    socklen_t len = sizeof(info);
    XT_EXPECT_OK(t, getsockopt(c, IPPROTO_TCP, TCP_INFO, info, &len));
    XT_EXPECT_EQ(t, len, 104u);
    XT_EXPECT_EQ(t, info[0], 1); // ESTABLISHED
    int v = 0;
    XT_EXPECT_ERRNO(t, setsockopt(c, IPPROTO_TCP, TCP_WINDOW_CLAMP, &v, sizeof(v)), EINVAL);
    len = sizeof(v);
    XT_EXPECT_OK(t, getsockopt(c, IPPROTO_TCP, TCP_MAXSEG, &v, &len));
    XT_EXPECT(t, v > 536);
    v = 1;
    XT_EXPECT_OK(t, setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &v, sizeof(v)));
    XT_EXPECT_EQ(t, write(c, "n", 1), 1);
    char b;
    XT_EXPECT_EQ(t, read(s, &b, 1), 1);
    close(c);
    close(s);
}

static void splice_and_sendfile(struct xtest *t) {
    int c, s;
    if (pair(t, 7107, &c, &s))
        return;
    // Into a pipe from the socket.
    int p[2];
    XT_ASSERT(t, pipe(p) == 0);
    XT_EXPECT_EQ(t, write(c, "spliced", 7), 7);
    XT_EXPECT(t, wait_for(s, POLLIN) & POLLIN);
    // A position on the socket's side is refused before TCP sees it: the
    // socket cannot seek (TCP's own refusal of a position is the kernel
    // suite's case). The data stays queued for the splice after.
    loff_t at = 0;
    for (int k = 0; k < 2; k++) {
        errno = 0;
        XT_EXPECT_EQ(t, splice(s, &at, p[1], NULL, 64, 0), -1);
        XT_EXPECT_EQ(t, errno, EINVAL);
        at = 5;
    }
    XT_EXPECT_EQ(t, splice(s, NULL, p[1], NULL, 64, 0), 7);
    char buf[16] = { 0 };
    XT_EXPECT_EQ(t, read(p[0], buf, sizeof(buf)), 7);
    XT_EXPECT_STREQ(t, buf, "spliced");
    close(p[0]);
    close(p[1]);
    // From a file by page reference.
    int f = open("/tmp/tcp_sendfile", O_RDWR | O_CREAT | O_TRUNC, 0600);
    XT_ASSERT(t, f >= 0);
    static char data[10000];
    for (unsigned i = 0; i < sizeof(data); i++)
        data[i] = (char)(i * 7);
    XT_EXPECT_EQ(t, write(f, data, sizeof(data)), (ssize_t)sizeof(data));
    off_t off = 0;
    XT_EXPECT_EQ(t, sendfile(c, f, &off, sizeof(data)), (ssize_t)sizeof(data));
    static char got[10000];
    size_t have = 0;
    while (have < sizeof(got)) {
        ssize_t n = read(s, got + have, sizeof(got) - have);
        if (n <= 0)
            break;
        have += (size_t)n;
    }
    XT_EXPECT_EQ(t, have, sizeof(got));
    XT_EXPECT(t, !memcmp(got, data, sizeof(data)));
    close(f);
    unlink("/tmp/tcp_sendfile");
    close(c);
    close(s);
}

// 4 MB from a child through the loopback device, checked byte for byte.
static void large_transfer(struct xtest *t) {
    int c, s;
    if (pair(t, 7108, &c, &s))
        return;
    enum { TOTAL = 4 << 20 };
    pid_t pid = fork();
    if (pid == 0) {
        close(s);
        static unsigned char chunk[5000];
        unsigned pos = 0;
        while (pos < TOTAL) {
            size_t n = sizeof(chunk);
            if (n > TOTAL - pos)
                n = TOTAL - pos;
            for (size_t i = 0; i < n; i++)
                chunk[i] = (unsigned char)((pos + i) * 131 + ((pos + i) >> 12));
            ssize_t w = write(c, chunk, n);
            if (w <= 0)
                _exit(1);
            pos += (unsigned)w;
        }
        close(c);
        _exit(0);
    }
    close(c);
    static unsigned char buf[7000];
    unsigned pos = 0, bad = 0;
    for (;;) {
        ssize_t n = read(s, buf, sizeof(buf));
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; i++)
            if (buf[i] != (unsigned char)((pos + i) * 131 + ((pos + i) >> 12)))
                bad++;
        pos += (unsigned)n;
    }
    int status = -1;
    waitpid(pid, &status, 0);
    XT_EXPECT_EQ(t, status, 0);
    XT_EXPECT_EQ(t, pos, (unsigned)TOTAL);
    XT_EXPECT_EQ(t, bad, 0u);
    close(s);
}

XTEST_SUITE(tcp_stream, XTEST_CASE(connect_and_accept), XTEST_CASE(refused_and_nonblocking),
            XTEST_CASE(peek_and_urgent), XTEST_CASE(send_past_limit), XTEST_CASE(signal_driven), XTEST_CASE(closing), XTEST_CASE(options_connected),
            XTEST_CASE(splice_and_sendfile), XTEST_CASE(large_transfer));
