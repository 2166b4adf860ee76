// The layer-3 tracker of every family without one of its own: no
// protocol is found, so the packet passes untracked.
#include <net/netfilter/nf_conntrack_l3proto.h>
#include <xumel/export.h>
#include <xumel/string.h>

static bool generic_pkt_to_tuple(const skbuff *, unsigned, nf_ct_tuple *tuple) {
    memset(&tuple->src.u3, 0, sizeof(tuple->src.u3));
    memset(&tuple->dst.u3, 0, sizeof(tuple->dst.u3));
    return true;
}

static bool generic_invert_tuple(nf_ct_tuple *inverse, const nf_ct_tuple *) {
    memset(&inverse->src.u3, 0, sizeof(inverse->src.u3));
    memset(&inverse->dst.u3, 0, sizeof(inverse->dst.u3));
    return true;
}

static int generic_print_tuple(seq_file *, const nf_ct_tuple *) { return 0; }

static int generic_get_l4proto(const skbuff *, unsigned, unsigned *, u8 *) { return -1; }

extern "C" {
nf_ct_l3proto_record nf_conntrack_l3proto_generic = {
    .l3proto = 0,
    .name = "unknown",
    .pkt_to_tuple = generic_pkt_to_tuple,
    .invert_tuple = generic_invert_tuple,
    .print_tuple = generic_print_tuple,
    .get_l4proto = generic_get_l4proto,
};
EXPORT_KSYM(nf_conntrack_l3proto_generic);
}
