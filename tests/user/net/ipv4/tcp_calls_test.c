// TCP sockets from user space before any connection: creation, binding
// and its refusals, listening and its backlog, poll, shutdown, the queue
// ioctls, the send and receive calls' refusals, and the SOL_TCP
// options with TCP_INFO.
#define _GNU_SOURCE
#include <xtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tcp_lo.h"

// Makes calls on TCP sockets that never get a peer and checks results, errno values and what can
// be read back. Small helpers create a socket, bind it to an address from lo_addr, read its port
// and get or set an integer option. A case often keeps using a socket after a refused call, so it
// also depends on the refusal leaving the socket as it was. Each case opens its own sockets, and
// the fixed ports differ from case to case.
static int tcp_socket(void) { return socket(AF_INET, SOCK_STREAM, 0); }

// The port is in host byte order. The result and errno are those of bind, so callers can check for
// a particular refusal.
static int bind_lo(int fd, unsigned port) {
    struct sockaddr_in a = lo_addr(port);
    return bind(fd, (struct sockaddr *)&a, sizeof(a));
}

// Gives the bound port in host byte order, or 0 if the call fails. An unbound socket also reads as
// 0, so 0 means no port either way.
static unsigned local_port(int fd) {
    struct sockaddr_in a;
    socklen_t len = sizeof(a);
    if (getsockname(fd, (struct sockaddr *)&a, &len))
        return 0;
    return ntohs(a.sin_port);
}

static void stream_sockets(struct xtest *t) {
    // Protocol 0 lets the family choose, which for a stream socket is TCP; naming it must work as
    // well.
    int a = tcp_socket(), b = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    XT_EXPECT(t, a >= 0);
    XT_EXPECT(t, b >= 0);
    int type = 0;
    socklen_t len = sizeof(type);
    XT_EXPECT_OK(t, getsockopt(a, SOL_SOCKET, SO_TYPE, &type, &len));
    XT_EXPECT_EQ(t, type, SOCK_STREAM);
    XT_EXPECT_ERRNO(t, socket(AF_INET, SOCK_STREAM, IPPROTO_UDP), EPROTONOSUPPORT);
    // The trailing space keeps a longer name such as TCPv6 from matching.
    XT_EXPECT(t, strstr(xtest_file_text("/proc/net/protocols"), "TCP ") != NULL);
    close(a);
    close(b);
}

// Must run in a child: root given up through setuid cannot be regained, and the parent's later
// checks would run without it. Ports 1023 and 1024 are the two sides of the limit, and the refused
// bind leaves the socket free for the second try.
static void bind_below_1024_unprivileged(struct xtest *t) {
    if (setuid(65534)) {
        XT_FAIL(t, "setuid");
        return;
    }
    int fd = tcp_socket();
    XT_EXPECT_ERRNO(t, bind_lo(fd, 1023), EACCES);
    XT_EXPECT_OK(t, bind_lo(fd, 1024));
    close(fd);
}

static void binding(struct xtest *t) {
    lo_up(t);
    xtest_in_child(t, bind_below_1024_unprivileged);
    int a = tcp_socket(), b = tcp_socket(), c = tcp_socket();
    XT_EXPECT_OK(t, bind_lo(a, 7001));
    // Port 7002 is free; the refusal comes from the socket already having a port.
    XT_EXPECT_ERRNO(t, bind_lo(a, 7002), EINVAL);
    XT_EXPECT_ERRNO(t, bind_lo(b, 7001), EADDRINUSE);
    struct sockaddr_in shortaddr = lo_addr(7003);
    // One byte less than the 16 of a sockaddr_in.
    XT_EXPECT_ERRNO(t, bind(b, (struct sockaddr *)&shortaddr, 15), EINVAL);
    // Port 0 takes one from the local range.
    XT_EXPECT_OK(t, bind_lo(c, 0));
    // The limits are read now instead of assumed, because the range is a setting that can be
    // changed.
    int low = 0, high = 0;
    FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
    XT_ASSERT(t, f && fscanf(f, "%d %d", &low, &high) == 2);
    fclose(f);
    unsigned p = local_port(c);
    XT_EXPECT(t, (int)p >= low && (int)p <= high);
    // Closing gives the port back.
    close(a);
    // The same socket was refused this port above. Nothing ever connected, so no connection in
    // TIME_WAIT holds it.
    XT_EXPECT_OK(t, bind_lo(b, 7001));
    close(b);
    close(c);
}

static void listening(struct xtest *t) {
    int fd = tcp_socket();
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_OK(t, bind_lo(fd, 7010));
    XT_EXPECT_OK(t, listen(fd, 4));
    // Again: only the backlog changes.
    XT_EXPECT_OK(t, listen(fd, 16));
    XT_EXPECT_EQ(t, local_port(fd), 7010u);
    int on = 0;
    socklen_t len = sizeof(on);
    XT_EXPECT_OK(t, getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len));
    XT_EXPECT_EQ(t, on, 1);
    struct pollfd pfd = { fd, POLLIN | POLLOUT, 0 };
    // A listener is readable only with a connection to accept and is not reported writable, so
    // nothing is ready; the zero timeout returns at once.
    XT_EXPECT_EQ(t, poll(&pfd, 1, 0), 0);
    int fl = fcntl(fd, F_GETFL);
    // Without this, accept on the empty queue would block and hang the test.
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
    XT_EXPECT_ERRNO(t, accept(fd, NULL, NULL), EAGAIN);
    int v;
    // The same two ioctls succeed with 0 on a socket that is not listening, as unconnected_calls
    // shows.
    XT_EXPECT_ERRNO(t, ioctl(fd, FIONREAD, &v), EINVAL);
    XT_EXPECT_ERRNO(t, ioctl(fd, TIOCOUTQ, &v), EINVAL);
    char c;
    XT_EXPECT_ERRNO(t, recv(fd, &c, 1, 0), ENOTCONN);
    // A listener with the port takes it from a second one.
    int other = tcp_socket();
    XT_EXPECT_ERRNO(t, bind_lo(other, 7010), EADDRINUSE);
    close(other);
    // Shutting the read side of a listener stops it.
    XT_EXPECT_OK(t, shutdown(fd, SHUT_RDWR));
    // getsockopt overwrites len, so it is set again before each reuse.
    len = sizeof(on);
    XT_EXPECT_OK(t, getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len));
    XT_EXPECT_EQ(t, on, 0);
    close(fd);
    // A datagram socket does not listen.
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    XT_EXPECT_ERRNO(t, listen(u, 1), EOPNOTSUPP);
    close(u);
}

static void unconnected_calls(struct xtest *t) {
    int fd = tcp_socket();
    XT_ASSERT(t, fd >= 0);
    struct pollfd pfd = { fd, POLLIN | POLLOUT, 0 };
    XT_EXPECT_EQ(t, poll(&pfd, 1, 0), 1);
    // POLLHUP was not asked for; poll reports it regardless.
    XT_EXPECT_EQ(t, pfd.revents, POLLOUT | POLLHUP);
    // Valid values are 0 to 2, so 3 and -1 lie just outside. They fail for the value itself, while
    // the valid SHUT_WR gets as far as the missing connection.
    XT_EXPECT_ERRNO(t, shutdown(fd, 3), EINVAL);
    XT_EXPECT_ERRNO(t, shutdown(fd, -1), EINVAL);
    XT_EXPECT_ERRNO(t, shutdown(fd, SHUT_WR), ENOTCONN);
    struct sockaddr_in a = lo_addr(7020);
    // Refused for the short length before any attempt to connect, so the socket is still
    // unconnected for the calls below.
    XT_EXPECT_ERRNO(t, connect(fd, (struct sockaddr *)&a, 15), EINVAL);
    struct sockaddr_in peer;
    socklen_t len = sizeof(peer);
    XT_EXPECT_ERRNO(t, getpeername(fd, (struct sockaddr *)&peer, &len), ENOTCONN);
    char buf[4] = "abc";
    // Without MSG_NOSIGNAL the broken pipe would also raise SIGPIPE, which kills the process by
    // default.
    XT_EXPECT_ERRNO(t, send(fd, buf, 3, MSG_NOSIGNAL), EPIPE);
    XT_EXPECT_ERRNO(t, recv(fd, buf, 3, MSG_DONTWAIT), ENOTCONN);
    XT_EXPECT_ERRNO(t, recv(fd, buf, 1, MSG_OOB), EINVAL);
    // The queue ioctls answer through the user pointer, or refuse a bad one.
    int v = -1;
    XT_EXPECT_OK(t, ioctl(fd, FIONREAD, &v));
    XT_EXPECT_EQ(t, v, 0);
    // Reset to -1 each time, so that a 0 proves the ioctl wrote it.
    v = -1;
    XT_EXPECT_OK(t, ioctl(fd, TIOCOUTQ, &v));
    XT_EXPECT_EQ(t, v, 0);
    v = -1;
    XT_EXPECT_OK(t, ioctl(fd, SIOCATMARK, &v));
    XT_EXPECT_EQ(t, v, 0);
    XT_EXPECT_ERRNO(t, ioctl(fd, FIONREAD, (void *)16), EFAULT);
    XT_EXPECT_ERRNO(t, ioctl(fd, TIOCOUTQ, (void *)0xc0000000), EFAULT);
    XT_EXPECT_ERRNO(t, ioctl(fd, SIOCATMARK, NULL), EFAULT);
    close(fd);
}

static int get_int(int fd, int opt, int *val) {
    socklen_t len = sizeof(*val);
    return getsockopt(fd, IPPROTO_TCP, opt, val, &len);
}

static int set_int(int fd, int opt, int val) { return setsockopt(fd, IPPROTO_TCP, opt, &val, sizeof(val)); }

static void options(struct xtest *t) {
    int fd = tcp_socket();
    XT_ASSERT(t, fd >= 0);
    // All rows act on one socket in order, so a refused row reads back what was there before:
    // TCP_KEEPIDLE stays at 7200 until 30 is accepted. An accepted value may read back changed.
    // TCP_DEFER_ACCEPT rounds up to a sum of doubling waits, 3, 3 + 6 = 9, 9 + 12 = 21, 21 + 24 =
    // 45, so 4 gives 9 and 22 gives 45.
    static const struct {
        // err is the errno expected from the set, or 0 for success; back is the value read
        // afterwards in both cases.
        int opt, val, err, back;
    } rows[] = {
        // Reads give the current MSS, the default until a connection.
        { TCP_MAXSEG, 87, EINVAL, 536 },
        { TCP_MAXSEG, 32768, EINVAL, 536 },
        { TCP_MAXSEG, 88, 0, 536 },
        { TCP_MAXSEG, 32767, 0, 536 },
        { TCP_NODELAY, 5, 0, 1 },
        { TCP_NODELAY, 0, 0, 0 },
        { TCP_CORK, 1, 0, 1 },
        { TCP_CORK, 0, 0, 0 },
        { TCP_KEEPIDLE, 0, EINVAL, 7200 },
        { TCP_KEEPIDLE, 32768, EINVAL, 7200 },
        { TCP_KEEPIDLE, 30, 0, 30 },
        { TCP_KEEPINTVL, 32767, 0, 32767 },
        { TCP_KEEPCNT, 128, EINVAL, 9 },
        { TCP_KEEPCNT, 127, 0, 127 },
        { TCP_SYNCNT, 0, EINVAL, 5 },
        { TCP_SYNCNT, 3, 0, 3 },
        { TCP_LINGER2, -5, 0, -1 },
        { TCP_LINGER2, 30, 0, 30 },
        { TCP_LINGER2, 61, 0, 60 },
        { TCP_DEFER_ACCEPT, 0, 0, 0 },
        { TCP_DEFER_ACCEPT, 1, 0, 3 },
        { TCP_DEFER_ACCEPT, 3, 0, 3 },
        { TCP_DEFER_ACCEPT, 4, 0, 9 },
        { TCP_DEFER_ACCEPT, 9, 0, 9 },
        { TCP_DEFER_ACCEPT, 10, 0, 21 },
        { TCP_DEFER_ACCEPT, 21, 0, 21 },
        { TCP_DEFER_ACCEPT, 22, 0, 45 },
        { TCP_WINDOW_CLAMP, 50, 0, 128 },
        { TCP_WINDOW_CLAMP, 4000, 0, 4000 },
        { TCP_WINDOW_CLAMP, 0, 0, 0 },
        { TCP_QUICKACK, 0, 0, 0 },
        { TCP_QUICKACK, 1, 0, 1 },
    };
    char name[32];
    for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        snprintf(name, sizeof(name), "option %d value %d", rows[i].opt, rows[i].val);
        t->row = name;
        if (rows[i].err)
            XT_EXPECT_ERRNO(t, set_int(fd, rows[i].opt, rows[i].val), rows[i].err);
        else
            XT_EXPECT_OK(t, set_int(fd, rows[i].opt, rows[i].val));
        // No row expects -2, so a read that leaves v untouched is caught.
        int v = -2;
        XT_EXPECT_OK(t, get_int(fd, rows[i].opt, &v));
        XT_EXPECT_EQ(t, v, rows[i].back);
    }
    // name is a local array, so the pointer must not outlive this function, and the checks below
    // belong to no row.
    t->row = NULL;
    // Short values, unknown options, TCP_INFO cannot be set.
    short s = 1;
    XT_EXPECT_ERRNO(t, setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &s, sizeof(s)), EINVAL);
    XT_EXPECT_ERRNO(t, set_int(fd, 99, 1), ENOPROTOOPT);
    XT_EXPECT_ERRNO(t, set_int(fd, TCP_INFO, 1), ENOPROTOOPT);
    int v;
    XT_EXPECT_ERRNO(t, get_int(fd, 99, &v), ENOPROTOOPT);
    XT_EXPECT_ERRNO(t, setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, (void *)16, sizeof(int)), EFAULT);
    // TCP_INFO: 104 bytes of a 200-byte buffer.
    unsigned char info[200];
    // The filler shows which bytes the call wrote: byte 7 must turn to 0, while byte 104, the
    // first past the structure, must stay 0xee.
    memset(info, 0xee, sizeof(info));
    socklen_t len = sizeof(info);
    XT_EXPECT_OK(t, getsockopt(fd, IPPROTO_TCP, TCP_INFO, info, &len));
    XT_EXPECT_EQ(t, len, 104u);
    XT_EXPECT_EQ(t, info[0], 7); // CLOSE
    XT_EXPECT_EQ(t, info[7], 0);
    XT_EXPECT_EQ(t, info[104], 0xee);
    // A smaller buffer is no error: the answer is cut to 8 bytes and len says so.
    len = 8;
    XT_EXPECT_OK(t, getsockopt(fd, IPPROTO_TCP, TCP_INFO, info, &len));
    XT_EXPECT_EQ(t, len, 8u);
    // The congestion control by name, at most 15 bytes of it.
    XT_EXPECT_ERRNO(t, setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, "nosuch", 6), ENOENT);
    XT_EXPECT_ERRNO(t, setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, "", 0), EINVAL);
    // The length of 4 decides what is read, so the letters after "reno" must be ignored.
    XT_EXPECT_OK(t, setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, "renoXXXXXXXXXXXXXXXX", 4));
    char cc[32] = { 0 };
    len = sizeof(cc);
    XT_EXPECT_OK(t, getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, cc, &len));
    // The name comes back as a fixed 16-byte field, whatever its own length and although the
    // buffer has 32.
    XT_EXPECT_EQ(t, len, 16u);
    XT_EXPECT_STREQ(t, cc, "reno");
    // Other levels go to IPv4's own options.
    int ttl = 33;
    XT_EXPECT_OK(t, setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl)));
    // Cleared first, so 33 can only come from the socket.
    ttl = 0;
    len = sizeof(ttl);
    XT_EXPECT_OK(t, getsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, &len));
    XT_EXPECT_EQ(t, ttl, 33);
    // TCP_INFO on a listener gives the accept queue's limit.
    XT_EXPECT_OK(t, bind_lo(fd, 7030));
    XT_EXPECT_OK(t, listen(fd, 5));
    len = sizeof(info);
    XT_EXPECT_OK(t, getsockopt(fd, IPPROTO_TCP, TCP_INFO, info, &len));
    XT_EXPECT_EQ(t, info[0], 10); // LISTEN
    // The limit is returned in the 32-bit field at bytes 28 to 31; in big-endian order its low
    // byte is the last.
    XT_EXPECT_EQ(t, info[31], 5);
    close(fd);
}

XTEST_SUITE(tcp_calls, XTEST_CASE(stream_sockets), XTEST_CASE(binding), XTEST_CASE(listening),
            XTEST_CASE(unconnected_calls), XTEST_CASE(options));
