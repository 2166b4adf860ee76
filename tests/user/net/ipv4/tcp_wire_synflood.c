// The board's end of a SYN flood from a hostile peer on the wire
// (tcp_wire_synflood.py, scapy over a datagram back end): a listener of
// backlog 1 on 10.0.3.1:7301 that does not accept takes a few hundred SYNs
// from many addresses and ports, none answered, then bare ACKs that
// complete some of the handshakes. Its SYN table (16 entries for that
// backlog) holds the half-open requests and drops the rest silently; the
// accept queue takes backlog + 1 children and each handshake past it is
// counted (ListenOverflows, ListenDrops) and left pending. With no SYN-ACK
// retry the requests time out at 3 s; the peer floods a second time, and the
// listener then accepts a real connection from it. Nothing is left once it
// closes.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <xtest.h>

#define PORT 7301
// What the peer sends: handshakes it completes, of which the accept queue
// takes backlog + 1.
#define COMPLETED 8
#define QUEUED 2
#define SYN_TABLE 16
#define ROUNDS 2
#define FLOOD 150

static long tcp_ext(const char *name) { return xtest_counter("/proc/net/netstat", "TcpExt", name); }

static long inuse(void) { return xtest_file_number("/proc/net/sockstat", "TCP: inuse "); }

// Lines of /proc/net/tcp on PORT in state ST.
static int port_lines(unsigned port_wanted, unsigned st) {
    FILE *f = fopen("/proc/net/tcp", "r");
    if (!f)
        return -1;
    char line[256];
    int n = 0;
    while (fgets(line, sizeof(line), f)) {
        unsigned port, state;
        if (sscanf(line, " %*d: %*x:%x %*x:%*x %x", &port, &state) == 2 && port == port_wanted && state == st)
            n++;
    }
    fclose(f);
    return n;
}

// Connections the tracker holds: each SYN of the flood makes one, kept
// until its own timeout, which the listener's memory does not include.
static long tracked(void) {
    char text[32];
    return xtest_file_read("/proc/sys/net/netfilter/nf_conntrack_count", text, sizeof(text)) > 0 ? atol(text) : 0;
}

static int tcp_lines(unsigned st) { return port_lines(PORT, st); }

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void tcp_wire_synflood(struct xtest *t) {
    char retries[16];
    XT_ASSERT(t, xtest_file_read("/proc/sys/net/ipv4/tcp_synack_retries", retries, sizeof(retries)) > 0);
    retries[strcspn(retries, "\n")] = 0;
    XT_ASSERT(t, xtest_file_write("/proc/sys/net/ipv4/tcp_synack_retries", "0") == 0);
    long used = inuse(), overflows = tcp_ext("ListenOverflows"), drops = tcp_ext("ListenDrops");
    long slab = xtest_file_number("/proc/meminfo", "Slab:");
    XT_ASSERT(t, used >= 0 && overflows >= 0 && drops >= 0 && slab >= 0);

    int l = socket(AF_INET, SOCK_STREAM, 0);
    XT_ASSERT(t, l >= 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(PORT);
    XT_ASSERT(t, bind(l, (struct sockaddr *)&a, sizeof(a)) == 0);
    XT_ASSERT(t, listen(l, 1) == 0);
    fcntl(l, F_SETFL, O_NONBLOCK);
    printf("xtest-feed: ready\n");
    fflush(stdout);

    // The peer's datagrams come to this port: "flooded" after each flood's
    // last SYNs, "end" after the last flood.
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    XT_ASSERT(t, u >= 0);
    struct sockaddr_in own;
    memset(&own, 0, sizeof(own));
    own.sin_family = AF_INET;
    own.sin_port = htons(7399);
    XT_ASSERT(t, bind(u, (struct sockaddr *)&own, sizeof(own)) == 0);
    struct pollfd uf = {u, POLLIN, 0};
    struct sockaddr_in p;
    memset(&p, 0, sizeof(p));
    p.sin_family = AF_INET;
    p.sin_port = htons(7399);
    p.sin_addr.s_addr = inet_addr("10.0.3.2");
    long settled[ROUNDS], conns[ROUNDS];
    for (int r = 0; r < ROUNDS; r++) {
        // A flood ends with its completing ACKs: wait for the last to count.
        long want = (r + 1) * (COMPLETED - QUEUED);
        for (int i = 0; i < 150 && tcp_ext("ListenOverflows") - overflows < want; i++)
            usleep(100000);
        // Its last SYNs, which must find the accept queue full, are in.
        char flooded[16];
        XT_EXPECT(t, poll(&uf, 1, 20000) == 1 && recv(u, flooded, sizeof(flooded), 0) == 7 &&
                         !memcmp(flooded, "flooded", 7));
        int pending = tcp_lines(0x03);
        long held = inuse() - used - 1;
        printf("tcp_wire_synflood: flood %d: %d requests pending, %ld children queued, "
               "ListenOverflows %+ld ListenDrops %+ld, Slab %+ld kB\n", r + 1, pending, held,
               tcp_ext("ListenOverflows") - overflows, tcp_ext("ListenDrops") - drops,
               xtest_file_number("/proc/meminfo", "Slab:") - slab);
        // The SYN table stays full of the flood's requests but for the two
        // that became children; the handshakes past the queue stay there.
        XT_EXPECT_EQ(t, pending, SYN_TABLE - QUEUED);
        XT_EXPECT_EQ(t, held, QUEUED);
        XT_EXPECT_EQ(t, tcp_ext("ListenOverflows") - overflows, want);
        XT_EXPECT_EQ(t, tcp_ext("ListenDrops") - drops, want);

        // The queued children, reset at close.
        struct linger lg = {1, 0};
        int children = 0, c;
        while ((c = accept(l, NULL, NULL)) >= 0) {
            setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
            close(c);
            children++;
        }
        XT_EXPECT_EQ(t, errno, EAGAIN);
        XT_EXPECT_EQ(t, children, QUEUED);

        // No retry: a request's one SYN-ACK, its end at 3 s.
        double start = now();
        while (now() - start < 20 && tcp_lines(0x03) != 0)
            usleep(200000);
        settled[r] = xtest_file_number("/proc/meminfo", "Slab:");
        conns[r] = tracked();
        printf("tcp_wire_synflood: flood %d: requests gone after %.1f s, Slab %+ld kB, %ld connections "
               "tracked\n", r + 1, now() - start, settled[r] - slab, conns[r]);
        XT_EXPECT_EQ(t, tcp_lines(0x03), 0);
        XT_EXPECT_EQ(t, inuse(), used + 1);
        XT_EXPECT_EQ(t, sendto(u, "go", 2, 0, (struct sockaddr *)&p, sizeof(p)), 2);
    }
    // A second flood over warm caches takes no more than the tracker's
    // records (at most 512 bytes each) and some slack: no SYN, request or
    // child is kept.
    XT_EXPECT(t, (settled[ROUNDS - 1] - settled[0]) * 1024 <= (conns[ROUNDS - 1] - conns[0]) * 512 + 32 * 1024);

    // The peer's real connection.
    struct pollfd pf = {l, POLLIN, 0};
    XT_ASSERT(t, poll(&pf, 1, 15000) == 1);
    int fd = accept(l, NULL, NULL);
    XT_ASSERT(t, fd >= 0);
    fcntl(fd, F_SETFL, 0);
    char word[4];
    XT_EXPECT_EQ(t, recv(fd, word, 4, MSG_WAITALL), 4);
    XT_EXPECT(t, !memcmp(word, "ping", 4));
    XT_EXPECT_EQ(t, write(fd, "pong", 4), 4);
    XT_EXPECT_EQ(t, recv(fd, word, 4, 0), 0);
    close(fd);
    close(l);

    // A listener of the largest backlog takes requests until a quarter of
    // tcp_max_syn_backlog is left, which it keeps for peers known to be
    // alive: the rest of a flood is dropped and logged. Its close frees
    // what it holds.
    long syn_backlog = xtest_file_number("/proc/sys/net/ipv4/tcp_max_syn_backlog", "");
    XT_ASSERT(t, syn_backlog >= 128);
    l = socket(AF_INET, SOCK_STREAM, 0);
    XT_ASSERT(t, l >= 0);
    a.sin_port = htons(PORT + 1);
    XT_ASSERT(t, bind(l, (struct sockaddr *)&a, sizeof(a)) == 0);
    XT_ASSERT(t, listen(l, 128) == 0);
    // The peer's "end" closes its flood.
    XT_EXPECT_EQ(t, sendto(u, "go", 2, 0, (struct sockaddr *)&p, sizeof(p)), 2);
    char end[4];
    XT_EXPECT(t, poll(&uf, 1, 20000) == 1 && recv(u, end, sizeof(end), 0) == 3 && !memcmp(end, "end", 3));
    close(u);
    int pending = port_lines(PORT + 1, 0x03);
    printf("tcp_wire_synflood: backlog 128: %d requests pending of tcp_max_syn_backlog %ld\n", pending,
           syn_backlog);
    // Taken while tcp_max_syn_backlog - pending >= tcp_max_syn_backlog / 4,
    // under the SYN table's 256 and the flood's 150.
    long want = syn_backlog - syn_backlog / 4 + 1;
    XT_EXPECT_EQ(t, pending, want < FLOOD ? want : FLOOD);
    close(l);
    XT_EXPECT_EQ(t, port_lines(PORT + 1, 0x03), 0);

    for (int i = 0; i < 50 && inuse() != used; i++)
        usleep(100000);
    XT_EXPECT_EQ(t, inuse(), used);
    XT_EXPECT_EQ(t, tcp_lines(0x03), 0);
    printf("tcp_wire_synflood: after: Slab %+ld kB, ListenOverflows %+ld ListenDrops %+ld\n",
           xtest_file_number("/proc/meminfo", "Slab:") - slab, tcp_ext("ListenOverflows") - overflows,
           tcp_ext("ListenDrops") - drops);
    XT_EXPECT_OK(t, xtest_file_write("/proc/sys/net/ipv4/tcp_synack_retries", retries));
}

XTEST_SUITE(tcp_wire_synflood, XTEST_CASE(tcp_wire_synflood));
