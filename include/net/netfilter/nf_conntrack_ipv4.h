// IPv4 connection tracking: the IPv4 and ICMP trackers, the checksum and
// re-routing help of the IPv4 glue (net/ipv4/netfilter/).
#pragma once

#include <net/netfilter/nf_conntrack_l3proto.h>
#include <net/netfilter/nf_conntrack_l4proto.h>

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
