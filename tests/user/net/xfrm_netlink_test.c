// IPsec configuration over netlink protocol 6: the dispatcher's refusals
// of types, privileges, short bodies and short attributes; the SA and
// policy requests with their replies, dumps and notifications.
#define _GNU_SOURCE
#include <xtest.h>

#include <errno.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xumel/xfrm-abi.h>

#include "netlink_util.h"

// Drives the kernel's IPsec tables through NETLINK_XFRM sockets and compares each answer with an
// expected error, reply or group notification. Refusal tables use xfrm_request, which builds its
// own message; the other cases fill the shared req, append attributes, send it, then read an ack
// with nl_ack or a reply with xfrm_wait. Replies lie in the shared rbuf until the next read. The
// SA table is shared by the cases too, and several expect a count of zero, so a case must delete
// what it adds. Both builders raise seq first, so the first request carries 2.
static unsigned seq = 1;

// The acknowledged error of one request: type, body bytes of zeros, and
// an attribute of alen payload bytes when atype is set.
static int xfrm_request(int fd, int type, int flags, int body, int atype, int alen) {
    // A message of its own, so a call here leaves the shared req and its sequence number alone.
    struct nl_req r;
    nl_init(&r, type, NLM_F_ACK | flags, ++seq, body);
    if (atype) {
        // Source of every attribute payload sent this way, so alen may be at most 512; the largest
        // in the tables is 71.
        static unsigned char zeros[512];
        nl_attr(&r, atype, zeros, alen);
    }
    // A failed send is moved below -1000, so it can't be taken for an error in the kernel's ack:
    // EPERM from the send gives -1001, from the ack -1.
    if (nl_send_req(fd, &r) < 0)
        return -1000 - errno;
    return nl_ack(fd, r.h.nlmsg_seq);
}

// Group mask 0 joins no group, so this socket gets answers to its own requests and no
// announcements. Cases that want those bind a second socket with bit (group - 1) set.
static int xfrm_socket(void) { return nl_bound(NETLINK_XFRM, 0); }

// Types past the last, and the types that have no request handler.
static void refused_types(struct xtest *t) {
    // MIGRATE has a whole body of 64 bytes here and still fails, with ENOPROTOOPT; short_requests
    // sends 63 and wants EINVAL. Together the rows fix the order: length first, then the missing
    // support.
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
    // An atype of 0 sends no attribute. The two errors tell the checks apart: a short body gives
    // EINVAL, a short attribute ERANGE. Attribute rows therefore carry a whole body, so that the
    // attribute is the only thing wrong; 67 bytes, for instance, is one less than the 68 of an
    // algorithm's name and key length.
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
    // Giving up root can't be undone in this process, which is why the body runs in a child. The
    // socket is opened afterwards, so it belongs to the unprivileged user from the start.
    XT_ASSERT(t, setuid(65534) == 0);
    int fd = xfrm_socket();
    XT_ASSERT(t, fd >= 0);
    // This range includes types without a handler, such as XFRM_MSG_REPORT, which refused_types
    // sees fail with EINVAL as root. EPERM for them here means that the privilege check comes
    // before the handler lookup.
    for (int type = XFRM_MSG_BASE; type <= XFRM_MSG_MAX; type++) {
        int err = xfrm_request(fd, type, 0, 280, 0, 0);
        if (err != -EPERM)
            XT_FAIL(t, "type %d: %d", type, err);
    }
    XT_EXPECT_EQ(t, xfrm_request(fd, XFRM_MSG_GETSA, NLM_F_DUMP, 0, 0, 0), -EPERM);
    // One past the last type is still EINVAL without privileges, so the range check comes before
    // the privilege check.
    XT_EXPECT_EQ(t, xfrm_request(fd, 39, 0, 0, 0, 0), -EINVAL);
    close(fd);
}
static void unprivileged(struct xtest *t) { xtest_in_child(t, unprivileged_child); }

// Holds the datagram read last by xfrm_wait or by the loop in traffic_lifetimes. Pointers into a
// reply are good only until the next read, and xfrm_sa_count reads as well: copy or check what is
// needed first.
static unsigned char rbuf[NL_BUF];

// The next message of type on fd within about three seconds, or none.
static struct nlmsghdr *xfrm_wait(int fd, int type) {
    // An empty socket costs 10 ms, so 300 tries are about 3 seconds. A datagram without the wanted
    // type uses up a try but no sleep.
    for (int tries = 0; tries < 300; tries++) {
        ssize_t n = recv(fd, rbuf, sizeof(rbuf), MSG_DONTWAIT);
        if (n < 0) {
            usleep(10000);
            continue;
        }
        // Messages of other types, such as acks left from earlier requests, are skipped and lost.
        // So is whatever follows the match in the same datagram: a second call reads the next
        // datagram and doesn't go on in this one.
        nl_for_each_msg(h, rbuf, n) if (h->nlmsg_type == type) return h;
    }
    return NULL;
}

// The request being built. It stays as it was after a send, so its sequence number can be compared
// with the reply's, and a second xfrm_send repeats the same request.
static struct nl_req req;

// Starts req afresh and returns its body. Call it before any attribute helper or change to the
// header, since it drops what was there; body pointers from earlier calls point into the same
// buffer.
static void *xfrm_req(int type, int flags, int body) { return nl_init(&req, type, NLM_F_ACK | flags, ++seq, body); }
// For requests whose answer is just an error code. Where a reply message is wanted, the cases use
// nl_send_req and xfrm_wait instead, which looks for the message by type.
static int xfrm_send(int fd) {
    if (nl_send_req(fd, &req) < 0)
        return -1000 - errno;
    return nl_ack(fd, req.h.nlmsg_seq);
}

// Bits go into the header and keybytes set how much key is really attached, so a caller can make
// them disagree. The key is 0x5a throughout; header and key together must fit the 256 bytes of
// buf.
static void xfrm_alg_attr(int type, const char *name, unsigned bits, int keybytes) {
    static unsigned char buf[256];
    // The filler goes in first and the name field is cleared after it, so that the name ends in
    // zeros and not in 0x5a.
    memset(buf, 0x5a, sizeof(buf));
    struct xfrm_wire_alg *a = (struct xfrm_wire_alg *)buf;
    memset(a->alg_name, 0, sizeof(a->alg_name));
    strcpy(a->alg_name, name);
    a->alg_key_len = bits;
    nl_attr(&req, type, buf, (int)sizeof(*a) + keybytes);
}

// As xfrm_alg_attr, with a header that also holds the length of the check value in bits: 96 stands
// for 12 bytes.
static void xfrm_aead_attr(const char *name, unsigned bits, unsigned icv, int keybytes) {
    static unsigned char buf[256];
    memset(buf, 0x5a, sizeof(buf));
    struct xfrm_wire_aead_alg *a = (struct xfrm_wire_aead_alg *)buf;
    memset(a->alg_name, 0, sizeof(a->alg_name));
    strcpy(a->alg_name, name);
    a->alg_key_len = bits;
    a->alg_icv_len = icv;
    nl_attr(&req, XFRMA_ALG_AEAD, buf, (int)sizeof(*a) + keybytes);
}

static struct xfrm_wire_sa *xfrm_sa_req(int type, unsigned char proto, unsigned char mode) {
    struct xfrm_wire_sa *p = xfrm_req(type, 0, sizeof(*p));
    p->id.daddr.a4 = htonl(0x0a000002);
    p->id.spi = htonl(0x1000);
    p->id.proto = proto;
    p->saddr.a4 = htonl(0x0a000001);
    p->family = AF_INET;
    p->mode = mode;
    p->sel.family = AF_INET;
    return p;
}

// Asks the kernel for its number of SAs. The flags word must come back unchanged in front of the
// attributes, and attribute 1 holds the count. Any failure gives ~0u, which matches neither 0 nor
// 1, so callers need no separate check. It overwrites both req and rbuf.
static unsigned xfrm_sa_count(int fd) {
    unsigned *w = xfrm_req(XFRM_MSG_GETSADINFO, 0, 4);
    *w = 0x12345678;
    nl_send_req(fd, &req);
    struct nlmsghdr *h = xfrm_wait(fd, XFRM_MSG_NEWSADINFO);
    if (!h || *(unsigned *)NLMSG_DATA_(h) != 0x12345678)
        return ~0u;
    struct nlattr *a = nl_find(h, 4, 1);
    return a ? nl_u32(a) : ~0u;
}

// Rows: new-SA requests refused before anything is made.
static void sa_add_refusals(struct xtest *t) {
    // Beyond 1, the columns choose what the row itself describes: crypt 3 and aead 2 build the
    // attribute from name, bits and keybytes. With crypt 1 or aead 1 those three are unused and a
    // fixed, whole key is sent.
    static const struct {
        const char *what;
        unsigned char proto, mode;
        int auth, crypt, comp, aead; // 1 present, with a whole key
        const char *name;
        // The length claimed, against keybytes attached. 160 bits need 20 bytes: with 19 the row
        // wants EINVAL, with 20 ENOSYS, so the length is checked before the name is looked up.
        // 0xfffffff9 plus 7 wraps to 0 in 32 bits; rounded up to bytes that way it would ask for
        // no key at all and the 4 bytes would pass, hence the row wants EINVAL.
        unsigned bits;
        int keybytes;
        int want;
    } rows[] = {
        { "mode 3", IPPROTO_ESP, 3, 1, 1, 0, 0, NULL, 0, 0, -EINVAL },
        { "AH without authentication", IPPROTO_AH, 1, 0, 1, 0, 0, NULL, 0, 0, -EINVAL },
        { "IPcomp with encryption", IPPROTO_COMP, 1, 0, 1, 1, 0, NULL, 0, 0, -EINVAL },
        { "ESP with AEAD and encryption", IPPROTO_ESP, 1, 0, 1, 0, 1, NULL, 0, 0, -EINVAL },
        { "ESP with nothing", IPPROTO_ESP, 1, 0, 0, 0, 0, NULL, 0, 0, -EINVAL },
        { "AEAD key one byte short", IPPROTO_ESP, 1, 0, 0, 0, 2, "rfc4106(gcm(aes))", 160, 19, -EINVAL },
        { "AEAD unknown", IPPROTO_ESP, 1, 0, 0, 0, 2, "rfc4106(gcm(aes))", 160, 20, -ENOSYS },
        { "key bits near 2^32", IPPROTO_ESP, 1, 0, 3, 0, 0, "cbc(des3_ede)", 0xfffffff9, 4, -EINVAL },
        { "unknown cipher", IPPROTO_ESP, 1, 0, 3, 0, 0, "nosuch", 192, 24, -ENOSYS },
        { "protocol 4", 4, 1, 0, 1, 0, 0, NULL, 0, 0, -EINVAL },
    };
    int fd = xfrm_socket();
    XT_ASSERT(t, fd >= 0);
    for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        // Starting the request again for each row also drops the attributes of the row before.
        xfrm_sa_req(XFRM_MSG_NEWSA, rows[i].proto, rows[i].mode);
        if (rows[i].auth)
            xfrm_alg_attr(XFRMA_ALG_AUTH, "hmac(md5)", 128, 16);
        if (rows[i].crypt == 1)
            xfrm_alg_attr(XFRMA_ALG_CRYPT, "cbc(des3_ede)", 192, 24);
        if (rows[i].crypt == 3)
            xfrm_alg_attr(XFRMA_ALG_CRYPT, rows[i].name, rows[i].bits, rows[i].keybytes);
        if (rows[i].comp)
            xfrm_alg_attr(XFRMA_ALG_COMP, "deflate", 0, 0);
        if (rows[i].aead == 1)
            xfrm_aead_attr("rfc4106(gcm(aes))", 160, 96, 20);
        if (rows[i].aead == 2)
            xfrm_aead_attr(rows[i].name, rows[i].bits, 96, rows[i].keybytes);
        int err = xfrm_send(fd);
        if (err != rows[i].want)
            XT_FAIL(t, "%s: %d", rows[i].what, err);
    }
    // None of the refused requests may leave an SA behind. This also relies on the cases before it
    // having left none.
    XT_EXPECT_EQ(t, xfrm_sa_count(fd), 0u);
    close(fd);
}

// SPI allocation makes a larval SA answered with its SPI; a get finds it,
// a dump lists it, a delete announces it to group 3 with the request's
// sequence number and port id; a flush is a 17-byte message.
static void sa_spi_get_dump_delete(struct xtest *t) {
    // The second socket joins only the SA group, so deletes and flushes can be read there apart
    // from the replies on fd.
    int fd = xfrm_socket(), mon = nl_bound(NETLINK_XFRM, 1u << (XFRMNLGRP_SA - 1));
    XT_ASSERT(t, fd >= 0 && mon >= 0);
    struct xfrm_wire_spi_request *sp = xfrm_req(XFRM_MSG_ALLOCSPI, 0, sizeof(*sp));
    sp->info.id.daddr.a4 = htonl(0x0a000002);
    sp->info.id.proto = IPPROTO_COMP;
    sp->info.family = AF_INET;
    sp->min = 0x100;
    // IPcomp identifiers have 16 bits, so 0xffff is the highest possible and a range up to 0x10000
    // must be refused.
    sp->max = 0x10000;
    XT_EXPECT_EQ(t, xfrm_send(fd), -EINVAL);
    sp = xfrm_req(XFRM_MSG_ALLOCSPI, 0, sizeof(*sp));
    sp->info.id.daddr.a4 = htonl(0x0a000002);
    sp->info.saddr.a4 = htonl(0x0a000001);
    sp->info.id.proto = IPPROTO_ESP;
    sp->info.family = AF_INET;
    sp->info.mode = 1;
    sp->info.reqid = 5;
    // A range of one value makes the SPI known in advance. Unlike id.spi, the two bounds are in
    // host order.
    sp->min = sp->max = 0x4242;
    nl_send_req(fd, &req);
    struct nlmsghdr *h = xfrm_wait(fd, XFRM_MSG_NEWSA);
    XT_ASSERT(t, h);
    struct xfrm_wire_sa *sa = NLMSG_DATA_(h);
    XT_EXPECT_EQ(t, ntohl(sa->id.spi), 0x4242u);
    XT_EXPECT_EQ(t, sa->reqid, 5u);
    XT_EXPECT_EQ(t, h->nlmsg_seq, req.h.nlmsg_seq);
    // This has to follow the checks above: counting rebuilds req and reads into rbuf, so neither
    // the request's sequence number nor h and sa hold afterwards.
    XT_EXPECT_EQ(t, xfrm_sa_count(fd), 1u);

    // Protocol 0 looks up by address and needs the source.
    struct xfrm_wire_sa_key *k = xfrm_req(XFRM_MSG_GETSA, 0, sizeof(*k));
    k->daddr.a4 = htonl(0x0a000002);
    k->family = AF_INET;
    XT_EXPECT_EQ(t, xfrm_send(fd), -EINVAL);
    k = xfrm_req(XFRM_MSG_GETSA, 0, sizeof(*k));
    k->daddr.a4 = htonl(0x0a000002);
    k->spi = htonl(0x4242);
    k->family = AF_INET;
    k->proto = IPPROTO_ESP;
    nl_send_req(fd, &req);
    XT_EXPECT(t, xfrm_wait(fd, XFRM_MSG_NEWSA) != NULL);

    // A dump needs no body.
    xfrm_req(XFRM_MSG_GETSA, NLM_F_DUMP, 0);
    req.h.nlmsg_flags &= ~NLM_F_ACK;
    nl_send_req(fd, &req);
    h = xfrm_wait(fd, XFRM_MSG_NEWSA);
    XT_ASSERT(t, h);
    // The dump's messages are told from a single reply by NLM_F_MULTI, and from the reply to an
    // earlier get by the sequence number.
    XT_EXPECT(t, (h->nlmsg_flags & NLM_F_MULTI) && h->nlmsg_seq == req.h.nlmsg_seq);
    XT_EXPECT(t, xfrm_wait(fd, NLMSG_DONE) != NULL);

    k = xfrm_req(XFRM_MSG_DELSA, 0, sizeof(*k));
    // The announcement is expected to repeat the port id given in the request's header, so it is
    // filled in, after xfrm_req has reset the header and before the send.
    req.h.nlmsg_pid = nl_portid(fd);
    k->daddr.a4 = htonl(0x0a000002);
    k->spi = htonl(0x4242);
    k->family = AF_INET;
    k->proto = IPPROTO_ESP;
    XT_EXPECT_EQ(t, xfrm_send(fd), 0);
    h = xfrm_wait(mon, XFRM_MSG_DELSA);
    XT_ASSERT(t, h);
    XT_EXPECT_EQ(t, h->nlmsg_seq, req.h.nlmsg_seq);
    XT_EXPECT_EQ(t, h->nlmsg_pid, req.h.nlmsg_pid);
    struct xfrm_wire_sa_key *dk = NLMSG_DATA_(h);
    XT_EXPECT_EQ(t, ntohl(dk->spi), 0x4242u);
    // A delete is announced with the short key as its body; the SA itself comes as an attribute,
    // where the reqid of 5 shows that it is the one allocated above.
    struct nlattr *a = nl_find(h, sizeof(*dk), XFRMA_SA);
    XT_EXPECT(t, a && ((struct xfrm_wire_sa *)nl_data(a))->reqid == 5);
    // req still holds the delete, since nothing has rebuilt it. Sent again, it finds no SA.
    XT_EXPECT_EQ(t, xfrm_send(fd), -ESRCH);

    struct xfrm_wire_flush *f = xfrm_req(XFRM_MSG_FLUSHSA, 0, sizeof(*f));
    f->proto = 0;
    XT_EXPECT_EQ(t, xfrm_send(fd), 0);
    h = xfrm_wait(mon, XFRM_MSG_FLUSHSA);
    // The 17 bytes are the 16 of the netlink header and one of protocol. The SA is already deleted
    // by now, so a flush with nothing left to remove must still succeed and be announced.
    XT_EXPECT(t, h && h->nlmsg_len == 17 && ((struct xfrm_wire_flush *)NLMSG_DATA_(h))->proto == 0);
    close(mon);
    close(fd);
}

// A larval SA with an SPI that outlives "xfrm_acq_expires" is deleted by
// its timer, announced to group 2 as a hard expiry with port id 0.
static void sa_timer_expiry(struct xtest *t) {
    int fd = xfrm_socket(), mon = nl_bound(NETLINK_XFRM, 1u << (XFRMNLGRP_EXPIRE - 1));
    XT_ASSERT(t, fd >= 0 && mon >= 0);
    int sys = open("/proc/sys/net/core/xfrm_acq_expires", O_WRONLY);
    XT_ASSERT(t, sys >= 0);
    // One second leaves room within the 3 or so that xfrm_wait allows. It is written before the
    // allocation so that the new SA is made under it.
    XT_EXPECT_EQ(t, write(sys, "1\n", 2), 2);
    struct xfrm_wire_spi_request *sp = xfrm_req(XFRM_MSG_ALLOCSPI, 0, sizeof(*sp));
    sp->info.id.daddr.a4 = htonl(0x0a000003);
    sp->info.id.proto = IPPROTO_AH;
    sp->info.family = AF_INET;
    sp->min = 0x500;
    sp->max = 0x5ff;
    nl_send_req(fd, &req);
    XT_EXPECT(t, xfrm_wait(fd, XFRM_MSG_NEWSA) != NULL);
    struct nlmsghdr *h = xfrm_wait(mon, XFRM_MSG_EXPIRE);
    XT_ASSERT(t, h);
    struct xfrm_wire_expire *ue = NLMSG_DATA_(h);
    XT_EXPECT_EQ(t, h->nlmsg_pid, 0u);
    XT_EXPECT_EQ(t, ue->hard, 1);
    XT_EXPECT_EQ(t, ue->state.id.proto, IPPROTO_AH);
    XT_EXPECT_EQ(t, xfrm_sa_count(fd), 0u);
    // The first write moved the file offset to 2; the next must start at the beginning again. The
    // 30 seconds put back are what traffic_lifetimes counts on with its sleeps.
    lseek(sys, 0, SEEK_SET);
    XT_EXPECT_EQ(t, write(sys, "30\n", 3), 3);
    close(sys);
    close(mon);
    close(fd);
}

// The async-event requests: a new one needs the replace flag; a get
// reports the thresholds its flags ask for.
static void sa_async_events(struct xtest *t) {
    int fd = xfrm_socket();
    XT_ASSERT(t, fd >= 0);
    struct xfrm_wire_spi_request *sp = xfrm_req(XFRM_MSG_ALLOCSPI, 0, sizeof(*sp));
    sp->info.id.daddr.a4 = htonl(0x0a000004);
    sp->info.id.proto = IPPROTO_ESP;
    sp->info.family = AF_INET;
    sp->min = sp->max = 0x777;
    nl_send_req(fd, &req);
    XT_ASSERT(t, xfrm_wait(fd, XFRM_MSG_NEWSA) != NULL);
    struct xfrm_wire_aevent *ae = xfrm_req(XFRM_MSG_NEWAE, 0, sizeof(*ae));
    ae->sa_id.daddr.a4 = htonl(0x0a000004);
    ae->sa_id.spi = htonl(0x777);
    ae->sa_id.family = AF_INET;
    ae->sa_id.proto = IPPROTO_ESP;
    // With the replay counters attached the request has something to set, so the missing
    // NLM_F_REPLACE remains as the ground for refusal.
    struct xfrm_replay_counters rp = { 1, 2, 3 };
    nl_attr(&req, XFRMA_REPLAY_VAL, &rp, sizeof(rp));
    XT_EXPECT_EQ(t, xfrm_send(fd), -EINVAL);
    // Bit 1 asks for the replay threshold and bit 8 for the timer threshold: 9 brings both, 1 only
    // the first, 0 neither. The replay counters must come in all three answers.
    static const struct {
        unsigned flags;
        int rthr, ethr;
    } rows[] = { { 9, 1, 1 }, { 0, 0, 0 }, { 1, 1, 0 } };
    for (unsigned i = 0; i < 3; i++) {
        ae = xfrm_req(XFRM_MSG_GETAE, 0, sizeof(*ae));
        req.h.nlmsg_flags &= ~NLM_F_ACK;
        ae->sa_id.daddr.a4 = htonl(0x0a000004);
        ae->sa_id.spi = htonl(0x777);
        ae->sa_id.family = AF_INET;
        ae->sa_id.proto = IPPROTO_ESP;
        ae->flags = rows[i].flags;
        nl_send_req(fd, &req);
        struct nlmsghdr *h = xfrm_wait(fd, XFRM_MSG_NEWAE);
        XT_ASSERT(t, h);
        int rthr = nl_find(h, sizeof(*ae), XFRMA_REPLAY_THRESH) != NULL;
        int ethr = nl_find(h, sizeof(*ae), XFRMA_ETIMER_THRESH) != NULL;
        if (rthr != rows[i].rthr || ethr != rows[i].ethr || !nl_find(h, sizeof(*ae), XFRMA_REPLAY_VAL))
            XT_FAIL(t, "flags %u: %d %d", rows[i].flags, rthr, ethr);
    }
    struct xfrm_wire_flush *f = xfrm_req(XFRM_MSG_FLUSHSA, 0, sizeof(*f));
    // The SA is an ESP one, yet 255 has to take it, as the count of zero below shows: it matches
    // any protocol, as 0 does in the other flushes.
    f->proto = 255;
    XT_EXPECT_EQ(t, xfrm_send(fd), 0);
    XT_EXPECT_EQ(t, xfrm_sa_count(fd), 0u);
    close(fd);
}

// A /24 policy out to dst, given in host order. Callers may change fields through the returned
// pointer until they send.
static struct xfrm_wire_policy *xfrm_pol_req(int type, unsigned dst) {
    struct xfrm_wire_policy *p = xfrm_req(type, 0, sizeof(*p));
    p->sel.daddr.a4 = htonl(dst);
    p->sel.prefixlen_d = 24;
    p->sel.family = AF_INET;
    p->dir = XFRM_POLICY_OUT;
    p->priority = 10;
    return p;
}

// Appends n templates, at most the 8 of the array. A non-zero bytes replaces the natural length,
// so the attribute can end inside a template: n 2 with bytes 65 sends one whole template and one
// byte of the next. The family is left at 0 for the kernel to fill in.
static void xfrm_tmpl_attr(int n, int bytes) {
    static struct xfrm_wire_template ut[8];
    memset(ut, 0, sizeof(ut));
    for (int i = 0; i < n; i++) {
        ut[i].id.proto = IPPROTO_ESP;
        ut[i].mode = 1;
        ut[i].reqid = (unsigned)i + 1;
        ut[i].aalgos = ut[i].ealgos = ut[i].calgos = ~0u;
    }
    nl_attr(&req, XFRMA_TMPL, ut, bytes ? bytes : n * (int)sizeof(ut[0]));
}

// Rows: new-policy requests and their answers.
static void policy_add_rows(struct xtest *t) {
    static const struct {
        const char *what;
        int action, share, dir, family, ntmpl, bytes, want;
    } rows[] = {
        { "action 2", 2, 0, 1, AF_INET, 0, 0, -EINVAL },
        { "share 4", 0, 4, 1, AF_INET, 0, 0, -EINVAL },
        { "direction 3", 0, 0, 3, AF_INET, 0, 0, -EINVAL },
        { "selector family 0", 0, 0, 1, 0, 0, 0, -EINVAL },
        { "7 templates", 0, 0, 1, AF_INET, 7, 0, -EINVAL },
        { "6 templates", 0, 0, 1, AF_INET, 6, 0, 0 },
        { "65 bytes are one template", 0, 0, 1, AF_INET, 2, 65, 0 },
    };
    int fd = xfrm_socket();
    XT_ASSERT(t, fd >= 0);
    for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
        // Row i gets 11.0.i.0/24, so no row runs into the policy of another. The last row, i = 6,
        // is 0x0b000600, the address looked up below.
        struct xfrm_wire_policy *p = xfrm_pol_req(XFRM_MSG_NEWPOLICY, 0x0b000000 + (i << 8));
        p->action = (unsigned char)rows[i].action;
        p->share = (unsigned char)rows[i].share;
        p->dir = (unsigned char)rows[i].dir;
        p->sel.family = (unsigned short)rows[i].family;
        if (rows[i].ntmpl)
            xfrm_tmpl_attr(rows[i].ntmpl, rows[i].bytes);
        int err = xfrm_send(fd);
        if (err != rows[i].want)
            XT_FAIL(t, "%s: %d", rows[i].what, err);
    }
    // The 65-byte one, by selector: one template, of the policy's family.
    struct xfrm_wire_policy_key *k = xfrm_req(XFRM_MSG_GETPOLICY, 0, sizeof(*k));
    req.h.nlmsg_flags &= ~NLM_F_ACK;
    k->sel.daddr.a4 = htonl(0x0b000600);
    k->sel.prefixlen_d = 24;
    k->sel.family = AF_INET;
    k->dir = XFRM_POLICY_OUT;
    nl_send_req(fd, &req);
    struct nlmsghdr *h = xfrm_wait(fd, XFRM_MSG_NEWPOLICY);
    XT_ASSERT(t, h);
    struct nlattr *a = nl_find(h, sizeof(struct xfrm_wire_policy), XFRMA_TMPL);
    XT_ASSERT(t, a);
    // The attribute's 4-byte header and one template of 64: the odd 65th byte was dropped when the
    // policy was made.
    XT_EXPECT_EQ(t, a->nla_len, 4 + 64);
    XT_EXPECT_EQ(t, ((struct xfrm_wire_template *)nl_data(a))->family, AF_INET);
    // The low three bits of a policy index hold its direction, and out is 1.
    XT_EXPECT_EQ(t, ((struct xfrm_wire_policy *)NLMSG_DATA_(h))->index & 7, 1u);
    // Type 19 refuses the same selector again; type 25 replaces it.
    xfrm_pol_req(XFRM_MSG_NEWPOLICY, 0x0b000600);
    XT_EXPECT_EQ(t, xfrm_send(fd), -EEXIST);
    xfrm_pol_req(XFRM_MSG_UPDPOLICY, 0x0b000600);
    XT_EXPECT_EQ(t, xfrm_send(fd), 0);
    xfrm_req(XFRM_MSG_FLUSHPOLICY, 0, 0);
    XT_EXPECT_EQ(t, xfrm_send(fd), 0);
    close(fd);
}

// Get by index ignores the selector; a delete by index is announced with
// the index and no selector; a soft expiry leaves the policy.
static void policy_get_delete(struct xtest *t) {
    int fd = xfrm_socket(), mon = nl_bound(NETLINK_XFRM, 1u << (XFRMNLGRP_POLICY - 1));
    XT_ASSERT(t, fd >= 0 && mon >= 0);
    xfrm_pol_req(XFRM_MSG_NEWPOLICY, 0x0c000000);
    XT_EXPECT_EQ(t, xfrm_send(fd), 0);
    struct nlmsghdr *h = xfrm_wait(mon, XFRM_MSG_NEWPOLICY);
    XT_ASSERT(t, h);
    // The kernel chose the index, and the announcement is where the case learns it. It is copied
    // because the next xfrm_wait overwrites rbuf.
    unsigned index = ((struct xfrm_wire_policy *)NLMSG_DATA_(h))->index;
    struct xfrm_wire_policy_expire *pe = xfrm_req(XFRM_MSG_POLEXPIRE, 0, sizeof(*pe));
    // The hard field stays 0, which makes this a soft expiry. The get by index further down shows
    // that the policy is still there.
    pe->pol.index = index;
    pe->pol.dir = XFRM_POLICY_OUT;
    XT_EXPECT_EQ(t, xfrm_send(fd), 0);
    // A direction past the three is refused, not looked up.
    pe = xfrm_req(XFRM_MSG_POLEXPIRE, 0, sizeof(*pe));
    pe->pol.sel.family = AF_INET;
    pe->pol.dir = 200;
    XT_EXPECT_EQ(t, xfrm_send(fd), -EINVAL);
    struct xfrm_wire_policy_key *k = xfrm_req(XFRM_MSG_GETPOLICY, 0, sizeof(*k));
    req.h.nlmsg_flags &= ~NLM_F_ACK;
    k->index = index;
    k->dir = XFRM_POLICY_OUT;
    nl_send_req(fd, &req);
    h = xfrm_wait(fd, XFRM_MSG_NEWPOLICY);
    XT_EXPECT(t, h && ntohl(((struct xfrm_wire_policy *)NLMSG_DATA_(h))->sel.daddr.a4) == 0x0c000000);
    k = xfrm_req(XFRM_MSG_DELPOLICY, 0, sizeof(*k));
    k->index = index;
    k->dir = XFRM_POLICY_OUT;
    XT_EXPECT_EQ(t, xfrm_send(fd), 0);
    h = xfrm_wait(mon, XFRM_MSG_DELPOLICY);
    XT_ASSERT(t, h);
    struct xfrm_wire_policy_key *dk = NLMSG_DATA_(h);
    XT_EXPECT(t, dk->index == index && dk->sel.daddr.a4 == 0 && dk->sel.family == 0);
    XT_EXPECT(t, nl_find(h, sizeof(*dk), XFRMA_POLICY) != NULL);
    // The same delete once more. A missing policy gives ENOENT, where a missing SA gives ESRCH.
    XT_EXPECT_EQ(t, xfrm_send(fd), -ENOENT);
    unsigned *w = xfrm_req(XFRM_MSG_GETSPDINFO, 0, 4);
    req.h.nlmsg_flags &= ~NLM_F_ACK;
    *w = 7;
    nl_send_req(fd, &req);
    h = xfrm_wait(fd, XFRM_MSG_NEWSPDINFO);
    XT_ASSERT(t, h);
    struct nlattr *a = nl_find(h, 4, 1);
    // Six 32-bit counters, 24 bytes, behind the 4-byte attribute header. Element 1 counts the
    // policies going out, none of which may be left.
    XT_EXPECT(t, a && a->nla_len == 4 + 24 && ((unsigned *)nl_data(a))[1] == 0);
    close(mon);
    close(fd);
}

// An algorithm attribute with a key of distinct bytes from first.
static void xfrm_key_attr(int type, const char *name, int keybytes, unsigned char first) {
    static unsigned char buf[256];
    struct xfrm_wire_alg *a = (struct xfrm_wire_alg *)buf;
    memset(buf, 0, sizeof(buf));
    strcpy(a->alg_name, name);
    a->alg_key_len = (unsigned)keybytes * 8;
    // Steps of 3 give different bytes throughout the short keys used here, so a key that comes
    // back shifted or cut shows up. From 0x21, byte 23 is 0x21 + 69 = 0x66.
    for (int i = 0; i < keybytes; i++)
        buf[sizeof(*a) + i] = (unsigned char)(first + i * 3);
    nl_attr(&req, type, buf, (int)sizeof(*a) + keybytes);
}

// With the test image's ESP type and modes an ESP SA of both algorithms
// is valid: added, refused a second time, read back with its key,
// deleted.
static void sa_add_valid(struct xtest *t) {
    int fd = xfrm_socket();
    XT_ASSERT(t, fd >= 0);
    // The second round sends the same SA with a new sequence number and must find the first one in
    // place.
    for (int round = 0; round < 2; round++) {
        xfrm_sa_req(XFRM_MSG_NEWSA, IPPROTO_ESP, 1);
        xfrm_key_attr(XFRMA_ALG_AUTH, "hmac(md5)", 16, 0x11);
        xfrm_key_attr(XFRMA_ALG_CRYPT, "cbc(des3_ede)", 24, 0x21);
        XT_EXPECT_EQ(t, xfrm_send(fd), round ? -EEXIST : 0);
    }
    struct xfrm_wire_sa_key *k = xfrm_req(XFRM_MSG_GETSA, 0, sizeof(*k));
    k->daddr.a4 = htonl(0x0a000002);
    k->spi = htonl(0x1000);
    k->family = AF_INET;
    k->proto = IPPROTO_ESP;
    nl_send_req(fd, &req);
    struct nlmsghdr *h = xfrm_wait(fd, XFRM_MSG_NEWSA);
    XT_ASSERT(t, h);
    struct nlattr *a = nl_find(h, sizeof(struct xfrm_wire_sa), XFRMA_ALG_CRYPT);
    XT_ASSERT(t, a);
    // The key follows the algorithm header directly. Its first and last bytes, 0x21 and 0x66, show
    // that all 24 came back in place.
    const unsigned char *key = (const unsigned char *)nl_data(a) + sizeof(struct xfrm_wire_alg);
    XT_EXPECT(t, key[0] == 0x21 && key[23] == (unsigned char)(0x21 + 23 * 3));
    k = xfrm_req(XFRM_MSG_DELSA, 0, sizeof(*k));
    k->daddr.a4 = htonl(0x0a000002);
    k->spi = htonl(0x1000);
    k->family = AF_INET;
    k->proto = IPPROTO_ESP;
    XT_EXPECT_EQ(t, xfrm_send(fd), 0);
    XT_EXPECT_EQ(t, xfrm_sa_count(fd), 0u);
    close(fd);
}

// A tunnel policy of direction dir for UDP from 127.0.0.1 to itself whose
// ESP template runs from 127.0.0.1 to itself too.
static void lo_policy(int fd, struct xtest *t, int dir) {
    struct xfrm_wire_policy *p = xfrm_req(XFRM_MSG_NEWPOLICY, 0, sizeof(*p));
    p->sel.daddr.a4 = htonl(0x7f000001);
    p->sel.saddr.a4 = htonl(0x7f000001);
    p->sel.prefixlen_d = p->sel.prefixlen_s = 32;
    // Only UDP is selected, so the ESP packets, which run between the same two addresses, don't
    // match the policy and aren't wrapped again.
    p->sel.proto = IPPROTO_UDP;
    p->sel.family = AF_INET;
    p->dir = (unsigned char)dir;
    p->priority = 1;
    // All bits set means no limit in this ABI; a zero would be a limit of zero bytes.
    p->lft.soft_byte_limit = p->lft.hard_byte_limit = ~0ull;
    p->lft.soft_packet_limit = p->lft.hard_packet_limit = ~0ull;
    struct xfrm_wire_template ut;
    memset(&ut, 0, sizeof(ut));
    ut.id.proto = IPPROTO_ESP;
    ut.id.daddr.a4 = htonl(0x7f000001);
    ut.saddr.a4 = htonl(0x7f000001);
    ut.family = AF_INET;
    ut.mode = 1;
    // Ties the policy to its SA: traffic_lifetimes gives its SA the same reqid, and the two must
    // be changed together.
    ut.reqid = 9;
    ut.aalgos = ut.ealgos = ut.calgos = ~0u;
    nl_attr(&req, XFRMA_TMPL, &ut, sizeof(ut));
    XT_EXPECT_EQ(t, xfrm_send(fd), 0);
}

// Returns 1000, or -1 with errno set. The mark fills the whole datagram, so lo_take can tell which
// one arrived.
static int lo_send(int s, unsigned char mark) {
    static unsigned char buf[1000];
    memset(buf, mark, sizeof(buf));
    struct sockaddr_in to = { .sin_family = AF_INET, .sin_port = htons(5555), .sin_addr = { htonl(0x7f000001) } };
    return (int)sendto(s, buf, sizeof(buf), 0, (struct sockaddr *)&to, sizeof(to));
}

// The datagram's bytes, when one came within a second.
static int lo_take(int r, unsigned char mark) {
    // Larger than the 1000 bytes expected, so a longer datagram isn't cut down to look like the
    // right one.
    static unsigned char buf[1100];
    for (int i = 0; i < 100; i++) {
        ssize_t n = recv(r, buf, sizeof(buf), MSG_DONTWAIT);
        // The first datagram of 1000 bytes decides, even when its mark is wrong. Other lengths are
        // passed over, and after 100 sleeps of 10 ms the answer is no.
        if (n == 1000)
            return buf[0] == mark && buf[999] == mark;
        usleep(10000);
    }
    return 0;
}

// Datagrams over lo through a tunnel from 127.0.0.1 to itself: without
// an SA the first is dropped and the key managers hear an acquire, the
// larval SA expires after "xfrm_acq_expires" and is gone 2 seconds
// later; with one, datagrams go through it until its soft byte limit
// gives one soft expiry and its hard one deletes it.
static void traffic_lifetimes(struct xtest *t) {
    int fd = xfrm_socket(), acq = nl_bound(NETLINK_XFRM, 1u << (XFRMNLGRP_ACQUIRE - 1));
    int exp = nl_bound(NETLINK_XFRM, 1u << (XFRMNLGRP_EXPIRE - 1));
    int s = socket(AF_INET, SOCK_DGRAM, 0), r = socket(AF_INET, SOCK_DGRAM, 0);
    XT_ASSERT(t, fd >= 0 && acq >= 0 && exp >= 0 && s >= 0 && r >= 0);
    // lo up (the interface request of 0x8913 and 0x8914: name, flags).
    struct {
        char name[16];
        short flags;
        char pad[14];
    } ifr;
    memset(&ifr, 0, sizeof(ifr));
    strcpy(ifr.name, "lo");
    XT_ASSERT(t, ioctl(s, 0x8913, &ifr) == 0);
    // Bit 0 is the interface's up flag. The flags were read first so that the others are written
    // back unchanged.
    ifr.flags |= 1;
    XT_ASSERT(t, ioctl(s, 0x8914, &ifr) == 0);
    // lo waives transforms and policy unless told otherwise.
    XT_ASSERT(t, xtest_file_write("/proc/sys/net/ipv4/conf/lo/disable_xfrm", "0\n") == 0);
    XT_ASSERT(t, xtest_file_write("/proc/sys/net/ipv4/conf/lo/disable_policy", "0\n") == 0);
    struct sockaddr_in me = { .sin_family = AF_INET, .sin_port = htons(5555), .sin_addr = { htonl(0x7f000001) } };
    XT_ASSERT(t, bind(r, (struct sockaddr *)&me, sizeof(me)) == 0);
    struct sockaddr_in from = { .sin_family = AF_INET, .sin_addr = { htonl(0x7f000001) } };
    XT_ASSERT(t, bind(s, (struct sockaddr *)&from, sizeof(from)) == 0);
    lo_policy(fd, t, XFRM_POLICY_OUT);
    lo_policy(fd, t, XFRM_POLICY_IN);

    // The send reports success although the datagram is dropped for want of an SA. The drop itself
    // shows in lo_take, which waits its full second and finds nothing.
    int first = lo_send(s, 1);
    if (first != 1000)
        XT_FAIL(t, "first datagram: %d, errno %d", first, errno);
    XT_EXPECT(t, !lo_take(r, 1));
    struct nlmsghdr *h = xfrm_wait(acq, XFRM_MSG_ACQUIRE);
    XT_EXPECT(t, h != NULL);
    XT_EXPECT_EQ(t, xfrm_sa_count(fd), 1u);
    // With the second spent in lo_take this reaches about 30 seconds, when the larval SA expires
    // but is still counted for 2 more. The 4 seconds after that go past its removal at about 32.
    // Both sleeps depend on "xfrm_acq_expires" being 30.
    sleep(29);
    XT_EXPECT_EQ(t, xfrm_sa_count(fd), 1u);
    sleep(4);
    XT_EXPECT_EQ(t, xfrm_sa_count(fd), 0u);

    struct xfrm_wire_sa *p = xfrm_sa_req(XFRM_MSG_NEWSA, IPPROTO_ESP, 1);
    // Replaces the helper's addresses with those of the policies' template, which the SA must
    // match along with the mode and the reqid.
    p->id.daddr.a4 = p->saddr.a4 = htonl(0x7f000001);
    p->id.spi = htonl(0x2000);
    p->reqid = 9;
    p->replay_window = 32;
    p->sel.family = AF_INET;
    // A datagram adds at least 1000 bytes when sent and again when received. The third one thus
    // passes 5000 and the tenth reaches 20000 at the latest, well within the 20 sends below.
    p->lft.soft_byte_limit = 5000;
    p->lft.hard_byte_limit = 20000;
    p->lft.soft_packet_limit = p->lft.hard_packet_limit = ~0ull;
    xfrm_key_attr(XFRMA_ALG_AUTH, "hmac(md5)", 16, 0x31);
    xfrm_key_attr(XFRMA_ALG_CRYPT, "cbc(des3_ede)", 24, 0x41);
    XT_ASSERT(t, xfrm_send(fd) == 0);
    // The SA counts each datagram as it is sent and as its ESP packet is
    // received; the one that reaches the hard limit fails with EINVAL;
    // the expiries come from the SA's timer.
    int sent = 0, refused = 0, soft = 0, hard = 0;
    // Up to 20 turns send, then up to 20 wait 100 ms each, so a late expiry has 2 more seconds to
    // arrive. The first hard expiry ends the loop, so nothing more is sent once it is seen.
    for (int i = 0; i < 40 && !hard; i++) {
        if (i < 20) {
            if (lo_send(s, (unsigned char)(i + 10)) == 1000)
                sent++;
            else
                refused += errno == EINVAL;
        } else {
            usleep(100000);
        }
        ssize_t n;
        // The expiry socket is emptied on each turn. It has been bound since the start of the
        // case, so a hard expiry announced for the larval SA would be counted here too and end the
        // loop before five sends.
        while ((n = recv(exp, rbuf, sizeof(rbuf), MSG_DONTWAIT)) > 0)
            nl_for_each_msg(m, rbuf, n) if (m->nlmsg_type == XFRM_MSG_EXPIRE) {
                if (((struct xfrm_wire_expire *)NLMSG_DATA_(m))->hard)
                    hard++;
                else
                    soft++;
            }
    }
    XT_EXPECT_EQ(t, refused, 1);
    XT_EXPECT(t, sent >= 5);
    XT_EXPECT_EQ(t, soft, 1);
    XT_EXPECT_EQ(t, hard, 1);
    XT_EXPECT_EQ(t, xfrm_sa_count(fd), 0u);

    xfrm_req(XFRM_MSG_FLUSHPOLICY, 0, 0);
    XT_EXPECT_EQ(t, xfrm_send(fd), 0);
    struct xfrm_wire_flush *f = xfrm_req(XFRM_MSG_FLUSHSA, 0, sizeof(*f));
    f->proto = 0;
    XT_EXPECT_EQ(t, xfrm_send(fd), 0);
    xtest_file_write("/proc/sys/net/ipv4/conf/lo/disable_xfrm", "1\n");
    xtest_file_write("/proc/sys/net/ipv4/conf/lo/disable_policy", "1\n");
    close(s);
    close(r);
    close(exp);
    close(acq);
    close(fd);
}

#define XFRM4_GC_THRESH "/proc/sys/net/ipv4/xfrm4_gc_thresh"

// unshare moves the calling process into the new namespace, so this runs in a child and the suite
// stays in the first one. There the file must be missing, which reads as "(none)".
static void gc_thresh_new_namespace(struct xtest *t) {
    XT_ASSERT(t, unshare(CLONE_NEWNET) == 0);
    XT_EXPECT_STREQ(t, xtest_file_text(XFRM4_GC_THRESH), "(none)");
}

// IPv4 bundles' threshold is half the route cache's, and belongs to the
// first namespace alone.
static void ipv4_gc_thresh(struct xtest *t) {
    // Text that isn't a number gives 0 here, which the check of route below turns into a failure.
    long route = atol(xtest_file_text("/proc/sys/net/ipv4/route/gc_thresh"));
    char want[32];
    // Serves twice: as the value expected now and, at the end, as the one written back over 77.
    snprintf(want, sizeof(want), "%ld\n", route / 2);
    XT_EXPECT(t, route > 0);
    XT_EXPECT_STREQ(t, xtest_file_text(XFRM4_GC_THRESH), want);
    XT_EXPECT_EQ(t, xtest_file_write(XFRM4_GC_THRESH, "77\n"), 0);
    XT_EXPECT_STREQ(t, xtest_file_text(XFRM4_GC_THRESH), "77\n");
    xtest_in_child(t, gc_thresh_new_namespace);
    XT_EXPECT_EQ(t, xtest_file_write(XFRM4_GC_THRESH, want), 0);
}

// The order matters for the shared tables: cases that count SAs expect the earlier ones to have
// removed theirs, and traffic_lifetimes needs the 30 seconds that sa_timer_expiry puts back. It
// also sleeps for over half a minute, and runs last.
XTEST_SUITE(xfrm_netlink, XTEST_CASE(refused_types), XTEST_CASE(short_requests), XTEST_CASE(unprivileged),
            XTEST_CASE(sa_add_refusals), XTEST_CASE(sa_spi_get_dump_delete), XTEST_CASE(sa_timer_expiry),
            XTEST_CASE(sa_async_events), XTEST_CASE(policy_add_rows), XTEST_CASE(policy_get_delete),
            XTEST_CASE(sa_add_valid), XTEST_CASE(ipv4_gc_thresh), XTEST_CASE(traffic_lifetimes));
