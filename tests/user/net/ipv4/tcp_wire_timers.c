// TCP's timers against a host peer (tcp_wire_timers.py, scapy over a
// datagram back end) that falls silent: a connection to 10.0.3.2:7401
// with keepalive after 1 s idle, probes 1 s apart and 3 of them ends with
// ETIMEDOUT some 4 s after the peer's last word; a connect to 10.0.3.2:7402,
// whose SYNs the peer never answers, fails with ETIMEDOUT 21 s after it
// began (the SYN sent again at 3 and 9 s, the peer checks when). With
// the boot word "tcpwire_soak=1" a third case writes to 10.0.3.2:7403,
// whose window stays shut: the peer answers each zero-window probe and
// checks that their spacing doubles up to 120 s, and after nearly ten
// minutes opens the window and takes the data.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <xtest.h>

static long now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static struct sockaddr_in peer(unsigned port) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = inet_addr("10.0.3.2");
    return a;
}

static void keepalive_ends_silent_peer(struct xtest *t) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    XT_ASSERT(t, fd >= 0);
    int one = 1, idle = 1, intvl = 1, cnt = 3;
    XT_EXPECT_OK(t, setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one)));
    XT_EXPECT_OK(t, setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)));
    XT_EXPECT_OK(t, setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof(intvl)));
    XT_EXPECT_OK(t, setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof(cnt)));
    printf("xtest-feed: ready\n");
    fflush(stdout);
    struct sockaddr_in a = peer(7401);
    XT_ASSERT(t, connect(fd, (struct sockaddr *)&a, sizeof(a)) == 0);
    long t0 = now_ms();
    char c;
    ssize_t r = read(fd, &c, 1);
    int e = errno;
    long took = now_ms() - t0;
    printf("tcp_wire_timers: keepalive: read %d (%s) after %ld ms\n", (int)r, strerror(e), took);
    XT_EXPECT_EQ(t, r, -1);
    XT_EXPECT_EQ(t, e, ETIMEDOUT);
    // Idle 1 s, then three probes 1 s apart unanswered: the end at 4 s.
    XT_EXPECT(t, took >= 3500 && took <= 5500);
    close(fd);
}

static void connect_times_out_unanswered(struct xtest *t) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    XT_ASSERT(t, fd >= 0);
    struct sockaddr_in a = peer(7402);
    long t0 = now_ms();
    int r = connect(fd, (struct sockaddr *)&a, sizeof(a));
    int e = errno;
    long took = now_ms() - t0;
    printf("tcp_wire_timers: connect: %d (%s) after %ld ms\n", r, strerror(e), took);
    XT_EXPECT_EQ(t, r, -1);
    XT_EXPECT_EQ(t, e, ETIMEDOUT);
    XT_EXPECT(t, took >= 20500 && took <= 22500);
    close(fd);
}

static void zero_window_probes_back_off(struct xtest *t) {
    const char *soak = getenv("tcpwire_soak");
    if (!soak || strcmp(soak, "1"))
        return;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    XT_ASSERT(t, fd >= 0);
    struct sockaddr_in a = peer(7403);
    XT_ASSERT(t, connect(fd, (struct sockaddr *)&a, sizeof(a)) == 0);
    static char data[4096];
    memset(data, 'z', sizeof(data));
    // Queued behind the shut window; the write returns once it is queued.
    XT_EXPECT_EQ(t, write(fd, data, sizeof(data)), (ssize_t)sizeof(data));
    XT_EXPECT_OK(t, shutdown(fd, SHUT_WR));
    char c;
    // The peer closes once it has taken the data.
    XT_EXPECT_EQ(t, read(fd, &c, 1), 0);
    close(fd);
}

XTEST_SUITE(tcp_wire_timers, XTEST_CASE(keepalive_ends_silent_peer),
            XTEST_CASE(connect_times_out_unanswered), XTEST_CASE(zero_window_probes_back_off));
