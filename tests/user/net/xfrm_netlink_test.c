// IPsec configuration over netlink protocol 6: the dispatcher's refusals
// of types, privileges, short bodies and short attributes.
#define _GNU_SOURCE
#include <xtest.h>

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xumel/xfrm-abi.h>

#include "netlink_util.h"

static unsigned seq = 1;

// The acknowledged error of one request: type, body bytes of zeros, and
// an attribute of alen payload bytes when atype is set.
static int xfrm_request(int fd, int type, int flags, int body, int atype, int alen) {
    struct nl_req r;
    nl_init(&r, type, NLM_F_ACK | flags, ++seq, body);
    if (atype) {
        static unsigned char zeros[512];
        nl_attr(&r, atype, zeros, alen);
    }
    if (nl_send_req(fd, &r) < 0)
        return -1000 - errno;
    return nl_ack(fd, r.h.nlmsg_seq);
}

static int xfrm_socket(void) { return nl_bound(NETLINK_XFRM, 0); }

// Types past the last, and the types that have no request handler.
static void refused_types(struct xtest *t) {
    static const struct {
        int type, body, want;
    } rows[] = {
        { 39, 280, -EINVAL },
        { 0xffff, 0, -EINVAL },
        { XFRM_MSG_REPORT, 280, -EINVAL },
        { XFRM_MSG_NEWSADINFO, 280, -EINVAL },
        { XFRM_MSG_NEWSPDINFO, 280, -EINVAL },
        { XFRM_MSG_MAPPING, 280, -EINVAL },
        { XFRM_MSG_MIGRATE, 64, -ENOPROTOOPT },
    };
    int fd = xfrm_socket();
    XT_ASSERT(t, fd >= 0);
    for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        int err = xfrm_request(fd, rows[i].type, 0, rows[i].body, 0, 0);
        if (err != rows[i].want)
            XT_FAIL(t, "type %d: %d", rows[i].type, err);
    }
    close(fd);
}

// A body one byte short of its type's, and attributes one byte short of
// their least payload.
static void short_requests(struct xtest *t) {
    static const struct {
        const char *what;
        int type, body, atype, alen, want;
    } rows[] = {
        { "new SA of 223 bytes", XFRM_MSG_NEWSA, 223, 0, 0, -EINVAL },
        { "migrate of 63 bytes", XFRM_MSG_MIGRATE, 63, 0, 0, -EINVAL },
        { "SA information without its word", XFRM_MSG_GETSADINFO, 0, 0, 0, -EINVAL },
        { "flush with no protocol", XFRM_MSG_FLUSHSA, 0, 0, 0, -EINVAL },
        { "63-byte template", XFRM_MSG_NEWPOLICY, sizeof(struct xfrm_wire_policy), XFRMA_TMPL, 63, -ERANGE },
        { "67-byte algorithm", XFRM_MSG_NEWSA, sizeof(struct xfrm_wire_sa), XFRMA_ALG_CRYPT, 67, -ERANGE },
        { "71-byte AEAD algorithm", XFRM_MSG_NEWSA, sizeof(struct xfrm_wire_sa), XFRMA_ALG_AEAD, 71, -ERANGE },
        { "3-byte threshold", XFRM_MSG_NEWAE, sizeof(struct xfrm_wire_aevent), XFRMA_REPLAY_THRESH, 3, -ERANGE },
        { "5-byte policy type", XFRM_MSG_NEWPOLICY, sizeof(struct xfrm_wire_policy), XFRMA_POLICY_TYPE, 5, -ERANGE },
    };
    int fd = xfrm_socket();
    XT_ASSERT(t, fd >= 0);
    for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        int err = xfrm_request(fd, rows[i].type, 0, rows[i].body, rows[i].atype, rows[i].alen);
        if (err != rows[i].want)
            XT_FAIL(t, "%s: %d", rows[i].what, err);
    }
    close(fd);
}

// Every request needs the administration capability, reads too.
static void unprivileged_child(struct xtest *t) {
    XT_ASSERT(t, setuid(65534) == 0);
    int fd = xfrm_socket();
    XT_ASSERT(t, fd >= 0);
    for (int type = XFRM_MSG_BASE; type <= XFRM_MSG_MAX; type++) {
        int err = xfrm_request(fd, type, 0, 280, 0, 0);
        if (err != -EPERM)
            XT_FAIL(t, "type %d: %d", type, err);
    }
    XT_EXPECT_EQ(t, xfrm_request(fd, XFRM_MSG_GETSA, NLM_F_DUMP, 0, 0, 0), -EPERM);
    XT_EXPECT_EQ(t, xfrm_request(fd, 39, 0, 0, 0, 0), -EINVAL);
    close(fd);
}
static void unprivileged(struct xtest *t) { xtest_in_child(t, unprivileged_child); }

XTEST_SUITE(xfrm_netlink, XTEST_CASE(refused_types), XTEST_CASE(short_requests), XTEST_CASE(unprivileged));
