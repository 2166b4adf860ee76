// IPv4 forwarding: the input handler of routes through this host. It
// checks that a packet may be forwarded, spends one hop of its TTL,
// enforces the next hop's MTU for DF packets, sends redirects and passes
// the packet through the forward hook to the route's output.
#include <net/xfrm.h>
#include <net/icmp.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/netdevice.h>
#include <net/netfilter.h>
#include <net/route.h>
#include <xumel/export.h>

#include "ip_internal.h"

const u8 ip_tos2prio[16] = { 0, 1, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4 };
EXPORT_KSYM(ip_tos2prio);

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

extern "C" int ip_forward_done(skbuff *skb) { return ip_forward_done_body(skb, false); }
EXPORT_KSYM(ip_forward_done);

extern "C" int ip_forward(skbuff *skb) {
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
EXPORT_KSYM(ip_forward);
