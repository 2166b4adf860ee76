// What the NAT files share.
#pragma once

#include <net/checksum.h>
#include <net/ip.h>
#include <net/netfilter/nf_nat.h>
#include <net/netfilter.h>
#include <net/netfilter/nf_conntrack.h>
#include <net/skbuff.h>
#include <xumel/types.h>
#include <asm/keeping_call.h>

// The "nat" table of every namespace and its targets.
int nat_rules_init(void);
void nat_rules_cleanup(void);

// Start-up and teardown, undone in reverse.
int nat_core_init(void);
void nat_core_exit(void);
int nat_tftp_init(void);
void nat_tftp_exit(void);
int nat_standalone_init(void);
void nat_standalone_exit(void);

// Where the port and identifier searches start.
extern u16 nat_tcp_rover, nat_udp_rover, nat_icmp_next_id;

// A sum of 32-bit words with end-around carry folded to its complemented
// 16 bits: the halves added by one rotate, the carry out of the low half
// landing in the high one. Equal to csum_fold's, which gives 0 for a zero
// sum and otherwise the value in 1..0xffff of the sum modulo 0xffff.
static inline u16 nat_csum_fold(u32 sum) {
    return (u16)~((sum + __builtin_rotateleft32(sum, 16)) >> 16);
}

// A 16-bit checksum with one 32-bit word changed from from to to
// (RFC 1624), as the sum of ~from and to over the unfolded old one, the
// carries chained through the carry bit and added back once at the end
// (after a carry out the sum is at most 0xfffffffe, so that add cannot
// carry again). The sum is never zero, its start ~check being at least
// 0xffff0000, and is what the add of each carry at once makes modulo
// 0xffff: the fold gives the same.
static inline u16 nat_csum_replace4(u16 check, u32 from, u32 to) {
    u32 sum = ~(u32)check;
    asm("addc %0,%0,%1\n\tadde %0,%0,%2\n\taddze %0,%0" : "+r"(sum) : "r"(~from), "r"(to) : "xer");
    return nat_csum_fold(sum);
}

// Two words changed at once, folded once: the same as the two changes one
// after the other (each sum is nonzero and the second starts from the
// first's value modulo 0xffff).
static inline u16 nat_csum_replace4x2(u16 check, u32 from1, u32 to1, u32 from2, u32 to2) {
    u32 sum = ~(u32)check;
    asm("addc %0,%0,%1\n\tadde %0,%0,%2\n\tadde %0,%0,%3\n\tadde %0,%0,%4\n\taddze %0,%0"
        : "+r"(sum)
        : "r"(~from1), "r"(to1), "r"(~from2), "r"(to2)
        : "xer");
    return nat_csum_fold(sum);
}

// skb_make_writable, without its call when the bytes are in the head and
// the data is the packet's own.
static inline bool nat_writable(skbuff *skb, unsigned len) {
    if (__builtin_expect(len <= skb_headlen(skb) && !skb_cloned(skb), 1))
        return true;
    return skb_make_writable(skb, len);
}

// A tuple's inverse. For IPv4 TCP and UDP it is what their trackers make,
// the addresses and the ports swapped over a cleared tuple, without the
// trackers' calls; every other through them.
static inline bool nat_invert_tuple(nf_ct_tuple *inverse, const nf_ct_tuple *orig) {
    u8 proto = orig->dst.protonum;
    if (__builtin_expect((proto == 6 || proto == 17) && orig->src.l3num == AF_INET, 1)) {
        u32 *w = (u32 *)inverse;
        for (unsigned i = 0; i < sizeof(*inverse) / 4; i++)
            w[i] = 0;
        inverse->src.l3num = AF_INET;
        inverse->src.u3.ip = orig->dst.u3.ip;
        inverse->dst.u3.ip = orig->src.u3.ip;
        inverse->src.u.all = orig->dst.u.all;
        inverse->dst.u.all = orig->src.u.all;
        inverse->dst.dir = !orig->dst.dir;
        inverse->dst.protonum = proto;
        return true;
    }
    return nf_ct_invert_tuplepr(inverse, orig);
}

// The address of the manipulated side of an IP header set to addr, its
// header sum updated.
static inline void nat_ip_rewrite(iphdr *iph, __be32 addr, nat_manip_type maniptype) {
    __be32 *field = maniptype == NAT_MANIP_SRC ? &iph->saddr : &iph->daddr;
    iph->check = nat_csum_replace4(iph->check, *field, addr);
    *field = addr;
}

// A TCP or UDP packet of the built-in handlers rewritten at offset 0: the
// manipulated side's port and address, with their sums.
extern "C" bool nat_l4_rewrite(skbuff *skb, u8 protonum, __be32 newip, __be16 newport,
                               nat_manip_type maniptype);
// The same with the protocol and the manipulation in one word (protocol |
// manipulation << 8), for a keeping call.
extern "C" bool nat_l4_rewrite_packed(skbuff *skb, unsigned how, __be32 newip, __be16 newport);

// nat_l4_rewrite in line for the usual packet, which it rewrites as that
// does: its data its own, the IP header and the whole TCP or UDP header in
// the head (a TCP header cut to the 8 bytes of an ICMP quote is not), its
// transport sum none or verified. -1 for any other, left as it was.
static __always_inline int nat_l4_rewrite_inline(skbuff *skb, u8 protonum, __be32 newip,
                                                 __be16 newport, nat_manip_type maniptype) {
    auto *iph = (iphdr *)skb->data;
    unsigned headlen = skb_headlen(skb);
    unsigned hdrsize = protonum == IPPROTO_UDP ? 8 : 20;
    if (__builtin_expect(headlen < sizeof(iphdr) || ip_hdr_bytes(iph) + hdrsize > headlen ||
                             skb_cloned(skb) ||
                             (skb->ip_summed != csum_none && skb->ip_summed != csum_verified),
                         0))
        return -1;
    unsigned hdroff = ip_hdr_bytes(iph);
    __be16 *ports = (__be16 *)((u8 *)iph + hdroff); // source, then destination
    bool src = maniptype == NAT_MANIP_SRC;
    __be32 *field = src ? &iph->saddr : &iph->daddr;
    __be16 *portptr = src ? &ports[0] : &ports[1];
    __be32 oldip = *field;
    // The checksum: UDP's at byte 6 (zero for none), TCP's at 16.
    u16 *check = (u16 *)((u8 *)ports + (protonum == IPPROTO_UDP ? 6 : 16));
    if (protonum != IPPROTO_UDP || *check) {
        *check = nat_csum_replace4x2(*check, oldip, newip, *portptr, newport);
        if (protonum == IPPROTO_UDP && !*check)
            *check = 0xffff;
    }
    *portptr = newport;
    iph->check = nat_csum_replace4(iph->check, oldip, newip);
    *field = newip;
    return 1;
}

// The translation bit that applies at this hook in the packet's direction.
static inline unsigned long nat_status_bit(nat_manip_type maniptype, int dir) {
    unsigned long bit = maniptype == NAT_MANIP_SRC ? IPS_SRC_NAT : IPS_DST_NAT;
    return dir == IP_CT_DIR_REPLY ? bit ^ (IPS_SRC_NAT | IPS_DST_NAT) : bit;
}

// The protocols' handlers by number.
extern const nat_proto_ops *nat_protos[256];
static inline const nat_proto_ops *__nat_proto_find(u8 protonum) {
    return READ_ONCE(nat_protos[protonum]);
}

// The packet rewritten to the target of its direction through the
// protocol's handler, the other direction's tuple inverted.
extern "C" unsigned nat_rewrite_other(nf_conn *ct, int dir, nat_manip_type maniptype,
                                      skbuff *skb);

// The packet rewritten at the hook's manipulation in its direction. For
// TCP and UDP of the built-in handlers the target's side is the other
// tuple's opposite side, rewritten in line for the usual packet (its
// answer, true or false, is accept's or drop's code); every rarer case is
// a keeping call, so that a caller whose other calls are keeping calls
// too builds no frame.
static __always_inline unsigned nat_rewrite_inline(nf_conn *ct, int dir,
                                                   nat_manip_type maniptype, skbuff *skb) {
    static_assert(NF_ACCEPT == 1 && NF_DROP == 0);
    const nf_ct_tuple *o = &ct->tuplehash[!dir].tuple;
    u8 proto = o->dst.protonum;
    if (__builtin_expect((proto == 6 || proto == 17) && o->src.l3num == AF_INET &&
                             __nat_proto_find(proto) == (proto == 6 ? &nat_proto_tcp : &nat_proto_udp),
                         1)) {
        bool src = maniptype == NAT_MANIP_SRC;
        __be32 newip = src ? o->dst.u3.ip : o->src.u3.ip;
        __be16 newport = src ? o->dst.u.all : o->src.u.all;
        int done = nat_l4_rewrite_inline(skb, proto, newip, newport, maniptype);
        if (__builtin_expect(done >= 0, 1))
            return (unsigned)done;
        return keeping_call(nat_l4_rewrite_packed, skb, (unsigned)proto | (unsigned)maniptype << 8,
                            newip, newport);
    }
    return keeping_call(nat_rewrite_other, ct, dir, maniptype, skb);
}
unsigned nat_rewrite(nf_conn *ct, int dir, nat_manip_type maniptype, skbuff *skb);

// nf_nat_packet in line: a packet that needs no rewrite makes no call.
static inline unsigned nat_packet(nf_conn *ct, unsigned ctinfo, unsigned hooknum, skbuff *skb) {
    int dir = ctinfo >= IP_CT_IS_REPLY;
    nat_manip_type maniptype = nat_hook2maniptype(hooknum);
    if (ct->status & nat_status_bit(maniptype, dir))
        return nat_rewrite(ct, dir, maniptype, skb);
    return NF_ACCEPT;
}

// The same with the rewrite in line, for the hooks.
static __always_inline unsigned nat_packet_inline(nf_conn *ct, unsigned ctinfo, unsigned hooknum,
                                                  skbuff *skb) {
    int dir = ctinfo >= IP_CT_IS_REPLY;
    nat_manip_type maniptype = nat_hook2maniptype(hooknum);
    if (ct->status & nat_status_bit(maniptype, dir))
        return nat_rewrite_inline(ct, dir, maniptype, skb);
    return NF_ACCEPT;
}
