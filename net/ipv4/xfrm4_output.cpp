// IPsec for IPv4: the output of bundle entries, the tunnel size check and
// the preparation tunnel modes call.
#include <net/icmp.h>
#include <net/ip.h>
#include <net/netfilter.h>
#include <net/route.h>
#include <net/xfrm.h>
#include <xumel/export.h>
#include <xumel/string.h>

#include "xfrm4_internal.h"

extern "C" int xfrm4_extract_out(xfrm_state *x, skbuff *skb) {
    const iphdr *iph = ip_hdr(skb);
    if (!(IPCB(skb)->flags & IPCB_XFRM_TUNNEL_SIZE) && (iph->frag_off & htons(IP_DF)) &&
        !skb->local_frag_ok) {
        u32 mtu = dst_metric(skb->route, DST_METRIC_MTU);
        if (skb->len > mtu) {
            if (skb->dev == nullptr)
                skb->dev = skb->route->net_dev;
            icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(mtu));
            return -EMSGSIZE;
        }
    }
    XFRM_HEADER_CB(skb)->protocol = iph->protocol;
    return xfrm4_extract_in(x, skb);
}

extern "C" int xfrm4_prepare_output(xfrm_state *x, skbuff *skb) {
    int err = xfrm_inner_extract_output(x, skb);
    if (err)
        return err;
    memset(IPCB(skb), 0, sizeof(ip_cb));
    IPCB(skb)->flags |= IPCB_XFRM_TUNNEL_SIZE | IPCB_XFRM_TRANSFORMED;
    skb->protocol = htons(0x0800);
    return x->outer_mode->output2(x, skb);
}
EXPORT_KSYM(xfrm4_prepare_output);

static int xfrm4_output_tail(skbuff *skb) {
    if (!dst_xfrm(skb->route)) {
        IPCB(skb)->flags |= IPCB_REROUTED;
        return dst_send(skb);
    }
    IPCB(skb)->flags |= IPCB_XFRM_TRANSFORMED;
    skb->protocol = htons(0x0800);
    return xfrm_output(skb);
}

extern "C" int xfrm4_output_hook(skbuff *skb) {
    if (IPCB(skb)->flags & IPCB_REROUTED)
        return xfrm4_output_tail(skb);
    return NF_HOOK(2, NF_INET_POST_ROUTING, skb, nullptr, skb->route->net_dev, xfrm4_output_tail);
}
