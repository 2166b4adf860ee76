// The layer-4 tracker of every protocol without one of its own: no
// protocol parts, every packet accepted, a connection kept 600 s after its
// last packet ("nf_conntrack_generic_timeout").
#include <net/netfilter/nf_conntrack_l4proto.h>
#include <xumel/export.h>
#include <xumel/sysctl.h>

extern "C" {
unsigned nf_ct_generic_timeout = 600 * HZ;
EXPORT_KSYM(nf_ct_generic_timeout);
}

static bool generic_pkt_to_tuple(const skbuff *, unsigned, nf_ct_tuple *tuple) {
    tuple->src.u.all = 0;
    tuple->dst.u.all = 0;
    return true;
}

static bool generic_invert_tuple(nf_ct_tuple *inverse, const nf_ct_tuple *) {
    inverse->src.u.all = 0;
    inverse->dst.u.all = 0;
    return true;
}

static int generic_print_tuple(seq_file *, const nf_ct_tuple *) { return 0; }

static int generic_packet(nf_conn *ct, const skbuff *skb, unsigned, unsigned ctinfo, u8,
                          unsigned) {
    nf_ct_refresh_acct(ct, ctinfo, skb, nf_ct_generic_timeout);
    return NF_ACCEPT;
}

static bool generic_new(nf_conn *, const skbuff *, unsigned) { return true; }

static sysctl_table_header *generic_sysctl_header;
static sysctl_table generic_sysctl_table[] = {
    { .binary_id = 0,
      .name = "nf_conntrack_generic_timeout",
      .data = &nf_ct_generic_timeout,
      .max_length = sizeof(unsigned),
      .mode = 0644,
      .text_handler = proc_dointvec_jiffies },
    {},
};

extern "C" {
nf_ct_l4proto_record nf_ct_l4proto_generic = {
    .l3proto = 0,
    .l4proto = 255,
    .pkt_to_tuple = generic_pkt_to_tuple,
    .invert_tuple = generic_invert_tuple,
    .packet = generic_packet,
    .new_conn = generic_new,
    .print_tuple = generic_print_tuple,
    .ctl_table_header = &generic_sysctl_header,
    .ctl_table = generic_sysctl_table,
    .name = "unknown",
};
EXPORT_KSYM(nf_ct_l4proto_generic);
}
