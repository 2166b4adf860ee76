// IPv4 output through a test device with a static neighbour: fragments
// by the route's MTU at multiples of 8 with MF on all but the last, the
// DF refusal, a chain cut at fragment boundaries sent without copying and
// one that is not copied into new fragments, options kept only when they
// are copied into every fragment.
#include <net/etherdevice.h>
#include <xumel/timer.h>
#include "ip_fixture.h"

namespace {

// The frames the device was given, once count are there.
struct sent_frames {
    skbuff *f[64];
    int n = 0;
    ~sent_frames() {
        for (int i = 0; i < n; i++)
            kfree_skb(f[i]);
    }
    void collect(net_device *dev, int count) {
        xt_netdev *x = xt_priv(dev);
        for (int tries = 0; n < count && tries < 100; tries++) {
            while (skbuff *skb = skb_dequeue(&x->tx_done))
                if (n < 64)
                    f[n++] = skb;
            if (n < count)
                msleep(10);
        }
        while (skbuff *skb = skb_dequeue(&x->tx_done))
            if (n < 64)
                f[n++] = skb;
    }
    const iphdr *ip(int i) const { return (const iphdr *)(f[i]->data + ETH_HLEN); }
};

struct out_fixture {
    xt_ip_dev d;
    rt_cache_entry *rt = nullptr;
    explicit out_fixture(u8 n, u32 mtu) : d(n) {
        if (!d.dev)
            return;
        xt_priv(d.dev)->tx_mode = xt_tx_keep;
        rt = xt_ip_route(d.dev, RTN_UNICAST, dst_discard, ip_send_routed, mtu);
        if (rt && !xt_ip_route_neighbour(rt)) {
            xt_ip_route_put(rt);
            rt = nullptr;
        }
    }
    ~out_fixture() {
        if (rt)
            xt_ip_route_put(rt);
    }
    skbuff *packet(xt_ip_spec s) {
        skbuff *skb = xt_ip_packet(d.dev, s);
        skb->route = dst_clone(&rt->u);
        return skb;
    }
};

// The frames hold the datagram of payload bytes from offset 0 in pieces of
// the given payload lengths.
void expect_fragments(xtest *t, const sent_frames &s, const unsigned *lens, int n, bool last_more) {
    XT_ASSERT(t, s.n == n);
    unsigned off = 0;
    for (int i = 0; i < n; i++) {
        const iphdr *iph = s.ip(i);
        u16 frag = ntohs(iph->frag_off);
        XT_EXPECT_EQ(t, ntohs(iph->tot_len), 20 + lens[i]);
        XT_EXPECT_EQ(t, (frag & IP_OFFSET) * 8u, off);
        XT_EXPECT_EQ(t, !!(frag & IP_MF), i < n - 1 || last_more);
        XT_EXPECT_EQ(t, ip_fast_csum(iph, 5), 0);
        XT_EXPECT(t, xt_ip_payload_ok(s.f[i], ETH_HLEN + 20, lens[i], off));
        off += lens[i];
    }
}

void ip_output_fragments_by_mtu(xtest *t) {
    out_fixture fx(80, 1500);
    XT_ASSERT(t, fx.rt);
    xt_ip_counters before;
    xt_ip_spec s;
    s.payload = 3980;
    XT_EXPECT_EQ(t, ip_local_out(fx.packet(s)), 0);
    sent_frames sent;
    sent.collect(fx.d.dev, 3);
    const unsigned lens[] = { 1480, 1480, 1020 };
    expect_fragments(t, sent, lens, 3, false);
    XT_EXPECT_EQ(t, before.delta(IPSTATS_MIB_OUTREQUESTS), 1u);
    XT_EXPECT_EQ(t, before.delta(IPSTATS_MIB_FRAGOKS), 1u);
    XT_EXPECT_EQ(t, before.delta(IPSTATS_MIB_FRAGCREATES), 3u);
    // An MTU that is not a multiple of 8 past the header still cuts at 8.
    fx.rt->u.metric_values[DST_METRIC_MTU - 1] = 1006;
    s.payload = 1500;
    XT_EXPECT_EQ(t, ip_local_out(fx.packet(s)), 0);
    sent_frames sent2;
    sent2.collect(fx.d.dev, 2);
    const unsigned lens2[] = { 984, 516 };
    expect_fragments(t, sent2, lens2, 2, false);
}

// A fragment of a larger datagram stays non-final in all its pieces.
void ip_output_refragments(xtest *t) {
    out_fixture fx(81, 576);
    XT_ASSERT(t, fx.rt);
    xt_ip_spec s;
    s.payload = 1000;
    s.frag = IP_MF;
    // Past the local-out hooks: reassembly there holds a fragment until
    // its datagram is whole.
    skbuff *skb = fx.packet(s);
    ip_hdr(skb)->tot_len = htons((u16)skb->len);
    ip_send_check(ip_hdr(skb));
    XT_EXPECT_EQ(t, dst_send(skb), 0);
    sent_frames sent;
    sent.collect(fx.d.dev, 2);
    const unsigned lens[] = { 552, 448 };
    expect_fragments(t, sent, lens, 2, true);
}

void ip_output_dont_fragment(xtest *t) {
    out_fixture fx(82, 1500);
    XT_ASSERT(t, fx.rt);
    xt_ip_counters before;
    xt_ip_spec s;
    s.payload = 2000;
    s.frag = IP_DF;
    XT_EXPECT_EQ(t, ip_local_out(fx.packet(s)), -EMSGSIZE);
    XT_EXPECT_EQ(t, before.delta(IPSTATS_MIB_FRAGFAILS), 1u);
    // Allowed to fragment locally, it goes in pieces.
    skbuff *skb = fx.packet(s);
    skb->local_frag_ok = 1;
    XT_EXPECT_EQ(t, ip_local_out(skb), 0);
    sent_frames sent;
    sent.collect(fx.d.dev, 2);
    XT_EXPECT_EQ(t, sent.n, 2);
    // One that fits leaves whole with its DF.
    s.payload = 1480;
    XT_EXPECT_EQ(t, ip_local_out(fx.packet(s)), 0);
    sent_frames whole;
    whole.collect(fx.d.dev, 1);
    XT_ASSERT(t, whole.n == 1);
    XT_EXPECT_EQ(t, ntohs(whole.ip(0)->frag_off), IP_DF);
}

// A datagram of a head and chained buffers, each payload starting where
// the previous ended.
skbuff *chained(out_fixture &fx, const unsigned *lens, int n) {
    xt_ip_spec s;
    s.payload = lens[0];
    skbuff *head = fx.packet(s);
    skbuff **link = &skb_shinfo(head)->frag_chain;
    unsigned off = lens[0];
    for (int i = 1; i < n; i++) {
        skbuff *c = alloc_skb(lens[i] + 128, GFP_KERNEL);
        skb_reserve(c, 128);
        u8 *p = skb_put(c, lens[i]);
        for (unsigned j = 0; j < lens[i]; j++)
            p[j] = xt_ip_pattern(off + j);
        off += lens[i];
        head->len += lens[i];
        head->data_len += lens[i];
        *link = c;
        link = &c->queue_next;
    }
    return head;
}

void ip_output_chain_without_copy(xtest *t) {
    out_fixture fx(83, 1500);
    XT_ASSERT(t, fx.rt);
    const unsigned lens[] = { 1480, 1480, 500 };
    skbuff *head = chained(fx, lens, 3);
    skbuff *c1 = skb_shinfo(head)->frag_chain, *c2 = c1->queue_next;
    XT_EXPECT_EQ(t, ip_local_out(head), 0);
    sent_frames sent;
    sent.collect(fx.d.dev, 3);
    expect_fragments(t, sent, lens, 3, false);
    XT_ASSERT(t, sent.n == 3);
    // The chained buffers themselves went out behind their new headers.
    XT_EXPECT(t, sent.f[0] == head && sent.f[1] == c1 && sent.f[2] == c2);
}

void ip_output_chain_copied(xtest *t) {
    out_fixture fx(84, 1500);
    XT_ASSERT(t, fx.rt);
    const unsigned lens[] = { 1480, 1476, 500 };
    skbuff *head = chained(fx, lens, 3);
    skbuff *c1 = skb_shinfo(head)->frag_chain;
    xt_ip_counters before;
    XT_EXPECT_EQ(t, ip_local_out(head), 0);
    sent_frames sent;
    sent.collect(fx.d.dev, 3);
    const unsigned cut[] = { 1480, 1480, 496 };
    expect_fragments(t, sent, cut, 3, false);
    XT_ASSERT(t, sent.n == 3);
    XT_EXPECT(t, sent.f[1] != c1);
    XT_EXPECT_EQ(t, before.delta(IPSTATS_MIB_FRAGCREATES), 3u);
}

// Record route (not copied) goes from later fragments, a loose source
// route (copied) stays in all.
void ip_output_fragment_options(xtest *t) {
    out_fixture fx(85, 600);
    XT_ASSERT(t, fx.rt);
    static const u8 opts[] = {
        IPOPT_RR, 11, 8, 10, 0, 0, 1, 0, 0, 0, 0, IPOPT_NOOP, // one slot taken, one free
        IPOPT_LSRR, 7, 4, 10, 0, 2, 1, IPOPT_END,
    };
    xt_ip_spec s;
    s.opts = opts;
    s.optlen = sizeof(opts);
    s.payload = 1000;
    skbuff *skb = fx.packet(s);
    IPCB(skb)->opt.opt_len = sizeof(opts);
    XT_EXPECT_EQ(t, ip_local_out(skb), 0);
    sent_frames sent;
    sent.collect(fx.d.dev, 2);
    XT_ASSERT(t, sent.n == 2);
    const u8 *o0 = (const u8 *)sent.ip(0) + 20, *o1 = (const u8 *)sent.ip(1) + 20;
    XT_EXPECT(t, !memcmp(o0, opts, sizeof(opts)));
    static const u8 noops[11] = { 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1 };
    XT_EXPECT(t, !memcmp(o1, noops, 11) && o1[11] == 1 && !memcmp(o1 + 12, opts + 12, 8));
    XT_EXPECT_EQ(t, ip_hdr_bytes(sent.ip(1)), 40u);
    XT_EXPECT_EQ(t, ip_fast_csum(sent.ip(1), 10), 0);
}

// Binding an entry that has its neighbour keeps it, and takes no second
// reference that nothing would give back.
void ip_output_bound_once(xtest *t) {
    out_fixture fx(86, 1500);
    XT_ASSERT(t, fx.rt);
    neighbour *n = fx.rt->u.next_hop;
    XT_ASSERT(t, n);
    int refs = atomic_read(&n->refcount);
    XT_EXPECT_EQ(t, arp_bind_gateway(fx.rt), 0);
    XT_EXPECT(t, fx.rt->u.next_hop == n);
    XT_EXPECT_EQ(t, atomic_read(&n->refcount), refs);
}

skbuff *hh_seen;
int hh_keep(skbuff *skb) {
    hh_seen = skb;
    return 0;
}

// A route's cached link header goes in front of the IP header: the last
// hh_len bytes of the cache, whatever its length up to the 16 it holds.
void ip_output_cached_header(xtest *t) {
    out_fixture fx(133, 1500);
    XT_ASSERT(t, fx.rt);
    static header_cache_entry hh;
    hh.hh_lock = (seqlock_t)__SEQLOCK_UNLOCKED(hh.hh_lock);
    hh.cache_output = hh_keep;
    atomic_set(&hh.cache_refs, 1);
    for (unsigned i = 0; i < sizeof(hh.hh.hh_data); i++)
        ((u8 *)hh.hh.hh_data)[i] = (u8)(0xa0 + i);
    header_cache_entry *saved = fx.rt->u.header_cache;
    fx.rt->u.header_cache = &hh;
    static const u16 lens[] = { 14, 16, 6, 1 };
    for (u16 len : lens) {
        hh.hh.hh_len = len;
        skbuff *skb = fx.packet(xt_ip_spec{});
        XT_ASSERT(t, skb);
        u8 *ip = skb->data;
        hh_seen = nullptr;
        XT_CASE_EQ(t, "hh_len", ip_finish_output2(skb), 0);
        XT_CASE_EQ(t, "hh_len", hh_seen == skb, 1);
        XT_CASE_EQ(t, "hh_len", skb->data + len == ip, 1);
        XT_CASE_EQ(t, "hh_len", memcmp(skb->data, (u8 *)hh.hh.hh_data + 16 - len, len), 0);
        XT_CASE_EQ(t, "hh_len", ((const iphdr *)ip)->version_ihl, 0x45);
        kfree_skb(skb);
        if (t->failures) {
            printk(KERN_ERR "xtest: ... header of %u bytes\n", len);
            break;
        }
    }
    fx.rt->u.header_cache = saved;
}

} // namespace

// The header's sum over every word of its length, plain or with options
// up to the longest, whatever the field held before: the words with the
// field filled in sum to zero, and no byte past the header is touched.
static void ip_output_header_sums(xtest *t) {
    static const u8 words[] = { 5, 6, 9, 15 };
    for (u8 ihl : words) {
        u8 buf[64];
        for (unsigned i = 0; i < sizeof(buf); i++)
            buf[i] = (u8)(0x3b * i + 7);
        iphdr *iph = (iphdr *)buf;
        iph->version_ihl = (u8)(0x40 | ihl);
        ip_send_check(iph);
        if (csum_fold(csum_partial(buf, ihl * 4, 0)) != 0)
            xtest_fail(t, __FILE__, __LINE__, "%u-word header: its sum does not check", ihl);
        bool rest = true;
        for (unsigned i = ihl * 4u; i < sizeof(buf); i++)
            rest = rest && buf[i] == (u8)(0x3b * i + 7);
        if (!rest)
            xtest_fail(t, __FILE__, __LINE__, "%u-word header: bytes past it changed", ihl);
    }
}

XTEST_SUITE(net_ipv4_output, XTEST_CASE(ip_output_cached_header), XTEST_CASE(ip_output_fragments_by_mtu), XTEST_CASE(ip_output_refragments),
            XTEST_CASE(ip_output_dont_fragment), XTEST_CASE(ip_output_chain_without_copy),
            XTEST_CASE(ip_output_chain_copied), XTEST_CASE(ip_output_fragment_options),
            XTEST_CASE(ip_output_bound_once), XTEST_CASE(ip_output_header_sums));
