// ARP as the link layers use it (net/ipv4/arp.cpp).
#pragma once

#include <xumel/types.h>

struct skbuff;

extern "C" {
// 0 when the link-layer destination of an outgoing IPv4 packet was written
// to haddr; 1 when the packet was queued for resolution or freed.
int arp_find(u8 *haddr, skbuff *skb);
}
