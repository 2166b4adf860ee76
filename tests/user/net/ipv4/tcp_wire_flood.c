// Floods over the loopback device. Connections to a listener of backlog 1
// that never accepts: once its queue is full the completed handshakes are
// dropped and counted (ListenOverflows, ListenDrops), and the listener
// holds no more than its queue allows. Orphans past tcp_max_orphans:
// clients closed with data the peer never reads stay in FIN-WAIT-1 as
// orphans up to the limit; the next close is reset at once ("TCP: too
// many of orphaned sockets", TCPAbortOnMemory). Nothing is left once the
// peers close.
#include <xtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>

#include "tcp_lo.h"

#define CLIENTS 24

static long tcp_ext(const char *name) { return xtest_counter("/proc/net/netstat", "TcpExt", name); }

static long sockstat(const char *field) {
    return xtest_file_number("/proc/net/sockstat", field);
}

static int listener(struct xtest *t, unsigned port, int backlog) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = lo_addr(port);
    int one = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) ||
        bind(fd, (struct sockaddr *)&a, sizeof(a)) || listen(fd, backlog)) {
        XT_FAIL(t, "listener on %u: %s", port, strerror(errno));
        return -1;
    }
    return fd;
}

static void wait_inuse(long want) {
    for (int i = 0; i < 50 && sockstat("TCP: inuse ") != want; i++)
        usleep(100000);
}

static void listen_queue_overflows(struct xtest *t) {
    lo_up(t);
    long inuse = sockstat("TCP: inuse ");
    long overflows = tcp_ext("ListenOverflows"), drops = tcp_ext("ListenDrops");
    XT_ASSERT(t, inuse >= 0 && overflows >= 0 && drops >= 0);
    int l = listener(t, 7500, 1);
    XT_ASSERT(t, l >= 0);
    int c[CLIENTS];
    struct sockaddr_in a = lo_addr(7500);
    for (int i = 0; i < CLIENTS; i++) {
        c[i] = socket(AF_INET, SOCK_STREAM, 0);
        XT_ASSERT(t, c[i] >= 0);
        fcntl(c[i], F_SETFL, O_NONBLOCK);
        int r = connect(c[i], (struct sockaddr *)&a, sizeof(a));
        XT_EXPECT(t, r == 0 || errno == EINPROGRESS);
    }
    usleep(500000);
    long held = sockstat("TCP: inuse ") - inuse - 1 - CLIENTS;
    printf("tcp_wire_flood: %d connects to backlog 1: ListenOverflows %+ld ListenDrops %+ld, "
           "%ld children held\n", CLIENTS, tcp_ext("ListenOverflows") - overflows,
           tcp_ext("ListenDrops") - drops, held);
    XT_EXPECT(t, tcp_ext("ListenOverflows") > overflows);
    XT_EXPECT(t, tcp_ext("ListenDrops") > drops);
    // The accept queue holds backlog + 1 children at most.
    XT_EXPECT(t, held >= 1 && held <= 2);
    for (int i = 0; i < CLIENTS; i++)
        close(c[i]);
    close(l);
    wait_inuse(inuse);
    XT_EXPECT_EQ(t, sockstat("TCP: inuse "), inuse);
}

static void orphans_past_the_limit(struct xtest *t) {
    lo_up(t);
    char old[32];
    XT_ASSERT(t, xtest_file_read("/proc/sys/net/ipv4/tcp_max_orphans", old, sizeof(old)) > 0);
    XT_ASSERT(t, xtest_file_write("/proc/sys/net/ipv4/tcp_max_orphans", "2") == 0);
    long inuse = sockstat("TCP: inuse "), aborts = tcp_ext("TCPAbortOnMemory");
    int l = listener(t, 7501, 8);
    XT_ASSERT(t, l >= 0);
    enum { N = 5 };
    int s[N];
    struct sockaddr_in a = lo_addr(7501);
    static char junk[65536];
    for (int i = 0; i < N; i++) {
        int c = socket(AF_INET, SOCK_STREAM, 0);
        XT_ASSERT(t, c >= 0);
        XT_ASSERT(t, connect(c, (struct sockaddr *)&a, sizeof(a)) == 0);
        s[i] = accept(l, NULL, NULL);
        XT_ASSERT(t, s[i] >= 0);
        // The peer never reads: the client's data and FIN stay unsent.
        fcntl(c, F_SETFL, O_NONBLOCK);
        while (write(c, junk, sizeof(junk)) > 0)
            ;
        close(c);
    }
    long orphans = sockstat(" orphan ");
    printf("tcp_wire_flood: %d closed with unread data past tcp_max_orphans 2: orphan %ld, "
           "TCPAbortOnMemory %+ld\n", N, orphans, tcp_ext("TCPAbortOnMemory") - aborts);
    XT_EXPECT(t, orphans <= 2);
    XT_EXPECT(t, tcp_ext("TCPAbortOnMemory") - aborts >= N - 2);
    old[strcspn(old, "\n")] = 0;
    XT_EXPECT_OK(t, xtest_file_write("/proc/sys/net/ipv4/tcp_max_orphans", old));
    for (int i = 0; i < N; i++)
        close(s[i]);
    close(l);
    wait_inuse(inuse);
    XT_EXPECT_EQ(t, sockstat("TCP: inuse "), inuse);
    XT_EXPECT_EQ(t, sockstat(" orphan "), 0);
}

XTEST_SUITE(tcp_wire_flood, XTEST_CASE(listen_queue_overflows), XTEST_CASE(orphans_past_the_limit));
