// The IPv4 datapath on the board's eTSEC over a datagram back end
// (tests/net/ip_datapath_frames.py): scapy's fragments, sent last first
// with a duplicate, reassembled and delivered once; Ethernet padding
// trimmed; bad headers, fragments and options counted and dropped. Then a
// 1500-byte datagram leaves through a route of MTU 1000 in fragments that
// tshark reads from the capture.
#include <net/netfilter.h>
#include <net/rtnetlink.h>
#include <xumel/delay.h>
#include <xumel/timer.h>
#include "ip_fixture.h"

namespace {

rt_cache_entry *wire_local;


// The route of what the peer sends, given before the input route lookup.
unsigned wire_route(unsigned, skbuff *skb, const net_device *, const net_device *, nf_okfn) {
    if (!skb->route && ip_hdr(skb)->daddr == xt_ip(10, 0, 3, 1))
        skb->route = dst_clone(&wire_local->u);
    return NF_ACCEPT;
}
nf_hook_registration wire_hook = { .hook = wire_route, .pf = AF_INET, .hooknum = NF_INET_PRE_ROUTING };

void ip_wire_frames(xtest *t) {
    net_device *dev = xt_wire_port_open();
    XT_ASSERT(t, dev);
    wire_local = xt_ip_route(dev, RTN_LOCAL, ip_deliver_local, dst_discard, 1500);
    XT_ASSERT(t, wire_local);
    XT_ASSERT(t, nf_register_hook(&wire_hook) == 0);
    xt_ip_proto_guard<253> proto;
    xt_ip_counters before;
    bool ended = xt_wire_feed(50);
    nf_unregister_hook(&wire_hook);
    XT_EXPECT(t, ended);

    // The 3000-byte datagram once, whole; the padded one as its length says.
    XT_EXPECT_EQ(t, proto.p.hits, 2);
    XT_EXPECT_EQ(t, proto.p.last_len, 10u);
    XT_EXPECT_EQ(t, before.delta(IPSTATS_MIB_REASMOKS), 1u);
    XT_EXPECT_EQ(t, before.delta(IPSTATS_MIB_INDELIVERS), 2u);
    // Four bad headers and four bad options; one total beyond its frame.
    XT_EXPECT_EQ(t, before.delta(IPSTATS_MIB_INHDRERRORS), 8u);
    XT_EXPECT_EQ(t, before.delta(IPSTATS_MIB_INTRUNCATEDPKTS), 1u);
    // Four fragments of the big one, the empty one, the two last ones.
    XT_EXPECT_EQ(t, before.delta(IPSTATS_MIB_REASMREQDS), 7u);
    XT_EXPECT_EQ(t, before.delta(IPSTATS_MIB_INRECEIVES), 17u);
    xt_ip_route_put(wire_local);

    // Out through a route of MTU 1000 to the peer.
    rt_cache_entry *out = xt_ip_route(dev, RTN_UNICAST, dst_discard, ip_send_routed, 1000);
    XT_ASSERT(t, out);
    out->route_dst = out->route_gateway = xt_ip(10, 0, 3, 2);
    out->route_src = xt_ip(10, 0, 3, 1);
    XT_ASSERT(t, arp_bind_gateway(out) == 0);
    static const u8 peer[6] = { 0x52, 0x54, 0x00, 0xaa, 0xbb, 0x01 };
    XT_ASSERT(t, neigh_update(out->u.next_hop, peer, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN) == 0);
    xt_ip_spec s;
    s.saddr = out->route_src;
    s.daddr = out->route_dst;
    s.payload = 1480;
    s.id = 0x999;
    skbuff *skb = xt_ip_packet(dev, s);
    skb->route = dst_clone(&out->u);
    XT_EXPECT_EQ(t, ip_local_out(skb), 0);
    msleep(200);
    printk(KERN_INFO "xtest-wire: sent\n");
    xt_ip_route_put(out);
    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
    dev_put(dev);
}

} // namespace

XTEST_SUITE(net_ipv4_wire, XTEST_CASE(ip_wire_frames));
