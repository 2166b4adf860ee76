// TCP super-packets: software segmentation (one MSS refused, an untrusted
// source only counted, CWR on the first segment and FIN and PSH on the
// last) and receive merging (in order and alike merged, a push delivering
// the aggregate, different options, flags or sequence kept apart).
#include <net/checksum.h>
#include <net/netdevice.h>
#include <net/skbuff.h>
#include <net/tcp.h>
#include <xumel/err.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include "../core/skb_fixture.h"

namespace {

// A segment with a 20-byte header, or 32 with a timestamp option.
skbuff *segment(u32 seq, unsigned len, u8 flags, u32 tsval = 0) {
    unsigned thlen = tsval ? 32 : 20;
    skbuff *skb = alloc_skb(MAX_TCP_HEADER + thlen + len, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, MAX_TCP_HEADER);
    tcphdr *th = (tcphdr *)skb_put(skb, thlen);
    memset(th, 0, thlen);
    th->source = htons(5001);
    th->dest = htons(80);
    th->seq = htonl(seq);
    th->ack_seq = htonl(7000);
    th->doff_res = (u8)((thlen / 4) << 4);
    th->flags = flags;
    th->window = htons(1000);
    if (tsval) {
        __be32 *opt = (__be32 *)(th + 1);
        opt[0] = htonl(0x0101080a);
        opt[1] = htonl(tsval);
        opt[2] = htonl(1);
    }
    for (unsigned i = 0; i < len; i++)
        *(u8 *)skb_put(skb, 1) = (u8)(seq + i);
    skb->link_header = skb->l3_header = skb->l4_header = skb->data;
    skb->ip_summed = csum_offload;
    return skb;
}

void tcp_offload_tso_refused(xtest *t) {
    struct {
        unsigned len, mss;
        u16 type;
        u32 features;
        long result; // 0: null, the count only
        u16 count;
    } const cases[] = {
        // Not more than one MSS: nothing to cut.
        { 1000, 1000, SKB_GSO_TCPV4, 0, -EINVAL, 0 },
        { 500, 1000, SKB_GSO_TCPV4, 0, -EINVAL, 0 },
        // The device takes it: counted only, the type checked.
        { 2500, 1000, SKB_GSO_TCPV4 | SKB_GSO_DODGY, NETIF_F_TSO, 0, 3 },
        { 2500, 1000, SKB_GSO_TCPV4, NETIF_F_TSO, 0, 3 },
        { 2500, 1000, SKB_GSO_DODGY, 0, -EINVAL, 0 },
        { 2500, 1000, SKB_GSO_TCPV4 | SKB_GSO_UDP | SKB_GSO_DODGY, NETIF_F_TSO | NETIF_F_UFO, -EINVAL, 0 },
    };
    for (const auto &c : cases) {
        skbuff *skb = segment(100, c.len, TCPHDR_ACK);
        XT_ASSERT(t, skb);
        skb_shinfo(skb)->seg_size = (u16)c.mss;
        skb_shinfo(skb)->seg_type = c.type;
        skbuff *segs = tcp_tso_segment(skb, c.features);
        if (c.result) {
            XT_EXPECT(t, IS_ERR(segs));
            XT_EXPECT_EQ(t, (long)segs, c.result);
        } else {
            XT_EXPECT(t, !segs);
            XT_EXPECT_EQ(t, skb_shinfo(skb)->seg_count, c.count);
        }
        kfree_skb(skb);
    }
    // A header claiming fewer than 20 bytes.
    skbuff *skb = segment(100, 2500, TCPHDR_ACK);
    XT_ASSERT(t, skb);
    tcp_hdr(skb)->doff_res = 4 << 4;
    skb_shinfo(skb)->seg_size = 1000;
    XT_EXPECT_EQ(t, (long)tcp_tso_segment(skb, 0), (long)-EINVAL);
    kfree_skb(skb);
}

// The pseudo-header's folded sum as TCP leaves it for the device, for a
// TCP length of len, over some addresses and protocol.
u16 pseudo_sum(u32 len) {
    u32 s = 0x1fa3c + len;
    s = (s & 0xffff) + (s >> 16);
    return (u16)((s & 0xffff) + (s >> 16));
}

// Without scatter-gather each segment's sum is made in full over its
// header and payload; with it the device completes it, and each segment
// carries the pseudo-header's sum for its own length.
void tcp_offload_tso_segments(xtest *t) {
    const struct {
        u32 seq, len;
        u8 flags;
    } want[] = {
        { 100, 1000, TCPHDR_ACK | TCPHDR_CWR },
        { 1100, 1000, TCPHDR_ACK },
        { 2100, 1000, TCPHDR_ACK },
        { 3100, 500, TCPHDR_ACK | TCPHDR_PSH | TCPHDR_FIN },
    };
    static const u32 feature_sets[] = { 0, NETIF_F_SG };
    for (u32 features : feature_sets) {
        skbuff *skb = segment(100, 3500, TCPHDR_ACK | TCPHDR_CWR | TCPHDR_PSH | TCPHDR_FIN);
        XT_ASSERT(t, skb);
        tcp_hdr(skb)->check = pseudo_sum(20 + 3500);
        skb_shinfo(skb)->seg_size = 1000;
        skb_shinfo(skb)->seg_type = SKB_GSO_TCPV4;
        skbuff *segs = tcp_tso_segment(skb, features);
        XT_ASSERT(t, segs && !IS_ERR(segs));
        const char *what = features ? "scatter-gather" : "no scatter-gather";
        unsigned n = 0;
        for (skbuff *seg = segs; seg; seg = seg->queue_next, n++) {
            XT_ASSERT(t, n < 4);
            const tcphdr *th = tcp_hdr(seg);
            XT_CASE_EQ(t, what, ntohl(th->seq), want[n].seq);
            XT_CASE_EQ(t, what, th->flags, want[n].flags);
            u32 tcp_len = 20 + want[n].len;
            if (features) {
                XT_CASE_EQ(t, what, seg->ip_summed, csum_offload);
                XT_CASE_EQ(t, what, th->check, pseudo_sum(tcp_len));
            } else {
                XT_CASE_EQ(t, what, skb_headlen(seg), seg->len);
                XT_CASE_EQ(t, what, csum_fold(csum_partial(th, (int)tcp_len, pseudo_sum(tcp_len))), 0);
            }
            XT_CASE_EQ(t, what, seg->len - (u32)(skb_transport_header(seg) - seg->data) - 20, want[n].len);
            XT_CASE_EQ(t, what, ntohl(th->ack_seq), 7000u);
            // The payload is the super-packet's bytes in order.
            XT_CASE_EQ(t, what, skb_transport_header(seg)[20], (u8)want[n].seq);
        }
        XT_CASE_EQ(t, what, n, 4u);
        free_list(segs);
        kfree_skb(skb);
    }
}

// A held packet as receive merging keeps it: its header parsed, merged
// segments of its length.
skbuff *held(u32 seq, unsigned len, u8 flags, u32 tsval = 0) {
    skbuff *p = segment(seq, len, flags, tsval);
    if (!p)
        return nullptr;
    napi_gro_cb *cb = NAPI_GRO_CB(p);
    memset(cb, 0, sizeof(*cb));
    cb->data_offset = (int)tcp_hdr_bytes(tcp_hdr(p));
    cb->same_flow = 1;
    cb->count = 1;
    skb_shinfo(p)->seg_size = (u16)len;
    return p;
}

skbuff *arriving(u32 seq, unsigned len, u8 flags, u32 tsval = 0) {
    skbuff *skb = segment(seq, len, flags, tsval);
    if (skb)
        memset(NAPI_GRO_CB(skb), 0, sizeof(napi_gro_cb));
    return skb;
}

void tcp_offload_gro_merge(xtest *t) {
    struct {
        u32 seq;
        unsigned len;
        u8 flags;
        u32 tsval;
        bool merged, deliver;
    } const cases[] = {
        { 1500, 500, TCPHDR_ACK, 5, true, false },
        // A push is merged and sends the aggregate up.
        { 1500, 500, TCPHDR_ACK | TCPHDR_PSH, 5, true, true },
        // A shorter segment ends the aggregate after joining it.
        { 1500, 200, TCPHDR_ACK, 5, true, true },
        // Kept apart: another timestamp, SYN, RST, CWR, a gap, too long.
        { 1500, 500, TCPHDR_ACK, 6, false, true },
        { 1500, 500, TCPHDR_ACK | TCPHDR_SYN, 5, false, true },
        { 1500, 500, TCPHDR_ACK | TCPHDR_RST, 5, false, true },
        { 1500, 500, TCPHDR_ACK | TCPHDR_CWR, 5, false, true },
        { 1600, 500, TCPHDR_ACK, 5, false, true },
        { 1500, 501, TCPHDR_ACK, 5, false, true },
    };
    for (const auto &c : cases) {
        skbuff *p = held(1000, 500, TCPHDR_ACK, 5);
        skbuff *skb = arriving(c.seq, c.len, c.flags, c.tsval);
        XT_ASSERT(t, p && skb);
        skbuff *list = p;
        skbuff **pp = tcp_gro_receive(&list, skb);
        XT_EXPECT_EQ(t, NAPI_GRO_CB(skb)->same_flow, c.merged ? 1 : 0);
        XT_EXPECT_EQ(t, pp != nullptr, c.deliver);
        if (pp)
            XT_EXPECT(t, pp == &list);
        if (c.merged) {
            XT_EXPECT_EQ(t, list->len, (u32)(32 + 500 + c.len));
            XT_EXPECT_EQ(t, NAPI_GRO_CB(list)->count, 2);
            XT_EXPECT_EQ(t, tcp_hdr(list)->flags & TCPHDR_PSH, c.flags & TCPHDR_PSH);
            XT_EXPECT_EQ(t, tcp_gro_complete(list), 0);
            XT_EXPECT_EQ(t, skb_shinfo(list)->seg_count, 2);
            XT_EXPECT_EQ(t, list->ip_summed, csum_offload);
            XT_EXPECT_EQ(t, list->csum_field_off, 16);
        } else {
            XT_EXPECT(t, list == p);
            XT_EXPECT_EQ(t, p->len, 32u + 500u);
            kfree_skb(skb);
        }
        kfree_skb(list);
    }
}

void tcp_offload_gro_flows(xtest *t) {
    // Another flow's held packet loses its same-flow mark; nothing is
    // delivered and the new segment may be held itself.
    skbuff *p = held(1000, 500, TCPHDR_ACK);
    skbuff *skb = arriving(1500, 500, TCPHDR_ACK);
    XT_ASSERT(t, p && skb);
    tcp_hdr(p)->source = htons(5002);
    skbuff *list = p;
    XT_EXPECT(t, !tcp_gro_receive(&list, skb));
    XT_EXPECT_EQ(t, NAPI_GRO_CB(p)->same_flow, 0);
    XT_EXPECT_EQ(t, NAPI_GRO_CB(skb)->flush, 0);
    XT_EXPECT_EQ(t, NAPI_GRO_CB(skb)->data_offset, 20);
    kfree_skb(skb);
    kfree_skb(p);

    // A FIN alone: never held.
    skbuff *fin = arriving(1500, 0, TCPHDR_ACK | TCPHDR_FIN);
    XT_ASSERT(t, fin);
    list = nullptr;
    XT_EXPECT(t, !tcp_gro_receive(&list, fin));
    XT_EXPECT_EQ(t, NAPI_GRO_CB(fin)->flush, 1);
    kfree_skb(fin);
}

} // namespace

XTEST_SUITE(net_ipv4_tcp_offload, XTEST_CASE(tcp_offload_tso_refused), XTEST_CASE(tcp_offload_tso_segments),
            XTEST_CASE(tcp_offload_gro_merge), XTEST_CASE(tcp_offload_gro_flows));
