// Expectations: tuples a helper announces for connections still to come,
// in a table per namespace and a list per master; the first connection
// that matches claims one (net/netfilter/nf_conntrack_expect.cpp).
#pragma once

#include <net/netfilter/nf_conntrack.h>
#include <xumel/list.h>
#include <xumel/rcupdate.h>
#include <xumel/timer.h>

struct nf_ct_helper;

struct nf_ct_expect_policy {
    unsigned max_expected; // per master and class; 0: no limit
    unsigned timeout;      // seconds
};

// Flags.
#define NF_CT_EXPECT_PERMANENT 0x1
#define NF_CT_EXPECT_INACTIVE 0x2

struct nf_conntrack_expect {
    hlist_node lnode; // in the master's list
    hlist_node hnode; // in the namespace's table
    nf_ct_tuple tuple;
    struct {
        nf_ct_addr u3;
        __be16 all;
    } mask; // of the source
    void (*expectfn)(nf_conn *new_ct, nf_conntrack_expect *exp);
    nf_ct_helper *helper; // for the new connection, or null
    nf_conn *master;
    timer_list timeout;
    atomic_t use;
    unsigned flags;
    unsigned class_;
    // For NAT helpers.
    nf_ct_addr saved_ip;
    __be16 saved_proto;
    int dir;
    rcu_head rcu;
};

extern "C" {
extern unsigned nf_ct_expect_hsize;
extern unsigned nf_ct_expect_max;
// Set by TFTP NAT: the verdict for a request of a translated connection.
extern unsigned (*nf_nat_tftp_hook)(skbuff *skb, unsigned ctinfo, nf_conntrack_expect *exp);

nf_conntrack_expect *nf_ct_expect_alloc(nf_conn *me);
void nf_ct_expect_init(nf_conntrack_expect *exp, unsigned class_, u16 family,
                       const nf_ct_addr *saddr, const nf_ct_addr *daddr, u8 proto,
                       const __be16 *src, const __be16 *dst);
int nf_ct_expect_related_report(nf_conntrack_expect *exp, u32 pid, int report);
void nf_ct_expect_put(nf_conntrack_expect *exp);
void nf_ct_unlink_expect(nf_conntrack_expect *exp);
void nf_ct_unexpect_related(nf_conntrack_expect *exp);
void nf_ct_remove_expectations(nf_conn *ct);
nf_conntrack_expect *__nf_ct_expect_find(net_namespace *net, const nf_ct_tuple *tuple);
nf_conntrack_expect *nf_ct_expect_find_get(net_namespace *net, const nf_ct_tuple *tuple);
nf_conntrack_expect *nf_ct_expect_claim(net_namespace *net, const nf_ct_tuple *tuple);
int nf_ct_expect_start(net_namespace *net);
void nf_ct_expect_stop(net_namespace *net);
}

static inline int nf_ct_expect_related(nf_conntrack_expect *exp) {
    return nf_ct_expect_related_report(exp, 0, 0);
}
