// TCP on the board's eTSEC over a datagram back end
// (tests/net/tcp_frames.py): segments to ports no socket listens on. A SYN
// gets a reset of sequence 0, a SYN+FIN and a SYN with an overrunning
// option one each; port 179 in either direction, an RST and a SYN the
// diverter claims get none; a data offset of 4 and bad sums at 76 and 77
// bytes are counted, a data offset past the packet dropped. tshark reads
// the resets from the capture.
#include <net/dualstack.h>
#include <net/snmp.h>
#include <net/tcp.h>
#include "icmp_fixture.h"

namespace {

int wire_addr(rtnl_client &nl, int type, net_device *dev, __be32 local, int plen) {
    ifaddrmsg m = { AF_INET, (u8)plen, 0, 0, (u32)dev->ifindex };
    rtnl_request r(type, type == RTM_NEWADDR ? NLM_F_CREATE : 0, &m, sizeof(m));
    r.u32_attr(IFA_LOCAL, local);
    return nl.call(r);
}

int offered, claimed;
// Claims what is sent to port 8282.
int wire_divert(int protocol, skbuff *skb) {
    if (protocol != IPPROTO_TCP)
        return 1;
    offered++;
    if (tcp_hdr(skb)->dest != htons(8282))
        return 1;
    claimed++;
    return 0;
}
dualstack_diverter wire_diverter = { .divert_fn = wire_divert, .next = nullptr };

u32 tcp_mib(int f) { return snmp_fold_field(init_net.ipv4_tcp_mib, f); }

void tcp_wire_closed_ports(xtest *t) {
    net_device *dev = xt_wire_port_open();
    XT_ASSERT(t, dev);
    rtnl_client nl;
    XT_ASSERT(t, nl.open() == 0);
    XT_ASSERT(t, wire_addr(nl, RTM_NEWADDR, dev, IP(10, 0, 3, 1), 24) == 0);
    __be32 peer = IP(10, 0, 3, 2);
    neighbour *n = neigh_create(&arp_neigh_table, &peer, dev);
    XT_ASSERT(t, !IS_ERR(n));
    static const u8 mac[6] = { 0x52, 0x54, 0x00, 0xaa, 0xbb, 0x01 };
    XT_ASSERT(t, neigh_update(n, mac, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN) == 0);
    neigh_release(n);
    route_cache_flush(&init_net, 0);
    XT_ASSERT(t, register_dualstack_diverter(&wire_diverter) == 0);
    u32 insegs = tcp_mib(TCP_MIB_INSEGS), inerrs = tcp_mib(TCP_MIB_INERRS), rsts = tcp_mib(TCP_MIB_OUTRSTS);
    XT_EXPECT(t, xt_wire_feed(100));
    deregister_dualstack_diverter(&wire_diverter);
    XT_EXPECT_EQ(t, tcp_mib(TCP_MIB_INSEGS) - insegs, 11u);
    XT_EXPECT_EQ(t, tcp_mib(TCP_MIB_INERRS) - inerrs, 3u);
    XT_EXPECT_EQ(t, tcp_mib(TCP_MIB_OUTRSTS) - rsts, 3u);
    // Every segment that found no socket but the port-179 ones and those
    // dropped before the lookup.
    XT_EXPECT_EQ(t, offered, 6);
    XT_EXPECT_EQ(t, claimed, 1);
    printk(KERN_INFO "xtest-wire: done\n");
    XT_EXPECT(t, wire_addr(nl, RTM_DELADDR, dev, IP(10, 0, 3, 1), 24) == 0);
    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
    dev_put(dev);
}

} // namespace

XTEST_SUITE(net_ipv4_tcp_wire, XTEST_CASE(tcp_wire_closed_ports));
