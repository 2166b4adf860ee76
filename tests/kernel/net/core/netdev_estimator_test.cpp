// Statistics dumps into a message and the rate estimators: their periods,
// their parameters' limits, the smoothed rates they publish, removal.
#include <net/gen_stats.h>
#include <net/rtnetlink.h>
#include <net/skbuff.h>
#include <xumel/jiffies.h>
#include <xumel/netlink.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include <net/core/gen_estimator_internal.h>

// An estimator parameter as its netlink attribute carries it.
struct est_attr {
    nlattr hdr;
    gnet_estimator parm;
    u8 pad[2];
};

static est_attr est_param(int interval, int ewma_log, int len = 2) {
    est_attr a = {};
    a.hdr.nla_len = (u16)(NLA_HDRLEN + len);
    a.parm.interval = (s8)interval;
    a.parm.ewma_log = (u8)ewma_log;
    return a;
}

static void netdev_estimator_params(xtest *t) {
    static DEFINE_SPINLOCK(lock);
    qdisc_byte_counts b = {};
    gnet_stats_rate_est r = {};
    static const struct {
        int interval, ewma, len, ret;
        unsigned long period;
    } cases[] = {
        { -2, 2, 2, 0, 250 }, { 3, 2, 2, 0, 8000 }, { 0, 63, 2, 0, 1000 },
        { 4, 2, 2, -EINVAL, 0 }, { -3, 2, 2, -EINVAL, 0 }, { 0, 64, 2, -EINVAL, 0 },
        { 0, 255, 2, -EINVAL, 0 }, { 0, 2, 1, -EINVAL, 0 },
    };
    rtnl_lock();
    for (const auto &c : cases) {
        est_attr a = est_param(c.interval, c.ewma, c.len);
        unsigned long now = jiffies;
        int ret = gen_new_estimator(&b, &r, &lock, &a.hdr);
        if (ret != c.ret) {
            xtest_fail(t, __FILE__, __LINE__, "interval %d ewma %d: %d", c.interval, c.ewma, ret);
            continue;
        }
        if (ret)
            continue;
        timer_list *timer = &gen_estimator_slots[c.interval + 2].timer;
        long left = (long)(timer->expires - now);
        if (!timer_pending(timer) || left < (long)c.period || left > (long)c.period + 5)
            xtest_fail(t, __FILE__, __LINE__, "interval %d: fires in %ld", c.interval, left);
        XT_EXPECT(t, gen_estimator_active(&b, &r));
        gen_kill_estimator(&b, &r);
        XT_EXPECT(t, !gen_estimator_active(&b, &r));
    }
    // Killing what does not exist does nothing.
    gen_kill_estimator(&b, &r);
    rtnl_unlock();
}

// A constant 1000 bytes and 10 packets a second, sampled by hand.
static void netdev_estimator_rates(xtest *t) {
    static DEFINE_SPINLOCK(lock);
    static const int ewmas[] = { 0, 1, 3, 6 };
    for (int ewma : ewmas) {
        qdisc_byte_counts b = { 5000, 50 };
        gnet_stats_rate_est r = {};
        est_attr a = est_param(0, ewma);
        rtnl_lock();
        XT_ASSERT(t, gen_new_estimator(&b, &r, &lock, &a.hdr) == 0);
        rtnl_unlock();
        gen_estimator_slot *s = &gen_estimator_slots[2];
        del_timer_sync(&s->timer);
        int periods = 0;
        do {
            b.bytes += 1000;
            b.packets += 10;
            gen_estimator_tick(2);
            del_timer_sync(&s->timer);
            periods++;
            if (ewma == 0 && (r.bps != 1000 || r.pps != 10))
                xtest_fail(t, __FILE__, __LINE__, "ewma 0: %u %u", r.bps, r.pps);
        } while ((r.bps != 1000 || r.pps != 10) && periods < 2000);
        if (r.bps != 1000 || r.pps != 10)
            xtest_fail(t, __FILE__, __LINE__, "ewma %d: %u B/s %u p/s", ewma, r.bps, r.pps);
        // It stays there.
        for (int i = 0; i < 20; i++) {
            b.bytes += 1000;
            b.packets += 10;
            gen_estimator_tick(2);
            del_timer_sync(&s->timer);
        }
        XT_EXPECT_EQ(t, r.bps, 1000u);
        XT_EXPECT_EQ(t, r.pps, 10u);
        rtnl_lock();
        gen_kill_estimator(&b, &r);
        rtnl_unlock();
        // A tick after the kill reads nothing of the counters.
        gen_estimator_tick(2);
        XT_EXPECT(t, !timer_pending(&s->timer));
    }
    synchronize_rcu();
}

static const nlattr *attr_at(const u8 *p) { return (const nlattr *)p; }

// The lock is held across the calls, which the analysis cannot follow.
static void netdev_stats_dump(xtest *t) NO_THREAD_SAFETY_ANALYSIS {
    static DEFINE_SPINLOCK(lock);
    skbuff *skb = alloc_skb(512, GFP_KERNEL);
    XT_ASSERT(t, skb);
    stats_dump d;
    qdisc_byte_counts b = { 0x123456789ull, 77 };
    gnet_stats_rate_est r = { 1000, 10 };
    qdisc_queue_counts q = { 1, 2, 3, 4, 5 };
    u32 app[3] = { 9, 8, 7 };
    XT_ASSERT(t, gnet_stats_start_copy_compat(skb, 7, 8, 9, &lock, &d) == 0);
    XT_EXPECT(t, !spin_trylock(&lock));
    XT_EXPECT_EQ(t, gnet_stats_copy_basic(&d, &b), 0);
    XT_EXPECT_EQ(t, gnet_stats_copy_rate_est(&d, &r), 0);
    XT_EXPECT_EQ(t, gnet_stats_copy_queue(&d, &q), 0);
    XT_EXPECT_EQ(t, gnet_stats_copy_app(&d, app, sizeof(app)), 0);
    XT_EXPECT_EQ(t, gnet_stats_finish_copy(&d), 0);
    XT_ASSERT(t, spin_trylock(&lock));
    spin_unlock(&lock);
    // The container (4 + 20 + 12 + 24 + 16 bytes), the legacy record, the
    // application statistics again.
    const u8 *p = skb->data;
    XT_EXPECT_EQ(t, nla_type(attr_at(p)), 7);
    XT_EXPECT_EQ(t, attr_at(p)->nla_len, 4 + 20 + 12 + 24 + 16);
    static const struct {
        int type, len;
    } inner[] = { { 1, 16 }, { 2, 8 }, { 3, 20 }, { 4, 12 } };
    const u8 *a = p + 4;
    for (const auto &in : inner) {
        XT_EXPECT_EQ(t, nla_type(attr_at(a)), in.type);
        XT_EXPECT_EQ(t, nla_len(attr_at(a)), in.len);
        a += NLA_ALIGN(attr_at(a)->nla_len);
    }
    const u8 *basic = p + 4 + 4;
    u64 bytes;
    u32 words[2];
    memcpy(&bytes, basic, 8);
    memcpy(words, basic + 8, 8);
    XT_EXPECT_EQ(t, bytes, 0x123456789ull);
    XT_EXPECT_EQ(t, words[0], 77u);
    XT_EXPECT_EQ(t, words[1], 0u);
    XT_EXPECT_EQ(t, nla_type(attr_at(a)), 8);
    XT_EXPECT_EQ(t, nla_len(attr_at(a)), 40);
    tc_stats legacy;
    memcpy(&legacy, (const u8 *)nla_data(attr_at(a)), sizeof(legacy));
    XT_EXPECT_EQ(t, legacy.bytes, 0x123456789ull);
    XT_EXPECT_EQ(t, legacy.packets, 77u);
    XT_EXPECT_EQ(t, legacy.bps, 1000u);
    XT_EXPECT_EQ(t, legacy.pps, 10u);
    XT_EXPECT_EQ(t, legacy.qlen, 1u);
    XT_EXPECT_EQ(t, legacy.backlog, 2u);
    XT_EXPECT_EQ(t, legacy.drops, 3u);
    XT_EXPECT_EQ(t, legacy.overlimits, 5u);
    a += NLA_ALIGN(attr_at(a)->nla_len);
    XT_EXPECT_EQ(t, nla_type(attr_at(a)), 9);
    XT_EXPECT_EQ(t, nla_len(attr_at(a)), 12);
    a += NLA_ALIGN(attr_at(a)->nla_len);
    XT_EXPECT_EQ(t, a - p, (long)skb->len);
    kfree_skb(skb);

    // A message with room for the container only: the copy fails and the
    // lock is let go.
    skb = alloc_skb(64, GFP_KERNEL);
    XT_ASSERT(t, skb);
    skb_put(skb, skb_tailroom(skb) - 8);
    XT_ASSERT(t, gnet_stats_start_copy(skb, 7, &lock, &d) == 0);
    XT_EXPECT_EQ(t, gnet_stats_copy_basic(&d, &b), -1);
    XT_ASSERT(t, spin_trylock(&lock));
    spin_unlock(&lock);
    // Legacy attributes only: no container.
    kfree_skb(skb);
    skb = alloc_skb(128, GFP_KERNEL);
    XT_ASSERT(t, skb);
    XT_ASSERT(t, gnet_stats_start_copy_compat(skb, 0, 8, 0, &lock, &d) == 0);
    XT_EXPECT_EQ(t, gnet_stats_copy_basic(&d, &b), 0);
    XT_EXPECT_EQ(t, gnet_stats_finish_copy(&d), 0);
    XT_EXPECT_EQ(t, skb->len, 44u);
    XT_EXPECT_EQ(t, nla_type(attr_at(skb->data)), 8);
    kfree_skb(skb);
}

XTEST_SUITE(netdev_estimator, XTEST_CASE(netdev_estimator_params), XTEST_CASE(netdev_estimator_rates),
            XTEST_CASE(netdev_stats_dump));
