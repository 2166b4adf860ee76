// What the ICMP suites share: a port with an address and a resolved peer
// whose sent frames are kept, received ICMP messages built field by field,
// and the ICMP counters read as differences.
#pragma once

#include <net/arp.h>
#include <net/icmp.h>
#include <net/ip.h>
#include <net/neighbour.h>
#include <net/snmp.h>
#include <xumel/delay.h>
#include "ip_fixture.h"
#include "route_fixture.h"

// Port a (10.1.0.1/24) with the peer 10.1.0.2 resolved; b as route_ports.
struct icmp_port {
    route_ports p;
    static constexpr __be32 local = IP(10, 1, 0, 1);
    static constexpr __be32 peer = IP(10, 1, 0, 2);
    bool ready = false;
    icmp_port() {
        if (!p.ok())
            return;
        xt_priv(p.a)->tx_mode = xt_tx_keep;
        __be32 key = peer;
        neighbour *n = neigh_create(&arp_neigh_table, &key, p.a);
        if (IS_ERR(n))
            return;
        static const u8 mac[6] = { 2, 0, 0, 0, 0, 0x77 };
        ready = neigh_update(n, mac, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN) == 0;
        neigh_release(n);
    }
    ~icmp_port() { drop_sent(); }
    void receive(skbuff *skb) {
        local_bh_disable();
        ip_receive(skb, skb->dev, &ip_packet_type, skb->dev);
        local_bh_enable();
    }
    // The next frame sent on port a (the caller frees it), or null.
    skbuff *sent() { return skb_dequeue(&xt_priv(p.a)->tx_done); }
    int drop_sent() {
        int n = 0;
        while (skbuff *skb = sent()) {
            kfree_skb(skb);
            n++;
        }
        return n;
    }
};

// A received IPv4 packet from saddr to daddr on dev: protocol, TOS, the
// fragment field, and the payload given; checksums valid.
static inline skbuff *icmp_rx_packet(net_device *dev, __be32 saddr, __be32 daddr, u8 protocol, const void *payload,
                                     unsigned len, u8 tos = 0, u16 frag = 0) {
    skbuff *skb = alloc_skb(len + 20 + 64, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 32);
    skb_reset_mac_header(skb);
    skb_reset_network_header(skb);
    iphdr *iph = (iphdr *)skb_put(skb, 20 + len);
    iph->version_ihl = 0x45;
    iph->tos = tos;
    iph->tot_len = htons((u16)(20 + len));
    iph->id = htons(0x4242);
    iph->frag_off = htons(frag);
    iph->ttl = 64;
    iph->protocol = protocol;
    iph->saddr = saddr;
    iph->daddr = daddr;
    memcpy(iph + 1, payload, len);
    ip_send_check(iph);
    skb->dev = dev;
    skb->protocol = htons(0x0800);
    return skb;
}

// An ICMP message: header with type, code and rest word, then body.
static inline unsigned icmp_build(u8 *out, u8 type, u8 code, __be32 rest, const void *body, unsigned len) {
    icmphdr *h = (icmphdr *)out;
    h->type = type;
    h->code = code;
    h->checksum = 0;
    h->un.rest = rest;
    memcpy(out + 8, body, len);
    h->checksum = csum_fold(csum_partial(out, (int)(8 + len), 0));
    return 8 + len;
}

// The ICMP counters over a case.
struct icmp_counters {
    u32 mib[ICMP_MIB_SLOTS];
    u32 msg[ICMPMSG_MIB_SLOTS];
    icmp_counters() {
        for (unsigned i = 0; i < ICMP_MIB_SLOTS; i++)
            mib[i] = snmp_fold_field(init_net.ipv4_icmp_mib, (int)i);
        for (unsigned i = 0; i < ICMPMSG_MIB_SLOTS; i++)
            msg[i] = snmp_fold_field(init_net.ipv4_icmpmsg_mib, (int)i);
    }
    u32 delta(int slot) const { return snmp_fold_field(init_net.ipv4_icmp_mib, slot) - mib[slot]; }
    u32 in(int type) const { return snmp_fold_field(init_net.ipv4_icmpmsg_mib, type) - msg[type]; }
    u32 out(int type) const {
        return snmp_fold_field(init_net.ipv4_icmpmsg_mib, ICMPMSG_MIB_OUT + type) - msg[ICMPMSG_MIB_OUT + type];
    }
};

// The IPv4 header and ICMP header of a sent Ethernet frame.
static inline const iphdr *icmp_sent_ip(const skbuff *skb) { return (const iphdr *)(skb->data + ETH_HLEN); }
static inline const icmphdr *icmp_sent_icmp(const skbuff *skb) {
    const iphdr *iph = icmp_sent_ip(skb);
    return (const icmphdr *)((const u8 *)iph + ip_hdr_bytes(iph));
}
// Whether the sent frame's IPv4 and ICMP checksums hold.
static inline bool icmp_sent_sums_ok(skbuff *skb) {
    if (skb_linearize(skb))
        return false;
    const iphdr *iph = icmp_sent_ip(skb);
    unsigned total = ntohs(iph->tot_len), hl = ip_hdr_bytes(iph);
    return ip_fast_csum(iph, ip_hdr_words(iph)) == 0 &&
           csum_fold(csum_partial((const u8 *)iph + hl, (int)(total - hl), 0)) == 0;
}
