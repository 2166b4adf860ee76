// NAT's protocol handlers: TCP and UDP ports, the ICMP identifier, and the
// default for every other protocol, which leaves the protocol part alone.
#include <net/icmp.h>
#include <net/ip.h>
#include <net/netfilter/nf_nat.h>
#include <net/secure_seq.h>
#include <net/tcp.h>
#include <net/udp.h>
#include <net/utils.h>
#include <xumel/export.h>
#include "nf_nat_internal.h"

// A wrapped range asks for at most every value once.
#define NAT_MAX_CANDIDATES 65536u

u16 nat_tcp_rover, nat_udp_rover, nat_icmp_next_id;

extern "C" bool nf_nat_proto_in_range(const nf_ct_tuple *tuple, nat_manip_type maniptype,
                                      const __be16 *min, const __be16 *max) {
    __be16 port = maniptype == NAT_MANIP_SRC ? tuple->src.u.port : tuple->dst.u.port;
    return ntohs(port) >= ntohs(*min) && ntohs(port) <= ntohs(*max);
}
EXPORT_KSYM(nf_nat_proto_in_range);

extern "C" bool nf_nat_proto_unique_tuple(nf_ct_tuple *tuple, const nat_range *range,
                                          nat_manip_type maniptype, const nf_conn *ct,
                                          u16 *rover) {
    __be16 *portptr = maniptype == NAT_MANIP_SRC ? &tuple->src.u.port : &tuple->dst.u.port;
    u32 min, count;
    if (range->flags & NAT_RANGE_PROTO_SPECIFIED) {
        min = ntohs(range->min);
        count = (u32)ntohs(range->max) - min + 1;
        if (count > NAT_MAX_CANDIDATES)
            count = NAT_MAX_CANDIDATES;
    } else if (maniptype == NAT_MANIP_DST) {
        return false;
    } else {
        // Another port of the same class.
        u16 port = ntohs(*portptr);
        if (port < 512)
            min = 1, count = 511;
        else if (port < 1024)
            min = 600, count = 424;
        else
            min = 1024, count = 64512;
    }
    bool random = range->flags & NAT_RANGE_PROTO_RANDOM;
    u16 off = random ? (u16)secure_ipv4_port_ephemeral(tuple->src.u3.ip, tuple->dst.u3.ip,
                                                        maniptype == NAT_MANIP_SRC
                                                            ? tuple->dst.u.port
                                                            : tuple->src.u.port)
                     : *rover;
    for (u32 i = 0; i < count; i++, off++) {
        *portptr = htons((u16)(min + off % count));
        if (nf_nat_used_tuple(tuple, ct))
            continue;
        if (!random)
            *rover = off;
        return true;
    }
    return false;
}
EXPORT_KSYM(nf_nat_proto_unique_tuple);

// The ports' and addresses' change in a checksum over the pseudo header.
// A packet whose sum is neither completed by the device nor kept whole in
// the packet has only the field to change.
static inline void nat_l4_csum(u16 *check, skbuff *skb, __be32 oldip, __be32 newip,
                               __be16 oldport, __be16 newport) {
    if (__builtin_expect(skb->ip_summed == csum_none || skb->ip_summed == csum_verified, 1)) {
        *check = nat_csum_replace4x2(*check, oldip, newip, oldport, newport);
        return;
    }
    inet_proto_csum_replace4(check, skb, oldip, newip, 1);
    inet_proto_csum_replace4(check, skb, oldport, newport, 0);
}

// The manipulated side of a TCP or UDP header at hdroff: the address it
// leaves, the one it takes, and the port field with its new value.
struct nat_side {
    __be32 oldip, newip;
    __be16 *portptr, newport;
};

static inline nat_side side_of(skbuff *skb, unsigned iphdroff, unsigned hdroff, __be32 newip,
                               __be16 newport, nat_manip_type maniptype) {
    auto *iph = (iphdr *)(skb->data + iphdroff);
    auto *ports = (__be16 *)(skb->data + hdroff); // source, then destination
    if (maniptype == NAT_MANIP_SRC)
        return { iph->saddr, newip, &ports[0], newport };
    return { iph->daddr, newip, &ports[1], newport };
}

// The port of the manipulated side of the TCP header after the IP header
// at iphdroff set to newport, the checksum updated for it and the address.
static inline __attribute__((always_inline)) bool nat_tcp_at(skbuff *skb, unsigned iphdroff,
                                                             __be32 newip, __be16 newport,
                                                             nat_manip_type maniptype) {
    unsigned hdroff = iphdroff + ip_hdr_bytes((const iphdr *)(skb->data + iphdroff));
    // An ICMP error quotes only the first 8 bytes.
    unsigned hdrsize = skb->len >= hdroff + sizeof(tcphdr) ? sizeof(tcphdr) : 8;
    if (!nat_writable(skb, hdroff + hdrsize))
        return false;
    nat_side s = side_of(skb, iphdroff, hdroff, newip, newport, maniptype);
    __be16 oldport = *s.portptr;
    *s.portptr = s.newport;
    if (hdrsize == sizeof(tcphdr))
        nat_l4_csum(&((tcphdr *)(skb->data + hdroff))->check, skb, s.oldip, s.newip, oldport,
                    s.newport);
    return true;
}

static inline __attribute__((always_inline)) bool nat_udp_at(skbuff *skb, unsigned iphdroff,
                                                             __be32 newip, __be16 newport,
                                                             nat_manip_type maniptype) {
    unsigned hdroff = iphdroff + ip_hdr_bytes((const iphdr *)(skb->data + iphdroff));
    if (!nat_writable(skb, hdroff + sizeof(udphdr)))
        return false;
    nat_side s = side_of(skb, iphdroff, hdroff, newip, newport, maniptype);
    auto *hdr = (udphdr *)(skb->data + hdroff);
    // A zero sum means none.
    if (hdr->check || skb->ip_summed == csum_offload) {
        nat_l4_csum(&hdr->check, skb, s.oldip, s.newip, *s.portptr, s.newport);
        if (!hdr->check)
            hdr->check = 0xffff;
    }
    *s.portptr = s.newport;
    return true;
}

static inline __be32 target_ip(const nf_ct_tuple *t, nat_manip_type maniptype) {
    return maniptype == NAT_MANIP_SRC ? t->src.u3.ip : t->dst.u3.ip;
}

static inline __be16 target_port(const nf_ct_tuple *t, nat_manip_type maniptype) {
    return maniptype == NAT_MANIP_SRC ? t->src.u.port : t->dst.u.port;
}

static bool nat_tcp_manip(skbuff *skb, unsigned iphdroff, const nf_ct_tuple *tuple,
                          nat_manip_type maniptype) {
    return nat_tcp_at(skb, iphdroff, target_ip(tuple, maniptype), target_port(tuple, maniptype),
                      maniptype);
}

static bool nat_udp_manip(skbuff *skb, unsigned iphdroff, const nf_ct_tuple *tuple,
                          nat_manip_type maniptype) {
    return nat_udp_at(skb, iphdroff, target_ip(tuple, maniptype), target_port(tuple, maniptype),
                      maniptype);
}

extern "C" bool nat_l4_rewrite(skbuff *skb, u8 protonum, __be32 newip, __be16 newport,
                               nat_manip_type maniptype) {
    if (!nat_writable(skb, sizeof(iphdr)))
        return false;
    if (!(protonum == IPPROTO_UDP ? nat_udp_at(skb, 0, newip, newport, maniptype)
                                  : nat_tcp_at(skb, 0, newip, newport, maniptype)))
        return false;
    nat_ip_rewrite((iphdr *)skb->data, newip, maniptype);
    return true;
}

extern "C" bool nat_l4_rewrite_packed(skbuff *skb, unsigned how, __be32 newip, __be16 newport) {
    return nat_l4_rewrite(skb, (u8)how, newip, newport, (nat_manip_type)(how >> 8));
}

static bool nat_icmp_manip(skbuff *skb, unsigned iphdroff, const nf_ct_tuple *tuple,
                           nat_manip_type) {
    unsigned hdroff = iphdroff + ip_hdr_bytes((const iphdr *)(skb->data + iphdroff));
    if (!skb_make_writable(skb, hdroff + sizeof(icmphdr)))
        return false;
    auto *hdr = (icmphdr *)(skb->data + hdroff);
    inet_proto_csum_replace4(&hdr->checksum, skb, hdr->un.echo.id, tuple->src.u.icmp.id, 0);
    hdr->un.echo.id = tuple->src.u.icmp.id;
    return true;
}

static bool nat_icmp_in_range(const nf_ct_tuple *tuple, nat_manip_type, const __be16 *min,
                              const __be16 *max) {
    u16 id = ntohs(tuple->src.u.icmp.id);
    return id >= ntohs(*min) && id <= ntohs(*max);
}

static bool nat_icmp_unique(nf_ct_tuple *tuple, const nat_range *range, nat_manip_type,
                            const nf_conn *ct) {
    u32 lo = ntohs(range->min), count = 0xffff;
    if (range->flags & NAT_RANGE_PROTO_SPECIFIED) {
        count = (u32)ntohs(range->max) - lo + 1;
        if (!count)
            return false;
        if (count > NAT_MAX_CANDIDATES)
            count = NAT_MAX_CANDIDATES;
    }
    for (u32 i = 0; i < count; i++, nat_icmp_next_id++) {
        tuple->src.u.icmp.id = htons((u16)(lo + nat_icmp_next_id % count));
        if (!nf_nat_used_tuple(tuple, ct))
            return true;
    }
    return false;
}

static bool nat_tcp_unique(nf_ct_tuple *tuple, const nat_range *range, nat_manip_type maniptype,
                           const nf_conn *ct) {
    return nf_nat_proto_unique_tuple(tuple, range, maniptype, ct, &nat_tcp_rover);
}

static bool nat_udp_unique(nf_ct_tuple *tuple, const nat_range *range, nat_manip_type maniptype,
                           const nf_conn *ct) {
    return nf_nat_proto_unique_tuple(tuple, range, maniptype, ct, &nat_udp_rover);
}

static bool nat_unknown_manip(skbuff *, unsigned, const nf_ct_tuple *, nat_manip_type) {
    return true;
}
static bool nat_unknown_in_range(const nf_ct_tuple *, nat_manip_type, const __be16 *,
                                 const __be16 *) {
    return true;
}
static bool nat_unknown_unique(nf_ct_tuple *, const nat_range *, nat_manip_type, const nf_conn *) {
    return false;
}

extern "C" {
const nat_proto_ops nat_proto_tcp = {
    .protonum = 6,
    .manip = nat_tcp_manip,
    .in_range = nf_nat_proto_in_range,
    .unique_tuple = nat_tcp_unique,
};
EXPORT_KSYM(nat_proto_tcp);
const nat_proto_ops nat_proto_udp = {
    .protonum = 17,
    .manip = nat_udp_manip,
    .in_range = nf_nat_proto_in_range,
    .unique_tuple = nat_udp_unique,
};
EXPORT_KSYM(nat_proto_udp);
const nat_proto_ops nat_proto_icmp = {
    .protonum = 1,
    .manip = nat_icmp_manip,
    .in_range = nat_icmp_in_range,
    .unique_tuple = nat_icmp_unique,
};
EXPORT_KSYM(nat_proto_icmp);
const nat_proto_ops nat_proto_unknown = {
    .protonum = 0,
    .manip = nat_unknown_manip,
    .in_range = nat_unknown_in_range,
    .unique_tuple = nat_unknown_unique,
};
EXPORT_KSYM(nat_proto_unknown);
}
