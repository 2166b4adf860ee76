// A capture on eth0 over a datagram back end: the program sends two
// frames of its own, then takes what the host's hostile frames bring
// (runts, short and over-long frames, a burst, VLAN and 802.2 frames with
// lying lengths) up to the end marker, printing the first frames in hex
// ("xtest-frame: TYPE HEX", "xtest-sent: HEX") for the host to compare
// with the capture of the same run. Every frame the driver passed up is
// queued or counted as a drop, and the packet sockets in use come back to
// where they started.
#define _GNU_SOURCE
#include <xtest.h>

#include <stdio.h>
#include <stdlib.h>

#include "packet_util.h"

#define MARKER 0x88b6
#define PRINT_MAX 48

static const unsigned char bcast[6] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };
static const unsigned char board[6] = { 0x52, 0x54, 0x00, 0x12, 0x34, 0x56 };

static void print_hex(const char *what, const unsigned char *f, int len) {
    static char line[2 * 9000 + 64];
    int n = snprintf(line, sizeof(line), "%s", what);
    for (int i = 0; i < len; i++)
        n += snprintf(line + n, sizeof(line) - (size_t)n, "%02x", f[i]);
    printf("%s\n", line);
    fflush(stdout);
}

// The PACKET line's socket count in /proc/net/protocols.
static int packet_in_use(void) {
    const char *text = xtest_file_text("/proc/net/protocols");
    const char *p = text ? strstr(text, "\nPACKET ") : NULL;
    int size, n;
    return p && sscanf(p + 8, "%d %d", &size, &n) == 2 ? n : -1;
}

static long rx_packets(void) {
    const char *s = xtest_file_text("/sys/class/net/eth0/statistics/rx_packets");
    return s ? strtol(s, NULL, 10) : -1;
}

static void capture_eth0(struct xtest *t) {
    int in_use = packet_in_use();
    XT_ASSERT(t, in_use >= 0);
    int s = xp_socket(SOCK_RAW, PACKET_ETH_P_ALL);
    XT_ASSERT(t, s >= 0);
    int eth = xp_ifindex(s, "eth0");
    XT_ASSERT(t, eth > 0);
    XT_EXPECT_OK(t, xp_set_up(s, "eth0", 1));
    XT_EXPECT_OK(t, xp_bind(s, eth, PACKET_ETH_P_ALL));
    int big = 1 << 20;
    XT_EXPECT_OK(t, setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big)));
    XT_EXPECT_EQ(t, packet_in_use(), in_use + 1);
    // The PHY reports the link on its next poll; frames wait for it.
    for (int i = 0; i < 100; i++) {
        const char *c = xtest_file_text("/sys/class/net/eth0/carrier");
        if (c && c[0] == '1')
            break;
        usleep(100000);
    }

    // Two frames of our own, one raw and one built by the device.
    unsigned char f[9100];
    xp_frame(f, 60, bcast, board, XP_TYPE_EXPERIMENT, 0x40);
    XT_EXPECT_EQ(t, xp_send(s, eth, f, 60), 60);
    print_hex("xtest-sent: ", f, 60);
    int dg = xp_socket(SOCK_DGRAM, 0);
    struct sockaddr_ll to = xp_addr(eth, XP_TYPE_EXPERIMENT);
    to.sll_halen = 6;
    memcpy(to.sll_addr, bcast, 6);
    XT_EXPECT_EQ(t, sendto(dg, f + XP_ETH_HLEN, 46, 0, (struct sockaddr *)&to, sizeof(to)), 46);
    close(dg);
    unsigned char built[60];
    xp_frame(built, XP_ETH_HLEN, bcast, board, XP_TYPE_EXPERIMENT, 0);
    memcpy(built + XP_ETH_HLEN, f + XP_ETH_HLEN, 46);
    print_hex("xtest-sent: ", built, 60);

    // The tap's copies of those two go before the count starts.
    usleep(100000);
    xp_drain(s);
    long rx0 = rx_packets();
    struct packet_stats st;
    socklen_t sl = sizeof(st);
    XT_EXPECT_OK(t, getsockopt(s, SOL_PACKET, PACKET_STATISTICS, &st, &sl));
    printf("xtest-feed: ready\n");
    fflush(stdout);

    int got = 0, outgoing = 0, markers = 0, printed = 0;
    for (int waits = 0; waits < 300 && !markers;) {
        struct sockaddr_ll from;
        int n = xp_recv(s, f, sizeof(f), &from, 100);
        if (n < 0) {
            waits++;
            continue;
        }
        if (from.sll_pkttype == PACKET_TYPE_OUTGOING) {
            outgoing++;
            continue;
        }
        got++;
        if (n >= XP_ETH_HLEN && f[12] == (MARKER >> 8) && f[13] == (MARKER & 0xff))
            markers++;
        if (printed < PRINT_MAX || markers) {
            char what[32];
            snprintf(what, sizeof(what), "xtest-frame: %d ", from.sll_pkttype);
            print_hex(what, f, n);
            printed++;
        }
    }
    XT_EXPECT(t, markers > 0);
    usleep(200000); // the other markers
    struct sockaddr_ll from;
    while (xp_recv(s, f, sizeof(f), &from, 0) >= 0) {
        if (from.sll_pkttype == PACKET_TYPE_OUTGOING)
            outgoing++;
        else
            got++;
    }
    XT_EXPECT_OK(t, getsockopt(s, SOL_PACKET, PACKET_STATISTICS, &st, &sl));
    long rx = rx_packets() - rx0;
    printf("xtest-capture: %d queued, %d outgoing, %u dropped, %ld passed up\n", got, outgoing,
           st.tp_drops, rx);
    // The host's datagram socket drops what the board is too slow to take
    // on a loaded host; the burst still brings a good part of its frames.
    XT_EXPECT(t, got > 100);
    // Every frame the driver passed up was queued or counted as dropped.
    XT_EXPECT_EQ(t, st.tp_packets, (unsigned)(got + outgoing) + st.tp_drops);
    XT_EXPECT(t, got <= rx && (long)got + (long)st.tp_drops >= rx);
    close(s);
    XT_EXPECT_EQ(t, packet_in_use(), in_use);
}

XTEST_SUITE(packet_wire, XTEST_CASE(capture_eth0));
