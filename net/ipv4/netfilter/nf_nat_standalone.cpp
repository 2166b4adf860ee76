// The NAT hooks: destination translation after tracking at pre-routing
// and local-out, source translation before confirmation at post-routing
// and local-in. Only a connection's first packet (or a related one that is
// not ICMP) walks the "nat" table; every packet is rewritten from what it
// decided. IPsec lookups see the translated flow through the decoder.
#include <asm/leaf_branch.h>
#include <net/dst.h>
#include <net/flow.h>
#include <net/ip.h>
#include <net/netfilter/nf_conntrack_ipv4.h>
#include <net/netfilter/nf_nat.h>
#include <net/netfilter/nf_nat_rule.h>
#include <net/route.h>
#include <xumel/bug.h>
#include <xumel/init.h>
#include <xumel/printk.h>
#include <xumel/rcupdate.h>
#include "nf_nat_internal.h"

static void nat_decode_flow(skbuff *skb, flow_key *fl) {
    unsigned ctinfo;
    const nf_conn *ct = nf_ct_get(skb, &ctinfo);
    if (!ct)
        return;
    int dir = ctinfo >= IP_CT_IS_REPLY;
    const nf_ct_tuple *t = &ct->tuplehash[dir].tuple;
    unsigned long statusbit = dir == IP_CT_DIR_ORIGINAL ? IPS_DST_NAT : IPS_SRC_NAT;
    u8 proto = t->dst.protonum;
    bool ports = proto == 6 || proto == 17 || proto == 33 || proto == 132 || proto == 136;
    if (ct->status & statusbit) {
        fl->dst_ip = t->dst.u3.ip;
        if (ports)
            fl->dst_port = t->dst.u.port;
    }
    statusbit ^= IPS_SRC_NAT | IPS_DST_NAT;
    if (ct->status & statusbit) {
        fl->src_ip = t->src.u3.ip;
        if (ports)
            fl->src_port = t->src.u.port;
    }
}

// A packet that is not of an established connection with its NAT record:
// the record added, the hook's manipulation decided where it is not yet.
static __attribute__((noinline)) unsigned nat_hook_decide(unsigned hooknum, skbuff *skb,
                                                          const net_device *in,
                                                          const net_device *out, nf_conn *ct,
                                                          unsigned ctinfo) {
    nat_manip_type maniptype = nat_hook2maniptype(hooknum);
    if (!nfct_nat(ct)) {
        // Confirmed before NAT gave it its record: left as it is.
        if (nf_ct_is_confirmed(ct) || !__nf_ct_ext_add(ct, NF_CT_EXT_NAT, GFP_ATOMIC))
            return NF_ACCEPT;
    }
    switch (ctinfo) {
    case IP_CT_RELATED:
    case IP_CT_RELATED_REPLY:
        if (ip_hdr(skb)->protocol == IPPROTO_ICMP)
            return nf_nat_icmp_reply_translation(ct, ctinfo, hooknum, skb) ? NF_ACCEPT : NF_DROP;
        [[fallthrough]];
    case IP_CT_NEW:
        if (!nf_nat_initialized(ct, maniptype)) {
            unsigned ret = hooknum == NF_INET_LOCAL_IN ? nat_null_binding(ct, hooknum)
                                                       : nat_table_lookup(skb, hooknum, in, out, ct);
            if (ret != NF_ACCEPT)
                return ret;
        }
        break;
    default:
        break;
    }
    return nat_packet(ct, ctinfo, hooknum, skb);
}

// nat_hook_decide for a keeping call: the hook's number in one word, the
// connection and its state read from the packet again.
static unsigned nat_hook_decide_packed(unsigned hooknum, skbuff *skb, const net_device *in,
                                       const net_device *out) {
    unsigned ctinfo;
    nf_conn *ct = nf_ct_get(skb, &ctinfo);
    return nat_hook_decide(hooknum, skb, in, out, ct, ctinfo);
}

// Established either way: passed when its first packet decided no
// manipulation of this hook's kind, which the status bit tells before the
// record is looked for (without one the connection, confirmed as its reply
// was seen, is passed too); with the record, rewritten in line as that
// packet decided. Every other call is a keeping call, so that a hook built
// on this needs no frame.
enum class nat_way { pass, rewrite, decide };

static __always_inline nat_way nat_hook_way(unsigned hooknum, const skbuff *skb, nf_conn **ctp,
                                            int *dirp) {
    unsigned ctinfo;
    nf_conn *ct = nf_ct_get(skb, &ctinfo);
    if (!ct || ct == &nf_conntrack_untracked)
        return nat_way::pass;
    if (__builtin_expect(ctinfo == IP_CT_ESTABLISHED || ctinfo == IP_CT_ESTABLISHED_REPLY, 1)) {
        int dir = ctinfo >= IP_CT_IS_REPLY;
        if (!(ct->status & nat_status_bit(nat_hook2maniptype(hooknum), dir)))
            return nat_way::pass;
        if (__builtin_expect(nfct_nat(ct) != nullptr, 1)) {
            *ctp = ct;
            *dirp = dir;
            return nat_way::rewrite;
        }
    }
    return nat_way::decide;
}

static __always_inline unsigned nat_hook_common(unsigned hooknum, skbuff *skb,
                                                const net_device *in, const net_device *out) {
    nf_conn *ct;
    int dir;
    switch (nat_hook_way(hooknum, skb, &ct, &dir)) {
    case nat_way::pass:
        return NF_ACCEPT;
    case nat_way::rewrite:
        return nat_rewrite_inline(ct, dir, nat_hook2maniptype(hooknum), skb);
    case nat_way::decide:
        break;
    }
    return keeping_call(nat_hook_decide_packed, hooknum, skb, in, out);
}

// The local-in hook's rewrite and decision out of line with their own
// frames: the hook branches to them and keeps none.
extern "C" __noinline unsigned nat_local_in_rewrite(nf_conn *ct, int dir, skbuff *skb) {
    return nat_rewrite_inline(ct, dir, NAT_MANIP_SRC, skb);
}

extern "C" __noinline unsigned nat_local_in_decide(skbuff *skb, const net_device *in,
                                                   const net_device *out) {
    return nat_hook_decide_packed(NF_INET_LOCAL_IN, skb, in, out);
}

// Each hook is registered at one hook point and called with its number:
// the constant in its place decides the manipulation as the code is built.
extern "C" __noinline unsigned nat_hook_local_in(unsigned, skbuff *skb, const net_device *in,
                                                 const net_device *out, nf_okfn) {
    nf_conn *ct;
    int dir;
    switch (nat_hook_way(NF_INET_LOCAL_IN, skb, &ct, &dir)) {
    case nat_way::pass:
        return NF_ACCEPT;
    case nat_way::rewrite:
        LEAF_BRANCH3(nat_local_in_rewrite, ct, dir, skb);
    case nat_way::decide:
        break;
    }
    LEAF_BRANCH3(nat_local_in_decide, skb, in, out);
}

// Routing runs again for a new destination (a packet before routing
// usually has no route to drop).
static __always_inline unsigned nat_pre_routing_reroute(skbuff *skb, __be32 daddr, unsigned ret) {
    if (ret != NF_DROP && ret != NF_STOLEN && daddr != ip_hdr(skb)->daddr && skb->route) {
        keeping_call(dst_release, skb->route);
        skb->route = nullptr;
    }
    return ret;
}

// The pre-routing hook's ways past its common test, out of line with
// their frames: the hook branches to them and keeps none.
extern "C" __noinline unsigned nat_pre_routing_rewrite(nf_conn *ct, int dir, skbuff *skb) {
    __be32 daddr = ip_hdr(skb)->daddr;
    return nat_pre_routing_reroute(skb, daddr, nat_rewrite_inline(ct, dir, NAT_MANIP_DST, skb));
}

extern "C" __noinline unsigned nat_pre_routing_decide(skbuff *skb, const net_device *in,
                                                      const net_device *out) {
    __be32 daddr = ip_hdr(skb)->daddr;
    return nat_pre_routing_reroute(skb, daddr, nat_hook_decide_packed(NF_INET_PRE_ROUTING, skb, in, out));
}

extern "C" __noinline unsigned nat_hook_pre_routing(unsigned, skbuff *skb, const net_device *in,
                                                    const net_device *out, nf_okfn) {
    nf_conn *ct;
    int dir;
    switch (nat_hook_way(NF_INET_PRE_ROUTING, skb, &ct, &dir)) {
    case nat_way::pass:
        return NF_ACCEPT;
    case nat_way::rewrite:
        LEAF_BRANCH3(nat_pre_routing_rewrite, ct, dir, skb);
    case nat_way::decide:
        break;
    }
    LEAF_BRANCH3(nat_pre_routing_decide, skb, in, out);
}

// The tuple of the packet's direction and the other's.
static inline bool nat_tuples(const skbuff *skb, const nf_ct_tuple **t, const nf_ct_tuple **o) {
    unsigned ctinfo;
    const nf_conn *ct = nf_ct_get(skb, &ctinfo);
    if (!ct)
        return false;
    int dir = ctinfo >= IP_CT_IS_REPLY;
    *t = &ct->tuplehash[dir].tuple;
    *o = &ct->tuplehash[!dir].tuple;
    return true;
}

static inline bool short_header(const skbuff *skb) {
    return skb->len < sizeof(iphdr) || ip_hdr_words(ip_hdr(skb)) < 5;
}

// An established connection translated neither way: confirmed, as its
// reply was seen, so nothing is decided or rewritten, and its two tuples
// are each other's inverse, so the tests after the rewrite find nothing
// changed either.
static __always_inline bool untranslated_established(const skbuff *skb) {
    unsigned ctinfo;
    const nf_conn *ct = nf_ct_get(skb, &ctinfo);
    return ct && (ctinfo == IP_CT_ESTABLISHED || ctinfo == IP_CT_ESTABLISHED_REPLY) &&
           !(ct->status & (IPS_SRC_NAT | IPS_DST_NAT));
}

// The two output hooks' ways past their first test, out of line with
// their frames: each hook passes an established connection translated
// neither way (or a short header) itself and branches here for the rest.
static __attribute__((noinline, used)) unsigned nat_post_routing_rest(unsigned, skbuff *skb,
                                                                      const net_device *in,
                                                                      const net_device *out)
    asm("nat_post_routing_rest");
static unsigned nat_post_routing_rest(unsigned, skbuff *skb, const net_device *in, const net_device *out) {
    unsigned ret = nat_hook_common(NF_INET_POST_ROUTING, skb, in, out);
    const nf_ct_tuple *t, *o;
    if (ret != NF_DROP && ret != NF_STOLEN && nat_tuples(skb, &t, &o) &&
        (t->src.u3.ip != o->dst.u3.ip || t->src.u.all != o->dst.u.all) &&
        ip_xfrm_me_harder(skb))
        ret = NF_DROP;
    return ret;
}

static __attribute__((noinline, used)) unsigned nat_local_out_rest(unsigned, skbuff *skb,
                                                                   const net_device *in,
                                                                   const net_device *out)
    asm("nat_local_out_rest");
static unsigned nat_local_out_rest(unsigned, skbuff *skb, const net_device *in, const net_device *out) {
    unsigned ret = nat_hook_common(NF_INET_LOCAL_OUT, skb, in, out);
    const nf_ct_tuple *t, *o;
    if (ret != NF_DROP && ret != NF_STOLEN && nat_tuples(skb, &t, &o)) {
        if (t->dst.u3.ip != o->src.u3.ip) {
            if (ip_route_me_harder(skb, 0))
                ret = NF_DROP;
        } else if (t->dst.u.all != o->src.u.all && ip_xfrm_me_harder(skb)) {
            ret = NF_DROP;
        }
    }
    return ret;
}

extern "C" __noinline unsigned nat_hook_post_routing(unsigned hooknum, skbuff *skb, const net_device *in,
                                                     const net_device *out, nf_okfn) {
    if (short_header(skb) || untranslated_established(skb))
        return NF_ACCEPT;
    LEAF_BRANCH4(nat_post_routing_rest, hooknum, skb, in, out);
}

extern "C" __noinline unsigned nat_hook_local_out(unsigned hooknum, skbuff *skb, const net_device *in,
                                                  const net_device *out, nf_okfn) {
    if (short_header(skb) || untranslated_established(skb))
        return NF_ACCEPT;
    LEAF_BRANCH4(nat_local_out_rest, hooknum, skb, in, out);
}

static nf_hook_registration nat_hooks[] = {
    { .hook = nat_hook_pre_routing, .pf = AF_INET, .hooknum = NF_INET_PRE_ROUTING, .priority = -100 },
    { .hook = nat_hook_post_routing, .pf = AF_INET, .hooknum = NF_INET_POST_ROUTING, .priority = 100 },
    { .hook = nat_hook_local_out, .pf = AF_INET, .hooknum = NF_INET_LOCAL_OUT, .priority = -100 },
    { .hook = nat_hook_local_in, .pf = AF_INET, .hooknum = NF_INET_LOCAL_IN, .priority = 100 },
};

int nat_standalone_init(void) {
    BUG_ON(ip_nat_decode_session);
    rcu_assign_pointer(ip_nat_decode_session, nat_decode_flow);
    int ret = nat_rules_init();
    if (ret < 0) {
        printk("nf_nat_init: can't setup rules.\n");
        goto out;
    }
    ret = nf_register_hooks(nat_hooks, ARRAY_SIZE(nat_hooks));
    if (ret < 0) {
        printk("nf_nat_init: can't register hooks.\n");
        nat_rules_cleanup();
        goto out;
    }
    return 0;
out:
    rcu_assign_pointer(ip_nat_decode_session, (void (*)(skbuff *, flow_key *))nullptr);
    synchronize_net();
    return ret;
}
device_initcall_ranked(nat_standalone_init, 234);

void nat_standalone_exit(void) {
    nf_unregister_hooks(nat_hooks, ARRAY_SIZE(nat_hooks));
    nat_rules_cleanup();
    rcu_assign_pointer(ip_nat_decode_session, (void (*)(skbuff *, flow_key *))nullptr);
    synchronize_net();
}
