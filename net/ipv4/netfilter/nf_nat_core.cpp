// The NAT core: the translated tuple of a connection chosen once per
// manipulation (the source reused from an earlier connection of the same
// client, the address by hash, the protocol part searched only when
// taken), the packets of translated connections rewritten with their
// checksums, ICMP errors about them translated inside and out.
#include <net/checksum.h>
#include <net/icmp.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/netfilter/nf_conntrack_ipv4.h>
#include <net/netfilter/nf_nat.h>
#include <net/netfilter/nf_nat_helper.h>
#include <xumel/bug.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/jhash.h>
#include <xumel/module.h>
#include <xumel/printk.h>
#include <xumel/rcupdate.h>
#include <xumel/softirq.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>
#include "nf_nat_internal.h"

static DEFINE_SPINLOCK(nat_lock);
const nat_proto_ops *nat_protos[256];
static const nf_ct_l3proto_record *nat_l3proto;

extern "C" const nat_proto_ops *nf_nat_proto_find_get(u8 protonum) {
    rcu_read_lock();
    const nat_proto_ops *p = __nat_proto_find(protonum);
    if (!try_module_get(p->me))
        p = &nat_proto_unknown;
    rcu_read_unlock();
    return p;
}
EXPORT_KSYM(nf_nat_proto_find_get);

extern "C" void nf_nat_proto_put(const nat_proto_ops *p) { module_put(p->me); }
EXPORT_KSYM(nf_nat_proto_put);

extern "C" int nf_nat_protocol_register(const nat_proto_ops *proto) {
    int ret = 0;
    spin_lock_bh(&nat_lock);
    if (nat_protos[proto->protonum] != &nat_proto_unknown)
        ret = -EBUSY;
    else
        rcu_assign_pointer(nat_protos[proto->protonum], proto);
    spin_unlock_bh(&nat_lock);
    return ret;
}
EXPORT_KSYM(nf_nat_protocol_register);

extern "C" void nf_nat_protocol_unregister(const nat_proto_ops *proto) {
    spin_lock_bh(&nat_lock);
    rcu_assign_pointer(nat_protos[proto->protonum], &nat_proto_unknown);
    spin_unlock_bh(&nat_lock);
    synchronize_rcu();
}
EXPORT_KSYM(nf_nat_protocol_unregister);

// The bucket of a tuple's source in the translated-sources hash.
static inline unsigned hash_by_src(const net_namespace *net, const nf_ct_tuple *tuple) {
    u32 h = jhash_3words(tuple->src.u3.ip, tuple->src.u.all, tuple->dst.protonum, 0);
    return (unsigned)(((u64)h * net->nat_htable_size) >> 32);
}

extern "C" int nf_nat_used_tuple(const nf_ct_tuple *tuple, const nf_conn *ignored) {
    nf_ct_tuple reply;
    nat_invert_tuple(&reply, tuple);
    return nf_conntrack_tuple_taken(&reply, ignored);
}
EXPORT_KSYM(nf_nat_used_tuple);

static bool nat_in_range(const nf_ct_tuple *tuple, const nat_range *range) {
    if ((range->flags & NAT_RANGE_MAP_IPS) &&
        (ntohl(tuple->src.u3.ip) < ntohl(range->min_ip) ||
         ntohl(tuple->src.u3.ip) > ntohl(range->max_ip)))
        return false;
    if (!(range->flags & NAT_RANGE_PROTO_SPECIFIED))
        return true;
    const nat_proto_ops *p = __nat_proto_find(tuple->dst.protonum);
    return p->in_range(tuple, NAT_MANIP_SRC, &range->min, &range->max);
}

static inline bool same_src(const nf_conn *ct, const nf_ct_tuple *tuple) {
    const nf_ct_tuple *t = &ct->tuplehash[IP_CT_DIR_ORIGINAL].tuple;
    return t->dst.protonum == tuple->dst.protonum && t->src.u3.ip == tuple->src.u3.ip &&
           t->src.u.all == tuple->src.u.all;
}

// The source an earlier connection of the same client was given, with
// this tuple's destination, when it fits the range.
static bool nat_reuse_source(net_namespace *net, const nf_ct_tuple *tuple, nf_ct_tuple *result,
                             const nat_range *range) {
    nat_ext *nat;
    rcu_read_lock();
    hlist_for_each_entry_rcu(nat, &net->nat_bysource[hash_by_src(net, tuple)], bysource) {
        nf_conn *ct = READ_ONCE(nat->ct);
        if (!ct || !same_src(ct, tuple))
            continue;
        nf_ct_invert_tuplepr(result, &ct->tuplehash[IP_CT_DIR_REPLY].tuple);
        result->dst = tuple->dst;
        if (nat_in_range(result, range)) {
            rcu_read_unlock();
            return true;
        }
    }
    rcu_read_unlock();
    return false;
}

// The manipulated side's address: a hash of the tuple spread over the
// range, the same for a client (and server, unless persistent) each time.
static void nat_pick_address(nf_ct_tuple *tuple, const nat_range *range,
                             nat_manip_type maniptype) {
    if (!(range->flags & NAT_RANGE_MAP_IPS))
        return;
    __be32 *var = maniptype == NAT_MANIP_SRC ? &tuple->src.u3.ip : &tuple->dst.u3.ip;
    if (range->min_ip == range->max_ip) {
        *var = range->min_ip;
        return;
    }
    u32 minip = ntohl(range->min_ip), maxip = ntohl(range->max_ip);
    u32 j = jhash_3words(tuple->src.u3.ip,
                         (range->flags & NAT_RANGE_PERSISTENT) ? 0 : tuple->dst.u3.ip, 0, 0);
    *var = htonl(minip + (u32)(((u64)j * (u32)(maxip - minip + 1)) >> 32));
}

static void nat_unique_tuple(nf_ct_tuple *tuple, const nf_ct_tuple *orig, const nat_range *range,
                             nf_conn *ct, nat_manip_type maniptype) {
    net_namespace *net = nf_ct_net(ct);
    if (maniptype == NAT_MANIP_SRC && !(range->flags & NAT_RANGE_PROTO_RANDOM) &&
        nat_reuse_source(net, orig, tuple, range) && !nf_nat_used_tuple(tuple, ct))
        return;
    // Word by word: the copy is short and in line.
    const u32 *from = (const u32 *)orig;
    u32 *to = (u32 *)tuple;
    for (unsigned i = 0; i < sizeof(*tuple) / 4; i++)
        to[i] = from[i];
    nat_pick_address(tuple, range, maniptype);
    rcu_read_lock();
    const nat_proto_ops *p = __nat_proto_find(orig->dst.protonum);
    if (!(range->flags & NAT_RANGE_PROTO_RANDOM) &&
        (!(range->flags & NAT_RANGE_PROTO_SPECIFIED) ||
         p->in_range(tuple, maniptype, &range->min, &range->max)) &&
        !nf_nat_used_tuple(tuple, ct)) {
        rcu_read_unlock();
        return;
    }
    p->unique_tuple(tuple, range, maniptype, ct);
    rcu_read_unlock();
}

extern "C" unsigned nf_nat_setup_info(nf_conn *ct, const nat_range *range,
                                      nat_manip_type maniptype) {
    net_namespace *net = nf_ct_net(ct);
    nat_ext *nat = nfct_nat(ct);
    if (!nat && !(nat = (nat_ext *)__nf_ct_ext_add(ct, NF_CT_EXT_NAT, GFP_ATOMIC)))
        return NF_ACCEPT;
    BUG_ON(nf_nat_initialized(ct, maniptype));
    bool first = !(ct->status & (IPS_SRC_NAT_DONE | IPS_DST_NAT_DONE));
    nf_ct_tuple curr, newt;
    nat_invert_tuple(&curr, &ct->tuplehash[IP_CT_DIR_REPLY].tuple);
    nat_unique_tuple(&newt, &curr, range, ct, maniptype);
    if (!nf_ct_tuple_equal(&newt, &curr)) {
        nf_ct_tuple reply;
        nat_invert_tuple(&reply, &newt);
        nf_conntrack_alter_reply(ct, &reply);
        ct->status |= maniptype == NAT_MANIP_SRC ? IPS_SRC_NAT : IPS_DST_NAT;
    }
    if (first) {
        spin_lock_bh(&nat_lock);
        nat = nfct_nat(ct);
        nat->ct = ct;
        hlist_add_head_rcu(&nat->bysource,
                           &net->nat_bysource[hash_by_src(net, &ct->tuplehash[0].tuple)]);
        spin_unlock_bh(&nat_lock);
    }
    set_bit(maniptype == NAT_MANIP_SRC ? IPS_SRC_NAT_DONE_BIT : IPS_DST_NAT_DONE_BIT,
            &ct->status);
    return NF_ACCEPT;
}
EXPORT_KSYM(nf_nat_setup_info);

// One side of the packet whose IP header is at iphdroff rewritten to the
// target's address and protocol part.
static bool nat_manip_packet(u8 protonum, skbuff *skb, unsigned iphdroff,
                             const nf_ct_tuple *target, nat_manip_type maniptype) {
    if (!nat_writable(skb, iphdroff + sizeof(iphdr)))
        return false;
    const nat_proto_ops *p = __nat_proto_find(protonum);
    if (!p->manip(skb, iphdroff, target, maniptype))
        return false;
    nat_ip_rewrite((iphdr *)(skb->data + iphdroff),
                   maniptype == NAT_MANIP_SRC ? target->src.u3.ip : target->dst.u3.ip, maniptype);
    return true;
}

extern "C" unsigned nat_rewrite_other(nf_conn *ct, int dir, nat_manip_type maniptype,
                                      skbuff *skb) {
    nf_ct_tuple target;
    nf_ct_invert_tuplepr(&target, &ct->tuplehash[!dir].tuple);
    return nat_manip_packet(target.dst.protonum, skb, 0, &target, maniptype) ? NF_ACCEPT : NF_DROP;
}

unsigned nat_rewrite(nf_conn *ct, int dir, nat_manip_type maniptype, skbuff *skb) {
    return nat_rewrite_inline(ct, dir, maniptype, skb);
}

extern "C" unsigned nf_nat_packet(nf_conn *ct, unsigned ctinfo, unsigned hooknum, skbuff *skb) {
    return nat_packet(ct, ctinfo, hooknum, skb);
}
EXPORT_KSYM(nf_nat_packet);

extern "C" int nf_nat_icmp_reply_translation(nf_conn *ct, unsigned ctinfo, unsigned hooknum,
                                             skbuff *skb) {
    struct quoted {
        icmphdr icmp;
        iphdr ip;
    };
    int dir = ctinfo >= IP_CT_IS_REPLY;
    nat_manip_type maniptype = nat_hook2maniptype(hooknum);
    unsigned hdrlen = ip_hdr_bytes(ip_hdr(skb));
    if (!skb_make_writable(skb, hdrlen + sizeof(quoted)))
        return 0;
    if (nf_ip_checksum(skb, hooknum, hdrlen, 0))
        return 0;
    auto *inside = (quoted *)(skb->data + hdrlen);
    // Redirects pass only for connections that were not translated.
    if (inside->icmp.type == ICMP_REDIRECT &&
        ((ct->status & (IPS_SRC_NAT_DONE | IPS_DST_NAT_DONE)) !=
             (IPS_SRC_NAT_DONE | IPS_DST_NAT_DONE) ||
         (ct->status & (IPS_SRC_NAT | IPS_DST_NAT))))
        return 0;
    u8 protonum = inside->ip.protocol;
    unsigned inner = hdrlen + sizeof(icmphdr);
    nf_ct_tuple tuple;
    if (!nf_ct_get_tuple(skb, inner, inner + ip_hdr_bytes(&inside->ip), AF_INET, protonum, &tuple,
                         nat_l3proto, __nf_ct_l4proto_find(AF_INET, protonum)))
        return 0;
    // The quoted packet as it looked before translation.
    if (!nat_manip_packet(protonum, skb, inner, &ct->tuplehash[!dir].tuple,
                          maniptype == NAT_MANIP_SRC ? NAT_MANIP_DST : NAT_MANIP_SRC))
        return 0;
    if (skb->ip_summed != csum_offload) {
        inside = (quoted *)(skb->data + hdrlen);
        inside->icmp.checksum = 0;
        inside->icmp.checksum =
            csum_fold(skb_checksum(skb, (int)hdrlen, (int)(skb->len - hdrlen), 0));
    }
    if (ct->status & nat_status_bit(maniptype, dir)) {
        nf_ct_tuple target;
        nf_ct_invert_tuplepr(&target, &ct->tuplehash[!dir].tuple);
        if (!nat_manip_packet(0, skb, 0, &target, maniptype))
            return 0;
    }
    return 1;
}
EXPORT_KSYM(nf_nat_icmp_reply_translation);

static void nat_ext_destroy(nf_conn *ct) {
    nat_ext *nat = nfct_nat(ct);
    if (!nat || !nat->ct)
        return;
    spin_lock_bh(&nat_lock);
    hlist_del_rcu(&nat->bysource);
    spin_unlock_bh(&nat_lock);
}

// The copy takes the old record's place in its chain.
static void nat_ext_move(void *newp, void *oldp) {
    auto *nat = (nat_ext *)newp, *old = (nat_ext *)oldp;
    nf_conn *ct = old->ct;
    if (!ct || !(ct->status & (IPS_SRC_NAT_DONE | IPS_DST_NAT_DONE)))
        return;
    spin_lock_bh(&nat_lock);
    nat->bysource.next = old->bysource.next;
    nat->bysource.pprev = old->bysource.pprev;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    WRITE_ONCE(*nat->bysource.pprev, &nat->bysource);
    if (nat->bysource.next)
        nat->bysource.next->pprev = &nat->bysource.next;
    spin_unlock_bh(&nat_lock);
}

static nf_ct_extension_type nat_extend = {
    .destroy = nat_ext_destroy,
    .move = nat_ext_move,
    .id = NF_CT_EXT_NAT,
    .flags = NF_CT_EXT_F_PREALLOC,
    .len = sizeof(nat_ext),
    .align = alignof(nat_ext),
};

static bool nat_ext_clear(nf_conn *ct, void *) {
    nat_ext *nat = nfct_nat(ct);
    if (!nat)
        return false;
    memset(nat, 0, sizeof(*nat));
    ct->status &= ~(IPS_SRC_NAT | IPS_DST_NAT | IPS_SEQ_ADJUST | IPS_SRC_NAT_DONE |
                    IPS_DST_NAT_DONE);
    return false;
}

static int nat_ns_init(net_namespace *net) {
    net->nat_htable_size = net->ct.htable_size;
    net->nat_bysource =
        (hlist_head *)nf_ct_alloc_hashtable(&net->nat_htable_size, &net->nat_vmalloced, false);
    return net->nat_bysource ? 0 : -ENOMEM;
}

static void nat_ns_exit(net_namespace *net) {
    nf_ct_iterate_cleanup(net, nat_ext_clear, nullptr);
    synchronize_rcu();
    nf_ct_free_hashtable(net->nat_bysource, net->nat_vmalloced, net->nat_htable_size);
    net->nat_bysource = nullptr;
}

static pernet_ops nat_net_ops = {
    .init = nat_ns_init,
    .exit = nat_ns_exit,
};

static int nat_setup_from_netlink(nf_conn *, int, const void *) { return -EOPNOTSUPP; }

static s32 nat_offset_of(const void *ct, int dir, u32 seq) {
    return nf_nat_get_offset((const nf_conn *)ct, dir, seq);
}

int nat_core_init(void) {
    int ret = nf_ct_extend_register(&nat_extend);
    if (ret < 0) {
        printk(KERN_ERR "nf_nat_core: Unable to register extension\n");
        return ret;
    }
    ret = register_pernet_subsys(&nat_net_ops);
    if (ret < 0) {
        nf_ct_extend_unregister(&nat_extend);
        return ret;
    }
    spin_lock_bh(&nat_lock);
    for (auto &p : nat_protos)
        rcu_assign_pointer(p, &nat_proto_unknown);
    rcu_assign_pointer(nat_protos[6], &nat_proto_tcp);
    rcu_assign_pointer(nat_protos[17], &nat_proto_udp);
    rcu_assign_pointer(nat_protos[1], &nat_proto_icmp);
    spin_unlock_bh(&nat_lock);
    nf_conntrack_untracked.status |= IPS_SRC_NAT_DONE | IPS_DST_NAT_DONE;
    nat_l3proto = nf_ct_l3proto_find_get(AF_INET);
    BUG_ON(nf_nat_seq_adjust_hook || nfnetlink_parse_nat_setup_hook || nf_ct_nat_offset);
    rcu_assign_pointer(nf_nat_seq_adjust_hook, nat_seq_adjust);
    rcu_assign_pointer(nfnetlink_parse_nat_setup_hook, (void *)nat_setup_from_netlink);
    rcu_assign_pointer(nf_ct_nat_offset, nat_offset_of);
    return 0;
}
device_initcall_ranked(nat_core_init, 230);

void nat_core_exit(void) {
    unregister_pernet_subsys(&nat_net_ops);
    nf_ct_l3proto_put(nat_l3proto);
    nf_ct_extend_unregister(&nat_extend);
    rcu_assign_pointer(nf_nat_seq_adjust_hook, (decltype(nf_nat_seq_adjust_hook))nullptr);
    rcu_assign_pointer(nfnetlink_parse_nat_setup_hook, (void *)nullptr);
    rcu_assign_pointer(nf_ct_nat_offset, (decltype(nf_ct_nat_offset))nullptr);
    synchronize_rcu();
}
