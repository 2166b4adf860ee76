// IPv4 address translation: the range a rule asks for, the NAT extension
// of a connection, the per-protocol handlers and the calls that choose a
// connection's translated tuple and rewrite its packets
// (net/ipv4/netfilter/nf_nat_core.cpp, nf_nat_proto.cpp).
#pragma once

#include <net/netfilter/nf_conntrack.h>
#include <net/netfilter/nf_conntrack_extend.h>
#include <xumel/list.h>
#include <xumel/types.h>

struct module;

// Range flags.
enum : u32 {
    NAT_RANGE_MAP_IPS = 0x01,
    NAT_RANGE_PROTO_SPECIFIED = 0x02,
    NAT_RANGE_PROTO_RANDOM = 0x04,
    NAT_RANGE_PERSISTENT = 0x08,
};

// A translation request; also the SNAT and DNAT targets' data after their
// range count. Addresses and protocol parts in network order.
struct nat_range {
    u32 flags;
    __be32 min_ip, max_ip;
    __be16 min, max; // port, or ICMP identifier
};
static_assert(sizeof(nat_range) == 16);

enum nat_manip_type : int { NAT_MANIP_SRC = 0, NAT_MANIP_DST = 1 };

// Source at post-routing and local-in, destination at pre-routing and
// local-out.
static inline nat_manip_type nat_hook2maniptype(unsigned hooknum) {
    return hooknum == NF_INET_POST_ROUTING || hooknum == NF_INET_LOCAL_IN ? NAT_MANIP_SRC
                                                                         : NAT_MANIP_DST;
}

// The sequence-number offsets of one direction after payload changes.
struct nat_seq_offset {
    u32 correction_pos;
    s16 offset_before;
    s16 offset_after;
};

struct nat_ext {
    hlist_node bysource;
    nat_seq_offset seq[IP_CT_DIR_MAX];
    nf_conn *ct;
};

static inline nat_ext *nfct_nat(const nf_conn *ct) {
    return (nat_ext *)__nf_ct_ext_find(ct, NF_CT_EXT_NAT);
}

static inline bool nf_nat_initialized(const nf_conn *ct, nat_manip_type manip) {
    return manip == NAT_MANIP_SRC ? test_bit(IPS_SRC_NAT_DONE_BIT, &ct->status)
                                  : test_bit(IPS_DST_NAT_DONE_BIT, &ct->status);
}

struct nat_proto_ops {
    u8 protonum;
    module *me;
    // Rewrites the protocol part of the packet whose IP header is at
    // iphdroff to the target's.
    bool (*manip)(skbuff *skb, unsigned iphdroff, const nf_ct_tuple *tuple,
                  nat_manip_type maniptype);
    bool (*in_range)(const nf_ct_tuple *tuple, nat_manip_type maniptype, const __be16 *min,
                     const __be16 *max);
    // Writes a free protocol part into the tuple.
    bool (*unique_tuple)(nf_ct_tuple *tuple, const nat_range *range, nat_manip_type maniptype,
                         const nf_conn *ct);
};

extern "C" {
extern const nat_proto_ops nat_proto_tcp;
extern const nat_proto_ops nat_proto_udp;
extern const nat_proto_ops nat_proto_icmp;
extern const nat_proto_ops nat_proto_unknown;

unsigned nf_nat_setup_info(nf_conn *ct, const nat_range *range, nat_manip_type maniptype);
unsigned nf_nat_packet(nf_conn *ct, unsigned ctinfo, unsigned hooknum, skbuff *skb);
int nf_nat_icmp_reply_translation(nf_conn *ct, unsigned ctinfo, unsigned hooknum, skbuff *skb);
int nf_nat_used_tuple(const nf_ct_tuple *tuple, const nf_conn *ignored);
int nf_nat_protocol_register(const nat_proto_ops *proto);
void nf_nat_protocol_unregister(const nat_proto_ops *proto);
const nat_proto_ops *nf_nat_proto_find_get(u8 protonum);
void nf_nat_proto_put(const nat_proto_ops *p);
bool nf_nat_proto_in_range(const nf_ct_tuple *tuple, nat_manip_type maniptype,
                           const __be16 *min, const __be16 *max);
bool nf_nat_proto_unique_tuple(nf_ct_tuple *tuple, const nat_range *range,
                               nat_manip_type maniptype, const nf_conn *ct, u16 *rover);
}
