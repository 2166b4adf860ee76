// The UDP tracker's records for IPv4 and IPv6 and its two timeouts
// (net/netfilter/nf_conntrack_proto_udp.cpp).
#pragma once

#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <net/netfilter/nf_conntrack_l4proto.h>
#include <net/netfilter/nf_header.h>
#include <net/udp.h>

extern "C" {
extern nf_ct_l4proto_record nf_conntrack_l4proto_udp4;
extern nf_ct_l4proto_record nf_conntrack_l4proto_udp6;
extern unsigned nf_ct_udp_timeout;
extern unsigned nf_ct_udp_timeout_stream;
}

// What the tracker does with a header in the packet's head, which the
// tracking of a packet makes in line. The error check passes a datagram
// whose length fits and that has no sum to verify there; every other goes
// to the record's full check.
static inline bool nf_ct_udp_passes(const net_namespace *net, const skbuff *skb,
                                    unsigned dataoff, unsigned hooknum) {
    if (likely(nf_header_in_head(skb, dataoff, sizeof(udphdr)))) {
        const udphdr *uh = (const udphdr *)(skb->data + dataoff);
        unsigned len = be16_to_cpu(uh->len);
        return len <= skb->len - dataoff && len >= sizeof(udphdr) &&
               (!uh->check || !net->ct.sysctl_checksum || hooknum != NF_INET_PRE_ROUTING);
    }
    return false;
}

static inline int nf_ct_udp_error(const nf_ct_l4proto_record *rec, net_namespace *net,
                                  skbuff *skb, unsigned dataoff, u8 pf, unsigned hooknum) {
    if (likely(nf_ct_udp_passes(net, skb, dataoff, hooknum)))
        return NF_ACCEPT;
    unsigned state;
    return rec->error(net, skb, dataoff, &state, pf, hooknum);
}

static inline void nf_ct_udp_tuple_ports(const skbuff *skb, unsigned dataoff, nf_ct_tuple *tuple) {
    const udphdr *uh = (const udphdr *)(skb->data + dataoff);
    tuple->src.u.port = uh->source;
    tuple->dst.u.port = uh->dest;
}

static inline bool nf_ct_udp_pkt_to_tuple(const nf_ct_l4proto_record *rec, const skbuff *skb,
                                          unsigned dataoff, nf_ct_tuple *tuple) {
    if (likely(nf_header_in_head(skb, dataoff, sizeof(udphdr)))) {
        nf_ct_udp_tuple_ports(skb, dataoff, tuple);
        return true;
    }
    return rec->pkt_to_tuple(skb, dataoff, tuple);
}

// 30 s until a reply is seen, then 180 s from each packet, assured.
static inline int nf_ct_udp_packet(nf_conn *ct, const skbuff *skb, unsigned ctinfo) {
    if (test_bit(IPS_SEEN_REPLY_BIT, &ct->status)) {
        nf_ct_refresh_acct(ct, ctinfo, skb, nf_ct_udp_timeout_stream);
        if (!test_bit(IPS_ASSURED_BIT, &ct->status))
            set_bit(IPS_ASSURED_BIT, &ct->status);
    } else {
        nf_ct_refresh_acct(ct, ctinfo, skb, nf_ct_udp_timeout);
    }
    return NF_ACCEPT;
}
