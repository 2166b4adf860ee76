// IPv4 over routing netlink from a real socket: address dumps that take
// several reads, the address and route notifications of a change, bad
// requests refused, changes refused without the administration right,
// AF_INET sockets without socket types, and the route query (type 26)
// with the dump of cached routes.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xtest.h>
#include "../netlink_util.h"

// Checks the kernel's IPv4 routing netlink by sending real requests and reading what comes back.
// addr_request and set_dummy_up send one change each and wait for its acknowledgement, so a test
// can rely on the change once they return; route_query does the same for one route lookup. The
// tests work on the devices dummy0 and lo of the running system, so what one test adds it must
// remove for the next. IP puts the first octet in the top byte: IP(127, 0, 0, 1) is 0x7f000001.
#define IP(a, b, c, d) (((unsigned)(a) << 24) | ((unsigned)(b) << 16) | ((unsigned)(c) << 8) | (unsigned)(d))

// Raised before each request that uses it, so the first goes out as 1001 and afterwards seq is
// still the number whose acknowledgement is awaited. route_netlink_query numbers its own requests
// from 1 to 32, below this range, so the two series cannot collide on one socket.
static unsigned seq = 1000;

static int dummy_index(void) {
    char buf[16] = { 0 };
    int fd = open("/sys/class/net/dummy0/ifindex", O_RDONLY);
    if (fd < 0)
        return -1;
    // At most 15 of the 16 zeroed bytes are filled, so the text stays terminated. An empty or
    // failed read leaves "" and atoi gives 0, which the index > 0 checks in the tests refuse just
    // as they do the -1 above.
    read(fd, buf, sizeof(buf) - 1);
    close(fd);
    return atoi(buf);
}

// Adds or deletes one address, depending on type, and returns the kernel's verdict as nl_ack gives
// it: 0 when taken, otherwise a negative errno such as -EPERM. A failed send comes back in the
// same form, so callers compare against one kind of value.
static int addr_request(int fd, int type, int index, unsigned local, int plen) {
    struct nl_req r;
    struct ifaddrmsg *ifa = nl_init(&r, type, NLM_F_ACK | NLM_F_CREATE, ++seq, sizeof(*ifa));
    ifa->ifa_family = AF_INET;
    ifa->ifa_prefixlen = (unsigned char)plen;
    ifa->ifa_index = (unsigned)index;
    nl_attr_u32(&r, IFA_LOCAL, local);
    if (nl_send_req(fd, &r) < 0)
        return -errno;
    return nl_ack(fd, seq);
}

// The device of index up.
static void set_dummy_up(struct xtest *t, int fd, int index) {
    // Works for any index, not only dummy0: route_netlink_query also passes that of lo. No test
    // takes a device down again, so it stays up for the tests that follow.
    struct nl_req r;
    struct ifinfomsg *ifi = nl_init(&r, RTM_NEWLINK, NLM_F_ACK, ++seq, sizeof(*ifi));
    ifi->ifi_index = index;
    ifi->ifi_flags = 1;
    // The change mask limits the request to the one flag bit set above; the device's other flags
    // keep their values.
    ifi->ifi_change = 1;
    XT_ASSERT(t, nl_send_req(fd, &r) > 0);
    XT_ASSERT(t, nl_ack(fd, seq) == 0);
}

// 150 addresses come back over several reads, every message multi-part.
static void addr_dump_multi_read(struct xtest *t) {
    int fd = nl_bound(NETLINK_ROUTE, 0), index = dummy_index();
    XT_ASSERT(t, fd >= 0 && index > 0);
    for (int i = 0; i < 150; i++)
        XT_ASSERT(t, addr_request(fd, RTM_NEWADDR, index, IP(10, 70, i, 1), 24) == 0);
    struct nl_req r;
    struct ifaddrmsg *ifa = nl_init(&r, RTM_GETADDR, NLM_F_DUMP, ++seq, sizeof(*ifa));
    ifa->ifa_family = AF_INET;
    XT_ASSERT(t, nl_send_req(fd, &r) > 0);
    static unsigned char buf[NL_BUF];
    int reads = 0, mine = 0, done = 0, bad = 0;
    // NLMSG_DONE ends the loop; the limit of 100 reads stops it if messages keep coming without
    // that mark.
    while (!done && reads < 100) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        XT_ASSERT(t, n > 0);
        reads++;
        nl_for_each_msg(h, buf, n) {
            // Tested before the type, so the closing NLMSG_DONE must carry the request's number
            // and the multi-part flag as well.
            if (h->nlmsg_seq != seq || !(h->nlmsg_flags & NLM_F_MULTI))
                bad++;
            if (h->nlmsg_type == NLMSG_DONE) {
                done = 1;
                // Leaves the walk over this buffer; done is what stops the reading.
                break;
            }
            struct ifaddrmsg *m = NLMSG_DATA_(h);
            // The dump is not limited to one device, so addresses such as that of lo are passed
            // over. Checking the type first keeps m from being read as an address message when it
            // is something else.
            if (h->nlmsg_type == RTM_NEWADDR && (int)m->ifa_index == index)
                mine++;
        }
    }
    XT_EXPECT(t, done);
    XT_EXPECT_EQ(t, mine, 150);
    // The read that brings NLMSG_DONE counts too, so 3 can mean two reads with addresses and one
    // with only the end mark.
    XT_EXPECT(t, reads >= 3);
    XT_EXPECT_EQ(t, bad, 0);
    // XT_EXPECT_EQ carries on after a failure, so one refused delete does not leave the remaining
    // addresses on dummy0.
    for (int i = 0; i < 150; i++)
        XT_EXPECT_EQ(t, addr_request(fd, RTM_DELADDR, index, IP(10, 70, i, 1), 24), 0);
    close(fd);
}

// An address on an up device: its message, then its routes' messages.
static void addr_and_route_notifications(struct xtest *t) {
    int fd = nl_bound(NETLINK_ROUTE, 0), index = dummy_index();
    XT_ASSERT(t, fd >= 0 && index > 0);
    // Done before the listener exists, so route messages caused by the device coming up do not
    // land in front of the ones under test. The device must be up for the address to bring its
    // routes.
    set_dummy_up(t, fd, index);
    // Bit n - 1 of the bind mask stands for group n: the address group is 5 and the route group 7,
    // which gives 0x10 | 0x40 = 0x50. A second socket keeps the notifications apart from the
    // acknowledgements on fd.
    int l = nl_bound(NETLINK_ROUTE, (1u << (RTNLGRP_IPV4_IFADDR - 1)) | (1u << (RTNLGRP_IPV4_ROUTE - 1)));
    XT_ASSERT(t, l >= 0);
    XT_ASSERT(t, addr_request(fd, RTM_NEWADDR, index, IP(10, 71, 0, 1), 24) == 0);
    static unsigned char buf[NL_BUF];
    int types[8], tables[8], n_msgs = 0;
    for (int reads = 0; reads < 16 && n_msgs < 8; reads++) {
        // addr_request has already waited for the acknowledgement, so the notifications are
        // expected to be queued by now. Without waiting, an empty queue ends the loop instead of
        // blocking the test.
        ssize_t n = recv(l, buf, sizeof(buf), MSG_DONTWAIT);
        if (n <= 0)
            break;
        nl_for_each_msg(h, buf, n) {
            // One read can hold several messages, so the limit in the outer loop alone would not
            // keep the index inside the two arrays.
            if (n_msgs < 8) {
                types[n_msgs] = h->nlmsg_type;
                // RTA_TABLE is looked up in route messages only: an address message has a header
                // of another size and its own attribute numbering. Entries without the attribute
                // get table 0, which matches neither 255 nor 254.
                struct nlattr *tab = h->nlmsg_type == RTM_NEWROUTE ? nl_find(h, sizeof(struct rtmsg), RTA_TABLE) : 0;
                tables[n_msgs] = tab ? (int)nl_u32(tab) : 0;
                n_msgs++;
            }
        }
    }
    // The address, its local route, its network route in main.
    XT_ASSERT(t, n_msgs >= 3);
    XT_EXPECT_EQ(t, types[0], RTM_NEWADDR);
    XT_EXPECT_EQ(t, types[1], RTM_NEWROUTE);
    // 255 is the local table and 254, looked for below, is main.
    XT_EXPECT_EQ(t, tables[1], 255);
    int main_seen = 0;
    // The route in main may sit anywhere after the address message, because further routes, such
    // as those for broadcast addresses, can come before it.
    for (int i = 1; i < n_msgs; i++)
        main_seen |= types[i] == RTM_NEWROUTE && tables[i] == 254;
    XT_EXPECT(t, main_seen);
    XT_EXPECT_EQ(t, addr_request(fd, RTM_DELADDR, index, IP(10, 71, 0, 1), 24), 0);
    close(l);
    close(fd);
}

// Requests refused with a clear error.
static void bad_requests(struct xtest *t) {
    int fd = nl_bound(NETLINK_ROUTE, 0), index = dummy_index();
    XT_ASSERT(t, fd >= 0 && index > 0);
    struct nl_req r;
    // A route message under its 12-byte header.
    nl_init(&r, RTM_NEWROUTE, NLM_F_ACK | NLM_F_CREATE, ++seq, 8);
    XT_ASSERT(t, nl_send_req(fd, &r) > 0);
    XT_EXPECT_EQ(t, nl_ack(fd, seq), -EINVAL);
    // An attribute of length 0, and one reaching past the message.
    for (int len = 0; len < 2; len++) {
        struct ifaddrmsg *ifa = nl_init(&r, RTM_NEWADDR, NLM_F_ACK | NLM_F_CREATE, ++seq, sizeof(*ifa));
        ifa->ifa_family = AF_INET;
        ifa->ifa_prefixlen = 24;
        ifa->ifa_index = (unsigned)index;
        // The attribute is first built properly, 4 bytes of header and 4 of address, and then only
        // its length field is overwritten. 0 is less than the header itself, so a parser stepping
        // by it would never move on; 200 points far beyond the 8 bytes that are there.
        struct nlattr *a = nl_attr(&r, IFA_LOCAL, "\x0a\x48\x00\x01", 4);
        a->nla_len = len ? 200 : 0;
        XT_ASSERT(t, nl_send_req(fd, &r) > 0);
        XT_EXPECT_EQ(t, nl_ack(fd, seq), -EINVAL);
    }
    // A prefix length over 32; a missing local address.
    struct ifaddrmsg *ifa = nl_init(&r, RTM_NEWADDR, NLM_F_ACK | NLM_F_CREATE, ++seq, sizeof(*ifa));
    ifa->ifa_family = AF_INET;
    // Everything else in this request is valid, so the prefix length is the only cause for
    // -EINVAL.
    ifa->ifa_prefixlen = 33;
    ifa->ifa_index = (unsigned)index;
    nl_attr_u32(&r, IFA_LOCAL, IP(10, 72, 0, 1));
    XT_ASSERT(t, nl_send_req(fd, &r) > 0);
    XT_EXPECT_EQ(t, nl_ack(fd, seq), -EINVAL);
    XT_EXPECT_EQ(t, addr_request(fd, RTM_DELADDR, index, IP(10, 72, 0, 1), 24), -EADDRNOTAVAIL);
    close(fd);
}

// Without the administration right every change is refused; dumps work.
static void changes_need_the_right(struct xtest *t) {
    int index = dummy_index();
    // A child gives up the right, because setuid cannot be undone and later tests need it. Its
    // exit status tells the parent which step failed, 10 to 15, or 0 for success; _exit keeps it
    // from running the parent's exit handlers or flushing copied output.
    pid_t pid = fork();
    if (pid == 0) {
        if (setuid(65534))
            _exit(10);
        // Opened after setuid, so the socket belongs to the unprivileged user from the start.
        int fd = nl_bound(NETLINK_ROUTE, 0);
        if (fd < 0)
            _exit(11);
        if (addr_request(fd, RTM_NEWADDR, index, IP(10, 73, 0, 1), 24) != -EPERM)
            _exit(12);
        struct nl_req r;
        // Neither this rule nor the route below carries any attribute. The answer has to be -EPERM
        // all the same, so the right is checked before the contents; an error about the contents
        // would end in 13 or 14.
        struct fib_rule_hdr *frh = nl_init(&r, RTM_NEWRULE, NLM_F_ACK, ++seq, sizeof(*frh));
        frh->family = AF_INET;
        frh->action = 1;
        nl_send_req(fd, &r);
        if (nl_ack(fd, seq) != -EPERM)
            _exit(13);
        struct rtmsg *rtm = nl_init(&r, RTM_NEWROUTE, NLM_F_ACK | NLM_F_CREATE, ++seq, sizeof(*rtm));
        rtm->rtm_family = AF_INET;
        nl_send_req(fd, &r);
        if (nl_ack(fd, seq) != -EPERM)
            _exit(14);
        struct ifaddrmsg *ifa = nl_init(&r, RTM_GETADDR, NLM_F_DUMP, ++seq, sizeof(*ifa));
        ifa->ifa_family = AF_INET;
        nl_send_req(fd, &r);
        static unsigned char buf[NL_BUF];
        if (recv(fd, buf, sizeof(buf), 0) <= 0)
            _exit(15);
        _exit(0);
    }
    int status = -1;
    XT_ASSERT(t, waitpid(pid, &status, 0) == pid);
    XT_EXPECT(t, WIFEXITED(status));
    XT_EXPECT_EQ(t, WEXITSTATUS(status), 0);
}

// A type with no transport and a protocol its type lacks: two module
// requests each, then ESOCKTNOSUPPORT and EPROTONOSUPPORT.
static void inet_socket_types(struct xtest *t) {
    XT_EXPECT_ERRNO(t, socket(AF_INET, SOCK_SEQPACKET, 0), ESOCKTNOSUPPORT);
    // 17 is UDP, a datagram protocol: the stream type is known, but it has no such protocol, hence
    // a different error from the line above.
    XT_EXPECT_ERRNO(t, socket(AF_INET, SOCK_STREAM, 17), EPROTONOSUPPORT);
}


// A device's index from /sys/class/net, or -1.
static int dev_index(const char *name) {
    char path[64];
    snprintf(path, sizeof(path), "/sys/class/net/%s/ifindex", name);
    long v = xtest_file_number(path, "");
    return v > 0 ? (int)v : -1;
}

// A route query of family 2 with the request flags, TOS and attributes
// (type, 32-bit value; type 0 ends): the answer in buf, or the error.
static int route_query(int fd, unsigned seq, unsigned flags, const unsigned (*attrs)[2], void *buf,
                       size_t size, int fixed) {
    struct nl_req r;
    struct rtmsg *m = nl_init(&r, RTM_GETROUTE, 0, seq, fixed);
    // With fixed 8 the header space ends before rtm_flags, which lies at offset 8 of the 12-byte
    // struct, so the fields are filled in only when all of it is there.
    if (fixed >= (int)sizeof(*m)) {
        m->rtm_family = AF_INET;
        m->rtm_flags = flags;
    }
    for (; attrs && attrs[0][0]; attrs++)
        nl_attr_u32(&r, (int)attrs[0][0], attrs[0][1]);
    if (nl_send_req(fd, &r) < 0)
        return -1000;
    ssize_t n = recv(fd, buf, size, 0);
    if (n < (ssize_t)sizeof(struct nlmsghdr))
        return -1001;
    struct nlmsghdr *h = buf;
    if (h->nlmsg_type == NLMSG_ERROR)
        return ((struct nlmsgerr *)NLMSG_DATA_(h))->error;
    return h->nlmsg_type == RTM_NEWROUTE && h->nlmsg_seq == seq ? 0 : -1002;
}

// The query answers a route of the cache with its attributes, or the
// resolution's error; the dump with the cloned flag lists the cache.
static void route_netlink_query(struct xtest *t) {
    int fd = nl_bound(0, 0);
    XT_ASSERT(t, fd >= 0);
    static unsigned char buf[NL_BUF];
    unsigned lo = (unsigned)dev_index("lo"), loopback = htonl(IP(127, 0, 0, 1));
    XT_ASSERT(t, lo > 0);
    set_dummy_up(t, fd, (int)lo); // the test image leaves lo down
    const unsigned to_lo[][2] = { { RTA_DST, loopback }, { 0, 0 } };
    int got = route_query(fd, 1, RTM_F_NOTIFY, to_lo, buf, sizeof(buf), sizeof(struct rtmsg));
    XT_EXPECT_EQ(t, got, 0);
    if (got)
        return;
    // h and m point into buf, not at a copy. Each later route_query overwrites what they show,
    // which is how the checks of the second query can use the same two pointers.
    struct nlmsghdr *h = (struct nlmsghdr *)buf;
    struct rtmsg *m = NLMSG_DATA_(h);
    XT_EXPECT_EQ(t, m->rtm_family, AF_INET);
    // A cache entry is for one address, so the length is 32 whatever prefix the matching route
    // has.
    XT_EXPECT_EQ(t, m->rtm_dst_len, 32);
    XT_EXPECT_EQ(t, m->rtm_table, RT_TABLE_MAIN);
    XT_EXPECT_EQ(t, m->rtm_type, RTN_LOCAL);
    XT_EXPECT_EQ(t, m->rtm_flags & (RTM_F_CLONED | RTM_F_NOTIFY), RTM_F_CLONED | RTM_F_NOTIFY);
    static const struct {
        int type;
        // Only the table is compared in the loop; the other three values are known at run time and
        // are checked after it.
        unsigned want; // 0: present, any value
    } attrs[] = { { RTA_TABLE, RT_TABLE_MAIN }, { RTA_DST, 0 }, { RTA_OIF, 0 }, { RTA_PREFSRC, 0 } };
    for (size_t i = 0; i < sizeof(attrs) / sizeof(attrs[0]); i++) {
        struct nlattr *a = nl_find(h, sizeof(*m), attrs[i].type);
        if (!a) {
            XT_FAIL(t, "attribute %d missing", attrs[i].type);
            continue;
        }
        if (attrs[i].want)
            XT_EXPECT_EQ(t, nl_u32(a), attrs[i].want);
    }
    XT_EXPECT_EQ(t, nl_u32(nl_find(h, sizeof(*m), RTA_DST)), loopback);
    XT_EXPECT_EQ(t, nl_u32(nl_find(h, sizeof(*m), RTA_OIF)), lo);
    XT_EXPECT_EQ(t, nl_u32(nl_find(h, sizeof(*m), RTA_PREFSRC)), loopback);
    // The destination is on this host, so there is no gateway, and the query named no input
    // device.
    XT_EXPECT(t, !nl_find(h, sizeof(*m), RTA_GATEWAY) && !nl_find(h, sizeof(*m), RTA_IIF));
    struct nlattr *ci = nl_find(h, sizeof(*m), RTA_CACHEINFO);
    // nla_len counts the attribute's header as well as its data, so both sizes are added before
    // the struct is read.
    XT_ASSERT(t, ci && ci->nla_len == sizeof(*ci) + sizeof(struct rta_cacheinfo));
    XT_EXPECT(t, ((struct rta_cacheinfo *)nl_data(ci))->rta_clntref >= 1);
    XT_EXPECT_EQ(t, ((struct rta_cacheinfo *)nl_data(ci))->rta_error, 0u);

    // The input side: a datagram arriving on dummy0 for its own address.
    int dummy = dummy_index();
    XT_ASSERT(t, dummy > 0);
    set_dummy_up(t, fd, dummy);
    XT_ASSERT(t, addr_request(fd, RTM_NEWADDR, dummy, IP(10, 71, 0, 1), 24) == 0);
    const unsigned in_dummy[][2] = {
        { RTA_DST, htonl(IP(10, 71, 0, 1)) }, { RTA_SRC, htonl(IP(10, 71, 0, 2)) }, { RTA_IIF, (unsigned)dummy }, { 0, 0 }
    };
    got = route_query(fd, 2, 0, in_dummy, buf, sizeof(buf), sizeof(struct rtmsg));
    XT_EXPECT_EQ(t, got, 0);
    if (!got) {
        XT_EXPECT_EQ(t, m->rtm_type, RTN_LOCAL);
        XT_EXPECT_EQ(t, m->rtm_src_len, 32);
        XT_EXPECT(t, nl_find(h, sizeof(*m), RTA_IIF) && nl_u32(nl_find(h, sizeof(*m), RTA_IIF)) == (unsigned)dummy);
        XT_EXPECT(t, nl_find(h, sizeof(*m), RTA_SRC) && nl_u32(nl_find(h, sizeof(*m), RTA_SRC)) == htonl(IP(10, 71, 0, 2)));
        XT_EXPECT_EQ(t, m->rtm_flags & RTM_F_NOTIFY, 0u);
    }

    // Errors: a short request, a device that does not exist, a martian
    // source, no route.
    static const struct {
        // A zero dst, src or iif leaves that attribute out. iif 1 stands for dummy0, whose index
        // is known only at run time, while 9999 is sent as it is. The "no route" case needs a
        // system with no default route, or the query would be answered.
        const char *name;
        unsigned dst, src, iif;
        int fixed, want;
    } errors[] = {
        { "short", 0, 0, 0, 8, -EINVAL },
        { "no device", IP(127, 0, 0, 1), 0, 9999, sizeof(struct rtmsg), -ENODEV },
        { "martian source", IP(10, 71, 0, 1), IP(127, 0, 0, 1), 1, sizeof(struct rtmsg), -EINVAL },
        { "no route", IP(198, 51, 100, 1), 0, 0, sizeof(struct rtmsg), -ENETUNREACH },
    };
    for (size_t i = 0; i < sizeof(errors) / sizeof(errors[0]); i++) {
        // At most three rows are filled, so the zeroed fourth is always there as the type 0 that
        // ends the list in route_query.
        unsigned a[4][2] = {}, n = 0;
        if (errors[i].dst)
            a[n][0] = RTA_DST, a[n++][1] = htonl(errors[i].dst);
        if (errors[i].src)
            a[n][0] = RTA_SRC, a[n++][1] = htonl(errors[i].src);
        if (errors[i].iif)
            a[n][0] = RTA_IIF, a[n++][1] = errors[i].iif == 1 ? (unsigned)dummy : errors[i].iif;
        int e = route_query(fd, 10 + (unsigned)i, 0, (const unsigned(*)[2])a, buf, sizeof(buf), errors[i].fixed);
        if (e != errors[i].want)
            XT_FAIL(t, "%s: %d, not %d", errors[i].name, e, errors[i].want);
    }

    // Attributes of the wrong length.
    static const struct {
        // The first two are shorter than their 32-bit values, and 4 bytes cannot hold even one
        // next-hop record of 8. The data is copied from the 4-byte variable zero, so no len here
        // may exceed 4.
        int type, len;
    } short_attrs[] = { { RTA_DST, 2 }, { RTA_IIF, 3 }, { RTA_MULTIPATH, 4 } };
    for (size_t i = 0; i < sizeof(short_attrs) / sizeof(short_attrs[0]); i++) {
        struct nl_req q;
        struct rtmsg *qm = nl_init(&q, RTM_GETROUTE, NLM_F_ACK, 30 + (unsigned)i, sizeof(struct rtmsg));
        qm->rtm_family = AF_INET;
        unsigned zero = 0;
        nl_attr(&q, short_attrs[i].type, &zero, short_attrs[i].len);
        XT_ASSERT(t, nl_send_req(fd, &q) > 0);
        int e = nl_ack(fd, 30 + (unsigned)i);
        if (e != -ERANGE)
            XT_FAIL(t, "attribute %d of %d bytes: %d", short_attrs[i].type, short_attrs[i].len, e);
    }

    // The dump of cached routes holds the entry of a query made after the
    // address changes (which flush the cache), and each message is a
    // cloned route.
    XT_ASSERT(t, route_query(fd, 19, 0, to_lo, buf, sizeof(buf), sizeof(struct rtmsg)) == 0);
    struct nl_req r;
    struct rtmsg *dm = nl_init(&r, RTM_GETROUTE, NLM_F_DUMP, 20, sizeof(struct rtmsg));
    dm->rtm_family = AF_INET;
    // This flag selects the cache; without it the dump would list the routing tables.
    dm->rtm_flags = RTM_F_CLONED;
    XT_ASSERT(t, nl_send_req(fd, &r) > 0);
    int found = 0, messages = 0, done = 0;
    for (int reads = 0; reads < 64 && !done; reads++) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        XT_ASSERT(t, n > 0);
        nl_for_each_msg(d, buf, n) {
            if (d->nlmsg_type == NLMSG_DONE) {
                done = 1;
                break;
            }
            XT_EXPECT_EQ(t, d->nlmsg_type, RTM_NEWROUTE);
            messages++;
            struct rtmsg *e = NLMSG_DATA_(d);
            XT_EXPECT(t, e->rtm_flags & RTM_F_CLONED);
            struct nlattr *dst = nl_find(d, sizeof(*e), RTA_DST);
            if (dst && nl_u32(dst) == loopback)
                found = 1;
        }
    }
    if (!done || !found)
        XT_FAIL(t, "dump: %d messages, done %d, the query's entry %sfound", messages, done, found ? "" : "not ");
    // Kept until after the dump, since removing an address flushes the cache and with it the entry
    // looked for.
    XT_EXPECT(t, addr_request(fd, RTM_DELADDR, dummy, IP(10, 71, 0, 1), 24) == 0);
    close(fd);
}

XTEST_SUITE(inet_netlink, XTEST_CASE(addr_dump_multi_read), XTEST_CASE(addr_and_route_notifications),
            XTEST_CASE(bad_requests), XTEST_CASE(changes_need_the_right),
            XTEST_CASE(inet_socket_types), XTEST_CASE(route_netlink_query));
