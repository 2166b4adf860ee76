// IPv4 forwarding: one hop of TTL spent with the checksum adjusted, TTL 1
// refused, a DF packet above the next hop's MTU refused, the priority
// from the TOS, a record-route option filled per hop until full, and the
// route's own output to a static neighbour with and without hooks.
#include <xumel/delay.h>
#include <xumel/softirq.h>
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

struct routed_case {
    bool hooks_aside;        // the image's hooks set aside: the output in line
    unsigned extra_headroom; // the device's, beyond what the packet has
    unsigned payload;
    unsigned frames;
};
const routed_case routed_cases[] = {
    { false, 0, 64, 1 },  { true, 0, 64, 1 },    { false, 96, 64, 1 },
    { true, 96, 64, 1 },  { false, 0, 1200, 2 }, { true, 0, 1200, 2 },
};

void receive_routed(net_device *dev, rt_cache_entry *rt, unsigned payload) {
    xt_ip_spec s;
    s.payload = payload;
    skbuff *skb = xt_ip_packet(dev, s);
    skb->route = dst_clone(&rt->u);
    local_bh_disable();
    ip_receive(skb, dev, &ip_packet_type, dev);
    local_bh_enable();
}

// Through the route's own output: each frame carries the neighbour's link
// header in front of a header one hop older with a good checksum, after
// room made for a device that wants more, and a packet above the MTU
// without DF leaves in fragments; forwarded and sent are counted once.
void ip_forward_routed_output(xtest *t) {
    static const u8 mac[6] = { 2, 0, 0, 0, 0x99, 0x01 };
    for (const routed_case &c : routed_cases) {
        xt_ip_dev d(93);
        XT_ASSERT(t, d.dev);
        xt_priv(d.dev)->tx_mode = xt_tx_keep;
        d.dev->extra_headroom = (u16)c.extra_headroom;
        rt_cache_entry *rt = xt_ip_route(d.dev, RTN_UNICAST, ip_forward, ip_send_routed, 1000);
        XT_ASSERT(t, rt);
        if (!xt_ip_route_neighbour(rt)) {
            xt_ip_route_put(rt);
            XT_ASSERT(t, false);
        }
        xt_ip_counters before;
        if (c.hooks_aside) {
            xt_ipv4_hooks_aside aside;
            receive_routed(d.dev, rt, c.payload);
        } else {
            receive_routed(d.dev, rt, c.payload);
        }
        xt_netdev *x = xt_priv(d.dev);
        for (int tries = 0; skb_queue_len(&x->tx_done) < c.frames && tries < 100; tries++)
            msleep(10);
        XT_CASE_EQ(t, "frames", skb_queue_len(&x->tx_done), c.frames);
        unsigned bytes = 0;
        while (skbuff *f = skb_dequeue(&x->tx_done)) {
            const iphdr *iph = (const iphdr *)(f->data + ETH_HLEN);
            XT_CASE_EQ(t, "link header", memcmp(f->data, mac, 6) == 0 && f->data[12] == 8 && f->data[13] == 0, 1);
            XT_CASE_EQ(t, "ttl", iph->ttl, 63);
            XT_CASE_EQ(t, "checksum", ip_fast_csum(iph, 5), 0);
            bytes += ntohs(iph->tot_len) - 20;
            kfree_skb(f);
        }
        XT_CASE_EQ(t, "payload", bytes, c.payload);
        XT_CASE_EQ(t, "forwarded", before.delta(IPSTATS_MIB_OUTFORWDATAGRAMS), 1u);
        XT_CASE_EQ(t, "sent", before.delta(IPSTATS_MIB_OUTREQUESTS), 1u);
        XT_CASE_EQ(t, "octets", before.delta(IPSTATS_MIB_OUTOCTETS), 20 + c.payload);
        xt_ip_route_put(rt);
        if (t->failures) {
            printk(KERN_ERR "xtest: ... hooks %s, extra headroom %u, payload %u\n",
                   c.hooks_aside ? "aside" : "in place", c.extra_headroom, c.payload);
            break;
        }
    }
}

} // namespace

XTEST_SUITE(net_ipv4_forward, XTEST_CASE(ip_forward_ttl), XTEST_CASE(ip_forward_dont_fragment),
            XTEST_CASE(ip_forward_record_route), XTEST_CASE(ip_forward_routed_output));
