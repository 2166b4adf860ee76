// Segments on loopback for TCP's receive and reply paths: built as local
// delivery hands them to TCP, and what the stack sends taken at local
// output.
#pragma once

#include <net/in.h>
#include <net/netdevice.h>
#include <net/netfilter.h>
#include <net/route.h>
#include <net/rtnetlink.h>
#include "tcp_fixture.h"

namespace {

const __be32 lo_addr = htonl(0x7f000001);

inline sockaddr_in xt_sin(__be32 addr, u16 port, u16 family = AF_INET) {
    sockaddr_in sin = {};
    sin.sin_family = family;
    sin.sin_port = htons(port);
    sin.sin_addr = addr;
    return sin;
}

// lo up gives 127.0.0.1/24 and its local routes.
inline void xt_lo_up() {
    net_device *lo = init_net.loopback_dev;
    rtnl_lock();
    dev_change_flags(lo, lo->flags | IFF_UP);
    rtnl_unlock();
}

skb_queue rx_out;
inline unsigned rx_take(unsigned, skbuff *skb, const net_device *, const net_device *, nf_okfn) {
    if (ip_hdr(skb)->protocol != IPPROTO_TCP)
        return NF_ACCEPT;
    skb_queue_tail(&rx_out, skb);
    return NF_STOLEN;
}
nf_hook_registration rx_out_hook = { .hook = rx_take, .pf = AF_INET, .hooknum = NF_INET_LOCAL_OUT };

// Takes what the stack sends at local output while it lives.
struct rx_capture {
    bool ok;
    rx_capture() {
        xt_lo_up();
        skb_queue_head_init(&rx_out);
        ok = nf_register_hook(&rx_out_hook) == 0;
    }
    ~rx_capture() {
        if (ok)
            nf_unregister_hook(&rx_out_hook);
        skb_queue_purge(&rx_out);
    }
    // The next segment sent, or null; its TCP header and length.
    static skbuff *next() { return skb_dequeue(&rx_out); }
    static tcphdr *th(skbuff *skb) { return (tcphdr *)(skb->data + ip_hdr_bytes(ip_hdr(skb))); }
    static unsigned tlen(skbuff *skb) { return skb->len - ip_hdr_bytes(ip_hdr(skb)); }
    static bool sum_ok(skbuff *skb) {
        return csum_tcpudp_magic(ip_hdr(skb)->saddr, ip_hdr(skb)->daddr, (u16)tlen(skb), IPPROTO_TCP,
                                 csum_partial(th(skb), (int)tlen(skb), 0)) == 0;
    }
};

struct seg_spec {
    u16 sport, dport;
    u8 flags;
    u32 seq, ack;
    unsigned data_len = 0;
    const u8 *opts = nullptr;
    unsigned opt_len = 0;
    int doff = -1; // words; -1: from the options
    bool bad_sum = false;
};

// A segment from 127.0.0.1 to 127.0.0.1 as local delivery hands it to
// TCP: routed, the IPv4 header behind it, its sum filled.
inline skbuff *xt_seg(const seg_spec &s) {
    unsigned hlen = sizeof(tcphdr) + s.opt_len, len = hlen + s.data_len;
    skbuff *skb = alloc_skb(128 + len, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    iphdr *iph = (iphdr *)skb_put(skb, sizeof(iphdr));
    memset(iph, 0, sizeof(*iph));
    iph->version_ihl = 0x45;
    iph->ttl = 64;
    iph->protocol = IPPROTO_TCP;
    iph->saddr = iph->daddr = lo_addr;
    iph->tot_len = htons((u16)(20 + len));
    skb_reset_network_header(skb);
    skb_pull(skb, sizeof(iphdr));
    tcphdr *th = (tcphdr *)skb_put(skb, len);
    memset(th, 0, len);
    th->source = htons(s.sport);
    th->dest = htons(s.dport);
    th->seq = htonl(s.seq);
    th->ack_seq = htonl(s.ack);
    th->doff_res = (u8)((s.doff >= 0 ? (unsigned)s.doff : hlen / 4) << 4);
    th->flags = s.flags;
    th->window = htons(5840);
    if (s.opt_len)
        memcpy(th + 1, s.opts, s.opt_len);
    for (unsigned i = 0; i < s.data_len; i++)
        ((u8 *)th)[hlen + i] = (u8)(i * 7 + 3);
    th->check = csum_tcpudp_magic(lo_addr, lo_addr, (u16)len, IPPROTO_TCP, csum_partial(th, (int)len, 0));
    if (s.bad_sum)
        th->check ^= 0x0101;
    skb_reset_transport_header(skb);
    memset(IPCB(skb), 0, sizeof(ip_cb));
    TCP_SKB_CB(skb)->seq = s.seq;
    TCP_SKB_CB(skb)->end_seq = s.seq + s.data_len + !!(s.flags & TCPHDR_SYN) + !!(s.flags & TCPHDR_FIN);
    TCP_SKB_CB(skb)->ack_seq = s.ack;
    TCP_SKB_CB(skb)->when = 0;
    skb->dev = init_net.loopback_dev;
    flow_key fl = {};
    fl.dst_ip = lo_addr;
    rt_cache_entry *rt;
    if (__ip_route_output_key(&init_net, &rt, &fl)) {
        kfree_skb(skb);
        return nullptr;
    }
    skb->route = &rt->u;
    return skb;
}

} // namespace
