// The board's eTSEC on QEMU's user network (slirp at 10.0.2.2, an
// independent stack): open with its PHY, an ARP exchange with slirp, a
// frame whose checksums the controller inserts, a burst that stops and
// restarts the queue, the link turned off and on from outside, close. The
// runner checks the capture afterwards.
#include <asm/checksum.h>
#include <drivers/net/gianfar_internal.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/framework/proc_files.h>
#include <xumel/delay.h>
#include <tests/kernel/framework/xtest.h>

static const u8 slirp_ip[4] = { 10, 0, 2, 2 }, board_ip[4] = { 10, 0, 2, 15 };

static atomic_t arp_replies;
static u8 arp_reply_mac[ETH_ALEN];

static int xt_arp_rx(skbuff *skb, net_device *dev, packet_handler *pt, net_device *orig) {
    const u8 *a = skb->data;
    if (skb->len >= 28 && a[7] == 2 && !memcmp(a + 14, slirp_ip, 4)) {
        memcpy(arp_reply_mac, a + 8, ETH_ALEN);
        atomic_inc(&arp_replies);
    }
    kfree_skb(skb);
    return 0;
}

static packet_handler xt_arp_handler = { .type = htons(ETH_P_ARP), .rx_fn = xt_arp_rx };

static net_device *board_port(xtest *t) {
    net_device *dev = dev_get_by_name(&init_net, "eth0");
    if (!dev)
        xtest_fail(t, __FILE__, __LINE__, "no eth0");
    return dev;
}

static bool wait_for(bool (*cond)(net_device *), net_device *dev, int ms) {
    for (int i = 0; i < ms / 10; i++) {
        if (cond(dev))
            return true;
        msleep(10);
    }
    return cond(dev);
}

static bool carrier_up(net_device *d) { return netif_carrier_ok(d) && d->operstate == IF_OPER_UP; }
static bool carrier_down(net_device *d) { return !netif_carrier_ok(d) && d->operstate == IF_OPER_DOWN; }

static skbuff *frame(net_device *dev, const u8 *dst, u16 type, u32 len) {
    skbuff *skb = netdev_alloc_skb(dev, len + 32);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 16);
    u8 *p = skb_put(skb, len);
    memset(p, 0, len);
    memcpy(p, dst, ETH_ALEN);
    memcpy(p + 6, dev->hw_addr, ETH_ALEN);
    p[12] = type >> 8;
    p[13] = type & 0xff;
    skb->dev = dev;
    skb->protocol = htons(type);
    return skb;
}

static const u8 broadcast[ETH_ALEN] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };

static void board_open_and_link(xtest *t) {
    net_device *dev = board_port(t);
    XT_ASSERT(t, dev);
    rtnl_lock();
    int err = dev_open(dev);
    rtnl_unlock();
    XT_ASSERT(t, err == 0);
    // A PHY bound at the bus scan said so then; the generic driver at attach.
    XT_EXPECT(t, log_contains("QEL: phy "));
    gfar_port *p = gfar_priv(dev);
    XT_ASSERT(t, p->phydev);
    XT_EXPECT(t, wait_for(carrier_up, dev, 4000));
    // A pinned PHY's link is the board's business, not the MAC's.
    XT_EXPECT_EQ(t, p->oldlink, (p->phydev->pinned & 1) ? 0 : 1);
    dev_put(dev);
}

static void board_arp_with_slirp(xtest *t) {
    net_device *dev = board_port(t);
    XT_ASSERT(t, dev);
    dev_add_pack(&xt_arp_handler);
    atomic_set(&arp_replies, 0);
    skbuff *skb = frame(dev, broadcast, ETH_P_ARP, 42);
    XT_ASSERT(t, skb);
    static const u8 arp[8] = { 0, 1, 8, 0, 6, 4, 0, 1 };
    u8 *a = skb->data + ETH_HLEN;
    memcpy(a, arp, 8);
    memcpy(a + 8, dev->hw_addr, ETH_ALEN);
    memcpy(a + 14, board_ip, 4);
    memcpy(a + 24, slirp_ip, 4);
    XT_EXPECT_EQ(t, dev_queue_xmit(skb), 0);
    for (int i = 0; i < 200 && !atomic_read(&arp_replies); i++)
        msleep(10);
    XT_EXPECT_EQ(t, atomic_read(&arp_replies), 1);
    dev_remove_pack(&xt_arp_handler);
    gfar_port *p = gfar_priv(dev);
    XT_EXPECT(t, p->rx_queue[0]->rx_packets >= 1);
    dev_put(dev);
}

// UDP to slirp with the checksums left to the controller's control block.
static void board_checksum_offload(xtest *t) {
    net_device *dev = board_port(t);
    XT_ASSERT(t, dev);
    gfar_port *p = gfar_priv(dev);
    if (!(dev->features & NETIF_F_IP_CSUM)) {
        dev_put(dev);
        return;
    }
    XT_EXPECT_EQ(t, p->workarounds & GFAR_ERRATA_NO_OFFLOAD, 0u);
    XT_ASSERT(t, arp_reply_mac[0] || arp_reply_mac[1] || arp_reply_mac[5]);
    const u32 payload = 32, udp_len = 8 + payload, ip_len = 20 + udp_len;
    skbuff *skb = frame(dev, arp_reply_mac, ETH_P_IP, ETH_HLEN + ip_len);
    XT_ASSERT(t, skb);
    u8 *ip = skb->data + ETH_HLEN, *udp = ip + 20;
    ip[0] = 0x45;
    ip[2] = ip_len >> 8;
    ip[3] = ip_len & 0xff;
    ip[8] = 64;
    ip[9] = 17;
    memcpy(ip + 12, board_ip, 4);
    memcpy(ip + 16, slirp_ip, 4);
    u16 hc = ip_fast_csum(ip, 5);
    memcpy(ip + 10, &hc, 2);
    udp[0] = 0x30;
    udp[1] = 0x39;
    udp[2] = 0x00;
    udp[3] = 0x09;
    udp[4] = udp_len >> 8;
    udp[5] = udp_len & 0xff;
    for (u32 i = 0; i < payload; i++)
        udp[8 + i] = 'a' + i;
    // The pseudo header's sum, not complemented: the controller adds the rest.
    u32 s = ((board_ip[0] << 8) | board_ip[1]) + ((board_ip[2] << 8) | board_ip[3]) +
            ((slirp_ip[0] << 8) | slirp_ip[1]) + ((slirp_ip[2] << 8) | slirp_ip[3]) + 17 + udp_len;
    s = (s & 0xffff) + (s >> 16);
    udp[6] = s >> 8;
    udp[7] = s & 0xff;
    skb->l3_header = ip;
    skb->l4_header = udp;
    skb->ip_summed = csum_offload;
    skb->csum_begin = udp - skb->head;
    skb->csum_field_off = 6;
    XT_EXPECT_EQ(t, dev_queue_xmit(skb), 0);
    msleep(100);
    dev_put(dev);
}

// 300 frames at once through a ring of 256: the queue stops and starts
// again, and every frame leaves.
static void board_burst(xtest *t) {
    net_device *dev = board_port(t);
    XT_ASSERT(t, dev);
    dev_queue *q = netdev_get_tx_queue(dev, 0);
    u32 sent = q->tx_packets, stops = dev->stats.tx_fifo_errors;
    u32 tx_queue_len = dev->tx_queue_len;
    dev->tx_queue_len = 1000;
    for (int i = 0; i < 300; i++) {
        skbuff *skb = frame(dev, broadcast, 0x88b5, 60);
        XT_ASSERT(t, skb);
        skb->data[14] = i >> 8;
        skb->data[15] = i & 0xff;
        dev_queue_xmit(skb);
    }
    for (int i = 0; i < 300 && q->tx_packets - sent < 300; i++)
        msleep(10);
    XT_EXPECT_EQ(t, q->tx_packets - sent, 300u);
    XT_EXPECT(t, dev->stats.tx_fifo_errors > stops);
    XT_EXPECT(t, !netif_tx_queue_stopped(q));
    dev->tx_queue_len = tx_queue_len;
    dev_put(dev);
}

// The runner turns the link off and on as these lines appear.
static void board_link_from_outside(xtest *t) {
    net_device *dev = board_port(t);
    XT_ASSERT(t, dev);
    unsigned long start = jiffies;
    printk(KERN_INFO "xtest-link: off please\n");
    XT_EXPECT(t, wait_for(carrier_down, dev, 3500));
    unsigned long off = jiffies - start;
    start = jiffies;
    printk(KERN_INFO "xtest-link: on please\n");
    XT_EXPECT(t, wait_for(carrier_up, dev, 3500));
    printk(KERN_INFO "xtest-link: down after %lu ms, up after %lu ms\n", off, jiffies - start);
    dev_put(dev);
}

// /proc/net/dev lists the port with what crossed its rings.
static void board_proc_net_dev(xtest *t) {
    static char text[2048];
    XT_ASSERT(t, proc_read_text("net/dev", text, sizeof(text)) > 0);
    const char *line = strstr(text, "  eth0:");
    XT_ASSERT(t, line);
    net_device *dev = board_port(t);
    XT_ASSERT(t, dev);
    const net_device_stats *st = dev_get_stats(dev);
    char want[64];
    snprintf(want, sizeof(want), "  eth0:%8llu %7llu", (unsigned long long)st->rx_bytes,
             (unsigned long long)st->rx_packets);
    XT_EXPECT(t, !strncmp(line, want, strlen(want)));
    XT_EXPECT(t, st->tx_packets >= 302);
    dev_put(dev);
}

static void board_close(xtest *t) {
    net_device *dev = board_port(t);
    XT_ASSERT(t, dev);
    gfar_port *p = gfar_priv(dev);
    phy_device *phy = p->phydev;
    rtnl_lock();
    XT_EXPECT_EQ(t, dev_close(dev), 0);
    rtnl_unlock();
    XT_EXPECT(t, !p->phydev);
    XT_EXPECT(t, phy && !phy->netdev);
    XT_EXPECT(t, !p->bd_block);
    // Opened again, it runs as before.
    rtnl_lock();
    XT_EXPECT_EQ(t, dev_open(dev), 0);
    rtnl_unlock();
    XT_EXPECT(t, wait_for(carrier_up, dev, 4000));
    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
    dev_put(dev);
}

XTEST_SUITE(drivers_net_gianfar_board, XTEST_CASE(board_open_and_link), XTEST_CASE(board_arp_with_slirp),
            XTEST_CASE(board_checksum_offload), XTEST_CASE(board_burst), XTEST_CASE(board_link_from_outside),
            XTEST_CASE(board_proc_net_dev), XTEST_CASE(board_close));

// The port with another PHY set-up: it opens, links and closes.
XTEST_SUITE(drivers_net_gianfar_link, XTEST_CASE(board_open_and_link), XTEST_CASE(board_close));
