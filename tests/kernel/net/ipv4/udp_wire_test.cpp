// UDP on the board's eTSEC over a datagram back end
// (tests/net/udp_frames.py): a good UDP and a partly covered UDP-Lite
// datagram read by their sockets; a length of 7, a length past the
// packet, a UDP-Lite sum of 0 and a coverage of 5 counted and dropped.
// Then the board sends a UDP datagram whose sum comes to 0 and a partly
// covered UDP-Lite one, which tshark checks in the capture.
#include <net/netfilter.h>
#include <net/rtnetlink.h>
#include <net/snmp.h>
#include <xumel/delay.h>
#include "udp_fixture.h"

namespace {

rt_cache_entry *wire_local;

unsigned wire_route(unsigned, skbuff *skb, const net_device *, const net_device *, nf_okfn) {
    if (!skb->route && ip_hdr(skb)->daddr == xt_ip(10, 0, 3, 1))
        skb->route = dst_clone(&wire_local->u);
    return NF_ACCEPT;
}
nf_hook_registration wire_hook = { .hook = wire_route, .pf = AF_INET, .hooknum = NF_INET_PRE_ROUTING };

u32 udp_errors(bool lite) {
    return snmp_fold_field(lite ? init_net.ipv4_udplite_mib : init_net.ipv4_udp_mib, UDP_MIB_INERRORS);
}

void udp_wire_frames(xtest *t) {
    net_device *dev = xt_wire_port_open();
    XT_ASSERT(t, dev);
    wire_local = xt_ip_route(dev, RTN_LOCAL, ip_deliver_local, dst_discard, 1500);
    XT_ASSERT(t, wire_local);
    xt_udp_sock rx(IPPROTO_UDP, 5000), lrx(IPPROTO_UDPLITE, 5000);
    XT_ASSERT(t, rx.sock && lrx.sock);
    u32 e0 = udp_errors(false), l0 = udp_errors(true);
    XT_ASSERT(t, nf_register_hook(&wire_hook) == 0);
    XT_EXPECT(t, xt_wire_feed(50));
    nf_unregister_hook(&wire_hook);

    u8 buf[64];
    XT_EXPECT_EQ(t, rx.recv(buf, sizeof(buf)), 16);
    XT_EXPECT_EQ(t, buf[15], xt_ip_pattern(15));
    XT_EXPECT_EQ(t, rx.recv(buf, sizeof(buf)), -EAGAIN);
    XT_EXPECT_EQ(t, lrx.recv(buf, sizeof(buf)), 16);
    XT_EXPECT_EQ(t, lrx.recv(buf, sizeof(buf)), -EAGAIN);
    XT_EXPECT_EQ(t, udp_errors(false) - e0, 2u);
    XT_EXPECT_EQ(t, udp_errors(true) - l0, 2u);
    xt_ip_route_put(wire_local);

    // Out to the peer through a cached route.
    rt_cache_entry *out = xt_ip_route(dev, RTN_UNICAST, dst_discard, ip_send_routed, 1500);
    XT_ASSERT(t, out);
    out->route_dst = out->route_gateway = xt_ip(10, 0, 3, 2);
    out->route_src = xt_ip(10, 0, 3, 1);
    XT_ASSERT(t, arp_bind_gateway(out) == 0);
    static const u8 peer[6] = { 0x52, 0x54, 0x00, 0xaa, 0xbb, 0x01 };
    XT_ASSERT(t, neigh_update(out->u.next_hop, peer, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN) == 0);
    // Summed in software: a sum the device finishes is the device's.
    u32 features = dev->features;
    dev->features &= ~NETIF_F_ALL_CSUM;
    {
        xt_udp_sock tx(IPPROTO_UDP, 6001);
        XT_ASSERT(t, tx.sock);
        tx.route_to(out, 7);
        // A 2-byte payload that brings the sum to 0.
        u8 pseudo[20] = {};
        memcpy(pseudo, &out->route_src, 4);
        memcpy(pseudo + 4, &out->route_dst, 4);
        pseudo[9] = IPPROTO_UDP;
        pseudo[11] = 10;
        udphdr h = { htons(6001), htons(7), htons(10), 0 };
        memcpy(pseudo + 12, &h, 8);
        u16 fold = csum_fold(csum_partial(pseudo, 20, 0));
        u8 payload[2] = { (u8)(fold >> 8), (u8)fold };
        XT_EXPECT_EQ(t, tx.send(payload, 2), 2);
        xt_udp_sock ltx(IPPROTO_UDPLITE, 6002);
        XT_ASSERT(t, ltx.sock);
        ltx.route_to(out, 7);
        XT_ASSERT(t, ltx.set(SOL_UDPLITE, UDPLITE_SEND_CSCOV, 12) == 0);
        XT_EXPECT_EQ(t, ltx.send("abcdefghijklmnop", 16), 16);
    }
    msleep(200);
    dev->features = features;
    printk(KERN_INFO "xtest-wire: sent\n");
    xt_ip_route_put(out);
    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
    dev_put(dev);
}

} // namespace

XTEST_SUITE(net_ipv4_udp_wire, XTEST_CASE(udp_wire_frames));
