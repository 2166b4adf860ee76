// IPv4 policy rules: the IPv4 rule family with its match on source,
// destination and TOS, its actions, the three default rules, and the
// lookup through the rules that routing uses.
#include <net/fib_rules.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/socket.h>
#include <net/route.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include "fib_internal.h"

struct ipv4_rule {
    policy_rule common;
    u8 dst_len;
    u8 src_len;
    u8 tos;
    __be32 src;
    __be32 srcmask;
    __be32 dst;
    __be32 dstmask;
};

static inline int ipv4_rule_action(policy_rule *rule, flow_key *fl, int flags, fib_lookup_arg *arg);
static inline int ipv4_rule_match(policy_rule *rule, flow_key *fl, int flags);

// The family's own walk, its match and action in line.
extern "C" int ipv4_rules_lookup(net_namespace *net, flow_key *fl, fib_lookup_result *res) {
    fib_lookup_arg arg = { res, nullptr };
    int err = fib_rules_walk(net->ipv4_rules_ops, fl, 0, &arg, ipv4_rule_match, ipv4_rule_action);
    res->r = arg.rule;
    return err;
}
EXPORT_KSYM(ipv4_rules_lookup);

extern "C" u32 fib_rule_table(policy_rule *r) { return r->table_id; }
EXPORT_KSYM(fib_rule_table);

static inline int ipv4_rule_action(policy_rule *rule, flow_key *fl, int flags, fib_lookup_arg *arg) {
    switch (rule->rule_action) {
    case FR_ACT_TO_TBL:
        break;
    case FR_ACT_UNREACHABLE:
        return -ENETUNREACH;
    case FR_ACT_PROHIBIT:
        return -EACCES;
    default:
        return -EINVAL;
    }
    fib_routing_table *tb = fib_table_find(rule->net, rule->table_id);
    if (!tb)
        return -EAGAIN;
    int err = tb->lookup(tb, fl, (fib_lookup_result *)arg->result);
    return err > 0 ? -EAGAIN : err;
}

static inline int ipv4_rule_match(policy_rule *rule, flow_key *fl, int flags) {
    ipv4_rule *r = (ipv4_rule *)rule;
    if (((fl->src_ip ^ r->src) & r->srcmask) || ((fl->dst_ip ^ r->dst) & r->dstmask))
        return 0;
    if (r->tos && r->tos != fl->tos_bits)
        return 0;
    return 1;
}

static int ipv4_rule_configure(policy_rule *rule, skbuff *skb, fib_rule_hdr *frh, nlattr **tb) {
    ipv4_rule *r = (ipv4_rule *)rule;
    if (frh->tos & ~0x1e)
        return -EINVAL;
    if (rule->table_id == RT_TABLE_UNSPEC && rule->rule_action == FR_ACT_TO_TBL) {
        u32 id;
        for (id = 1; fib_table_by_id(rule->net, id); id++)
            ;
        if (!fib_table_by_id_or_new(rule->net, id))
            return -ENOBUFS;
        rule->table_id = id;
    }
    if (frh->src_len)
        r->src = nla_get_u32(tb[FRA_SRC]);
    if (frh->dst_len)
        r->dst = nla_get_u32(tb[FRA_DST]);
    r->src_len = frh->src_len;
    r->srcmask = inet_make_mask(r->src_len);
    r->dst_len = frh->dst_len;
    r->dstmask = inet_make_mask(r->dst_len);
    r->tos = frh->tos;
    return 0;
}

static int ipv4_rule_compare(policy_rule *rule, fib_rule_hdr *frh, nlattr **tb) {
    ipv4_rule *r = (ipv4_rule *)rule;
    if (frh->src_len && r->src_len != frh->src_len)
        return 0;
    if (frh->dst_len && r->dst_len != frh->dst_len)
        return 0;
    if (frh->tos && r->tos != frh->tos)
        return 0;
    if (frh->src_len && nla_get_u32(tb[FRA_SRC]) != r->src)
        return 0;
    if (frh->dst_len && nla_get_u32(tb[FRA_DST]) != r->dst)
        return 0;
    return 1;
}

static int ipv4_rule_fill(policy_rule *rule, skbuff *skb, fib_rule_hdr *frh) {
    ipv4_rule *r = (ipv4_rule *)rule;
    frh->dst_len = r->dst_len;
    frh->src_len = r->src_len;
    frh->tos = r->tos;
    if (r->dst_len && nla_put_u32(skb, FRA_DST, r->dst) < 0)
        return -ENOBUFS;
    if (r->src_len && nla_put_u32(skb, FRA_SRC, r->src) < 0)
        return -ENOBUFS;
    return 0;
}

static u32 ipv4_rule_default_pref(fib_rules_family *ops) {
    list_head *pos = ops->rule_list.next;
    if (pos != &ops->rule_list && pos->next != &ops->rule_list) {
        policy_rule *rule = list_entry(pos->next, policy_rule, rule_link);
        if (rule->priority)
            return rule->priority - 1;
    }
    return 0;
}

static size_t ipv4_rule_payload_size(policy_rule *rule) { return 3 * nla_total_size(4); }

static void ipv4_rules_flush_cache(fib_rules_family *ops) { route_cache_flush(ops->net, -1); }

static const nla_policy ipv4_rule_policy[FRA_MAX + 1] = {
    [FRA_IFNAME] = { NLA_STRING, IFNAMSIZ - 1 },
    [FRA_GOTO] = { NLA_U32, 0 },
    [FRA_PRIORITY] = { NLA_U32, 0 },
    [FRA_FWMARK] = { NLA_U32, 0 },
    [FRA_FLOW] = { NLA_U32, 0 },
    [FRA_TABLE] = { NLA_U32, 0 },
    [FRA_FWMASK] = { NLA_U32, 0 },
};

static const fib_rules_family ipv4_rules_template = {
    .addr_family = AF_INET,
    .rule_bytes = sizeof(ipv4_rule),
    .addr_bytes = 4,
    .act_on = ipv4_rule_action,
    .matches = ipv4_rule_match,
    .configure_rule = ipv4_rule_configure,
    .same_rule = ipv4_rule_compare,
    .fill_rule = ipv4_rule_fill,
    .default_priority = ipv4_rule_default_pref,
    .extra_payload = ipv4_rule_payload_size,
    .flush_routes = ipv4_rules_flush_cache,
    .notify_group = RTNLGRP_IPV4_RULE,
    .attr_policy = ipv4_rule_policy,
};

extern "C" int ipv4_rules_init(net_namespace *net) {
    fib_rules_family *ops = fib_rules_register(&ipv4_rules_template, net);
    if (IS_ERR(ops))
        return (int)PTR_ERR(ops);
    int err = fib_default_rule_add(ops, 0, RT_TABLE_LOCAL, 0);
    if (!err)
        err = fib_default_rule_add(ops, 0x7FFE, RT_TABLE_MAIN, 0);
    if (!err)
        err = fib_default_rule_add(ops, 0x7FFF, RT_TABLE_DEFAULT, 0);
    if (err) {
        fib_rules_unregister(ops);
        return err;
    }
    net->ipv4_rules_ops = ops;
    return 0;
}
EXPORT_KSYM(ipv4_rules_init);

extern "C" void ipv4_rules_exit(net_namespace *net) {
    fib_rules_unregister(net->ipv4_rules_ops);
    net->ipv4_rules_ops = nullptr;
}
EXPORT_KSYM(ipv4_rules_exit);
