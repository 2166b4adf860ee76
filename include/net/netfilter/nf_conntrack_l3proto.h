// Layer-3 connection trackers: the record a family registers and the
// table of one per family, the generic one wherever none is registered
// (net/netfilter/nf_conntrack_proto.cpp).
#pragma once

#include <net/netfilter/nf_conntrack.h>

struct seq_file;
struct sysctl_path;
struct sysctl_table;
struct sysctl_table_header;
struct module;

#define NF_CT_L3PROTO_MAX 37

struct nf_ct_l3proto_record {
    u16 l3proto;
    const char *name;
    // The addresses of the header at nhoff.
    bool (*pkt_to_tuple)(const skbuff *skb, unsigned nhoff, nf_ct_tuple *tuple);
    bool (*invert_tuple)(nf_ct_tuple *inverse, const nf_ct_tuple *orig);
    int (*print_tuple)(seq_file *s, const nf_ct_tuple *tuple);
    // 1 with the data offset and protocol filled, else 0 or less.
    int (*get_l4proto)(const skbuff *skb, unsigned nhoff, unsigned *dataoff, u8 *protonum);
    sysctl_table_header *ctl_table_header;
    const sysctl_path *ctl_table_path;
    sysctl_table *ctl_table;
    module *me;
};

extern "C" {
extern const nf_ct_l3proto_record *nf_ct_l3protos[NF_CT_L3PROTO_MAX];
extern nf_ct_l3proto_record nf_conntrack_l3proto_generic;

int nf_conntrack_l3proto_register(nf_ct_l3proto_record *proto);
void nf_conntrack_l3proto_unregister(nf_ct_l3proto_record *proto);
const nf_ct_l3proto_record *nf_ct_l3proto_find_get(u16 l3proto);
void nf_ct_l3proto_put(const nf_ct_l3proto_record *p);
void nf_ct_l3proto_module_put(u16 l3proto);
int nf_ct_l3proto_try_module_get(u16 l3proto);
int nf_ct_proto_start(void);
void nf_ct_proto_stop(void);
}

// A word of a global at a constant place, read by the address's high half
// and a load with its low half (the compiler makes the whole address first
// and loads from it with the offset). One read may serve a function's
// several: for slots that change only between packets, as registrations do.
template <typename T> static __always_inline T nf_ct_const_slot(T const *slot) {
    T v;
    asm("lis %0,%1@ha\n\tlwz %0,%1@l(%0)" : "=r"(v) : "i"(slot));
    return v;
}

// Lookups run without a lock: a slot always holds a record.
static inline const nf_ct_l3proto_record *__nf_ct_l3proto_find(u16 l3proto) {
    if (unlikely(l3proto >= NF_CT_L3PROTO_MAX))
        return &nf_conntrack_l3proto_generic;
    if (__builtin_constant_p(l3proto))
        return nf_ct_const_slot(&nf_ct_l3protos[l3proto]);
    return READ_ONCE(nf_ct_l3protos[l3proto]);
}
