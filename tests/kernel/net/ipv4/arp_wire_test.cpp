// ARP on the board's eTSEC. Over a datagram back end (tests/net/arp_frames.py):
// eth0 holds 10.0.3.1/24 and a test device 10.0.4.1/24; marker frames set
// the phase (arp_ignore 0, 1 and 8, then proxy_arp with medium_id 0) and
// tshark reads which requests were answered from the capture. On the user
// network: the gateway resolved.
#include <net/arp.h>
#include <net/inetdevice.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <xumel/delay.h>
#include <xumel/err.h>
#include <xumel/string.h>
#include <tests/kernel/framework/proc_files.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/drivers/net/xt_netdev.h>
#include <tests/kernel/net/rtnl_client.h>
#include "ip_fixture.h"

namespace {

#define IP(a, b, c, d) (((u32)(a) << 24) | ((u32)(b) << 16) | ((u32)(c) << 8) | (u32)(d))


in_device *port;
atomic_t phases_seen;
atomic_t done;

// A marker's first byte names the phase to set before the frames after it.
int phase_rx(skbuff *skb, net_device *, packet_handler *, net_device *) {
    u8 phase = skb->len ? skb->data[0] : 0;
    atomic_inc(&phases_seen);
    switch (phase) {
    case 0:
    case 1:
    case 8:
        IN_DEV_CONF_GET(port, ARP_IGNORE) = phase;
        break;
    case 3:
        IN_DEV_CONF_GET(port, ARP_IGNORE) = 0;
        IN_DEV_CONF_GET(port, FORWARDING) = 1;
        IN_DEV_CONF_GET(port, PROXY_ARP) = 1;
        IN_DEV_CONF_GET(port, MEDIUM_ID) = 0;
        break;
    case 9:
        atomic_set(&done, 1);
        break;
    }
    kfree_skb(skb);
    return 0;
}
packet_handler phase_handler = { .type = htons(0x88b6), .rx_fn = phase_rx };

int add_address(rtnl_client &nl, net_device *dev, __be32 local) {
    ifaddrmsg m = { AF_INET, 24, 0, 0, (u32)dev->ifindex };
    rtnl_request r(RTM_NEWADDR, 0, &m, sizeof(m));
    r.u32_attr(IFA_LOCAL, local);
    return nl.call(r);
}

void arp_wire_requests(xtest *t) {
    net_device *dev = xt_wire_port_open();
    XT_ASSERT(t, dev);
    net_device *other = xt_netdev_create("xtaw%d", 1, 0x71, nullptr);
    XT_ASSERT(t, other && xt_netdev_up(other) == 0);
    rtnl_client nl;
    XT_ASSERT(t, nl.open() == 0);
    XT_ASSERT(t, add_address(nl, dev, IP(10, 0, 3, 1)) == 0);
    XT_ASSERT(t, add_address(nl, other, IP(10, 0, 4, 1)) == 0);
    port = __in_dev_get_rtnl(dev);
    XT_ASSERT(t, port);
    dev_add_pack(&phase_handler);
    printk(KERN_INFO "xtest-feed: ready\n");
    for (int i = 0; i < 2000 && !atomic_read(&done); i++)
        msleep(10);
    msleep(50);
    dev_remove_pack(&phase_handler);
    XT_EXPECT(t, atomic_read(&done));
    XT_EXPECT(t, atomic_read(&phases_seen) >= 5);
    // Answered requests left their senders' entries; ignored ones none.
    XT_EXPECT_EQ(t, arp_gateway_state(IP(10, 0, 3, 2), dev), NUD_STALE);
    XT_EXPECT_EQ(t, arp_gateway_state(IP(10, 0, 3, 4), dev), 0);
    IN_DEV_CONF_GET(port, FORWARDING) = 0;
    IN_DEV_CONF_GET(port, PROXY_ARP) = 0;
    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
    dev_put(dev);
    xt_netdev_down(other);
    xt_netdev_destroy(other);
}

} // namespace

XTEST_SUITE(net_ipv4_arp_wire, XTEST_CASE(arp_wire_requests));

namespace {

// The user network's gateway resolved: the request goes out broadcast,
// QEMU's answer makes the entry reachable, /proc/net/arp shows it.
void arp_resolves_gateway(xtest *t) {
    net_device *dev = xt_wire_port_open();
    XT_ASSERT(t, dev);
    rtnl_client nl;
    XT_ASSERT(t, nl.open() == 0);
    XT_ASSERT(t, add_address(nl, dev, IP(10, 0, 2, 15)) == 0);
    __be32 gw = IP(10, 0, 2, 2);
    neighbour *n = neigh_create(&arp_neigh_table, &gw, dev);
    XT_ASSERT(t, !IS_ERR(n));
    XT_EXPECT_EQ(t, neigh_event_send(n, nullptr), 1);
    for (int i = 0; i < 300 && !(n->state & NUD_VALID); i++)
        msleep(10);
    XT_EXPECT_EQ(t, n->state, NUD_REACHABLE);
    static const u8 slirp[6] = { 0x52, 0x55, 0x0a, 0x00, 0x02, 0x02 };
    XT_EXPECT_EQ(t, memcmp(n->link_addr, slirp, 6), 0);
    char text[512];
    XT_ASSERT(t, proc_read_text("net/arp", text, sizeof(text)) > 0);
    XT_EXPECT(t, strstr(text, "10.0.2.2         0x1         0x2         52:55:0a:00:02:02     *        eth0\n"));
    neigh_release(n);
    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
    dev_put(dev);
}

} // namespace

XTEST_SUITE(net_ipv4_arp_user, XTEST_CASE(arp_resolves_gateway));
