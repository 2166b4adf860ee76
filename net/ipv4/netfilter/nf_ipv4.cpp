// IPv4's glue to the packet-filter core: checksum verification, route
// lookup, the route key kept with a queued packet and the new route (and
// IPsec bundle) of a packet whose addresses changed.
#include <net/checksum.h>
#include <net/dst.h>
#include <net/flow.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netdevice.h>
#include <net/netfilter.h>
#include <net/netfilter/nf_conntrack_ipv4.h>
#include <net/route.h>
#include <net/sock.h>
#include <net/xfrm.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/netlink-abi.h>

extern "C" u16 nf_ip_checksum(skbuff *skb, unsigned hook, unsigned dataoff, u8 protocol) {
    const iphdr *iph = ip_hdr(skb);
    switch (skb->ip_summed) {
    case csum_complete:
        if (hook != NF_INET_PRE_ROUTING && hook != NF_INET_LOCAL_IN)
            break;
        if (protocol ? !csum_fold(csum_add(skb->csum, nf_ip_pseudo_sum(iph, skb->len - dataoff, protocol)))
                     : !csum_fold(skb->csum)) {
            skb->ip_summed = csum_verified;
            break;
        }
        [[fallthrough]];
    case csum_none: {
        if (skb_is_nonlinear(skb)) {
            skb->csum = protocol ? nf_ip_pseudo_sum(iph, skb->len - dataoff, protocol) : 0;
            return __skb_checksum_complete(skb);
        }
        bool complete = skb->ip_summed == csum_complete;
        u16 sum = nf_ip_checksum_head(skb, dataoff, protocol);
        if (unlikely(!sum && complete))
            netdev_rx_csum_fault(skb->dev);
        return sum;
    }
    default:
        break;
    }
    return 0;
}
EXPORT_KSYM(nf_ip_checksum);

extern "C" u16 nf_ipv4_checksum_part(skbuff *skb, unsigned hook, unsigned dataoff, unsigned len,
                                     u8 protocol) {
    switch (skb->ip_summed) {
    case csum_complete:
        if (len == skb->len - dataoff)
            return nf_ip_checksum(skb, hook, dataoff, protocol);
        [[fallthrough]];
    case csum_none: {
        skb->ip_summed = csum_none;
        u32 seed = nf_ip_pseudo_sum(ip_hdr(skb), skb->len - dataoff, protocol);
        u16 sum = csum_fold(skb_checksum(skb, 0, (int)(dataoff + len), seed));
        if (!sum)
            skb->ip_summed = csum_verified;
        return sum;
    }
    default:
        return 0;
    }
}
EXPORT_KSYM(nf_ipv4_checksum_part);

// Room for the link header of the packet's new device.
static int route_headroom(skbuff *skb) {
    unsigned hh = skb->route->net_dev->hard_hdr_len;
    if (skb_headroom(skb) < hh &&
        pskb_expand_head(skb, (int)(hh - skb_headroom(skb)), 0, GFP_ATOMIC))
        return -1;
    return 0;
}

extern "C" int ip_route_me_harder(skbuff *skb, unsigned addr_type) {
    net_namespace *net = dev_net(skb->route->net_dev);
    const iphdr *iph = ip_hdr(skb);
    sock *sk = skb->owner_sock;
    bool transparent = sk && inet_sk(sk)->transparent_mode;
    unsigned type = transparent ? RTN_LOCAL : inet_addr_type(net, iph->saddr);
    if (addr_type == RTN_UNSPEC)
        addr_type = type;

    rt_cache_entry *rt;
    flow_key fl = {};
    if (addr_type == RTN_LOCAL) {
        fl.dst_ip = iph->daddr;
        if (type == RTN_LOCAL)
            fl.src_ip = iph->saddr;
        fl.tos_bits = iph->tos & 0x1e;
        fl.out_ifindex = sk ? sk->bound_ifindex : 0;
        fl.fw_mark = skb->pkt_mark;
        fl.key_flags = transparent ? KEY_ANY_SOURCE : 0;
        if (ip_route_output_key(net, &rt, &fl))
            return -1;
        dst_release(skb->route);
        skb->route = &rt->u;
    } else {
        // A foreign source: route as if the packet came in by the device
        // that leads back to it.
        fl.dst_ip = iph->saddr;
        if (ip_route_output_key(net, &rt, &fl))
            return -1;
        dst *old = skb->route;
        skb->route = nullptr;
        int err = ip_route_input(skb, iph->daddr, iph->saddr, iph->tos & 0x1e, rt->u.net_dev);
        dst_release(&rt->u);
        if (err) {
            skb->route = old;
            return -1;
        }
        dst_release(old);
    }
    if (skb->route->error_code)
        return -1;
    // A flow that IPsec has not transformed yet may want a bundle.
    flow_key xfl;
    if (!(IPCB(skb)->flags & IPCB_XFRM_TRANSFORMED) && !__xfrm_decode_session(skb, &xfl, AF_INET, 0)) {
        dst *d = skb->route;
        skb->route = nullptr;
        int err = xfrm_lookup(net, &d, &xfl, sk, 0);
        skb->route = d;
        if (err)
            return -1;
    }
    return route_headroom(skb);
}
EXPORT_KSYM(ip_route_me_harder);

// The IPsec bundle again for a packet whose ports or source changed.
extern "C" int ip_xfrm_me_harder(skbuff *skb) {
    if (IPCB(skb)->flags & IPCB_XFRM_TRANSFORMED)
        return 0;
    flow_key fl;
    if (__xfrm_decode_session(skb, &fl, AF_INET, 0))
        return -1;
    dst *d = skb->route;
    if (dst_xfrm(d))
        d = d->path_entry;
    dst_hold(d);
    if (xfrm_lookup(dev_net(d->net_dev), &d, &fl, skb->owner_sock, 0))
        return -1;
    dst_release(skb->route);
    skb->route = d;
    return route_headroom(skb);
}
EXPORT_KSYM(ip_xfrm_me_harder);

// Kept with a packet queued at local-out.
struct nf_ipv4_route_key {
    __be32 daddr;
    __be32 saddr;
    u8 tos;
    u32 mark;
};
static_assert(sizeof(nf_ipv4_route_key) == 16);

static nf_ipv4_route_key *route_key_of(const nf_queued_packet *entry) {
    return (nf_ipv4_route_key *)(const_cast<nf_queued_packet *>(entry) + 1);
}

static int nf_ipv4_route(dst **d, flow_key *fl) {
    rt_cache_entry *rt;
    int err = ip_route_output_key(&init_net, &rt, fl);
    *d = err ? nullptr : &rt->u;
    return err;
}

static void nf_ipv4_save_route(const skbuff *skb, nf_queued_packet *entry) {
    if (entry->hook != NF_INET_LOCAL_OUT)
        return;
    const iphdr *iph = ip_hdr(skb);
    nf_ipv4_route_key *key = route_key_of(entry);
    key->tos = iph->tos;
    key->daddr = iph->daddr;
    key->saddr = iph->saddr;
    key->mark = skb->pkt_mark;
}

static int nf_ipv4_reroute(skbuff *skb, const nf_queued_packet *entry) {
    if (entry->hook != NF_INET_LOCAL_OUT)
        return 0;
    const iphdr *iph = ip_hdr(skb);
    const nf_ipv4_route_key *key = route_key_of(entry);
    if (iph->tos != key->tos || skb->pkt_mark != key->mark || iph->daddr != key->daddr ||
        iph->saddr != key->saddr)
        return ip_route_me_harder(skb, RTN_UNSPEC);
    return 0;
}

static const nf_afinfo_record nf_ipv4_afinfo = {
    .family = AF_INET,
    .checksum = nf_ip_checksum,
    .checksum_partial = nf_ipv4_checksum_part,
    .route = nf_ipv4_route,
    .saveroute = nf_ipv4_save_route,
    .reroute = nf_ipv4_reroute,
    .route_key_size = sizeof(nf_ipv4_route_key),
};

static int __init nf_ipv4_afinfo_register(void) { return nf_register_afinfo(&nf_ipv4_afinfo); }
device_initcall_ranked(nf_ipv4_afinfo_register, 228);
