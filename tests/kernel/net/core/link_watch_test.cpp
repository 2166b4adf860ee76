// Link watch: ordinary events at most one run a second, urgent ones at
// once, the operational states, and a pending event processed by the
// unregistration.
#include <net/sch_generic.h>

#include "../net_fixture.h"
#include <net/core/dev_internal.h>

static int changes_seen(event_guard &ev) { return ev.count_of(NETDEV_CHANGE); }

static void dormant_event(net_device *dev, bool on) {
    if (on)
        set_bit(LINK_STATE_DORMANT, &dev->link_state);
    else
        clear_bit(LINK_STATE_DORMANT, &dev->link_state);
    linkwatch_fire_event(dev);
}

// Two ordinary events within a second: one run, a second after the last.
static void linkwatch_rate(xtest *t) {
    net_leak_check leaks(t);
    net_device *dev = xt_netdev_create("xtlw%d", 1, 110, nullptr);
    XT_ASSERT(t, dev);
    XT_ASSERT(t, xt_netdev_up(dev) == 0);
    msleep(1100); // past any earlier run's second
    event_guard ev(dev);
    ev.clear();
    dormant_event(dev, true);
    for (int i = 0; i < 50 && changes_seen(ev) < 1; i++)
        msleep(1);
    XT_ASSERT(t, changes_seen(ev) == 1);
    unsigned long first = jiffies;
    XT_EXPECT_EQ(t, dev->operstate, IF_OPER_DORMANT);
    dormant_event(dev, false);
    msleep(10);
    dormant_event(dev, true);
    msleep(10);
    dormant_event(dev, false);
    while (changes_seen(ev) < 2 && time_before(jiffies, first + 2000))
        msleep(5);
    XT_EXPECT_EQ(t, changes_seen(ev), 2);
    XT_EXPECT(t, time_after_eq(jiffies, first + 990));
    msleep(1200);
    XT_EXPECT_EQ(t, changes_seen(ev), 2);
    XT_EXPECT_EQ(t, dev->operstate, IF_OPER_UP);
    xt_netdev_destroy(dev);
}

// Carrier back on a device whose discipline is parked: at once, even
// within the second.
static void linkwatch_urgent(xtest *t) {
    net_leak_check leaks(t);
    net_device *dev = xt_netdev_create("xtlwu%d", 1, 111, nullptr);
    XT_ASSERT(t, dev);
    XT_ASSERT(t, xt_netdev_up(dev) == 0);
    msleep(1100);
    netif_carrier_off(dev);
    for (int i = 0; i < 50 && dev->operstate != IF_OPER_DOWN; i++)
        msleep(1);
    XT_EXPECT_EQ(t, dev->operstate, IF_OPER_DOWN);
    dev_queue *txq = netdev_get_tx_queue(dev, 0);
    XT_EXPECT(t, txq->qdisc == &noop_qdisc);
    unsigned long start = jiffies;
    netif_carrier_on(dev);
    while (txq->qdisc == &noop_qdisc && time_before(jiffies, start + 2000))
        msleep(1);
    XT_EXPECT(t, time_before(jiffies, start + 100));
    XT_EXPECT_EQ(t, dev->operstate, IF_OPER_UP);
    xt_netdev_destroy(dev);
}

static void linkwatch_states(xtest *t) {
    net_leak_check leaks(t);
    net_device *dev = xt_netdev_create("xtlws%d", 1, 112, nullptr);
    XT_ASSERT(t, dev);
    XT_ASSERT(t, xt_netdev_up(dev) == 0);
    static const struct {
        bool carrier;
        int iflink_other;
        u8 link_mode;
        u8 state;
    } cases[] = {
        { true, 0, 1, IF_OPER_DORMANT }, // dormant-capable: up becomes dormant
        { true, 0, 0, IF_OPER_UP },
        { false, 0, 0, IF_OPER_DOWN },
        { false, 1, 0, IF_OPER_LOWERLAYERDOWN },
    };
    for (auto &c : cases) {
        dev->link_mode = c.link_mode;
        dev->iflink = c.iflink_other ? dev->ifindex + 1 : dev->ifindex;
        if (c.carrier) {
            netif_carrier_off(dev);
            netif_carrier_on(dev);
        } else {
            netif_carrier_on(dev);
            netif_carrier_off(dev);
        }
        rtnl_lock();
        linkwatch_flush();
        rtnl_unlock();
        XT_EXPECT_EQ(t, dev->operstate, c.state);
    }
    dev->link_mode = 0;
    dev->iflink = dev->ifindex;
    xt_netdev_destroy(dev);
}

// An event still waiting is processed by the unregistration: its device
// reference does not hold the unregistration up.
static void linkwatch_pending_at_unregister(xtest *t) {
    net_leak_check leaks(t);
    net_device *dev = xt_netdev_create("xtlwp%d", 1, 113, nullptr);
    XT_ASSERT(t, dev);
    XT_ASSERT(t, xt_netdev_up(dev) == 0);
    dormant_event(dev, true); // first: runs
    msleep(20);
    dormant_event(dev, false); // waits for the second to end
    XT_EXPECT(t, test_bit(LINK_STATE_LINKWATCH_PENDING, &dev->link_state));
    unsigned long start = jiffies;
    unregister_netdev(dev);
    XT_EXPECT(t, time_before(jiffies, start + 200));
    XT_EXPECT(t, !test_bit(LINK_STATE_LINKWATCH_PENDING, &dev->link_state));
    xt_netdev_destroy(dev);
}

XTEST_SUITE(net_link_watch, XTEST_CASE(linkwatch_rate), XTEST_CASE(linkwatch_urgent),
            XTEST_CASE(linkwatch_states), XTEST_CASE(linkwatch_pending_at_unregister));
