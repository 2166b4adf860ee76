// The IPv4 packet type's offload callbacks around TCP's: received segments
// of one flow merged into one packet with a fitting header, and refused
// when a header field breaks the flow; a TCP super-packet cut in software
// into segments with consecutive identifications; the refusals of both.
#include <net/checksum.h>
#include <net/ip.h>
#include <net/netdevice.h>
#include <net/skbuff.h>
#include <net/tcp.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/string.h>

#include "../core/skb_fixture.h"
#include "../net_fixture.h"

namespace {

const __be32 src_addr = htonl(0x0a4d0001), dst_addr = htonl(0x0a4d0002);

struct ip_fields {
    u8 version_ihl = 0x45;
    u8 tos = 0;
    u16 id = 100;
    u16 frag_off = IP_DF;
    u8 ttl = 64;
    bool bad_sum = false;
};

void ip_fill(iphdr *iph, const ip_fields &f, unsigned tot_len, u8 proto) {
    iph->version_ihl = f.version_ihl;
    iph->tos = f.tos;
    iph->tot_len = htons((u16)tot_len);
    iph->id = htons(f.id);
    iph->frag_off = htons(f.frag_off);
    iph->ttl = f.ttl;
    iph->protocol = proto;
    iph->saddr = src_addr;
    iph->daddr = dst_addr;
    ip_send_check(iph);
    if (f.bad_sum)
        iph->check ^= 0x0101;
}

void tcp_fill(tcphdr *th, u32 seq) {
    memset(th, 0, sizeof(*th));
    th->source = htons(4000);
    th->dest = htons(5000);
    th->seq = htonl(seq);
    th->ack_seq = htonl(1);
    th->doff_res = 5 << 4;
    th->flags = TCPHDR_ACK;
    th->window = htons(8192);
}

// A received TCP segment of data bytes, its sum known to be right.
skbuff *rx_segment(net_device *dev, const ip_fields &f, u32 seq, unsigned data) {
    unsigned len = 40 + data;
    skbuff *skb = xt_rx_skb(dev, dev->hw_addr, 0x0800, ETH_HLEN + len);
    if (!skb)
        return nullptr;
    ip_fill((iphdr *)skb->data, f, len, IPPROTO_TCP);
    tcp_fill((tcphdr *)(skb->data + 20), seq);
    skb->ip_summed = csum_verified;
    return skb;
}

// What reaches the stack: each packet's length, IPv4 total length, header
// sum and merged count.
struct delivered {
    int hits;
    unsigned len[4], tot_len[4], seg_count[4];
    bool sum_ok[4];
};
delivered seen;

int probe_rx(skbuff *skb, net_device *, packet_handler *, net_device *) {
    if (seen.hits < 4) {
        const iphdr *iph = (const iphdr *)skb->data;
        seen.len[seen.hits] = skb->len;
        seen.tot_len[seen.hits] = ntohs(iph->tot_len);
        seen.sum_ok[seen.hits] = ip_fast_csum(iph, 5) == 0;
        seen.seg_count[seen.hits] = skb_shinfo(skb)->seg_count;
    }
    seen.hits++;
    kfree_skb(skb);
    return 0;
}

// Two segments of 100 bytes, the second's header changed as each row says.
void inet_offload_merge(xtest *t) {
    net_leak_check leaks(t);
    net_device *dev = xt_netdev_create("xtoff%d", 1, 61, nullptr);
    XT_ASSERT(t, dev);
    dev->features |= NETIF_F_GRO;
    static packet_handler probe;
    memset(&probe, 0, sizeof(probe));
    probe.type = htons(0x0800);
    probe.bound_dev = dev;
    probe.rx_fn = probe_rx;
    dev_add_pack(&probe);
    static napi n;
    netif_napi_add(dev, &n, nullptr, 16);
    struct {
        const char *what;
        ip_fields second;
        int hits;
    } rows[] = {
        { "the next identification", { .id = 101 }, 1 },
        { "another TTL", { .id = 101, .ttl = 63 }, 2 },
        { "an identification skipped", { .id = 102 }, 2 },
        { "another TOS", { .tos = 0x10, .id = 101 }, 2 },
        { "a bad header sum", { .id = 101, .bad_sum = true }, 2 },
        { "no don't-fragment bit", { .id = 101, .frag_off = 0 }, 2 },
        { "header options", { .version_ihl = 0x46, .id = 101 }, 2 },
    };
    for (auto &r : rows) {
        memset(&seen, 0, sizeof(seen));
        skbuff *a = rx_segment(dev, ip_fields{}, 1000, 100);
        skbuff *b = rx_segment(dev, r.second, 1100, 100);
        XT_ASSERT(t, a && b);
        napi_gro_receive(&n, a);
        napi_gro_receive(&n, b);
        napi_gro_flush(&n);
        bool ok = seen.hits == r.hits;
        if (r.hits == 1)
            ok = ok && seen.sum_ok[0] && seen.len[0] == 240 && seen.tot_len[0] == 240 && seen.seg_count[0] == 2;
        else
            ok = ok && seen.tot_len[0] == 140 && seen.tot_len[1] == 140;
        if (!ok)
            xtest_fail(t, __FILE__, __LINE__, "%s: %d packets, the first %u bytes, total length %u, %u merged",
                       r.what, seen.hits, seen.len[0], seen.tot_len[0], seen.seg_count[0]);
    }
    netif_napi_del(&n);
    dev_remove_pack(&probe);
    xt_netdev_destroy(dev);
}

// A TCP super-packet of 300 bytes (or payload) in segments of 100, from
// the link header on, its sum left for the device as TCP leaves it.
skbuff *tx_super(net_device *dev, u8 proto, u16 type, unsigned payload = 300, u16 id = 100) {
    unsigned len = ETH_HLEN + 40 + payload;
    skbuff *skb = alloc_skb(64 + len, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    u8 *p = skb_put(skb, len);
    memset(p, 0, ETH_HLEN);
    for (unsigned i = ETH_HLEN + 40; i < len; i++)
        p[i] = (u8)i;
    skb->link_header = p;
    skb->l3_header = p + ETH_HLEN;
    skb->l4_header = p + ETH_HLEN + 20;
    ip_fields f;
    f.id = id;
    ip_fill((iphdr *)skb->l3_header, f, 40 + payload, proto);
    tcp_fill((tcphdr *)skb->l4_header, 5000);
    skb->protocol = htons(0x0800);
    skb->dev = dev;
    skb->ip_summed = csum_offload;
    skb->csum_begin = (u16)(skb->l4_header - skb->head);
    skb->csum_field_off = offsetof(tcphdr, check);
    skb_shinfo(skb)->seg_size = 100;
    skb_shinfo(skb)->seg_type = type;
    return skb;
}

void inet_offload_segment(xtest *t) {
    net_leak_check leaks(t);
    net_device *dev = xt_netdev_create("xtseg%d", 1, 62, nullptr);
    XT_ASSERT(t, dev);
    skbuff *skb = tx_super(dev, IPPROTO_TCP, SKB_GSO_TCPV4);
    XT_ASSERT(t, skb);
    skbuff *segs = skb_gso_segment(skb, 0);
    XT_ASSERT(t, !IS_ERR_OR_NULL(segs));
    int count = 0;
    for (skbuff *seg = segs; seg; seg = seg->queue_next, count++) {
        const iphdr *iph = ip_hdr(seg);
        XT_EXPECT_EQ(t, ntohs(iph->id), (u16)(100 + count));
        XT_EXPECT_EQ(t, ntohs(iph->tot_len), 140u);
        XT_EXPECT_EQ(t, ntohs(iph->frag_off), (u16)IP_DF);
        XT_EXPECT_EQ(t, ip_fast_csum(iph, 5), 0);
        XT_EXPECT_EQ(t, ntohl(tcp_hdr(seg)->seq), 5000u + 100u * (unsigned)count);
    }
    XT_EXPECT_EQ(t, count, 3);
    free_list(segs);
    kfree_skb(skb);

    // Refusals: a type IPv4 does not cut, a transport that cannot.
    struct {
        const char *what;
        u8 proto;
        u16 type;
        long err;
    } rows[] = {
        { "TCP over IPv6", IPPROTO_TCP, SKB_GSO_TCPV6, -EINVAL },
        { "UDP", IPPROTO_UDP, SKB_GSO_UDP, -EPROTONOSUPPORT },
    };
    for (auto &r : rows) {
        skb = tx_super(dev, r.proto, r.type);
        XT_ASSERT(t, skb);
        segs = skb_gso_segment(skb, 0);
        if (!IS_ERR(segs) || PTR_ERR(segs) != r.err)
            xtest_fail(t, __FILE__, __LINE__, "%s: %ld", r.what, IS_ERR(segs) ? PTR_ERR(segs) : 0L);
        kfree_skb(skb);
    }
    xt_netdev_destroy(dev);
}

// Each segment's header sum checks, whichever way it was made: from the
// segment before's, across its wrap around the end, or in full after an
// identification wrapped to 0 and for a shorter last segment.
void inet_offload_segment_sums(xtest *t) {
    net_leak_check leaks(t);
    net_device *dev = xt_netdev_create("xtseg%d", 1, 62, nullptr);
    XT_ASSERT(t, dev);
    // The identification that makes the first segment's header sum 0xfffe:
    // the second's is then 0xffff and the third's wraps to 1.
    iphdr h;
    ip_fill(&h, ip_fields{}, 140, IPPROTO_TCP);
    h.id = 0;
    h.check = 0;
    u16 zero_id_sum = (u16)~ip_fast_csum(&h, 5);
    struct {
        const char *what;
        u16 id;
        unsigned payload;
    } rows[] = {
        { "identifications wrap to 0", 0xfffe, 300 },
        { "sum wraps around the end", (u16)(0xfffe - zero_id_sum), 300 },
        { "shorter last segment", 100, 320 },
    };
    for (auto &r : rows) {
        skbuff *skb = tx_super(dev, IPPROTO_TCP, SKB_GSO_TCPV4, r.payload, r.id);
        XT_ASSERT(t, skb);
        skbuff *segs = skb_gso_segment(skb, 0);
        XT_ASSERT(t, !IS_ERR_OR_NULL(segs));
        unsigned count = 0, left = r.payload;
        for (skbuff *seg = segs; seg; seg = seg->queue_next, count++) {
            const iphdr *iph = ip_hdr(seg);
            unsigned want = min(left, 100u);
            left -= want;
            XT_CASE_EQ(t, r.what, ntohs(iph->id), (u16)(r.id + count));
            XT_CASE_EQ(t, r.what, ntohs(iph->tot_len), 40 + want);
            XT_CASE_EQ(t, r.what, ip_fast_csum(iph, 5), 0);
        }
        XT_CASE_EQ(t, r.what, count, (r.payload + 99) / 100);
        free_list(segs);
        kfree_skb(skb);
    }
    xt_netdev_destroy(dev);
}

// The send check pulls a whole header: one of 16 bytes is refused.
void inet_offload_send_check(xtest *t) {
    net_leak_check leaks(t);
    net_device *dev = xt_netdev_create("xtchk%d", 1, 63, nullptr);
    XT_ASSERT(t, dev);
    static const u8 headers[] = { 0x45, 0x44 };
    for (u8 vihl : headers) {
        skbuff *skb = tx_super(dev, IPPROTO_TCP, SKB_GSO_TCPV4);
        XT_ASSERT(t, skb);
        ((iphdr *)skb->l3_header)->version_ihl = vihl;
        skb_pull(skb, ETH_HLEN);
        int err = ip_packet_type.gso_check_fn(skb);
        XT_EXPECT_EQ(t, err, vihl == 0x45 ? 0 : -EINVAL);
        if (!err)
            XT_EXPECT_EQ(t, tcp_hdr(skb)->check,
                         (u16)~csum_tcpudp_magic(src_addr, dst_addr, 320, IPPROTO_TCP, 0));
        kfree_skb(skb);
    }
    xt_netdev_destroy(dev);
}

} // namespace

XTEST_SUITE(net_ipv4_offload, XTEST_CASE(inet_offload_merge), XTEST_CASE(inet_offload_segment),
            XTEST_CASE(inet_offload_segment_sums),
            XTEST_CASE(inet_offload_send_check));
