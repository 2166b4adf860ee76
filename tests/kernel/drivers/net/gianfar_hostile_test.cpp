// The board's eTSEC fed hostile frames over a datagram back end
// (tests/net/hostile_frames.py): runts, short frames, frames longer than
// the receive buffer, a burst of 1000, VLAN and 802.2 frames whose lengths
// lie. Each class either arrives or lands in a counter of the driver, the
// ring runs on, and nothing breaks.
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <xumel/delay.h>
#include <tests/kernel/framework/xtest.h>

#include "gianfar_fixture.h"

enum { CLASSES = 7 };
static atomic_t got[CLASSES];
static atomic_t markers;

// The class is the first byte after the Ethernet header (after the tag of
// a VLAN frame, after LLC and SNAP of an 802.2 one).
static int xt_feed_rx(skbuff *skb, net_device *dev, packet_handler *pt, net_device *orig) {
    const u8 *h = skb->link_header ? skb->link_header : skb->data - ETH_HLEN;
    u16 type = (h[12] << 8) | h[13];
    int cls = -1;
    if (type == 0x88b6)
        atomic_inc(&markers);
    else if (type == 0x88b5 && skb->len >= 1)
        cls = skb->data[0];
    else if (type == ETH_P_8021Q && skb->len >= 5)
        cls = skb->data[4];
    else if (type < 0x600 && skb->len >= 9)
        cls = skb->data[8];
    if (cls >= 1 && cls < CLASSES)
        atomic_inc(&got[cls]);
    kfree_skb(skb);
    return 0;
}

static packet_handler xt_feed_handler = { .type = htons(ETH_P_ALL), .rx_fn = xt_feed_rx };

static void hostile_frames_counted(xtest *t) {
    net_device *dev = xt_wire_port_open();
    XT_ASSERT(t, dev);
    gfar_port *p = gfar_priv(dev);
    dev_add_pack(&xt_feed_handler);
    u64 before[GFAR_EXTRA_STATS];
    memcpy(before, p->extra_stats, sizeof(before));
    u64 packets = p->rx_queue[0]->rx_packets;
    printk(KERN_INFO "xtest-feed: ready\n");
    for (int i = 0; i < 2000 && !atomic_read(&markers); i++)
        msleep(10);
    msleep(50);
    dev_remove_pack(&xt_feed_handler);
    XT_EXPECT(t, atomic_read(&markers) >= 1);
    u64 shorts = p->extra_stats[GFAR_RX_SHORT] - before[GFAR_RX_SHORT];
    u64 large = p->extra_stats[GFAR_RX_LARGE] - before[GFAR_RX_LARGE] + p->extra_stats[GFAR_RX_TRUNC] -
                before[GFAR_RX_TRUNC];
    u64 busy = p->extra_stats[GFAR_RX_BSY] - before[GFAR_RX_BSY];
    printk(KERN_INFO "xtest-feed: received %d %d %d %d %d %d, short %llu, large %llu, busy %llu, "
           "frames %llu\n", atomic_read(&got[1]), atomic_read(&got[2]), atomic_read(&got[3]),
           atomic_read(&got[4]), atomic_read(&got[5]), atomic_read(&got[6]), (unsigned long long)shorts,
           (unsigned long long)large, (unsigned long long)busy,
           (unsigned long long)(p->rx_queue[0]->rx_packets - packets));
    // Runts and short frames: none is handed on as it came; what the
    // controller passes up is counted short (the emulated one drops them).
    XT_EXPECT_EQ(t, atomic_read(&got[1]), 0);
    XT_EXPECT(t, (u64)atomic_read(&got[2]) + shorts <= 42u);
    // Longer than the buffer: never handed on, always counted.
    XT_EXPECT_EQ(t, atomic_read(&got[3]), 0);
    XT_EXPECT_EQ(t, large, 5u);
    // The burst crosses the ring 1000 deep (what the busy ring lost is counted).
    XT_EXPECT_EQ(t, (u64)atomic_read(&got[4]) + busy, 1000u);
    XT_EXPECT(t, atomic_read(&got[4]) > 0);
    // Lying lengths are the protocols' business: the driver hands them on.
    XT_EXPECT_EQ(t, atomic_read(&got[5]), 5);
    XT_EXPECT_EQ(t, atomic_read(&got[6]), 5);
    // The ring runs on: every descriptor is armed again (a frame still
    // arriving from a lagging host is given its poll first).
    gfar_rx_ring *rx = p->rx_queue[0];
    int empty = 0;
    for (int tries = 0; tries < 100; tries++) {
        empty = 0;
        for (u32 i = 0; i < rx->ring_len; i++)
            empty += (bd_status(&rx->base[i]) & RXBD_EMPTY) != 0 && rx->skbs[i];
        if (empty == (int)rx->ring_len)
            break;
        msleep(10);
    }
    XT_EXPECT_EQ(t, empty, (int)rx->ring_len);
    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
    dev_put(dev);
}

XTEST_SUITE(drivers_net_gianfar_hostile, XTEST_CASE(hostile_frames_counted));
