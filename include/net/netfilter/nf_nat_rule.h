// The "nat" table: its targets' data, the lookup of a connection's first
// packet and the identity binding (net/ipv4/netfilter/iptable_nat.cpp).
#pragma once

#include <net/netfilter/nf_nat.h>
#include <xumel/iptables-abi.h>

struct net_device;

// The SNAT and DNAT targets' data in a rule blob.
struct nat_target_data {
    u32 rangesize; // must be 1
    nat_range range;
};
static_assert(sizeof(nat_target_data) == 20);
// As the rule command writes it.
static_assert(sizeof(ipt_nat_target_data) == sizeof(nat_target_data));
static_assert(offsetof(ipt_nat_target_data, min_ip) == offsetof(nat_target_data, range.min_ip));
static_assert(offsetof(ipt_nat_target_data, min_proto) == offsetof(nat_target_data, range.min));

extern "C" {
unsigned nat_null_binding(nf_conn *ct, unsigned hooknum);
unsigned nat_table_lookup(skbuff *skb, unsigned hooknum, const net_device *in,
                          const net_device *out, nf_conn *ct);
}
