// The UDP tracker: ports in the tuple, no state of its own; a connection
// lives 30 s until it has seen a reply, then 180 s after its last packet
// and is assured.
#include <net/net_namespace.h>
#include <net/netfilter/nf_conntrack_l4proto.h>
#include <net/netfilter/nf_conntrack_udp.h>
#include <net/netfilter/nf_header.h>
#include <net/udp.h>
#include <net/utils.h>
#include <xumel/export.h>
#include <xumel/seq_file.h>
#include <xumel/sysctl.h>

#define IPPROTO_UDP_NUM 17

extern "C" {
unsigned nf_ct_udp_timeout = 30 * HZ;
EXPORT_KSYM(nf_ct_udp_timeout);
unsigned nf_ct_udp_timeout_stream = 180 * HZ;
EXPORT_KSYM(nf_ct_udp_timeout_stream);
}

static __attribute__((noinline)) bool udp_ct_pkt_to_tuple_copy(const skbuff *skb,
                                                                unsigned dataoff,
                                                                nf_ct_tuple *tuple) {
    udphdr buf;
    const udphdr *uh = (const udphdr *)nf_header_pointer(skb, dataoff, sizeof(buf), &buf);
    if (!uh)
        return false;
    tuple->src.u.port = uh->source;
    tuple->dst.u.port = uh->dest;
    return true;
}

// Ports in the head are read in place without a frame.
static bool udp_ct_pkt_to_tuple(const skbuff *skb, unsigned dataoff, nf_ct_tuple *tuple) {
    if (likely(nf_header_in_head(skb, dataoff, sizeof(udphdr)))) {
        nf_ct_udp_tuple_ports(skb, dataoff, tuple);
        return true;
    }
    return udp_ct_pkt_to_tuple_copy(skb, dataoff, tuple);
}

static bool udp_ct_invert_tuple(nf_ct_tuple *inverse, const nf_ct_tuple *orig) {
    inverse->src.u.port = orig->dst.u.port;
    inverse->dst.u.port = orig->src.u.port;
    return true;
}

static int udp_ct_print_tuple(seq_file *s, const nf_ct_tuple *tuple) {
    return seq_printf(s, "sport=%hu dport=%hu ", be16_to_cpu(tuple->src.u.port),
                      be16_to_cpu(tuple->dst.u.port));
}

static int udp_ct_packet(nf_conn *ct, const skbuff *skb, unsigned, unsigned ctinfo, u8,
                         unsigned) {
    return nf_ct_udp_packet(ct, skb, ctinfo);
}

static bool udp_ct_new(nf_conn *, const skbuff *, unsigned) { return true; }

static void udp_log_invalid(net_namespace *net, const skbuff *skb, u8 pf, const char *what) {
    unsigned level = net->ct.sysctl_log_invalid;
    if ((level == IPPROTO_UDP_NUM || level == 255) && net_ratelimit())
        nf_log_packet(pf, 0, skb, nullptr, nullptr, nullptr, "nf_ct_udp: %s ", what);
}

static __attribute__((noinline)) int udp_ct_error_check(net_namespace *net, skbuff *skb,
                                                         unsigned dataoff, u8 pf,
                                                         unsigned hooknum) {
    unsigned udplen = skb->len - dataoff;
    udphdr buf;
    const udphdr *uh = (const udphdr *)nf_header_pointer(skb, dataoff, sizeof(buf), &buf);
    if (!uh) {
        udp_log_invalid(net, skb, pf, "short packet");
        return -NF_ACCEPT;
    }
    unsigned len = be16_to_cpu(uh->len);
    if (len > udplen || len < sizeof(udphdr)) {
        udp_log_invalid(net, skb, pf, "truncated/malformed packet");
        return -NF_ACCEPT;
    }
    if (!uh->check)
        return NF_ACCEPT;
    if (net->ct.sysctl_checksum && hooknum == NF_INET_PRE_ROUTING) {
        const nf_afinfo_record *afinfo = READ_ONCE(nf_afinfo[pf]);
        if (afinfo && afinfo->checksum(skb, hooknum, dataoff, IPPROTO_UDP_NUM)) {
            udp_log_invalid(net, skb, pf, "bad UDP checksum");
            return -NF_ACCEPT;
        }
    }
    return NF_ACCEPT;
}

// A well-formed header in the head with no sum to verify passes without a
// frame; anything else takes the full check.
static int udp_ct_error(net_namespace *net, skbuff *skb, unsigned dataoff, unsigned *, u8 pf,
                        unsigned hooknum) {
    if (likely(nf_ct_udp_passes(net, skb, dataoff, hooknum)))
        return NF_ACCEPT;
    return udp_ct_error_check(net, skb, dataoff, pf, hooknum);
}

static sysctl_table_header *udp_sysctl_header;
static unsigned udp_sysctl_table_users;
static sysctl_table udp_sysctl_table[] = {
    { .binary_id = 0,
      .name = "nf_conntrack_udp_timeout",
      .data = &nf_ct_udp_timeout,
      .max_length = sizeof(unsigned),
      .mode = 0644,
      .text_handler = proc_dointvec_jiffies },
    { .binary_id = 0,
      .name = "nf_conntrack_udp_timeout_stream",
      .data = &nf_ct_udp_timeout_stream,
      .max_length = sizeof(unsigned),
      .mode = 0644,
      .text_handler = proc_dointvec_jiffies },
    {},
};

#define UDP_TRACKER(family)                                                                    \
    {                                                                                          \
        .l3proto = family, .l4proto = IPPROTO_UDP_NUM, .pkt_to_tuple = udp_ct_pkt_to_tuple,    \
        .invert_tuple = udp_ct_invert_tuple, .packet = udp_ct_packet, .new_conn = udp_ct_new, \
        .error = udp_ct_error, .print_tuple = udp_ct_print_tuple,                              \
        .ctl_table_header = &udp_sysctl_header, .ctl_table = udp_sysctl_table,                 \
        .ctl_table_users = &udp_sysctl_table_users, .name = "udp",                             \
    }

extern "C" {
nf_ct_l4proto_record nf_conntrack_l4proto_udp4 = UDP_TRACKER(2);
EXPORT_KSYM(nf_conntrack_l4proto_udp4);
nf_ct_l4proto_record nf_conntrack_l4proto_udp6 = UDP_TRACKER(10);
EXPORT_KSYM(nf_conntrack_l4proto_udp6);
}
