// UDP and UDP-Lite sockets over the loopback device from user space: the
// specific socket beating the wildcard one, a corked datagram sent whole, UDP-Lite's
// coverage options and a sum of 0 sent as 0xFFFF, the calls' refusals,
// the ioctls, and the sockets in /proc/net/udp and the counters.
#define _GNU_SOURCE
#include <xtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/if_ether.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#ifndef IPPROTO_UDPLITE
#define IPPROTO_UDPLITE 136
#endif
#define UDP_CORK_OPT 1
#define UDPLITE_SEND_CSCOV 10
#define UDPLITE_RECV_CSCOV 11

static struct sockaddr_in lo_addr(unsigned port) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

static int udp_socket(int proto) { return socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, proto); }

static int bound(int proto, unsigned long addr, unsigned port, int reuse) {
    int fd = udp_socket(proto);
    if (fd < 0)
        return -1;
    if (reuse)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
    struct sockaddr_in a = lo_addr(port);
    a.sin_addr.s_addr = htonl(addr);
    if (bind(fd, (struct sockaddr *)&a, sizeof(a))) {
        close(fd);
        return -1;
    }
    return fd;
}

static ssize_t send_lo(int fd, unsigned port, const void *buf, size_t len, int flags) {
    struct sockaddr_in a = lo_addr(port);
    return sendto(fd, buf, len, flags, (struct sockaddr *)&a, sizeof(a));
}

// The loopback device up, as the test image leaves it down.
static void lo_up(struct xtest *t) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    XT_ASSERT(t, fd >= 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strcpy(ifr.ifr_name, "lo");
    XT_ASSERT(t, ioctl(fd, SIOCGIFFLAGS, &ifr) == 0);
    ifr.ifr_flags |= IFF_UP;
    XT_ASSERT(t, ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    close(fd);
}

// Two sockets on one port: the one bound to the destination (score 3)
// takes the datagram from the wildcard one (score 1), whichever came
// first; with it gone the wildcard one receives.
static void udp_scoring(struct xtest *t) {
    lo_up(t);
    static const struct {
        int specific_first;
    } cases[] = { { 0 }, { 1 } };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        unsigned port = 40000 + i;
        int wild = -1, spec = -1;
        if (cases[i].specific_first)
            spec = bound(0, INADDR_LOOPBACK, port, 1);
        wild = bound(0, INADDR_ANY, port, 1);
        if (!cases[i].specific_first)
            spec = bound(0, INADDR_LOOPBACK, port, 1);
        XT_ASSERT(t, wild >= 0 && spec >= 0);
        int tx = udp_socket(0);
        XT_ASSERT(t, tx >= 0);
        XT_EXPECT_EQ(t, send_lo(tx, port, "abc", 3, 0), 3);
        char buf[8];
        XT_EXPECT_EQ(t, recv(spec, buf, sizeof(buf), 0), 3);
        XT_EXPECT_ERRNO(t, recv(wild, buf, sizeof(buf), 0), EAGAIN);
        close(spec);
        XT_EXPECT_EQ(t, send_lo(tx, port, "de", 2, 0), 2);
        XT_EXPECT_EQ(t, recv(wild, buf, sizeof(buf), 0), 2);
        // Without address reuse the second bind of the port fails.
        int other = bound(0, INADDR_LOOPBACK, port, 0);
        XT_EXPECT_EQ(t, other, -1);
        XT_EXPECT_EQ(t, errno, EADDRINUSE);
        close(wild);
        close(tx);
    }
}

// Corked pieces, by option and by MSG_MORE, leave as one datagram when
// the cork comes off or a send without MSG_MORE ends it.
static void udp_cork(struct xtest *t) {
    lo_up(t);
    int rx = bound(0, INADDR_LOOPBACK, 40010, 0);
    int tx = udp_socket(0);
    XT_ASSERT(t, rx >= 0 && tx >= 0);
    struct sockaddr_in a = lo_addr(40010);
    XT_ASSERT(t, connect(tx, (struct sockaddr *)&a, sizeof(a)) == 0);
    int on = 1, off = 0;
    XT_ASSERT(t, setsockopt(tx, IPPROTO_UDP, UDP_CORK_OPT, &on, sizeof(on)) == 0);
    int v = 0;
    socklen_t vl = sizeof(v);
    XT_EXPECT(t, getsockopt(tx, IPPROTO_UDP, UDP_CORK_OPT, &v, &vl) == 0 && v == 1 && vl == 4);
    XT_EXPECT_EQ(t, send(tx, "hello ", 6, 0), 6);
    XT_EXPECT_EQ(t, send(tx, "corked ", 7, 0), 7);
    XT_EXPECT_EQ(t, send(tx, "world", 5, 0), 5);
    char buf[64];
    XT_EXPECT_ERRNO(t, recv(rx, buf, sizeof(buf), 0), EAGAIN);
    XT_ASSERT(t, setsockopt(tx, IPPROTO_UDP, UDP_CORK_OPT, &off, sizeof(off)) == 0);
    ssize_t n = recv(rx, buf, sizeof(buf), 0);
    XT_EXPECT_EQ(t, n, 18);
    XT_EXPECT(t, n == 18 && !memcmp(buf, "hello corked world", 18));
    XT_EXPECT_ERRNO(t, recv(rx, buf, sizeof(buf), 0), EAGAIN);
    // By the more-data flag.
    XT_EXPECT_EQ(t, send(tx, "ab", 2, MSG_MORE), 2);
    XT_EXPECT_EQ(t, send(tx, "cd", 2, MSG_MORE), 2);
    XT_EXPECT_ERRNO(t, recv(rx, buf, sizeof(buf), 0), EAGAIN);
    XT_EXPECT_EQ(t, send(tx, "e", 1, 0), 1);
    n = recv(rx, buf, sizeof(buf), 0);
    XT_EXPECT(t, n == 5 && !memcmp(buf, "abcde", 5));
    close(tx);
    close(rx);
}

// A file's pages sent on a UDP socket (sendfile's page sends): each call
// a datagram of the pages by reference, after a corked piece of the
// socket's own bytes; the bytes arrive whole and summed right.
static void udp_send_pages(struct xtest *t) {
    lo_up(t);
    static const struct {
        const char *row;
        size_t size; // of the file sent
        int corked;  // "head " corked first
    } cases[] = {
        { "part of a page", 3000, 0 },
        { "three pages", 10000, 0 },
        { "after a corked piece", 5000, 1 },
    };
    static char file[10000], buf[12000];
    for (size_t i = 0; i < sizeof(file); i++)
        file[i] = (char)(i * 13 + 7);
    int fd = open("/tmp/udp-pages", O_RDWR | O_CREAT | O_TRUNC, 0600);
    XT_ASSERT(t, fd >= 0);
    XT_ASSERT(t, write(fd, file, sizeof(file)) == (ssize_t)sizeof(file));
    int rx = bound(0, INADDR_LOOPBACK, 40012, 0);
    int tx = udp_socket(0);
    XT_ASSERT(t, rx >= 0 && tx >= 0);
    int big = 65536;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    struct sockaddr_in a = lo_addr(40012);
    XT_ASSERT(t, connect(tx, (struct sockaddr *)&a, sizeof(a)) == 0);
    for (size_t k = 0; k < sizeof(cases) / sizeof(cases[0]); k++) {
        size_t head = 0;
        if (cases[k].corked) {
            XT_EXPECT_EQ(t, send(tx, "head ", 5, MSG_MORE), 5);
            head = 5;
        }
        off_t pos = 0;
        ssize_t sent = sendfile(tx, fd, &pos, cases[k].size);
        if (sent != (ssize_t)cases[k].size)
            XT_FAIL(t, "%s: sendfile %ld", cases[k].row, (long)sent);
        ssize_t n = -1;
        for (int tries = 0; tries < 100 && n < 0; tries++) {
            n = recv(rx, buf, sizeof(buf), 0);
            if (n < 0)
                usleep(1000);
        }
        if (n != (ssize_t)(head + cases[k].size) || (head && memcmp(buf, "head ", 5)) ||
            memcmp(buf + head, file, cases[k].size))
            XT_FAIL(t, "%s: %ld bytes, not the %lu sent", cases[k].row, (long)n, (unsigned long)(head + cases[k].size));
        XT_EXPECT_ERRNO(t, recv(rx, buf, sizeof(buf), 0), EAGAIN);
    }
    close(tx);
    close(rx);
    close(fd);
    unlink("/tmp/udp-pages");
}

// A datagram above the loopback's MTU is summed as it is copied in: a
// vector cut at odd lengths arrives whole, and a bad address anywhere in
// it is refused without leaving a datagram behind.
static void udp_summed_copy(struct xtest *t) {
    lo_up(t);
    int rx = bound(0, INADDR_LOOPBACK, 40012, 0);
    int tx = udp_socket(0);
    XT_ASSERT(t, rx >= 0 && tx >= 0);
    static unsigned char out[20000], in[20001];
    for (unsigned i = 0; i < sizeof(out); i++)
        out[i] = (unsigned char)(i * 13 + 1);
    struct sockaddr_in a = lo_addr(40012);
    struct iovec good[4] = { { out, 1 }, { out + 1, 4095 }, { out + 4096, 3 }, { out + 4099, sizeof(out) - 4099 } };
    struct iovec bad[2] = { { out, 4097 }, { (void *)16, sizeof(out) - 4097 } };
    struct msghdr m;
    memset(&m, 0, sizeof(m));
    m.msg_name = &a;
    m.msg_namelen = sizeof(a);
    m.msg_iov = bad;
    m.msg_iovlen = 2;
    XT_EXPECT_ERRNO(t, sendmsg(tx, &m, 0), EFAULT);
    XT_EXPECT_ERRNO(t, send_lo(tx, 40012, (void *)16, sizeof(out), 0), EFAULT);
    m.msg_iov = good;
    m.msg_iovlen = 4;
    XT_EXPECT_EQ(t, sendmsg(tx, &m, 0), (ssize_t)sizeof(out));
    ssize_t n = recv(rx, in, sizeof(in), 0);
    XT_EXPECT_EQ(t, n, (ssize_t)sizeof(out));
    XT_EXPECT(t, n == (ssize_t)sizeof(out) && !memcmp(in, out, sizeof(out)));
    XT_EXPECT_ERRNO(t, recv(rx, in, sizeof(in), 0), EAGAIN);
    close(tx);
    close(rx);
}

// A receive hands over a time stamp only when the socket asks for one,
// in the form it asked for.
static void udp_receive_stamps(struct xtest *t) {
    lo_up(t);
    // The system's own numbers (the C library's name newer forms): the
    // stamp option in microseconds, 29, and in nanoseconds, 38, each
    // answered by a message of its number holding two 32-bit words.
    static const struct {
        int option, type, len;
    } cases[] = { { 0, 0, 0 }, { 29, 29, 8 }, { 38, 38, 8 } };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        int rx = bound(0, INADDR_LOOPBACK, 40013, 0);
        int tx = udp_socket(0);
        XT_ASSERT(t, rx >= 0 && tx >= 0);
        int on = 1;
        if (cases[i].option)
            XT_ASSERT(t, setsockopt(rx, SOL_SOCKET, cases[i].option, &on, sizeof(on)) == 0);
        XT_EXPECT_EQ(t, send_lo(tx, 40013, "stamp", 5, 0), 5);
        char buf[8];
        union {
            struct cmsghdr align;
            char space[64];
        } control;
        struct iovec v = { buf, sizeof(buf) };
        struct msghdr m;
        memset(&m, 0, sizeof(m));
        m.msg_iov = &v;
        m.msg_iovlen = 1;
        m.msg_control = control.space;
        m.msg_controllen = sizeof(control.space);
        XT_EXPECT_EQ(t, recvmsg(rx, &m, 0), 5);
        struct cmsghdr *c = CMSG_FIRSTHDR(&m);
        if (!cases[i].option) {
            XT_EXPECT(t, c == NULL);
        } else {
            XT_EXPECT(t, c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == cases[i].type &&
                             c->cmsg_len == CMSG_LEN(cases[i].len));
        }
        close(tx);
        close(rx);
    }
}

// The one's-complement sum of 16-bit big-endian words.
static unsigned csum_add_words(unsigned sum, const unsigned char *p, size_t len) {
    for (size_t i = 0; i + 1 < len; i += 2)
        sum += (unsigned)p[i] << 8 | p[i + 1];
    if (len & 1)
        sum += (unsigned)p[len - 1] << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return sum;
}

// UDP-Lite's coverage options: 3 stored as 8, above 65535 as 65535, 0
// kept; refused on UDP, readable there. A datagram whose sum comes to 0
// carries 0xFFFF (UDP-Lite is summed in software, so the loopback copy
// shows the field as sent).
static void udplite_coverage(struct xtest *t) {
    lo_up(t);
    static const struct {
        int option, set, stored;
    } cases[] = {
        { UDPLITE_SEND_CSCOV, 3, 8 },      { UDPLITE_SEND_CSCOV, 0, 0 },     { UDPLITE_SEND_CSCOV, 8, 8 },
        { UDPLITE_SEND_CSCOV, 70000, 65535 }, { UDPLITE_RECV_CSCOV, 1, 8 }, { UDPLITE_RECV_CSCOV, 20, 20 },
    };
    int lite = udp_socket(IPPROTO_UDPLITE);
    int udp = udp_socket(0);
    XT_ASSERT(t, lite >= 0 && udp >= 0);
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        int v = cases[i].set;
        XT_EXPECT(t, setsockopt(lite, IPPROTO_UDPLITE, cases[i].option, &v, sizeof(v)) == 0);
        v = -1;
        socklen_t vl = sizeof(v);
        XT_EXPECT(t, getsockopt(lite, IPPROTO_UDPLITE, cases[i].option, &v, &vl) == 0);
        XT_EXPECT_EQ(t, v, cases[i].stored);
        v = cases[i].set;
        XT_EXPECT_ERRNO(t, setsockopt(udp, IPPROTO_UDP, cases[i].option, &v, sizeof(v)), ENOPROTOOPT);
    }
    int v = -1;
    socklen_t vl = sizeof(v);
    XT_EXPECT(t, getsockopt(udp, IPPROTO_UDP, UDPLITE_SEND_CSCOV, &v, &vl) == 0 && v == 0);
    // A short option, an unknown one, a negative length read as 4.
    short s = 8;
    XT_EXPECT_ERRNO(t, setsockopt(lite, IPPROTO_UDPLITE, UDPLITE_SEND_CSCOV, &s, sizeof(s)), EINVAL);
    XT_EXPECT_ERRNO(t, setsockopt(lite, IPPROTO_UDPLITE, 55, &v, sizeof(v)), ENOPROTOOPT);
    XT_EXPECT_ERRNO(t, getsockopt(udp, IPPROTO_UDP, 55, &v, &vl), ENOPROTOOPT);
    close(lite);
    close(udp);

    // Sum 0 sent as 0xFFFF: a 2-byte payload chosen so that the header,
    // the pseudo-header and the payload sum to 0xFFFF.
    int rx = bound(IPPROTO_UDPLITE, INADDR_LOOPBACK, 40020, 0);
    int tx = bound(IPPROTO_UDPLITE, INADDR_LOOPBACK, 40021, 0);
    int cap = socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK, htons(ETH_P_IP));
    XT_ASSERT(t, rx >= 0 && tx >= 0 && cap >= 0);
    struct sockaddr_ll ll;
    memset(&ll, 0, sizeof(ll));
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_IP);
    ll.sll_ifindex = (int)if_nametoindex("lo");
    XT_ASSERT(t, bind(cap, (struct sockaddr *)&ll, sizeof(ll)) == 0);
    unsigned char pseudo[12] = { 127, 0, 0, 1, 127, 0, 0, 1, 0, IPPROTO_UDPLITE, 0, 10 };
    unsigned char hdr[8] = { 40021 >> 8, 40021 & 255, 40020 >> 8, 40020 & 255, 0, 10, 0, 0 };
    unsigned sum = csum_add_words(csum_add_words(0, pseudo, sizeof(pseudo)), hdr, sizeof(hdr));
    unsigned word = 0xffff - sum;
    unsigned char payload[2] = { (unsigned char)(word >> 8), (unsigned char)word };
    XT_EXPECT_EQ(t, send_lo(tx, 40020, payload, 2, 0), 2);
    char buf[8];
    XT_EXPECT_EQ(t, recv(rx, buf, sizeof(buf), 0), 2);
    unsigned char frame[64];
    XT_ASSERT(t, recv(cap, frame, sizeof(frame), 0) == 30);
    XT_EXPECT_EQ(t, frame[9], IPPROTO_UDPLITE);
    XT_EXPECT_EQ(t, frame[26] << 8 | frame[27], 0xffff);
    close(cap);
    close(rx);
    close(tx);
}

// What the calls refuse.
static void udp_refusals(struct xtest *t) {
    lo_up(t);
    int fd = udp_socket(0);
    XT_ASSERT(t, fd >= 0);
    struct sockaddr_in a = lo_addr(40030);
    XT_EXPECT_ERRNO(t, bind(fd, (struct sockaddr *)&a, sizeof(a) - 1), EINVAL);
    // Sends and connects bind a port first: on a socket of their own.
    int tx = udp_socket(0);
    XT_ASSERT(t, tx >= 0);
    XT_EXPECT_ERRNO(t, sendto(tx, "x", 1, 0, (struct sockaddr *)&a, sizeof(a) - 1), EINVAL);
    XT_EXPECT_ERRNO(t, connect(tx, (struct sockaddr *)&a, sizeof(a) - 1), EINVAL);
    XT_EXPECT_ERRNO(t, send(tx, "x", 1, 0), EDESTADDRREQ);
    XT_EXPECT_ERRNO(t, send_lo(tx, 0, "x", 1, 0), EINVAL);
    XT_EXPECT_ERRNO(t, send_lo(tx, 40030, "x", 1, MSG_OOB), EOPNOTSUPP);
    static char big[65536];
    XT_EXPECT_ERRNO(t, send_lo(tx, 40030, big, sizeof(big), 0), EMSGSIZE);
    struct sockaddr_in other = lo_addr(40030);
    other.sin_family = AF_INET + 1;
    XT_EXPECT_ERRNO(t, sendto(tx, "x", 1, 0, (struct sockaddr *)&other, sizeof(other)), EAFNOSUPPORT);
    close(tx);
    struct sockaddr_in foreign = lo_addr(40031);
    foreign.sin_addr.s_addr = inet_addr("192.0.2.7");
    XT_EXPECT_ERRNO(t, bind(fd, (struct sockaddr *)&foreign, sizeof(foreign)), EADDRNOTAVAIL);
    XT_ASSERT(t, bind(fd, (struct sockaddr *)&a, sizeof(a)) == 0);
    XT_EXPECT_ERRNO(t, bind(fd, (struct sockaddr *)&a, sizeof(a)), EINVAL);
    XT_EXPECT_ERRNO(t, shutdown(fd, 3), EINVAL);
    XT_EXPECT_ERRNO(t, shutdown(fd, -1), EINVAL);
    // Not connected: the peer is unknown; shutdown records the direction.
    socklen_t len = sizeof(other);
    XT_EXPECT_ERRNO(t, getpeername(fd, (struct sockaddr *)&other, &len), ENOTCONN);
    XT_EXPECT_ERRNO(t, shutdown(fd, SHUT_RD), ENOTCONN);
    close(fd);
}

// Connect, names and disconnect; the byte-count ioctls; poll.
static void udp_connect_and_ioctls(struct xtest *t) {
    lo_up(t);
    int rx = bound(0, INADDR_LOOPBACK, 40040, 0);
    int tx = udp_socket(0);
    XT_ASSERT(t, rx >= 0 && tx >= 0);
    struct sockaddr_in a = lo_addr(40040), got;
    XT_ASSERT(t, connect(tx, (struct sockaddr *)&a, sizeof(a)) == 0);
    socklen_t len = sizeof(got);
    XT_ASSERT(t, getpeername(tx, (struct sockaddr *)&got, &len) == 0);
    XT_EXPECT_EQ(t, ntohs(got.sin_port), 40040);
    len = sizeof(got);
    XT_ASSERT(t, getsockname(tx, (struct sockaddr *)&got, &len) == 0);
    XT_EXPECT_EQ(t, got.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    XT_EXPECT(t, ntohs(got.sin_port) != 0);
    int n = -1;
    XT_EXPECT(t, ioctl(rx, FIONREAD, &n) == 0 && n == 0);
    struct pollfd p = { rx, POLLIN, 0 };
    XT_EXPECT_EQ(t, poll(&p, 1, 0), 0);
    XT_EXPECT_EQ(t, send(tx, "0123456789", 10, 0), 10);
    XT_EXPECT_EQ(t, send(tx, "ab", 2, 0), 2);
    XT_EXPECT(t, ioctl(rx, FIONREAD, &n) == 0 && n == 10);
    XT_EXPECT_EQ(t, poll(&p, 1, 0), 1);
    n = -1;
    XT_EXPECT(t, ioctl(tx, TIOCOUTQ, &n) == 0 && n == 0);
    // A short read truncates; MSG_TRUNC tells the whole length.
    char buf[16];
    XT_EXPECT_EQ(t, recv(rx, buf, 4, MSG_TRUNC), 10);
    struct sockaddr_in from;
    len = sizeof(from);
    XT_EXPECT_EQ(t, recvfrom(rx, buf, sizeof(buf), 0, (struct sockaddr *)&from, &len), 2);
    XT_EXPECT_EQ(t, len, sizeof(from));
    XT_EXPECT_EQ(t, from.sin_port, got.sin_port);
    // Family 0 disconnects.
    struct sockaddr unspec = { AF_UNSPEC };
    XT_EXPECT(t, connect(tx, &unspec, sizeof(unspec)) == 0);
    XT_EXPECT_ERRNO(t, send(tx, "x", 1, 0), EDESTADDRREQ);
    close(tx);
    close(rx);
}

// /proc/net/udp lines are 128 bytes with the bound address and port; the
// counters move.
static void udp_proc_files(struct xtest *t) {
    lo_up(t);
    long in0 = xtest_counter("/proc/net/snmp", "Udp", "InDatagrams");
    long out0 = xtest_counter("/proc/net/snmp", "Udp", "OutDatagrams");
    long noports0 = xtest_counter("/proc/net/snmp", "Udp", "NoPorts");
    XT_ASSERT(t, in0 >= 0 && out0 >= 0 && noports0 >= 0);
    int rx = bound(0, INADDR_LOOPBACK, 0xABCD, 0);
    int tx = udp_socket(0);
    XT_ASSERT(t, rx >= 0 && tx >= 0);
    XT_EXPECT_EQ(t, send_lo(tx, 0xABCD, "x", 1, 0), 1);
    XT_EXPECT_EQ(t, send_lo(tx, 0xABCE, "y", 1, 0), 1);
    char buf[4];
    XT_EXPECT_EQ(t, recv(rx, buf, sizeof(buf), 0), 1);
    XT_EXPECT_EQ(t, xtest_counter("/proc/net/snmp", "Udp", "InDatagrams"), in0 + 1);
    XT_EXPECT_EQ(t, xtest_counter("/proc/net/snmp", "Udp", "OutDatagrams"), out0 + 2);
    XT_EXPECT_EQ(t, xtest_counter("/proc/net/snmp", "Udp", "NoPorts"), noports0 + 1);

    FILE *f = fopen("/proc/net/udp", "r");
    XT_ASSERT(t, f);
    char line[256];
    int lines = 0, found = 0, bad_len = 0;
    while (fgets(line, sizeof(line), f)) {
        if (strlen(line) != 128)
            bad_len++;
        if (strstr(line, " 7F000001:ABCD 00000000:0000 07 00000000:00000000 "))
            found++;
        lines++;
    }
    fclose(f);
    XT_EXPECT(t, lines >= 3);
    XT_EXPECT_EQ(t, bad_len, 0);
    XT_EXPECT_EQ(t, found, 1);

    // sockstat counts the sockets in use.
    f = fopen("/proc/net/sockstat", "r");
    XT_ASSERT(t, f);
    int inuse = -1;
    while (fgets(line, sizeof(line), f))
        if (sscanf(line, "UDP: inuse %d", &inuse) == 1)
            break;
    fclose(f);
    XT_EXPECT(t, inuse >= 2);
    close(rx);
    close(tx);
}

// The statistics files' fixed parts: the forwarding value 2 (off) and the
// default TTL, the TCP constants, the IpExt names led by the two IP block
// slots 4 and 7, the UDP-Lite lines, the sockstat lines in order.
static void ipv4_stat_files(struct xtest *t) {
    char text[8192];
    static const struct {
        const char *file, *needle;
    } cases[] = {
        { "/proc/net/snmp", "Ip: Forwarding DefaultTTL InReceives InHdrErrors InAddrErrors ForwDatagrams " },
        { "/proc/net/snmp", "\nIp: 2 64 " },
        { "/proc/net/snmp", "\nIcmp: InMsgs InErrors InDestUnreachs InTimeExcds InParmProbs InSrcQuenchs " },
        { "/proc/net/snmp", "\nTcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens " },
        { "/proc/net/snmp", "\nTcp: 1 200 120000 -1 " },
        { "/proc/net/snmp", "\nUdp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors\nUdp: " },
        { "/proc/net/snmp", "\nUdpLite: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors\nUdpLite: " },
        { "/proc/net/netstat", "TcpExt: SyncookiesSent SyncookiesRecv " },
        { "/proc/net/netstat", "\nIpExt: InNoRoutes InTruncatedPkts InMcastPkts OutMcastPkts " },
        { "/proc/net/sockstat", "sockets: used " },
        { "/proc/net/sockstat", "\nTCP: inuse 0 orphan 0 tw 0 alloc 0 mem 0\nUDP: inuse " },
        { "/proc/net/sockstat", "\nUDPLITE: inuse 0\nRAW: inuse " },
        { "/proc/net/sockstat", "\nFRAG: inuse 0 memory 0\n" },
        { "/proc/net/udplite", "  sl  local_address rem_address   st tx_queue " },
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        int fd = open(cases[i].file, O_RDONLY);
        XT_ASSERT(t, fd >= 0);
        ssize_t n = read(fd, text, sizeof(text) - 1);
        close(fd);
        XT_ASSERT(t, n > 0);
        text[n] = 0;
        if (!strstr(text, cases[i].needle))
            XT_FAIL(t, "%s lacks \"%s\"", cases[i].file, cases[i].needle);
    }
}

// A closed port answers with port unreachable: the connected sender reads
// ECONNREFUSED, an unconnected one nothing; NoPorts and the ICMP counters
// move.
static void udp_port_unreachable(struct xtest *t) {
    lo_up(t);
    long noports0 = xtest_counter("/proc/net/snmp", "Udp", "NoPorts");
    long unreach0 = xtest_counter("/proc/net/snmp", "Icmp", "OutDestUnreachs");
    int tx = udp_socket(0);
    XT_ASSERT(t, tx >= 0);
    struct sockaddr_in a = lo_addr(40050);
    XT_ASSERT(t, connect(tx, (struct sockaddr *)&a, sizeof(a)) == 0);
    XT_EXPECT_EQ(t, send(tx, "x", 1, 0), 1);
    char buf[4];
    XT_EXPECT_ERRNO(t, recv(tx, buf, sizeof(buf), 0), ECONNREFUSED);
    XT_EXPECT_ERRNO(t, recv(tx, buf, sizeof(buf), 0), EAGAIN);
    int un = udp_socket(0);
    XT_ASSERT(t, un >= 0);
    XT_EXPECT_EQ(t, send_lo(un, 40050, "y", 1, 0), 1);
    XT_EXPECT_ERRNO(t, recv(un, buf, sizeof(buf), 0), EAGAIN);
    XT_EXPECT_EQ(t, xtest_counter("/proc/net/snmp", "Udp", "NoPorts"), noports0 + 2);
    XT_EXPECT(t, xtest_counter("/proc/net/snmp", "Icmp", "OutDestUnreachs") >= unreach0 + 1);
    close(tx);
    close(un);
}

XTEST_SUITE(udp, XTEST_CASE(udp_scoring), XTEST_CASE(udp_cork), XTEST_CASE(udp_send_pages), XTEST_CASE(udp_summed_copy), XTEST_CASE(udp_receive_stamps),
            XTEST_CASE(udplite_coverage), XTEST_CASE(udp_refusals), XTEST_CASE(udp_connect_and_ioctls),
            XTEST_CASE(udp_proc_files), XTEST_CASE(ipv4_stat_files),
            XTEST_CASE(udp_port_unreachable));
