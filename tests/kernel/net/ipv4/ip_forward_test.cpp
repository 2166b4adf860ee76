// IPv4 forwarding: one hop of TTL spent with the checksum adjusted, TTL 1
// refused, a DF packet above the next hop's MTU refused, the priority
// from the TOS, and a record-route option filled per hop until full.
#include "ip_fixture.h"

namespace {

struct captured {
    skbuff *skb;
    int n;
} cap;

int capture_out(skbuff *skb) {
    if (cap.skb)
        kfree_skb(cap.skb);
    cap.skb = skb;
    cap.n++;
    return 0;
}

struct fwd_fixture {
    xt_ip_dev d;
    rt_cache_entry *rt = nullptr;
    explicit fwd_fixture(u8 n) : d(n) {
        if (d.dev)
            rt = xt_ip_route(d.dev, RTN_UNICAST, ip_forward, capture_out, 1500);
        cap = {};
    }
    ~fwd_fixture() {
        if (cap.skb)
            kfree_skb(cap.skb);
        cap = {};
        if (rt)
            xt_ip_route_put(rt);
    }
    int forward(xt_ip_spec s) {
        skbuff *skb = xt_ip_packet(d.dev, s);
        skb->route = dst_clone(&rt->u);
        return ip_receive(skb, d.dev, &ip_packet_type, d.dev);
    }
};

struct ttl_case {
    u8 ttl, tos;
    bool forwarded;
    u32 priority;
};
const ttl_case ttl_cases[] = {
    { 1, 0, false, 0 }, { 0, 0, false, 0 }, { 2, 0, true, 0 }, { 64, 0x10, true, 6 }, { 255, 0x08, true, 2 }, { 9, 0x18, true, 4 },
};

void ip_forward_ttl(xtest *t) {
    fwd_fixture fx(90);
    XT_ASSERT(t, fx.rt);
    for (const ttl_case &c : ttl_cases) {
        xt_ip_counters before;
        int n = cap.n;
        xt_ip_spec s;
        s.ttl = c.ttl;
        s.tos = c.tos;
        s.daddr = xt_ip(10, 0, 1, 9);
        fx.forward(s);
        XT_EXPECT_EQ(t, cap.n - n, c.forwarded ? 1 : 0);
        XT_EXPECT_EQ(t, before.delta(IPSTATS_MIB_INHDRERRORS), c.forwarded ? 0u : 1u);
        XT_EXPECT_EQ(t, before.delta(IPSTATS_MIB_OUTFORWDATAGRAMS), c.forwarded ? 1u : 0u);
        if (!c.forwarded)
            continue;
        const iphdr *iph = ip_hdr(cap.skb);
        XT_EXPECT_EQ(t, iph->ttl, c.ttl - 1);
        XT_EXPECT_EQ(t, ip_fast_csum(iph, 5), 0);
        XT_EXPECT_EQ(t, cap.skb->queue_priority, c.priority);
    }
}

void ip_forward_dont_fragment(xtest *t) {
    fwd_fixture fx(91);
    XT_ASSERT(t, fx.rt);
    fx.rt->u.metric_values[DST_METRIC_MTU - 1] = 1000;
    xt_ip_counters before;
    xt_ip_spec s;
    s.payload = 1200;
    s.frag = IP_DF;
    fx.forward(s);
    XT_EXPECT_EQ(t, cap.n, 0);
    XT_EXPECT_EQ(t, before.delta(IPSTATS_MIB_FRAGFAILS), 1u);
    // Without DF it goes on to the output, which fragments.
    s.frag = 0;
    fx.forward(s);
    XT_EXPECT_EQ(t, cap.n, 1);
}

// Two hops fill the two slots; the third finds the option full and leaves
// it as it is.
void ip_forward_record_route(xtest *t) {
    fwd_fixture fx(92);
    XT_ASSERT(t, fx.rt);
    u8 opts[12] = { IPOPT_RR, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0, IPOPT_END };
    const __be32 hops[] = { xt_ip(192, 168, 7, 1), xt_ip(192, 168, 8, 1), xt_ip(192, 168, 9, 1) };
    for (int hop = 0; hop < 3; hop++) {
        fx.rt->route_src = hops[hop];
        xt_ip_spec s;
        s.opts = opts;
        s.optlen = sizeof(opts);
        int n = cap.n;
        fx.forward(s);
        XT_ASSERT(t, cap.n == n + 1);
        const u8 *o = skb_network_header(cap.skb) + 20;
        XT_EXPECT_EQ(t, ip_fast_csum(ip_hdr(cap.skb), 8), 0);
        XT_EXPECT_EQ(t, o[2], hop < 2 ? 8 + 4 * hop : 12);
        XT_EXPECT(t, !memcmp(o + 3, &hops[0], 4));
        if (hop >= 1)
            XT_EXPECT(t, !memcmp(o + 7, &hops[1], 4));
        memcpy(opts, o, sizeof(opts));
    }
}

} // namespace

XTEST_SUITE(net_ipv4_forward, XTEST_CASE(ip_forward_ttl), XTEST_CASE(ip_forward_dont_fragment),
            XTEST_CASE(ip_forward_record_route));
