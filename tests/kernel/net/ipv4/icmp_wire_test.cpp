// ICMP on the board's eTSEC over a datagram back end
// (tests/net/icmp_frames.py): an echo request answered with its data, one
// to the broadcast address ignored, a timestamp answered, a burst of
// packets of an unknown protocol answered six times and once more after a
// pause, and messages of a type above 18, quoting a header below 20 bytes,
// with an unreachable code of 16 or a redirect code of 4 counted without
// an answer, and a UDP datagram to a closed port answered port unreachable
// and counted in NoPorts. tshark reads the answers from the capture.
#include <net/netfilter.h>
#include <net/rtnetlink.h>
#include <xumel/delay.h>
#include "icmp_fixture.h"

namespace {

int wire_addr(rtnl_client &nl, int type, net_device *dev, __be32 local, int plen) {
    ifaddrmsg m = { AF_INET, (u8)plen, 0, 0, (u32)dev->ifindex };
    rtnl_request r(type, type == RTM_NEWADDR ? NLM_F_CREATE : 0, &m, sizeof(m));
    r.u32_attr(IFA_LOCAL, local);
    return nl.call(r);
}

void icmp_wire_messages(xtest *t) {
    net_device *dev = xt_wire_port_open();
    XT_ASSERT(t, dev);
    rtnl_client nl;
    XT_ASSERT(t, nl.open() == 0);
    XT_ASSERT(t, wire_addr(nl, RTM_NEWADDR, dev, IP(10, 0, 3, 1), 24) == 0);
    // The peer's two addresses, both at its one port.
    static const u8 mac[6] = { 0x52, 0x54, 0x00, 0xaa, 0xbb, 0x01 };
    const __be32 peers[] = { IP(10, 0, 3, 2), IP(10, 0, 3, 3) };
    for (__be32 peer : peers) {
        neighbour *n = neigh_create(&arp_neigh_table, &peer, dev);
        XT_ASSERT(t, !IS_ERR(n));
        XT_ASSERT(t, neigh_update(n, mac, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN) == 0);
        neigh_release(n);
    }
    route_cache_flush(&init_net, 0);
    icmp_counters before;
    u32 no_ports = snmp_fold_field(init_net.ipv4_udp_mib, UDP_MIB_NOPORTS);
    XT_EXPECT(t, xt_wire_feed(100));
    // Seven messages; the broadcast echo, type 19 and the short quote
    // are errors; the code 16 and redirect code 4 reach nothing.
    XT_EXPECT_EQ(t, before.delta(ICMP_MIB_INMSGS), 7u);
    XT_EXPECT_EQ(t, before.delta(ICMP_MIB_INERRORS), 3u);
    XT_EXPECT_EQ(t, before.in(19), 1u);
    XT_EXPECT_EQ(t, before.out(ICMP_ECHOREPLY), 1u);
    XT_EXPECT_EQ(t, before.out(ICMP_TIMESTAMPREPLY), 1u);
    // Seven protocol unreachables and the closed port's.
    XT_EXPECT_EQ(t, before.out(ICMP_DEST_UNREACH), 8u);
    XT_EXPECT_EQ(t, before.delta(ICMP_MIB_OUTMSGS), 10u);
    XT_EXPECT_EQ(t, snmp_fold_field(init_net.ipv4_udp_mib, UDP_MIB_NOPORTS) - no_ports, 1u);
    printk(KERN_INFO "xtest-wire: done\n");
    XT_EXPECT(t, wire_addr(nl, RTM_DELADDR, dev, IP(10, 0, 3, 1), 24) == 0);
    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
    dev_put(dev);
}

} // namespace

XTEST_SUITE(net_ipv4_icmp_wire, XTEST_CASE(icmp_wire_messages));
