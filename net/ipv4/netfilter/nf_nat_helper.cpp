// Payload mangling for NAT helpers: bytes replaced inside TCP and UDP
// payloads with lengths and checksums fixed; a TCP length change recorded
// as sequence offsets, one correction per window, and applied to the
// sequence, acknowledgement and SACK numbers of later segments; an
// expected connection translated as its master is.
#include <net/checksum.h>
#include <net/dst.h>
#include <net/ip.h>
#include <net/netdevice.h>
#include <net/netfilter/nf_conntrack_expect.h>
#include <net/netfilter/nf_nat_helper.h>
#include <net/route.h>
#include <net/tcp.h>
#include <net/udp.h>
#include <net/utils.h>
#include <xumel/bug.h>
#include <xumel/export.h>
#include <xumel/softirq.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>

static DEFINE_SPINLOCK(nat_seq_lock);

#define TCPOPT_EOL 0
#define TCPOPT_NOP 1
#define TCPOPT_SACK 5

// a after b, modulo 2^32.
static inline bool seq_after(u32 a, u32 b) { return (s32)(b - a) < 0; }

static inline u32 get_be32(const u8 *p) { return ((u32)p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }
static inline void put_be32(u8 *p, u32 v) {
    p[0] = (u8)(v >> 24), p[1] = (u8)(v >> 16), p[2] = (u8)(v >> 8), p[3] = (u8)v;
}

static void adjust_tcp_sequence(u32 seq, int sizediff, nf_conn *ct, unsigned ctinfo) {
    nat_seq_offset *this_way = &nfct_nat(ct)->seq[ctinfo >= IP_CT_IS_REPLY];
    spin_lock_bh(&nat_seq_lock);
    // One correction per window: a retransmission of the changed segment
    // is not counted again.
    if (this_way->offset_before == this_way->offset_after ||
        seq_after(seq, this_way->correction_pos)) {
        this_way->correction_pos = seq;
        this_way->offset_before = this_way->offset_after;
        this_way->offset_after = (s16)(this_way->offset_after + sizediff);
    }
    spin_unlock_bh(&nat_seq_lock);
}

static bool nat_grow_packet(skbuff *skb, unsigned extra) {
    if (skb->len + extra > 65535)
        return false;
    if (extra <= skb_tailroom(skb))
        return true;
    return !pskb_expand_head(skb, 0, (int)(extra - skb_tailroom(skb)), GFP_ATOMIC);
}

// Replaces match_len bytes at match_offset after dataoff (from the IP
// header) with the replacement; the IP length and checksum follow.
static void nat_replace_bytes(skbuff *skb, unsigned dataoff, unsigned match_offset,
                              unsigned match_len, const char *rep, unsigned rep_len) {
    u8 *at = skb->data + dataoff + match_offset;
    memmove(at + rep_len, at + match_len, (size_t)(skb->tail - (at + match_len)));
    memcpy(at, rep, rep_len);
    if (rep_len > match_len)
        skb_put(skb, rep_len - match_len);
    else
        __skb_trim(skb, skb->len + rep_len - match_len);
    iphdr *iph = ip_hdr(skb);
    iph->tot_len = htons((u16)skb->len);
    ip_send_check(iph);
}

static bool nat_prepare(skbuff *skb, unsigned match_len, unsigned rep_len) {
    if (!skb_make_writable(skb, skb->len))
        return false;
    if (rep_len > match_len && !nat_grow_packet(skb, rep_len - match_len))
        return false;
    BUG_ON(skb_is_nonlinear(skb));
    return true;
}

// The transport checksum over datalen bytes after a payload change: left
// to the device where it can finish it, else computed here.
static void nat_fix_l4_csum(skbuff *skb, u16 *check, unsigned oldlen, unsigned datalen, u8 proto,
                            unsigned field) {
    iphdr *iph = ip_hdr(skb);
    u8 *l4 = (u8 *)iph + ip_hdr_bytes(iph);
    if (skb->ip_summed == csum_offload) {
        inet_proto_csum_replace4(check, skb, htons((u16)oldlen), htons((u16)datalen), 1);
        return;
    }
    auto *rt = (const rt_cache_entry *)skb->route;
    if (rt && !(rt->route_flags & RF_LOCAL) && skb->dev &&
        (skb->dev->features & (NETIF_F_IP_CSUM | NETIF_F_HW_CSUM))) {
        skb->ip_summed = csum_offload;
        skb->csum_begin = (u16)(l4 - skb->head);
        skb->csum_field_off = (u16)field;
        *check = (u16)~csum_tcpudp_magic(iph->saddr, iph->daddr, (u16)datalen, proto, 0);
        return;
    }
    *check = 0;
    *check = csum_tcpudp_magic(iph->saddr, iph->daddr, (u16)datalen, proto,
                               csum_partial(l4, (int)datalen, 0));
    if (proto == IPPROTO_UDP && !*check)
        *check = 0xffff;
}

extern "C" int nf_nat_mangle_tcp_packet(skbuff *skb, nf_conn *ct, unsigned ctinfo,
                                        unsigned match_offset, unsigned match_len,
                                        const char *rep_buffer, unsigned rep_len) {
    // A length change needs the offsets of the NAT record.
    if (rep_len != match_len && !nfct_nat(ct))
        return 0;
    if (!nat_prepare(skb, match_len, rep_len))
        return 0;
    iphdr *iph = ip_hdr(skb);
    unsigned ihl = ip_hdr_bytes(iph);
    auto *tcph = (tcphdr *)((u8 *)iph + ihl);
    unsigned oldlen = skb->len - ihl;
    if (ihl + tcp_hdr_bytes(tcph) + match_offset + match_len > skb->len)
        return 0;
    nat_replace_bytes(skb, ihl + tcp_hdr_bytes(tcph), match_offset, match_len, rep_buffer,
                      rep_len);
    iph = ip_hdr(skb);
    tcph = (tcphdr *)((u8 *)iph + ihl);
    nat_fix_l4_csum(skb, &tcph->check, oldlen, skb->len - ihl, IPPROTO_TCP,
                    offsetof(tcphdr, check));
    if (rep_len != match_len) {
        set_bit(IPS_SEQ_ADJUST_BIT, &ct->status);
        adjust_tcp_sequence(ntohl(tcph->seq), (int)rep_len - (int)match_len, ct, ctinfo);
    }
    return 1;
}
EXPORT_KSYM(nf_nat_mangle_tcp_packet);

extern "C" int nf_nat_mangle_udp_packet(skbuff *skb, nf_conn *ct, unsigned ctinfo,
                                        unsigned match_offset, unsigned match_len,
                                        const char *rep_buffer, unsigned rep_len) {
    (void)ct;
    (void)ctinfo;
    unsigned ihl = ip_hdr_bytes(ip_hdr(skb));
    if (skb->len < ihl + sizeof(udphdr) + match_offset + match_len)
        return 0;
    if (!nat_prepare(skb, match_len, rep_len))
        return 0;
    unsigned oldlen = skb->len - ihl;
    nat_replace_bytes(skb, ihl + sizeof(udphdr), match_offset, match_len, rep_buffer, rep_len);
    iphdr *iph = ip_hdr(skb);
    auto *udph = (udphdr *)((u8 *)iph + ihl);
    unsigned datalen = skb->len - ihl;
    udph->len = htons((u16)datalen);
    // No checksum in use.
    if (!udph->check && skb->ip_summed != csum_offload)
        return 1;
    nat_fix_l4_csum(skb, &udph->check, oldlen, datalen, IPPROTO_UDP, offsetof(udphdr, check));
    return 1;
}
EXPORT_KSYM(nf_nat_mangle_udp_packet);

extern "C" s16 nf_nat_get_offset(const nf_conn *ct, int dir, u32 seq) {
    const nat_ext *nat = nfct_nat(ct);
    if (!nat)
        return 0;
    // Offsets other than 0 come only after the adjustment bit is set.
    if (!test_bit(IPS_SEQ_ADJUST_BIT, &ct->status))
        return 0;
    spin_lock_bh(&nat_seq_lock);
    const nat_seq_offset *off = &nat->seq[dir];
    s16 ret = seq_after(seq, off->correction_pos) ? off->offset_after : off->offset_before;
    spin_unlock_bh(&nat_seq_lock);
    return ret;
}
EXPORT_KSYM(nf_nat_get_offset);

// A number the other direction sent, taken back by that direction's
// offsets.
static inline u32 nat_unadjust(u32 v, const nat_seq_offset *other) {
    return seq_after(v - other->offset_before, other->correction_pos) ? v - other->offset_after
                                                                      : v - other->offset_before;
}

static bool nat_sack_adjust(skbuff *skb, unsigned ihl, const nat_seq_offset *other) {
    auto *tcph = (tcphdr *)(skb->data + ihl);
    unsigned optoff = ihl + sizeof(tcphdr), optend = ihl + tcp_hdr_bytes(tcph);
    if (!skb_make_writable(skb, optend))
        return false;
    tcph = (tcphdr *)(skb->data + ihl);
    while (optoff < optend) {
        u8 *op = skb->data + optoff;
        if (op[0] == TCPOPT_EOL)
            return true;
        if (op[0] == TCPOPT_NOP) {
            optoff++;
            continue;
        }
        if (optoff + 1 == optend || op[1] < 2 || optoff + op[1] > optend)
            return false;
        if (op[0] == TCPOPT_SACK && op[1] >= 10 && (op[1] - 2) % 8 == 0) {
            for (unsigned b = 2; b < op[1]; b += 4) {
                u32 edge = get_be32(op + b), nedge = nat_unadjust(edge, other);
                inet_proto_csum_replace4(&tcph->check, skb, htonl(edge), htonl(nedge), 0);
                put_be32(op + b, nedge);
            }
        }
        optoff += op[1];
    }
    return true;
}

extern "C" int nat_seq_adjust(skbuff *skb, nf_conn *ct, unsigned ctinfo) {
    int dir = ctinfo >= IP_CT_IS_REPLY;
    const nat_ext *nat = nfct_nat(ct);
    unsigned ihl = ip_hdr_bytes(ip_hdr(skb));
    if (!nat || !skb_make_writable(skb, ihl + sizeof(tcphdr)))
        return 0;
    const nat_seq_offset *this_way = &nat->seq[dir], *other_way = &nat->seq[!dir];
    auto *tcph = (tcphdr *)(skb->data + ihl);
    u32 seq = ntohl(tcph->seq), ack = ntohl(tcph->ack_seq);
    s16 seqoff = seq_after(seq, this_way->correction_pos) ? this_way->offset_after
                                                          : this_way->offset_before;
    __be32 newseq = htonl(seq + seqoff), newack = htonl(nat_unadjust(ack, other_way));
    inet_proto_csum_replace4(&tcph->check, skb, tcph->seq, newseq, 0);
    inet_proto_csum_replace4(&tcph->check, skb, tcph->ack_seq, newack, 0);
    tcph->seq = newseq;
    tcph->ack_seq = newack;
    return nat_sack_adjust(skb, ihl, other_way);
}
EXPORT_KSYM(nat_seq_adjust);

extern "C" void nf_nat_follow_master(nf_conn *ct, nf_conntrack_expect *exp) {
    BUG_ON(ct->status & (IPS_SRC_NAT_DONE | IPS_DST_NAT_DONE));
    const nf_ct_tuple *mt = &ct->master->tuplehash[!exp->dir].tuple;
    nat_range range = {};
    range.flags = NAT_RANGE_MAP_IPS;
    range.min_ip = range.max_ip = mt->dst.u3.ip;
    nf_nat_setup_info(ct, &range, NAT_MANIP_SRC);
    range.flags = NAT_RANGE_MAP_IPS | NAT_RANGE_PROTO_SPECIFIED;
    range.min = range.max = exp->saved_proto;
    range.min_ip = range.max_ip = mt->src.u3.ip;
    nf_nat_setup_info(ct, &range, NAT_MANIP_DST);
}
EXPORT_KSYM(nf_nat_follow_master);
