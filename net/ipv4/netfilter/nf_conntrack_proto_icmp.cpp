// The ICMP tracker: identifier and type in the tuple, requests paired
// with their replies, and errors attached to the connection they quote.
#include <net/icmp.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/netfilter/nf_conntrack_ipv4.h>
#include <net/netfilter/nf_header.h>
#include <net/utils.h>
#include <xumel/export.h>
#include <xumel/seq_file.h>
#include <xumel/sysctl.h>

extern "C" {
// ICMP has no ports, so the identifier takes the source port's place in the tuple, and type and
// code the destination's. icmp_error screens a packet: NF_ACCEPT lets tracking go on, while a
// negated verdict ends it there. The five error types go to icmp_error_message, which attaches the
// quoted packet's connection instead of opening one. For the rest, icmp_new decides whether a
// connection may start and icmp_packet renews its timeout, which the sysctl table can change.
unsigned nf_ct_icmp_timeout = 30 * HZ;
EXPORT_KSYM(nf_ct_icmp_timeout);
}

#define ICMP_TYPE_MAX 18

static bool icmp_pkt_to_tuple(const skbuff *skb, unsigned dataoff, nf_ct_tuple *tuple) {
    icmphdr buf;
    const icmphdr *ih = (const icmphdr *)nf_header_pointer(skb, dataoff, 8, &buf);
    if (!ih)
        return false;
    tuple->dst.u.icmp.type = ih->type;
    tuple->src.u.icmp.id = ih->un.echo.id;
    tuple->dst.u.icmp.code = ih->code;
    return true;
}

// The reply type of each type that has one, plus one; 0 for none.
static const u8 icmp_invmap[ICMP_TYPE_MAX + 1] = {
    [ICMP_ECHO] = ICMP_ECHOREPLY + 1,
    [ICMP_ECHOREPLY] = ICMP_ECHO + 1,
    [ICMP_TIMESTAMP] = ICMP_TIMESTAMPREPLY + 1,
    [ICMP_TIMESTAMPREPLY] = ICMP_TIMESTAMP + 1,
    [ICMP_INFO_REQUEST] = ICMP_INFO_REPLY + 1,
    [ICMP_INFO_REPLY] = ICMP_INFO_REQUEST + 1,
    [ICMP_ADDRESS] = ICMP_ADDRESSREPLY + 1,
    [ICMP_ADDRESSREPLY] = ICMP_ADDRESS + 1,
};

static bool icmp_invert_tuple(nf_ct_tuple *inverse, const nf_ct_tuple *orig) {
    u8 type = orig->dst.u.icmp.type;
    // Echo reply is type 0, so the map stores types plus one to keep 0 free for "no entry": echo,
    // 8, holds 1 and inverts to 0, and echo reply holds 9 and inverts to 8. The bound is tested
    // first because the type comes from the packet and the map ends at 18.
    if (type > ICMP_TYPE_MAX || !icmp_invmap[type])
        return false;
    inverse->src.u.icmp.id = orig->src.u.icmp.id;
    inverse->dst.u.icmp.type = (u8)(icmp_invmap[type] - 1);
    inverse->dst.u.icmp.code = orig->dst.u.icmp.code;
    return true;
}

static int icmp_print_tuple(seq_file *s, const nf_ct_tuple *tuple) {
    return seq_printf(s, "type=%u code=%u id=%u ", tuple->dst.u.icmp.type,
                      tuple->dst.u.icmp.code, be16_to_cpu(tuple->src.u.icmp.id));
}

static int icmp_packet(nf_conn *ct, const skbuff *skb, unsigned, unsigned ctinfo, u8, unsigned) {
    // The timeout is read for each packet, so a changed setting applies from a connection's next
    // packet on.
    nf_ct_refresh_acct(ct, ctinfo, skb, nf_ct_icmp_timeout);
    return NF_ACCEPT;
}

static bool icmp_new(nf_conn *ct, const skbuff *, unsigned) {
    // Only a request may open a connection. An echo reply that matches no tracked request is
    // turned away here, although its tuple can be inverted.
    switch (ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple.dst.u.icmp.type) {
    case ICMP_ECHO:
    case ICMP_TIMESTAMP:
    case ICMP_INFO_REQUEST:
    case ICMP_ADDRESS:
        return true;
    default:
        return false;
    }
}

static void icmp_log_invalid(net_namespace *net, const skbuff *skb, const char *what) {
    unsigned level = net->ct.sysctl_log_invalid;
    // Level 255 logs for every protocol, IPPROTO_ICMP for this one alone. The rate limit is asked
    // last, so that it is not used up while logging is off.
    if ((level == IPPROTO_ICMP || level == 255) && net_ratelimit())
        nf_log_packet(AF_INET, 0, skb, nullptr, nullptr, nullptr, "nf_ct_icmp: %s ", what);
}

// An error quoting a packet of a tracked connection is related to it.
static int icmp_error_message(net_namespace *net, skbuff *skb, unsigned dataoff,
                              unsigned *ctinfo) {
    nf_ct_tuple origtuple, innertuple;
    // The quoted IP header follows the 8 bytes of the ICMP header: with dataoff at 20, it starts
    // at 28.
    if (!nf_ct_get_tuplepr(skb, dataoff + 8, AF_INET, &origtuple))
        return -NF_ACCEPT;
    const nf_ct_l4proto_record *inner = __nf_ct_l4proto_find(AF_INET, origtuple.dst.protonum);
    if (!nf_ct_invert_tuple(&innertuple, &origtuple, &nf_ct_ipv4_tracker, inner))
        return -NF_ACCEPT;
    *ctinfo = IP_CT_RELATED;
    nf_ct_tuple_node *h = nf_conntrack_find_get(net, &innertuple);
    if (!h)
        return -NF_ACCEPT;
    // The error travels against the packet it quotes, hence the lookup by the inverted tuple. If
    // the quoted packet came from the side that opened the connection, the inverse matches the
    // reply entry, and the state becomes IP_CT_RELATED_REPLY.
    if (NF_CT_DIRECTION(h) == IP_CT_DIR_REPLY)
        *ctinfo += IP_CT_IS_REPLY;
    // The reference taken by the lookup passes to the packet, so there is no put here. The return
    // value is the same as on failure; only these two fields tell that a connection was found.
    skb->conntrack_ref = &nf_ct_tuplehash_to_ctrack(h)->ct_general;
    skb->conntrack_info = *ctinfo;
    return -NF_ACCEPT;
}

static int icmp_error(net_namespace *net, skbuff *skb, unsigned dataoff, unsigned *ctinfo, u8,
                      unsigned hooknum) {
    icmphdr buf;
    const icmphdr *ih = (const icmphdr *)nf_header_pointer(skb, dataoff, 8, &buf);
    if (!ih) {
        icmp_log_invalid(net, skb, "short packet");
        return -NF_ACCEPT;
    }
    // Checked only at pre-routing, where packets arrive from a device, and only if the sysctl asks
    // for it; a nonzero result means a bad checksum.
    if (net->ct.sysctl_checksum && hooknum == NF_INET_PRE_ROUTING &&
        nf_ip_checksum(skb, hooknum, dataoff, 0)) {
        icmp_log_invalid(net, skb, "bad HW ICMP checksum");
        return -NF_ACCEPT;
    }
    if (ih->type > ICMP_TYPE_MAX) {
        icmp_log_invalid(net, skb, "invalid ICMP type");
        return -NF_ACCEPT;
    }
    switch (ih->type) {
    case ICMP_DEST_UNREACH:
    case ICMP_SOURCE_QUENCH:
    case ICMP_REDIRECT:
    case ICMP_TIME_EXCEEDED:
    case ICMP_PARAMETERPROB:
        return icmp_error_message(net, skb, dataoff, ctinfo);
    default:
        return NF_ACCEPT;
    }
}

static sysctl_table_header *icmp_sysctl_header;
// The empty entry at the end marks where the table stops and must stay last.
static sysctl_table icmp_sysctl_table[] = {
    { .binary_id = 0,
      .name = "nf_conntrack_icmp_timeout",
      .data = &nf_ct_icmp_timeout,
      .max_length = sizeof(unsigned),
      .mode = 0644,
      .text_handler = proc_dointvec_jiffies },
    {},
};

extern "C" {
nf_ct_l4proto_record nf_ct_icmp_tracker = {
    .l3proto = AF_INET,
    .l4proto = IPPROTO_ICMP,
    .pkt_to_tuple = icmp_pkt_to_tuple,
    .invert_tuple = icmp_invert_tuple,
    .packet = icmp_packet,
    .new_conn = icmp_new,
    .error = icmp_error,
    .print_tuple = icmp_print_tuple,
    .ctl_table_header = &icmp_sysctl_header,
    .ctl_table = icmp_sysctl_table,
    .name = "icmp",
};
EXPORT_KSYM(nf_ct_icmp_tracker);
}
