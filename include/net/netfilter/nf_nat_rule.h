// The "nat" table: its targets' data, the lookup of a connection's first
// packet and the identity binding (net/ipv4/netfilter/iptable_nat.cpp).
#pragma once

#include <net/netfilter/nf_nat.h>

struct net_device;

// The SNAT and DNAT targets' data in a rule blob.
struct nat_target_data {
    u32 rangesize; // must be 1
    nat_range range;
};
static_assert(sizeof(nat_target_data) == 20);

extern "C" {
unsigned nat_null_binding(nf_conn *ct, unsigned hooknum);
unsigned nat_table_lookup(skbuff *skb, unsigned hooknum, const net_device *in,
                          const net_device *out, nf_conn *ct);
}
