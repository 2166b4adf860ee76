// Policy-routing rules: the per-namespace families of rules, the ordered
// rule list with goto rules and interface binding, the lookup walk and
// the routing-netlink rule messages (net/core/fib_rules.cpp).
#pragma once

#include <xumel/atomic.h>
#include <xumel/errno.h>
#include <xumel/list.h>
#include <xumel/rcupdate.h>
#include <xumel/types.h>
#include <net/flow.h>
#include <net/netdevice.h>

struct module;
struct net_namespace;
struct nla_policy;
struct nlattr;
struct nlmsghdr;
struct skbuff;
struct fib_rule_hdr;
struct netlink_dump_state;

// rule_action values the framework handles itself; others are the family's.
enum : u8 {
    FR_ACT_TO_TBL = 1,
    FR_ACT_GOTO = 2,
    FR_ACT_NOP = 3,
};

// rule_flags.
enum : u32 {
    FIB_RULE_PERMANENT = 0x1,
    FIB_RULE_INVERT = 0x2,
    FIB_RULE_UNRESOLVED = 0x4,
    FIB_RULE_DEV_DETACHED = 0x8,
};

// The common part of a rule; the family's fields follow.
struct policy_rule {
    list_head rule_link;
    atomic_t refcount;
    s32 iface_index; // 0 any, -1 bound to a name with no device
    char iface_name[IFNAMSIZ];
    u32 fwmark;
    u32 fwmark_mask;
    u32 priority;
    u32 rule_flags;
    u32 table_id;
    u8 rule_action;
    u32 goto_priority;
    policy_rule *goto_rule;
    rcu_head rcu;
    net_namespace *net;
};

// What a lookup hands the family and gets back: the rule that answered
// (referenced) and the family's result.
struct fib_lookup_arg {
    void *result;
    policy_rule *rule;
};

struct fib_rules_family {
    int addr_family;
    list_head family_link;
    int rule_bytes;
    int addr_bytes;
    u32 unresolved_gotos;
    u32 goto_count;
    int (*act_on)(policy_rule *rule, flow_key *fl, int flags, fib_lookup_arg *arg);
    int (*matches)(policy_rule *rule, flow_key *fl, int flags);
    int (*configure_rule)(policy_rule *rule, skbuff *skb, fib_rule_hdr *frh, nlattr **tb);
    int (*same_rule)(policy_rule *rule, fib_rule_hdr *frh, nlattr **tb);
    int (*fill_rule)(policy_rule *rule, skbuff *skb, fib_rule_hdr *frh);
    u32 (*default_priority)(fib_rules_family *family);
    size_t (*extra_payload)(policy_rule *rule);
    void (*flush_routes)(fib_rules_family *family);
    int notify_group;
    const nla_policy *attr_policy;
    list_head rule_list;
    module *owner_module;
    net_namespace *net;
    rcu_head rcu;
};

// The highest rule attribute type.
#define FRA_MAX 18

extern "C" {
fib_rules_family *fib_rules_register(const fib_rules_family *tmpl, net_namespace *net);
void fib_rules_unregister(fib_rules_family *family);
void fib_rules_cleanup_ops(fib_rules_family *family);
[[nodiscard]] int fib_default_rule_add(fib_rules_family *family, u32 priority, u32 table,
                                       u32 flags);
int fib_rules_lookup(fib_rules_family *family, flow_key *fl, int flags, fib_lookup_arg *arg);
void fib_rule_put(policy_rule *rule);
// Routing-netlink handlers of rule messages 32, 33 and 34.
int fib_rules_nl_new(skbuff *skb, nlmsghdr *nlh, void *attrs);
int fib_rules_nl_delete(skbuff *skb, nlmsghdr *nlh, void *attrs);
int fib_rules_nl_dump(skbuff *skb, netlink_dump_state *cb);
}

// A reference taken publishes nothing: the increment needs no barrier.
static inline void fib_rule_get(policy_rule *rule) {
    __atomic_fetch_add(&rule->refcount.counter, 1, __ATOMIC_RELAXED);
}

// The walk of fib_rules_lookup with the family's match and action given as
// callables, so that a family calling it for itself has them in line. A
// rule bound to a device or a mark that the flow lacks does not match; the
// invert flag turns the answer round; a matching goto moves on to its
// target, a no-op rule is passed, and an action answering -EAGAIN lets the
// walk go on. The rule that answered is referenced in arg->rule.
template <typename Match, typename Act>
static __always_inline int fib_rules_walk(fib_rules_family *family, flow_key *fl, int flags,
                                          fib_lookup_arg *arg, Match matches, Act act_on) {
    int err = -ESRCH;
    rcu_read_lock();
    list_head *head = &family->rule_list;
    // One cursor: a resolved goto moves it to its target, which is matched
    // next, and the walk goes on from there.
    for (list_head *p = rcu_dereference(head->next); p != head;) {
        policy_rule *rule = container_of(p, policy_rule, rule_link);
        bool hit = false;
        if ((!rule->iface_index || rule->iface_index == fl->in_ifindex) &&
            !((rule->fwmark ^ fl->fw_mark) & rule->fwmark_mask))
            hit = matches(rule, fl, flags);
        if (rule->rule_flags & FIB_RULE_INVERT)
            hit = !hit;
        if (hit) {
            if (rule->rule_action == FR_ACT_GOTO) {
                policy_rule *target = rcu_dereference(rule->goto_rule);
                if (target) {
                    p = &target->rule_link;
                    continue;
                }
            } else if (rule->rule_action != FR_ACT_NOP) {
                int answer = act_on(rule, fl, flags, arg);
                if (answer != -EAGAIN) {
                    fib_rule_get(rule);
                    arg->rule = rule;
                    err = answer;
                    break;
                }
            }
        }
        p = rcu_dereference(p->next);
    }
    rcu_read_unlock();
    return err;
}
