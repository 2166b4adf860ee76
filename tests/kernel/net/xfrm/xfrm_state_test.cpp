// The SA database: adding and its replacement of larval SAs, output
// resolution with acquires, SPI allocation, the replay window, use
// limits, larval expiry and flush.
#include <xumel/errno.h>
#include <xumel/timer.h>

#include "xfrm_fixture.h"

static void sa_add_twice(xtest *t) {
    xfrm_state *a = xt_sa(XT_IP(10, 0, 0, 1), XT_IP(10, 0, 0, 2), 0x100, IPPROTO_ESP);
    xfrm_state *b = xt_sa(XT_IP(10, 0, 0, 1), XT_IP(10, 0, 0, 3), 0x100, IPPROTO_ESP);
    XT_ASSERT(t, a && b);
    XT_EXPECT_EQ(t, xfrm_state_add(a), 0);
    XT_EXPECT_EQ(t, xfrm_state_add(b), -EEXIST);
    b->km.state = XFRM_STATE_DEAD;
    xfrm_state_put(b);
    xfrm_address d = xt_ip4(XT_IP(10, 0, 0, 1));
    xfrm_state *x = xfrm_state_lookup(&init_net, &d, htonl(0x100), IPPROTO_ESP, 2);
    XT_EXPECT(t, x == a);
    if (x)
        xfrm_state_put(x);
    XT_EXPECT(t, !xfrm_state_lookup(&init_net, &d, htonl(0x101), IPPROTO_ESP, 2));
    XT_EXPECT_EQ(t, init_net.xfrm.state_num, 1u);
    xt_xfrm_clean();
    XT_EXPECT_EQ(t, init_net.xfrm.state_num, 0u);
}

// A template with no SA asks the key managers once; while the larval SA
// waits, resolution answers -EAGAIN and asks no more.
static void sa_resolve_acquire_once(xtest *t) {
    xt_km_guard km(-EINVAL);
    xt_family_guard fam;
    xfrm_policy *pol = xt_policy(xt_sel(XT_IP(10, 1, 0, 0), 16, 0, 0), 1);
    XT_ASSERT(t, pol);
    xfrm_policy_template tmpl = {};
    tmpl.id.daddr = xt_ip4(XT_IP(192, 168, 0, 2));
    tmpl.id.proto = IPPROTO_ESP;
    tmpl.mode = 1;
    tmpl.reqid = 7;
    xfrm_address d = tmpl.id.daddr, s = xt_ip4(XT_IP(192, 168, 0, 1));
    flow_key fl = xt_flow(XT_IP(10, 1, 0, 5), XT_IP(10, 2, 0, 5));
    int err = 0;
    // Refused by every manager: -ESRCH and nothing kept.
    XT_EXPECT(t, !xfrm_sa_resolve(&d, &s, &fl, &tmpl, pol, &err, 2));
    XT_EXPECT_EQ(t, err, -ESRCH);
    XT_EXPECT_EQ(t, init_net.xfrm.state_num, 0u);
    km.k.acquire_answer = 0;
    km.k.acquires = 0;
    xfrm_state *x = xfrm_sa_resolve(&d, &s, &fl, &tmpl, pol, &err, 2);
    XT_ASSERT(t, x);
    XT_EXPECT_EQ(t, (int)x->km.state, XFRM_STATE_ACQ);
    XT_EXPECT_EQ(t, x->lft.hard_add_expires_seconds, 30ull);
    XT_EXPECT_EQ(t, km.k.acquires, 1);
    xfrm_state_put(x);
    x = xfrm_sa_resolve(&d, &s, &fl, &tmpl, pol, &err, 2);
    XT_EXPECT(t, !x);
    XT_EXPECT_EQ(t, err, -EAGAIN);
    XT_EXPECT_EQ(t, km.k.acquires, 1);
    // A valid SA for the template is found from then on.
    xfrm_state *v = xt_sa(XT_IP(192, 168, 0, 2), XT_IP(192, 168, 0, 1), 0x200, IPPROTO_ESP, 7);
    XT_ASSERT(t, v);
    XT_EXPECT_EQ(t, xfrm_state_add(v), 0);
    x = xfrm_sa_resolve(&d, &s, &fl, &tmpl, pol, &err, 2);
    XT_EXPECT(t, x == v);
    if (x)
        xfrm_state_put(x);
    XT_EXPECT_EQ(t, init_net.xfrm.state_num, 1u); // the larval one went
    xt_xfrm_clean();
}

// An added SA whose acquire sequence names a larval SA replaces it.
static void sa_add_replaces_larval(xtest *t) {
    xfrm_address d = xt_ip4(XT_IP(10, 3, 0, 1)), s = xt_ip4(XT_IP(10, 3, 0, 2));
    xfrm_state *acq = xfrm_find_acq(&init_net, 1, 9, IPPROTO_ESP, &d, &s, 1, 2);
    XT_ASSERT(t, acq);
    acq->km.seq = xfrm_get_acqseq();
    XT_EXPECT(t, acq->km.seq != 0);
    xfrm_state *x = xt_sa(XT_IP(10, 3, 0, 1), XT_IP(10, 3, 0, 2), 0x300, IPPROTO_ESP, 5);
    XT_ASSERT(t, x);
    x->km.seq = acq->km.seq;
    XT_EXPECT_EQ(t, xfrm_state_add(x), 0);
    XT_EXPECT_EQ(t, (int)acq->km.state, XFRM_STATE_DEAD);
    XT_EXPECT_EQ(t, init_net.xfrm.state_num, 1u);
    xfrm_state_put(acq);
    xt_xfrm_clean();
}

// Rows: an SPI range and whether an SA already holds low.
static void sa_alloc_spi(xtest *t) {
    static const struct {
        const char *what;
        u32 low, high;
        bool taken;
        int want;
        u32 spi;
    } rows[] = {
        { "low = high, free", 0x500, 0x500, false, 0, 0x500 },
        { "low = high, taken", 0x500, 0x500, true, -ENOENT, 0 },
        { "the whole range is none", 0, 0xffffffff, false, -ENOENT, 0 },
    };
    for (const auto &r : rows) {
        if (r.taken)
            XT_EXPECT_EQ(t, xfrm_state_add(xt_sa(XT_IP(10, 4, 0, 1), 0, r.low, IPPROTO_ESP)), 0);
        xfrm_state *x = xt_sa(XT_IP(10, 4, 0, 1), XT_IP(10, 4, 0, 2), 0, IPPROTO_ESP);
        XT_ASSERT(t, x);
        int err = xfrm_alloc_spi(x, r.low, r.high);
        if (err != r.want || ntohl(x->id.spi) != r.spi)
            xtest_fail(t, __FILE__, __LINE__, "%s: %d, spi %x", r.what, err, ntohl(x->id.spi));
        if (!err) {
            xfrm_address d = x->id.daddr;
            xfrm_state *found = xfrm_state_lookup(&init_net, &d, x->id.spi, IPPROTO_ESP, 2);
            XT_EXPECT(t, found == x);
            if (found)
                xfrm_state_put(found);
            XT_EXPECT_EQ(t, xfrm_alloc_spi(x, 1, 2), 0); // has one already
            // Hashed by SPI only: take it out again before it goes.
            spin_lock_bh(&xfrm_sad_lock);
            hlist_del_init(&x->byspi);
            spin_unlock_bh(&xfrm_sad_lock);
        }
        x->km.state = XFRM_STATE_DEAD;
        xfrm_state_put(x);
        xt_xfrm_clean();
    }
}

// A window of 64 tracks 32 numbers: highest 100.
static void sa_replay_window(xtest *t) {
    static const struct {
        const char *what;
        u32 seq;
        bool record;
        int verify;
        u32 highest, bitmap;
    } rows[] = {
        { "zero", 0, false, -EINVAL, 100, 1 },
        { "above", 101, false, 0, 100, 1 },
        { "the highest again", 100, false, -EINVAL, 100, 1 },
        { "31 below", 69, true, 0, 100, 0x80000001 },
        { "31 below twice", 69, false, -EINVAL, 100, 0x80000001 },
        { "32 below", 68, false, -EINVAL, 100, 0x80000001 },
        { "2 above", 102, true, 0, 102, 0x5 },
        { "40 above clears to 1", 142, true, 0, 142, 1 },
        { "far below is refused", 1, false, -EINVAL, 142, 1 },
    };
    xfrm_state *x = xt_sa(XT_IP(10, 5, 0, 1), 0, 0x600, IPPROTO_ESP);
    XT_ASSERT(t, x);
    x->props.replay_window = 64;
    x->replay.seq = 100;
    x->replay.bitmap = 1;
    for (const auto &r : rows) {
        int err = xfrm_replay_verify(x, nullptr, htonl(r.seq));
        if (!err && r.record)
            xfrm_replay_record(x, htonl(r.seq));
        if (err != r.verify || x->replay.seq != r.highest || x->replay.bitmap != r.bitmap)
            xtest_fail(t, __FILE__, __LINE__, "%s: %d, highest %u, bitmap %x", r.what, err,
                       x->replay.seq, x->replay.bitmap);
    }
    XT_EXPECT_EQ(t, x->stats.replay, 2u);
    XT_EXPECT_EQ(t, x->stats.replay_window, 2u);
    // Recording a number past the window shifts nothing out of range.
    xfrm_replay_record(x, htonl(2));
    XT_EXPECT_EQ(t, x->replay.bitmap, 1u);
    x->km.state = XFRM_STATE_DEAD;
    xfrm_state_put(x);
    flush_scheduled_work();
}

// The soft byte limit is announced once; the hard one expires the SA.
static void sa_use_limits(xtest *t) {
    xt_km_guard km;
    xfrm_state *x = xt_sa(XT_IP(10, 6, 0, 1), 0, 0x700, IPPROTO_ESP);
    XT_ASSERT(t, x);
    x->lft.soft_byte_limit = 1000;
    x->lft.hard_byte_limit = 2000;
    XT_EXPECT_EQ(t, xfrm_state_add(x), 0);
    xfrm_state_hold(x);
    x->curlft.bytes = 1500;
    XT_EXPECT_EQ(t, xfrm_state_check_expire(x), 0);
    XT_EXPECT_EQ(t, xfrm_state_check_expire(x), 0);
    XT_EXPECT_EQ(t, km.k.notifies, 1);
    XT_EXPECT_EQ(t, km.k.last_data, 0u);
    XT_EXPECT(t, x->curlft.use_time != 0);
    x->curlft.bytes = 2000;
    XT_EXPECT_EQ(t, xfrm_state_check_expire(x), -EINVAL);
    msleep(10);
    XT_EXPECT_EQ(t, (int)x->km.state, XFRM_STATE_DEAD);
    XT_EXPECT_EQ(t, km.k.notifies, 2);
    XT_EXPECT_EQ(t, km.k.last_data, 1u);
    XT_EXPECT_EQ(t, km.k.last_event, (u32)XFRM_MSG_EXPIRE);
    xfrm_state_put(x);
    xt_xfrm_clean();
}

// The hard use limit counts from the first use: an SA never used keeps
// going; once used, it goes at the limit.
static void sa_hard_use_from_first_use(xtest *t) {
    xt_km_guard km;
    xfrm_state *x = xt_sa(XT_IP(10, 11, 0, 1), 0, 0xc00, IPPROTO_ESP);
    XT_ASSERT(t, x);
    x->lft.hard_use_expires_seconds = 1;
    XT_EXPECT_EQ(t, xfrm_state_add(x), 0);
    xfrm_state_hold(x);
    msleep(2500);
    XT_EXPECT_EQ(t, (int)x->km.state, XFRM_STATE_VALID);
    {
        bh_spin_guard g(&x->lock);
        XT_EXPECT_EQ(t, xfrm_state_check_expire(x), 0);
    }
    msleep(2500);
    XT_EXPECT_EQ(t, (int)x->km.state, XFRM_STATE_DEAD);
    XT_EXPECT_EQ(t, km.k.last_data, 1u);
    xfrm_state_put(x);
    xt_xfrm_clean();
}

// A larval SA expires after "xfrm_acq_expires" and goes 2 seconds later,
// with no hard notification.
static void sa_larval_expiry(xtest *t) {
    xt_km_guard km;
    u32 saved = init_net.xfrm.sysctl_acq_expires;
    init_net.xfrm.sysctl_acq_expires = 1;
    xfrm_address d = xt_ip4(XT_IP(10, 7, 0, 1)), s = xt_ip4(XT_IP(10, 7, 0, 2));
    xfrm_state *acq = xfrm_find_acq(&init_net, 1, 3, IPPROTO_ESP, &d, &s, 1, 2);
    init_net.xfrm.sysctl_acq_expires = saved;
    XT_ASSERT(t, acq);
    msleep(1500);
    XT_EXPECT_EQ(t, (int)acq->km.state, XFRM_STATE_EXPIRED);
    msleep(2000);
    XT_EXPECT_EQ(t, (int)acq->km.state, XFRM_STATE_DEAD);
    XT_EXPECT_EQ(t, km.k.notifies, 0);
    XT_EXPECT_EQ(t, init_net.xfrm.state_num, 0u);
    xfrm_state_put(acq);
    xt_xfrm_clean();
}

// Protocol 255 takes ESP, AH and IPcomp but neither a kernel-owned tunnel
// SA nor another protocol.
static void sa_flush_ipsec_only(xtest *t) {
    static const u8 protos[] = { IPPROTO_ESP, IPPROTO_AH, IPPROTO_COMP, 4 };
    for (u8 p : protos)
        XT_EXPECT_EQ(t, xfrm_state_add(xt_sa(XT_IP(10, 8, 0, 1), XT_IP(10, 8, 0, 2), 0x800 + p, p)), 0);
    xfrm_state *tun = xt_sa(XT_IP(10, 8, 0, 9), XT_IP(10, 8, 0, 2), 0x900, IPPROTO_ESP);
    XT_ASSERT(t, tun);
    atomic_set(&tun->tunnel_users, 1);
    XT_EXPECT_EQ(t, xfrm_state_add(tun), 0);
    XT_EXPECT_EQ(t, init_net.xfrm.state_num, 5u);
    XT_EXPECT_EQ(t, xfrm_state_flush(&init_net, IPSEC_PROTO_ANY, nullptr), 0);
    XT_EXPECT_EQ(t, init_net.xfrm.state_num, 2u);
    XT_EXPECT_EQ(t, (int)tun->km.state, XFRM_STATE_VALID);
    atomic_set(&tun->tunnel_users, 0);
    xt_xfrm_clean();
    XT_EXPECT_EQ(t, init_net.xfrm.state_num, 0u);
}

// Nine SAs in one bucket's worth of mask: the tables double together.
static void sa_tables_grow(xtest *t) {
    for (u32 i = 0; i < 20; i++)
        XT_EXPECT_EQ(t, xfrm_state_add(xt_sa(XT_IP(10, 9, 0, 1), XT_IP(10, 9, 1, (u8)i), 0xa00 + i, IPPROTO_ESP)), 0);
    flush_scheduled_work();
    XT_EXPECT(t, init_net.xfrm.state_hmask > 7);
    xfrm_address d = xt_ip4(XT_IP(10, 9, 0, 1));
    for (u32 i = 0; i < 20; i++) {
        xfrm_state *x = xfrm_state_lookup(&init_net, &d, htonl(0xa00 + i), IPPROTO_ESP, 2);
        XT_EXPECT(t, x && ntohl(x->id.spi) == 0xa00 + i);
        if (x)
            xfrm_state_put(x);
    }
    xt_xfrm_clean();
}

static int sa_walk_record(xfrm_state *x, int count, void *data) {
    int *seen = (int *)data;
    if (seen[0]++ == 1)
        return -EMSGSIZE;
    seen[seen[0]] = (int)ntohl(x->id.spi);
    return 0;
}

// The protocol filter, and a refused SA first in the next step.
static void sa_walk_resumes(xtest *t) {
    static const u8 protos[] = { IPPROTO_ESP, IPPROTO_AH, 4, IPPROTO_ESP };
    xfrm_sa_walker w;
    int seen[8] = {};
    xfrm_state_walk_init(&w, IPSEC_PROTO_ANY);
    XT_EXPECT_EQ(t, xfrm_state_walk(&init_net, &w, sa_walk_record, seen), -ENOENT);
    for (u32 i = 0; i < 4; i++)
        XT_EXPECT_EQ(t, xfrm_state_add(xt_sa(XT_IP(10, 10, 0, 1), XT_IP(10, 10, 0, (u8)i), 0xb00 + i, protos[i])), 0);
    XT_EXPECT_EQ(t, xfrm_state_walk(&init_net, &w, sa_walk_record, seen), -EMSGSIZE);
    XT_EXPECT_EQ(t, xfrm_state_walk(&init_net, &w, sa_walk_record, seen), 0);
    XT_EXPECT_EQ(t, (int)w.count, 3);
    // Newest first; the refused one again in the second step; no protocol 4.
    XT_EXPECT(t, seen[1] == 0xb03 && seen[3] == 0xb01 && seen[4] == 0xb00 && seen[0] == 4);
    XT_EXPECT_EQ(t, xfrm_state_walk(&init_net, &w, sa_walk_record, seen), 0);
    xfrm_state_walk_done(&w);
    xt_xfrm_clean();
}

XTEST_SUITE(net_xfrm_state, XTEST_CASE(sa_add_twice), XTEST_CASE(sa_resolve_acquire_once),
            XTEST_CASE(sa_add_replaces_larval), XTEST_CASE(sa_alloc_spi), XTEST_CASE(sa_replay_window),
            XTEST_CASE(sa_use_limits), XTEST_CASE(sa_hard_use_from_first_use), XTEST_CASE(sa_larval_expiry), XTEST_CASE(sa_flush_ipsec_only),
            XTEST_CASE(sa_tables_grow), XTEST_CASE(sa_walk_resumes));
