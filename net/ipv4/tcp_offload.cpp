// TCP super-packets: cutting one into MSS-sized segments in software when
// the device cannot, merging received segments of one flow into a held
// packet, and making the merged packet a well-formed super-packet.
#include <net/checksum.h>
#include <net/netdevice.h>
#include <net/skbuff.h>
#include <net/tcp.h>
#include <xumel/err.h>
#include <xumel/export.h>
#include <xumel/kernel.h>

// The word of data offset, flags and window, and its flag bits.
enum : u32 {
    TCP_WORD_FIN = 0x00010000,
    TCP_WORD_SYN = 0x00020000,
    TCP_WORD_RST = 0x00040000,
    TCP_WORD_PSH = 0x00080000,
    TCP_WORD_ACK = 0x00100000,
    TCP_WORD_URG = 0x00200000,
    TCP_WORD_ECE = 0x00400000,
    TCP_WORD_CWR = 0x00800000,
};
static inline __be32 &tcp_flag_word(tcphdr *th) { return ((__be32 *)th)[3]; }

// Set for segmentation offload: the device takes segments of this type.
#define NETIF_F_GSO_ROBUST (SKB_GSO_DODGY << NETIF_F_GSO_SHIFT)

static bool tcp_device_takes(const skbuff *skb, u32 features) {
    u32 wanted = (u32)skb_shinfo(skb)->seg_type << NETIF_F_GSO_SHIFT;
    if ((features & wanted) != wanted)
        return false;
    return !skb_has_frags(skb) || (features & NETIF_F_FRAGLIST);
}

// The checksum of a segment's header after its length changed by delta.
static void tcp_segment_check_fix(skbuff *seg, tcphdr *th, unsigned thlen, u32 delta) {
    th->check = (u16)~csum_fold((u32)th->check + delta);
    if (seg->ip_summed != csum_offload)
        th->check = csum_fold(csum_partial(th, (int)thlen, seg->csum));
}

extern "C" skbuff *tcp_tso_segment(skbuff *skb, u32 features) {
    if (!pskb_may_pull(skb, sizeof(tcphdr)))
        return (skbuff *)ERR_PTR(-EINVAL);
    tcphdr *th = tcp_hdr(skb);
    unsigned thlen = tcp_hdr_bytes(th);
    if (thlen < sizeof(tcphdr) || !pskb_may_pull(skb, thlen))
        return (skbuff *)ERR_PTR(-EINVAL);
    u32 oldlen = (u16)~skb->len;
    __skb_pull(skb, thlen);
    u32 mss = skb_shinfo(skb)->seg_size;
    if (skb->len <= mss)
        return (skbuff *)ERR_PTR(-EINVAL);

    if (tcp_device_takes(skb, features | NETIF_F_GSO_ROBUST)) {
        // From a source not trusted to count: only the count is made.
        u32 type = skb_shinfo(skb)->seg_type;
        if ((type & ~(u32)(SKB_GSO_TCPV4 | SKB_GSO_DODGY | SKB_GSO_TCP_ECN | SKB_GSO_TCPV6)) ||
            !(type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)))
            return (skbuff *)ERR_PTR(-EINVAL);
        skb_shinfo(skb)->seg_count = (u16)DIV_ROUND_UP(skb->len, mss);
        return nullptr;
    }

    skbuff *segs = skb_segment(skb, features);
    if (IS_ERR(segs))
        return segs;
    u32 delta = htonl(oldlen + (thlen + mss));
    skbuff *seg = segs;
    th = tcp_hdr(seg);
    u32 seq = ntohl(th->seq);
    // The segments before the last share their length and the header the
    // super-packet's copy gave them: a sum the device completes is the
    // same in each, made once.
    const u16 check = (u16)~csum_fold((u32)th->check + delta);
    // Only the last keeps FIN and PSH, only the first CWR.
    u8 clear = TCPHDR_FIN | TCPHDR_PSH;
    while (seg->queue_next) {
        th->flags &= (u8)~clear;
        if (likely(seg->ip_summed == csum_offload))
            th->check = check;
        else
            tcp_segment_check_fix(seg, th, thlen, delta);
        seq += mss;
        seg = seg->queue_next;
        th = tcp_hdr(seg);
        th->seq = htonl(seq);
        clear = TCPHDR_FIN | TCPHDR_PSH | TCPHDR_CWR;
    }
    th->flags &= (u8)~TCPHDR_CWR;
    delta = htonl(oldlen + (u32)(seg->tail - skb_transport_header(seg)) + seg->data_len);
    tcp_segment_check_fix(seg, th, thlen, delta);
    return segs;
}
EXPORT_KSYM(tcp_tso_segment);

// The TCP header at the receive-merge offset, readable for hlen bytes.
static tcphdr *tcp_gro_header(skbuff *skb, unsigned off, unsigned hlen) {
    return (tcphdr *)skb_gro_header(skb, off, hlen);
}

extern "C" skbuff **tcp_gro_receive(skbuff **head, skbuff *skb) {
    skbuff **pp = nullptr;
    skbuff *p = nullptr;
    u32 mss = 1;
    u32 flush = 1;
    unsigned off = skb_gro_offset(skb);
    tcphdr *th = tcp_gro_header(skb, off, sizeof(tcphdr));
    if (!th)
        goto out;
    {
        unsigned thlen = tcp_hdr_bytes(th);
        if (thlen < sizeof(tcphdr))
            goto out;
        th = tcp_gro_header(skb, off, thlen);
        if (!th)
            goto out;
        NAPI_GRO_CB(skb)->data_offset += (int)thlen;
        u32 len = skb_gro_len(skb);
        u32 flags = ntohl(tcp_flag_word(th));

        for (; (p = *head); head = &p->queue_next) {
            if (!NAPI_GRO_CB(p)->same_flow)
                continue;
            if (((u32 *)th)[0] != ((u32 *)tcp_hdr(p))[0]) {
                NAPI_GRO_CB(p)->same_flow = 0;
                continue;
            }
            break;
        }
        if (p) {
            tcphdr *th2 = tcp_hdr(p);
            flush = NAPI_GRO_CB(p)->flush;
            flush |= flags & TCP_WORD_CWR;
            flush |= (flags ^ ntohl(tcp_flag_word(th2))) & ~(TCP_WORD_CWR | TCP_WORD_FIN | TCP_WORD_PSH);
            flush |= th->ack_seq ^ th2->ack_seq;
            for (unsigned i = sizeof(tcphdr); i < thlen; i += 4)
                flush |= *(u32 *)((u8 *)th + i) ^ *(u32 *)((u8 *)th2 + i);
            mss = skb_shinfo(p)->seg_size;
            flush |= (len - 1) >= mss;
            flush |= (ntohl(th2->seq) + skb_gro_len(p)) ^ ntohl(th->seq);
            if (flush || skb_gro_receive(head, skb)) {
                mss = 1;
            } else {
                p = *head;
                tcp_flag_word(tcp_hdr(p)) |= htonl(flags & (TCP_WORD_FIN | TCP_WORD_PSH));
            }
        }
        flush = len < mss;
        flush |= flags & (TCP_WORD_URG | TCP_WORD_PSH | TCP_WORD_RST | TCP_WORD_SYN | TCP_WORD_FIN);
        if (p && (!NAPI_GRO_CB(skb)->same_flow || flush))
            pp = head;
    }
out:
    NAPI_GRO_CB(skb)->flush |= flush ? 1 : 0;
    return pp;
}
EXPORT_KSYM(tcp_gro_receive);

extern "C" int tcp_gro_complete(skbuff *skb) {
    tcphdr *th = tcp_hdr(skb);
    skb->csum_begin = (u16)(skb_transport_header(skb) - skb->head);
    skb->csum_field_off = offsetof(tcphdr, check);
    skb->ip_summed = csum_offload;
    skb_shinfo(skb)->seg_count = (u16)NAPI_GRO_CB(skb)->count;
    if (th->flags & TCPHDR_CWR)
        skb_shinfo(skb)->seg_type |= SKB_GSO_TCP_ECN;
    return 0;
}
EXPORT_KSYM(tcp_gro_complete);
