// What the IPv4 IPsec files share.
#pragma once

#include <net/xfrm.h>

extern "C" {
// The family's start-up from the route cache's, and its exit.
void xfrm4_family_init(int rt_hash_size);
void xfrm4_family_exit(void);
void xfrm4_state_family_register(void);
int xfrm4_extract_in(xfrm_state *x, skbuff *skb);
int xfrm4_extract_out(xfrm_state *x, skbuff *skb);
int xfrm4_rcv_finish_transport(skbuff *skb, int async);
int xfrm4_output_hook(skbuff *skb);
// ICMP's bundle for an error, from the reported packet's flow reversed.
int xfrm4_icmp_reverse_route(net_namespace *net, skbuff *skb_in, rt_cache_entry **rtp);
}
