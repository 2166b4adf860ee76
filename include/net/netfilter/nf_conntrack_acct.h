// Per-connection packet and byte counts of each direction, kept for
// connections made while the namespace's switch is on
// (net/netfilter/nf_conntrack_acct.cpp).
#pragma once

#include <net/netfilter/nf_conntrack_extend.h>

struct seq_file;

struct nf_ct_counters {
    u64 packets;
    u64 bytes;
};

extern "C" {
// "nf_conntrack.acct": each namespace's switch at its start.
extern bool nf_ct_acct;

int seq_print_acct(seq_file *s, const nf_conn *ct, int dir);
int nf_ct_acct_start(net_namespace *net);
void nf_ct_acct_stop(net_namespace *net);
}

// The two directions' counters, or null.
static inline nf_ct_counters *nf_conn_acct_find(const nf_conn *ct) {
    return (nf_ct_counters *)__nf_ct_ext_find(ct, NF_CT_EXT_ACCT);
}

static inline nf_ct_counters *nf_ct_acct_ext_add(nf_conn *ct, gfp_t gfp) {
    if (!ct->ct_net->ct.sysctl_acct)
        return nullptr;
    return (nf_ct_counters *)__nf_ct_ext_add(ct, NF_CT_EXT_ACCT, gfp);
}
