// The connection table: sizing, early drop sparing assured connections,
// the confirmation race, refresh and kill, the dying list, resize and
// flush with a packet still in flight. Each case works in a namespace of
// its own but resize, which only the initial namespace allows.
#include <net/netfilter/nf_conntrack.h>
#include <xumel/err.h>
#include <xumel/delay.h>
#include <xumel/moduleparam.h>
#include <xumel/softirq.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/net/net_fixture.h>
#include <net/netfilter/nf_conntrack_internal.h>

static nf_ct_tuple ct_tuple(u32 saddr, u16 sport, u32 daddr, u16 dport, u8 proto = 17) {
    nf_ct_tuple t = {};
    t.src.u3.ip = saddr;
    t.src.u.all = sport;
    t.src.l3num = 2;
    t.dst.u3.ip = daddr;
    t.dst.u.all = dport;
    t.dst.protonum = proto;
    return t;
}
static nf_ct_tuple ct_invert(const nf_ct_tuple &t) {
    return ct_tuple(t.dst.u3.ip, t.dst.u.all, t.src.u3.ip, t.src.u.all, t.dst.protonum);
}

// A connection as the first packet leaves it: unconfirmed, on the
// namespace's unconfirmed list, with a relative timeout.
static nf_conn *ct_new(net_namespace *net, const nf_ct_tuple &orig, unsigned long timeout = 30 * HZ) {
    nf_ct_tuple repl = ct_invert(orig);
    nf_conn *ct = nf_conntrack_alloc(net, &orig, &repl, GFP_KERNEL);
    if (IS_ERR(ct))
        return ct;
    spin_lock_bh(&nf_conntrack_lock);
    hlist_nulls_add_head_rcu(&ct->tuplehash[IP_CT_DIR_ORIGINAL].hnnode, &net->ct.unconfirmed);
    spin_unlock_bh(&nf_conntrack_lock);
    ct->timeout.expires = timeout;
    return ct;
}

// The packet that holds ct's first reference.
static skbuff *ct_packet(nf_conn *ct, unsigned state = IP_CT_NEW) {
    skbuff *skb = alloc_skb(64, GFP_KERNEL);
    if (!skb) {
        nf_ct_put(ct);
        return nullptr;
    }
    skb->conntrack_ref = &ct->ct_general;
    skb->conntrack_info = state;
    return skb;
}

// A confirmed connection whose packet has left.
static nf_conn *ct_confirmed(net_namespace *net, const nf_ct_tuple &orig) {
    nf_conn *ct = ct_new(net, orig);
    if (IS_ERR(ct))
        return nullptr;
    skbuff *skb = ct_packet(ct);
    if (!skb)
        return nullptr;
    int verdict = __nf_conntrack_confirm(skb);
    kfree_skb(skb);
    return verdict == (int)NF_ACCEPT ? ct : nullptr;
}

static bool ct_found(net_namespace *net, const nf_ct_tuple &t) {
    nf_ct_tuple_node *h = nf_conntrack_find_get(net, &t);
    if (!h)
        return false;
    nf_ct_put(nf_ct_tuplehash_to_ctrack(h));
    return true;
}

static void ct_sizing(xtest *t) {
    static const struct {
        unsigned long pages;
        unsigned given;
        unsigned buckets;
        int max;
    } cases[] = {
        { 16384, 0, 1024, 4096 },     // 64 MiB
        { 524288, 0, 16384, 65536 },  // 2 GiB
        { 262144, 0, 16384, 65536 },  // 1 GiB, the last computed size
        { 131072, 0, 8192, 32768 },   // 512 MiB
        { 256, 0, 32, 128 },          // the least
        { 16384, 3000, 3000, 24000 }, // "nf_conntrack.hashsize=3000"
    };
    for (const auto &c : cases) {
        unsigned buckets = 0;
        int max = 0;
        nf_ct_size_table(c.pages, c.given, &buckets, &max);
        XT_EXPECT_EQ(t, buckets, c.buckets);
        XT_EXPECT_EQ(t, max, c.max);
    }
    // Tables are whole pages of heads, each ending in its own marker.
    static const unsigned asked[][2] = { { 3000, 3072 }, { 1, 1024 }, { 1024, 1024 }, { 1025, 2048 } };
    for (const auto &a : asked) {
        unsigned size = a[0];
        bool vm = true;
        auto *hash = (hlist_nulls_head *)nf_ct_alloc_hashtable(&size, &vm, true);
        XT_ASSERT(t, hash);
        XT_EXPECT_EQ(t, size, a[1]);
        XT_EXPECT(t, !vm);
        XT_EXPECT_EQ(t, get_nulls_value(hash[0].first), 0u);
        XT_EXPECT_EQ(t, get_nulls_value(hash[size - 1].first), size - 1);
        nf_ct_free_hashtable(hash, vm, size);
    }
    // The boot's own table: the rounded size.
    XT_EXPECT_EQ(t, init_net.ct.htable_size, (nf_conntrack_htable_size + 1023) & ~1023u);
}

// A source port whose original tuple falls in bucket b of net's table.
static u16 port_in_bucket(net_namespace *net, u32 b, u16 from) {
    for (u32 p = from; p < 65536; p++) {
        nf_ct_tuple tp = ct_tuple(0x0a00020f, (u16)p, 0x0a000202, 53);
        if (nf_ct_tuple_bucket(&tp, net->ct.htable_size, nf_ct_hash_seed) == b)
            return (u16)p;
    }
    return 0;
}

static void ct_early_drop(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    net_namespace *net = g.net;
    int saved_max = nf_conntrack_max;
    // Warm the seed so that buckets are known before the first allocation.
    nf_ct_tuple warm = ct_tuple(1, 1, 2, 2);
    nf_conn *w = ct_new(net, warm);
    XT_ASSERT(t, !IS_ERR(w));
    nf_ct_put(w);

    // A, then B, then the newcomer C, all in one original bucket.
    nf_ct_tuple probe = ct_tuple(0x0a00020f, 1000, 0x0a000202, 53);
    u32 b = nf_ct_tuple_bucket(&probe, net->ct.htable_size, nf_ct_hash_seed);
    u16 pa = 1000, pb = port_in_bucket(net, b, 1001);
    XT_ASSERT(t, pb);
    u16 pc = port_in_bucket(net, b, pb + 1);
    XT_ASSERT(t, pc);
    static const struct {
        bool a_assured, b_assured;
        bool c_made;    // the newcomer got its connection
        bool a_left, b_left;
    } cases[] = {
        { false, false, true, false, true }, // the oldest of the bucket goes
        { true, false, true, true, false },  // an assured one is spared
        { true, true, false, true, true },   // all assured: table full
    };
    for (const auto &c : cases) {
        nf_ct_tuple ta = ct_tuple(0x0a00020f, pa, 0x0a000202, 53);
        nf_ct_tuple tb = ct_tuple(0x0a00020f, pb, 0x0a000202, 53);
        nf_ct_tuple tc = ct_tuple(0x0a00020f, pc, 0x0a000202, 53);
        nf_conn *a = ct_confirmed(net, ta);
        nf_conn *bb = ct_confirmed(net, tb);
        XT_ASSERT(t, a && bb);
        if (c.a_assured)
            set_bit(IPS_ASSURED_BIT, &a->status);
        if (c.b_assured)
            set_bit(IPS_ASSURED_BIT, &bb->status);
        u32 drops = net->ct.stat->early_drop;
        nf_conntrack_max = 2;
        nf_conn *cc = ct_new(net, tc);
        nf_conntrack_max = saved_max;
        XT_EXPECT_EQ(t, !IS_ERR(cc), c.c_made);
        XT_EXPECT_EQ(t, net->ct.stat->early_drop, drops + (c.c_made ? 1 : 0));
        XT_EXPECT_EQ(t, ct_found(net, ta), c.a_left);
        XT_EXPECT_EQ(t, ct_found(net, tb), c.b_left);
        XT_EXPECT_EQ(t, atomic_read(&net->ct.count), 2);
        if (!IS_ERR(cc))
            nf_ct_put(cc);
        nf_conntrack_flush_report(net, 0, 0);
        XT_EXPECT_EQ(t, atomic_read(&net->ct.count), 0);
    }
}

static void ct_confirm_race(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    net_namespace *net = g.net;
    nf_ct_tuple tp = ct_tuple(0x0a00020f, 4000, 0x0a000202, 53);
    nf_conn *first = ct_new(net, tp), *second = ct_new(net, tp);
    XT_ASSERT(t, !IS_ERR(first) && !IS_ERR(second));
    skbuff *p1 = ct_packet(first), *p2 = ct_packet(second);
    XT_ASSERT(t, p1 && p2);
    XT_EXPECT_EQ(t, atomic_read(&net->ct.count), 2);
    XT_EXPECT_EQ(t, __nf_conntrack_confirm(p1), (int)NF_ACCEPT);
    XT_EXPECT_EQ(t, __nf_conntrack_confirm(p2), (int)NF_DROP);
    XT_EXPECT_EQ(t, net->ct.stat->insert, 1u);
    XT_EXPECT_EQ(t, net->ct.stat->insert_failed, 1u);
    XT_EXPECT(t, nf_ct_is_confirmed(first));
    XT_EXPECT(t, !nf_ct_is_confirmed(second));
    XT_EXPECT(t, timer_pending(&first->timeout));
    kfree_skb(p1);
    kfree_skb(p2); // the loser goes with its packet
    XT_EXPECT_EQ(t, atomic_read(&net->ct.count), 1);
    nf_ct_tuple_node *h = nf_conntrack_find_get(net, &tp);
    XT_EXPECT(t, h && nf_ct_tuplehash_to_ctrack(h) == first);
    nf_ct_tuple rt = ct_invert(tp);
    nf_ct_tuple_node *hr = nf_conntrack_find_get(net, &rt);
    XT_EXPECT(t, hr && NF_CT_DIRECTION(hr) == IP_CT_DIR_REPLY && nf_ct_tuplehash_to_ctrack(hr) == first);
    // A reply never confirms; the other tuple is taken, this one is not.
    nf_ct_tuple other = ct_tuple(0x0a00020f, 4001, 0x0a000202, 53);
    nf_conn *third = ct_new(net, other);
    XT_ASSERT(t, !IS_ERR(third));
    skbuff *p3 = ct_packet(third, IP_CT_ESTABLISHED_REPLY);
    XT_ASSERT(t, p3);
    XT_EXPECT_EQ(t, __nf_conntrack_confirm(p3), (int)NF_ACCEPT);
    XT_EXPECT(t, !nf_ct_is_confirmed(third));
    XT_EXPECT_EQ(t, nf_conntrack_tuple_taken(&tp, third), 1);
    XT_EXPECT_EQ(t, nf_conntrack_tuple_taken(&tp, first), 0);
    XT_EXPECT_EQ(t, nf_conntrack_tuple_taken(&other, first), 0);
    kfree_skb(p3);
    // Kill ends it once; the references held keep the object.
    XT_EXPECT(t, nf_ct_kill(first));
    XT_EXPECT(t, !nf_ct_kill(first));
    XT_EXPECT(t, nf_ct_is_dying(first));
    XT_EXPECT(t, !ct_found(net, tp));
    XT_EXPECT_EQ(t, atomic_read(&net->ct.count), 1);
    nf_ct_put(nf_ct_tuplehash_to_ctrack(h));
    nf_ct_put(nf_ct_tuplehash_to_ctrack(hr));
    XT_EXPECT_EQ(t, atomic_read(&net->ct.count), 0);
}

static void ct_refresh(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    net_namespace *net = g.net;
    static const struct {
        long beyond;   // jiffies past the current expiry the refresh ends at
        bool fixed;    // the fixed-timeout bit
        bool moved;
    } cases[] = {
        { 500, false, false },   // under a second: left alone
        { 999, false, false },
        { 1000, false, true },   // a second: re-armed
        { -20000, false, true }, // shorter, as at a close: always
        { 5000, true, false },   // fixed timeout
    };
    for (const auto &c : cases) {
        nf_ct_tuple tp = ct_tuple(0x0a00020f, 5000, 0x0a000202, 53);
        nf_conn *ct = ct_confirmed(net, tp);
        XT_ASSERT(t, ct);
        if (c.fixed)
            set_bit(IPS_FIXED_TIMEOUT_BIT, &ct->status);
        unsigned long before = ct->timeout.expires;
        local_bh_disable();
        unsigned long extra = before - jiffies + c.beyond;
        nf_ct_refresh(ct, nullptr, extra);
        unsigned long want = jiffies + extra;
        local_bh_enable();
        XT_EXPECT_EQ(t, ct->timeout.expires, c.moved ? want : before);
        XT_EXPECT(t, timer_pending(&ct->timeout));
        XT_EXPECT(t, nf_ct_kill(ct));
    }
    // Before confirmation the timeout is stored as it is.
    nf_ct_tuple tp = ct_tuple(0x0a00020f, 5001, 0x0a000202, 53);
    nf_conn *ct = ct_new(net, tp);
    XT_ASSERT(t, !IS_ERR(ct));
    nf_ct_refresh(ct, nullptr, 123);
    XT_EXPECT_EQ(t, ct->timeout.expires, 123ul);
    XT_EXPECT(t, !timer_pending(&ct->timeout));
    nf_ct_put(ct);
    XT_EXPECT_EQ(t, atomic_read(&net->ct.count), 0);
}

// A timed-out connection: dying, unlinked, the table's reference gone.
static void ct_timeout_and_dying(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    net_namespace *net = g.net;
    nf_ct_tuple tp = ct_tuple(0x0a00020f, 6000, 0x0a000202, 53);
    nf_conn *ct = ct_confirmed(net, tp);
    XT_ASSERT(t, ct);
    nf_ct_refresh(ct, nullptr, 0); // now: the timer moves to this tick
    msleep(20);
    XT_EXPECT(t, !ct_found(net, tp));
    XT_EXPECT_EQ(t, atomic_read(&net->ct.count), 0);
    XT_EXPECT_EQ(t, net->ct.stat->delete_list, 1u);
    XT_EXPECT_EQ(t, net->ct.stat->delete_, 1u);

    // The dying list: linked, retried after the fixed delay, swept when
    // its timer runs.
    ct = ct_confirmed(net, tp);
    XT_ASSERT(t, ct);
    XT_EXPECT(t, del_timer(&ct->timeout));
    nf_ct_delete_from_lists(ct);
    unsigned long now = jiffies;
    nf_ct_insert_dying_list(ct);
    XT_EXPECT(t, !hlist_nulls_empty(&net->ct.dying));
    XT_EXPECT(t, timer_pending(&ct->timeout));
    XT_EXPECT(t, ct->timeout.expires - now >= (unsigned long)NF_CT_DYING_RETRY_DELAY &&
                     ct->timeout.expires - now <= (unsigned long)NF_CT_DYING_RETRY_DELAY + 2);
    XT_EXPECT(t, del_timer(&ct->timeout));
    ct->timeout.function(ct->timeout.data);
    XT_EXPECT(t, hlist_nulls_empty(&net->ct.dying));
    XT_EXPECT_EQ(t, atomic_read(&net->ct.count), 0);
}

static void ct_resize(xtest *t) {
    kernel_param kp = {};
    kp.arg = &nf_conntrack_htable_size;
    static const struct {
        const char *val;
        int err;
    } bad[] = { { "0", -EINVAL }, { "0x0", -EINVAL }, { "abc", -EINVAL }, { "", -EINVAL } };
    for (const auto &c : bad)
        XT_EXPECT_EQ(t, nf_conntrack_set_hashsize(c.val, &kp), c.err);
    netns_guard g;
    XT_ASSERT(t, g.net);
    int err = 0;
    in_netns(g.net, [&] { err = nf_conntrack_set_hashsize("2048", &kp); });
    XT_EXPECT_EQ(t, err, -EOPNOTSUPP);

    // Every connection is still found after a resize, and after the way back.
    unsigned old = init_net.ct.htable_size;
    nf_conn *cts[16];
    for (int i = 0; i < 16; i++) {
        cts[i] = ct_confirmed(&init_net, ct_tuple(0x0a00020f, (u16)(7000 + i), 0x0a000202, 53));
        XT_ASSERT(t, cts[i]);
    }
    static const char *const sizes[] = { "3000", "0x400" };
    const unsigned want[] = { 3072, 1024 };
    for (int s = 0; s < 2; s++) {
        XT_EXPECT_EQ(t, nf_conntrack_set_hashsize(sizes[s], &kp), 0);
        XT_EXPECT_EQ(t, init_net.ct.htable_size, want[s]);
        XT_EXPECT_EQ(t, nf_conntrack_htable_size, want[s]);
        for (int i = 0; i < 16; i++) {
            nf_ct_tuple tp = ct_tuple(0x0a00020f, (u16)(7000 + i), 0x0a000202, 53);
            XT_EXPECT(t, ct_found(&init_net, tp));
            nf_ct_tuple rt = ct_invert(tp);
            XT_EXPECT(t, ct_found(&init_net, rt));
        }
    }
    char back[16];
    snprintf(back, sizeof(back), "%u", old);
    XT_EXPECT_EQ(t, nf_conntrack_set_hashsize(back, &kp), 0);
    for (nf_conn *ct : cts)
        XT_EXPECT(t, nf_ct_kill(ct));
}

static void ct_flush(xtest *t) {
    netns_guard g;
    XT_ASSERT(t, g.net);
    net_namespace *net = g.net;
    for (int i = 0; i < 3; i++)
        XT_ASSERT(t, ct_confirmed(net, ct_tuple(0x0a00020f, (u16)(8000 + i), 0x0a000202, 53)));
    // One packet still in flight, its connection unconfirmed.
    nf_ct_tuple tp = ct_tuple(0x0a00020f, 8100, 0x0a000202, 53);
    nf_conn *pending = ct_new(net, tp);
    XT_ASSERT(t, !IS_ERR(pending));
    skbuff *skb = ct_packet(pending);
    XT_ASSERT(t, skb);
    XT_EXPECT_EQ(t, atomic_read(&net->ct.count), 4);
    nf_conntrack_flush_report(net, 0, 0);
    XT_EXPECT_EQ(t, atomic_read(&net->ct.count), 1);
    XT_EXPECT(t, nf_ct_is_dying(pending));
    for (int i = 0; i < 3; i++)
        XT_EXPECT(t, !ct_found(net, ct_tuple(0x0a00020f, (u16)(8000 + i), 0x0a000202, 53)));
    kfree_skb(skb);
    XT_EXPECT_EQ(t, atomic_read(&net->ct.count), 0);
    XT_EXPECT(t, hlist_nulls_empty(&net->ct.unconfirmed));
    XT_EXPECT_EQ(t, net->ct.stat->delete_, 4u);
}

// Tuples compare equal whatever their direction, and unequal when any
// other field differs, in any of the ten words, the last's three bytes too.
static void ct_tuple_compare(xtest *t) {
    const nf_ct_tuple base = ct_tuple(0x0a00020f, 5000, 0x0a000202, 53);
    static const struct {
        const char *name;
        unsigned offset; // byte changed
        bool equal;
    } cases[] = {
        { "direction", offsetof(nf_ct_tuple, dst.dir), true },
        { "source address", offsetof(nf_ct_tuple, src.u3) + 3, false },
        { "source address, last word", offsetof(nf_ct_tuple, src.u3) + 15, false },
        { "source port", offsetof(nf_ct_tuple, src.u.all), false },
        { "family", offsetof(nf_ct_tuple, src.l3num) + 1, false },
        { "destination address", offsetof(nf_ct_tuple, dst.u3), false },
        { "destination address, last word", offsetof(nf_ct_tuple, dst.u3) + 12, false },
        { "destination port, high byte", offsetof(nf_ct_tuple, dst.u.all), false },
        { "destination port, low byte", offsetof(nf_ct_tuple, dst.u.all) + 1, false },
        { "protocol", offsetof(nf_ct_tuple, dst.protonum), false },
    };
    XT_CASE_EQ(t, "itself", nf_ct_tuple_equal(&base, &base), true);
    for (const auto &c : cases) {
        nf_ct_tuple other = base;
        ((u8 *)&other)[c.offset] ^= 0x80;
        XT_CASE_EQ(t, c.name, nf_ct_tuple_equal(&base, &other), c.equal);
        XT_CASE_EQ(t, c.name, nf_ct_tuple_equal(&other, &base), c.equal);
    }
}

XTEST_SUITE(net_nf_conntrack, XTEST_CASE(ct_sizing), XTEST_CASE(ct_early_drop),
            XTEST_CASE(ct_confirm_race), XTEST_CASE(ct_refresh), XTEST_CASE(ct_timeout_and_dying),
            XTEST_CASE(ct_resize), XTEST_CASE(ct_flush), XTEST_CASE(ct_tuple_compare));
