// Neighbour entries and tables over routing netlink, on the test image's
// table "xt_nl" (family 36, every key in one bucket) and its device xtn0:
// requests and their errors, proxies, dumps resumed inside a bucket,
// notices to group 3, table dumps and tuning, the sysctl directories and
// the statistics file.
#include <xtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xumel/neighbour-abi.h>

#include "netlink_util.h"

// The netlink cases build a request in a struct nl_req, send it through nl_do and compare the
// acknowledgement's code with the errno they expect. Listings go through nl_dump, which passes
// matching messages to a collector that copies what the case wants into a plain struct. The
// counter seq is shared by all requests, and the kernel's table is shared by the cases: entries
// made in one can still be there in the next. The last case relies on this, since it may not
// create entries itself yet expects to read some. Settings changed on the table's defaults are put
// back for the same reason.
#define FAMILY 36
#define NUD_REACHABLE 0x02
#define NUD_STALE 0x04
#define NUD_FAILED 0x20
#define NUD_PERMANENT 0x80

// Raised before use, so the first request carries 2. A fresh number per request lets nl_do and
// nl_dump tell their own answer from a late one.
static unsigned seq = 1;
// The first byte, 2, marks a locally administered unicast address.
static const unsigned char mac[6] = {2, 0, 0, 0, 0x11, 0x22};

// Device numbers are given out at run time, so the index is read from sysfs instead of being fixed
// here.
static int xtn0_index(void) { return atoi(xtest_file_text("/sys/class/net/xtn0/ifindex")); }

// Starts a request with its ndmsg filled in; attributes are appended afterwards. NLM_F_ACK is
// added whatever the caller passes, because the kernel otherwise answers a successful change with
// nothing and nl_do would have no reply to read.
static struct ndmsg *nd_init(struct nl_req *r, int type, int flags, int family, int ifindex,
                             int state, int ndflags) {
    struct ndmsg *nd = nl_init(r, type, NLM_F_ACK | flags, ++seq, sizeof(*nd));
    nd->ndm_family = (unsigned char)family;
    nd->ndm_ifindex = ifindex;
    nd->ndm_state = (unsigned short)state;
    nd->ndm_flags = (unsigned char)ndflags;
    return nd;
}

// Returns the acknowledgement's code, 0 or a negative errno. A failed send is moved below -1000,
// so it cannot pass for the kernel's refusal: EPERM (1) from the send gives -1001, from the kernel
// -1.
static int nl_do(int fd, struct nl_req *r) {
    if (nl_send_req(fd, r) < 0)
        return -1000 - errno;
    return nl_ack(fd, r->h.nlmsg_seq);
}

// A request about key with an optional link address.
static int nd_do(int fd, int type, int flags, int family, int ifindex, unsigned key, int state,
                 int ndflags, const void *ll, int ll_len) {
    struct nl_req r;
    nd_init(&r, type, flags, family, ifindex, state, ndflags);
    // The key goes out as its four bytes in memory order and collect_entry copies them back the
    // same way, so keys compare equal without a byte swap.
    nl_attr(&r, NDA_DST, &key, 4);
    if (ll)
        nl_attr(&r, NDA_LLADDR, ll, ll_len);
    return nl_do(fd, &r);
}

// CREATE makes an absent entry and REPLACE lets a present one be overwritten, so this succeeds
// even when the table still holds the key.
static int nd_new(int fd, int ifindex, unsigned key, int state) {
    return nd_do(fd, RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_REPLACE, FAMILY, ifindex, key, state, 0, mac, 6);
}

// Walks a dump of type; calls fn on each message of msg_type; returns the
// number of reads that carried messages, or -1.
static int nl_dump(int fd, int type, int family, int msg_type, void (*fn)(struct nlmsghdr *, void *),
                   void *arg) {
    struct nl_req r;
    // Twelve bytes hold a whole struct ndmsg and more than a struct ndtmsg; the family is the
    // first byte of both, so one body serves either kind of dump. No NLM_F_ACK is asked for, so an
    // NLMSG_ERROR in the answer means a refusal.
    unsigned char *body = nl_init(&r, type, NLM_F_DUMP, ++seq, 12);
    body[0] = (unsigned char)family;
    if (nl_send_req(fd, &r) < 0)
        return -1;
    // The buffer is reused by the next read and the next dump, so fn has to copy what it keeps and
    // must not start a dump of its own.
    static unsigned char buf[NL_BUF];
    int parts = 0;
    // A dump that keeps sending without NLMSG_DONE ends in -1 after 1000 reads.
    for (int reads = 0; reads < 1000; reads++) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            return -1;
        // Counted before the messages are looked at, so a read holding nothing but NLMSG_DONE
        // counts too: two reads of entries and a last one with the end mark return 3, and an empty
        // dump returns 1.
        parts++;
        nl_for_each_msg(h, buf, n) {
            if (h->nlmsg_type == NLMSG_DONE)
                return parts;
            if (h->nlmsg_type == NLMSG_ERROR)
                return -1;
            if (h->nlmsg_type == msg_type && h->nlmsg_seq == r.h.nlmsg_seq)
                fn(h, arg);
        }
    }
    return -1;
}

struct entry_seen {
    unsigned key;
    int state, ifindex;
};

// Must be zeroed before a dump, because collect_entry appends at count. The 300 slots leave room
// for the 150 keys of the largest batch beside those left by other cases.
struct entries {
    int count;
    struct entry_seen e[300];
};

// Keeps entries of FAMILY that have a key; the family test matters for a dump of family 0, which
// may list other tables. Past 300 entries the rest are dropped silently and would show up as
// missing keys.
static void collect_entry(struct nlmsghdr *h, void *arg) {
    struct entries *es = arg;
    struct ndmsg *nd = NLMSG_DATA_(h);
    struct nlattr *dst = nl_find(h, sizeof(*nd), NDA_DST);
    if (!dst || nd->ndm_family != FAMILY || es->count >= 300)
        return;
    struct entry_seen *e = &es->e[es->count++];
    memcpy(&e->key, nl_data(dst), 4);
    e->state = nd->ndm_state;
    e->ifindex = nd->ndm_ifindex;
}

// The pointer leads into es and its contents go with the next memset. Null means the key was not
// listed, so callers assert before reading through it.
static struct entry_seen *find_entry(struct entries *es, unsigned key) {
    for (int i = 0; i < es->count; i++)
        if (es->e[i].key == key)
            return &es->e[i];
    return 0;
}

// Every request here must be refused. The two -ENOENT rows at the end of the table also depend on
// that: they need key 0x0a000063 to be absent still.
static void neigh_bad_requests(struct xtest *t) {
    int fd = nl_bound(NETLINK_ROUTE, 0);
    XT_ASSERT(t, fd >= 0);
    int ifi = xtn0_index();
    unsigned key = 0x0a000063;
    struct nl_req r;
    // The body cut short.
    nd_init(&r, RTM_NEWNEIGH, NLM_F_CREATE, FAMILY, ifi, NUD_REACHABLE, 0);
    // Only the length in the header shrinks: 16 bytes of header and 8 of the 12 that struct ndmsg
    // takes, 24 in all.
    r.h.nlmsg_len = NLMSG_LENGTH(8);
    XT_EXPECT_EQ(t, nl_do(fd, &r), -EINVAL);
    nd_init(&r, RTM_DELNEIGH, 0, FAMILY, ifi, 0, 0);
    r.h.nlmsg_len = NLMSG_LENGTH(8);
    XT_EXPECT_EQ(t, nl_do(fd, &r), -EINVAL);
    // No destination.
    nd_init(&r, RTM_NEWNEIGH, NLM_F_CREATE, FAMILY, ifi, NUD_REACHABLE, 0);
    XT_EXPECT_EQ(t, nl_do(fd, &r), -EINVAL);
    nd_init(&r, RTM_DELNEIGH, 0, FAMILY, ifi, 0, 0);
    XT_EXPECT_EQ(t, nl_do(fd, &r), -EINVAL);
    // A garbage attribute running past the message.
    nd_init(&r, RTM_NEWNEIGH, NLM_F_CREATE, FAMILY, ifi, NUD_REACHABLE, 0);
    // The attribute really takes 8 bytes, 4 of header and 4 of key, in a message of 36, so a
    // claimed length of 200 points far beyond its end.
    nl_attr(&r, NDA_DST, &key, 4)->nla_len = 200;
    XT_EXPECT_EQ(t, nl_do(fd, &r), -EINVAL);
    // An ifindex of 1 stands for xtn0 and is swapped for its real index in the loop; 0 and 9999
    // are sent as they are. key_len and ll_len say how many bytes of key and mac go out, and an
    // ll_len of 0 leaves the link address off.
    static const struct {
        int type, flags, family, ifindex, key_len, ll_len, err;
    } cases[] = {
        {RTM_NEWNEIGH, NLM_F_CREATE, FAMILY, 1, 2, 6, -EINVAL},        // short key
        {RTM_DELNEIGH, 0, FAMILY, 1, 3, 0, -EINVAL},
        {RTM_NEWNEIGH, NLM_F_CREATE, FAMILY, 1, 4, 3, -EINVAL},        // short link address
        {RTM_NEWNEIGH, NLM_F_CREATE, FAMILY, 9999, 4, 6, -ENODEV},
        {RTM_DELNEIGH, 0, FAMILY, 9999, 4, 0, -ENODEV},
        {RTM_NEWNEIGH, NLM_F_CREATE, 35, 1, 4, 6, -EAFNOSUPPORT},     // no table
        {RTM_DELNEIGH, 0, 35, 1, 4, 0, -EAFNOSUPPORT},
        {RTM_NEWNEIGH, NLM_F_CREATE, FAMILY, 0, 4, 6, -EINVAL},        // no device
        {RTM_DELNEIGH, 0, FAMILY, 0, 4, 0, -EINVAL},
        {RTM_NEWNEIGH, 0, FAMILY, 1, 4, 6, -ENOENT},                   // absent, no create
        {RTM_DELNEIGH, 0, FAMILY, 1, 4, 0, -ENOENT},
    };
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        nd_init(&r, cases[i].type, cases[i].flags, cases[i].family, cases[i].ifindex == 1 ? ifi : cases[i].ifindex,
                NUD_REACHABLE, 0);
        nl_attr(&r, NDA_DST, &key, cases[i].key_len);
        if (cases[i].ll_len)
            nl_attr(&r, NDA_LLADDR, mac, cases[i].ll_len);
        int err = nl_do(fd, &r);
        // Reported by row number, and the loop goes on, so one wrong answer does not hide the rows
        // after it.
        if (err != cases[i].err)
            XT_FAIL(t, "case %u: %d, expected %d", i, err, cases[i].err);
    }
    close(fd);
}

static void neigh_add_replace_delete(struct xtest *t) {
    int fd = nl_bound(NETLINK_ROUTE, 0);
    XT_ASSERT(t, fd >= 0);
    int ifi = xtn0_index();
    unsigned a = 0x0a000001, s = 0x0a000002;
    XT_EXPECT_EQ(t, nd_new(fd, ifi, a, NUD_REACHABLE), 0);
    // The refused request asks for NUD_STALE; the dump below expects NUD_REACHABLE, so a refusal
    // must also leave the entry as it was.
    XT_EXPECT_EQ(t, nd_do(fd, RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_EXCL, FAMILY, ifi, a, NUD_STALE, 0, mac, 6),
                 -EEXIST);
    // Works without NLM_F_CREATE because the entry exists. The state of 0 in the request must not
    // be stored, as the dump below shows.
    XT_EXPECT_EQ(t, nd_do(fd, RTM_NEWNEIGH, 0, FAMILY, ifi, a, 0, NTF_USE, 0, 0), 0);
    // A static entry deleted goes to failed.
    XT_EXPECT_EQ(t, nd_new(fd, ifi, s, NUD_PERMANENT), 0);
    struct entries es = {0};
    XT_EXPECT(t, nl_dump(fd, RTM_GETNEIGH, FAMILY, RTM_NEWNEIGH, collect_entry, &es) > 0);
    XT_ASSERT(t, find_entry(&es, s) && find_entry(&es, a));
    XT_EXPECT_EQ(t, find_entry(&es, s)->state, NUD_PERMANENT);
    XT_EXPECT_EQ(t, find_entry(&es, a)->state, NUD_REACHABLE);
    XT_EXPECT_EQ(t, find_entry(&es, a)->ifindex, ifi);
    XT_EXPECT_EQ(t, nd_do(fd, RTM_DELNEIGH, 0, FAMILY, ifi, s, 0, 0, 0, 0), 0);
    XT_EXPECT_EQ(t, nd_do(fd, RTM_DELNEIGH, 0, FAMILY, ifi, a, 0, 0, 0, 0), 0);
    memset(&es, 0, sizeof(es));
    // Family 0 asks for all families. Both deleted entries are still expected in the listing,
    // marked NUD_FAILED: a delete does not take them out of the table at once.
    XT_EXPECT(t, nl_dump(fd, RTM_GETNEIGH, 0, RTM_NEWNEIGH, collect_entry, &es) > 0);
    XT_ASSERT(t, find_entry(&es, s));
    XT_EXPECT_EQ(t, find_entry(&es, s)->state, NUD_FAILED);
    XT_EXPECT_EQ(t, find_entry(&es, a)->state, NUD_FAILED);
    // Another family's dump leaves the table out.
    memset(&es, 0, sizeof(es));
    // Still above 0 with nothing to list, since the read that carries NLMSG_DONE is counted.
    XT_EXPECT(t, nl_dump(fd, RTM_GETNEIGH, 35, RTM_NEWNEIGH, collect_entry, &es) > 0);
    XT_EXPECT_EQ(t, es.count, 0);
    close(fd);
}

// Proxy entries are accepted with device index 0, which ordinary requests are refused for. The
// second delete gets -ENOENT because a proxy entry goes away at once, where an ordinary one
// lingers as failed.
static void neigh_proxy_entries(struct xtest *t) {
    int fd = nl_bound(NETLINK_ROUTE, 0);
    XT_ASSERT(t, fd >= 0);
    unsigned p = 0x0a0000fe;
    XT_EXPECT_EQ(t, nd_do(fd, RTM_NEWNEIGH, NLM_F_CREATE, FAMILY, 0, p, 0, NTF_PROXY, 0, 0), 0);
    XT_EXPECT_EQ(t, nd_do(fd, RTM_DELNEIGH, 0, FAMILY, 0, p, 0, NTF_PROXY, 0, 0), 0);
    XT_EXPECT_EQ(t, nd_do(fd, RTM_DELNEIGH, 0, FAMILY, 0, p, 0, NTF_PROXY, 0, 0), -ENOENT);
    close(fd);
}

static void neigh_dump_resumed_in_bucket(struct xtest *t) {
    int fd = nl_bound(NETLINK_ROUTE, 0);
    XT_ASSERT(t, fd >= 0);
    int ifi = xtn0_index();
    // Keys 0x0a010000 to 0x0a010095. They are not deleted at the end, and neigh_unprivileged later
    // aims its refused delete at one of them.
    enum { N = 150 };
    for (unsigned i = 0; i < N; i++)
        if (nd_new(fd, ifi, 0x0a010000 + i, NUD_STALE)) {
            XT_FAIL(t, "entry %u not made", i);
            break;
        }
    static struct entries es;
    memset(&es, 0, sizeof(es));
    int parts = nl_dump(fd, RTM_GETNEIGH, FAMILY, RTM_NEWNEIGH, collect_entry, &es);
    XT_EXPECT(t, parts >= 3); // every entry in one bucket: the dump resumed inside it
    int seen[N] = {0}, dup = 0;
    for (int i = 0; i < es.count; i++) {
        // Unsigned subtraction lets one comparison reject keys on both sides of the batch:
        // 0x0a000001, left by another case, wraps to 0xffff0001 and is skipped.
        unsigned k = es.e[i].key - 0x0a010000;
        // Adds 1 for each sighting after the first, so a key listed three times adds 2. Duplicates
        // mean the dump resumed too early in the bucket, missing keys that it resumed too late.
        if (k < N)
            dup += seen[k]++ != 0;
    }
    int missing = 0;
    for (int i = 0; i < N; i++)
        missing += !seen[i];
    XT_EXPECT_EQ(t, dup, 0);
    XT_EXPECT_EQ(t, missing, 0);
    close(fd);
}

static void neigh_notices(struct xtest *t) {
    // Groups are bits counted from 1, so group 3 is 1 << 2, or 4. The listener has to be bound
    // before the entry is made, because a notice is not kept for sockets that join later.
    int fd = nl_bound(NETLINK_ROUTE, 0), g = nl_bound(NETLINK_ROUTE, 1u << (RTNLGRP_NEIGH - 1));
    XT_ASSERT(t, fd >= 0 && g >= 0);
    unsigned key = 0x0a020001;
    XT_EXPECT_EQ(t, nd_new(fd, xtn0_index(), key, NUD_REACHABLE), 0);
    static unsigned char buf[NL_BUF];
    // nd_new has already waited for its acknowledgement, so the notice should be queued by now;
    // without one, recv returns at once instead of blocking the run.
    ssize_t n = recv(g, buf, sizeof(buf), MSG_DONTWAIT);
    int found = 0;
    nl_for_each_msg(h, buf, n) {
        struct nlattr *dst = nl_find(h, sizeof(struct ndmsg), NDA_DST);
        struct ndmsg *nd = NLMSG_DATA_(h);
        // Port and sequence must both be 0 although the request had a sequence number: the notice
        // is the kernel's own message, not a reply to the sender.
        if (h->nlmsg_type == RTM_NEWNEIGH && dst && !memcmp(nl_data(dst), &key, 4) && h->nlmsg_pid == 0 &&
            h->nlmsg_seq == 0 && nd->ndm_state == NUD_REACHABLE && nl_find(h, sizeof(*nd), NDA_LLADDR) &&
            nl_find(h, sizeof(*nd), NDA_CACHEINFO) && nl_find(h, sizeof(*nd), NDA_PROBES))
            found++;
    }
    XT_EXPECT_EQ(t, found, 1);
    close(g);
    close(fd);
}

struct tables {
    int table_msgs, dev_msgs, order_ok, dev_order_ok;
    unsigned thresh1, qlen, key_len, dev_ifindex;
};

// Attribute types in the order they must appear inside NDTA_PARMS, 14 in all. Type 1, the device
// index, is missing here because the table's defaults do not carry it.
static const int default_order[] = {2, 8, 14, 9, 10, 11, 3, 4, 6, 7, 5, 12, 13, 15};

// Returns 1 when the nest holds exactly the expected types in order. With an index, i starts at -1
// so that type 1 is wanted first, and 15 attributes bring it to 14; without one, 14 do. A further
// attribute is compared with -1, which no 16-bit type equals, and fails.
static int parms_in_order(struct nlattr *nest, int with_ifindex) {
    struct nlattr *a = (struct nlattr *)(nest + 1);
    int rem = nest->nla_len - 4, i = with_ifindex ? -1 : 0;
    while (rem >= 4 && a->nla_len >= 4 && a->nla_len <= rem) {
        int want = i < 0 ? 1 : i < 14 ? default_order[i] : -1;
        if (a->nla_type != want)
            return 0;
        i++;
        // Attributes start on 4-byte bounds, so one of length 10 moves the walk by 12. rem is
        // signed because the padding of the last one can take it below zero, which ends the loop.
        rem -= NLMSG_ALIGN(a->nla_len);
        a = (struct nlattr *)((char *)a + NLMSG_ALIGN(a->nla_len));
    }
    return i == 14;
}

static void collect_table(struct nlmsghdr *h, void *arg) {
    struct tables *tb = arg;
    struct nlattr *name = nl_find(h, sizeof(struct ndtmsg), NDTA_NAME);
    if (!name || strcmp(nl_data(name), "xt_nl"))
        return;
    struct nlattr *parms = nl_find(h, sizeof(struct ndtmsg), NDTA_PARMS);
    if (!parms)
        return;
    struct nlattr *cfg = nl_find(h, sizeof(struct ndtmsg), NDTA_CONFIG);
    // NDTA_CONFIG tells the two kinds of message apart: the one for the table's defaults has it,
    // the one for a device's own parameters does not.
    if (cfg) {
        tb->table_msgs++;
        tb->key_len = ((struct ndt_config *)nl_data(cfg))->ndtc_key_len;
        struct nlattr *t1 = nl_find(h, sizeof(struct ndtmsg), NDTA_THRESH1);
        tb->thresh1 = t1 ? nl_u32(t1) : 0;
        tb->qlen = nl_u32(nl_find_in(parms, NDTPA_QUEUE_LEN));
        tb->order_ok = parms_in_order(parms, 0) && nl_find(h, sizeof(struct ndtmsg), NDTA_STATS) &&
                       nl_find(h, sizeof(struct ndtmsg), NDTA_GC_INTERVAL);
    } else {
        tb->dev_msgs++;
        tb->dev_ifindex = nl_u32(nl_find_in(parms, NDTPA_IFINDEX));
        tb->dev_order_ok = parms_in_order(parms, 1);
    }
}

// A null name or a negative thresh1, ifindex or qlen leaves that attribute out, and the PARMS nest
// is made when something goes in it. qlen_bytes sets how much of qlen is sent, so 2 produces a
// count that is too short.
static int tbl_set(int fd, int family, const char *name, int thresh1, int ifindex, int qlen, int qlen_bytes) {
    struct nl_req r;
    struct ndtmsg *m = nl_init(&r, RTM_SETNEIGHTBL, NLM_F_ACK, ++seq, sizeof(*m));
    m->ndtm_family = (unsigned char)family;
    if (name)
        nl_attr_str(&r, NDTA_NAME, name);
    if (thresh1 >= 0)
        nl_attr_u32(&r, NDTA_THRESH1, (unsigned)thresh1);
    if (ifindex >= 0 || qlen >= 0) {
        struct nlattr *nest = nl_nest(&r, NDTA_PARMS);
        if (ifindex >= 0)
            nl_attr_u32(&r, NDTPA_IFINDEX, (unsigned)ifindex);
        if (qlen >= 0)
            nl_attr(&r, NDTPA_QUEUE_LEN, &qlen, qlen_bytes);
        nl_nest_end(&r, nest);
    }
    return nl_do(fd, &r);
}

static void neigh_tables_dump_and_set(struct xtest *t) {
    int fd = nl_bound(NETLINK_ROUTE, 0);
    XT_ASSERT(t, fd >= 0);
    int ifi = xtn0_index();
    struct tables tb = {0};
    XT_EXPECT(t, nl_dump(fd, RTM_GETNEIGHTBL, 0, RTM_NEWNEIGHTBL, collect_table, &tb) > 0);
    XT_EXPECT_EQ(t, tb.table_msgs, 1);
    XT_EXPECT_EQ(t, tb.dev_msgs, 1);
    XT_EXPECT_EQ(t, tb.key_len, 4u);
    // These are the starting values; the last tbl_set of this case restores them, so that a second
    // run finds them again.
    XT_EXPECT_EQ(t, tb.thresh1, 128u);
    XT_EXPECT_EQ(t, tb.qlen, 3u);
    XT_EXPECT_EQ(t, tb.dev_ifindex, (unsigned)ifi);
    XT_EXPECT(t, tb.order_ok);
    XT_EXPECT(t, tb.dev_order_ok);
    // Errors.
    struct nl_req r;
    nl_init(&r, RTM_SETNEIGHTBL, NLM_F_ACK, ++seq, 1);
    XT_EXPECT_EQ(t, nl_do(fd, &r), -EINVAL); // the body cut short
    XT_EXPECT_EQ(t, tbl_set(fd, 0, 0, 1, -1, -1, 4), -EINVAL);
    XT_EXPECT_EQ(t, tbl_set(fd, 0, "nosuch", 1, -1, -1, 4), -ENOENT);
    // A wrong family beside a right name is -ENOENT here, where entry requests for family 35 get
    // -EAFNOSUPPORT.
    XT_EXPECT_EQ(t, tbl_set(fd, 35, "xt_nl", 1, -1, -1, 4), -ENOENT);
    XT_EXPECT_EQ(t, tbl_set(fd, 0, "xt_nl", -1, 9999, 5, 4), -ENOENT);
    XT_EXPECT_EQ(t, tbl_set(fd, 0, "xt_nl", -1, -1, 5, 2), -ERANGE); // a short count
    nl_init(&r, RTM_SETNEIGHTBL, NLM_F_ACK, ++seq, sizeof(struct ndtmsg));
    nl_attr_str(&r, NDTA_NAME, "xt_nl");
    nl_attr(&r, NDTA_GC_INTERVAL, "abcd", 4); // a 64-bit time in 4 bytes
    XT_EXPECT_EQ(t, nl_do(fd, &r), -ERANGE);
    // By name alone, then by family; the device's set by its index.
    XT_EXPECT_EQ(t, tbl_set(fd, 0, "xt_nl", 200, -1, 7, 4), 0);
    // Sets the queue length of xtn0 alone. The defaults must still read 7 afterwards and the
    // device 9, which shows that the two are stored apart.
    XT_EXPECT_EQ(t, tbl_set(fd, FAMILY, "xt_nl", -1, ifi, 9, 4), 0);
    memset(&tb, 0, sizeof(tb));
    XT_EXPECT(t, nl_dump(fd, RTM_GETNEIGHTBL, FAMILY, RTM_NEWNEIGHTBL, collect_table, &tb) > 0);
    XT_EXPECT_EQ(t, tb.thresh1, 200u);
    XT_EXPECT_EQ(t, tb.qlen, 7u);
    XT_EXPECT_EQ(t, atoi(xtest_file_text("/proc/sys/net/xtn/neigh/xtn0/unres_qlen")), 9);
    XT_EXPECT_EQ(t, tbl_set(fd, 0, "xt_nl", 128, -1, 3, 4), 0);
    close(fd);
}

// Leaves out names that begin with a dot, "." and ".." among them. -1 for a directory that cannot
// be opened stays distinct from 0 for an empty one.
static int dir_entries(const char *path) {
    DIR *d = opendir(path);
    if (!d)
        return -1;
    int n = 0;
    struct dirent *e;
    while ((e = readdir(d)))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

static void neigh_sysctl_dirs(struct xtest *t) {
    XT_EXPECT_EQ(t, dir_entries("/proc/sys/net/xtn/neigh/default"), 18);
    XT_EXPECT_EQ(t, dir_entries("/proc/sys/net/xtn/neigh/xtn0"), 14);
    XT_EXPECT_EQ(t, atoi(xtest_file_text("/proc/sys/net/xtn/neigh/default/base_reachable_time")), 30);
    XT_EXPECT_EQ(t, atoi(xtest_file_text("/proc/sys/net/xtn/neigh/default/gc_thresh3")), 1024);
    int fd = open("/proc/sys/net/xtn/neigh/default/base_reachable_time_ms", O_WRONLY);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_EQ(t, (int)write(fd, "20000\n", 6), 6);
    close(fd);
    // Both files show one setting in different units: 20000 written in milliseconds reads back as
    // 20 seconds. The write of 30 below restores the value checked at the start.
    XT_EXPECT_EQ(t, atoi(xtest_file_text("/proc/sys/net/xtn/neigh/default/base_reachable_time")), 20);
    fd = open("/proc/sys/net/xtn/neigh/default/base_reachable_time", O_WRONLY);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_EQ(t, (int)write(fd, "30\n", 3), 3);
    close(fd);
}

static void neigh_stat_file(struct xtest *t) {
    const char *text = xtest_file_text("/proc/net/stat/xt_nl");
    static const char header[] = "entries  allocs destroys hash_grows  lookups hits  res_failed  "
                                 "rcv_probes_mcast rcv_probes_ucast  periodic_gc_runs forced_gc_runs "
                                 "unresolved_discards\n";
    // The header's closing NUL is left out of the comparison, so the lines of counters may follow
    // it with any values.
    XT_EXPECT(t, text && strncmp(text, header, sizeof(header) - 1) == 0);
}

// The socket is opened after the change of user, so neither its opener nor its sender has rights.
// The listing must hold entries that earlier cases made, since this one is refused when it tries
// to add its own.
static void unprivileged(struct xtest *t) {
    XT_EXPECT_OK(t, setuid(1000));
    int fd = nl_bound(NETLINK_ROUTE, 0);
    XT_ASSERT(t, fd >= 0);
    XT_EXPECT_EQ(t, nd_new(fd, xtn0_index(), 0x0a030001, NUD_REACHABLE), -EPERM);
    XT_EXPECT_EQ(t, nd_do(fd, RTM_DELNEIGH, 0, FAMILY, xtn0_index(), 0x0a010001, 0, 0, 0, 0), -EPERM);
    XT_EXPECT_EQ(t, tbl_set(fd, 0, "xt_nl", 1, -1, -1, 4), -EPERM);
    struct entries *es = calloc(1, sizeof(*es));
    XT_EXPECT(t, nl_dump(fd, RTM_GETNEIGH, FAMILY, RTM_NEWNEIGH, collect_entry, es) > 0); // reading is open
    XT_EXPECT(t, es->count > 0);
    free(es);
    close(fd);
}

// Giving up root cannot be undone within a process, so it happens in a child and leaves the
// runner's rights alone.
static void neigh_unprivileged(struct xtest *t) { xtest_in_child(t, unprivileged); }

XTEST_SUITE(neighbour, XTEST_CASE(neigh_bad_requests), XTEST_CASE(neigh_add_replace_delete),
            XTEST_CASE(neigh_proxy_entries), XTEST_CASE(neigh_dump_resumed_in_bucket),
            XTEST_CASE(neigh_notices), XTEST_CASE(neigh_tables_dump_and_set), XTEST_CASE(neigh_sysctl_dirs),
            XTEST_CASE(neigh_stat_file), XTEST_CASE(neigh_unprivileged));
