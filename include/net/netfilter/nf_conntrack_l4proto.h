// Layer-4 connection trackers: the record a protocol registers per family
// and the generic one wherever none is (net/netfilter/nf_conntrack_proto.cpp,
// nf_conntrack_proto_generic.cpp).
#pragma once

#include <net/netfilter/nf_conntrack.h>

struct seq_file;
struct sysctl_table;
struct sysctl_table_header;
struct module;

struct nf_ct_l4proto_record {
    u16 l3proto;
    u8 l4proto;
    // The protocol parts of the header at dataoff.
    bool (*pkt_to_tuple)(const skbuff *skb, unsigned dataoff, nf_ct_tuple *tuple);
    bool (*invert_tuple)(nf_ct_tuple *inverse, const nf_ct_tuple *orig);
    int (*packet)(nf_conn *ct, const skbuff *skb, unsigned dataoff, unsigned ctinfo, u8 pf,
                  unsigned hooknum);
    bool (*new_conn)(nf_conn *ct, const skbuff *skb, unsigned dataoff);
    void (*destroy)(nf_conn *ct);
    int (*error)(net_namespace *net, skbuff *skb, unsigned dataoff, unsigned *ctinfo, u8 pf,
                 unsigned hooknum);
    int (*print_tuple)(seq_file *s, const nf_ct_tuple *tuple);
    int (*print_conntrack)(seq_file *s, const nf_conn *ct);
    sysctl_table_header **ctl_table_header;
    sysctl_table *ctl_table;
    unsigned *ctl_table_users;
    const char *name;
    module *me;
};

extern "C" {
extern nf_ct_l4proto_record nf_ct_l4proto_generic;
extern unsigned nf_ct_generic_timeout;

int nf_conntrack_l4proto_register(nf_ct_l4proto_record *proto);
void nf_conntrack_l4proto_unregister(nf_ct_l4proto_record *proto);
const nf_ct_l4proto_record *__nf_ct_l4proto_find(u16 l3proto, u8 l4proto);
}
