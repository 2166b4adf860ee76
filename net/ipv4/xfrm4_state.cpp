// IPsec for IPv4: the state family operations (larval SAs' selectors and
// flags, the mode view's header fields).
#include <net/ip.h>
#include <net/route.h>
#include <net/xfrm.h>
#include <xumel/export.h>
#include <xumel/init.h>

#include "xfrm4_internal.h"

// Supplies the IPv4 callbacks that the generic xfrm code reaches through one ops record,
// registered at start-up. One callback sets a state's flag from a sysctl, one derives a new
// state's selector, id and properties from a flow and a policy template, and one copies IPv4
// header fields into the packet's control block. The callbacks work on the state or packet they
// are handed and share no data with each other.
static int xfrm4_sa_flags(xfrm_state *x) {
    if (sysctl_ip_no_pmtu_disc)
        x->props.flags |= XFRM_STATE_NOPMTUDISC;
    return 0;
}

static void xfrm4_sa_tempsel(xfrm_state *x, const flow_key *fl, const xfrm_policy_template *tmpl,
                             const xfrm_address *daddr, const xfrm_address *saddr) {
    xfrm_traffic_selector &sel = x->sel;
    sel.daddr.a4 = fl->dst_ip;
    sel.saddr.a4 = fl->src_ip;
    sel.prefixlen_d = 32;
    sel.prefixlen_s = 32;
    sel.family = 2;
    sel.proto = fl->ip_proto;
    sel.ifindex = fl->out_ifindex;
    // The ICMP cases read the port field byte by byte: byte 0 goes to sport and byte 1 to dport.
    // Bytes 8 and 0 give sport htons(8) and dport 0.
    const u8 *icmp = (const u8 *)&fl->src_port;
    switch (fl->ip_proto) {
    case 1:
    case 58:
        sel.dport = htons(icmp[1]);
        sel.sport = htons(icmp[0]);
        break;
    case 6:
    case 17:
    case 132:
    case 136:
        sel.dport = fl->dst_port;
        sel.sport = fl->src_port;
        break;
    case 135:
        sel.dport = 0;
        sel.sport = htons(icmp[0]);
        break;
    default:
        sel.dport = sel.sport = 0;
        break;
    }
    // The masks stay full even where both ports were set to 0, so the selector asks for an exact
    // port match in every case.
    sel.dport_mask = sel.sport_mask = 0xffff;
    x->id = tmpl->id;
    // The template's id is copied whole first; a zero address in it means unset and is replaced by
    // the caller's. The source address below follows the same rule.
    if (!x->id.daddr.a4)
        x->id.daddr.a4 = daddr->a4;
    x->props.saddr = tmpl->saddr;
    if (!x->props.saddr.a4)
        x->props.saddr.a4 = saddr->a4;
    x->props.mode = tmpl->mode;
    x->props.reqid = tmpl->reqid;
    x->props.family = 2;
}

extern "C" int xfrm4_extract_in(xfrm_state *, skbuff *skb) {
    const iphdr *iph = ip_hdr(skb);
    xfrm_header_cb *cb = XFRM_HEADER_CB(skb);
    cb->ihl = sizeof(iphdr);
    cb->id = iph->id;
    cb->frag_off = iph->frag_off;
    cb->tos = iph->tos;
    cb->ttl = iph->ttl;
    // A 6-word header gives 24 - 20 = 4 option bytes; a plain 5-word header gives 0.
    cb->optlen = (u8)(ip_hdr_words(iph) * 4 - sizeof(iphdr));
    // IPv4 has no flow label, so the field is cleared rather than left with old control block
    // bytes.
    cb->flow_lbl[0] = cb->flow_lbl[1] = cb->flow_lbl[2] = 0;
    return 0;
}

static xfrm_state_family_ops xfrm4_state_family = {
    .family = 2,
    .proto = 4,
    .eth_proto = htons(0x0800),
    .owner = nullptr,
    .type_map = {},
    .mode_map = {},
    .init_flags = xfrm4_sa_flags,
    .init_tempsel = xfrm4_sa_tempsel,
    .tmpl_sort = nullptr,
    .state_sort = nullptr,
    .output = xfrm4_output_hook,
    .extract_input = xfrm4_extract_in,
    .extract_output = xfrm4_extract_out,
    .transport_finish = xfrm4_rcv_finish_transport,
};

extern "C" void __init xfrm4_state_family_register(void) { xfrm_state_register_afinfo(&xfrm4_state_family); }
