// A test table for the user programs of the rule-table socket options:
// "xtfilter" with INPUT and OUTPUT chains, walked by every local packet
// at both hooks, registered in the initial namespace and left there.
#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <net/netfilter/ip_tables.h>
#include <xumel/err.h>
#include <xumel/slab.h>
#include <tests/kernel/framework/xtest.h>

namespace {

const xt_table_def xt_user_table = {
    .valid_hooks = (1u << NF_INET_LOCAL_IN) | (1u << NF_INET_LOCAL_OUT), .af = 2, .name = "xtfilter"
};
xt_table_def *xt_user_tab;

unsigned xt_user_walk(unsigned hook, skbuff *skb, const net_device *in, const net_device *out,
                      nf_okfn) {
    return ipt_do_table(skb, hook, in, out, xt_user_tab);
}

nf_hook_registration xt_user_hooks[2] = {
    { .hook = xt_user_walk, .owner = nullptr, .pf = 2, .hooknum = NF_INET_LOCAL_IN, .priority = 0 },
    { .hook = xt_user_walk, .owner = nullptr, .pf = 2, .hooknum = NF_INET_LOCAL_OUT, .priority = 0 },
};

void nf_sockopt_table_leave(xtest *t) {
    ipt_replace_request *r = ipt_alloc_initial_table(&xt_user_table);
    XT_ASSERT(t, r);
    xt_user_tab = ipt_register_table(&init_net, &xt_user_table, r);
    kfree(r);
    XT_ASSERT(t, !IS_ERR(xt_user_tab));
    XT_ASSERT(t, nf_register_hooks(xt_user_hooks, 2) == 0);
}

} // namespace

XTEST_SUITE(net_nf_sockopt_table, XTEST_CASE(nf_sockopt_table_leave));
