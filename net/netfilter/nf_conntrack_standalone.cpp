// Connection tracking's start: the table of every namespace, made as the
// namespace starts and torn down as it ends.
#include <net/net_namespace.h>
#include <net/netfilter/nf_conntrack.h>
#include <xumel/init.h>

static int nf_conntrack_net_init(net_namespace *net) { return nf_ct_netns_start(net); }
static void nf_conntrack_net_exit(net_namespace *net) { nf_ct_netns_stop(net); }

static pernet_ops nf_conntrack_net_ops = {
    .init = nf_conntrack_net_init,
    .exit = nf_conntrack_net_exit,
};

static int __init nf_conntrack_standalone_init(void) {
    return register_pernet_subsys(&nf_conntrack_net_ops);
}
device_initcall_ranked(nf_conntrack_standalone_init, 223);
