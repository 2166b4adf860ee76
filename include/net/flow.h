// The flow key: what route lookups, IPsec and the flow cache match a
// packet's flow by. 60 bytes, compared as fifteen words.
#pragma once

#include <xumel/types.h>

struct flow_key {
    s32 out_ifindex;
    s32 in_ifindex; // 0 for output routes
    u32 fw_mark;
    __be32 dst_ip;
    __be32 src_ip;
    u8 tos_bits; // TOS & 0x1c, with RTO_LINK_ONLY
    u8 scope_limit;
    u8 ipv6_space[28]; // used only by the IPv6 form of the key
    u8 ip_proto;
    u8 key_flags;
    __be16 src_port;
    __be16 dst_port;
    u32 secid;
};
static_assert(sizeof(flow_key) == 60);

// tos_bits: the destination must be on-link.
#define RTO_LINK_ONLY 0x01
// key_flags: the source need not be local.
#define KEY_ANY_SOURCE 0x01
