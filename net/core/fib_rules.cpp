// Policy-routing rules, family-independent: the per-namespace families,
// the ordered rule list with goto rules and interface binding, the lookup
// walk, the routing-netlink rule messages and the device events that
// bind and detach rules.
#include <asm/keeping_call.h>
#include <net/fib_rules.h>
#include <net/flow.h>
#include <net/net_namespace.h>
#include <net/netdevice.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <xumel/bug.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/lock_guard.h>
#include <xumel/module.h>
#include <xumel/slab.h>
#include <xumel/string.h>

// Keeps a list of address families in each network namespace, each with its own policy-routing
// rules in ascending priority. A family enters through fib_rules_register as a private copy, gets
// its first rules from fib_default_rule_add and is then edited by the netlink handlers, which
// obtain it with a module reference they must drop. Lookups pass the family's callbacks to
// fib_rules_walk. Readers may walk under RCU, so unlinked rules and families are freed only after
// a grace period, while changes rely on RTNL. Device events bind rules to interfaces by name.
static void fib_rule_free_rcu(rcu_head *head) { kfree(container_of(head, policy_rule, rcu)); }

// One processor: the free after the grace period sees the rule as this
// context left it; only the compiler's order is kept. The last reference's
// call keeps every register, so a drop that is not the last needs no
// frame.
extern "C" void fib_rule_put(policy_rule *rule) {
    barrier();
    if (__atomic_add_fetch(&rule->refcount.counter, -1, __ATOMIC_RELAXED) == 0)
        keeping_call(call_rcu, &rule->rcu, fib_rule_free_rcu);
}
EXPORT_KSYM(fib_rule_put);

// Families.

extern "C" fib_rules_family *fib_rules_register(const fib_rules_family *tmpl,
                                                net_namespace *net) {
    // The caller's template stays untouched and can serve several namespaces; the returned copy is
    // the live family.
    fib_rules_family *family = (fib_rules_family *)kmemdup(tmpl, sizeof(*tmpl), GFP_KERNEL);
    if (!family)
        return (fib_rules_family *)ERR_PTR(-ENOMEM);
    INIT_LIST_HEAD(&family->rule_list);
    family->net = net;
    // A family may need more room per rule than a policy_rule, but never less, since rules are
    // allocated by rule_bytes. The callbacks named here are later called without a test; optional
    // ones such as flush_routes are tested at each use.
    if (family->rule_bytes < (int)sizeof(policy_rule) || !family->act_on || !family->matches ||
        !family->configure_rule || !family->same_rule || !family->fill_rule) {
        kfree(family);
        return (fib_rules_family *)ERR_PTR(-EINVAL);
    }
    // The search for a duplicate and the insertion share one hold of the lock, so two
    // registrations of one address family cannot both succeed.
    spin_guard g(&net->rules_mod_lock);
    fib_rules_family *o;
    list_for_each_entry(o, &net->rules_ops, family_link) {
        if (o->addr_family == family->addr_family) {
            kfree(family);
            return (fib_rules_family *)ERR_PTR(-EEXIST);
        }
    }
    // The copy has to be complete by now, because RCU readers can find it as soon as it is linked.
    list_add_tail_rcu(&family->family_link, &net->rules_ops);
    return family;
}
EXPORT_KSYM(fib_rules_register);

// Drops the list's reference on each rule. A rule held elsewhere lives on until that holder puts
// it; the others go after a grace period, so a reader standing on one can still move on.
extern "C" void fib_rules_cleanup_ops(fib_rules_family *family) {
    policy_rule *rule, *tmp;
    list_for_each_entry_safe(rule, tmp, &family->rule_list, rule_link) {
        list_del_rcu(&rule->rule_link);
        fib_rule_put(rule);
    }
}
EXPORT_KSYM(fib_rules_cleanup_ops);

static void fib_rules_family_free_rcu(rcu_head *head) {
    kfree(container_of(head, fib_rules_family, rcu));
}

extern "C" void fib_rules_unregister(fib_rules_family *family) {
    net_namespace *net = family->net;
    {
        // Nothing under this lock may sleep; the puts queue RCU callbacks instead of waiting.
        spin_guard g(&net->rules_mod_lock);
        list_del_rcu(&family->family_link);
        fib_rules_cleanup_ops(family);
    }
    // A reader may have found the family before it was unlinked, so the free waits for a grace
    // period. The caller must not use family after this.
    call_rcu(&family->rcu, fib_rules_family_free_rcu);
}
EXPORT_KSYM(fib_rules_unregister);

extern "C" int fib_default_rule_add(fib_rules_family *family, u32 priority, u32 table,
                                    u32 flags) {
    policy_rule *rule = (policy_rule *)kzalloc((size_t)family->rule_bytes, GFP_KERNEL);
    if (!rule)
        return -ENOMEM;
    // This one reference belongs to the list; a delete or fib_rules_cleanup_ops drops it.
    atomic_set(&rule->refcount, 1);
    rule->rule_action = FR_ACT_TO_TBL;
    rule->priority = priority;
    rule->table_id = table;
    rule->rule_flags = flags;
    rule->net = family->net;
    // Defaults come in ascending priority: no sorting.
    list_add_tail(&rule->rule_link, &family->rule_list);
    return 0;
}
EXPORT_KSYM(fib_default_rule_add);

// Lookup.

extern "C" int fib_rules_lookup(fib_rules_family *family, flow_key *fl, int flags,
                                fib_lookup_arg *arg) {
    return fib_rules_walk(
        family, fl, flags, arg,
        [family](policy_rule *rule, flow_key *key, int f) { return family->matches(rule, key, f) != 0; },
        [family](policy_rule *rule, flow_key *key, int f, fib_lookup_arg *a) {
            return family->act_on(rule, key, f, a);
        });
}
EXPORT_KSYM(fib_rules_lookup);

// Routing netlink.

static fib_rules_family *lookup_rules_ops(net_namespace *net, int family) {
    // The module reference is taken inside the read section, so the family cannot vanish between
    // being found and being held. Each non-null result needs one rules_ops_put.
    rcu_read_lock();
    fib_rules_family *ops;
    list_for_each_entry_rcu(ops, &net->rules_ops, family_link) {
        if (ops->addr_family == family) {
            // A module on its way out refuses the reference, and its family then counts as not
            // found.
            if (!try_module_get(ops->owner_module))
                ops = nullptr;
            rcu_read_unlock();
            return ops;
        }
    }
    rcu_read_unlock();
    return nullptr;
}

static void rules_ops_put(fib_rules_family *ops) { module_put(ops->owner_module); }

static void flush_route_cache(fib_rules_family *ops) {
    if (ops->flush_routes)
        ops->flush_routes(ops);
}

static size_t fib_rule_nlmsg_size(fib_rules_family *ops, policy_rule *rule) {
    // An upper bound: the interface name and five u32 attributes are counted even if the rule
    // leaves some out. An attribute added to fib_rules_nl_fill needs its room added here.
    size_t payload = NLMSG_ALIGN(sizeof(fib_rule_hdr)) + nla_total_size(IFNAMSIZ) +
                     nla_total_size(4) * 5;
    if (ops->extra_payload)
        payload += ops->extra_payload(rule);
    return payload;
}

static int fib_rules_nl_fill(skbuff *skb, policy_rule *rule, u32 pid, u32 seq, int type,
                             int flags, fib_rules_family *ops) {
    nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(fib_rule_hdr), flags);
    if (!nlh)
        return -EMSGSIZE;
    fib_rule_hdr *frh = (fib_rule_hdr *)nlmsg_data(nlh);
    memset(frh, 0, sizeof(*frh));
    frh->family = (u8)ops->addr_family;
    // Only the low 8 bits fit: table 300 shows as 44. FRA_TABLE below carries the full number.
    frh->table = (u8)rule->table_id;
    frh->action = rule->rule_action;
    frh->flags = rule->rule_flags;
    // The unresolved and detached flags are worked out for each message and not stored in
    // rule_flags, so they follow the rule's present state.
    if (rule->rule_action == FR_ACT_GOTO && !rule->goto_rule)
        frh->flags |= FIB_RULE_UNRESOLVED;
    if (rule->iface_name[0]) {
        if (rule->iface_index == -1)
            frh->flags |= FIB_RULE_DEV_DETACHED;
        if (nla_put_string(skb, FRA_IFNAME, rule->iface_name) < 0)
            goto full;
    }
    if (rule->priority && nla_put_u32(skb, FRA_PRIORITY, rule->priority) < 0)
        goto full;
    if (rule->fwmark && nla_put_u32(skb, FRA_FWMARK, rule->fwmark) < 0)
        goto full;
    // Sent when either value is nonzero, so a mark with a zero mask can be told from one with a
    // full mask.
    if ((rule->fwmark_mask || rule->fwmark) && nla_put_u32(skb, FRA_FWMASK, rule->fwmark_mask) < 0)
        goto full;
    if (rule->goto_priority && nla_put_u32(skb, FRA_GOTO, rule->goto_priority) < 0)
        goto full;
    if (nla_put_u32(skb, FRA_TABLE, rule->table_id) < 0)
        goto full;
    if (ops->fill_rule(rule, skb, frh) < 0)
        goto full;
    return nlmsg_end(skb, nlh);
full:
    // Removes the half-written message, so the buffer ends after the last whole one; a dump can
    // then send what did fit.
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

static void fib_rules_notify(policy_rule *rule, fib_rules_family *ops, int type,
                             nlmsghdr *nlh, u32 pid) {
    net_namespace *net = ops->net;
    // Stands if the allocation fails. The listeners then get it as a socket error and know that
    // they missed a change.
    int err = -ENOBUFS;
    skbuff *skb = nlmsg_new(fib_rule_nlmsg_size(ops, rule), GFP_KERNEL);
    if (skb) {
        err = fib_rules_nl_fill(skb, rule, pid, nlh->nlmsg_seq, type, 0, ops);
        if (err >= 0) {
            // The buffer belongs to rtnl_notify from here, so the return must skip kfree_skb.
            rtnl_notify(skb, net, pid, (u32)ops->notify_group, nlh, GFP_KERNEL);
            return;
        }
        // Means that fib_rule_nlmsg_size counted too little for this rule, not that memory ran
        // out.
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
    }
    rtnl_set_sk_err(net, (u32)ops->notify_group, err);
}

// Steps shared by new and delete: the family, the attributes, the prefixes.
static int fib_rules_nl_prepare(skbuff *skb, nlmsghdr *nlh, fib_rules_family **opsp,
                                nlattr **tb) {
    // Has to come before any header field is read; the handlers only compute their frh pointer
    // before calling here.
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(fib_rule_hdr)))
        return -EINVAL;
    fib_rule_hdr *frh = (fib_rule_hdr *)nlmsg_data(nlh);
    fib_rules_family *ops = lookup_rules_ops(sock_net(skb->owner_sock), frh->family);
    if (!ops)
        return -EAFNOSUPPORT;
    int err = nlmsg_parse(nlh, sizeof(*frh), tb, FRA_MAX, ops->attr_policy);
    // A prefix length needs an address of exactly the family's size and cannot exceed its bits:
    // with 4-byte addresses 32 passes and 33 is refused. Length 0 means no prefix and skips the
    // test.
    if (!err && frh->src_len &&
        (!tb[FRA_SRC] || frh->src_len > ops->addr_bytes * 8 || nla_len(tb[FRA_SRC]) != ops->addr_bytes))
        err = -EINVAL;
    if (!err && frh->dst_len &&
        (!tb[FRA_DST] || frh->dst_len > ops->addr_bytes * 8 || nla_len(tb[FRA_DST]) != ops->addr_bytes))
        err = -EINVAL;
    if (err) {
        // On failure the module reference is dropped here; on success it passes to the caller.
        rules_ops_put(ops);
        return err;
    }
    *opsp = ops;
    return 0;
}

extern "C" int fib_rules_nl_new(skbuff *skb, nlmsghdr *nlh, void *attrs) {
    net_namespace *net = sock_net(skb->owner_sock);
    fib_rule_hdr *frh = (fib_rule_hdr *)nlmsg_data(nlh);
    nlattr *tb[FRA_MAX + 1];
    fib_rules_family *ops;
    int err = fib_rules_nl_prepare(skb, nlh, &ops, tb);
    if (err)
        return err;

    policy_rule *rule = (policy_rule *)kzalloc((size_t)ops->rule_bytes, GFP_KERNEL);
    if (!rule) {
        err = -ENOMEM;
        goto out;
    }
    rule->net = net;
    if (tb[FRA_PRIORITY])
        rule->priority = nla_get_u32(tb[FRA_PRIORITY]);
    if (tb[FRA_IFNAME]) {
        // -1 marks a rule that names an interface which is not there now; attach_rules looks for
        // this value when a device registers.
        rule->iface_index = -1;
        nla_strlcpy(rule->iface_name, tb[FRA_IFNAME], IFNAMSIZ);
        net_device *dev = __dev_get_by_name(net, rule->iface_name);
        if (dev)
            rule->iface_index = dev->ifindex;
    }
    if (tb[FRA_FWMARK]) {
        // A nonzero mark alone gets a full mask: 0x10 gives mask 0xffffffff, but with FRA_FWMASK
        // 0xff the mask is 0xff. Mark 0 alone leaves the mask at 0.
        rule->fwmark = nla_get_u32(tb[FRA_FWMARK]);
        if (rule->fwmark)
            rule->fwmark_mask = 0xffffffff;
    }
    if (tb[FRA_FWMASK])
        rule->fwmark_mask = nla_get_u32(tb[FRA_FWMASK]);
    rule->rule_action = frh->action;
    rule->rule_flags = frh->flags;
    rule->table_id = tb[FRA_TABLE] ? nla_get_u32(tb[FRA_TABLE]) : frh->table;
    // Must come before the goto check, which compares against the final priority.
    if (!tb[FRA_PRIORITY] && ops->default_priority)
        rule->priority = ops->default_priority(ops);

    err = -EINVAL;
    if (tb[FRA_GOTO]) {
        if (rule->rule_action != FR_ACT_GOTO)
            goto errout_free;
        rule->goto_priority = nla_get_u32(tb[FRA_GOTO]);
        // Backward jumps could loop.
        if (rule->goto_priority <= rule->priority)
            goto errout_free;
        policy_rule *r;
        // Finding no rule at that priority is not an error: goto_rule stays null and the goto is
        // counted as unresolved below.
        list_for_each_entry(r, &ops->rule_list, rule_link) {
            if (r->priority == rule->goto_priority) {
                rule->goto_rule = r;
                break;
            }
        }
    } else if (rule->rule_action == FR_ACT_GOTO) {
        // A goto needs FRA_GOTO, just as FRA_GOTO is refused on any other action.
        goto errout_free;
    }

    // The rule is not linked yet, so on an error no reader can have seen it and a plain kfree is
    // enough.
    err = ops->configure_rule(rule, skb, frh, tb);
    if (err < 0)
        goto errout_free;

    {
        policy_rule *last = nullptr, *r;
        // Stops at the first higher priority, so equal ones keep their order of arrival. In 10,
        // 20, 20, 30 a new 20 lands before 30; a new 5 leaves last null and goes to the head.
        list_for_each_entry(r, &ops->rule_list, rule_link) {
            if (r->priority > rule->priority)
                break;
            last = r;
        }
        // kzalloc left the count at 0; this makes it 1, the list's reference.
        fib_rule_get(rule);

        if (ops->unresolved_gotos) {
            list_for_each_entry(r, &ops->rule_list, rule_link) {
                if (r->rule_action == FR_ACT_GOTO && r->goto_priority == rule->priority) {
                    BUG_ON(r->goto_rule);
                    rcu_assign_pointer(r->goto_rule, rule);
                    if (--ops->unresolved_gotos == 0)
                        break;
                }
            }
        }
        if (rule->rule_action == FR_ACT_GOTO) {
            ops->goto_count++;
            if (!rule->goto_rule)
                ops->unresolved_gotos++;
        }
        if (last)
            list_add_rcu(&rule->rule_link, &last->rule_link);
        else
            list_add_rcu(&rule->rule_link, &ops->rule_list);
    }
    // Listeners are told and cached routes flushed only once the rule is linked, so that fresh
    // lookups can find it.
    fib_rules_notify(rule, ops, RTM_NEWRULE, nlh, NETLINK_CB(skb)->portid);
    flush_route_cache(ops);
    rules_ops_put(ops);
    return 0;

errout_free:
    kfree(rule);
out:
    rules_ops_put(ops);
    return err;
}
EXPORT_KSYM(fib_rules_nl_new);

// Whether a delete request's selectors all describe the rule.
static bool fib_rule_selected(policy_rule *rule, fib_rules_family *ops, fib_rule_hdr *frh,
                              nlattr **tb) {
    if (frh->action && frh->action != rule->rule_action)
        return false;
    // Table 0 in the header matches any table, and FRA_TABLE is then not consulted. Otherwise the
    // attribute wins, as it holds the full number.
    if (frh->table && (tb[FRA_TABLE] ? nla_get_u32(tb[FRA_TABLE]) : frh->table) != rule->table_id)
        return false;
    if (tb[FRA_PRIORITY] && rule->priority != nla_get_u32(tb[FRA_PRIORITY]))
        return false;
    if (tb[FRA_IFNAME] && nla_strcmp(tb[FRA_IFNAME], rule->iface_name))
        return false;
    if (tb[FRA_FWMARK] && rule->fwmark != nla_get_u32(tb[FRA_FWMARK]))
        return false;
    if (tb[FRA_FWMASK] && rule->fwmark_mask != nla_get_u32(tb[FRA_FWMASK]))
        return false;
    return ops->same_rule(rule, frh, tb) != 0;
}

extern "C" int fib_rules_nl_delete(skbuff *skb, nlmsghdr *nlh, void *attrs) {
    fib_rule_hdr *frh = (fib_rule_hdr *)nlmsg_data(nlh);
    nlattr *tb[FRA_MAX + 1];
    fib_rules_family *ops;
    int err = fib_rules_nl_prepare(skb, nlh, &ops, tb);
    if (err)
        return err;
    err = -ENOENT;
    policy_rule *rule;
    list_for_each_entry(rule, &ops->rule_list, rule_link) {
        if (!fib_rule_selected(rule, ops, frh, tb))
            continue;
        // Only the first rule that fits is considered, so a permanent one ends the search even if
        // a later rule would fit too.
        if (rule->rule_flags & FIB_RULE_PERMANENT) {
            err = -EPERM;
            break;
        }
        list_del_rcu(&rule->rule_link);
        if (rule->rule_action == FR_ACT_GOTO)
            ops->goto_count--;
        // Gotos aimed at the removed rule stay in the list without a target. Their pointers must
        // be cleared before the grace period, so that no reader can reach the rule after it.
        if (ops->goto_count > 0) {
            policy_rule *r;
            list_for_each_entry(r, &ops->rule_list, rule_link) {
                if (r->goto_rule == rule) {
                    rcu_assign_pointer(r->goto_rule, (policy_rule *)nullptr);
                    ops->unresolved_gotos++;
                }
            }
        }
        // Sleeps until no reader can still be on the rule, so the handler must run where sleeping
        // is allowed.
        synchronize_rcu();
        fib_rules_notify(rule, ops, RTM_DELRULE, nlh, NETLINK_CB(skb)->portid);
        // Comes after the notification, which still reads the rule.
        fib_rule_put(rule);
        flush_route_cache(ops);
        err = 0;
        break;
    }
    rules_ops_put(ops);
    return err;
}
EXPORT_KSYM(fib_rules_nl_delete);

// Dumps one family from the rule index in args[1]; 1 when the buffer filled.
static int dump_rules(skbuff *skb, netlink_dump_state *cb, fib_rules_family *ops) {
    // Counts from the head on each call and skips what earlier buffers carried. If rule 25 does
    // not fit, args[1] becomes 25 and the next call starts with it. Both exits use up the caller's
    // module reference.
    int idx = 0;
    policy_rule *rule;
    list_for_each_entry(rule, &ops->rule_list, rule_link) {
        if (idx >= cb->args[1] &&
            fib_rules_nl_fill(skb, rule, NETLINK_CB(cb->skb)->portid, cb->nlh->nlmsg_seq,
                              RTM_NEWRULE, NLM_F_MULTI, ops) < 0) {
            cb->args[1] = idx;
            rules_ops_put(ops);
            return 1;
        }
        idx++;
    }
    cb->args[1] = idx;
    rules_ops_put(ops);
    return 0;
}

extern "C" int fib_rules_nl_dump(skbuff *skb, netlink_dump_state *cb) {
    net_namespace *net = sock_net(skb->owner_sock);
    // The first payload byte is the address family; a request without a payload, or with 0 there,
    // asks for all families.
    int family = cb->nlh->nlmsg_len > (u32)NLMSG_HDRLEN ? ((u8 *)nlmsg_data(cb->nlh))[0] : 0;
    if (family) {
        fib_rules_family *ops = lookup_rules_ops(net, family);
        if (!ops)
            return -EAFNOSUPPORT;
        dump_rules(skb, cb, ops);
        return (int)skb->len;
    }
    int idx = 0;
    rcu_read_lock();
    fib_rules_family *ops;
    list_for_each_entry_rcu(ops, &net->rules_ops, family_link) {
        // args[0] is the number of families already passed. Skipped ones count as well, so that
        // positions agree between calls.
        if (idx < cb->args[0] || !try_module_get(ops->owner_module)) {
            idx++;
            continue;
        }
        // With a full buffer idx is not advanced, so the next call returns to this family, and
        // args[1] tells where to go on inside it.
        if (dump_rules(skb, cb, ops))
            break;
        cb->args[1] = 0;
        idx++;
    }
    rcu_read_unlock();
    cb->args[0] = idx;
    return (int)skb->len;
}
EXPORT_KSYM(fib_rules_nl_dump);

// Devices.

static void attach_rules(list_head *rules, net_device *dev) {
    policy_rule *rule;
    // Only rules waiting at -1 are bound, so a rule that already has an index keeps it.
    list_for_each_entry(rule, rules, rule_link)
        if (rule->iface_index == -1 && !strcmp(dev->name, rule->iface_name))
            rule->iface_index = dev->ifindex;
}

static void detach_rules(list_head *rules, net_device *dev) {
    policy_rule *rule;
    // The name stays in the rule, so a device that later registers under it is bound again.
    list_for_each_entry(rule, rules, rule_link)
        if (rule->iface_index == dev->ifindex)
            rule->iface_index = -1;
}

static int fib_rules_on_device(notifier_entry *self, unsigned long event, void *ptr) {
    net_device *dev = (net_device *)ptr;
    net_namespace *net = dev_net(dev);
    // The walks below use no RCU and write iface_index, so RTNL has to keep the rules still;
    // rtnetlink requests change them under the same lock.
    ASSERT_RTNL();
    fib_rules_family *ops;
    if (event == NETDEV_REGISTER) {
        list_for_each_entry(ops, &net->rules_ops, family_link)
            attach_rules(&ops->rule_list, dev);
    } else if (event == NETDEV_UNREGISTER) {
        list_for_each_entry(ops, &net->rules_ops, family_link)
            detach_rules(&ops->rule_list, dev);
    }
    return NOTIFY_DONE;
}

static notifier_entry fib_rules_notifier = { .notifier_call = fib_rules_on_device };

static int fib_rules_net_init(net_namespace *net) {
    INIT_LIST_HEAD(&net->rules_ops);
    __raw_spin_lock_init(&net->rules_mod_lock, "&(&net->rules_mod_lock)->rlock", nullptr);
    return 0;
}

static pernet_ops fib_rules_net_ops = { .init = fib_rules_net_init };

static int __init fib_rules_setup(void) {
    // Registered for AF_UNSPEC, these handlers serve families that have none of their own and read
    // the real family from the message.
    rtnl_register(AF_UNSPEC, RTM_NEWRULE, fib_rules_nl_new, nullptr);
    rtnl_register(AF_UNSPEC, RTM_DELRULE, fib_rules_nl_delete, nullptr);
    rtnl_register(AF_UNSPEC, RTM_GETRULE, nullptr, fib_rules_nl_dump);
    // The family lists must exist before a device event can walk them, so the namespace setup
    // comes before the notifier.
    int err = register_pernet_subsys(&fib_rules_net_ops);
    if (err < 0)
        goto fail;
    err = register_netdevice_notifier(&fib_rules_notifier);
    if (err < 0)
        goto fail_unregister;
    return 0;
fail_unregister:
    unregister_pernet_subsys(&fib_rules_net_ops);
fail:
    rtnl_unregister(AF_UNSPEC, RTM_NEWRULE);
    rtnl_unregister(AF_UNSPEC, RTM_DELRULE);
    rtnl_unregister(AF_UNSPEC, RTM_GETRULE);
    return err;
}
subsys_initcall(fib_rules_setup);
