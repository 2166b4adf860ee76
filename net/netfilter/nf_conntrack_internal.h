// What the connection-tracking files share.
#pragma once

#include <net/netfilter/nf_conntrack.h>
#include <net/netfilter/nf_conntrack_l3proto.h>
#include <net/netfilter/nf_conntrack_l4proto.h>

// The bucket of a tuple in a table of size chains.
u32 nf_ct_tuple_bucket(const nf_ct_tuple *tuple, unsigned size, u32 seed);
// Bucket count and limit for pages of memory, or for a given bucket count.
void nf_ct_size_table(unsigned long pages, unsigned given, unsigned *buckets, int *max);

// The layer-4 trackers by family, each a table by protocol: a family
// with none has a shared table of the generic tracker, so a lookup makes
// no null test.
extern nf_ct_l4proto_record **nf_ct_l4protos[NF_CT_L3PROTO_MAX];

// __nf_ct_l4proto_find in line: the generic tracker where none is.
static inline const nf_ct_l4proto_record *nf_ct_l4proto_lookup(u16 l3proto, u8 l4proto) {
    if (unlikely(l3proto >= NF_CT_L3PROTO_MAX))
        return &nf_ct_l4proto_generic;
    nf_ct_l4proto_record **protos = __builtin_constant_p(l3proto) ? nf_ct_const_slot(&nf_ct_l4protos[l3proto])
                                                                   : READ_ONCE(nf_ct_l4protos[l3proto]);
    return READ_ONCE(protos[l4proto]);
}

// The refresh past its common case (a confirmed connection whose timer
// stays, with nothing to count), for callers that tested that case in
// line: the timer moved or set, the packet counted.
extern "C" void nf_ct_refresh_slow(nf_conn *ct, unsigned ctinfo, const skbuff *skb,
                                   unsigned long extra_jiffies, int do_acct);
