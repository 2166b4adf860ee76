// IPsec for IPv4: the receive entries, the transport-mode finish and
// ESP carried in UDP.
#include <net/ip.h>
#include <net/netfilter.h>
#include <net/route.h>
#include <net/udp.h>
#include <net/xfrm.h>
#include <xumel/export.h>

#include "xfrm4_internal.h"

extern "C" int xfrm4_rcv_encap(skbuff *skb, int nexthdr, __be32 spi, int encap_type) {
    XFRM_RCV_CB(skb)->daddroff = 16;
    XFRM_RCV_CB(skb)->family = 2;
    return xfrm_input(skb, nexthdr, spi, encap_type);
}
EXPORT_KSYM(xfrm4_rcv_encap);

extern "C" int xfrm4_rcv(skbuff *skb) { return xfrm4_rcv_encap(skb, ip_hdr(skb)->protocol, 0, 0); }
EXPORT_KSYM(xfrm4_rcv);

static int xfrm4_rcv_reroute(skbuff *skb) {
    if (!skb->route) {
        const iphdr *iph = ip_hdr(skb);
        if (ip_route_input(skb, iph->daddr, iph->saddr, iph->tos, skb->dev)) {
            kfree_skb(skb);
            return 1;
        }
    }
    return skb->route->input_handler(skb);
}

extern "C" int xfrm4_rcv_finish_transport(skbuff *skb, int) {
    iphdr *iph = ip_hdr(skb);
    iph->protocol = XFRM_HEADER_CB(skb)->protocol;
    __skb_push(skb, (unsigned)(skb->data - skb_network_header(skb)));
    iph->tot_len = htons((u16)skb->len);
    ip_send_check(iph);
    NF_HOOK(2, NF_INET_PRE_ROUTING, skb, skb->dev, nullptr, xfrm4_rcv_reroute);
    return 0;
}

extern "C" int xfrm4_espinudp_rcv(sock *sk, skbuff *skb) {
    u16 type = udp_sk(sk)->encap_type;
    if (!type)
        return 1;
    unsigned len = skb->len - sizeof(udphdr);
    if (!pskb_may_pull(skb, sizeof(udphdr) + (len < 8 ? len : 8)))
        return 1;
    const u8 *payload = skb->data + sizeof(udphdr);
    if (len == 1 && payload[0] == 0xff) {
        kfree_skb(skb);
        return 0;
    }
    unsigned strip;
    const __be32 *w = (const __be32 *)payload;
    if (type == UDP_ENCAP_ESPINUDP_NON_IKE) {
        if (len > 16 && !w[0] && !w[1])
            strip = sizeof(udphdr) + 8;
        else
            return 1;
    } else {
        if (len > 8 && w[0])
            strip = sizeof(udphdr);
        else
            return 1;
    }
    if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) {
        kfree_skb(skb);
        return 0;
    }
    iphdr *iph = ip_hdr(skb);
    unsigned ihl = ip_hdr_words(iph) * 4;
    u16 tot = ntohs(iph->tot_len);
    if (tot < ihl + strip) {
        kfree_skb(skb);
        return 0;
    }
    iph->tot_len = htons((u16)(tot - strip));
    __skb_pull(skb, strip);
    skb_reset_transport_header(skb);
    return xfrm4_rcv_encap(skb, IPPROTO_ESP, 0, type);
}
EXPORT_KSYM(xfrm4_espinudp_rcv);
