// IPv4 receive: the header checks, the route of a received packet, its
// options, and delivery to this host's transport protocols or on through
// the route's input handler; the transport protocol table and the router
// alert chain.
#include <net/xfrm.h>
#include <net/dualstack.h>
#include <net/icmp.h>
#include <net/inetdevice.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/netdevice.h>
#include <net/netfilter.h>
#include <net/raw.h>
#include <net/route.h>
#include <net/snmp.h>
#include <net/sock.h>
#include <net/utils.h>
#include <xumel/bug.h>
#include <xumel/export.h>
#include <xumel/printk.h>
#include <xumel/rcupdate.h>
#include <xumel/slab.h>
#include <xumel/softirq.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>

#include "ip_internal.h"
#include "raw_internal.h"

const inet_protocol_handler *ipv4_protocol_table[MAX_INET_PROTOS];
EXPORT_KSYM(ipv4_protocol_table);
static DEFINE_SPINLOCK(inet_proto_lock);

extern "C" int inet_add_protocol(const inet_protocol_handler *prot, unsigned char protocol) {
    spin_lock_bh(&inet_proto_lock);
    int ret = -1;
    if (!ipv4_protocol_table[protocol]) {
        rcu_assign_pointer(ipv4_protocol_table[protocol], prot);
        ret = 0;
    }
    spin_unlock_bh(&inet_proto_lock);
    return ret;
}
EXPORT_KSYM(inet_add_protocol);

extern "C" int inet_del_protocol(const inet_protocol_handler *prot, unsigned char protocol) {
    spin_lock_bh(&inet_proto_lock);
    int ret = -1;
    if (ipv4_protocol_table[protocol] == prot) {
        ipv4_protocol_table[protocol] = nullptr;
        ret = 0;
    }
    spin_unlock_bh(&inet_proto_lock);
    synchronize_net();
    return ret;
}
EXPORT_KSYM(inet_del_protocol);

// Counters.

extern "C" u32 ip_mib_read(net_namespace *net, int field) { return snmp_fold_field(net->ipv4_ip_mib, field); }
EXPORT_KSYM(ip_mib_read);

// Router alert.

struct router_alert_entry {
    router_alert_entry *next;
    sock *sk;
    void (*destructor)(sock *);
};
static router_alert_entry *router_alert_chain;
static DEFINE_RWLOCK(router_alert_lock);

extern "C" int ip_router_alert_deliver(skbuff *skb) {
    u8 protocol = ip_hdr(skb)->protocol;
    net_device *dev = skb->dev;
    sock *last = nullptr;
    read_guard g(&router_alert_lock);
    for (router_alert_entry *ra = router_alert_chain; ra; ra = ra->next) {
        sock *sk = ra->sk;
        if (inet_sk(sk)->local_port != protocol ||
            (sk->bound_ifindex && sk->bound_ifindex != dev->ifindex) || !net_eq(sk->netns, dev_net(dev)))
            continue;
        if (ip_hdr(skb)->frag_off & htons(IP_MF | IP_OFFSET)) {
            if (ip_defrag(skb, IP_DEFRAG_CALL_RA_CHAIN))
                return 1;
        }
        if (last) {
            skbuff *skb2 = skb_clone(skb, GFP_ATOMIC);
            if (skb2)
                raw_deliver(last, skb2);
        }
        last = sk;
    }
    if (last) {
        raw_deliver(last, skb);
        return 1;
    }
    return 0;
}
EXPORT_KSYM(ip_router_alert_deliver);

extern "C" int ip_router_alert_control(sock *sk, int on, void (*destructor)(sock *)) {
    if (sk->sock_type != SOCK_RAW || inet_sk(sk)->local_port == IPPROTO_RAW)
        return -EINVAL;
    router_alert_entry *new_ra = on ? (router_alert_entry *)kmalloc(sizeof(*new_ra), GFP_KERNEL) : nullptr;
    bh_write_guard g(&router_alert_lock);
    for (router_alert_entry **rap = &router_alert_chain; *rap; rap = &(*rap)->next) {
        router_alert_entry *ra = *rap;
        if (ra->sk != sk)
            continue;
        if (on) {
            g.unlock();
            kfree(new_ra);
            return -EADDRINUSE;
        }
        *rap = ra->next;
        g.unlock();
        if (ra->destructor)
            ra->destructor(sk);
        sock_put(sk);
        kfree(ra);
        return 0;
    }
    if (!new_ra)
        return -ENOBUFS;
    new_ra->sk = sk;
    new_ra->destructor = destructor;
    new_ra->next = nullptr;
    router_alert_entry **tail = &router_alert_chain;
    while (*tail)
        tail = &(*tail)->next;
    *tail = new_ra;
    sock_hold(sk);
    return 0;

}
EXPORT_KSYM(ip_router_alert_control);

// Local delivery.

// A protocol no handler takes: counted as delivered when a raw socket or
// the dual-stack handler had it, else answered as unreachable; freed.
static __attribute__((noinline)) void ip_local_deliver_unhandled(net_namespace *net, skbuff *skb,
                                                                  int raw) {
    if (raw) {
        IP_INC_STATS(net, IPSTATS_MIB_INDELIVERS);
    } else if (inet_dualstack_handler(IPPROTO_RAW, skb) == 0) {
        IP_INC_STATS(net, IPSTATS_MIB_INDELIVERS);
    } else {
        IP_INC_STATS(net, IPSTATS_MIB_INUNKNOWNPROTOS);
        icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, 0);
    }
    kfree_skb(skb);
}

static __attribute__((noinline)) void ip_local_deliver_not_ready(skbuff *skb, int protocol) {
    if (net_ratelimit())
        printk("%s: proto %d isn't netns-ready\n", "ip_local_deliver_finish", protocol);
    kfree_skb(skb);
}

// One protocol's turn with a packet: 0 when its handler took it, a
// protocol number when the handler asks for another's turn, -1 when the
// packet went elsewhere or was freed.
static __always_inline int ip_local_deliver_one(net_namespace *net, skbuff *skb, int protocol) {
    int raw = hlist_empty(&raw_v4_table.chains[protocol & (RAW_CHAINS - 1)])
                  ? 0
                  : raw_local_deliver_all(skb, protocol);
    const inet_protocol_handler *ipprot = rcu_dereference(ipv4_protocol_table[protocol & 255]);
    if (unlikely(!ipprot)) {
        ip_local_deliver_unhandled(net, skb, raw);
        return -1;
    }
    // The flag alone on the common road: the namespace is compared only
    // for a protocol without it.
    if (unlikely(!(ipprot->flags & INET_PROTO_NETNS_READY))) {
        asm("" ::: "memory");
        if (!net_eq(net, &init_net)) {
            ip_local_deliver_not_ready(skb, protocol);
            return -1;
        }
    }
    if (!(ipprot->flags & INET_PROTO_OWN_POLICY_CHECK)) {
        // No input policy and no security path: the check passes.
        // Each pair tested with one branch.
        if (unlikely(((uintptr_t)net->xfrm.policy_count[XFRM_POLICY_IN] | (uintptr_t)skb->security_path) != 0) &&
            !xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
            kfree_skb(skb);
            return -1;
        }
        // Both clear already in the common packet: nothing to release.
        if (unlikely(((uintptr_t)skb->conntrack_ref | (uintptr_t)skb->reasm_buffer) != 0))
            nf_reset(skb);
    }
    int ret = ipprot->handler(skb);
    return ret < 0 ? -ret : 0;
}

// A handler asked for another protocol's turn: the turns go on until one
// takes the packet.
static __attribute__((noinline)) int ip_local_deliver_again(net_namespace *net, skbuff *skb,
                                                            int protocol) {
    do
        protocol = ip_local_deliver_one(net, skb, protocol);
    while (protocol > 0);
    return protocol;
}

// Delivery to the protocol's handler, the local-in hook passed, with the
// header's length and protocol and the packet's length read before.
static __always_inline int ip_local_deliver_read(skbuff *skb, net_namespace *net, u32 *mib, unsigned ihl,
                                                 int protocol, unsigned len, unsigned data_len) {
    u8 *data = skb->data;
    // The header within the linear data (a test the common packet's
    // checks have made).
    BUG_ON(len - data_len < ihl);
    skb->len = len - ihl;
    skb->data = data + ihl;
    skb_reset_transport_header(skb);

    rcu_read_lock();
    int r = ip_local_deliver_one(net, skb, protocol);
    if (unlikely(r > 0))
        r = ip_local_deliver_again(net, skb, r);
    if (r == 0)
        mib[IPSTATS_MIB_INDELIVERS]++;
    rcu_read_unlock();
    return 0;
}

static __always_inline int ip_local_deliver_body(skbuff *skb) {
    // The header read once: the pull's stores cannot change it.
    const iphdr *iph = ip_hdr(skb);
    net_namespace *net = dev_net(skb->dev);
    return ip_local_deliver_read(skb, net, ip_mib_bh(net), ip_hdr_bytes(iph), iph->protocol, skb->len,
                                 skb->data_len);
}

extern "C" int ip_local_deliver_finish(skbuff *skb) { return ip_local_deliver_body(skb); }
EXPORT_KSYM(ip_local_deliver_finish);

static __always_inline int ip_deliver_local_body(skbuff *skb) {
    if (unlikely(ip_hdr(skb)->frag_off & htons(IP_MF | IP_OFFSET))) {
        if (ip_defrag(skb, IP_DEFRAG_LOCAL_DELIVER))
            return 0;
    }
    list_head *head = &nf_hooks[AF_INET][NF_INET_LOCAL_IN];
    list_head *first = READ_ONCE(head->next);
    if (likely(first == head))
        return ip_local_deliver_body(skb);
    // Past the hooks, ip_local_deliver_finish in line, as ip_hook would
    // call it.
    int ret = nf_hook_walk_from(NF_INET_LOCAL_IN, skb, skb->dev, nullptr, ip_local_deliver_finish, head, first);
    return likely(ret == 1) ? ip_local_deliver_body(skb) : ret;
}

extern "C" int ip_deliver_local(skbuff *skb) { return ip_deliver_local_body(skb); }
EXPORT_KSYM(ip_deliver_local);

extern "C" int ip_divert_unroutable(skbuff *skb) {
    if (inet_dualstack_handler(IPPROTO_RAW, skb) == 0)
        IP_INC_STATS(dev_net(skb->dev), IPSTATS_MIB_INDELIVERS);
    kfree_skb(skb);
    return 0;
}
EXPORT_KSYM(ip_divert_unroutable);

// Options of a received packet: parsed into the control block, a source
// route checked against the device's settings.
static bool ip_receive_options(skbuff *skb) {
    net_device *dev = skb->dev;
    net_namespace *net = dev_net(dev);
    if (skb_cloned(skb) || skb_headroom(skb) < 32) {
        int grow = skb_headroom(skb) < 32 ? 32 - (int)skb_headroom(skb) : 0;
        if (pskb_expand_head(skb, (grow + 31) & ~31, 0, GFP_ATOMIC)) {
            IP_INC_STATS(net, IPSTATS_MIB_INDISCARDS);
            return false;
        }
    }
    const iphdr *iph = ip_hdr(skb);
    ip_option_state *opt = &IPCB(skb)->opt;
    opt->opt_len = (u8)(ip_hdr_bytes(iph) - sizeof(iphdr));
    if (ip_options_parse(net, opt, skb)) {
        IP_INC_STATS(net, IPSTATS_MIB_INHDRERRORS);
        return false;
    }
    if (opt->srr_off) {
        in_device *in_dev = __in_dev_get_rcu(dev);
        if (in_dev && (!IN_DEV_CONF_GET(in_dev, ACCEPT_SOURCE_ROUTE) ||
                       !IPV4_DEVCONF_ALL(net, ACCEPT_SOURCE_ROUTE))) {
            if ((IN_DEV_CONF_GET(in_dev, LOG_MARTIANS) || IPV4_DEVCONF_ALL(net, LOG_MARTIANS)) &&
                net_ratelimit())
                printk(KERN_INFO "source route option %pI4 -> %pI4\n", &iph->saddr, &iph->daddr);
            return false;
        }
        if (ip_options_source_route_in(skb))
            return false;
    }
    return true;
}

// A received packet the input route refused with err: handed to the
// unroutable diverter (its result), or counted and freed (1).
static __attribute__((noinline)) int ip_receive_unrouted(skbuff *skb, int err) {
    net_device *dev = skb->dev;
    net_namespace *net = dev_net(dev);
    bool unroutable = err == -EHOSTUNREACH || err == -ENETUNREACH;
    if (dev->divert_unroutable && unroutable)
        return ip_hook(NF_INET_LOCAL_IN, skb, dev, nullptr, ip_divert_unroutable);
    if (!dev->divert_unroutable) {
        if (err == -EHOSTUNREACH)
            IP_INC_STATS(net, IPSTATS_MIB_INADDRERRORS);
        else if (err == -ENETUNREACH)
            IP_INC_STATS(net, IPSTATS_MIB_INNOROUTES);
    }
    kfree_skb(skb);
    return 1;
}

// A broadcast or multicast route's type, 3 or 5: one subtract and one
// masked test.
static inline bool ip_route_type_group(unsigned type) {
    static_assert(RTN_BROADCAST == 3 && RTN_MULTICAST == 5);
    return ((type - RTN_BROADCAST) & ~2u) == 0;
}

static __attribute__((noinline)) void ip_receive_count_group(skbuff *skb, int type) {
    net_namespace *net = dev_net(skb->dev);
    if (type == RTN_MULTICAST) {
        IP_INC_STATS(net, IPSTATS_MIB_INMCASTPKTS);
        IP_ADD_STATS(net, IPSTATS_MIB_INMCASTOCTETS, skb->len);
    } else {
        IP_INC_STATS(net, IPSTATS_MIB_INBCASTPKTS);
        IP_ADD_STATS(net, IPSTATS_MIB_INBCASTOCTETS, skb->len);
    }
}

// The pre-routing hook passed: the route, the options, the route's input
// (with deliver, local delivery in line).
static __always_inline int ip_receive_finish_body(skbuff *skb, bool options, bool deliver = false) {
    // The input route looked up in line; a refusal's handling out of line.
    if (unlikely(!skb->route)) {
        const iphdr *iph = ip_hdr(skb);
        int err = ip_route_input(skb, iph->daddr, iph->saddr, iph->tos, skb->dev);
        if (unlikely(err))
            return ip_receive_unrouted(skb, err);
    }
    if (unlikely(options) && !ip_receive_options(skb)) {
        kfree_skb(skb);
        return 1;
    }
    dst *d = skb->route;
    int type = ((rt_cache_entry *)d)->route_type;
    if (unlikely(ip_route_type_group((unsigned)type)))
        ip_receive_count_group(skb, type);
    int (*input)(skbuff *) = d->input_handler;
    if (deliver && likely(input == ip_deliver_local))
        return ip_deliver_local_body(skb);
    return input(skb);
}

extern "C" int ip_receive_finish(skbuff *skb) {
    return ip_receive_finish_body(skb, ip_hdr_bytes(ip_hdr(skb)) > sizeof(iphdr));
}
EXPORT_KSYM(ip_receive_finish);

// The control block cleared word by word: no call for 28 bytes.
static inline void ip_cb_clear(skbuff *skb) {
    u32 *cb = (u32 *)IPCB(skb);
    for (unsigned i = 0; i < sizeof(ip_cb) / 4; i++)
        cb[i] = 0;
}

// A shared packet cloned for this path; nullptr (counted) when that fails.
static __attribute__((noinline)) skbuff *ip_receive_unshare(net_namespace *net, skbuff *skb) {
    skbuff *nskb = skb_clone(skb, GFP_ATOMIC);
    kfree_skb(skb);
    if (!nskb)
        IP_INC_STATS(net, IPSTATS_MIB_INDISCARDS);
    return nskb;
}

// A checked packet: for this host, unshared, a 20-byte header in the head
// with a good checksum and a total length equal to the buffer's, so that
// none of the full path's header checks, trims or copies apply to it.
static __always_inline bool ip_receive_checked(const skbuff *skb) {
    if (skb->rx_class == PACKET_OTHERHOST || skb_shared(skb) || skb_headlen(skb) < sizeof(iphdr))
        return false;
    const iphdr *iph = ip_hdr(skb);
    return iph->version_ihl == 0x45 && !ip_header_csum5(iph) && ntohs(iph->tot_len) == skb->len;
}

// The common packet: checked, with no release hook, no pre-routing hooks,
// and a route that is neither broadcast nor multicast. It takes the steps
// of the full path below in their effects and makes one call, its route's
// input: nothing is kept in saved registers for the full path's calls.
static __always_inline bool ip_receive_common(const skbuff *skb) {
    if (skb->release_hook || !list_empty(&nf_hooks[AF_INET][NF_INET_PRE_ROUTING]) || !skb->route)
        return false;
    int type = ((rt_cache_entry *)skb->route)->route_type;
    return !ip_route_type_group((unsigned)type);
}

extern "C" __noinline int ip_receive_full(skbuff *skb, net_device *dev);
extern "C" __noinline int ip_receive_hooked(skbuff *skb, net_device *dev);

// The common packet's counters, control block and owner.
static __always_inline void ip_receive_count(skbuff *skb, u32 *mib, unsigned len) {
    mib[IPSTATS_MIB_INRECEIVES]++;
    mib[IPSTATS_MIB_INOCTETS] += len;
    ip_cb_clear(skb);
    skb->owner_sock = nullptr;
}

// The common packet past ip_receive's checks, with what they read: its
// length and paged length, header and route.
extern "C" __noinline int ip_receive_plain(skbuff *skb, net_device *dev, unsigned len, unsigned data_len,
                                          const iphdr *iph, const dst *route) {
    // The checks found the header in the linear data.
    if (len - data_len < sizeof(iphdr))
        __builtin_unreachable();
    // The route's input in line when it delivers an unfragmented packet
    // with no local-in hooks, or forwards; what delivery needs of the
    // header and the buffer is read before the stores below.
    int (*input)(skbuff *) = route->input_handler;
    net_namespace *net = dev_net(dev);
    u32 *mib = ip_mib_bh(net);
    if (likely(input == ip_deliver_local)) {
        int protocol = iph->protocol;
        bool fragment = iph->frag_off & htons(IP_MF | IP_OFFSET);
        ip_receive_count(skb, mib, len);
        if (likely(!fragment && list_empty(&nf_hooks[AF_INET][NF_INET_LOCAL_IN])))
            return ip_local_deliver_read(skb, net, mib, sizeof(iphdr), protocol, len, data_len);
        return ip_deliver_local(skb);
    }
    ip_receive_count(skb, mib, len);
    if (likely(input == ip_forward))
        return ip_forward_body(skb);
    return input(skb);
}

// A leaf with no frame: each way goes on by a branch with the arguments
// in place.
extern "C" __noinline int ip_receive(skbuff *skb, net_device *dev, packet_handler *pt, net_device *orig_dev) {
    register skbuff *r3 asm("r3") = skb;
    register net_device *r4 asm("r4") = dev;
    if (unlikely(!ip_receive_checked(skb))) {
        asm volatile("b ip_receive_full" ::"r"(r3), "r"(r4) : "memory");
        __builtin_unreachable();
    }
    if (unlikely(!ip_receive_common(skb))) {
        asm volatile("b ip_receive_hooked" ::"r"(r3), "r"(r4) : "memory");
        __builtin_unreachable();
    }
    register unsigned r5 asm("r5") = skb->len;
    register unsigned r6 asm("r6") = skb->data_len;
    register const iphdr *r7 asm("r7") = ip_hdr(skb);
    register const dst *r8 asm("r8") = skb->route;
    asm volatile("b ip_receive_plain" ::"r"(r3), "r"(r4), "r"(r5), "r"(r6), "r"(r7), "r"(r8) : "memory");
    __builtin_unreachable();
}
EXPORT_KSYM(ip_receive);

// The rest of the full path for a checked packet: its counters, control
// block and owner, then the pre-routing hooks or the route.
extern "C" int ip_receive_hooked(skbuff *skb, net_device *dev) {
    // Bottom halves are off here, as for ip_receive's own counters.
    u32 *mib = ip_mib_bh(dev_net(dev));
    mib[IPSTATS_MIB_INRECEIVES]++;
    mib[IPSTATS_MIB_INOCTETS] += skb->len;
    ip_cb_clear(skb);
    if (unlikely(skb->release_hook))
        skb->release_hook(skb);
    skb->release_hook = nullptr;
    skb->owner_sock = nullptr;
    list_head *head = &nf_hooks[AF_INET][NF_INET_PRE_ROUTING];
    list_head *first = READ_ONCE(head->next);
    if (likely(first == head))
        return ip_receive_finish_body(skb, false);
    // Past the hooks, ip_receive_finish in line, as ip_hook would call it,
    // with a local delivery's.
    int ret = nf_hook_walk_from(NF_INET_PRE_ROUTING, skb, dev, nullptr, ip_receive_finish, head, first);
    return likely(ret == 1) ? ip_receive_finish_body(skb, ip_hdr_bytes(ip_hdr(skb)) > sizeof(iphdr), true) : ret;
}

extern "C" int ip_receive_full(skbuff *skb, net_device *dev) {
    if (unlikely(skb->rx_class == PACKET_OTHERHOST)) {
        kfree_skb(skb);
        return 1;
    }
    net_namespace *net = dev_net(dev);
    u32 *mib = ip_mib(net);
    mib[IPSTATS_MIB_INRECEIVES]++;
    mib[IPSTATS_MIB_INOCTETS] += skb->len;

    if (unlikely(skb_shared(skb))) {
        skb = ip_receive_unshare(net, skb);
        if (!skb)
            return 1;
    }

    const iphdr *iph;
    u32 len, ihl;
    if (unlikely(!pskb_may_pull(skb, sizeof(iphdr))))
        goto inhdr_error;
    iph = ip_hdr(skb);
    if (likely(iph->version_ihl == 0x45)) {
        ihl = sizeof(iphdr);
        if (unlikely(ip_header_csum5(iph)))
            goto inhdr_error;
    } else {
        if (ip_hdr_words(iph) < 5 || (iph->version_ihl >> 4) != 4)
            goto inhdr_error;
        ihl = ip_hdr_bytes(iph);
        if (!pskb_may_pull(skb, ihl))
            goto inhdr_error;
        iph = ip_hdr(skb);
        if (unlikely(ip_fast_csum(iph, ip_hdr_words(iph))))
            goto inhdr_error;
    }

    len = ntohs(iph->tot_len);
    if (unlikely(skb->len < len)) {
        IP_INC_STATS(net, IPSTATS_MIB_INTRUNCATEDPKTS);
        goto drop;
    }
    if (unlikely(len < ihl))
        goto inhdr_error;
    if (unlikely(skb->len > len)) {
        if (skb->ip_summed == csum_complete)
            skb->ip_summed = csum_none;
        if (pskb_trim(skb, len)) {
            IP_INC_STATS(net, IPSTATS_MIB_INDISCARDS);
            goto drop;
        }
    }

    ip_cb_clear(skb);
    if (unlikely(skb->release_hook))
        skb->release_hook(skb);
    skb->release_hook = nullptr;
    skb->owner_sock = nullptr;
    if (likely(list_empty(&nf_hooks[AF_INET][NF_INET_PRE_ROUTING])))
        return ip_receive_finish_body(skb, ihl > sizeof(iphdr));
    return ip_hook(NF_INET_PRE_ROUTING, skb, dev, nullptr, ip_receive_finish);

inhdr_error:
    IP_INC_STATS(net, IPSTATS_MIB_INHDRERRORS);
drop:
    kfree_skb(skb);
    return 1;
}

packet_handler ip_packet_type = {
    .type = htons(0x0800),
    .rx_fn = ip_receive,
};
EXPORT_KSYM(ip_packet_type);

extern "C" void ip_datapath_start(void) {
    ip_fragment_start();
    dev_add_pack(&ip_packet_type);
}
