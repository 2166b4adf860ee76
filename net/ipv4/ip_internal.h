// The start-up steps of the IPv4 datapath and ARP, from the IPv4 stack's.
#pragma once

#include <net/icmp.h>
#include <net/ip.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/netdevice.h>
#include <net/netfilter.h>
#include <net/route.h>
#include <net/sock.h>
#include <net/xfrm.h>
#include <xumel/string.h>

extern "C" {
// The ARP table (net/ipv4/arp.cpp).
void arp_start(void);
// The reassembly settings, namespaces and queues (net/ipv4/ip_fragment.cpp).
void ip_fragment_start(void);
// Reassembly and the 0x0800 packet type
// (net/ipv4/ip_input.cpp).
void ip_datapath_start(void);
// /proc/net/snmp, netstat and sockstat (net/ipv4/proc.cpp).
int ipv4_proc_start(void);
}

// The folded, complemented checksum of a 20-byte header: five words
// summed with their carries, in line.
static inline u32 ip_header_words_csum5(u32 w0, u32 w1, u32 w2, u32 w3, u32 w4) {
    u32 sum, t;
    asm("addc %0,%1,%2\n\t"
        "adde %0,%0,%3\n\t"
        "adde %0,%0,%4\n\t"
        "adde %0,%0,%5\n\t"
        "addze %0,%0"
        : "=&r"(sum)
        : "r"(w0), "r"(w1), "r"(w2), "r"(w3), "r"(w4)
        : "xer");
    t = (sum << 16) | (sum >> 16);
    return (u16)(~(sum + t) >> 16);
}
static inline u32 ip_header_csum5(const iphdr *iph) {
    const u32 *w = (const u32 *)iph;
    return ip_header_words_csum5(w[0], w[1], w[2], w[3], w[4]);
}

// The output steps of a routed packet, in line in ip_send_routed and in
// forwarding's output (ip_forward.cpp). A forwarded packet runs in softirq
// context and has had its headroom for the route's device made by
// ip_forward; the other steps are the same for both.
__attribute__((noinline)) void ip_count_group_out(skbuff *skb, int type);
__attribute__((noinline)) skbuff *ip_output_grow_head(skbuff *skb, unsigned hh_len);
__attribute__((noinline)) int ip_output_no_neighbour(skbuff *skb);

static inline u32 dst_mtu(const dst *d) { return dst_metric(d, DST_METRIC_MTU); }

// The socket of a buffer when it is an IPv4 one.
static inline inet_sock *ip_owner(const skbuff *skb) {
    sock *sk = skb->owner_sock;
    return sk && sk->addr_family == AF_INET ? inet_sk(sk) : nullptr;
}

// The MTU fragmentation follows: the device's for a probing socket.
static inline u32 ip_skb_dst_mtu(const skbuff *skb) {
    inet_sock *inet = ip_owner(skb);
    return inet && inet->pmtu_mode == IP_PMTUDISC_PROBE ? skb->route->net_dev->mtu : dst_mtu(skb->route);
}

// With lone, the buffer is a sender's lone frame, made with this route's
// device's headroom (ip_lone_frame_body): neither rerouted nor short of
// room, its owner an IPv4 socket.
static __always_inline int ip_finish_output2_body(skbuff *skb, bool forwarded, bool lone = false) {
    dst *d = skb->route;
    net_device *dev = d->net_dev;
    int type = ((rt_cache_entry *)d)->route_type;
    if (unlikely(type == RTN_MULTICAST || type == RTN_BROADCAST))
        ip_count_group_out(skb, type);

    unsigned hh_len = netdev_reserved_space(dev);
    if (!forwarded && !lone && unlikely(skb_headroom(skb) < hh_len && dev->link_hdr_ops)) {
        skb = ip_output_grow_head(skb, hh_len);
        if (!skb)
            return -ENOMEM;
    }

    if (header_cache_entry *hh = d->header_cache) {
        unsigned len;
        hh_copy_aligned(hh, skb, ~0u, &len);
        // skb_push in line.
        skb->data -= len;
        skb->len += len;
        if (unlikely(skb->data < skb->head))
            skb_under_panic(skb, (int)len, (void *)ip_finish_output2);
        return hh->cache_output(skb);
    }
    if (d->next_hop)
        return d->next_hop->output_handler(skb);
    return ip_output_no_neighbour(skb);
}

static __always_inline int ip_output_mtu_check_body(skbuff *skb, bool forwarded, bool lone = false) {
    if (unlikely(skb->route->transform)) {
        IPCB(skb)->flags |= IPCB_REROUTED;
        return dst_send(skb);
    }
    // A lone frame's length was tested against this MTU as it was built:
    // its route, with no transform, is its own path.
    if (!lone && unlikely(skb->len > ip_skb_dst_mtu(skb)) && !skb_is_gso(skb))
        return ip_fragment(skb, ip_finish_output2);
    return ip_finish_output2_body(skb, forwarded, lone);
}

// With bh, called with bottom halves off: the softirq block without the
// context's test.
static __always_inline void ip_count_out(skbuff *skb, bool forwarded, bool bh = false) {
    net_device *dev = skb->route->net_dev;
    u32 *mib = forwarded || bh ? ip_mib_bh(dev_net(dev)) : ip_mib(dev_net(dev));
    mib[IPSTATS_MIB_OUTREQUESTS]++;
    mib[IPSTATS_MIB_OUTOCTETS] += skb->len;
    skb->dev = dev;
    skb->protocol = htons(0x0800);
}

static __always_inline int ip_post_routing(skbuff *skb, bool forwarded, bool lone = false) {
    if (!lone && (IPCB(skb)->flags & IPCB_REROUTED))
        return ip_output_mtu_check_body(skb, forwarded);
    if (likely(list_empty(&nf_hooks[AF_INET][NF_INET_POST_ROUTING])))
        return ip_output_mtu_check_body(skb, forwarded, lone);
    // Past the hooks, ip_output_mtu_check in line, as ip_hook would call it.
    int ret = nf_hook_walk_every(NF_INET_POST_ROUTING, skb, nullptr, skb->dev, ip_output_mtu_check,
                                 nf_hook_head(AF_INET, NF_INET_POST_ROUTING));
    return likely(ret == 1) ? ip_output_mtu_check_body(skb, false) : ret;
}

static __always_inline int ip_send_routed_body(skbuff *skb, bool forwarded, bool bh = false, bool lone = false) {
    ip_count_out(skb, forwarded, bh);
    return ip_post_routing(skb, forwarded, lone);
}

// With no forward hooks the packet keeps the route and the headroom
// ip_forward gave it, and the usual output runs in line.
static __always_inline int ip_forward_done_body(skbuff *skb, bool unhooked) {
    IP_INC_STATS_BH(dev_net(skb->route->net_dev), IPSTATS_MIB_OUTFORWDATAGRAMS);
    if (unlikely(IPCB(skb)->opt.opt_len))
        ip_options_forward(skb);
    int (*output)(skbuff *) = skb->route->output_handler;
    if (unhooked && likely(output == ip_send_routed))
        return ip_send_routed_body(skb, true);
    return output(skb);
}

// The input handler of a route through this host (ip_forward), in line
// in ip_receive too.
static __always_inline int ip_forward_body(skbuff *skb) {
    ip_option_state *opt = &IPCB(skb)->opt;
    rt_cache_entry *rt;
    iphdr *iph;
    net_device *out;
    unsigned room;

    if (skb_is_gso(skb) && !skb_shinfo(skb)->seg_type) {
        __skb_warn_lro_forwarding(skb);
        goto drop;
    }
    if (!xfrm4_policy_check(nullptr, XFRM_POLICY_FWD, skb))
        goto drop;
    if (opt->ra_off && ip_router_alert_deliver(skb))
        return 0;
    if (skb->rx_class != PACKET_HOST)
        goto drop;
    if (skb->ip_summed == csum_complete)
        skb->ip_summed = csum_none;

    if (ip_hdr(skb)->ttl <= 1) {
        IP_INC_STATS(dev_net(skb->dev), IPSTATS_MIB_INHDRERRORS);
        icmp_send(skb, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0);
        goto drop;
    }

    if (dev_net(skb->dev)->xfrm.policy_count[XFRM_POLICY_OUT] && !(skb->route->entry_flags & DSTF_NOXFRM) &&
        !__xfrm_route_forward(skb, 2))
        goto drop;
    rt = skb_rtable(skb);
    if (opt->strict_route && rt->route_dst != rt->route_gateway) {
        icmp_send(skb, ICMP_DEST_UNREACH, ICMP_SR_FAILED, 0);
        goto drop;
    }
    {
        u32 mtu = dst_metric(&rt->u, DST_METRIC_MTU);
        if (skb->len > mtu && !skb_is_gso(skb) && (ip_hdr(skb)->frag_off & htons(IP_DF)) &&
            !skb->local_frag_ok) {
            IP_INC_STATS(dev_net(rt->u.net_dev), IPSTATS_MIB_FRAGFAILS);
            icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(mtu));
            goto drop;
        }
    }

    // Room for the next hop's link header, and a private header to write.
    out = rt->u.net_dev;
    room = netdev_reserved_space(out) + rt->u.header_room;
    if (room < 32)
        room = 32;
    if (skb_headroom(skb) < room || skb_cloned(skb)) {
        unsigned grow = skb_headroom(skb) < room ? room - skb_headroom(skb) : 0;
        if (pskb_expand_head(skb, (int)((grow + 31) & ~31u), 0, GFP_ATOMIC))
            goto drop;
    }

    // One hop less; the checksum is adjusted, not recomputed.
    iph = ip_hdr(skb);
    {
        u32 check = iph->check;
        check += htons(0x0100);
        iph->check = (u16)(check + (check >= 0xffff));
        iph->ttl--;
    }

    if ((rt->route_flags & RF_DOREDIRECT) && !opt->srr_off && !skb->security_path)
        route_send_redirect(skb);

    skb->queue_priority = rt_tos2priority(iph->tos);
    if (likely(list_empty(&nf_hooks[AF_INET][NF_INET_FORWARD])))
        return ip_forward_done_body(skb, true);
    return ip_hook(NF_INET_FORWARD, skb, skb->dev, out, ip_forward_done);

drop:
    kfree_skb(skb);
    return 1;
}
