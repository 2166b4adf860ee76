// Netlink from user space: port ids and binding, unicast across
// namespaces, the message walk, options and credentials; routing
// netlink's link requests, dumps and their errors; generic netlink's
// controller; device events on protocol 15.
#define _GNU_SOURCE
#include <xtest.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "netlink_util.h"

// Checks netlink from user space in four suites: socket behaviour, routing link requests, the
// generic controller and device events. A typical case opens a socket with nl_bound, builds a
// request in an nl_req, sends it, and judges the answer by nl_ack or by walking the reply's
// messages and attributes. This counter numbers the requests: link_req and the direct nl_init
// calls of the later suites raise it first, so the first request built carries 101 and its answer
// is matched by that number. Some cases lean on kernel state left by others: autobind_order on
// ports not yet handed out, second_dump_busy on the dummies of dump_two_reads.
static unsigned seq = 100;

// Port ids.

// The first case of the boot: the rover has not moved yet.
static void autobind_order(struct xtest *t) {
    int fd[3];
    for (int i = 0; i < 3; i++) {
        fd[i] = nl_bound(NETLINK_ROUTE, 0);
        XT_ASSERT(t, fd[i] >= 0);
    }
    // The first autobound socket takes the process id as its port. While it stays open the next
    // ones are given ports counting down from -4097, hence the casts: the port is unsigned, and
    // -4097 is 0xffffefff.
    XT_EXPECT_EQ(t, nl_portid(fd[0]), getpid());
    XT_EXPECT_EQ(t, (int)nl_portid(fd[1]), -4097);
    XT_EXPECT_EQ(t, (int)nl_portid(fd[2]), -4098);
    // A taken port, and a bound socket asking for another.
    int other = nl_socket(NETLINK_ROUTE);
    // This is the port fd[0] still holds, so the bind collides. The refusal leaves the socket
    // unbound, which is why the bind to 0x5000 after it can succeed.
    struct sockaddr_nl a = { AF_NETLINK, 0, (unsigned)getpid(), 0 };
    XT_EXPECT_ERRNO(t, bind(other, (struct sockaddr *)&a, sizeof(a)), EADDRINUSE);
    a.nl_pid = 0x5000;
    XT_EXPECT_OK(t, bind(other, (struct sockaddr *)&a, sizeof(a)));
    // Once bound, a socket keeps its port: a different one is refused, while the bind after this
    // one, naming the port it already has, succeeds.
    a.nl_pid = 0x5001;
    XT_EXPECT_ERRNO(t, bind(other, (struct sockaddr *)&a, sizeof(a)), EINVAL);
    a.nl_pid = 0x5000;
    XT_EXPECT_OK(t, bind(other, (struct sockaddr *)&a, sizeof(a)));
    a.nl_family = 2;
    XT_EXPECT_ERRNO(t, bind(other, (struct sockaddr *)&a, sizeof(a)), EINVAL);
    close(other);
    for (int i = 0; i < 3; i++)
        close(fd[i]);
    // Unknown protocols and types.
    XT_EXPECT_ERRNO(t, socket(AF_NETLINK, SOCK_RAW, 7), EPROTONOSUPPORT);
    // Linux numbers netlink protocols 0 to 31, so 32 is the first number past the range, while 7
    // lies inside it with nobody serving it.
    XT_EXPECT_ERRNO(t, socket(AF_NETLINK, SOCK_RAW, 32), EPROTONOSUPPORT);
    XT_EXPECT_ERRNO(t, socket(AF_NETLINK, SOCK_STREAM, 0), ESOCKTNOSUPPORT);
}

// The socket has to stay open while the text is read, or it would have no row. The row is found by
// the process id, so this relies on the autobind having given that id: another generic socket held
// open by this process would take it first.
static void proc_net_netlink(struct xtest *t) {
    int fd = nl_bound(NETLINK_GENERIC, 0);
    XT_ASSERT(t, fd >= 0);
    const char *text = xtest_file_text("/proc/net/netlink");
    static const char header[] =
        "sk       Eth Pid    Groups   Rmem     Wmem     Dump     Locks     Drops\n";
    // The terminator is left out of the length, so this compares a prefix and the rows may follow.
    XT_EXPECT(t, strncmp(text, header, sizeof(header) - 1) == 0);
    char line[64];
    // The port is left-justified in six columns, as in the kernel's own rows: process 42 gives "
    // 16  42     00000000 ".
    snprintf(line, sizeof(line), " 16  %-6d 00000000 ", getpid());
    XT_EXPECT(t, strstr(text, line) != NULL);
    // The kernel sockets of protocols 0, 15 and 16.
    XT_EXPECT(t, strstr(text, " 0   0      00000000 ") != NULL);
    XT_EXPECT(t, strstr(text, " 15  0      00000000 ") != NULL);
    close(fd);
}

// Runs in a child of unicast_namespaces, so the parent keeps its own namespace. The task changes
// VRF before the netlink socket is opened, because a socket belongs to the namespace its creator
// is in at that moment; opened earlier, it would reach port 0x6000 and the refusal would not come.
static void vrf_child_send(struct xtest *t) {
    int vrf = 2;
    int s = socket(XS_AF_TEST, SOCK_DGRAM, 0);
    XT_ASSERT(t, setsockopt(s, SOL_SOCKET, XS_SO_TASKVRF, &vrf, sizeof(vrf)) == 0);
    close(s);
    int fd = nl_bound(NETLINK_ROUTE, 0);
    XT_ASSERT(t, fd >= 0);
    struct sockaddr_nl to = { AF_NETLINK, 0, 0x6000, 0 };
    XT_EXPECT_ERRNO(t, sendto(fd, "x", 1, 0, (struct sockaddr *)&to, sizeof(to)), ECONNREFUSED);
    close(fd);
}

static void unicast_namespaces(struct xtest *t) {
    int rx = nl_socket(NETLINK_ROUTE);
    struct sockaddr_nl a = { AF_NETLINK, 0, 0x6000, 0 };
    XT_ASSERT(t, bind(rx, (struct sockaddr *)&a, sizeof(a)) == 0);
    int tx = nl_bound(NETLINK_ROUTE, 0);
    // Port 0x6001 is bound by nobody, so a unicast to it is refused at the send rather than
    // dropped silently.
    struct sockaddr_nl none = { AF_NETLINK, 0, 0x6001, 0 };
    XT_EXPECT_ERRNO(t, sendto(tx, "x", 1, 0, (struct sockaddr *)&none, sizeof(none)), ECONNREFUSED);
    XT_EXPECT_EQ(t, sendto(tx, "hello", 5, 0, (struct sockaddr *)&a, sizeof(a)), 5);
    // The same port from the namespace of VRF 2 is nobody.
    xtest_in_child(t, vrf_child_send);
    char buf[16];
    struct sockaddr_nl from;
    socklen_t fl = sizeof(from);
    // Five bytes means "hello" came first. The EAGAIN that follows shows that neither the child's
    // byte nor the one sent to 0x6001 was queued here.
    XT_EXPECT_EQ(t, recvfrom(rx, buf, sizeof(buf), MSG_DONTWAIT, (struct sockaddr *)&from, &fl), 5);
    XT_EXPECT_EQ(t, from.nl_pid, nl_portid(tx));
    XT_EXPECT_ERRNO(t, recv(rx, buf, sizeof(buf), MSG_DONTWAIT), EAGAIN);
    close(rx);
    close(tx);
}

// A no-op asking for an acknowledgement, then 15 bytes that cannot hold a
// header: one acknowledgement only.
static void walk_ignores_tail(struct xtest *t) {
    int fd = nl_bound(NETLINK_ROUTE, 0);
    unsigned char buf[16 + 15];
    memset(buf, 0x5a, sizeof(buf));
    struct nlmsghdr h = { 16, NLMSG_NOOP, NLM_F_REQUEST | NLM_F_ACK, 7, 0 };
    memcpy(buf, &h, sizeof(h));
    XT_EXPECT_EQ(t, nl_send(fd, buf, sizeof(buf)), (int)sizeof(buf));
    unsigned char rep[256];
    ssize_t n = recv(fd, rep, sizeof(rep), MSG_DONTWAIT);
    // The acknowledgement is 36 bytes: its own 16-byte header, the 4-byte error, and the 16-byte
    // header of the request echoed back.
    XT_EXPECT_EQ(t, n, 36);
    struct nlmsghdr *r = (struct nlmsghdr *)rep;
    XT_EXPECT_EQ(t, r->nlmsg_type, NLMSG_ERROR);
    XT_EXPECT_EQ(t, r->nlmsg_seq, 7);
    XT_EXPECT_EQ(t, ((struct nlmsgerr *)NLMSG_DATA_(r))->error, 0);
    XT_EXPECT_ERRNO(t, recv(fd, rep, sizeof(rep), MSG_DONTWAIT), EAGAIN);
    // A length below the header, or past the buffer, ends the walk quietly.
    h.nlmsg_len = 12;
    XT_EXPECT_EQ(t, nl_send(fd, &h, sizeof(h)), 16);
    // This header claims 64 bytes where 16 are sent; the one before claimed 12, less than a
    // header. Both still carry NLM_F_ACK, so the empty queue afterwards shows that neither was
    // taken as a message, although the sends report all 16 bytes.
    h.nlmsg_len = 64;
    XT_EXPECT_EQ(t, nl_send(fd, &h, sizeof(h)), 16);
    XT_EXPECT_ERRNO(t, recv(fd, rep, sizeof(rep), MSG_DONTWAIT), EAGAIN);
    close(fd);
}

static void socket_options(struct xtest *t) {
    int fd = nl_bound(NETLINK_ROUTE, 0);
    int one = 1, v = 7;
    socklen_t len = sizeof(v);
    XT_EXPECT_OK(t, getsockopt(fd, SOL_NETLINK, NETLINK_PKTINFO, &v, &len));
    XT_EXPECT_EQ(t, v, 0);
    XT_EXPECT_OK(t, setsockopt(fd, SOL_NETLINK, NETLINK_PKTINFO, &one, sizeof(one)));
    // The length is both input and output, so it is set again before each get; the kernel has
    // written its own answer into it.
    len = 4;
    XT_EXPECT_OK(t, getsockopt(fd, SOL_NETLINK, NETLINK_PKTINFO, &v, &len));
    XT_EXPECT_EQ(t, v, 1);
    XT_EXPECT_EQ(t, len, 4);
    // Three bytes cannot hold an int, so the get is refused instead of giving a cut value.
    len = 3;
    XT_EXPECT_ERRNO(t, getsockopt(fd, SOL_NETLINK, NETLINK_PKTINFO, &v, &len), EINVAL);
    len = 4;
    // Membership can be set but not read back, so a get reports an unknown option. The set below
    // names a level other than SOL_NETLINK and fails the same way.
    XT_EXPECT_ERRNO(t, getsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &v, &len), ENOPROTOOPT);
    XT_EXPECT_ERRNO(t, setsockopt(fd, 271, NETLINK_PKTINFO, &one, sizeof(one)), ENOPROTOOPT);
    // Groups are numbered from 1 here, so 0 is no group, and 33 is expected to lie past the last
    // one of this protocol.
    int g = 0;
    XT_EXPECT_ERRNO(t, setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &g, 4), EINVAL);
    g = 33;
    XT_EXPECT_ERRNO(t, setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &g, 4), EINVAL);
    g = 1;
    XT_EXPECT_OK(t, setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &g, 4));
    struct sockaddr_nl a;
    len = sizeof(a);
    XT_EXPECT_OK(t, getsockname(fd, (struct sockaddr *)&a, &len));
    // The option takes a group number while the address shows a bit mask: group n is bit n - 1, so
    // group 1 reads as 1. The address is 12 bytes: family and padding of 2 each, then port and
    // mask of 4 each.
    XT_EXPECT_EQ(t, a.nl_groups, 1);
    XT_EXPECT_EQ(t, len, 12);
    XT_EXPECT_OK(t, setsockopt(fd, SOL_NETLINK, NETLINK_DROP_MEMBERSHIP, &g, 4));
    len = sizeof(a);
    XT_EXPECT_OK(t, getsockname(fd, (struct sockaddr *)&a, &len));
    XT_EXPECT_EQ(t, a.nl_groups, 0);
    close(fd);
}

// A message between user sockets carries the sender's identity.
static void sender_credentials(struct xtest *t) {
    int rx = nl_bound(NETLINK_GENERIC, 0), tx = nl_bound(NETLINK_GENERIC, 0);
    int one = 1;
    // Credentials are handed to a reader who asked for them; without this option the recvmsg below
    // would return no control message.
    XT_ASSERT(t, setsockopt(rx, SOL_SOCKET, SO_PASSCRED, &one, sizeof(one)) == 0);
    struct sockaddr_nl to = { AF_NETLINK, 0, nl_portid(rx), 0 };
    XT_EXPECT_EQ(t, sendto(tx, "abc", 3, 0, (struct sockaddr *)&to, sizeof(to)), 3);
    char buf[8];
    // The union gives the byte buffer the alignment of a cmsghdr, which the CMSG macros need.
    union {
        struct cmsghdr c;
        char space[64];
    } ctl;
    struct iovec iov = { buf, sizeof(buf) };
    struct msghdr m = { 0 };
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = &ctl;
    m.msg_controllen = sizeof(ctl);
    XT_EXPECT_EQ(t, recvmsg(rx, &m, MSG_DONTWAIT), 3);
    struct cmsghdr *c = CMSG_FIRSTHDR(&m);
    XT_ASSERT(t, c != NULL);
    XT_EXPECT_EQ(t, c->cmsg_level, SOL_SOCKET);
    XT_EXPECT_EQ(t, c->cmsg_type, SCM_CREDENTIALS);
    struct ucred uc;
    memcpy(&uc, CMSG_DATA(c), sizeof(uc));
    XT_EXPECT_EQ(t, uc.pid, getpid());
    XT_EXPECT_EQ(t, uc.uid, 0);
    // A send's control data goes through the control-message code:
    // descriptors pass between Unix sockets only.
    struct iovec siov = { "abc", 3 };
    struct msghdr sm = { 0 };
    sm.msg_name = &to;
    sm.msg_namelen = sizeof(to);
    sm.msg_iov = &siov;
    sm.msg_iovlen = 1;
    sm.msg_control = &ctl;
    // CMSG_SPACE counts the trailing padding and CMSG_LEN does not: for one int that is 24 and 20
    // bytes on a 64-bit build. The control length has to be set before CMSG_FIRSTHDR, which gives
    // NULL when it is too small for a header.
    sm.msg_controllen = CMSG_SPACE(sizeof(int));
    // The buffer still holds the credentials received above, so it is cleared before another
    // control message is built in it.
    memset(&ctl, 0, sizeof(ctl));
    c = CMSG_FIRSTHDR(&sm);
    c->cmsg_len = CMSG_LEN(sizeof(int));
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    memcpy(CMSG_DATA(c), &rx, sizeof(int));
    XT_EXPECT_ERRNO(t, sendmsg(tx, &sm, 0), EINVAL);
    // The refused send carried the same three bytes as the good one, so an empty queue shows that
    // nothing of it was delivered.
    XT_EXPECT_ERRNO(t, recv(rx, buf, sizeof(buf), MSG_DONTWAIT), EAGAIN);
    // The sender's own identity named in its control data is what arrives.
    struct ucred own = { getpid(), getuid(), getgid() };
    memset(&ctl, 0, sizeof(ctl));
    sm.msg_controllen = CMSG_SPACE(sizeof(own));
    c = CMSG_FIRSTHDR(&sm);
    c->cmsg_len = CMSG_LEN(sizeof(own));
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_CREDENTIALS;
    memcpy(CMSG_DATA(c), &own, sizeof(own));
    XT_EXPECT_EQ(t, sendmsg(tx, &sm, 0), 3);
    // The first recvmsg replaced this length with what it had used, so the full size is restored.
    // Sharing ctl with the send is fine because sendmsg has already taken its control data.
    m.msg_controllen = sizeof(ctl);
    XT_EXPECT_EQ(t, recvmsg(rx, &m, MSG_DONTWAIT), 3);
    c = CMSG_FIRSTHDR(&m);
    XT_ASSERT(t, c != NULL && c->cmsg_type == SCM_CREDENTIALS);
    memcpy(&uc, CMSG_DATA(c), sizeof(uc));
    XT_EXPECT_EQ(t, uc.pid, getpid());
    XT_EXPECT_EQ(t, uc.gid, getgid());
    close(rx);
    close(tx);
}

// A listener over its receive buffer: its next read, a peek or not,
// reports the overrun once, then the queued message is read, peeked
// first; once the queue is empty the group reaches it again.
static void overrun_reported(struct xtest *t) {
    // The second argument is a mask, so 1u << 1 joins group 2. The sender joins nothing, and the
    // messages below name the same bit with port 0.
    int rx = nl_bound(NETLINK_ROUTE, 1u << 1), tx = nl_bound(NETLINK_ROUTE, 0);
    XT_ASSERT(t, rx >= 0 && tx >= 0);
    // The kernel raises a request for 0 to its minimum buffer size, so a few small messages still
    // fit but not all eight.
    int small = 0;
    XT_ASSERT(t, setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)) == 0);
    struct sockaddr_nl to = { AF_NETLINK, 0, 0, 1u << 1 };
    for (int i = 0; i < 8; i++)
        XT_EXPECT_EQ(t, sendto(tx, "abc", 3, 0, (struct sockaddr *)&to, sizeof(to)), 3);
    char buf[8] = "";
    // Each of the eight sends reported success, so the loss shows on the reader's side alone. A
    // peek is enough to use up the error: the next peek already gives data.
    XT_EXPECT_ERRNO(t, recv(rx, buf, sizeof(buf), MSG_DONTWAIT | MSG_PEEK), ENOBUFS);
    XT_EXPECT_EQ(t, recv(rx, buf, sizeof(buf), MSG_DONTWAIT | MSG_PEEK), 3);
    int queued = 0;
    // The loop ends on the first failed read, so errno is still that read's when it is checked
    // next.
    while (recv(rx, buf, sizeof(buf), MSG_DONTWAIT) == 3 && memcmp(buf, "abc", 3) == 0)
        queued++;
    XT_EXPECT_EQ(t, errno, EAGAIN);
    // At least one message was queued, and at most seven, since the overrun above means that one
    // of the eight was lost.
    XT_EXPECT(t, queued >= 1 && queued < 8);
    XT_EXPECT_EQ(t, sendto(tx, "def", 3, 0, (struct sockaddr *)&to, sizeof(to)), 3);
    XT_EXPECT_EQ(t, recv(rx, buf, sizeof(buf), MSG_DONTWAIT), 3);
    XT_EXPECT(t, memcmp(buf, "def", 3) == 0);
    close(rx);
    close(tx);
}

// A unicast to a receiver over its receive buffer: refused at once
// without a wait, after the send timeout with one (the receiver looked up
// again after the wait), with no overrun for the reader, whose queue is
// whole; once read, the receiver takes the next.
static void unicast_full_receiver(struct xtest *t) {
    int rx = nl_bound(NETLINK_ROUTE, 0), tx = nl_bound(NETLINK_ROUTE, 0);
    XT_ASSERT(t, rx >= 0 && tx >= 0);
    int small = 0;
    XT_ASSERT(t, setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)) == 0);
    struct sockaddr_nl to = { AF_NETLINK, 0, nl_portid(rx), 0 };
    int sent = 0;
    // The bound of 64 ends the loop even if the receiver never fills. The errno check after it has
    // meaning only if the last send failed, which the sent < 64 check confirms.
    while (sent < 64 && sendto(tx, "abc", 3, MSG_DONTWAIT, (struct sockaddr *)&to, sizeof(to)) == 3)
        sent++;
    XT_EXPECT_EQ(t, errno, EAGAIN);
    XT_EXPECT(t, sent >= 1 && sent < 64);
    // That is 20 milliseconds. The send after it leaves out MSG_DONTWAIT, so it waits for room and
    // gives up with the same EAGAIN.
    struct timeval tv = { 0, 20000 };
    XT_ASSERT(t, setsockopt(tx, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == 0);
    XT_EXPECT_ERRNO(t, sendto(tx, "abc", 3, 0, (struct sockaddr *)&to, sizeof(to)), EAGAIN);
    char buf[8];
    // Exactly the accepted messages are read, with no ENOBUFS ahead of them, and then the queue is
    // empty: the sends that were refused left nothing behind, unlike a lost group message in
    // overrun_reported.
    for (int i = 0; i < sent; i++)
        XT_EXPECT_EQ(t, recv(rx, buf, sizeof(buf), MSG_DONTWAIT), 3);
    XT_EXPECT_ERRNO(t, recv(rx, buf, sizeof(buf), MSG_DONTWAIT), EAGAIN);
    XT_EXPECT_EQ(t, sendto(tx, "def", 3, 0, (struct sockaddr *)&to, sizeof(to)), 3);
    XT_EXPECT_EQ(t, recv(rx, buf, sizeof(buf), MSG_DONTWAIT), 3);
    XT_EXPECT(t, memcmp(buf, "def", 3) == 0);
    close(rx);
    close(tx);
}

// Keep autobind_order first. A case that autobinds two sockets of one protocol at once, as
// sender_credentials does, can use up the negative ports it expects.
XTEST_SUITE(netlink_socket, XTEST_CASE(autobind_order), XTEST_CASE(proc_net_netlink),
            XTEST_CASE(unicast_namespaces), XTEST_CASE(walk_ignores_tail),
            XTEST_CASE(socket_options), XTEST_CASE(sender_credentials),
            XTEST_CASE(overrun_reported), XTEST_CASE(unicast_full_receiver));

// Routing netlink.

static void *link_req(struct nl_req *r, int type, int flags, int index) {
    // Returns the ifinfomsg inside r, so a caller can still fill in fields such as the family or
    // flags before sending. Index 0 means no index: the device is then named by an IFLA_IFNAME
    // attribute added afterwards.
    struct ifinfomsg *ifm = nl_init(r, type, flags, ++seq, sizeof(*ifm));
    ifm->ifi_index = index;
    return ifm;
}

// A new dummy named name: the acknowledgement's error.
static int dummy_add(int fd, const char *name, int extra_flags) {
    struct nl_req r;
    link_req(&r, RTM_NEWLINK, NLM_F_ACK | NLM_F_CREATE | extra_flags, 0);
    // A null name leaves the attribute out, and the kernel picks a name itself.
    if (name)
        nl_attr_str(&r, IFLA_IFNAME, name);
    // The kind sits inside a nested attribute, which has to be closed before the send so that its
    // length covers what was added to it.
    struct nlattr *li = nl_nest(&r, IFLA_LINKINFO);
    nl_attr_str(&r, IFLA_INFO_KIND, "dummy");
    nl_nest_end(&r, li);
    nl_send_req(fd, &r);
    return nl_ack(fd, r.h.nlmsg_seq);
}

// Selects the device by name alone and returns the acknowledgement's error: 0 when it was deleted,
// -EOPNOTSUPP for a device without a link kind such as lo, -EPERM for a caller without privilege.
static int link_del(int fd, const char *name) {
    struct nl_req r;
    link_req(&r, RTM_DELLINK, NLM_F_ACK, 0);
    nl_attr_str(&r, IFLA_IFNAME, name);
    nl_send_req(fd, &r);
    return nl_ack(fd, r.h.nlmsg_seq);
}

// The device's link message by name into buf: its ifinfomsg, or none.
static struct ifinfomsg *link_get(int fd, const char *name, unsigned char *buf, size_t size,
                                  int *err) {
    struct nl_req r;
    // No acknowledgement is asked for, so the answer is one message, either the link or an error,
    // and nothing is left queued for the next request on this socket.
    link_req(&r, RTM_GETLINK, 0, 0);
    nl_attr_str(&r, IFLA_IFNAME, name);
    nl_send_req(fd, &r);
    ssize_t n = recv(fd, buf, size, 0);
    *err = 0;
    // A failed or short read gives NULL with err 0, as does an unexpected message type below.
    // Callers that expect a refusal therefore test err as well as the pointer.
    if (n < (ssize_t)sizeof(struct nlmsghdr))
        return NULL;
    struct nlmsghdr *h = (struct nlmsghdr *)buf;
    if (h->nlmsg_type == NLMSG_ERROR) {
        *err = ((struct nlmsgerr *)NLMSG_DATA_(h))->error;
        return NULL;
    }
    // The result points into the caller's buffer, so it is valid until that buffer is read into
    // again.
    return h->nlmsg_type == RTM_NEWLINK ? (struct ifinfomsg *)NLMSG_DATA_(h) : NULL;
}

static void getlink_answers(struct xtest *t) {
    int fd = nl_bound(NETLINK_ROUTE, 0);
    unsigned char buf[NL_BUF];
    int err;
    struct ifinfomsg *ifm = link_get(fd, "lo", buf, sizeof(buf), &err);
    XT_ASSERT(t, ifm != NULL);
    struct nlmsghdr *h = (struct nlmsghdr *)buf;
    XT_EXPECT_EQ(t, h->nlmsg_pid, nl_portid(fd));
    // link_get made one request and nothing was built since, so the counter still holds that
    // request's number.
    XT_EXPECT_EQ(t, h->nlmsg_seq, seq);
    XT_EXPECT_EQ(t, ifm->ifi_type, 772);
    XT_EXPECT(t, ifm->ifi_flags & 0x8);
    struct nlattr *a = nl_find(h, sizeof(*ifm), IFLA_IFNAME);
    XT_ASSERT(t, a != NULL);
    XT_EXPECT_STREQ(t, (char *)nl_data(a), "lo");
    XT_EXPECT(t, nl_find(h, sizeof(*ifm), IFLA_MTU) != NULL);
    a = nl_find(h, sizeof(*ifm), IFLA_STATS);
    // The length of 96 is the 4-byte attribute header and 23 counters of 4 bytes. The device map
    // below is 32 bytes after its header, 36 in all.
    XT_EXPECT(t, a && a->nla_len == 4 + 23 * 4);
    a = nl_find(h, sizeof(*ifm), IFLA_MAP);
    XT_EXPECT(t, a && a->nla_len == 4 + 32);
    // By index, as the answer gave it.
    int index = ifm->ifi_index;
    struct nl_req r;
    link_req(&r, RTM_GETLINK, 0, index);
    nl_send_req(fd, &r);
    // This read overwrites buf, which ifm points into; the index to compare with was copied out
    // beforehand.
    XT_EXPECT(t, recv(fd, buf, sizeof(buf), 0) > 0 && ((struct nlmsghdr *)buf)->nlmsg_type == RTM_NEWLINK &&
                     ((struct ifinfomsg *)NLMSG_DATA_(buf))->ifi_index == index);
    XT_EXPECT(t, link_get(fd, "nosuch0", buf, sizeof(buf), &err) == NULL && err == -ENODEV);
    // Without a name: neither index, a negative one, one nobody has.
    static const struct {
        int index, err;
    } bad[] = { { 0, -EINVAL }, { -3, -EINVAL }, { 99999, -ENODEV } };
    for (size_t i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
        link_req(&r, RTM_GETLINK, NLM_F_ACK, bad[i].index);
        nl_send_req(fd, &r);
        XT_EXPECT_EQ(t, nl_ack(fd, r.h.nlmsg_seq), bad[i].err);
    }
    close(fd);
}

// Shared by two cases: dump_two_reads creates nld0 to nld29 and leaves them, second_dump_busy
// needs them to keep its dump unfinished and then deletes them. There must be enough devices for
// the link messages to fill at least two parts.
#define DUMP_DUMMIES 30

// Every device of the namespace once, over several reads.
static void dump_two_reads(struct xtest *t) {
    int fd = nl_bound(NETLINK_ROUTE, 0);
    char name[16];
    for (int i = 0; i < DUMP_DUMMIES; i++) {
        snprintf(name, sizeof(name), "nld%d", i);
        // NLM_F_EXCL makes a device left from elsewhere an error, where a plain create would
        // accept the existing one.
        XT_ASSERT(t, dummy_add(fd, name, NLM_F_EXCL) == 0);
    }
    int devices = 0;
    const char *dev = xtest_file_text("/proc/net/dev");
    // Counts the newlines of /proc/net/dev, one for each line. Two of the lines are headings, so
    // 34 newlines stand for 32 devices.
    for (const char *p = dev; (p = strchr(p, '\n')); p++)
        devices++;
    devices -= 2;
    struct nl_req r;
    link_req(&r, RTM_GETLINK, NLM_F_DUMP, 0);
    nl_send_req(fd, &r);
    // seen is indexed by interface index, which the assertion in the loop keeps between 1 and 255.
    int seen[256] = { 0 }, total = 0, reads = 0, done = 0;
    static unsigned char buf[16384];
    while (!done && reads < 20) {
        // No wait is needed: the send starts the dump and each read makes room for the next part,
        // so something is queued until the end message has been read.
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        XT_ASSERT(t, n > 0);
        reads++;
        nl_for_each_msg(h, buf, n) {
            XT_EXPECT_EQ(t, h->nlmsg_seq, r.h.nlmsg_seq);
            if (h->nlmsg_type == NLMSG_DONE) {
                done = 1;
                break;
            }
            XT_EXPECT_EQ(t, h->nlmsg_type, RTM_NEWLINK);
            XT_EXPECT(t, h->nlmsg_flags & NLM_F_MULTI);
            int idx = ((struct ifinfomsg *)NLMSG_DATA_(h))->ifi_index;
            XT_ASSERT(t, idx > 0 && idx < 256);
            seen[idx]++;
            total++;
        }
    }
    XT_EXPECT(t, done);
    XT_EXPECT(t, reads >= 3); // two parts at least, then the end
    // The total matching the device count, together with no index seen twice, means that each
    // device was given exactly once.
    XT_EXPECT_EQ(t, total, devices);
    for (int i = 0; i < 256; i++)
        XT_EXPECT(t, seen[i] <= 1);
    close(fd);
}

// A dump still running: a second one is refused with an acknowledgement.
static void second_dump_busy(struct xtest *t) {
    int fd = nl_bound(NETLINK_ROUTE, 0);
    struct nl_req r;
    link_req(&r, RTM_GETLINK, NLM_F_DUMP, 0);
    nl_send_req(fd, &r);
    // The number is saved because r is built again for the second request, and the end of the
    // first dump has to be told by it.
    unsigned first = r.h.nlmsg_seq;
    link_req(&r, RTM_GETLINK, NLM_F_DUMP | NLM_F_ACK, 0);
    nl_send_req(fd, &r);
    // Nothing has been read yet, so the first dump still has parts to build and its socket is
    // busy. That holds because the 30 dummies make the list too long for one part.
    XT_EXPECT_EQ(t, nl_ack(fd, r.h.nlmsg_seq), -EBUSY);
    // The first goes on to its end.
    static unsigned char buf[16384];
    int done = 0;
    for (int reads = 0; !done && reads < 20; reads++) {
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n <= 0)
            break;
        // The end counts only with the first request's number, so a dump started by the second
        // request could not pass for it.
        nl_for_each_msg(h, buf, n) if (h->nlmsg_type == NLMSG_DONE && h->nlmsg_seq == first) done = 1;
    }
    XT_EXPECT(t, done);
    char name[16];
    // Removes the devices that dump_two_reads created.
    for (int i = 0; i < DUMP_DUMMIES; i++) {
        snprintf(name, sizeof(name), "nld%d", i);
        XT_EXPECT_EQ(t, link_del(fd, name), 0);
    }
    close(fd);
}

#define GONE_DUMMIES 40
// How many dummies are deleted after the first read, starting just behind the last one it listed.
// With 40 dummies the first part may end at nlg14 at the latest, since 14 + 25 is 39, the last
// number there is.
#define GONE_RUN 25

// Devices deleted between the reads of a dump, among them the one a step
// would go on from: the parts built after it neither repeat a device nor
// give a deleted one.
static void dump_devices_gone(struct xtest *t) {
    // The deletions go through a second socket, so their acknowledgements do not mix with the
    // parts of the dump.
    int fd = nl_bound(NETLINK_ROUTE, 0), ctl = nl_bound(NETLINK_ROUTE, 0);
    char name[16];
    for (int i = 0; i < GONE_DUMMIES; i++) {
        snprintf(name, sizeof(name), "nlg%d", i);
        XT_ASSERT(t, dummy_add(ctl, name, NLM_F_EXCL) == 0);
    }
    struct nl_req r;
    link_req(&r, RTM_GETLINK, NLM_F_DUMP, 0);
    nl_send_req(fd, &r);
    int seen[256] = { 0 }, gone[GONE_DUMMIES] = { 0 }, reads = 0, done = 0, last = -1;
    static unsigned char buf[16384];
    while (!done && reads < 20) {
        ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        XT_ASSERT(t, n > 0);
        reads++;
        nl_for_each_msg(h, buf, n) {
            if (h->nlmsg_type == NLMSG_DONE) {
                done = 1;
                break;
            }
            int idx = ((struct ifinfomsg *)NLMSG_DATA_(h))->ifi_index;
            XT_ASSERT(t, idx > 0 && idx < 256);
            seen[idx]++;
            struct nlattr *a = nl_find(h, sizeof(struct ifinfomsg), IFLA_IFNAME);
            int k;
            XT_ASSERT(t, a != NULL);
            // Other devices, such as lo, do not match the pattern and count only towards the
            // duplicate check.
            if (sscanf((char *)nl_data(a), "nlg%d", &k) == 1) {
                // During the first read this follows the names as they come and ends on the last
                // dummy listed; later reads leave it alone. It stays -1 if the first part held
                // none, which the assertion below catches.
                last = reads == 1 ? k : last;
                // Part 2 may have been built before the deletions.
                XT_EXPECT(t, reads < 3 || !gone[k]);
            }
        }
        if (reads == 1) {
            // If the first part ends at nlg9, nlg10 to nlg34 are deleted here, before the second
            // read. The second part may still name some of them, but from the third read on none
            // may appear.
            XT_ASSERT(t, last >= 0 && last + GONE_RUN < GONE_DUMMIES);
            for (int k = last + 1; k <= last + GONE_RUN; k++) {
                snprintf(name, sizeof(name), "nlg%d", k);
                XT_ASSERT(t, link_del(ctl, name) == 0);
                gone[k] = 1;
            }
        }
    }
    XT_EXPECT(t, done);
    XT_EXPECT(t, reads >= 3);
    for (int i = 0; i < 256; i++)
        XT_EXPECT(t, seen[i] <= 1);
    // Deletes the 15 dummies that the run left in place.
    for (int k = 0; k < GONE_DUMMIES; k++) {
        snprintf(name, sizeof(name), "nlg%d", k);
        if (!gone[k])
            XT_EXPECT_EQ(t, link_del(ctl, name), 0);
    }
    close(ctl);
    close(fd);
}

static void add_and_delete(struct xtest *t) {
    int fd = nl_bound(NETLINK_ROUTE, 0);
    XT_EXPECT_EQ(t, dummy_add(fd, "nlt0", NLM_F_EXCL), 0);
    unsigned char buf[NL_BUF];
    int err;
    struct ifinfomsg *ifm = link_get(fd, "nlt0", buf, sizeof(buf), &err);
    XT_ASSERT(t, ifm != NULL);
    // The kind is found in two steps, since it is nested: IFLA_LINKINFO in the message, then
    // IFLA_INFO_KIND inside that.
    struct nlattr *li = nl_find((struct nlmsghdr *)buf, sizeof(*ifm), IFLA_LINKINFO);
    XT_ASSERT(t, li != NULL);
    struct nlattr *kind = nl_find_in(li, IFLA_INFO_KIND);
    XT_EXPECT(t, kind && strcmp((char *)nl_data(kind), "dummy") == 0);
    // Without a name the kind's pattern names it.
    XT_EXPECT_EQ(t, dummy_add(fd, NULL, 0), 0);
    // The name comes out as dummy1 because dummy0 exists already; unprivileged_child relies on
    // that device too.
    XT_EXPECT(t, link_get(fd, "dummy1", buf, sizeof(buf), &err) != NULL);
    XT_EXPECT_EQ(t, link_del(fd, "dummy1"), 0);
    XT_EXPECT_EQ(t, link_del(fd, "nlt0"), 0);
    XT_EXPECT(t, link_get(fd, "nlt0", buf, sizeof(buf), &err) == NULL && err == -ENODEV);
    // A device without a link kind is not deleted.
    XT_EXPECT_EQ(t, link_del(fd, "lo"), -EOPNOTSUPP);
    close(fd);
}

// What each malformed or refused request is answered with.
struct bad_case {
    // Put into t->row while the case runs, so that a failed check can be told by its row.
    const char *name;
    // The negative errno expected in the acknowledgement. The value 1 is a marker for a request
    // that is ignored: it is neither an errno nor the 0 such a request is really answered with.
    int err;
    void (*build)(struct nl_req *r);
};

static void bad_type_84(struct nl_req *r) { link_req(r, 84, NLM_F_ACK, 0); }
static void bad_family_37(struct nl_req *r) {
    ((struct ifinfomsg *)link_req(r, RTM_GETLINK, NLM_F_ACK, 0))->ifi_family = 37;
}
// lo exists, so no create flag is needed to reach the conflict; NLM_F_EXCL alone turns the request
// into -EEXIST.
static void bad_new_excl(struct nl_req *r) {
    link_req(r, RTM_NEWLINK, NLM_F_ACK | NLM_F_EXCL, 0);
    nl_attr_str(r, IFLA_IFNAME, "lo");
}
static void bad_new_nocreate(struct nl_req *r) {
    link_req(r, RTM_NEWLINK, NLM_F_ACK, 0);
    nl_attr_str(r, IFLA_IFNAME, "nosuch1");
}
// A name holds 15 characters and a terminator. These 16 are added as raw bytes, without a
// terminator.
static void bad_name_16(struct nl_req *r) {
    link_req(r, RTM_GETLINK, NLM_F_ACK, 0);
    nl_attr(r, IFLA_IFNAME, "abcdefghijklmnop", 16);
}
// An Ethernet address takes 6 bytes and this one has 5. The rest of the request is valid, and
// bad_requests later checks that no nlbad0 was created.
static void bad_dummy_addr(struct nl_req *r) {
    link_req(r, RTM_NEWLINK, NLM_F_ACK | NLM_F_CREATE, 0);
    nl_attr_str(r, IFLA_IFNAME, "nlbad0");
    nl_attr(r, IFLA_ADDRESS, "\x02\x00\x00\x00\x01", 5);
    struct nlattr *li = nl_nest(r, IFLA_LINKINFO);
    nl_attr_str(r, IFLA_INFO_KIND, "dummy");
    nl_nest_end(r, li);
}
// The attribute lengths 0, 3 and past the message.
static void bad_attr_len(struct nl_req *r, int len) {
    link_req(r, RTM_SETLINK, NLM_F_ACK, 0);
    nl_attr_str(r, IFLA_IFNAME, "lo");
    // The attribute is first added whole, which makes the message 48 bytes, and then only its own
    // length field is changed. Lengths 0 and 3 are less than the 4-byte attribute header, and 200
    // runs past the message's end.
    struct nlattr *a = nl_attr(r, IFLA_MTU, "\0\0\x05\xdc", 4);
    a->nla_len = (unsigned short)len;
}
static void bad_attr_len0(struct nl_req *r) { bad_attr_len(r, 0); }
static void bad_attr_len3(struct nl_req *r) { bad_attr_len(r, 3); }
static void bad_attr_long(struct nl_req *r) { bad_attr_len(r, 200); }
static void bad_attr_type(struct nl_req *r) {
    link_req(r, RTM_GETLINK, NLM_F_ACK, 0);
    nl_attr_str(r, IFLA_IFNAME, "lo");
    nl_attr_u32(r, 26, 1);
}
// The 16-byte header and 8 bytes of payload make 24, where a link message needs 32.
static void bad_short_link(struct nl_req *r) {
    nl_init(r, RTM_GETLINK, NLM_F_ACK, ++seq, 8);
}
static void bad_no_family(struct nl_req *r) { nl_init(r, RTM_GETLINK, NLM_F_ACK, ++seq, 0); }
static void bad_kind(struct nl_req *r) {
    link_req(r, RTM_NEWLINK, NLM_F_ACK | NLM_F_CREATE, 0);
    struct nlattr *li = nl_nest(r, IFLA_LINKINFO);
    nl_attr_str(r, IFLA_INFO_KIND, "nosuchkind");
    nl_nest_end(r, li);
}
// Valid but for the index: a new device may not ask for one here.
static void bad_new_index(struct nl_req *r) {
    link_req(r, RTM_NEWLINK, NLM_F_ACK | NLM_F_CREATE, 999);
    struct nlattr *li = nl_nest(r, IFLA_LINKINFO);
    nl_attr_str(r, IFLA_INFO_KIND, "dummy");
    nl_nest_end(r, li);
}

static const struct bad_case bad_cases[] = {
    { "type 84", -EOPNOTSUPP, bad_type_84 },
    { "family 37", -EAFNOSUPPORT, bad_family_37 },
    { "new existing exclusive", -EEXIST, bad_new_excl },
    { "new missing without create", -ENODEV, bad_new_nocreate },
    { "16-character name", -ERANGE, bad_name_16 },
    { "5-byte dummy address", -EINVAL, bad_dummy_addr },
    { "attribute length 0", -EINVAL, bad_attr_len0 },
    { "attribute length 3", -EINVAL, bad_attr_len3 },
    { "attribute past the message", -EINVAL, bad_attr_long },
    { "attribute type 26", -EINVAL, bad_attr_type },
    { "link message of 24 bytes", -EINVAL, bad_short_link },
    { "header only", 1, bad_no_family }, // ignored: no family byte
    { "unknown kind", -EOPNOTSUPP, bad_kind },
    { "new with an index", -EOPNOTSUPP, bad_new_index },
};

static void bad_requests(struct xtest *t) {
    int fd = nl_bound(NETLINK_ROUTE, 0);
    for (unsigned i = 0; i < sizeof(bad_cases) / sizeof(bad_cases[0]); i++) {
        t->row = bad_cases[i].name;
        struct nl_req r;
        bad_cases[i].build(&r);
        // The send succeeds in full even for a request that is refused; the error comes in the
        // answer alone.
        XT_EXPECT_EQ(t, nl_send_req(fd, &r), (int)r.h.nlmsg_len);
        int err = nl_ack(fd, r.h.nlmsg_seq);
        if (bad_cases[i].err == 1) {
            // Ignored messages are acknowledged with 0 when asked.
            XT_EXPECT_EQ(t, err, 0);
        } else {
            XT_EXPECT_EQ(t, err, bad_cases[i].err);
        }
    }
    // Cleared so that the checks below are not reported under the last row's name.
    t->row = NULL;
    unsigned char buf[NL_BUF];
    int err;
    // The same socket still answers a plain request after all the refused ones.
    XT_EXPECT(t, link_get(fd, "lo", buf, sizeof(buf), &err) != NULL);
    XT_EXPECT(t, link_get(fd, "nlbad0", buf, sizeof(buf), &err) == NULL && err == -ENODEV);
    close(fd);
}

static void unprivileged_child(struct xtest *t) {
    // Root given up this way cannot be regained, so this runs in a child. The socket is opened
    // afterwards, so that it belongs to the unprivileged user from the start.
    XT_ASSERT(t, setuid(65534) == 0);
    int fd = nl_bound(NETLINK_ROUTE, 0);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_EQ(t, link_del(fd, "dummy0"), -EPERM);
    struct nl_req r;
    link_req(&r, RTM_SETLINK, NLM_F_ACK, 0);
    nl_attr_str(&r, IFLA_IFNAME, "dummy0");
    nl_attr_u32(&r, IFLA_MTU, 1400);
    nl_send_req(fd, &r);
    XT_EXPECT_EQ(t, nl_ack(fd, r.h.nlmsg_seq), -EPERM);
    unsigned char buf[NL_BUF];
    int err;
    // Reading a link needs no privilege, and finding dummy0 shows that the refused deletion did
    // not take place.
    XT_EXPECT(t, link_get(fd, "dummy0", buf, sizeof(buf), &err) != NULL);
    // Listening to link announcements needs no privilege; sending to a
    // group does.
    int g = 1;
    XT_EXPECT_OK(t, setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &g, 4));
    struct sockaddr_nl to = { AF_NETLINK, 0, 0, 1 };
    XT_EXPECT_ERRNO(t, sendto(fd, "x", 1, 0, (struct sockaddr *)&to, sizeof(to)), EPERM);
    close(fd);
}

static void unprivileged(struct xtest *t) { xtest_in_child(t, unprivileged_child); }

// The MTU is set, then the rename fails: the change stays and is reported.
static void committed_already(struct xtest *t) {
    int fd = nl_bound(NETLINK_ROUTE, 0);
    XT_ASSERT(t, dummy_add(fd, "nlmtu0", 0) == 0);
    unsigned char buf[NL_BUF];
    int err;
    struct ifinfomsg *ifm = link_get(fd, "nlmtu0", buf, sizeof(buf), &err);
    XT_ASSERT(t, ifm != NULL);
    struct nl_req r;
    link_req(&r, RTM_SETLINK, NLM_F_ACK, ifm->ifi_index);
    // Both changes travel in one request. The second one fails because a device name may not
    // contain a slash.
    nl_attr_u32(&r, IFLA_MTU, 1234);
    nl_attr_str(&r, IFLA_IFNAME, "bad/name");
    nl_send_req(fd, &r);
    XT_EXPECT_EQ(t, nl_ack(fd, r.h.nlmsg_seq), -EINVAL);
    // Looking the device up by its old name shows that the rename did not happen, while the MTU
    // below shows that the first change did.
    ifm = link_get(fd, "nlmtu0", buf, sizeof(buf), &err);
    XT_ASSERT(t, ifm != NULL);
    struct nlattr *mtu = nl_find((struct nlmsghdr *)buf, sizeof(*ifm), IFLA_MTU);
    XT_EXPECT(t, mtu && nl_u32(mtu) == 1234);
    XT_EXPECT_EQ(t, link_del(fd, "nlmtu0"), 0);
    close(fd);
}

// The attribute's bytes and its padding, which must be zero.
static int attr_is(const struct nlattr *a, const void *data, unsigned len) {
    const unsigned char *d = (const unsigned char *)nl_data(a);
    // An attribute's length counts its 4-byte header and its data but not the padding, so the
    // padding is checked apart.
    if (a->nla_len != 4 + len || memcmp(d, data, len))
        return 0;
    // Data of 6 bytes is padded to (6 + 3) & ~3 = 8, so bytes 6 and 7 are checked; for 16 bytes
    // the loop does not run.
    for (unsigned i = len; i < ((len + 3) & ~3u); i++)
        if (d[i])
            return 0;
    return 1;
}

// Names and addresses in a link message: a 15-character name whole, a
// short one left by a rename over a longer one without the old bytes in
// its padding, the Ethernet address and broadcast padded with zeroes, and
// the attribute after each intact.
static void names_and_padding(struct xtest *t) {
    int fd = nl_bound(NETLINK_ROUTE, 0);
    // With their terminators these take 16, 6, 5 and 3 bytes, which leaves 0, 2, 3 and 1 bytes of
    // padding. Each name is shorter than the one before, so old bytes left in the name's storage
    // would show in the padding.
    static const char *const names[] = { "nlpad0123456789", "nlpad", "nlpa", "ab" };
    unsigned char buf[NL_BUF];
    int err, index = 0;
    XT_ASSERT(t, dummy_add(fd, names[0], 0) == 0);
    for (unsigned i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
        // The first round looks at the name given at creation. Later rounds rename by the index
        // found in the round before, which a rename does not change.
        if (i) {
            struct nl_req r;
            link_req(&r, RTM_SETLINK, NLM_F_ACK, index);
            nl_attr_str(&r, IFLA_IFNAME, names[i]);
            nl_send_req(fd, &r);
            XT_ASSERT(t, nl_ack(fd, r.h.nlmsg_seq) == 0);
        }
        struct ifinfomsg *ifm = link_get(fd, names[i], buf, sizeof(buf), &err);
        XT_ASSERT(t, ifm != NULL);
        index = ifm->ifi_index;
        struct nlmsghdr *h = (struct nlmsghdr *)buf;
        struct nlattr *a = nl_find(h, sizeof(*ifm), IFLA_IFNAME);
        XT_EXPECT(t, a && attr_is(a, names[i], (unsigned)strlen(names[i]) + 1));
        // The next attribute starts at the length rounded up to 4: for "ab" the length is 7 and
        // the step is 8. The attribute expected there has a 4-byte value, 8 bytes with its header.
        struct nlattr *next = a ? (struct nlattr *)((char *)a + ((a->nla_len + 3) & ~3u)) : NULL;
        XT_EXPECT(t, next && next->nla_type == IFLA_TXQLEN && next->nla_len == 8);
        a = nl_find(h, sizeof(*ifm), IFLA_QDISC);
        // The name is compared with itself, so what is checked is that the length takes in the
        // terminator and that the padding is zero.
        XT_EXPECT(t, a && attr_is(a, nl_data(a), (unsigned)strlen((char *)nl_data(a)) + 1));
        static const unsigned char bcast[6] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };
        a = nl_find(h, sizeof(*ifm), IFLA_BROADCAST);
        XT_EXPECT(t, a && attr_is(a, bcast, 6));
        struct nlattr *addr = nl_find(h, sizeof(*ifm), IFLA_ADDRESS);
        XT_EXPECT(t, addr && addr->nla_len == 10 && attr_is(addr, nl_data(addr), 6));
        // The address attribute is 10 bytes long, 4 of header and 6 of data, so the next one
        // starts 12 bytes on.
        next = addr ? (struct nlattr *)((char *)addr + 12) : NULL;
        XT_EXPECT(t, next && next->nla_type == IFLA_BROADCAST);
    }
    // The device now goes by the last name in the table.
    XT_EXPECT_EQ(t, link_del(fd, "ab"), 0);
    close(fd);
}

// Attribute 23 is carried without a policy and never read: a set with it
// does not move by process, a new link with it stays in its namespace.
static void unchecked_attribute(struct xtest *t) {
    int fd = nl_bound(NETLINK_ROUTE, 0);
    struct nl_req r;
    link_req(&r, RTM_NEWLINK, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, 0);
    nl_attr_str(&r, IFLA_IFNAME, "nl23a");
    // If this attribute were acted on, the device could not simply appear in this socket's
    // namespace; the acknowledgement of 0 and the lookup below show that it was passed over.
    nl_attr_u32(&r, IFLA_NET_NS_PID, 99999);
    // Three bytes cannot hold a 4-byte integer, so a check on the size would refuse the request.
    nl_attr(&r, IFLA_UNCHECKED, "\xff\xff\xff", 3);
    struct nlattr *li = nl_nest(&r, IFLA_LINKINFO);
    nl_attr_str(&r, IFLA_INFO_KIND, "dummy");
    nl_nest_end(&r, li);
    nl_send_req(fd, &r);
    XT_EXPECT_EQ(t, nl_ack(fd, r.h.nlmsg_seq), 0);
    unsigned char buf[NL_BUF];
    int err;
    XT_EXPECT(t, link_get(fd, "nl23a", buf, sizeof(buf), &err) != NULL);
    link_req(&r, RTM_SETLINK, NLM_F_ACK, 0);
    nl_attr_str(&r, IFLA_IFNAME, "nl23a");
    // Here the attribute is empty and stands before the process id; in the creation above it had
    // three bytes and stood after it.
    nl_attr(&r, IFLA_UNCHECKED, 0, 0);
    nl_attr_u32(&r, IFLA_NET_NS_PID, 99999);
    nl_send_req(fd, &r);
    XT_EXPECT_EQ(t, nl_ack(fd, r.h.nlmsg_seq), 0);
    XT_EXPECT_EQ(t, link_del(fd, "nl23a"), 0);
    close(fd);
}

// Expects an acknowledgement of 0, which also comes for an id that no namespace has. Success
// therefore does not prove a move, and the caller has to look at the device or its events.
static void link_set_vrf(int fd, const char *name, unsigned vrf, struct xtest *t) {
    struct nl_req r;
    link_req(&r, RTM_SETLINK, NLM_F_ACK, 0);
    nl_attr_str(&r, IFLA_IFNAME, name);
    nl_attr_u32(&r, IFLA_VRF, vrf);
    nl_send_req(fd, &r);
    XT_EXPECT_EQ(t, nl_ack(fd, r.h.nlmsg_seq), 0);
}

// Attribute 20 moves a device into the namespace of VRF 2: index and
// name kept, the device down; the old namespace's listeners hear it go
// down and away.
static void vrf_move(struct xtest *t) {
    int fd = nl_bound(NETLINK_ROUTE, 0);
    XT_ASSERT(t, dummy_add(fd, "nlvrf0", 0) == 0);
    unsigned char buf[NL_BUF];
    int err;
    struct ifinfomsg *ifm = link_get(fd, "nlvrf0", buf, sizeof(buf), &err);
    XT_ASSERT(t, ifm != NULL);
    int index = ifm->ifi_index;
    struct nl_req r;
    ifm = link_req(&r, RTM_SETLINK, NLM_F_ACK, index);
    // ifi_change is the mask of flags to alter and ifi_flags their new values. The device is
    // brought up first, as one already down would have no change to announce when it moves.
    ifm->ifi_flags = ifm->ifi_change = 0x1;
    nl_send_req(fd, &r);
    XT_ASSERT(t, nl_ack(fd, r.h.nlmsg_seq) == 0);
    // The groups are a mask, so group n is bit n - 1. Opened after the device was brought up, this
    // socket does not have that announcement in its queue.
    int mon = nl_bound(NETLINK_ROUTE, 1 << (RTNLGRP_LINK - 1));
    XT_ASSERT(t, mon >= 0);
    link_set_vrf(fd, "nlvrf0", 2, t);
    int down = 0, gone = 0;
    static unsigned char ev[NL_BUF];
    ssize_t n;
    // The reads do not wait: the events have to be queued by the time link_set_vrf has read its
    // acknowledgement.
    while ((n = recv(mon, ev, sizeof(ev), MSG_DONTWAIT)) > 0) {
        nl_for_each_msg(h, ev, n) {
            struct ifinfomsg *e = NLMSG_DATA_(h);
            // Announcements of other devices on the same group are skipped.
            if (e->ifi_index != index)
                continue;
            if (h->nlmsg_type == RTM_NEWLINK && !(e->ifi_flags & 0x1))
                down++;
            if (h->nlmsg_type == RTM_DELLINK)
                gone++;
        }
    }
    XT_EXPECT(t, down >= 1);
    XT_EXPECT_EQ(t, gone, 1);
    // The VRF namespaces see each other's devices by name: same index, down.
    ifm = link_get(fd, "nlvrf0", buf, sizeof(buf), &err);
    XT_ASSERT(t, ifm != NULL);
    XT_EXPECT_EQ(t, ifm->ifi_index, index);
    XT_EXPECT_EQ(t, ifm->ifi_flags & 0x1, 0);
    // An id no namespace has changes nothing; back to VRF 0, then away.
    link_set_vrf(fd, "nlvrf0", 77, t);
    link_set_vrf(fd, "nlvrf0", 0, t);
    XT_EXPECT_EQ(t, link_del(fd, "nlvrf0"), 0);
    close(mon);
    close(fd);
}

// Keep second_dump_busy behind dump_two_reads: it uses the dummies made there and deletes them.
XTEST_SUITE(netlink_route, XTEST_CASE(getlink_answers), XTEST_CASE(vrf_move), XTEST_CASE(dump_two_reads),
            XTEST_CASE(second_dump_busy), XTEST_CASE(dump_devices_gone), XTEST_CASE(add_and_delete),
            XTEST_CASE(bad_requests),
            XTEST_CASE(unprivileged), XTEST_CASE(committed_already),
            XTEST_CASE(unchecked_attribute), XTEST_CASE(names_and_padding));

// Generic netlink's controller.

static int genl_get(int fd, int by_id, unsigned char *buf, size_t size) {
    // Asks for the controller's own family by id or by name and returns the length read, or -1.
    // The request also asks for an acknowledgement, which stays queued, so the caller has to read
    // it before sending the next request.
    struct nl_req r;
    struct genlmsghdr *g = nl_init(&r, GENL_ID_CTRL, NLM_F_ACK, ++seq, sizeof(*g));
    g->cmd = CTRL_CMD_GETFAMILY;
    g->version = 1;
    if (by_id) {
        unsigned short id = GENL_ID_CTRL;
        nl_attr(&r, CTRL_ATTR_FAMILY_ID, &id, 2);
    } else {
        nl_attr_str(&r, CTRL_ATTR_FAMILY_NAME, "nlctrl");
    }
    nl_send_req(fd, &r);
    return (int)recv(fd, buf, size, 0);
}

static void nlctrl_answers(struct xtest *t) {
    int fd = nl_bound(NETLINK_GENERIC, 0);
    unsigned char buf[NL_BUF];
    for (int by_id = 0; by_id < 2; by_id++) {
        t->row = by_id ? "by id" : "by name";
        XT_ASSERT(t, genl_get(fd, by_id, buf, sizeof(buf)) > 0);
        struct nlmsghdr *h = (struct nlmsghdr *)buf;
        XT_ASSERT(t, h->nlmsg_type == GENL_ID_CTRL);
        struct genlmsghdr *g = NLMSG_DATA_(h);
        XT_EXPECT_EQ(t, g->cmd, CTRL_CMD_NEWFAMILY);
        XT_EXPECT_EQ(t, g->version, 2);
        struct nlattr *a = nl_find(h, sizeof(*g), CTRL_ATTR_FAMILY_NAME);
        XT_EXPECT(t, a && strcmp((char *)nl_data(a), "nlctrl") == 0);
        a = nl_find(h, sizeof(*g), CTRL_ATTR_FAMILY_ID);
        XT_EXPECT(t, a && *(unsigned short *)nl_data(a) == 16);
        a = nl_find(h, sizeof(*g), CTRL_ATTR_VERSION);
        XT_EXPECT(t, a && nl_u32(a) == 2);
        a = nl_find(h, sizeof(*g), CTRL_ATTR_MAXATTR);
        XT_EXPECT(t, a && nl_u32(a) == 7);
        a = nl_find(h, sizeof(*g), CTRL_ATTR_HDRSIZE);
        XT_EXPECT(t, a && nl_u32(a) == 0);
        struct nlattr *ops = nl_find(h, sizeof(*g), CTRL_ATTR_OPS);
        XT_ASSERT(t, ops != NULL);
        // The entries of a nested list have their position as attribute type, counted from 1.
        // Finding 1 but not 2 means that the list has a single operation; the multicast groups
        // below are numbered the same way.
        struct nlattr *op = nl_find_in(ops, 1);
        XT_EXPECT(t, op && nl_find_in(op, CTRL_ATTR_OP_ID) &&
                         nl_u32(nl_find_in(op, CTRL_ATTR_OP_ID)) == 3);
        XT_EXPECT(t, nl_find_in(ops, 2) == NULL);
        struct nlattr *grps = nl_find(h, sizeof(*g), CTRL_ATTR_MCAST_GROUPS);
        XT_ASSERT(t, grps != NULL);
        struct nlattr *grp = nl_find_in(grps, 1);
        XT_ASSERT(t, grp != NULL);
        XT_EXPECT(t, nl_find_in(grp, CTRL_ATTR_MCAST_GRP_ID) &&
                         nl_u32(nl_find_in(grp, CTRL_ATTR_MCAST_GRP_ID)) == 16);
        struct nlattr *nm = nl_find_in(grp, CTRL_ATTR_MCAST_GRP_NAME);
        XT_EXPECT(t, nm && strcmp((char *)nl_data(nm), "notify") == 0);
        // The request asked for an acknowledgement too.
        XT_EXPECT_EQ(t, nl_ack(fd, seq), 0);
    }
    t->row = NULL;
    close(fd);
}

// The receive memory /proc/net/netlink shows for the socket bound to portid.
static long proc_rmem_of(unsigned portid) {
    const char *text = xtest_file_text("/proc/net/netlink");
    char key[32];
    // The port is printed signed, as the table shows it, so that the negative ports of autobound
    // sockets match too.
    snprintf(key, sizeof(key), " 16  %-6d ", (int)portid);
    const char *at = text ? strstr(text, key) : NULL;
    unsigned groups;
    long rmem;
    // After the port come the groups in hex and the receive memory in decimal. A missing row or
    // one that does not parse gives -1, which cannot be taken for an empty queue's 0.
    if (!at || sscanf(at + strlen(key), "%x %ld", &groups, &rmem) != 2)
        return -1;
    return rmem;
}

// The controller's answer is built in a 3680-byte packet: queued, it is
// charged at the size of what it holds.
static void nlctrl_answer_trimmed(struct xtest *t) {
    int fd = nl_bound(NETLINK_GENERIC, 0);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_EQ(t, proc_rmem_of(nl_portid(fd)), 0);
    struct nl_req r;
    // No acknowledgement is asked for, so the answer is the one packet charged to the socket.
    struct genlmsghdr *g = nl_init(&r, GENL_ID_CTRL, 0, ++seq, sizeof(*g));
    g->cmd = CTRL_CMD_GETFAMILY;
    g->version = 1;
    nl_attr_str(&r, CTRL_ATTR_FAMILY_NAME, "nlctrl");
    XT_ASSERT(t, nl_send_req(fd, &r) > 0);
    unsigned char buf[NL_BUF];
    // A peek leaves the answer queued; a plain read would take its charge away before the table is
    // looked at.
    int n = (int)recv(fd, buf, sizeof(buf), MSG_PEEK);
    XT_ASSERT(t, n > 0 && n < 1024);
    long rmem = proc_rmem_of(nl_portid(fd));
    // The charge covers at least the bytes of the answer and stays below 1840, half of the 3680
    // the packet was built with. Charged at its built size, it would fail this.
    XT_EXPECT(t, rmem >= n && rmem < 1840);
    close(fd);
}

static void nlctrl_errors(struct xtest *t) {
    int fd = nl_bound(NETLINK_GENERIC, 0);
    struct nl_req r;
    struct genlmsghdr *g = nl_init(&r, GENL_ID_CTRL, NLM_F_ACK, ++seq, sizeof(*g));
    g->cmd = CTRL_CMD_GETFAMILY;
    nl_attr_str(&r, CTRL_ATTR_FAMILY_NAME, "nosuch");
    nl_send_req(fd, &r);
    XT_EXPECT_EQ(t, nl_ack(fd, seq), -ENOENT);
    // The command is valid but names no family, neither by name nor by id.
    g = nl_init(&r, GENL_ID_CTRL, NLM_F_ACK, ++seq, sizeof(*g));
    g->cmd = CTRL_CMD_GETFAMILY;
    nl_send_req(fd, &r);
    XT_EXPECT_EQ(t, nl_ack(fd, seq), -EINVAL);
    g = nl_init(&r, GENL_ID_CTRL, NLM_F_ACK, ++seq, sizeof(*g));
    g->cmd = 9;
    nl_send_req(fd, &r);
    XT_EXPECT_EQ(t, nl_ack(fd, seq), -EOPNOTSUPP);
    // Two bytes of payload are less than the 4-byte generic header. The request after it has a
    // whole header but a type that no family has.
    nl_init(&r, GENL_ID_CTRL, NLM_F_ACK, ++seq, 2);
    nl_send_req(fd, &r);
    XT_EXPECT_EQ(t, nl_ack(fd, seq), -EINVAL);
    nl_init(&r, 500, NLM_F_ACK, ++seq, 4);
    nl_send_req(fd, &r);
    XT_EXPECT_EQ(t, nl_ack(fd, seq), -ENOENT);
    // A name without its terminator.
    g = nl_init(&r, GENL_ID_CTRL, NLM_F_ACK, ++seq, sizeof(*g));
    g->cmd = CTRL_CMD_GETFAMILY;
    // Six bytes are the letters alone; nl_attr_str would have added the terminator.
    nl_attr(&r, CTRL_ATTR_FAMILY_NAME, "nlctrl", 6);
    nl_send_req(fd, &r);
    XT_EXPECT_EQ(t, nl_ack(fd, seq), -EINVAL);
    close(fd);
}

static void nlctrl_dump(struct xtest *t) {
    int fd = nl_bound(NETLINK_GENERIC, 0);
    struct nl_req r;
    struct genlmsghdr *g = nl_init(&r, GENL_ID_CTRL, NLM_F_DUMP, ++seq, sizeof(*g));
    g->cmd = CTRL_CMD_GETFAMILY;
    nl_send_req(fd, &r);
    static unsigned char buf[NL_BUF];
    int families = 0, done = 0;
    // The end message may come with the families or in a read of its own, so reading goes on until
    // it is seen, at most 8 times.
    for (int reads = 0; !done && reads < 8; reads++) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        XT_ASSERT(t, n > 0);
        nl_for_each_msg(h, buf, n) {
            if (h->nlmsg_type == NLMSG_DONE)
                done = 1;
            else if (h->nlmsg_type == GENL_ID_CTRL)
                families++;
        }
    }
    XT_EXPECT(t, done);
    // The controller is expected to be the one family registered; another one in the kernel would
    // change this count.
    XT_EXPECT_EQ(t, families, 1);
    close(fd);
}

XTEST_SUITE(netlink_genl, XTEST_CASE(nlctrl_answers), XTEST_CASE(nlctrl_answer_trimmed), XTEST_CASE(nlctrl_errors),
            XTEST_CASE(nlctrl_dump));

// Device events on protocol 15: a new dummy's "add" and its removal.

static int uevent_find(int fd, const char *prefix, const char *name, char *out, size_t size) {
    // An empty queue costs a try and a millisecond, so the wait is about 0.2 seconds at the least
    // before -1 is returned. A message that does not match is dropped and takes a try as well.
    for (int tries = 0; tries < 200; tries++) {
        ssize_t n = recv(fd, out, size - 1, MSG_DONTWAIT);
        if (n < 0) {
            usleep(1000);
            continue;
        }
        // The read leaves one byte free for this terminator, which the string searches here and
        // the walk in uevent_var need.
        out[n] = 0;
        // A message is a row of texts, each with its own terminator. These calls stop at the first
        // one, such as "add@" and the path, so the name has to be in the path. The length is
        // returned because the variables lie behind that terminator.
        if (strncmp(out, prefix, strlen(prefix)) == 0 && strstr(out, name))
            return (int)n;
    }
    return -1;
}

// Whether the variable KEY=... is among the message's texts.
static const char *uevent_var(const char *msg, int len, const char *key) {
    // Steps from text to text by their terminators, up to len. The key is given with its "=", so
    // the result points at the value inside msg and stays valid until msg is filled again.
    for (const char *p = msg; p < msg + len; p += strlen(p) + 1)
        if (strncmp(p, key, strlen(key)) == 0)
            return p + strlen(key);
    return NULL;
}

static void uevent_add_remove(struct xtest *t) {
    // The listener is opened before the device is made, as an event sent while nobody listens is
    // not kept.
    int ev = nl_bound(NETLINK_KOBJECT_UEVENT, 1);
    XT_ASSERT(t, ev >= 0);
    int fd = nl_bound(NETLINK_ROUTE, 0);
    XT_ASSERT(t, dummy_add(fd, "nlue0", 0) == 0);
    char msg[2048];
    int n = uevent_find(ev, "add@", "nlue0", msg, sizeof(msg));
    XT_ASSERT(t, n > 0);
    XT_EXPECT(t, strstr(msg, "/net/nlue0") != NULL);
    XT_EXPECT_STREQ(t, uevent_var(msg, n, "ACTION="), "add");
    XT_EXPECT_STREQ(t, uevent_var(msg, n, "INTERFACE="), "nlue0");
    XT_EXPECT(t, uevent_var(msg, n, "IFINDEX=") && atoi(uevent_var(msg, n, "IFINDEX=")) > 0);
    XT_EXPECT(t, uevent_var(msg, n, "SEQNUM=") != NULL);
    XT_EXPECT_STREQ(t, uevent_var(msg, n, "SUBSYSTEM="), "net");
    XT_EXPECT_EQ(t, link_del(fd, "nlue0"), 0);
    // Any events still queued from the creation are passed over by the prefix, and msg is
    // overwritten.
    XT_EXPECT(t, uevent_find(ev, "remove@", "nlue0", msg, sizeof(msg)) > 0);
    close(fd);
    close(ev);
}

XTEST_SUITE(netlink_uevent, XTEST_CASE(uevent_add_remove));
