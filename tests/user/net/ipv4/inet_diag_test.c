// Socket diagnostics over netlink protocol 4 from user space, on TCP
// listeners: a dump of every listener (read in parts when it outgrows one
// read), the extension attributes, bytecode filters and the audit's
// refusals, one socket by its addresses and cookie, the request errors,
// and an unprivileged caller.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xtest.h>
#include <xumel/inet_diag-abi.h>
#include "../netlink_util.h"

// Requests are built with query, sent over a netlink socket opened by each case, and read back by
// dump or get_one, which match replies by sequence number. listener_dump must run first: it opens
// the 60 listeners on ports 7100 to 7159 and leaves them open, and extensions, bytecode,
// single_socket and unprivileged look for them. Negative results keep failures apart: small values
// are kernel errors, while -1000 and below come from the helpers here.
#define LISTENERS 60
#define BASE_PORT 7100

// Filled by open_listeners and not closed by any case, so the sockets last as long as the test
// process.
static int listeners[LISTENERS];

// Returns a socket listening on the loopback address, or -1 with nothing left open.
static int listen_on(unsigned port, int backlog) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (struct sockaddr *)&a, sizeof(a)) || listen(fd, backlog)) {
        close(fd);
        return -1;
    }
    return fd;
}

static void open_listeners(struct xtest *t) {
    for (int i = 0; i < LISTENERS; i++) {
        // Backlogs run from 3 to 7 in a cycle, so a record carrying another listener's figure is
        // likely to show. The one on port 7107 gets 3 + 7 % 5 = 5.
        listeners[i] = listen_on(BASE_PORT + i, 3 + i % 5);
        XT_ASSERT(t, listeners[i] >= 0);
    }
}

// states is a mask with one bit per TCP state number: 1u << 10 asks for listeners, 1u << 1 for
// established sockets, 1u << 6 for TIME-WAIT. The returned pointer lies inside r, so callers can
// fill in more fields until r is built anew.
static struct inetdiag_query *query(struct nl_req *r, int type, int flags, unsigned seq, unsigned states) {
    struct inetdiag_query *q = nl_init(r, type, flags, seq, sizeof(*q));
    q->family = AF_INET;
    q->states = states;
    return q;
}

// Every reply of a dump: the records into recs (at most max), their count,
// or a negative error from the dump's end or an error message; parts
// counts the reads.
static int dump(int fd, unsigned seq, struct inetdiag_sock_record *recs, int max, int *parts,
                unsigned *attrs) {
    static unsigned char buf[NL_BUF];
    int count = 0;
    *parts = 0;
    // A limit on reads, so that a dump whose end never comes gives -2000 instead of looping for
    // good.
    for (int reads = 0; reads < 200; reads++) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        // Moved below -1000 so that a failed read can't pass for an error number sent by the
        // kernel.
        if (n < 0)
            return -1000 - errno;
        ++*parts;
        nl_for_each_msg(h, buf, n) {
            // Replies to an earlier request on the same socket are skipped, which is why each
            // request on a socket needs its own sequence number.
            if (h->nlmsg_seq != seq)
                continue;
            if (h->nlmsg_type == NLMSG_DONE)
                return count;
            if (h->nlmsg_type == NLMSG_ERROR)
                return ((struct nlmsgerr *)NLMSG_DATA_(h))->error;
            // Records past max are counted but not stored. The result can therefore exceed the
            // array, and callers must bound their loops by both.
            if (count < max) {
                recs[count] = *(struct inetdiag_sock_record *)NLMSG_DATA_(h);
                if (attrs) {
                    unsigned bits = 0;
                    struct nlattr *a;
                    // Attribute lengths include the 4-byte header, so this wants exactly 16 bytes
                    // of payload.
                    if ((a = nl_find(h, sizeof(struct inetdiag_sock_record), INET_DIAG_MEMINFO)) &&
                        a->nla_len == 4 + 16)
                        bits |= 1;
                    // Wants 104 bytes of payload whose first byte is 10, the listen state.
                    if ((a = nl_find(h, sizeof(struct inetdiag_sock_record), INET_DIAG_INFO)) &&
                        a->nla_len == 4 + 104 && ((unsigned char *)nl_data(a))[0] == 10)
                        bits |= 2;
                    // The payload must be a non-empty attribute ending in its only zero byte. For
                    // a name of four letters nla_len is 9: the first four bytes hold no zero, and
                    // byte 9 - 5 = 4 is the terminator.
                    if ((a = nl_find(h, sizeof(struct inetdiag_sock_record), INET_DIAG_CONG)) &&
                        a->nla_len > 4 && !memchr(nl_data(a), 0, a->nla_len - 5) &&
                        ((char *)nl_data(a))[a->nla_len - 5] == 0)
                        bits |= 8;
                    attrs[count] = bits;
                }
            }
            count++;
        }
    }
    return -2000;
}

// Other programs may have listeners too; only ports 7100 to 7159 count as this test's.
static int ours(const struct inetdiag_sock_record *r) {
    unsigned port = ntohs(r->id.sport);
    return r->family == AF_INET && port >= BASE_PORT && port < BASE_PORT + LISTENERS;
}

static void listener_dump(struct xtest *t) {
    open_listeners(t);
    int fd = nl_socket(NETLINK_INET_DIAG);
    XT_ASSERT(t, fd >= 0);
    struct nl_req r;
    query(&r, TCPDIAG_GETSOCK, NLM_F_DUMP, 1, 1u << 10);
    // 16 bytes of netlink header and 60 of query; the same 76 is expected of each send without
    // attributes.
    XT_ASSERT(t, r.h.nlmsg_len == 76);
    XT_ASSERT(t, nl_send_req(fd, &r) == 76);
    // 16 places more than this test needs, for listeners that belong to others.
    static struct inetdiag_sock_record recs[LISTENERS + 16];
    int parts;
    int n = dump(fd, 1, recs, LISTENERS + 16, &parts, 0);
    XT_ASSERT(t, n >= LISTENERS);
    // 60 records of 88 bytes outgrow one part.
    XT_EXPECT(t, parts >= 2);
    int seen[LISTENERS] = {0};
    for (int i = 0; i < n && i < LISTENERS + 16; i++) {
        if (!ours(&recs[i]))
            continue;
        int k = ntohs(recs[i].id.sport) - BASE_PORT;
        // Counted rather than flagged, so that a listener listed twice, for instance where one
        // part ends and the next begins, fails as surely as a missing one.
        seen[k]++;
        XT_EXPECT_EQ(t, recs[i].state, 10);
        XT_EXPECT_EQ(t, recs[i].timer, 0);
        XT_EXPECT_EQ(t, recs[i].rqueue, 0);
        // For a listener this field reports the backlog given to listen, here worked out again
        // from the port.
        XT_EXPECT_EQ(t, recs[i].wqueue, 3 + k % 5);
        XT_EXPECT_EQ(t, recs[i].id.src[0], htonl(INADDR_LOOPBACK));
        XT_EXPECT_EQ(t, recs[i].id.dport, 0);
        XT_EXPECT(t, recs[i].inode != 0);
        XT_EXPECT_EQ(t, recs[i].uid, 0);
        // The second cookie word is zero for these sockets; single_socket relies on it when it
        // sends the cookie back.
        XT_EXPECT(t, recs[i].id.cookie[0] != 0 && recs[i].id.cookie[1] == 0);
    }
    for (int k = 0; k < LISTENERS; k++)
        XT_EXPECT_EQ(t, seen[k], 1);
    // A mask without listeners lists none of them.
    query(&r, TCPDIAG_GETSOCK, NLM_F_DUMP, 2, 1u << 1);
    XT_ASSERT(t, nl_send_req(fd, &r) == 76);
    // The count itself may be anything from zero up, since others may have established sockets;
    // only an error or one of our listeners is wrong.
    n = dump(fd, 2, recs, LISTENERS + 16, &parts, 0);
    XT_EXPECT(t, n >= 0);
    for (int i = 0; i < n && i < LISTENERS + 16; i++)
        XT_EXPECT(t, !ours(&recs[i]));
    close(fd);
}

static void extensions(struct xtest *t) {
    int fd = nl_socket(NETLINK_INET_DIAG);
    XT_ASSERT(t, fd >= 0);
    struct nl_req r;
    struct inetdiag_query *q = query(&r, TCPDIAG_GETSOCK, NLM_F_DUMP, 3, 1u << 10);
    q->ext = INET_DIAG_EXT_MEMINFO | INET_DIAG_EXT_INFO | INET_DIAG_EXT_CONG;
    // A source port in a dump request narrows the dump, so one record is expected although all 60
    // listeners match the state mask.
    q->id.sport = htons(BASE_PORT + 7);
    XT_ASSERT(t, nl_send_req(fd, &r) == 76);
    static struct inetdiag_sock_record recs[4];
    unsigned attrs[4];
    int parts;
    int n = dump(fd, 3, recs, 4, &parts, attrs);
    XT_ASSERT(t, n == 1);
    XT_EXPECT_EQ(t, ntohs(recs[0].id.sport), BASE_PORT + 7);
    // 1, 2 and 8 are the bits dump sets for the memory, information and congestion attributes, and
    // only when their size and contents pass its tests.
    XT_EXPECT_EQ(t, attrs[0], 1u | 2u | 8u);
    close(fd);
}

// An operation takes 4 bytes: the code, then the distances in bytes to go on a match and on a
// failure. A port comparison is followed by a second operation whose no field holds the port,
// hence the calls with code and yes both 0. memcpy is used because p need not be aligned.
static void put_op(unsigned char *p, int code, int yes, int no) {
    struct inetdiag_op op = { (unsigned char)code, (unsigned char)yes, (unsigned short)no };
    memcpy(p, &op, sizeof(op));
}

// A dump with bytecode bc of len bytes: the count of our listeners, or
// the error.
static int filtered(int fd, unsigned seq, const void *bc, int len, int *first_port) {
    // Returns -3000 when the send falls short, otherwise what dump reports. *first_port is set
    // only when the dump succeeds, to the first of our ports in dump order, or to 0 if none
    // passed.
    struct nl_req r;
    query(&r, TCPDIAG_GETSOCK, NLM_F_DUMP, seq, 1u << 10);
    nl_attr(&r, INET_DIAG_REQ_BYTECODE, bc, len);
    // Adding the attribute lengthened the message, so the expected size is read from the header
    // instead of being the fixed 76.
    if (nl_send_req(fd, &r) != (int)r.h.nlmsg_len)
        return -3000;
    static struct inetdiag_sock_record recs[LISTENERS + 16];
    int parts;
    int n = dump(fd, seq, recs, LISTENERS + 16, &parts, 0);
    if (n < 0)
        return n;
    int mine = 0;
    *first_port = 0;
    for (int i = 0; i < n && i < LISTENERS + 16; i++)
        if (ours(&recs[i])) {
            if (!mine)
                *first_port = ntohs(recs[i].id.sport);
            mine++;
        }
    return mine;
}

static void bytecode(struct xtest *t) {
    int fd = nl_socket(NETLINK_INET_DIAG);
    XT_ASSERT(t, fd >= 0);
    unsigned char bc[64];
    int first;
    // One no-op: everything passes.
    put_op(bc, INET_DIAG_BC_NOP, 4, 0);
    XT_EXPECT_EQ(t, filtered(fd, 10, bc, 4, &first), LISTENERS);
    // Local port >= BASE + 55: the last five. The run ends past the end on
    // a pass and 4 bytes further on a failure.
    put_op(bc, INET_DIAG_BC_S_GE, 8, 12);
    // Ports 7155 to 7159 pass. The code is 8 bytes long: 8 is its end, and 12 lies 4 bytes beyond
    // it, which rejects the socket.
    put_op(bc + 4, 0, 0, BASE_PORT + 55);
    XT_EXPECT_EQ(t, filtered(fd, 11, bc, 8, &first), 5);
    // Local port <= BASE + 2 (the local port, not the remote one).
    put_op(bc, INET_DIAG_BC_S_LE, 8, 12);
    put_op(bc + 4, 0, 0, BASE_PORT + 2);
    XT_EXPECT_EQ(t, filtered(fd, 12, bc, 8, &first), 3);
    XT_EXPECT_EQ(t, first, BASE_PORT);
    // Local end 127.0.0.0/8 on port BASE + 9.
    put_op(bc, INET_DIAG_BC_S_COND, 16, 20);
    struct inetdiag_host_cond cond = { AF_INET, 8, {0, 0}, BASE_PORT + 9 };
    memcpy(bc + 4, &cond, sizeof(cond));
    // The condition's prefix length of 8 means that only the first byte, 127, is compared. The
    // address goes in network order, while the port in the condition is in host order.
    unsigned net = htonl(0x7f000000);
    memcpy(bc + 12, &net, 4);
    XT_EXPECT_EQ(t, filtered(fd, 13, bc, 16, &first), 1);
    XT_EXPECT_EQ(t, first, BASE_PORT + 9);
    // Ports chosen by bind: none was automatic.
    put_op(bc, INET_DIAG_BC_AUTO, 4, 8);
    // open_listeners named each port in its bind call, so no listener matches.
    XT_EXPECT_EQ(t, filtered(fd, 14, bc, 4, &first), 0);

    // The audit's refusals.
    static const struct {
        int ops[4][3];
        int len;
    } bad[] = {
        { { { 0, 2, 0 } }, 4 },                          // yes 2
        { { { 0, 8, 0 } }, 4 },                          // yes past the end + 4
        { { { 9, 4, 8 } }, 4 },                          // unknown code
        { { { 1, 8, 6 }, { 0, 4, 0 } }, 8 },             // no not a multiple of 4
        { { { 1, 4, 0 }, { 0, 4, 0 } }, 8 },             // no below 4
        { { { 1, 12, 8 }, { 0, 0, 0 }, { 0, 4, 0 } }, 12 }, // no lands inside an operation
        { { { 2, 4, 8 } }, 4 },                          // operand past the attribute
        { { { 7, 4, 8 } }, 4 },                          // host condition past the attribute
        { { { 0, 4, 0 }, { 0, 4, 0 } }, 6 },             // length not whole operations
    };
    for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
        // Clears what the programs above left behind, so that each row is judged on its own bytes.
        memset(bc, 0, sizeof(bc));
        for (int k = 0; k < 4; k++)
            put_op(bc + 4 * k, bad[i].ops[k][0], bad[i].ops[k][1], bad[i].ops[k][2]);
        // The nine rows use sequence numbers 20 to 28, clear of 40 used below on the same socket.
        int got = filtered(fd, 20 + i, bc, bad[i].len, &first);
        if (got != -EINVAL)
            XT_FAIL(t, "bad bytecode %u: got %d", i, got);
    }
    // A host condition whose prefix needs more words than it carries.
    put_op(bc, INET_DIAG_BC_S_COND, 12, 16);
    // A prefix of 40 bits spans two address words, but the 12 bytes sent hold just the operation
    // and the 8-byte condition.
    struct inetdiag_host_cond wide = { AF_INET, 40, {0, 0}, -1 };
    memcpy(bc + 4, &wide, sizeof(wide));
    XT_EXPECT_EQ(t, filtered(fd, 40, bc, 12, &first), -EINVAL);
    close(fd);
}

static void request_errors(struct xtest *t) {
    int fd = nl_socket(NETLINK_INET_DIAG);
    XT_ASSERT(t, fd >= 0);
    struct nl_req r;
    // 76 bytes plus 4 that are no bytecode attribute.
    query(&r, TCPDIAG_GETSOCK, NLM_F_DUMP, 50, 1u << 10);
    // The length is raised after the request is built, so the message carries 4 bytes that no
    // attribute was written to.
    r.h.nlmsg_len += 4;
    XT_ASSERT(t, nl_send_req(fd, &r) == 80);
    XT_EXPECT_EQ(t, nl_ack(fd, 50), -EINVAL);
    // A body short of the query.
    nl_init(&r, TCPDIAG_GETSOCK, 0, 51, 56);
    XT_ASSERT(t, nl_send_req(fd, &r) > 0);
    XT_EXPECT_EQ(t, nl_ack(fd, 51), -EINVAL);
    // Type 19 has no handler; 24 is past the table.
    query(&r, 19, 0, 52, 0);
    XT_ASSERT(t, nl_send_req(fd, &r) > 0);
    XT_EXPECT_EQ(t, nl_ack(fd, 52), -ENOENT);
    // The two refusals differ: a type inside the table but without a handler gives ENOENT, one
    // beyond the table EINVAL.
    query(&r, 24, 0, 53, 0);
    XT_ASSERT(t, nl_send_req(fd, &r) > 0);
    XT_EXPECT_EQ(t, nl_ack(fd, 53), -EINVAL);
    // Family 3.
    struct inetdiag_query *q = query(&r, TCPDIAG_GETSOCK, 0, 54, 0);
    q->family = 3;
    XT_ASSERT(t, nl_send_req(fd, &r) > 0);
    XT_EXPECT_EQ(t, nl_ack(fd, 54), -EINVAL);
    close(fd);
}

// One listener by its addresses: any cookie, its own, a stale one.
static int get_one(int fd, unsigned seq, unsigned port, unsigned c0, unsigned c1,
                   struct inetdiag_sock_record *out) {
    // Without NLM_F_DUMP the query names a single socket. The result is 0 with the record in *out,
    // a negative kernel error, or one of the helper values: -3000 for a failed send, -1000 - errno
    // for a failed read, -2000 when eight reads bring no answer.
    struct nl_req r;
    struct inetdiag_query *q = query(&r, TCPDIAG_GETSOCK, 0, seq, 0);
    q->id.sport = htons(port);
    q->id.src[0] = htonl(INADDR_LOOPBACK);
    q->id.cookie[0] = c0;
    q->id.cookie[1] = c1;
    if (nl_send_req(fd, &r) != 76)
        return -3000;
    static unsigned char buf[NL_BUF];
    for (int tries = 0; tries < 8; tries++) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n < 0)
            return -1000 - errno;
        nl_for_each_msg(h, buf, n) {
            if (h->nlmsg_seq != seq)
                continue;
            if (h->nlmsg_type == NLMSG_ERROR)
                return ((struct nlmsgerr *)NLMSG_DATA_(h))->error;
            // The answer for one socket is a message by itself, without the multi-part flag that
            // dump records carry.
            if (h->nlmsg_type == TCPDIAG_GETSOCK && !(h->nlmsg_flags & NLM_F_MULTI)) {
                *out = *(struct inetdiag_sock_record *)NLMSG_DATA_(h);
                return 0;
            }
        }
    }
    return -2000;
}

static void single_socket(struct xtest *t) {
    int fd = nl_socket(NETLINK_INET_DIAG);
    XT_ASSERT(t, fd >= 0);
    struct inetdiag_sock_record rec, again;
    // The no-cookie value in both words asks for whichever socket has the address; its record
    // supplies the real cookie for the calls that follow.
    XT_ASSERT(t, get_one(fd, 60, BASE_PORT + 4, INET_DIAG_NOCOOKIE, INET_DIAG_NOCOOKIE, &rec) == 0);
    XT_EXPECT_EQ(t, ntohs(rec.id.sport), BASE_PORT + 4);
    XT_EXPECT_EQ(t, rec.state, 10);
    XT_EXPECT_EQ(t, rec.wqueue, 3 + 4 % 5);
    XT_EXPECT_EQ(t, get_one(fd, 61, BASE_PORT + 4, rec.id.cookie[0], 0, &again), 0);
    XT_EXPECT_EQ(t, again.id.cookie[0], rec.id.cookie[0]);
    // The address still matches here and in the next call, but one cookie word differs each time.
    // Both words must be compared for the two to fail.
    XT_EXPECT_EQ(t, get_one(fd, 62, BASE_PORT + 4, rec.id.cookie[0] + 4, 0, &again), -ESTALE);
    XT_EXPECT_EQ(t, get_one(fd, 63, BASE_PORT + 4, rec.id.cookie[0], 1, &again), -ESTALE);
    // No socket on the port.
    XT_EXPECT_EQ(t, get_one(fd, 64, BASE_PORT + LISTENERS, INET_DIAG_NOCOOKIE, INET_DIAG_NOCOOKIE, &again),
                 -ENOENT);
    close(fd);
}

// A loopback connection: both ends established in a dump, one found by
// its four addresses; after the client closes first, its TIME-WAIT socket
// with timer 3 and no queues.
static void connection(struct xtest *t) {
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    // lo up, through an interface request of the system's layout (this
    // program sees the project's headers, whose net/if.h is the kernel's).
    struct {
        char name[16];
        short flags;
        char pad[14];
    } ifr;
    memset(&ifr, 0, sizeof(ifr));
    strcpy(ifr.name, "lo");
    XT_ASSERT(t, u >= 0 && ioctl(u, SIOCGIFFLAGS, &ifr) == 0);
    // Bit 1 is the interface's up flag; the other flags are written back as they were read.
    ifr.flags |= 1;
    XT_ASSERT(t, ioctl(u, SIOCSIFFLAGS, &ifr) == 0);
    close(u);
    // Port 7400 lies outside 7100 to 7159, so ours never counts this listener.
    int l = listen_on(7400, 4);
    XT_ASSERT(t, l >= 0);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(7400);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    XT_ASSERT(t, c >= 0 && connect(c, (struct sockaddr *)&a, sizeof(a)) == 0);
    int s = accept(l, 0, 0);
    XT_ASSERT(t, s >= 0);
    struct sockaddr_in me;
    socklen_t len = sizeof(me);
    // connect chose the client's port, and the test needs it to find the connection's two ends in
    // the dumps.
    XT_ASSERT(t, getsockname(c, (struct sockaddr *)&me, &len) == 0);
    unsigned cport = ntohs(me.sin_port);
    int fd = nl_socket(NETLINK_INET_DIAG);
    XT_ASSERT(t, fd >= 0);
    struct nl_req r;
    query(&r, TCPDIAG_GETSOCK, NLM_F_DUMP, 80, 1u << 1);
    XT_ASSERT(t, nl_send_req(fd, &r) == 76);
    static struct inetdiag_sock_record recs[16];
    int parts;
    int n = dump(fd, 80, recs, 16, &parts, 0);
    int server = -1, client = -1;
    for (int i = 0; i < n && i < 16; i++) {
        // Both ends have the same loopback address, so only the order of the two ports tells them
        // apart: the server has 7400 as its source, the client as its destination.
        if (ntohs(recs[i].id.sport) == 7400 && ntohs(recs[i].id.dport) == cport)
            server = i;
        if (ntohs(recs[i].id.sport) == cport && ntohs(recs[i].id.dport) == 7400)
            client = i;
    }
    XT_ASSERT(t, server >= 0 && client >= 0);
    XT_EXPECT_EQ(t, recs[server].state, 1);
    XT_EXPECT_EQ(t, recs[client].state, 1);
    XT_EXPECT_EQ(t, recs[server].id.dst[0], htonl(INADDR_LOOPBACK));
    // The server's end by its addresses and cookie.
    struct inetdiag_query *q = query(&r, TCPDIAG_GETSOCK, 0, 81, 0);
    // Copies the whole identity, cookie included, from the dump's record, so this also checks that
    // a dump's answer can be sent back as a request.
    q->id = recs[server].id;
    XT_ASSERT(t, nl_send_req(fd, &r) == 76);
    static unsigned char buf[NL_BUF];
    ssize_t m = recv(fd, buf, sizeof(buf), 0);
    XT_ASSERT(t, m >= (ssize_t)(NLMSG_HDRLEN + sizeof(struct inetdiag_sock_record)));
    const struct nlmsghdr *h = (const struct nlmsghdr *)buf;
    XT_EXPECT_EQ(t, h->nlmsg_type, TCPDIAG_GETSOCK);
    // No flags at all: the reply isn't part of a multi-part answer.
    XT_EXPECT_EQ(t, h->nlmsg_flags, 0);
    const struct inetdiag_sock_record *one = NLMSG_DATA_(h);
    XT_EXPECT_EQ(t, one->id.cookie[0], q->id.cookie[0]);
    XT_EXPECT_EQ(t, one->state, 1);
    // The client closes first: TIME-WAIT.
    close(c);
    // TIME-WAIT falls to the side that closed first, and the server's close is needed for the
    // client's socket to reach it.
    close(s);
    int found = 0;
    // The closing exchange takes an unknown time, so this polls for up to 100 waits of 10 ms, each
    // dump under its own sequence number.
    for (int tries = 0; tries < 100 && !found; tries++) {
        usleep(10000);
        query(&r, TCPDIAG_GETSOCK, NLM_F_DUMP, 82 + (unsigned)tries, 1u << 6);
        XT_ASSERT(t, nl_send_req(fd, &r) == 76);
        n = dump(fd, 82 + (unsigned)tries, recs, 16, &parts, 0);
        for (int i = 0; i < n && i < 16; i++)
            if (ntohs(recs[i].id.sport) == cport && ntohs(recs[i].id.dport) == 7400) {
                found = 1;
                XT_EXPECT_EQ(t, recs[i].state, 6);
                XT_EXPECT_EQ(t, recs[i].timer, INET_DIAG_TIMER_TIMEWAIT);
                // The remaining time is in milliseconds, at most the 60 seconds that TIME-WAIT
                // lasts.
                XT_EXPECT(t, recs[i].expires > 0 && recs[i].expires <= 60000);
                XT_EXPECT(t, !recs[i].rqueue && !recs[i].wqueue && !recs[i].inode);
            }
    }
    XT_EXPECT(t, found);
    close(l);
    close(fd);
}

// Diagnostics need no privilege.
static void unprivileged(struct xtest *t) {
    // A child gives up its rights, since setuid to an ordinary user can't be undone and the parent
    // still has to run on as root.
    pid_t pid = fork();
    XT_ASSERT(t, pid >= 0);
    if (pid == 0) {
        if (setuid(1000))
            _exit(2);
        int fd = nl_socket(NETLINK_INET_DIAG);
        struct nl_req r;
        query(&r, TCPDIAG_GETSOCK, NLM_F_DUMP, 70, 1u << 10);
        if (fd < 0 || nl_send_req(fd, &r) != 76)
            _exit(3);
        static struct inetdiag_sock_record recs[LISTENERS + 16];
        int parts;
        // The listeners opened by listener_dump belong to root, so this also shows that the caller
        // sees other users' sockets. _exit skips the exit handlers and buffered output inherited
        // from the parent.
        _exit(dump(fd, 70, recs, LISTENERS + 16, &parts, 0) >= LISTENERS ? 0 : 4);
    }
    int status;
    XT_ASSERT(t, waitpid(pid, &status, 0) == pid);
    // The raw status is compared, so a child killed by a signal fails as well; exit code 3 would
    // appear as 768.
    XT_EXPECT_EQ(t, status, 0);
}

XTEST_SUITE(inet_diag, XTEST_CASE(listener_dump), XTEST_CASE(extensions), XTEST_CASE(bytecode),
            XTEST_CASE(request_errors), XTEST_CASE(single_socket), XTEST_CASE(connection),
            XTEST_CASE(unprivileged));
