// Policy-routing rules on a rules family of the test image: rule order,
// goto rules resolved and unresolved, interface binding, the mark match,
// the bad requests, deletion, dumps and notifications.
#include <net/fib_rules.h>
#include <net/flow.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <xumel/slab.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/drivers/net/xt_netdev.h>
#include <tests/kernel/net/rtnl_client.h>

// A family number nothing else uses.
#define XT_RULES_FAMILY 31
// act_on answers -EAGAIN for this table, the family's error for 99.
#define XT_TABLE_AGAIN 77
#define XT_TABLE_FAIL 99

struct xt_rule {
    policy_rule common;
    u32 dst;
    u8 dst_len;
};

static u32 xt_prefix_mask(u8 len) { return len ? ~0u << (32 - len) : 0; }

static int xt_act_on(policy_rule *rule, flow_key *fl, int flags, fib_lookup_arg *arg) {
    if (rule->table_id == XT_TABLE_AGAIN)
        return -EAGAIN;
    if (rule->table_id == XT_TABLE_FAIL)
        return -ENETUNREACH;
    *(u32 *)arg->result = rule->priority;
    return 0;
}
static int xt_matches(policy_rule *rule, flow_key *fl, int flags) {
    xt_rule *r = (xt_rule *)rule;
    return !((fl->dst_ip ^ r->dst) & xt_prefix_mask(r->dst_len));
}
static int xt_configure(policy_rule *rule, skbuff *skb, fib_rule_hdr *frh, nlattr **tb) {
    xt_rule *r = (xt_rule *)rule;
    if (frh->tos)
        return -EINVAL;
    r->dst_len = frh->dst_len;
    if (tb[FRA_DST])
        r->dst = nla_get_u32(tb[FRA_DST]);
    return 0;
}
static int xt_same(policy_rule *rule, fib_rule_hdr *frh, nlattr **tb) {
    xt_rule *r = (xt_rule *)rule;
    if (frh->dst_len && frh->dst_len != r->dst_len)
        return 0;
    return !tb[FRA_DST] || nla_get_u32(tb[FRA_DST]) == r->dst;
}
static int xt_fill(policy_rule *rule, skbuff *skb, fib_rule_hdr *frh) {
    xt_rule *r = (xt_rule *)rule;
    frh->dst_len = r->dst_len;
    return r->dst_len ? nla_put_u32(skb, FRA_DST, r->dst) : 0;
}
static int xt_flushes;
static void xt_flush(fib_rules_family *ops) { xt_flushes++; }

static const nla_policy xt_rule_policy[FRA_MAX + 1] = {
    [FRA_IFNAME] = { NLA_STRING, IFNAMSIZ - 1 },
    [FRA_PRIORITY] = { NLA_U32, 0 },
    [FRA_FWMARK] = { NLA_U32, 0 },
    [FRA_TABLE] = { NLA_U32, 0 },
    [FRA_FWMASK] = { NLA_U32, 0 },
    [FRA_GOTO] = { NLA_U32, 0 },
};

static const fib_rules_family xt_rules_template = {
    .addr_family = XT_RULES_FAMILY,
    .rule_bytes = sizeof(xt_rule),
    .addr_bytes = 4,
    .act_on = xt_act_on,
    .matches = xt_matches,
    .configure_rule = xt_configure,
    .same_rule = xt_same,
    .fill_rule = xt_fill,
    .flush_routes = xt_flush,
    .notify_group = RTNLGRP_IPV4_RULE,
    .attr_policy = xt_rule_policy,
};

// The family registered for a case, with a client to configure it.
struct rules_fixture {
    fib_rules_family *ops;
    rtnl_client nl;
    rules_fixture() {
        ops = fib_rules_register(&xt_rules_template, &init_net);
        nl.open();
    }
    ~rules_fixture() {
        if (!IS_ERR(ops))
            fib_rules_unregister(ops);
    }
    int add(u32 prio, u32 table, u8 action = FR_ACT_TO_TBL, u32 goto_prio = 0,
            const char *iif = nullptr) {
        fib_rule_hdr h = { .family = XT_RULES_FAMILY, .action = action };
        rtnl_request r(RTM_NEWRULE, NLM_F_CREATE, &h, sizeof(h));
        if (prio)
            r.u32_attr(FRA_PRIORITY, prio);
        r.u32_attr(FRA_TABLE, table);
        if (goto_prio)
            r.u32_attr(FRA_GOTO, goto_prio);
        if (iif)
            r.str_attr(FRA_IFNAME, iif);
        return nl.call(r);
    }
    int del_prio(u32 prio) {
        fib_rule_hdr h = { .family = XT_RULES_FAMILY };
        rtnl_request r(RTM_DELRULE, 0, &h, sizeof(h));
        r.u32_attr(FRA_PRIORITY, prio);
        return nl.call(r);
    }
    // The answer of a lookup of dst with mark, and the priority of the
    // rule that gave it.
    int lookup(u32 dst, u32 *prio, u32 mark = 0) {
        flow_key fl = {};
        fl.dst_ip = dst;
        fl.fw_mark = mark;
        fib_lookup_arg arg = { prio, nullptr };
        int err = fib_rules_lookup(ops, &fl, 0, &arg);
        if (arg.rule)
            fib_rule_put(arg.rule);
        return err;
    }
    policy_rule *nth(int n) {
        policy_rule *rule;
        list_for_each_entry(rule, &ops->rule_list, rule_link)
            if (n-- == 0)
                return rule;
        return nullptr;
    }
    // The dumped rules' priorities and header flags.
    int dump(u32 *prios, u32 *flags, int max) {
        fib_rule_hdr h = { .family = XT_RULES_FAMILY };
        rtnl_request r(RTM_GETRULE, 0, &h, sizeof(h));
        int i = 0;
        int n = nl.dump(r, [&](nlmsghdr *m) {
            if (i >= max || m->nlmsg_type != RTM_NEWRULE)
                return;
            nlattr *a = rtnl_msg_attr(m, sizeof(fib_rule_hdr), FRA_PRIORITY);
            prios[i] = a ? nla_get_u32(a) : 0;
            flags[i] = ((fib_rule_hdr *)nlmsg_data(m))->flags;
            i++;
        });
        return n;
    }
};

static void fib_rules_family_registry(xtest *t) {
    rules_fixture f;
    XT_ASSERT(t, !IS_ERR(f.ops));
    XT_EXPECT_EQ(t, PTR_ERR(fib_rules_register(&xt_rules_template, &init_net)), -EEXIST);
    fib_rules_family bad = xt_rules_template;
    bad.addr_family = XT_RULES_FAMILY + 1;
    bad.fill_rule = nullptr;
    XT_EXPECT_EQ(t, PTR_ERR(fib_rules_register(&bad, &init_net)), -EINVAL);
    bad.fill_rule = xt_fill;
    bad.rule_bytes = sizeof(policy_rule) - 1;
    XT_EXPECT_EQ(t, PTR_ERR(fib_rules_register(&bad, &init_net)), -EINVAL);
    // Defaults are appended as given; lookups walk them in order.
    XT_ASSERT(t, fib_default_rule_add(f.ops, 0, XT_TABLE_AGAIN, 0) == 0);
    XT_ASSERT(t, fib_default_rule_add(f.ops, 5, 1, FIB_RULE_PERMANENT) == 0);
    u32 prio = ~0u;
    XT_EXPECT_EQ(t, f.lookup(0x0a000001, &prio), 0);
    XT_EXPECT_EQ(t, prio, 5u);
    XT_EXPECT_EQ(t, f.del_prio(5), -EPERM);
    XT_EXPECT_EQ(t, f.del_prio(6), -ENOENT);
}

// 100, 100, 50 are walked 50, the first 100, the second 100; dumps
// carry the multi-part flag and every rule; a notification per change.
static void fib_rules_order_and_dump(xtest *t) {
    rules_fixture f;
    XT_ASSERT(t, !IS_ERR(f.ops));
    // A second client's buffer beside the fixture's would overflow the
    // 8 KB stack: this one lives in the heap.
    rtnl_client *lp = (rtnl_client *)kzalloc(sizeof(*lp), GFP_KERNEL);
    XT_ASSERT(t, lp);
    lp->seq = 100;
    rtnl_client &listener = *lp;
    XT_ASSERT(t, listener.open(1u << (RTNLGRP_IPV4_RULE - 1)) == 0);
    xt_flushes = 0;
    XT_ASSERT(t, f.add(100, 1) == 0);
    XT_ASSERT(t, f.add(100, 2) == 0);
    XT_ASSERT(t, f.add(50, 3) == 0);
    XT_EXPECT_EQ(t, xt_flushes, 3);
    XT_EXPECT_EQ(t, f.nth(0)->table_id, 3u);
    XT_EXPECT_EQ(t, f.nth(1)->table_id, 1u);
    XT_EXPECT_EQ(t, f.nth(2)->table_id, 2u);
    for (int i = 0; i < 3; i++) {
        XT_ASSERT(t, listener.recv() > 0);
        XT_EXPECT_EQ(t, ((nlmsghdr *)listener.rx)->nlmsg_type, RTM_NEWRULE);
    }
    u32 prios[8], flags[8];
    XT_EXPECT_EQ(t, f.dump(prios, flags, 8), 3);
    XT_EXPECT_EQ(t, prios[0], 50u);
    XT_EXPECT_EQ(t, prios[2], 100u);
    // Table 0 and no selector but the priority: the first 100 goes.
    XT_EXPECT_EQ(t, f.del_prio(100), 0);
    XT_EXPECT_EQ(t, f.nth(1)->table_id, 2u);
    XT_ASSERT(t, listener.recv() > 0);
    nlmsghdr *h = (nlmsghdr *)listener.rx;
    XT_EXPECT_EQ(t, h->nlmsg_type, RTM_DELRULE);
    XT_EXPECT_EQ(t, h->nlmsg_seq, f.nl.seq);
    nlattr *tab = rtnl_msg_attr(h, sizeof(fib_rule_hdr), FRA_TABLE);
    XT_EXPECT(t, tab && nla_get_u32(tab) == 1);
    XT_EXPECT_EQ(t, listener.recv(), -EAGAIN);
    listener.~rtnl_client();
    kfree(lp);
}

// A goto added before its target is unresolved and skipped; the target
// resolves it; deleting the target unresolves it again.
static void fib_rules_goto(xtest *t) {
    rules_fixture f;
    XT_ASSERT(t, !IS_ERR(f.ops));
    XT_ASSERT(t, f.add(10, 0, FR_ACT_GOTO, 200) == 0);
    XT_ASSERT(t, f.add(100, 1) == 0);
    XT_EXPECT_EQ(t, f.ops->unresolved_gotos, 1u);
    u32 prios[8], flags[8];
    XT_ASSERT(t, f.dump(prios, flags, 8) == 2);
    XT_EXPECT_EQ(t, flags[0], (u32)FIB_RULE_UNRESOLVED);
    u32 prio = 0;
    XT_EXPECT_EQ(t, f.lookup(1, &prio), 0);
    XT_EXPECT_EQ(t, prio, 100u);
    XT_ASSERT(t, f.add(200, 2) == 0);
    XT_EXPECT_EQ(t, f.ops->unresolved_gotos, 0u);
    XT_EXPECT(t, f.nth(0)->goto_rule == f.nth(2));
    XT_EXPECT_EQ(t, f.lookup(1, &prio), 0);
    XT_EXPECT_EQ(t, prio, 200u);
    XT_ASSERT(t, f.dump(prios, flags, 8) == 3);
    XT_EXPECT_EQ(t, flags[0], 0u);
    XT_EXPECT_EQ(t, f.del_prio(200), 0);
    XT_EXPECT(t, f.nth(0)->goto_rule == nullptr);
    XT_EXPECT_EQ(t, f.ops->unresolved_gotos, 1u);
    XT_EXPECT_EQ(t, f.lookup(1, &prio), 0);
    XT_EXPECT_EQ(t, prio, 100u);
    // -EAGAIN falls through; any other answer ends the walk.
    XT_ASSERT(t, f.add(5, XT_TABLE_AGAIN) == 0);
    XT_EXPECT_EQ(t, f.lookup(1, &prio), 0);
    XT_EXPECT_EQ(t, prio, 100u);
    XT_ASSERT(t, f.add(6, XT_TABLE_FAIL) == 0);
    XT_EXPECT_EQ(t, f.lookup(1, &prio), -ENETUNREACH);
    XT_EXPECT_EQ(t, f.del_prio(6), 0);
    XT_EXPECT_EQ(t, f.del_prio(100), 0);
    XT_EXPECT_EQ(t, f.lookup(1, &prio), -ESRCH);
}

// Requests refused with nothing changed.
static void fib_rules_bad_requests(xtest *t) {
    rules_fixture f;
    XT_ASSERT(t, !IS_ERR(f.ops));
    XT_ASSERT(t, f.add(100, 1) == 0);
    // A goto to a lower or equal priority, a goto without a target, a
    // target without a goto.
    XT_EXPECT_EQ(t, f.add(100, 0, FR_ACT_GOTO, 50), -EINVAL);
    XT_EXPECT_EQ(t, f.add(100, 0, FR_ACT_GOTO, 100), -EINVAL);
    XT_EXPECT_EQ(t, f.add(100, 0, FR_ACT_GOTO), -EINVAL);
    XT_EXPECT_EQ(t, f.add(100, 1, FR_ACT_TO_TBL, 200), -EINVAL);
    struct {
        u8 dst_len;
        int attr_len; // -1: none
        u8 tos;
    } cases[] = {
        { 33, 4, 0 }, // longer than the address
        { 8, -1, 0 }, // a prefix without its address
        { 8, 2, 0 },  // an address of the wrong size
        { 8, 4, 1 },  // refused by the family
    };
    for (auto &c : cases) {
        fib_rule_hdr h = { .family = XT_RULES_FAMILY, .dst_len = c.dst_len, .tos = c.tos,
                           .action = FR_ACT_TO_TBL };
        rtnl_request r(RTM_NEWRULE, 0, &h, sizeof(h));
        u32 addr = 0x0a000000;
        if (c.attr_len >= 0)
            r.attr(FRA_DST, &addr, (unsigned)c.attr_len);
        XT_EXPECT_EQ(t, f.nl.call(r), -EINVAL);
    }
    // A family nobody registered; a message without the whole body.
    fib_rule_hdr h = { .family = XT_RULES_FAMILY + 1, .action = FR_ACT_TO_TBL };
    rtnl_request other(RTM_NEWRULE, 0, &h, sizeof(h));
    XT_EXPECT_EQ(t, f.nl.call(other), -EAFNOSUPPORT);
    h.family = XT_RULES_FAMILY;
    rtnl_request shortmsg(RTM_NEWRULE, 0, &h, 8);
    XT_EXPECT_EQ(t, f.nl.call(shortmsg), -EINVAL);
    u32 prios[8], flags[8];
    XT_EXPECT_EQ(t, f.dump(prios, flags, 8), 1);
    XT_EXPECT_EQ(t, f.ops->goto_count, 0u);
}

// A rule naming an absent interface is detached until a device of that
// name registers, and detached again when it goes.
static void fib_rules_interface_binding(xtest *t) {
    rules_fixture f;
    XT_ASSERT(t, !IS_ERR(f.ops));
    XT_ASSERT(t, f.add(100, 1, FR_ACT_TO_TBL, 0, "xtrule0") == 0);
    policy_rule *rule = f.nth(0);
    XT_EXPECT_EQ(t, rule->iface_index, -1);
    u32 prios[8], flags[8];
    XT_ASSERT(t, f.dump(prios, flags, 8) == 1);
    XT_EXPECT_EQ(t, flags[0], (u32)FIB_RULE_DEV_DETACHED);
    u32 prio = 0;
    XT_EXPECT_EQ(t, f.lookup(1, &prio), -ESRCH);
    net_device *dev = xt_netdev_create("xtrule0", 1, 1, nullptr);
    XT_ASSERT(t, dev != nullptr);
    XT_EXPECT_EQ(t, rule->iface_index, dev->ifindex);
    XT_ASSERT(t, f.dump(prios, flags, 8) == 1);
    XT_EXPECT_EQ(t, flags[0], 0u);
    flow_key fl = {};
    fl.in_ifindex = dev->ifindex;
    fib_lookup_arg arg = { &prio, nullptr };
    XT_EXPECT_EQ(t, fib_rules_lookup(f.ops, &fl, 0, &arg), 0);
    XT_EXPECT(t, arg.rule == rule);
    XT_EXPECT_EQ(t, atomic_read(&rule->refcount), 2);
    fib_rule_put(arg.rule);
    xt_netdev_destroy(dev);
    XT_EXPECT_EQ(t, rule->iface_index, -1);
}

// A mark without a mask matches that mark exactly; a mask widens it.
static void fib_rules_mark(xtest *t) {
    rules_fixture f;
    XT_ASSERT(t, !IS_ERR(f.ops));
    fib_rule_hdr h = { .family = XT_RULES_FAMILY, .action = FR_ACT_TO_TBL };
    rtnl_request r(RTM_NEWRULE, 0, &h, sizeof(h));
    r.u32_attr(FRA_PRIORITY, 10).u32_attr(FRA_FWMARK, 0x10).u32_attr(FRA_TABLE, 1);
    XT_ASSERT(t, f.nl.call(r) == 0);
    rtnl_request masked(RTM_NEWRULE, 0, &h, sizeof(h));
    masked.u32_attr(FRA_PRIORITY, 20).u32_attr(FRA_FWMARK, 0x100).u32_attr(FRA_FWMASK, 0xf00);
    masked.u32_attr(FRA_TABLE, 1);
    XT_ASSERT(t, f.nl.call(masked) == 0);
    XT_EXPECT_EQ(t, f.nth(0)->fwmark_mask, 0xffffffffu);
    u32 prio = 0;
    struct {
        u32 mark;
        int err;
        u32 prio;
    } cases[] = { { 0x10, 0, 10 }, { 0x11, -ESRCH, 0 }, { 0x0, -ESRCH, 0 }, { 0x1f1, 0, 20 } };
    for (auto &c : cases) {
        prio = 0;
        XT_EXPECT_EQ(t, f.lookup(1, &prio, c.mark), c.err);
        XT_EXPECT_EQ(t, prio, c.prio);
    }
    // Deletion by mark selects the second rule only.
    rtnl_request del(RTM_DELRULE, 0, &h, sizeof(h));
    del.u32_attr(FRA_FWMARK, 0x100);
    XT_EXPECT_EQ(t, f.nl.call(del), 0);
    XT_EXPECT_EQ(t, f.nth(0)->priority, 10u);
    XT_EXPECT(t, f.nth(1) == nullptr);
}

XTEST_SUITE(net_fib_rules, XTEST_CASE(fib_rules_family_registry),
            XTEST_CASE(fib_rules_order_and_dump), XTEST_CASE(fib_rules_goto),
            XTEST_CASE(fib_rules_bad_requests), XTEST_CASE(fib_rules_interface_binding),
            XTEST_CASE(fib_rules_mark));
