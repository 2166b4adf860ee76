// Address lists: the device's own addresses with the current one kept,
// the secondary unicast and the multicast lists by reference, the user's
// global reference, and the sync down to a lower device and back.
#include "../net_fixture.h"

// Not the all-hosts group's address, which an IPv4 device holds once up.
static const u8 m1[6] = { 0x01, 0x00, 0x5e, 1, 2, 3 }, m2[6] = { 0x01, 0x00, 0x5e, 1, 2, 4 };

static dev_addr_list *mc_find(net_device *dev, const u8 *addr) {
    for (dev_addr_list *d = dev->multicast_list; d; d = d->next)
        if (!memcmp(d->da_addr, addr, 6))
            return d;
    return nullptr;
}

static void addr_multicast_counts(xtest *t) {
    net_leak_check leaks(t);
    net_device *dev = xt_netdev_create("xtmc%d", 1, 100, nullptr);
    XT_ASSERT(t, dev);
    XT_ASSERT(t, xt_netdev_up(dev) == 0);
    xt_netdev *x = xt_priv(dev);
    int calls = x->rx_mode_calls;
    int base = dev->multicast_count;
    XT_EXPECT_EQ(t, dev_mc_add(dev, m1, 6, 0), 0);
    XT_EXPECT_EQ(t, dev_mc_add(dev, m1, 6, 0), 0);
    XT_EXPECT_EQ(t, dev_mc_delete(dev, m1, 6, 0), 0);
    dev_addr_list *d = mc_find(dev, m1);
    XT_ASSERT(t, d);
    XT_EXPECT(t, d->da_users == 1 && dev->multicast_count == base + 1);
    XT_EXPECT_EQ(t, x->rx_mode_calls, calls + 3);
    // The user's reference: once only, and only the global delete drops it.
    XT_EXPECT_EQ(t, dev_mc_add(dev, m1, 6, 1), 0);
    XT_EXPECT_EQ(t, dev_mc_add(dev, m1, 6, 1), 0);
    XT_EXPECT(t, d->da_users == 2 && d->da_gusers == 1);
    XT_EXPECT_EQ(t, dev_mc_delete(dev, m2, 6, 1), -ENOENT);
    XT_EXPECT_EQ(t, dev_mc_add(dev, m2, 6, 0), 0);
    XT_EXPECT_EQ(t, dev_mc_delete(dev, m2, 6, 1), -ENOENT); // not held globally
    XT_EXPECT_EQ(t, dev_mc_delete(dev, m1, 6, 1), 0);
    XT_EXPECT(t, d->da_users == 1 && d->da_gusers == 0);
    XT_EXPECT_EQ(t, dev_mc_delete(dev, m1, 6, 0), 0);
    XT_EXPECT(t, !mc_find(dev, m1) && dev->multicast_count == base + 1);
    XT_EXPECT_EQ(t, dev_mc_delete(dev, m1, 6, 0), -ENOENT);
    xt_netdev_destroy(dev); // m2 goes with the device
}

// Sync puts the upper's addresses on the lower; once the upper drops one,
// the next sync drops it below too; unsync takes the rest back.
static void addr_sync_unsync(xtest *t) {
    net_leak_check leaks(t);
    net_device *upper = xt_netdev_create("xtup%d", 1, 101, nullptr);
    net_device *lower = xt_netdev_create("xtlow%d", 1, 102, nullptr);
    XT_ASSERT(t, upper && lower);
    dev_mc_add(upper, m1, 6, 0);
    dev_mc_add(upper, m2, 6, 0);
    XT_EXPECT_EQ(t, dev_mc_sync(lower, upper), 0);
    XT_EXPECT(t, mc_find(lower, m1) && mc_find(lower, m2) && lower->multicast_count == 2);
    XT_EXPECT_EQ(t, mc_find(upper, m1)->da_users, 2);
    dev_mc_delete(upper, m1, 6, 0);
    XT_EXPECT(t, mc_find(upper, m1) != nullptr); // the sync's reference
    XT_EXPECT_EQ(t, dev_mc_sync(lower, upper), 0);
    XT_EXPECT(t, !mc_find(lower, m1) && !mc_find(upper, m1) && mc_find(lower, m2));
    dev_mc_unsync(lower, upper);
    XT_EXPECT(t, !mc_find(lower, m2) && lower->multicast_count == 0);
    XT_EXPECT(t, mc_find(upper, m2) && !mc_find(upper, m2)->da_synced);

    static const u8 u1[6] = { 0x02, 7, 7, 7, 7, 1 };
    XT_EXPECT_EQ(t, dev_unicast_add(upper, u1), 0);
    XT_EXPECT_EQ(t, dev_unicast_sync(lower, upper), 0);
    XT_EXPECT_EQ(t, lower->unicast_list.count, 1);
    dev_unicast_unsync(lower, upper);
    XT_EXPECT_EQ(t, lower->unicast_list.count, 0);
    XT_EXPECT_EQ(t, upper->unicast_list.count, 1);
    lower->addr_len = 4;
    XT_EXPECT_EQ(t, dev_unicast_sync(lower, upper), -EINVAL);
    lower->addr_len = 6;
    xt_netdev_destroy(upper);
    xt_netdev_destroy(lower);
}

static void addr_device_list(xtest *t) {
    net_leak_check leaks(t);
    net_device *dev = xt_netdev_create("xtha%d", 1, 103, nullptr);
    net_device *other = xt_netdev_create("xtha%d", 1, 104, nullptr);
    XT_ASSERT(t, dev && other);
    event_guard ev(dev);
    ev.clear();
    static const u8 extra[6] = { 0x02, 9, 9, 9, 9, 9 };
    u8 cur[6];
    memcpy(cur, dev->hw_addr, 6);
    rtnl_lock();
    // The current address keeps its last reference.
    XT_EXPECT_EQ(t, dev_addr_del(dev, cur, NETDEV_HW_ADDR_T_LAN), -ENOENT);
    XT_EXPECT_EQ(t, dev_addr_add(dev, extra, NETDEV_HW_ADDR_T_LAN), 0);
    XT_EXPECT_EQ(t, dev->hw_addr_list.count, 2);
    XT_EXPECT_EQ(t, dev_addr_del(dev, extra, NETDEV_HW_ADDR_T_LAN), 0);
    XT_EXPECT_EQ(t, dev_addr_del(dev, extra, NETDEV_HW_ADDR_T_LAN), -ENOENT);
    XT_EXPECT_EQ(t, dev_addr_add(dev, cur, NETDEV_HW_ADDR_T_LAN), 0);
    XT_EXPECT_EQ(t, dev_addr_del(dev, cur, NETDEV_HW_ADDR_T_LAN), 0);
    XT_EXPECT(t, dev->hw_addr == list_first_entry(&dev->hw_addr_list.list, netdev_hw_addr, list)->addr);
    XT_EXPECT_EQ(t, dev_addr_add_multiple(dev, other, 0), 0);
    XT_EXPECT_EQ(t, dev->hw_addr_list.count, 2);
    XT_EXPECT_EQ(t, dev_addr_del_multiple(dev, other, 0), 0);
    XT_EXPECT_EQ(t, dev->hw_addr_list.count, 1);
    other->addr_len = 8;
    XT_EXPECT_EQ(t, dev_addr_add_multiple(dev, other, 0), -EINVAL);
    other->addr_len = 6;
    rtnl_unlock();
    XT_EXPECT_EQ(t, ev.count_of(NETDEV_CHANGEADDR), 6);
    xt_netdev_destroy(dev);
    xt_netdev_destroy(other);
}

XTEST_SUITE(net_addr_lists, XTEST_CASE(addr_multicast_counts), XTEST_CASE(addr_sync_unsync),
            XTEST_CASE(addr_device_list));
