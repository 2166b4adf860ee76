// Device state: open and close with their failures, the flags user space
// sees and sets, promiscuity and all-multicast by count, the filter update
// without a set_rx_mode slot, MTU and address changes, features.
#include <net/socket.h>
#include <tests/kernel/framework/log_text.h>

#include "../net_fixture.h"

// Drives a test device through its state changes and checks the return codes, flags, use counts,
// the calls the driver recorded and the events sent. The cases that create a device start a leak
// check first and destroy the device before that check goes out of scope. Calls that change flags,
// promiscuity, MTU or the hardware address directly are made between rtnl_lock and rtnl_unlock,
// while the xt_netdev_up and xt_netdev_down helpers are called without the lock. Some cases force
// a field or a driver result by hand to reach a failure, then put it back before going on.
static void state_open_close(xtest *t) {
    net_leak_check leaks(t);
    net_device *dev = xt_netdev_create("xtst%d", 1, 90, nullptr);
    XT_ASSERT(t, dev);
    xt_netdev *x = xt_priv(dev);
    x->open_result = -EIO;
    XT_EXPECT_EQ(t, xt_netdev_up(dev), -EIO);
    XT_EXPECT(t, !(dev->flags & IFF_UP) && !netif_running(dev));
    x->open_result = 0;
    netif_device_detach(dev);
    XT_EXPECT_EQ(t, xt_netdev_up(dev), -ENODEV);
    netif_device_attach(dev);
    // A group address does not validate.
    dev->hw_addr[0] |= 1;
    XT_EXPECT_EQ(t, xt_netdev_up(dev), -EADDRNOTAVAIL);
    dev->hw_addr[0] &= ~1;
    XT_EXPECT_EQ(t, xt_netdev_up(dev), 0);
    XT_EXPECT_EQ(t, xt_netdev_up(dev), 0); // already up
    XT_EXPECT_EQ(t, x->opens, 2); // refused before the driver twice
    // Running follows the operational state; lower-up the carrier.
    unsigned f = dev_get_flags(dev);
    XT_EXPECT(t, (f & IFF_UP) && (f & IFF_LOWER_UP));
    dev->operstate = IF_OPER_DOWN;
    XT_EXPECT(t, !(dev_get_flags(dev) & IFF_RUNNING));
    dev->operstate = IF_OPER_UP;
    XT_EXPECT(t, dev_get_flags(dev) & IFF_RUNNING);
    xt_netdev_down(dev);
    XT_EXPECT(t, !(dev_get_flags(dev) & (IFF_UP | IFF_RUNNING | IFF_LOWER_UP)));
    xt_netdev_destroy(dev);
}

// Goes through dev_change_flags as a user's request would, then counts the events that the whole
// sequence caused.
static void state_change_flags(xtest *t) {
    net_leak_check leaks(t);
    net_device *dev = xt_netdev_create("xtfl%d", 1, 91, nullptr);
    XT_ASSERT(t, dev);
    xt_netdev *x = xt_priv(dev);
    event_guard ev(dev);
    // Drops whatever was recorded so far, so the counts at the end cover only the changes below.
    ev.clear();
    rtnl_lock();
    // Up through the flags, and the user's bits only.
    XT_EXPECT_EQ(t, dev_change_flags(dev, IFF_UP | IFF_DEBUG | IFF_LOOPBACK | IFF_MULTICAST), 0);
    XT_EXPECT(t, (dev->flags & IFF_UP) && (dev->flags & IFF_DEBUG));
    // IFF_LOOPBACK was asked for but is not the user's to set; IFF_BROADCAST was left out of the
    // request and stays all the same.
    XT_EXPECT(t, !(dev->flags & IFF_LOOPBACK) && (dev->flags & IFF_BROADCAST));
    XT_EXPECT_EQ(t, x->rx_flag_calls, 0);
    // The driver hears of the multicast bit once it is up.
    XT_EXPECT_EQ(t, dev_change_flags(dev, IFF_UP | IFF_DEBUG), 0);
    XT_EXPECT(t, !(dev->flags & IFF_MULTICAST));
    // The driver is told which bit changed, not its new value: the mask holds IFF_MULTICAST
    // although that flag is now clear.
    XT_EXPECT_EQ(t, x->last_rx_flags, (int)IFF_MULTICAST);
    // Promiscuity asked twice counts once.
    unsigned base = dev->flags;
    XT_EXPECT_EQ(t, dev_change_flags(dev, base | IFF_PROMISC), 0);
    XT_EXPECT_EQ(t, dev_change_flags(dev, base | IFF_PROMISC), 0);
    // The count follows the change in the user's request, not the number of calls. Had both calls
    // counted it would be 2, and the single clearing below would leave the device promiscuous.
    XT_EXPECT_EQ(t, dev->promisc_count, 1);
    XT_EXPECT(t, dev_get_flags(dev) & IFF_PROMISC);
    XT_EXPECT_EQ(t, dev_change_flags(dev, base), 0);
    XT_EXPECT_EQ(t, dev->promisc_count, 0);
    XT_EXPECT(t, !(dev->flags & IFF_PROMISC));
    // base was taken while the device was up, so removing IFF_UP from it closes the device and
    // changes nothing else.
    XT_EXPECT_EQ(t, dev_change_flags(dev, base & ~IFF_UP), 0);
    rtnl_unlock();
    XT_EXPECT_EQ(t, ev.count_of(NETDEV_UP), 1);
    XT_EXPECT_EQ(t, ev.count_of(NETDEV_DOWN), 1);
    XT_EXPECT(t, ev.count_of(NETDEV_CHANGE) >= 1);
    xt_netdev_destroy(dev);
}

// Two raises and one lowering leave it promiscuous; the message once
// entering and once leaving; a wrap is refused.
static void state_promiscuity(xtest *t) {
    net_leak_check leaks(t);
    net_device *dev = xt_netdev_create("xtpr%d", 1, 92, nullptr);
    XT_ASSERT(t, dev);
    XT_ASSERT(t, xt_netdev_up(dev) == 0);
    static char log[1024];
    // Taken before the first raise, so that log_since returns only the messages of this sequence.
    u32 mark = log_mark();
    rtnl_lock();
    XT_EXPECT_EQ(t, dev_set_promiscuity(dev, 1), 0);
    XT_EXPECT_EQ(t, dev_set_promiscuity(dev, 1), 0);
    XT_EXPECT_EQ(t, dev_set_promiscuity(dev, -1), 0);
    XT_EXPECT(t, dev->flags & IFF_PROMISC);
    XT_EXPECT_EQ(t, dev_set_promiscuity(dev, -1), 0);
    XT_EXPECT(t, !(dev->flags & IFF_PROMISC));
    const char *text = log_since(mark, log, sizeof(log));
    const char *entered = strstr(text, "promiscuous mode");
    XT_EXPECT(t, strstr(text, "entered promiscuous mode") && strstr(text, "left promiscuous mode"));
    // Looks for a third message after the first two. The count goes 0, 1, 2, 1, 0, and only the
    // steps from 0 to 1 and from 1 to 0 may log.
    XT_EXPECT(t, entered && strstr(strstr(entered + 1, "promiscuous mode") + 1, "promiscuous mode") == nullptr);
    // All bits set is the highest count, and one more would wrap to 0, which means not
    // promiscuous. The raise must fail and leave the count as it was.
    dev->promisc_count = -1;
    XT_EXPECT_EQ(t, dev_set_promiscuity(dev, 1), -EOVERFLOW);
    XT_EXPECT_EQ(t, dev->promisc_count, -1);
    dev->promisc_count = 0;
    // No raise stands behind the forced count, so count and flag are both reset by hand before the
    // all-multicast checks.
    dev->flags &= ~IFF_PROMISC;
    dev->allmulti_count = -1;
    XT_EXPECT_EQ(t, dev_set_allmulti(dev, 1), -EOVERFLOW);
    dev->allmulti_count = 0;
    XT_EXPECT_EQ(t, dev_set_allmulti(dev, 1), 0);
    XT_EXPECT(t, dev->flags & IFF_ALLMULTI);
    XT_EXPECT_EQ(t, dev_set_allmulti(dev, -1), 0);
    XT_EXPECT(t, !(dev->flags & IFF_ALLMULTI));
    rtnl_unlock();
    xt_netdev_destroy(dev);
}

// Without set_rx_mode, secondary unicast addresses make the device
// promiscuous; the last one going takes it back.
static int mc_list_calls;
static void count_mc_list(net_device *dev) { mc_list_calls++; }

static void state_unicast_promisc(xtest *t) {
    net_leak_check leaks(t);
    static netdev_operations ops;
    // A copy, so that the table shared by the other test devices keeps its slots. It is static
    // because the device points to it until it is destroyed.
    ops = xt_netdev_ops;
    ops.set_rx_mode = nullptr;
    ops.set_multicast_list = count_mc_list;
    net_device *dev = xt_netdev_alloc("xtuc%d", 1, 93);
    XT_ASSERT(t, dev);
    dev->dev_ops = &ops;
    XT_ASSERT(t, register_netdev(dev) == 0);
    XT_ASSERT(t, xt_netdev_up(dev) == 0);
    // Reset only once the device is up, so that filter updates made by registering and opening it
    // are not counted.
    mc_list_calls = 0;
    static const u8 a1[6] = { 0x02, 1, 1, 1, 1, 1 }, a2[6] = { 0x02, 2, 2, 2, 2, 2 };
    XT_EXPECT_EQ(t, dev_unicast_add(dev, a1), 0);
    XT_EXPECT_EQ(t, dev_unicast_add(dev, a2), 0);
    // Two addresses take a single promiscuity reference between them, and unicast_promisc
    // remembers that it is held. Without that mark the second address would raise the count to 2.
    XT_EXPECT(t, (dev->flags & IFF_PROMISC) && dev->promisc_count == 1 && dev->unicast_promisc);
    XT_EXPECT_EQ(t, dev_unicast_delete(dev, a1), 0);
    XT_EXPECT(t, dev->flags & IFF_PROMISC);
    XT_EXPECT_EQ(t, dev_unicast_delete(dev, a2), 0);
    XT_EXPECT(t, !(dev->flags & IFF_PROMISC) && !dev->unicast_promisc);
    XT_EXPECT_EQ(t, dev_unicast_delete(dev, a2), -ENOENT);
    // Two adds and two deletes make 4 updates; the delete that failed with -ENOENT causes none.
    XT_EXPECT_EQ(t, mc_list_calls, 4);
    xt_netdev_destroy(dev);
}

static void state_mtu_and_address(xtest *t) {
    net_leak_check leaks(t);
    net_device *dev = xt_netdev_create("xtmtu%d", 1, 94, nullptr);
    XT_ASSERT(t, dev);
    XT_ASSERT(t, xt_netdev_up(dev) == 0);
    event_guard ev(dev);
    ev.clear();
    rtnl_lock();
    XT_EXPECT_EQ(t, dev_set_mtu(dev, 1500), 0); // the same: no driver call, no event
    XT_EXPECT_EQ(t, dev_set_mtu(dev, -1), -EINVAL);
    XT_EXPECT_EQ(t, dev_set_mtu(dev, 2000), -EINVAL); // the driver's limit
    XT_EXPECT_EQ(t, dev_set_mtu(dev, 576), 0);
    XT_EXPECT_EQ(t, dev->mtu, 576u);
    sockaddr sa = {};
    // The family has to match the device's hardware type, which is 1 for Ethernet, so 2 is
    // refused.
    sa.sa_family = 2;
    XT_EXPECT_EQ(t, dev_set_mac_address(dev, &sa), -EINVAL);
    sa.sa_family = 1;
    // 0x02 has the group bit clear, so 02:00:00:00:00:55 is a valid station address and the next
    // refusal comes from the device being up.
    sa.sa_data[0] = 0x02;
    sa.sa_data[5] = 0x55;
    XT_EXPECT_EQ(t, dev_set_mac_address(dev, &sa), -EBUSY); // up: the driver refuses
    rtnl_unlock();
    xt_netdev_down(dev);
    rtnl_lock();
    XT_EXPECT_EQ(t, dev_set_mac_address(dev, &sa), 0);
    XT_EXPECT_EQ(t, dev->hw_addr[5], 0x55);
    rtnl_unlock();
    // The exact sequence: of the four MTU calls only the change to 576 sends an event, and the
    // refused address changes send none.
    static const unsigned long want[] = { NETDEV_CHANGEMTU, NETDEV_GOING_DOWN, NETDEV_DOWN,
                                          NETDEV_CHANGEADDR };
    XT_EXPECT(t, ev.are(want));
    xt_netdev_destroy(dev);
}

static void state_features(xtest *t) {
    // Pairs of requested and repaired feature sets. Scatter-gather needs some checksum offload,
    // TSO needs scatter-gather, and UFO needs both scatter-gather and a checksum bit that is not
    // limited to IP. So UFO with SG and IP_CSUM loses only UFO, while with HW_CSUM in its place
    // all three stay.
    static const struct {
        u32 in, out;
    } fixes[] = {
        { NETIF_F_SG, 0 },
        { NETIF_F_SG | NETIF_F_IP_CSUM, NETIF_F_SG | NETIF_F_IP_CSUM },
        { NETIF_F_TSO | NETIF_F_IP_CSUM, NETIF_F_IP_CSUM },
        { NETIF_F_UFO | NETIF_F_SG | NETIF_F_IP_CSUM, NETIF_F_SG | NETIF_F_IP_CSUM },
        { NETIF_F_UFO | NETIF_F_HW_CSUM, NETIF_F_HW_CSUM },
        { NETIF_F_UFO | NETIF_F_SG | NETIF_F_HW_CSUM, NETIF_F_UFO | NETIF_F_SG | NETIF_F_HW_CSUM },
    };
    for (auto &f : fixes)
        if (netdev_fix_features(f.in, nullptr) != f.out)
            xtest_fail(t, __FILE__, __LINE__, "%#x: %#x", f.in, netdev_fix_features(f.in, nullptr));
    // Registration repairs contradictions and adds software segmentation.
    net_leak_check leaks(t);
    net_device *dev = xt_netdev_alloc("xtfeat%d", 1, 95);
    XT_ASSERT(t, dev);
    dev->features = NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_IP_CSUM;
    XT_ASSERT(t, register_netdev(dev) == 0);
    // Of the two checksum bits the general one wins and IP_CSUM is dropped. Scatter-gather still
    // has a checksum to rest on, so it stays and GSO is added.
    XT_EXPECT_EQ(t, dev->features, NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_GSO);
    xt_netdev_destroy(dev);
    // Stacking: a device without checksums takes the no-checksum bit away.
    u32 all = netdev_increment_features(NETIF_F_NO_CSUM | NETIF_F_SG, NETIF_F_SG | NETIF_F_IP_CSUM,
                                        0x1D0061 | NETIF_F_ALL_CSUM);
    // The added device's IP_CSUM takes the place of the no-checksum bit, and SG stays because both
    // sides have it.
    XT_EXPECT(t, !(all & NETIF_F_NO_CSUM) && (all & NETIF_F_IP_CSUM) && (all & NETIF_F_SG));
}

// The transmit totals come from the queues once one of them has counted something, and from the
// device's own stats until then.
static void state_stats_fold(xtest *t) {
    net_leak_check leaks(t);
    net_device *dev = xt_netdev_create("xtstat%d", 2, 96, nullptr);
    XT_ASSERT(t, dev);
    dev->stats.tx_packets = 99;
    XT_EXPECT_EQ(t, dev_get_stats(dev)->tx_packets, 99u); // no queue counted yet
    netdev_get_tx_queue(dev, 0)->tx_packets = 3;
    netdev_get_tx_queue(dev, 1)->tx_packets = 4;
    netdev_get_tx_queue(dev, 1)->tx_bytes = 400;
    const net_device_stats *s = dev_get_stats(dev);
    // 3 + 4 = 7 packets and 0 + 400 = 400 bytes: the queues' sums replace the 99 set above and are
    // not added to it, which would give 106.
    XT_EXPECT(t, s->tx_packets == 7 && s->tx_bytes == 400);
    xt_netdev_destroy(dev);
}

XTEST_SUITE(net_dev_state, XTEST_CASE(state_open_close), XTEST_CASE(state_change_flags),
            XTEST_CASE(state_promiscuity), XTEST_CASE(state_unicast_promisc),
            XTEST_CASE(state_mtu_and_address), XTEST_CASE(state_features),
            XTEST_CASE(state_stats_fold));
