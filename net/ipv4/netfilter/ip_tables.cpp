// The IPv4 rule-table engine: a blob of rules checked into a table's rule
// set (offsets, chains, matches and targets), the walk of a packet through
// the chain of its hook with counters and ACL lines, the standard and
// "ERROR" targets and the "icmp" match, and the socket options through
// which the administrator loads, reads and counts a table's rules.
#include "ipv4_nf_internal.h"
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/netdevice.h>
#include <net/netfilter/ip_tables.h>
#include <net/netfilter/nf_header.h>
#include <net/skbuff.h>
#include <net/sock.h>
#include <net/utils.h>
#include <xumel/bitops.h>
#include <xumel/capability.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/kmod.h>
#include <xumel/module.h>
#include <xumel/printk.h>
#include <xumel/slab.h>
#include <xumel/softirq.h>
#include <xumel/string.h>
#include <xumel/uaccess.h>
#include <xumel/vmalloc.h>

// Marks a rule on the path being followed while chains are marked.
#define IPT_PATH_BIT (1u << NF_INET_NUMHOOKS)
// Standard values below this are no verdict.
#define IPT_VERDICT_MIN (-(int)NF_STOP - 1)

static inline ipt_rule *rule_at(void *base, unsigned off) { return (ipt_rule *)((u8 *)base + off); }
static inline ipt_rule *next_rule(const ipt_rule *e) {
    return (ipt_rule *)((u8 *)e + e->rule_len);
}
static inline ipt_elem_record *target_of(const ipt_rule *e) {
    return (ipt_elem_record *)((u8 *)e + e->target_pos);
}
// In a checked record, bytes 4 to 7 hold the definition.
static inline xt_match_def *&match_def(ipt_elem_record *r) { return *(xt_match_def **)((u8 *)r + 4); }
static inline xt_target_def *&target_def(ipt_elem_record *r) {
    return *(xt_target_def **)((u8 *)r + 4);
}
static inline int std_verdict(const ipt_elem_record *t) { return *(const int *)(t + 1); }
static inline bool is_standard(const ipt_elem_record *t) { return t->name[0] == '\0'; }

static bool unconditional(const ipt_rule_ip *ip) {
    const u32 *w = (const u32 *)ip;
    for (unsigned i = 0; i < sizeof(*ip) / 4; i++)
        if (w[i])
            return false;
    return true;
}

static inline u32 load32(const void *p) {
    u32 v;
    __builtin_memcpy(&v, p, 4);
    return v;
}

// Bytes of a device name that differ where the mask is set.
__attribute__((always_inline)) static inline u32 iface_differs(const char *dev, const char *want, const unsigned char *mask) {
    u32 d = 0;
    for (unsigned i = 0; i < IFNAMSIZ; i += 4)
        d |= (load32(dev + i) ^ load32(want + i)) & load32(mask + i);
    return d;
}

#define INV(cond, flag) ((cond) ^ !!(ipinfo->invflags & (flag)))

// The addresses first, word-wide; the rest only for rules that pass them.
static inline bool ip_selected(__be32 saddr, __be32 daddr, u8 protocol, const char *indev,
                               const char *outdev, const ipt_rule_ip *ipinfo,
                               const int *fragoff) {
    u32 sdiff = (saddr & ipinfo->src_mask) ^ ipinfo->src;
    u32 ddiff = (daddr & ipinfo->dst_mask) ^ ipinfo->dst;
    if (likely(!ipinfo->invflags)) {
        if (sdiff | ddiff)
            return false;
    } else if (INV(sdiff != 0, IPT_INV_SRCIP) || INV(ddiff != 0, IPT_INV_DSTIP)) {
        return false;
    }
    if (INV(iface_differs(indev, ipinfo->in_iface, ipinfo->in_iface_mask) != 0, IPT_INV_VIA_IN) ||
        INV(iface_differs(outdev, ipinfo->out_iface, ipinfo->out_iface_mask) != 0,
            IPT_INV_VIA_OUT))
        return false;
    if (ipinfo->proto && INV(protocol != ipinfo->proto, IPT_INV_PROTO))
        return false;
    if (INV((ipinfo->flags & IPT_F_FRAG) && !*fragoff, IPT_INV_FRAG))
        return false;
    return true;
}

static inline bool matches_hold(const skbuff *skb, ipt_rule *e, xt_match_args *par) {
    for (unsigned off = sizeof(ipt_rule); off < e->target_pos;) {
        ipt_elem_record *m = (ipt_elem_record *)((u8 *)e + off);
        par->match = match_def(m);
        par->matchinfo = m + 1;
        if (!par->match->match(skb, par))
            return false;
        off += m->size;
    }
    return true;
}

static void acl_line(const char *what, const iphdr *ip) {
    if (!net_ratelimit())
        return;
    const u8 *s = (const u8 *)&ip->saddr, *d = (const u8 *)&ip->daddr;
    printk("ACL %s  %u.%u.%u.%u --> %u.%u.%u.%u\n", what, s[0], s[1], s[2], s[3], d[0], d[1],
           d[2], d[3]);
}

static const char *const ipt_hook_names[NF_INET_NUMHOOKS] = {
    "PREROUTING", "INPUT", "FORWARD", "OUTPUT", "POSTROUTING",
};

// A traced packet's rule by chain and position, through the bound logger.
static void __attribute__((noinline))
trace_packet(const skbuff *skb, unsigned hook, const net_device *in, const net_device *out,
             const char *tablename, const xt_rule_set *rules, const ipt_rule *e) {
    static const nf_loginfo trace_loginfo = { .type = NF_LOG_TYPE_LOG, .level = 4,
                                              .logflags = 0x0f };
    u8 *base = (u8 *)rules->entries;
    const char *chain = ipt_hook_names[hook], *kind = "rule";
    unsigned num = 0;
    for (unsigned off = rules->hook_entry[hook]; off < rules->size;) {
        const ipt_rule *s = rule_at(base, off);
        ipt_elem_record *t = target_of(s);
        if (!strcmp(target_def(t)->name, "ERROR")) {
            chain = (const char *)(t + 1);
            num = 0;
        } else if (s == e) {
            num++;
            if (s->target_pos == sizeof(ipt_rule) && is_standard(t) && std_verdict(t) < 0 &&
                unconditional(&s->ip))
                kind = chain == ipt_hook_names[hook] ? "policy" : "return";
            break;
        } else {
            num++;
        }
        off += s->rule_len;
    }
    nf_log_packet(AF_INET, hook, skb, in, out, &trace_loginfo, "TRACE: %s:%s:%s:%u ", tablename,
                  chain, kind, num);
}

extern "C" unsigned ipt_do_table(skbuff *skb, unsigned hook, const net_device *in,
                                 const net_device *out, xt_table_def *table) {
    static const char nulldev[IFNAMSIZ] __attribute__((aligned(4))) = {};
    const iphdr *ip = ip_hdr(skb);
    bool hotdrop = false;
    unsigned verdict = NF_DROP;
    const char *indev = in ? in->name : nulldev;
    const char *outdev = out ? out->name : nulldev;
    xt_match_args mpar = {
        .in = in,
        .out = out,
        .fragoff = ntohs(ip->frag_off) & IP_OFFSET,
        .thoff = skb_network_offset(skb) + ip_hdr_bytes(ip),
        .hooknum = hook,
        .family = AF_INET,
        .hotdrop = &hotdrop,
    };
    xt_target_args tpar = { .in = in, .out = out, .hooknum = hook, .family = AF_INET };

    xt_walk_lock_bh();
    const xt_rule_set *rules = table->rules;
    u8 *base = (u8 *)rules->entries;
    ipt_rule *e = rule_at(base, rules->hook_entry[hook]);
    ipt_rule *back = rule_at(base, rules->underflow[hook]);
    __be32 saddr = ip->saddr, daddr = ip->daddr;
    u8 protocol = ip->protocol;
    for (;;) {
        if (!ip_selected(saddr, daddr, protocol, indev, outdev, &e->ip, &mpar.fragoff)) {
            e = next_rule(e);
            continue;
        }
        if (!matches_hold(skb, e, &mpar)) {
            if (hotdrop)
                break;
            e = next_rule(e);
            continue;
        }
        e->counters.pcnt++;
        e->counters.bcnt += ntohs(ip->tot_len);
        if (unlikely(skb->trace_flag))
            trace_packet(skb, hook, in, out, table->name, rules, e);
        ipt_elem_record *t = target_of(e);
        const xt_target_def *def = target_def(t);
        if (def->target) {
            tpar.target = def;
            tpar.targinfo = t + 1;
            verdict = def->target(skb, &tpar);
            if (verdict != XT_CONTINUE || hotdrop)
                break;
            // The target may have changed the packet.
            ip = ip_hdr(skb);
            saddr = ip->saddr;
            daddr = ip->daddr;
            protocol = ip->protocol;
            e = next_rule(e);
            continue;
        }
        if (hotdrop)
            break;
        int v = std_verdict(t);
        if (v == IPT_VERDICT_DROP) {
            if (e->acl_log)
                acl_line("DENIED", ip);
            verdict = NF_DROP;
            break;
        }
        if (e->acl_log)
            acl_line("PERMIT", ip);
        if (v < 0) {
            if (v != IPT_VERDICT_RETURN) {
                verdict = (unsigned)(-v - 1);
                break;
            }
            e = back;
            back = rule_at(base, back->back_link);
            continue;
        }
        ipt_rule *next = next_rule(e);
        if (base + v != (u8 *)next && !(e->ip.flags & IPT_F_GOTO)) {
            // The rule after the jump is where its chain returns to.
            next->back_link = (unsigned)((u8 *)back - base);
            back = next;
        }
        e = rule_at(base, (unsigned)v);
    }
    xt_walk_unlock_bh();
    return hotdrop ? NF_DROP : verdict;
}
EXPORT_KSYM(ipt_do_table);

// The rules of one hook: which reach each rule (back_link bits), loops
// refused. The packet count is the back pointer of the depth-first walk.
static int mark_chains(const xt_rule_set *newinfo, void *entry0, unsigned valid_hooks,
                       const unsigned long *starts) {
    for (unsigned hook = 0; hook < NF_INET_NUMHOOKS; hook++) {
        if (!(valid_hooks & (1u << hook)))
            continue;
        unsigned pos = newinfo->hook_entry[hook];
        ipt_rule *e = rule_at(entry0, pos);
        e->counters.pcnt = pos;
        for (;;) {
            const ipt_elem_record *t = target_of(e);
            bool std = is_standard(t);
            int v = std ? std_verdict(t) : 0;
            unsigned visited = e->back_link & (1u << hook);
            if (e->back_link & IPT_PATH_BIT) {
                printk("iptables: loop hook %u pos %u %08X.\n", hook, pos, e->back_link);
                return -ELOOP;
            }
            e->back_link |= (1u << hook) | IPT_PATH_BIT;
            if (std && v < IPT_VERDICT_MIN)
                return -ELOOP;
            unsigned newpos;
            if ((e->target_pos == sizeof(ipt_rule) && std && v < 0 && unconditional(&e->ip)) ||
                visited) {
                // Back to the last jump whose next rule is still to follow.
                unsigned oldpos;
                do {
                    e->back_link ^= IPT_PATH_BIT;
                    oldpos = pos;
                    pos = (unsigned)e->counters.pcnt;
                    e->counters.pcnt = 0;
                    if (pos == oldpos)
                        goto next_hook;
                    e = rule_at(entry0, pos);
                } while (oldpos == pos + e->rule_len);
                newpos = pos + e->rule_len;
            } else if (std && v >= 0) {
                if ((unsigned)v > newinfo->size - sizeof(ipt_rule))
                    return -ELOOP;
                // Only the start of a rule can be jumped to.
                if (v % 8 || !test_bit((unsigned)v / 8, starts))
                    return -EINVAL;
                newpos = (unsigned)v;
            } else {
                newpos = pos + e->rule_len;
            }
            // Falling off the last rule would leave the blob.
            if (newpos >= newinfo->size)
                return -EINVAL;
            e = rule_at(entry0, newpos);
            e->counters.pcnt = pos;
            pos = newpos;
        }
    next_hook:;
    }
    return 0;
}

static bool underflow_ok(const ipt_rule *e) {
    if (!unconditional(&e->ip))
        return false;
    const ipt_elem_record *t = target_of(e);
    if (!is_standard(t))
        return false;
    int v = std_verdict(t);
    return v == IPT_VERDICT_DROP || v == IPT_VERDICT_ACCEPT;
}

// The rule at off lies whole in the blob with its target inside it; the
// hooks whose chains start or end there are recorded.
static int check_rule_bounds(void *entry0, unsigned off, unsigned size, unsigned valid_hooks,
                             const unsigned *hook_entries, const unsigned *underflows,
                             xt_rule_set *newinfo) {
    if (off % 8 || off + sizeof(ipt_rule) >= size)
        return -EINVAL;
    ipt_rule *e = rule_at(entry0, off);
    if (e->rule_len < sizeof(ipt_rule) + sizeof(ipt_elem_record) || e->rule_len > size - off)
        return -EINVAL;
    if (e->target_pos < sizeof(ipt_rule) ||
        e->target_pos + sizeof(ipt_elem_record) > e->rule_len)
        return -EINVAL;
    const ipt_elem_record *t = target_of(e);
    if (t->size < sizeof(ipt_elem_record) || e->target_pos + t->size > e->rule_len)
        return -EINVAL;
    // Chain marking reads the verdict.
    if (is_standard(t) && t->size < sizeof(ipt_elem_record) + sizeof(int))
        return -EINVAL;
    for (unsigned h = 0; h < NF_INET_NUMHOOKS; h++) {
        if (!(valid_hooks & (1u << h)))
            continue;
        if (off == hook_entries[h])
            newinfo->hook_entry[h] = off;
        if (off == underflows[h]) {
            if (!underflow_ok(e)) {
                printk(KERN_ERR "ip_tables: Underflows must be unconditional and use the "
                                "STANDARD target with ACCEPT/DROP\n");
                return -EINVAL;
            }
            newinfo->underflow[h] = off;
        }
    }
    e->back_link = 0;
    memset(&e->counters, 0, sizeof(e->counters));
    return 0;
}

static void release_match(ipt_elem_record *m, net_namespace *net) {
    xt_match_def *d = match_def(m);
    if (d->destroy) {
        xt_destroy_args par = { .net = net, .match = d, .data = m + 1, .family = AF_INET };
        d->destroy(&par);
    }
    module_put(d->me);
}

static void release_matches(ipt_rule *e, unsigned end, net_namespace *net) {
    for (unsigned off = sizeof(ipt_rule); off < end;) {
        ipt_elem_record *m = (ipt_elem_record *)((u8 *)e + off);
        off += m->size;
        release_match(m, net);
    }
}

extern "C" void ipt_release_rule(ipt_rule *e, net_namespace *net) {
    release_matches(e, e->target_pos, net);
    ipt_elem_record *t = target_of(e);
    xt_target_def *d = target_def(t);
    if (d->destroy) {
        xt_destroy_args par = { .net = net, .target = d, .data = t + 1, .family = AF_INET };
        d->destroy(&par);
    }
    module_put(d->me);
}
EXPORT_KSYM(ipt_release_rule);

static void record_name(char *out, const ipt_elem_record *r) {
    memcpy(out, r->name, XT_FUNCTION_MAXNAMELEN);
    out[XT_FUNCTION_MAXNAMELEN - 1] = '\0';
}

template <typename D> static D *lookup_def(D *(*find)(u8, const char *, u8), const ipt_elem_record *r,
                                           int *err) {
    char name[XT_FUNCTION_MAXNAMELEN];
    record_name(name, r);
    D *d = find(AF_INET, name, r->revision);
    if (!d) {
        request_module("ipt_%s", name);
        d = find(AF_INET, name, r->revision);
    }
    if (!d)
        *err = -ENOENT;
    else if (IS_ERR(d))
        *err = (int)PTR_ERR(d);
    else
        return d;
    return nullptr;
}

// Every match and the target found and checked; nothing held on failure.
static int check_rule(ipt_rule *e, net_namespace *net, const char *name) {
    if ((e->ip.flags & ~IPT_F_MASK) || (e->ip.invflags & ~IPT_INV_MASK))
        return -EINVAL;
    ipt_elem_record *t = target_of(e);
    if (e->target_pos + sizeof(ipt_elem_record) > e->rule_len ||
        e->target_pos + t->size > e->rule_len)
        return -EINVAL;
    xt_match_check_args mpar = {
        .net = net, .table = name, .entryinfo = e, .hook_mask = e->back_link, .family = AF_INET
    };
    bool inv_proto = e->ip.invflags & IPT_INV_PROTO;
    int err = 0;
    unsigned off = sizeof(ipt_rule);
    while (off < e->target_pos) {
        ipt_elem_record *m = (ipt_elem_record *)((u8 *)e + off);
        if (e->target_pos - off < sizeof(ipt_elem_record) || m->size < sizeof(ipt_elem_record) ||
            m->size > e->target_pos - off) {
            err = -EINVAL;
            goto release;
        }
        xt_match_def *d = lookup_def(xt_find_match, m, &err);
        if (!d)
            goto release;
        match_def(m) = d;
        mpar.match = d;
        mpar.matchinfo = m + 1;
        err = xt_check_match(&mpar, m->size - sizeof(ipt_elem_record), e->ip.proto, inv_proto);
        if (err) {
            module_put(d->me);
            goto release;
        }
        off += m->size;
    }
    {
        xt_target_def *d = lookup_def(xt_find_target, t, &err);
        if (!d)
            goto release;
        target_def(t) = d;
        xt_target_check_args tpar = { .table = name,
                                      .entryinfo = e,
                                      .target = d,
                                      .targinfo = t + 1,
                                      .hook_mask = e->back_link,
                                      .family = AF_INET };
        err = xt_check_target(&tpar, t->size - sizeof(ipt_elem_record), e->ip.proto, inv_proto);
        if (err) {
            module_put(d->me);
            goto release;
        }
    }
    return 0;
release:
    release_matches(e, off, net);
    return err;
}

extern "C" int ipt_translate_rules(net_namespace *net, const char *name, unsigned valid_hooks,
                                   xt_rule_set *newinfo, void *entry0, unsigned size,
                                   unsigned number, const unsigned *hook_entries,
                                   const unsigned *underflows) {
    newinfo->size = size;
    newinfo->number = number;
    for (unsigned h = 0; h < NF_INET_NUMHOOKS; h++) {
        newinfo->hook_entry[h] = 0xFFFFFFFF;
        newinfo->underflow[h] = 0xFFFFFFFF;
    }
    // One bit per 8 bytes: where rules start.
    unsigned long *starts =
        (unsigned long *)kzalloc(BITS_TO_LONGS(size / 8 + 1) * sizeof(long), GFP_KERNEL);
    if (!starts)
        return -ENOMEM;
    int err = 0;
    unsigned count = 0, off = 0;
    while (off < size) {
        err = check_rule_bounds(entry0, off, size, valid_hooks, hook_entries, underflows, newinfo);
        if (err)
            goto out;
        set_bit(off / 8, starts);
        count++;
        off += rule_at(entry0, off)->rule_len;
    }
    err = -EINVAL;
    if (count != number)
        goto out;
    for (unsigned h = 0; h < NF_INET_NUMHOOKS; h++)
        if ((valid_hooks & (1u << h)) &&
            (newinfo->hook_entry[h] == 0xFFFFFFFF || newinfo->underflow[h] == 0xFFFFFFFF))
            goto out;
    err = mark_chains(newinfo, entry0, valid_hooks, starts);
    if (err)
        goto out;
    for (off = 0; off < size; off += rule_at(entry0, off)->rule_len) {
        err = check_rule(rule_at(entry0, off), net, name);
        if (err) {
            for (unsigned done = 0; done < off; done += rule_at(entry0, done)->rule_len)
                ipt_release_rule(rule_at(entry0, done), net);
            break;
        }
    }
out:
    kfree(starts);
    return err;
}
EXPORT_KSYM(ipt_translate_rules);

extern "C" void ipt_read_counters(const xt_rule_set *t, ipt_rule_counters *counters) {
    local_bh_disable();
    unsigned i = 0;
    for (unsigned off = 0; off < t->size; off += rule_at(t->entries, off)->rule_len, i++) {
        const ipt_rule *e = rule_at(t->entries, off);
        counters[i].pcnt = e->counters.pcnt;
        counters[i].bcnt = e->counters.bcnt;
    }
    local_bh_enable();
}
EXPORT_KSYM(ipt_read_counters);

static void release_rules(xt_rule_set *rules, net_namespace *net) {
    for (unsigned off = 0; off < rules->size; off += rule_at(rules->entries, off)->rule_len)
        ipt_release_rule(rule_at(rules->entries, off), net);
}

extern "C" xt_table_def *ipt_register_table(net_namespace *net, const xt_table_def *table,
                                            const ipt_replace_request *repl) {
    xt_rule_set bootstrap = {};
    xt_rule_set *newinfo = xt_alloc_table_info(repl->size);
    if (!newinfo)
        return (xt_table_def *)ERR_PTR(-ENOMEM);
    memcpy(newinfo->entries, repl + 1, repl->size);
    int err = ipt_translate_rules(net, table->name, table->valid_hooks, newinfo, newinfo->entries,
                                  repl->size, repl->num_rules, repl->hook_entry, repl->underflow);
    if (err) {
        xt_free_table_info(newinfo);
        return (xt_table_def *)ERR_PTR(err);
    }
    xt_table_def *t = xt_register_table(net, table, &bootstrap, newinfo);
    if (IS_ERR(t)) {
        release_rules(newinfo, net);
        xt_free_table_info(newinfo);
    }
    return t;
}
EXPORT_KSYM(ipt_register_table);

extern "C" void ipt_unregister_table(net_namespace *net, xt_table_def *table) {
    module *owner = table->me;
    xt_rule_set *rules = xt_unregister_table(table);
    release_rules(rules, net);
    if (rules->number > rules->initial_entries)
        module_put(owner);
    xt_free_table_info(rules);
}
EXPORT_KSYM(ipt_unregister_table);

extern "C" ipt_replace_request *ipt_alloc_initial_table(const xt_table_def *info) {
    unsigned hooks = info->valid_hooks & ((1u << NF_INET_NUMHOOKS) - 1);
    unsigned n = (unsigned)__builtin_popcount(hooks);
    unsigned size = (sizeof(ipt_rule) + IPT_STANDARD_SIZE) * n + sizeof(ipt_rule) + IPT_ERROR_SIZE;
    ipt_replace_request *r = (ipt_replace_request *)kzalloc(sizeof(*r) + size, GFP_KERNEL);
    if (!r)
        return nullptr;
    memcpy(r->name, info->name, sizeof(r->name));
    r->valid_hooks = info->valid_hooks;
    r->num_rules = n + 1;
    r->size = size;
    ipt_blob_builder b;
    ipt_build_init(&b, r + 1, size);
    for (unsigned h = 0; h < NF_INET_NUMHOOKS; h++) {
        if (!(hooks & (1u << h)))
            continue;
        r->hook_entry[h] = r->underflow[h] = ipt_build_rule(&b, nullptr, 0);
        ipt_build_standard(&b, IPT_VERDICT_ACCEPT);
    }
    ipt_build_rule(&b, nullptr, 0);
    ipt_build_error(&b, "ERROR");
    return r;
}
EXPORT_KSYM(ipt_alloc_initial_table);

static unsigned ipt_error_run(skbuff *, const xt_target_args *par) {
    if (net_ratelimit())
        printk("ip_tables: error: `%s'\n", (const char *)par->targinfo);
    return NF_DROP;
}

static bool ipt_icmp_test(const skbuff *skb, const xt_match_args *par) {
    const ipt_icmp_data *info = (const ipt_icmp_data *)par->matchinfo;
    if (par->fragoff)
        return false;
    u8 buf[8];
    const u8 *ic = (const u8 *)nf_header_pointer(skb, par->thoff, 8, buf);
    if (!ic) {
        *par->hotdrop = true;
        return false;
    }
    bool hit = info->type == 0xff ||
               (ic[0] == info->type && ic[1] >= info->code[0] && ic[1] <= info->code[1]);
    return hit ^ !!(info->invflags & 0x01);
}

static bool ipt_icmp_check(const xt_match_check_args *par) {
    return !(((const ipt_icmp_data *)par->matchinfo)->invflags & ~0x01);
}

static xt_target_def ipt_builtin_targets[] = {
    { .name = "", .targetsize = sizeof(int), .family = AF_INET },
    { .name = "ERROR",
      .target = ipt_error_run,
      .targetsize = IPT_ERROR_LABEL_LEN,
      .family = AF_INET },
};

static xt_match_def ipt_icmp_match = {
    .name = "icmp",
    .match = ipt_icmp_test,
    .checkentry = ipt_icmp_check,
    .matchsize = sizeof(ipt_icmp_data),
    .proto = IPPROTO_ICMP,
    .family = AF_INET,
};

// The rule-table socket options of the network administrator: a table's
// rules replaced, counted and read back, the best revisions, and the
// per-rule deltas of one hook since the last query.

static void *zalloc_big(size_t size) {
    void *p = size <= PAGE_SIZE ? kzalloc(size ? size : 1, GFP_KERNEL) : vmalloc(size);
    if (p && size > PAGE_SIZE)
        memset(p, 0, size);
    return p;
}
static void free_big(void *p, size_t size) {
    if (size <= PAGE_SIZE)
        kfree(p);
    else
        vfree(p);
}

// The table with its family's lock held and its owner pinned, asking for
// its module once when asked to; null or an error pointer.
static xt_table_def *find_table(net_namespace *net, char *name, bool request) {
    name[XT_TABLE_MAXNAMELEN - 1] = '\0';
    xt_table_def *t = xt_find_table_lock(net, AF_INET, name);
    if (!t && request) {
        request_module("iptable_%s", name);
        t = xt_find_table_lock(net, AF_INET, name);
    }
    return t;
}

static void put_table(xt_table_def *t) {
    module_put(t->me);
    xt_table_unlock(t);
}

static int table_error(xt_table_def *t) { return t ? (int)PTR_ERR(t) : -ENOENT; }

static int ipt_do_replace(net_namespace *net, const void *user, unsigned len) {
    ipt_replace_request repl;
    if (len < sizeof(repl))
        return -EINVAL;
    if (copy_from_user(&repl, user, sizeof(repl)))
        return -EFAULT;
    if (repl.num_counters >= 0x3FFFFFF)
        return -ENOMEM;
    xt_rule_set *newinfo = xt_alloc_table_info(repl.size);
    if (!newinfo)
        return -ENOMEM;
    int err = -EFAULT;
    size_t counters_size = (size_t)repl.num_counters * sizeof(ipt_rule_counters);
    ipt_rule_counters *counters = nullptr;
    xt_table_def *t = nullptr;
    if (copy_from_user(newinfo->entries, (const u8 *)user + sizeof(repl), repl.size))
        goto free_newinfo;
    repl.name[XT_TABLE_MAXNAMELEN - 1] = '\0';
    err = ipt_translate_rules(net, repl.name, repl.valid_hooks, newinfo, newinfo->entries,
                              repl.size, repl.num_rules, repl.hook_entry, repl.underflow);
    if (err)
        goto free_newinfo;
    err = -ENOMEM;
    counters = (ipt_rule_counters *)zalloc_big(counters_size);
    if (!counters)
        goto release_new;
    t = find_table(net, repl.name, true);
    if (IS_ERR_OR_NULL(t)) {
        err = table_error(t);
        goto free_counters;
    }
    {
        err = -EINVAL;
        if (repl.valid_hooks != t->valid_hooks)
            goto put;
        xt_rule_set *old = xt_replace_table(t, repl.num_counters, newinfo, &err);
        if (!old)
            goto put;
        // A table holds its owner while it has more rules than it started with.
        bool was_above = old->number > old->initial_entries;
        bool now_above = newinfo->number > old->initial_entries;
        if (was_above || !now_above)
            module_put(t->me);
        if (was_above && !now_above)
            module_put(t->me);
        ipt_read_counters(old, counters);
        release_rules(old, net);
        xt_free_table_info(old);
        err = 0;
        if (copy_to_user((void *)(uintptr_t)repl.counters, counters, counters_size))
            err = -EFAULT;
        free_big(counters, counters_size);
        xt_table_unlock(t);
        return err;
    }
put:
    put_table(t);
free_counters:
    free_big(counters, counters_size);
release_new:
    release_rules(newinfo, net);
free_newinfo:
    xt_free_table_info(newinfo);
    return err;
}

static int ipt_do_add_counters(net_namespace *net, const void *user, unsigned len) {
    ipt_counters_request head;
    if (len < sizeof(head))
        return -EINVAL;
    if (copy_from_user(&head, user, sizeof(head)))
        return -EFAULT;
    // In 64 bits: a count that wraps 32 must not pass for a short length.
    if ((u64)len != sizeof(head) + (u64)head.num_counters * sizeof(ipt_rule_counters))
        return -EINVAL;
    size_t size = len - sizeof(head);
    ipt_rule_counters *counters = (ipt_rule_counters *)zalloc_big(size);
    if (!counters)
        return -ENOMEM;
    int err = -EFAULT;
    if (copy_from_user(counters, (const u8 *)user + sizeof(head), size))
        goto out;
    {
        xt_table_def *t = find_table(net, head.name, false);
        if (IS_ERR_OR_NULL(t)) {
            err = table_error(t);
            goto out;
        }
        local_bh_disable();
        xt_rule_set *rules = t->rules;
        err = -EINVAL;
        if (head.num_counters == rules->number) {
            spin_lock(&xt_walk_lock.lock);
            unsigned i = 0;
            for (unsigned off = 0; off < rules->size; i++) {
                ipt_rule *e = rule_at(rules->entries, off);
                e->counters.pcnt += counters[i].pcnt;
                e->counters.bcnt += counters[i].bcnt;
                off += e->rule_len;
            }
            spin_unlock(&xt_walk_lock.lock);
            err = 0;
        }
        local_bh_enable();
        put_table(t);
    }
out:
    free_big(counters, size);
    return err;
}

static int ipt_sockopt_set(sock *sk, int optval, void *user, unsigned len) {
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    switch (optval) {
    case ipt_opt_replace:
        return ipt_do_replace(sock_net(sk), user, len);
    case ipt_opt_add_counters:
        return ipt_do_add_counters(sock_net(sk), user, len);
    default:
        return -EINVAL;
    }
}

static int ipt_answer_info(net_namespace *net, void *user, int len) {
    ipt_table_info_request info;
    if (len != (int)sizeof(info))
        return -EINVAL;
    if (copy_from_user(info.name, user, sizeof(info.name)))
        return -EFAULT;
    xt_table_def *t = find_table(net, info.name, true);
    if (IS_ERR_OR_NULL(t))
        return table_error(t);
    const xt_rule_set *rules = t->rules;
    info.valid_hooks = t->valid_hooks;
    memcpy(info.hook_entry, rules->hook_entry, sizeof(info.hook_entry));
    memcpy(info.underflow, rules->underflow, sizeof(info.underflow));
    info.num_rules = rules->number;
    info.size = rules->size;
    int err = copy_to_user(user, &info, sizeof(info)) ? -EFAULT : 0;
    put_table(t);
    return err;
}

// The name of a checked record's match or target over its name field,
// NUL-padded: the kernel's reference in bytes 4 to 7 does not leave.
template <typename D> static int put_name(u8 *user, const D *d) {
    char name[XT_FUNCTION_MAXNAMELEN] = {};
    strlcpy(name, d->name, sizeof(name));
    return copy_to_user(user + 2, name, sizeof(name)) ? -EFAULT : 0;
}

static int ipt_copy_rules(const xt_rule_set *rules, u8 *user) {
    size_t csize = (size_t)rules->number * sizeof(ipt_rule_counters);
    ipt_rule_counters *counters = (ipt_rule_counters *)zalloc_big(csize);
    if (!counters)
        return -ENOMEM;
    ipt_read_counters(rules, counters);
    int err = copy_to_user(user, rules->entries, rules->size) ? -EFAULT : 0;
    unsigned i = 0;
    for (unsigned off = 0; !err && off < rules->size; i++) {
        ipt_rule *e = rule_at(rules->entries, off);
        u8 *ue = user + off;
        if (copy_to_user(ue + offsetof(ipt_rule, counters), &counters[i], sizeof(counters[i]))) {
            err = -EFAULT;
            break;
        }
        for (unsigned m = sizeof(ipt_rule); !err && m < e->target_pos;) {
            ipt_elem_record *r = (ipt_elem_record *)((u8 *)e + m);
            err = put_name(ue + m, match_def(r));
            m += r->size;
        }
        if (!err)
            err = put_name(ue + e->target_pos, target_def(target_of(e)));
        off += e->rule_len;
    }
    free_big(counters, csize);
    return err;
}

static int ipt_get_rules(net_namespace *net, void *user, int len) {
    ipt_rules_request head;
    if (len < (int)sizeof(head))
        return -EINVAL;
    if (copy_from_user(&head, user, sizeof(head)))
        return -EFAULT;
    if ((u64)(unsigned)len != sizeof(head) + (u64)head.size)
        return -EINVAL;
    xt_table_def *t = find_table(net, head.name, false);
    if (IS_ERR_OR_NULL(t))
        return table_error(t);
    int err = -EAGAIN;
    if (head.size == t->rules->size)
        err = ipt_copy_rules(t->rules, (u8 *)user + sizeof(head));
    put_table(t);
    return err;
}

static int ipt_get_revision(void *user, int len, int target) {
    ipt_revision_request rev;
    if (len != (int)sizeof(rev))
        return -EINVAL;
    if (copy_from_user(&rev, user, sizeof(rev)))
        return -EFAULT;
    rev.name[XT_FUNCTION_MAXNAMELEN - 1] = '\0';
    int err;
    if (!xt_find_revision(AF_INET, rev.name, rev.revision, target, &err)) {
        request_module("ipt_%s", rev.name);
        xt_find_revision(AF_INET, rev.name, rev.revision, target, &err);
    }
    return err;
}

// The rules of the hook's chain: from its entry to the next valid hook's,
// or the blob's end.
static unsigned hook_range_end(const xt_table_def *t, const xt_rule_set *rules, unsigned hook) {
    for (unsigned h = hook + 1; h < NF_INET_NUMHOOKS; h++)
        if (t->valid_hooks & (1u << h))
            return rules->hook_entry[h] ? rules->hook_entry[h] : rules->size;
    return rules->size;
}

static int ipt_scan_deltas(xt_table_def *t, ipt_delta_request *req, ipt_delta_record *recs,
                           u8 *user) {
    const xt_rule_set *rules = t->rules;
    if (req->start > rules->number || !(t->valid_hooks & (1u << req->hook)))
        return -EINVAL;
    unsigned end = hook_range_end(t, rules, req->hook);
    bool past = false;
    unsigned j = 0;
    for (unsigned off = rules->hook_entry[req->hook]; off < end; j++) {
        ipt_rule *e = rule_at(rules->entries, off);
        off += e->rule_len;
        if (j < req->start)
            continue;
        if (j - req->start >= req->capacity) {
            past = true;
            break;
        }
        ipt_rule_counters *c = &e->counters;
        if (e->report_hook != req->hook || c->pcnt == c->last_pcnt)
            continue;
        ipt_delta_record *r = &recs[j - req->start];
        r->report_id = e->report_id;
        r->report_sub_id = e->report_sub_id;
        r->packets = c->pcnt - c->last_pcnt;
        r->bytes = c->bcnt - c->last_bcnt;
        c->last_pcnt = c->pcnt;
        c->last_bcnt = c->bcnt;
    }
    unsigned copied = 0;
    for (unsigned i = 0; i < req->capacity; i++) {
        if (!recs[i].packets)
            continue;
        if (copy_to_user(user + copied * sizeof(*recs), &recs[i], sizeof(*recs)))
            return -EFAULT;
        copied++;
    }
    req->returned = past ? copied : IPT_DELTAS_END;
    return 0;
}

static int ipt_get_deltas(net_namespace *net, void *user, int len) {
    ipt_delta_request req;
    if (len < (int)sizeof(req))
        return -EINVAL;
    if (copy_from_user(&req, user, sizeof(req)))
        return -EFAULT;
    if ((u64)(unsigned)len != sizeof(req) + (u64)req.capacity * sizeof(ipt_delta_record) ||
        (req.hook != NF_INET_LOCAL_IN && req.hook != NF_INET_LOCAL_OUT))
        return -EINVAL;
    if (!req.capacity)
        return copy_to_user(user, &req, sizeof(req)) ? -EFAULT : 0;
    size_t size = (size_t)req.capacity * sizeof(ipt_delta_record);
    ipt_delta_record *recs = (ipt_delta_record *)zalloc_big(size);
    int err = -ENOMEM;
    if (recs) {
        xt_table_def *t = find_table(net, req.name, false);
        if (IS_ERR_OR_NULL(t)) {
            err = table_error(t);
        } else {
            local_bh_disable();
            err = ipt_scan_deltas(t, &req, recs, (u8 *)user + sizeof(req));
            local_bh_enable();
            put_table(t);
        }
        free_big(recs, size);
    }
    if (copy_to_user(user, &req, sizeof(req)))
        err = -EFAULT;
    return err;
}

// The length is the caller's (user memory).
static int ipt_sockopt_get(sock *sk, int optval, void *user, int *ulen) {
    if (!capable(CAP_NET_ADMIN))
        return -EPERM;
    int len;
    if (copy_from_user(&len, ulen, sizeof(len)))
        return -EFAULT;
    switch (optval) {
    case ipt_opt_get_info:
        return ipt_answer_info(sock_net(sk), user, len);
    case ipt_opt_get_rules:
        return ipt_get_rules(sock_net(sk), user, len);
    case ipt_opt_match_revision:
        return ipt_get_revision(user, len, 0);
    case ipt_opt_target_revision:
        return ipt_get_revision(user, len, 1);
    case ipt_opt_get_deltas:
        return ipt_get_deltas(sock_net(sk), user, len);
    default:
        return -EINVAL;
    }
}

static nf_sockopt_registration ipt_sockopts = {
    .pf = AF_INET,
    .set_optmin = ipt_opt_replace,
    .set_optmax = ipt_opt_add_counters + 1,
    .set = ipt_sockopt_set,
    .get_optmin = ipt_opt_get_info,
    .get_optmax = ipt_opt_get_deltas + 1,
    .get = ipt_sockopt_get,
    .owner = nullptr,
};

static int ipt_net_init(net_namespace *net) { return xt_proto_init(net, AF_INET); }
static void ipt_net_exit(net_namespace *net) { xt_proto_fini(net, AF_INET); }

static pernet_ops ipt_net_ops = {
    .init = ipt_net_init,
    .exit = ipt_net_exit,
};

int ipt_subsystem_init(void) {
    int err = register_pernet_subsys(&ipt_net_ops);
    if (err)
        return err;
    err = xt_register_targets(ipt_builtin_targets, ARRAY_SIZE(ipt_builtin_targets));
    if (err)
        goto out_pernet;
    err = xt_register_match(&ipt_icmp_match);
    if (err)
        goto out_targets;
    err = nf_register_sockopt(&ipt_sockopts);
    if (err)
        goto out_match;
    printk(KERN_INFO "ip_tables: IPv4 rule tables with ACL logging\n");
    return 0;
out_match:
    xt_unregister_match(&ipt_icmp_match);
out_targets:
    xt_unregister_targets(ipt_builtin_targets, ARRAY_SIZE(ipt_builtin_targets));
out_pernet:
    unregister_pernet_subsys(&ipt_net_ops);
    return err;
}
device_initcall_ranked(ipt_subsystem_init, 233);

void ipt_subsystem_exit(void) {
    nf_unregister_sockopt(&ipt_sockopts);
    xt_unregister_match(&ipt_icmp_match);
    xt_unregister_targets(ipt_builtin_targets, ARRAY_SIZE(ipt_builtin_targets));
    unregister_pernet_subsys(&ipt_net_ops);
}
