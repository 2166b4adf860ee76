// Malformed netlink requests from a generated table: valid link and
// controller requests mutated in their lengths, bytes, types and flags,
// each sent and its answers read; the kernel must answer every one with
// at most a bounded number of messages and still serve a plain request
// afterwards. NL_FUZZ_COUNT messages (a quick subset unless the soak
// program sets more).
#include <xtest.h>

#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "netlink_util.h"

#ifndef NL_FUZZ_COUNT
#define NL_FUZZ_COUNT 400
#endif

static unsigned fuzz_state = 0x2545f491;

static unsigned fuzz_next(void) {
    fuzz_state ^= fuzz_state << 13;
    fuzz_state ^= fuzz_state >> 17;
    fuzz_state ^= fuzz_state << 5;
    return fuzz_state;
}
static unsigned fuzz_below(unsigned n) { return fuzz_next() % n; }

// The requests mutated: their socket's protocol and builder.
static int fuzz_base(struct nl_req *r, unsigned seq) {
    struct ifinfomsg *ifm;
    struct genlmsghdr *g;
    switch (fuzz_below(7)) {
    case 0:
        nl_init(r, RTM_GETLINK, NLM_F_ACK, seq, sizeof(*ifm));
        nl_attr_str(r, IFLA_IFNAME, "lo");
        return NETLINK_ROUTE;
    case 1:
        ifm = nl_init(r, RTM_GETLINK, 0, seq, sizeof(*ifm));
        ifm->ifi_index = 1;
        return NETLINK_ROUTE;
    case 2:
        nl_init(r, RTM_SETLINK, NLM_F_ACK, seq, sizeof(*ifm));
        nl_attr_str(r, IFLA_IFNAME, "fz0");
        nl_attr_u32(r, IFLA_MTU, 1000 + fuzz_below(1000));
        nl_attr_str(r, IFLA_IFALIAS, "fuzz");
        return NETLINK_ROUTE;
    case 3: {
        nl_init(r, RTM_NEWLINK, NLM_F_ACK, seq, sizeof(*ifm));
        nl_attr_str(r, IFLA_IFNAME, "fz1");
        struct nlattr *li = nl_nest(r, IFLA_LINKINFO);
        nl_attr_str(r, IFLA_INFO_KIND, "dummy");
        nl_nest_end(r, li);
        return NETLINK_ROUTE;
    }
    case 4:
        nl_init(r, RTM_DELLINK, NLM_F_ACK, seq, sizeof(*ifm));
        nl_attr_str(r, IFLA_IFNAME, "fz9");
        return NETLINK_ROUTE;
    case 5:
        nl_init(r, RTM_GETLINK, NLM_F_DUMP, seq, sizeof(*ifm));
        return NETLINK_ROUTE;
    default:
        g = nl_init(r, GENL_ID_CTRL, NLM_F_ACK, seq, sizeof(*g));
        g->cmd = CTRL_CMD_GETFAMILY;
        nl_attr_str(r, CTRL_ATTR_FAMILY_NAME, "nlctrl");
        return NETLINK_GENERIC;
    }
}

// Mutates the request; the number of bytes to send.
static size_t fuzz_mutate(struct nl_req *r) {
    size_t len = r->h.nlmsg_len;
    for (unsigned n = 1 + fuzz_below(3); n; n--) {
        switch (fuzz_below(7)) {
        case 0: // the message length
            r->h.nlmsg_len = fuzz_below((unsigned)len + 64);
            break;
        case 1: // a byte anywhere
            if (len)
                r->bytes[fuzz_below((unsigned)len)] ^= (unsigned char)(1 + fuzz_below(255));
            break;
        case 2: { // an attribute length
            size_t at = NLMSG_ALIGN(NLMSG_HDRLEN + sizeof(struct ifinfomsg));
            if (at + 4 <= len) {
                static const unsigned short lens[] = { 0, 1, 2, 3, 5, 0xffff, 200 };
                struct nlattr *a = (struct nlattr *)(r->bytes + at);
                a->nla_len = lens[fuzz_below(7)];
            }
            break;
        }
        case 3: // cut short
            len = fuzz_below((unsigned)len + 1);
            break;
        case 4: // another type
            r->h.nlmsg_type = (unsigned short)fuzz_below(100);
            break;
        case 5: // other flags, creation and replacement among them
            r->h.nlmsg_flags = (unsigned short)(NLM_F_REQUEST | (fuzz_below(0x800) & ~NLM_F_DUMP));
            break;
        default: // junk after the message
            if (len + 40 < sizeof(r->bytes)) {
                unsigned extra = 1 + fuzz_below(40);
                for (unsigned i = 0; i < extra; i++)
                    r->bytes[len + i] = (unsigned char)fuzz_next();
                len += extra;
            }
            break;
        }
    }
    return len;
}

// Reads what came back; a dump's later parts come with the reads.
static int fuzz_drain(int fd) {
    static unsigned char buf[NL_BUF];
    int reads = 0;
    while (reads < 100 && recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0)
        reads++;
    return reads;
}

static int fuzz_alive(int fd) {
    struct nl_req r;
    nl_init(&r, RTM_GETLINK, NLM_F_ACK, 1, sizeof(struct ifinfomsg));
    nl_attr_str(&r, IFLA_IFNAME, "lo");
    fuzz_drain(fd);
    if (nl_send_req(fd, &r) < 0)
        return 0;
    return nl_ack(fd, 1) == 0;
}

static void malformed_requests(struct xtest *t) {
    int route = nl_bound(NETLINK_ROUTE, 0), genl = nl_bound(NETLINK_GENERIC, 0);
    XT_ASSERT(t, route >= 0 && genl >= 0);
    struct nl_req r;
    nl_init(&r, RTM_NEWLINK, NLM_F_ACK | NLM_F_CREATE, 2, sizeof(struct ifinfomsg));
    nl_attr_str(&r, IFLA_IFNAME, "fz0");
    struct nlattr *li = nl_nest(&r, IFLA_LINKINFO);
    nl_attr_str(&r, IFLA_INFO_KIND, "dummy");
    nl_nest_end(&r, li);
    nl_send_req(route, &r);
    XT_ASSERT(t, nl_ack(route, 2) == 0);
    int most = 0;
    for (unsigned i = 0; i < NL_FUZZ_COUNT; i++) {
        int proto = fuzz_base(&r, 1000 + i);
        size_t len = fuzz_mutate(&r);
        int fd = proto == NETLINK_ROUTE ? route : genl;
        int sent = nl_send(fd, r.bytes, len);
        if (sent < 0 && errno != EMSGSIZE && errno != ENOBUFS && errno != EAGAIN)
            XT_FAIL(t, "message %u: send: %s", i, strerror(errno));
        int reads = fuzz_drain(fd);
        if (reads > most)
            most = reads;
        if (i % 100 == 99 && !fuzz_alive(route)) {
            XT_FAIL(t, "message %u: no answer to a plain request", i);
            return;
        }
    }
    XT_EXPECT(t, most < 100);
    XT_EXPECT(t, fuzz_alive(route));
    XT_EXPECT(t, strstr(xtest_file_text("/proc/net/netlink"), "sk       Eth Pid") != NULL);
    close(route);
    close(genl);
}

XTEST_SUITE(netlink_fuzz, XTEST_CASE(malformed_requests));
