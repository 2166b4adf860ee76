// The board's end of a live connection that a host peer (tcp_wire_bad.py,
// scapy over a datagram back end) spoils with hostile segments: the
// program listens on 10.0.3.1:7300, accepts one connection and answers
// each "ping" with "pong" and each "bulk" with 64 KB, so that the peer can
// tell whether a segment it sent was taken. Every line it reads is checked
// to be one of those words: a hostile segment's data taken into the
// stream fails the case. It ends at the peer's FIN, prints how the
// counters the segments provoke moved and finds no TCP socket left.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xtest.h>

static long tcp_ext(const char *name) { return xtest_counter("/proc/net/netstat", "TcpExt", name); }

static void tcp_wire_bad(struct xtest *t) {
    long inuse = xtest_file_number("/proc/net/sockstat", "TCP: inuse ");
    long discards = tcp_ext("TCPSACKDiscard");
    XT_ASSERT(t, discards >= 0);
    int l = socket(AF_INET, SOCK_STREAM, 0);
    XT_ASSERT(t, l >= 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(7300);
    XT_ASSERT(t, bind(l, (struct sockaddr *)&a, sizeof(a)) == 0);
    XT_ASSERT(t, listen(l, 1) == 0);
    printf("xtest-feed: ready\n");
    fflush(stdout);
    int fd = accept(l, NULL, NULL);
    XT_ASSERT(t, fd >= 0);
    static char bulk[65536];
    memset(bulk, 'b', sizeof(bulk));
    char word[8];
    int pongs = 0, bulks = 0;
    for (;;) {
        ssize_t r = recv(fd, word, 4, MSG_WAITALL);
        if (r == 0)
            break;
        if (r != 4) {
            XT_FAIL(t, "read %d: %s", (int)r, strerror(errno));
            break;
        }
        if (!memcmp(word, "ping", 4)) {
            XT_EXPECT_EQ(t, write(fd, "pong", 4), 4);
            pongs++;
        } else if (!memcmp(word, "bulk", 4)) {
            XT_EXPECT_EQ(t, write(fd, bulk, sizeof(bulk)), (ssize_t)sizeof(bulk));
            bulks++;
        } else {
            XT_FAIL(t, "a hostile segment's data was taken: %.4s", word);
            break;
        }
    }
    close(fd);
    close(l);
    // Nothing left behind once the peer has answered the board's FIN.
    for (int i = 0; i < 50 && xtest_file_number("/proc/net/sockstat", "TCP: inuse ") != inuse; i++)
        usleep(100000);
    XT_EXPECT_EQ(t, xtest_file_number("/proc/net/sockstat", "TCP: inuse "), inuse);
    printf("tcp_wire_bad: %d pongs, %d bulks, TCPSACKDiscard %+ld\n", pongs, bulks,
           tcp_ext("TCPSACKDiscard") - discards);
    XT_EXPECT_EQ(t, pongs, 2);
    XT_EXPECT_EQ(t, bulks, 1);
    XT_EXPECT(t, tcp_ext("TCPSACKDiscard") > discards);
}

XTEST_SUITE(tcp_wire_bad, XTEST_CASE(tcp_wire_bad));
