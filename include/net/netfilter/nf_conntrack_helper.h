// Connection helpers: what watches a master connection for announced
// connections, its registry by family, protocol and server port, and the
// helper extension of a connection (net/netfilter/nf_conntrack_helper.cpp).
#pragma once

#include <net/netfilter/nf_conntrack_extend.h>
#include <xumel/list.h>

struct module;
struct nf_ct_expect_policy;

#define NF_CT_HELPER_NAME_LEN 16
#define NF_CT_MAX_EXPECT_CLASSES 3

struct nf_ct_helper {
    hlist_node hnode;
    char name[NF_CT_HELPER_NAME_LEN];
    module *me;
    const nf_ct_expect_policy *expect_policy; // by class
    // Family, source protocol part (the server port) and protocol count.
    nf_ct_tuple tuple;
    int (*help)(skbuff *skb, unsigned protoff, nf_conn *ct, unsigned ctinfo);
    void (*destroy)(nf_conn *ct);
    unsigned expect_class_max;
};

// The helper extension: the helper, its private area and the
// expectations this connection is master of, counted by class.
struct nf_ct_helper_ext {
    nf_ct_helper *helper;
    u8 help[24];
    hlist_head expectations;
    u8 expecting[NF_CT_MAX_EXPECT_CLASSES];
};

static inline nf_ct_helper_ext *nfct_help(const nf_conn *ct) {
    return (nf_ct_helper_ext *)__nf_ct_ext_find(ct, NF_CT_EXT_HELPER);
}

extern "C" {
int nf_conntrack_helper_register(nf_ct_helper *helper);
void nf_conntrack_helper_unregister(nf_ct_helper *helper);
int __nf_ct_try_assign_helper(nf_conn *ct, gfp_t gfp);
nf_ct_helper_ext *nf_ct_helper_ext_add(nf_conn *ct, gfp_t gfp);
nf_ct_helper *__nf_conntrack_helper_find_byname(const char *name);
void nf_ct_helper_call_destroy(nf_conn *ct);
int nf_ct_helper_registry_start(void);
void nf_ct_helper_registry_stop(void);
}
