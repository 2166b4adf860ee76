// The "nat" table (PREROUTING, OUTPUT, POSTROUTING) and its SNAT and DNAT
// targets: a connection's first packet takes the translation of the rule
// it reaches, or an identity binding when no rule translates it.
#include <net/net_namespace.h>
#include <net/socket.h>
#include <net/netfilter/ip_tables.h>
#include <net/netfilter/nf_nat.h>
#include <net/netfilter/nf_nat_rule.h>
#include "nf_nat_internal.h"
#include <xumel/err.h>
#include <xumel/export.h>
#include <xumel/printk.h>
#include <xumel/slab.h>
#include <xumel/string.h>

// Each network namespace gets its own nat table from the pernet init, while the two targets are
// registered once. Packets come in through nat_table_lookup, which walks the namespace's rules; a
// matching SNAT or DNAT rule hands its range to nf_nat_setup_info by way of nat_target_run. If the
// walk accepts but the hook's manipulation is still unset, nat_null_binding sets one that keeps
// the present address. Start-up registers the tables, then SNAT, then DNAT, and cleanup undoes
// this backwards.
#define NAT_VALID_HOOKS                                                                      \
    ((1u << NF_INET_PRE_ROUTING) | (1u << NF_INET_LOCAL_OUT) | (1u << NF_INET_POST_ROUTING))

static const xt_table_def nat_table_def = {
    .valid_hooks = NAT_VALID_HOOKS,
    .af = AF_INET,
    .name = "nat",
};

// One range only; a port range must not be reversed, or the search for a
// free port would wrap through every value.
static bool nat_range_check(const xt_target_check_args *par, const char *name) {
    const nat_target_data *d = (const nat_target_data *)par->targinfo;
    if (d->rangesize != 1) {
        printk("%s: multiple ranges no longer supported\n", name);
        return false;
    }
    // Ports are held in network order and must be converted before they are compared: 255 to 256
    // passes here, but read raw on a little-endian machine the bounds would be 65280 and 1. Equal
    // bounds are a valid range of one port, and without the flag the ports are not looked at.
    return !(d->range.flags & NAT_RANGE_PROTO_SPECIFIED) ||
           ntohs(d->range.min) <= ntohs(d->range.max);
}

static bool nat_snat_check(const xt_target_check_args *par) { return nat_range_check(par, "SNAT"); }
static bool nat_dnat_check(const xt_target_check_args *par) { return nat_range_check(par, "DNAT"); }

static unsigned nat_target_run(skbuff *skb, const xt_target_args *par, nat_manip_type maniptype) {
    unsigned ctinfo;
    nf_conn *ct = nf_ct_get(skb, &ctinfo);
    // Just the one range is passed on, which is why nat_range_check refuses a rule with any other
    // count.
    return nf_nat_setup_info(ct, &((const nat_target_data *)par->targinfo)->range, maniptype);
}

static unsigned nat_snat_run(skbuff *skb, const xt_target_args *par) {
    return nat_target_run(skb, par, NAT_MANIP_SRC);
}
static unsigned nat_dnat_run(skbuff *skb, const xt_target_args *par) {
    return nat_target_run(skb, par, NAT_MANIP_DST);
}

static xt_target_def nat_targets[] = {
    { .name = "SNAT",
      .target = nat_snat_run,
      .checkentry = nat_snat_check,
      .table = "nat",
      .targetsize = sizeof(nat_target_data),
      .hooks = 1u << NF_INET_POST_ROUTING,
      .family = AF_INET },
    { .name = "DNAT",
      .target = nat_dnat_run,
      .checkentry = nat_dnat_check,
      .table = "nat",
      .targetsize = sizeof(nat_target_data),
      .hooks = (1u << NF_INET_PRE_ROUTING) | (1u << NF_INET_LOCAL_OUT),
      .family = AF_INET },
};

extern "C" unsigned nat_null_binding(nf_conn *ct, unsigned hooknum) {
    nat_manip_type maniptype = nat_hook2maniptype(hooknum);
    const nf_ct_tuple *reply = &ct->tuplehash[IP_CT_DIR_REPLY].tuple;
    nat_range range = {};
    range.flags = NAT_RANGE_MAP_IPS;
    range.min_ip = range.max_ip = maniptype == NAT_MANIP_SRC ? reply->dst.u3.ip : reply->src.u3.ip;
    return nf_nat_setup_info(ct, &range, maniptype);
}
EXPORT_KSYM(nat_null_binding);

extern "C" unsigned nat_table_lookup(skbuff *skb, unsigned hooknum, const net_device *in,
                                     const net_device *out, nf_conn *ct) {
    net_namespace *net = nf_ct_net(ct);
    unsigned ret = ipt_do_table(skb, hooknum, in, out, net->nat_table);
    // An accept does not tell whether a target ran, so the connection itself is asked. Other
    // verdicts are returned without a binding.
    if (ret == NF_ACCEPT && !nf_nat_initialized(ct, nat_hook2maniptype(hooknum)))
        ret = nat_null_binding(ct, hooknum);
    return ret;
}
EXPORT_KSYM(nat_table_lookup);

static int nat_rules_ns_init(net_namespace *net) {
    ipt_replace_request *repl = ipt_alloc_initial_table(&nat_table_def);
    if (!repl)
        return -ENOMEM;
    xt_table_def *t = ipt_register_table(net, &nat_table_def, repl);
    // Freed before the result is tested, so that neither the error return nor success leaks it.
    kfree(repl);
    if (IS_ERR(t))
        return (int)PTR_ERR(t);
    net->nat_table = t;
    return 0;
}

static void nat_rules_ns_exit(net_namespace *net) {
    ipt_unregister_table(net, net->nat_table);
    net->nat_table = nullptr;
}

static pernet_ops nat_rules_net_ops = {
    .init = nat_rules_ns_init,
    .exit = nat_rules_ns_exit,
};

int nat_rules_init(void) {
    int ret = register_pernet_subsys(&nat_rules_net_ops);
    if (ret < 0)
        return ret;
    ret = xt_register_target(&nat_targets[0]);
    if (ret < 0)
        goto out_net;
    ret = xt_register_target(&nat_targets[1]);
    if (ret < 0)
        goto out_snat;
    return 0;
// The labels fall through: a failed DNAT registration removes SNAT and then the tables, a failed
// SNAT registration only the tables.
out_snat:
    xt_unregister_target(&nat_targets[0]);
out_net:
    unregister_pernet_subsys(&nat_rules_net_ops);
    return ret;
}

void nat_rules_cleanup(void) {
    xt_unregister_target(&nat_targets[1]);
    xt_unregister_target(&nat_targets[0]);
    unregister_pernet_subsys(&nat_rules_net_ops);
}
