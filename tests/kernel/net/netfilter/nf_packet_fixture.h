// IPv4 packets for the connection-tracking and NAT suites, and the
// tracking of one at a hook.
#pragma once

#include <asm/checksum.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/netfilter.h>
#include <net/netfilter/nf_conntrack.h>
#include <net/skbuff.h>
#include <net/socket.h>
#include <xumel/string.h>

namespace nf_fixture {

// An IPv4 packet with its header checksum; ihl in words.
inline skbuff *v4_packet(net_device *dev, __be32 saddr, __be32 daddr, u8 proto,
                         const void *payload, unsigned len, u16 frag = 0, u8 ihl = 5) {
    skbuff *skb = alloc_skb(len + 96, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 32);
    skb_reset_network_header(skb);
    iphdr *iph = (iphdr *)skb_put(skb, 20 + len);
    iph->version_ihl = (u8)(0x40 | ihl);
    iph->tos = 0;
    iph->tot_len = htons((u16)(20 + len));
    iph->id = htons(0x7171);
    iph->frag_off = htons(frag);
    iph->ttl = 64;
    iph->protocol = proto;
    iph->check = 0;
    iph->saddr = saddr;
    iph->daddr = daddr;
    memcpy(iph + 1, payload, len);
    if (ihl >= 5)
        ip_send_check(iph);
    skb->dev = dev;
    skb->protocol = htons(0x0800);
    return skb;
}

// An ICMP message of type and code with its rest word and body.
inline unsigned icmp_msg(u8 *out, u8 type, u8 code, u16 id, const void *body = nullptr,
                         unsigned len = 0) {
    memset(out, 0, 8);
    out[0] = type;
    out[1] = code;
    out[4] = (u8)(id >> 8);
    out[5] = (u8)id;
    if (len)
        memcpy(out + 8, body, len);
    u16 sum = csum_fold(csum_partial(out, (int)(8 + len), 0));
    memcpy(out + 2, &sum, 2);
    return 8 + len;
}

// A UDP header of sport to dport over len bytes of payload, no checksum.
inline void udp_header(u8 *out, u16 sport, u16 dport, unsigned len) {
    __be16 w[4] = { htons(sport), htons(dport), htons((u16)(8 + len)), 0 };
    memcpy(out, w, 8);
}

// The UDP checksum of a packet v4_packet made, written into it.
inline void udp_checksum(skbuff *skb) {
    iphdr *iph = ip_hdr(skb);
    u8 *uh = (u8 *)iph + 20;
    unsigned len = ntohs(iph->tot_len) - 20;
    uh[6] = uh[7] = 0;
    u16 sum = csum_tcpudp_magic(iph->saddr, iph->daddr, (u16)len, 17, csum_partial(uh, (int)len, 0));
    if (!sum)
        sum = 0xffff;
    memcpy(uh + 6, &sum, 2);
}

// A datagram of sport to dport with 4 payload bytes and its checksum.
inline skbuff *udp_datagram(net_device *dev, __be32 saddr, u16 sport, __be32 daddr, u16 dport) {
    u8 udp[12];
    udp_header(udp, sport, dport, 4);
    memcpy(udp + 8, "nat!", 4);
    skbuff *skb = v4_packet(dev, saddr, daddr, 17, udp, sizeof(udp));
    if (skb)
        udp_checksum(skb);
    return skb;
}

// The hook function registered at (hook, priority) for IPv4, or null.
inline nf_hook_func registered(int hook, int priority) {
    nf_hook_registration *reg;
    list_for_each_entry(reg, &nf_hooks[AF_INET][hook], list) {
        if (reg->priority == priority)
            return reg->hook;
    }
    return nullptr;
}

struct tracked {
    unsigned verdict;
    int state; // -1: no connection
    nf_conn *ct;
};

// Tracks the packet at hook, confirms a new connection and frees the
// packet.
inline tracked track(net_namespace *net, skbuff *skb, unsigned hook = NF_INET_PRE_ROUTING) {
    tracked r = {};
    r.verdict = nf_conntrack_in(net, AF_INET, hook, skb);
    r.ct = (nf_conn *)skb->conntrack_ref;
    r.state = r.ct ? (int)skb->conntrack_info : -1;
    if (r.ct && !nf_ct_is_confirmed(r.ct))
        __nf_conntrack_confirm(skb);
    kfree_skb(skb);
    return r;
}

} // namespace nf_fixture
