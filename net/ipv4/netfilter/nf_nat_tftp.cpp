// TFTP through NAT: the data connection a request announces follows its
// master's translation back to the client.
#include <net/netfilter/nf_conntrack_expect.h>
#include <net/netfilter/nf_nat_helper.h>
#include <xumel/bug.h>
#include <xumel/init.h>
#include <xumel/rcupdate.h>
#include "nf_nat_internal.h"

static unsigned nat_tftp_help(skbuff *, unsigned, nf_conntrack_expect *exp) {
    const nf_conn *ct = exp->master;
    exp->saved_proto = ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple.src.u.port;
    exp->dir = IP_CT_DIR_REPLY;
    exp->expectfn = nf_nat_follow_master;
    return nf_ct_expect_related_report(exp, 0, 0) == 0 ? NF_ACCEPT : NF_DROP;
}

int nat_tftp_init(void) {
    BUG_ON(nf_nat_tftp_hook);
    rcu_assign_pointer(nf_nat_tftp_hook, nat_tftp_help);
    return 0;
}
device_initcall_ranked(nat_tftp_init, 232);

void nat_tftp_exit(void) {
    rcu_assign_pointer(nf_nat_tftp_hook, (decltype(nf_nat_tftp_hook))nullptr);
    synchronize_rcu();
}
