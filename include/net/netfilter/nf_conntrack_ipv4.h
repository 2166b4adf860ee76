// IPv4 connection tracking: the IPv4 and ICMP trackers, the checksum and
// re-routing help of the IPv4 glue (net/ipv4/netfilter/).
#pragma once

#include <net/checksum.h>
#include <net/ip.h>
#include <net/netfilter/nf_conntrack_l3proto.h>
#include <net/netfilter/nf_conntrack_l4proto.h>
#include <net/netfilter/nf_header.h>

extern "C" {
extern nf_ct_l3proto_record nf_ct_ipv4_tracker;
extern nf_ct_l4proto_record nf_ct_icmp_tracker;
extern unsigned nf_ct_icmp_timeout;

// 0 when the sum is good or cannot be judged, else the folded bad sum;
// protocol 0 sums the payload alone.
u16 nf_ip_checksum(skbuff *skb, unsigned hook, unsigned dataoff, u8 protocol);
u16 nf_ipv4_checksum_part(skbuff *skb, unsigned hook, unsigned dataoff, unsigned len,
                          u8 protocol);
// A new route for a packet whose addresses changed, and a new IPsec
// bundle for one whose ports or source changed: 0 or -1.
int ip_route_me_harder(skbuff *skb, unsigned addr_type);
int ip_xfrm_me_harder(skbuff *skb);
}

// The pseudo header's unfolded sum.
static inline u32 nf_ip_pseudo_sum(const iphdr *iph, unsigned len, u8 protocol) {
    u32 sum = csum_add(iph->saddr, iph->daddr);
    return csum_add(sum, ((u32)protocol << 16) | (len & 0xffff));
}

// The unfolded sum of len bytes at p added to sum, len a multiple of 4 from
// 8 to 60 and p on a halfword (a segment that is all header, as an ACK is):
// its words added with carry in line, after the halfword that puts them on
// a word where p is not on one, and before the one left at the end.
static __always_inline u32 nf_csum_short(const u8 *p, unsigned len, u32 sum) {
    struct region {
        u8 b[60];
    };
    unsigned long t, q;
    if ((unsigned long)p & 2)
        asm("addic %0,%0,0\n\t"
            "mtctr %4\n\t"
            "lhz %1,0(%3)\n\t"
            "adde %0,%0,%1\n\t"
            "addi %2,%3,-2\n"
            "1:\tlwzu %1,4(%2)\n\t"
            "adde %0,%0,%1\n\t"
            "bdnz 1b\n\t"
            "lhz %1,4(%2)\n\t"
            "adde %0,%0,%1\n\t"
            "addze %0,%0"
            : "+r"(sum), "=&r"(t), "=&b"(q)
            : "b"(p), "r"((len - 4) >> 2), "m"(*(const region *)p)
            : "ctr", "xer");
    else
        asm("addic %0,%0,0\n\t"
            "mtctr %4\n\t"
            "addi %2,%3,-4\n"
            "1:\tlwzu %1,4(%2)\n\t"
            "adde %0,%0,%1\n\t"
            "bdnz 1b\n\t"
            "addze %0,%0"
            : "+r"(sum), "=&r"(t), "=&b"(q)
            : "b"(p), "r"(len >> 2), "m"(*(const region *)p)
            : "ctr", "xer");
    return sum;
}

// nf_ip_checksum of a packet the device gave no sum, all in its head: one
// sum from the transport header (the IP header's own sum is checked, and
// adds nothing). A short one on a halfword is summed in line.
static __always_inline u16 nf_ip_checksum_head(skbuff *skb, unsigned dataoff, u8 protocol) {
    unsigned len = skb->len - dataoff;
    const u8 *p = skb->data + dataoff;
    skb->csum = protocol ? nf_ip_pseudo_sum(ip_hdr(skb), len, protocol) : 0;
    u32 partial = len - 8 <= 52 && !(len & 3) && !((unsigned long)p & 1) ? nf_csum_short(p, len, skb->csum)
                                                                            : csum_partial(p, (int)len, skb->csum);
    u16 sum = csum_fold(partial);
    if (likely(!sum))
        skb->ip_summed = csum_verified;
    return sum;
}

// The tracker's reading of a header that lies in the packet's head, which
// the tracking of a packet makes in line: the transport offset and
// protocol, refusing a stray fragment (reassembly has made the others
// whole), and the two addresses. A header elsewhere goes through the
// tracker's record.
static inline int nf_ct_ipv4_l4proto_of(const iphdr *iph, unsigned nhoff, unsigned *dataoff,
                                        u8 *protonum) {
    if (iph->frag_off & htons(IP_OFFSET))
        return -NF_DROP;
    *dataoff = nhoff + ip_hdr_bytes(iph);
    *protonum = iph->protocol;
    return NF_ACCEPT;
}

static inline int nf_ct_ipv4_get_l4proto(const skbuff *skb, unsigned nhoff, unsigned *dataoff,
                                         u8 *protonum) {
    if (likely(nf_header_in_head(skb, nhoff, sizeof(iphdr))))
        return nf_ct_ipv4_l4proto_of((const iphdr *)(skb->data + nhoff), nhoff, dataoff,
                                     protonum);
    return nf_ct_ipv4_tracker.get_l4proto(skb, nhoff, dataoff, protonum);
}

static inline void nf_ct_ipv4_tuple_addrs(const skbuff *skb, unsigned nhoff, nf_ct_tuple *tuple) {
    const u32 *ap = (const u32 *)(skb->data + nhoff + 12);
    tuple->src.u3.ip = ap[0];
    tuple->dst.u3.ip = ap[1];
}

static inline bool nf_ct_ipv4_pkt_to_tuple(const skbuff *skb, unsigned nhoff,
                                           nf_ct_tuple *tuple) {
    if (likely(nf_header_in_head(skb, nhoff + 12, 8))) {
        nf_ct_ipv4_tuple_addrs(skb, nhoff, tuple);
        return true;
    }
    return nf_ct_ipv4_tracker.pkt_to_tuple(skb, nhoff, tuple);
}
