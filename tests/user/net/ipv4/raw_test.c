// Raw IPv4 sockets from user space over the loopback device: headers the
// caller writes, completed or refused; the ICMP filter; the family of the
// destination; a send above the MTU with its queued error; the ioctls,
// binding and /proc/net/raw.
#define _GNU_SOURCE
#include <xtest.h>

#include <errno.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../netdev_user.h"

#define RAW_ICMP_FILTER 1
#define RAW_SOL 255
#define XS_SIOCOUTQ 0x40047473
#define XS_FIONREAD 0x4004667f

static const struct sockaddr_in loopback = { .sin_family = AF_INET, .sin_addr = { 0x7f000001 } };

// lo up, so 127.0.0.1 answers.
static void loopback_up(struct xtest *t) {
    // This socket is only a handle for the interface ioctls; nothing is sent or received on it.
    int fd = socket(AF_INET, SOCK_RAW, 253);
    XT_ASSERT(t, fd >= 0);
    struct ifreq ifr = xs_ifreq("lo");
    // The flags are read first because SIOCSIFFLAGS sets the whole word; writing IFF_UP alone
    // would ask for the other changeable flags to be cleared.
    XT_ASSERT(t, ioctl(fd, SIOCGIFFLAGS, &ifr) == 0);
    ifr.ifr_flags |= IFF_UP;
    XT_ASSERT(t, ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    close(fd);
}

// Nonblocking, so a packet that never arrives shows up as EAGAIN instead of hanging the test. In
// turn, the tests that receive right after a send rely on loopback having delivered the packet by
// the time the send returns.
static int raw_socket(int protocol) { return socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK, protocol); }

// The Internet checksum, summed as 16-bit words with the high byte first. Run over a header that
// already holds its correct checksum it gives 0, which is how received headers are checked; run
// with the checksum field zero it gives the value to store.
static unsigned short ip_sum(const void *p, int len) {
    const unsigned char *b = p;
    unsigned sum = 0;
    for (int i = 0; i + 1 < len; i += 2)
        sum += (unsigned)(b[i] << 8 | b[i + 1]);
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (len & 1)
        sum += (unsigned)(b[len - 1] << 8);
    // One fold can carry again, hence the loop: 0x1ffff becomes 0xffff + 1 = 0x10000, then 0 + 1 =
    // 1.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (unsigned short)~sum;
}

// A packet of protocol 253 to 127.0.0.1 as the caller writes it.
static int build_packet(unsigned char *p, int ihl_words, int len, unsigned short id, unsigned short frag,
                        unsigned saddr) {
    // The total length and the checksum stay zero here; the received copy is checked for both, so
    // the kernel has to fill them in. The 20 header bytes below are written whatever len is, so p
    // needs room for them even when len is 0.
    memset(p, 0, (size_t)len);
    struct iphdr *iph = (struct iphdr *)p;
    iph->version = 4;
    iph->ihl = (unsigned)ihl_words;
    iph->ttl = 9;
    iph->protocol = 253;
    iph->id = htons(id);
    iph->frag_off = htons(frag);
    iph->saddr = htonl(saddr);
    iph->daddr = htonl(INADDR_LOOPBACK);
    // Each byte after the fixed header holds its own offset modulo 256, so a shifted or damaged
    // payload fails the comparison. With ihl_words 6 the bytes 20 to 23 are option space, and the
    // caller has to overwrite them.
    for (int i = 20; i < len; i++)
        p[i] = (unsigned char)i;
    return len;
}

// Header inclusion: what is completed, kept and refused.
static void raw_header_included(struct xtest *t) {
    loopback_up(t);
    // Two sockets are needed: the IPPROTO_RAW one sends, and the one for protocol 253 receives
    // what build_packet labels with that number.
    int out = raw_socket(IPPROTO_RAW), in = raw_socket(253);
    XT_ASSERT(t, out >= 0 && in >= 0);
    // Starting from -1 shows that the call really wrote the 1; header inclusion is on for an
    // IPPROTO_RAW socket without being asked for.
    int on = -1;
    socklen_t ol = sizeof(on);
    XT_EXPECT_OK(t, getsockopt(out, IPPROTO_IP, IP_HDRINCL, &on, &ol));
    XT_EXPECT_EQ(t, on, 1);
    // The header length counts 4-byte words. Six words claim 24 bytes, more than the 20 supplied,
    // so the send fails with EINVAL. Four words claim 16, below the 20-byte minimum: the send
    // still reports 40, but no packet reaches the receiver.
    static const struct {
        const char *name;
        int ihl, len;
        unsigned short id, frag;
        unsigned saddr;
        int result; // the send's result, or -errno
        int received;
    } cases[] = {
        { "source 0 filled", 5, 40, 0x1234, 0, 0, 40, 1 },
        { "own source kept", 5, 40, 0x1234, 0, 0x7f000001, 40, 1 },
        { "DF with id 0 keeps 0", 5, 40, 0, IP_DF, 0, 40, 1 },
        { "24 bytes said on 20", 6, 20, 1, 0, 0, -EINVAL, 0 },
        { "header length 4 sent as written", 4, 40, 1, 0, 0, 40, 0 },
        { "options on 24 bytes", 6, 24, 7, 0, 0, 24, 1 },
        { "empty", 5, 0, 0, 0, 0, -EINVAL, 0 },
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        unsigned char p[64], r[128];
        int len = build_packet(p, cases[i].ihl, cases[i].len, cases[i].id, cases[i].frag, cases[i].saddr);
        // Otherwise the filler bytes 20 to 23 would be parsed as IP options. The row with six
        // words but only 20 bytes is left alone, as it has no option bytes to send.
        if (cases[i].ihl == 6 && len >= 24)
            p[20] = 1, p[21] = 1, p[22] = 1, p[23] = 0; // no-ops, end
        ssize_t n = sendto(out, p, (size_t)len, 0, (const struct sockaddr *)&loopback, sizeof(loopback));
        int got = n < 0 ? -errno : (int)n;
        if (got != cases[i].result)
            XT_FAIL(t, "%s: sent %d, want %d", cases[i].name, got, cases[i].result);
        // The receive runs after refused sends too, to show that nothing was delivered, and it
        // empties the queue so one row's packet is not taken for the next row's.
        n = recv(in, r, sizeof(r), 0);
        if ((n > 0) != cases[i].received) {
            XT_FAIL(t, "%s: received %d", cases[i].name, (int)n);
            continue;
        }
        if (n <= 0)
            continue;
        const struct iphdr *iph = (const struct iphdr *)r;
        // A raw IPv4 socket hands over the IP header along with the payload, so the count equals
        // the full length sent.
        if (n != len || ntohs(iph->tot_len) != len)
            XT_FAIL(t, "%s: length %d, total %u", cases[i].name, (int)n, ntohs(iph->tot_len));
        if (ntohl(iph->saddr) != INADDR_LOOPBACK)
            XT_FAIL(t, "%s: source %08x", cases[i].name, ntohl(iph->saddr));
        if (ip_sum(r, (int)iph->ihl * 4) != 0)
            XT_FAIL(t, "%s: header sum", cases[i].name);
        // Among the rows that are received, only the DF one has id 0; a kernel that picked an id
        // of its own would be caught here.
        if (cases[i].id == 0 && iph->id != 0)
            XT_FAIL(t, "%s: id %u", cases[i].name, ntohs(iph->id));
        if (cases[i].id && ntohs(iph->id) != cases[i].id)
            XT_FAIL(t, "%s: id %u", cases[i].name, ntohs(iph->id));
        // The comparison starts after any options: 40 - 20 = 20 bytes for a plain header, and 24 -
        // 24 = 0 for the row with options, which has no payload.
        if (memcmp(r + iph->ihl * 4, p + iph->ihl * 4, (size_t)(len - iph->ihl * 4)))
            XT_FAIL(t, "%s: payload", cases[i].name);
    }
    // Options from control messages do not go with the caller's header.
    unsigned char p[40];
    build_packet(p, 5, 40, 1, 0, 0);
    char cbuf[CMSG_SPACE(4)];
    struct iovec v = { p, sizeof(p) };
    struct msghdr m = { .msg_name = (void *)&loopback, .msg_namelen = sizeof(loopback), .msg_iov = &v,
                        .msg_iovlen = 1, .msg_control = cbuf, .msg_controllen = sizeof(cbuf) };
    struct cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_RETOPTS;
    c->cmsg_len = CMSG_LEN(4);
    memcpy(CMSG_DATA(c), "\x01\x01\x01\x00", 4);
    XT_EXPECT_ERRNO(t, sendmsg(out, &m, 0), EINVAL);
    close(out);
    close(in);
}

// Filter bit 8 drops echo requests, not replies.
static void raw_icmp_filter(struct xtest *t) {
    loopback_up(t);
    int filtered = raw_socket(IPPROTO_ICMP), all = raw_socket(IPPROTO_ICMP);
    XT_ASSERT(t, filtered >= 0 && all >= 0);
    // The filter has one bit per ICMP type, and a set bit drops that type. Echo request is type 8,
    // giving 0x100; echo reply is type 0, whose bit stays clear.
    unsigned f = 1u << ICMP_ECHO;
    XT_EXPECT_OK(t, setsockopt(filtered, RAW_SOL, RAW_ICMP_FILTER, &f, sizeof(f)));
    unsigned back = 0;
    // The length offered is larger than the 4-byte filter, and the call must bring it down to 4;
    // back has room for no more than that.
    socklen_t bl = 16;
    XT_EXPECT_OK(t, getsockopt(filtered, RAW_SOL, RAW_ICMP_FILTER, &back, &bl));
    XT_EXPECT_EQ(t, bl, 4);
    XT_EXPECT_EQ(t, back, f);
    // A negative length must be refused before anything is copied.
    bl = (socklen_t)-1;
    XT_EXPECT_ERRNO(t, getsockopt(filtered, RAW_SOL, RAW_ICMP_FILTER, &back, &bl), EINVAL);
    XT_EXPECT_ERRNO(t, getsockopt(filtered, RAW_SOL, 2, &back, &bl), ENOPROTOOPT);
    struct icmphdr e = { .type = ICMP_ECHO };
    e.un.echo.id = htons(77);
    e.un.echo.sequence = htons(1);
    // The checksum field is still zero from the initializer, as the sum requires. The words are
    // 0x0800, 0, 0x004d and 0x0001, which add up to 0x084e; the complement is 0xf7b1.
    e.checksum = ip_sum(&e, sizeof(e));
    XT_EXPECT_EQ(t, sendto(all, &e, sizeof(e), 0, (const struct sockaddr *)&loopback, sizeof(loopback)),
                 sizeof(e));
    // The socket without a filter sees the request and the reply.
    unsigned char r[128];
    int types[2] = { -1, -1 };
    // 28 bytes are a 20-byte IP header and the 8-byte ICMP header, so r[20] is the ICMP type. A
    // failed receive leaves -1, which matches no type.
    for (int i = 0; i < 2; i++)
        if (recv(all, r, sizeof(r), 0) >= 28)
            types[i] = r[20];
    XT_EXPECT_EQ(t, types[0], ICMP_ECHO);
    XT_EXPECT_EQ(t, types[1], ICMP_ECHOREPLY);
    // The reply has to be the first packet here and the queue empty after it; together these show
    // that the request was dropped and not merely delayed.
    XT_EXPECT(t, recv(filtered, r, sizeof(r), 0) >= 28 && r[20] == ICMP_ECHOREPLY);
    XT_EXPECT_ERRNO(t, recv(filtered, r, sizeof(r), 0), EAGAIN);
    close(filtered);
    close(all);
}

// Family 0 is taken for AF_INET, with one warning a boot; others refused.
static void raw_family(struct xtest *t) {
    loopback_up(t);
    int fd = raw_socket(253);
    XT_ASSERT(t, fd >= 0);
    unsigned char p[8] = { 1, 2, 3 };
    struct sockaddr_in a = loopback;
    a.sin_family = 0;
    // Two sends, so that a warning printed for each send would be counted as 2 below.
    for (int i = 0; i < 2; i++)
        XT_EXPECT_EQ(t, sendto(fd, p, sizeof(p), 0, (const struct sockaddr *)&a, sizeof(a)), sizeof(p));
    a.sin_family = AF_UNIX;
    XT_EXPECT_ERRNO(t, sendto(fd, p, sizeof(p), 0, (const struct sockaddr *)&a, sizeof(a)), EAFNOSUPPORT);
    // 15 is one byte short of a sockaddr_in.
    XT_EXPECT_ERRNO(t, sendto(fd, p, sizeof(p), 0, (const struct sockaddr *)&loopback, 15), EINVAL);
    XT_EXPECT_ERRNO(t, send(fd, p, sizeof(p), 0), EDESTADDRREQ);
    XT_EXPECT_ERRNO(t, sendto(fd, p, sizeof(p), MSG_OOB, (const struct sockaddr *)&loopback, sizeof(loopback)),
                    EOPNOTSUPP);
    static char log[1 << 16];
    // Action 3 reads the kernel log without clearing it. One byte is held back for the terminator
    // that strstr needs.
    int n = klogctl(3, log, sizeof(log) - 1);
    XT_ASSERT(t, n > 0);
    log[n] = 0;
    int warnings = 0;
    // Stepping one byte past each match keeps strstr from finding the same one forever.
    for (char *s = log; (s = strstr(s, "forgot to set AF_INET in raw sendmsg. Fix it!")); s++)
        warnings++;
    XT_EXPECT_EQ(t, warnings, 1);
    // The datagrams the socket sent itself come back to it.
    unsigned char r[64];
    // 20 header bytes and the 8 of payload. The second datagram stays queued and goes away with
    // the close.
    XT_EXPECT_EQ(t, recv(fd, r, sizeof(r), 0), 28);
    close(fd);
}

// Above the device's MTU: EMSGSIZE, and the error on the error queue.
static void raw_message_size(struct xtest *t) {
    loopback_up(t);
    int fd = raw_socket(IPPROTO_RAW);
    XT_ASSERT(t, fd >= 0);
    struct ifreq ifr = xs_ifreq("lo");
    XT_ASSERT(t, ioctl(fd, SIOCGIFMTU, &ifr) == 0);
    // The MTU belongs to the interface, not the socket, so the lowered value would outlast this
    // test if the saved one were not put back at the end.
    int saved_mtu = ifr.ifr_mtu, mtu = 1500;
    ifr.ifr_mtu = mtu;
    XT_ASSERT(t, ioctl(fd, SIOCSIFMTU, &ifr) == 0);
    int on = 1;
    // Without IP_RECVERR the send would still fail, but nothing would be put on the error queue.
    XT_EXPECT_OK(t, setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof(on)));
    int len = mtu + 1;
    // Sized for the second send, which passes 65536 bytes, one more than an IPv4 total length can
    // express. The first sends 1501 bytes, one above the MTU.
    unsigned char *p = calloc(1, 65536);
    build_packet(p, 5, len, 1, 0, 0);
    XT_EXPECT_ERRNO(t, sendto(fd, p, (size_t)len, 0, (const struct sockaddr *)&loopback, sizeof(loopback)),
                    EMSGSIZE);
    XT_EXPECT_ERRNO(t, sendto(fd, p, 65536, 0, (const struct sockaddr *)&loopback, sizeof(loopback)), EMSGSIZE);
    char cbuf[256];
    unsigned char d[64];
    struct iovec v = { d, sizeof(d) };
    struct msghdr m = { .msg_iov = &v, .msg_iovlen = 1, .msg_control = cbuf, .msg_controllen = sizeof(cbuf) };
    XT_EXPECT(t, recvmsg(fd, &m, MSG_ERRQUEUE) >= 0);
    struct cmsghdr *c = CMSG_FIRSTHDR(&m);
    XT_ASSERT(t, c && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR);
    // Laid out like the start of the kernel's extended error record, so the order and widths of
    // the fields must stay as they are.
    const struct {
        unsigned ee_errno;
        unsigned char ee_origin, ee_type, ee_code, ee_pad;
        unsigned ee_info, ee_data;
    } *ee = (const void *)CMSG_DATA(c);
    XT_EXPECT_EQ(t, ee->ee_errno, EMSGSIZE);
    // Origin 1 means the error arose on this machine and not from an ICMP message; ee_info then
    // carries the MTU that was exceeded, 1500.
    XT_EXPECT_EQ(t, ee->ee_origin, 1);
    XT_EXPECT_EQ(t, ee->ee_info, (unsigned)mtu);
    // Only the one error was queued.
    XT_EXPECT_ERRNO(t, recvmsg(fd, &m, MSG_ERRQUEUE), EAGAIN);
    free(p);
    ifr.ifr_mtu = saved_mtu;
    XT_EXPECT_OK(t, ioctl(fd, SIOCSIFMTU, &ifr));
    close(fd);
}

// The queue ioctls, binding, and the socket's /proc/net/raw line.
static void raw_ioctls_bind_proc(struct xtest *t) {
    loopback_up(t);
    int fd = raw_socket(IPPROTO_UDP);
    XT_ASSERT(t, fd >= 0);
    int n = -1;
    XT_EXPECT_OK(t, ioctl(fd, XS_FIONREAD, &n));
    XT_EXPECT_EQ(t, n, 0);
    XT_EXPECT_OK(t, ioctl(fd, XS_SIOCOUTQ, &n));
    XT_EXPECT_EQ(t, n, 0);
    struct sockaddr_in a = loopback;
    XT_EXPECT_ERRNO(t, bind(fd, (const struct sockaddr *)&a, 15), EINVAL);
    // An address no interface is expected to have, so the bind must fail and leave the socket free
    // for the one that follows.
    a.sin_addr.s_addr = htonl(0x0a630001);
    XT_EXPECT_ERRNO(t, bind(fd, (const struct sockaddr *)&a, sizeof(a)), EADDRNOTAVAIL);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    XT_EXPECT_OK(t, bind(fd, (const struct sockaddr *)&a, sizeof(a)));
    // A datagram to itself: 20 + 12 bytes waiting.
    unsigned char p[12] = { 0 };
    XT_EXPECT_EQ(t, sendto(fd, p, sizeof(p), 0, (const struct sockaddr *)&loopback, sizeof(loopback)), 12);
    // For a raw socket this includes the IP header.
    XT_EXPECT_OK(t, ioctl(fd, XS_FIONREAD, &n));
    XT_EXPECT_EQ(t, n, 32);
    const char *text = xtest_file_text("/proc/net/raw");
    const char *head = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref "
                       "pointer drops\n";
    XT_EXPECT(t, !strncmp(text, head, strlen(head)));
    // A raw socket shows its protocol where a port would be: UDP is 17, or 0011 in hexadecimal.
    // State 07 is an unconnected socket, and 01 further down a connected one.
    XT_EXPECT(t, strstr(text, "\n  17: 7F000001:0011 00000000:0000 07 ") != NULL);
    // A read shorter than the packet is truncated, or asks for the length.
    unsigned char r[8];
    struct iovec v = { r, sizeof(r) };
    struct msghdr m = { .msg_iov = &v, .msg_iovlen = 1 };
    // The peek must come first: it reports the full 32 bytes and leaves the packet queued, while
    // the plain receive after it takes 8 bytes and discards the rest.
    XT_EXPECT_EQ(t, recvmsg(fd, &m, MSG_PEEK | MSG_TRUNC), 32);
    XT_EXPECT(t, m.msg_flags & MSG_TRUNC);
    XT_EXPECT_EQ(t, recv(fd, r, sizeof(r), 0), 8);
    XT_EXPECT_ERRNO(t, socket(AF_INET, SOCK_RAW, 0), EPROTONOSUPPORT);
    // This socket has to be gone before the next part, which looks for the absence of any 0011
    // entry and would otherwise find this one's line.
    close(fd);
    // Connected, then disconnected: an unbound socket leaves the table.
    fd = raw_socket(IPPROTO_UDP);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_OK(t, connect(fd, (const struct sockaddr *)&loopback, sizeof(loopback)));
    XT_EXPECT(t, strstr(xtest_file_text("/proc/net/raw"), ":0011 7F000001:0000 01 ") != NULL);
    struct sockaddr un = { .sa_family = AF_UNSPEC };
    // Connecting to AF_UNSPEC dissolves the association. The socket was never bound explicitly, so
    // its local address is dropped as well.
    XT_EXPECT_OK(t, connect(fd, &un, sizeof(un)));
    XT_EXPECT(t, strstr(xtest_file_text("/proc/net/raw"), ":0011 ") == NULL);
    close(fd);
}

// Each case brings lo up itself and opens its own sockets, so none depends on another having run
// before it.
XTEST_SUITE(raw, XTEST_CASE(raw_header_included), XTEST_CASE(raw_icmp_filter), XTEST_CASE(raw_family),
            XTEST_CASE(raw_message_size), XTEST_CASE(raw_ioctls_bind_proc));
