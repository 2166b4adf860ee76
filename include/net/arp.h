// ARP as the link layers use it (net/ipv4/arp.cpp).
#pragma once

#include <xumel/types.h>

struct skbuff;
struct net_device;
struct neigh_table;
struct rt_cache_entry;

extern "C" {
// The IPv4 neighbour table.
extern neigh_table arp_tbl;
// Gives a route its referenced neighbour for the gateway: 0, -EINVAL
// without a device, -ENOBUFS when the table is full.
int arp_attach_neighbour(rt_cache_entry *rt);
// 0 when the link-layer destination of an outgoing IPv4 packet was written
// to haddr; 1 when the packet was queued for resolution or freed.
int arp_find(u8 *haddr, skbuff *skb);
// Drops the ARP entries of a device going down.
void arp_device_down(net_device *dev);
// The neighbour state of a gateway on a device; 0 when it has no entry.
int arp_gateway_state(__be32 gw, net_device *dev);
}
