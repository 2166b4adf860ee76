// Namespace moves of registered devices (the general one with its name
// and index checks, the in-place VRF move), what a dying namespace does
// with its devices, and the boot settings of "netdev=".
#include <net/core/dev_internal.h>
#include <tests/kernel/net/net_fixture.h>

// Moves registered devices between namespaces and checks their name, index, flags, events and
// lookups after each step, then feeds boot words to the option parser and applies them to devices
// by name. A netns_guard holds each extra namespace and ends it with its scope, which the case of
// the dying namespace uses as its trigger. Moves and lookups run under rtnl_lock, and the devices
// are destroyed after it is released. The boot cases use devices that are allocated but not
// registered, so these go back through free_netdev.
static net_device *xt_dev(const char *name, net_namespace *net = nullptr) {
    return xt_netdev_create(name, 1, 9, net);
}

static void netdev_move_keeps_name_and_index(xtest *t) {
    netns_guard vrf(42);
    XT_ASSERT(t, vrf.net);
    net_device *dev = xt_dev("xtmv%d");
    XT_ASSERT(t, dev);
    XT_ASSERT(t, xt_netdev_up(dev) == 0);
    char name[IFNAMSIZ];
    // The %d was filled in when the device was created, so the real name is saved here to compare
    // with after the move.
    memcpy(name, dev->name, IFNAMSIZ);
    int index = dev->ifindex;
    event_guard ev(dev);
    // Drops the events seen so far, so the list compared below starts with the move itself.
    ev.clear();
    rtnl_lock();
    int err = dev_move_to_net(dev, vrf.net);
    rtnl_unlock();
    XT_EXPECT_EQ(t, err, 0);
    XT_EXPECT(t, dev_net(dev) == vrf.net);
    XT_EXPECT_STREQ(t, dev->name, name);
    XT_EXPECT_EQ(t, dev->ifindex, index);
    // The device was up before; the move takes it down and does not bring it up again.
    XT_EXPECT(t, !(dev->flags & IFF_UP));
    // The order matters to listeners: the device goes down and leaves the old namespace before it
    // is announced in the new one.
    static const unsigned long want[] = { NETDEV_GOING_DOWN, NETDEV_DOWN, NETDEV_UNREGISTER, NETDEV_REGISTER };
    XT_EXPECT(t, ev.are(want));
    rtnl_lock();
    XT_EXPECT(t, __dev_get_by_name(vrf.net, name) == dev);
    // The same namespace again: nothing to do.
    XT_EXPECT_EQ(t, dev_move_to_net(dev, vrf.net), 0);
    // A device bound to its namespace stays.
    XT_EXPECT_EQ(t, dev_move_to_net(init_net.loopback_dev, vrf.net), -EINVAL);
    XT_EXPECT_EQ(t, dev_change_net_namespace(init_net.loopback_dev, vrf.net, nullptr), -EINVAL);
    rtnl_unlock();
    xt_netdev_destroy(dev);
}

// Into a namespace of its own (no VRF id) where the name is taken.
static void netdev_move_name_collision(xtest *t) {
    netns_guard own;
    XT_ASSERT(t, own.net);
    net_device *there = xt_dev("xtsame0", own.net);
    net_device *dev = xt_dev("xtsame0");
    XT_ASSERT(t, there && dev);
    rtnl_lock();
    // Without a fallback name a clash fails the move, and the device must still be found in its
    // old namespace under its old name.
    XT_EXPECT_EQ(t, dev_change_net_namespace(dev, own.net, nullptr), -EEXIST);
    XT_EXPECT(t, dev_net(dev) == &init_net);
    XT_EXPECT(t, __dev_get_by_name(&init_net, "xtsame0") == dev);
    // The fallback is not a valid device name, and this too is reported as -EEXIST with the device
    // left in place.
    XT_EXPECT_EQ(t, dev_change_net_namespace(dev, own.net, "bad/name"), -EEXIST);
    XT_EXPECT(t, dev_net(dev) == &init_net);
    // The pattern is numbered by the names of the target namespace, where xtmoved0 is free.
    XT_EXPECT_EQ(t, dev_change_net_namespace(dev, own.net, "xtmoved%d"), 0);
    XT_EXPECT(t, dev_net(dev) == own.net);
    XT_EXPECT_STREQ(t, dev->name, "xtmoved0");
    XT_EXPECT(t, __dev_get_by_name(own.net, "xtmoved0") == dev);
    XT_EXPECT(t, !__dev_get_by_name(&init_net, "xtsame0"));
    rtnl_unlock();
    xt_netdev_destroy(there);
    xt_netdev_destroy(dev);
}

// A dying namespace deletes its link-kind devices and gives its other
// devices back to the initial namespace, as dev<index> where the name is
// taken there.
static void netdev_dying_namespace(xtest *t) {
    net_device *clash = xt_dev("xtdie0");
    XT_ASSERT(t, clash);
    net_device *dev, *other;
    int index;
    {
        // The closing brace of this block ends the namespace, and the checks after it rely on the
        // teardown being complete by then.
        netns_guard own;
        XT_ASSERT(t, own.net);
        dev = xt_dev("xtdie0", own.net);
        other = xt_dev("xtkeep0", own.net);
        XT_ASSERT(t, dev && other);
        // Taken while the device still has its old name; with index 12 the name expected after the
        // teardown is dev12.
        index = dev->ifindex;
        const link_kind_ops *dummy = rtnl_link_kind_find("dummy");
        XT_ASSERT(t, dummy);
        net_device *dm = alloc_netdev_mq((int)dummy->priv_size, "xtdm%d", dummy->setup, 1);
        XT_ASSERT(t, dm);
        // The namespace and the link kind have to be set before registration: the first decides
        // where the device appears, the second marks it as one to delete with the namespace.
        dm->owner_net = own.net;
        dm->link_kind_ops = dummy;
        XT_ASSERT(t, register_netdev(dm) == 0);
    }
    char want[IFNAMSIZ];
    snprintf(want, IFNAMSIZ, "dev%d", index);
    rtnl_lock();
    XT_EXPECT(t, dev_net(dev) == &init_net);
    XT_EXPECT_STREQ(t, dev->name, want);
    XT_EXPECT(t, __dev_get_by_name(&init_net, want) == dev);
    XT_EXPECT(t, dev_net(other) == &init_net);
    // This name was free in the initial namespace, so it is kept.
    XT_EXPECT_STREQ(t, other->name, "xtkeep0");
    // The device was deleted with its namespace, so dm must not be used after the block and is not
    // destroyed below.
    XT_EXPECT(t, !__dev_get_by_name(&init_net, "xtdm0"));
    rtnl_unlock();
    xt_netdev_destroy(dev);
    xt_netdev_destroy(other);
    xt_netdev_destroy(clash);
}

// The boot words carried "netdev=5,0x300,0,0,eth0".
static void netdev_boot_option(xtest *t) {
    net_device *dev = xt_netdev_alloc("eth0", 1, 1);
    XT_ASSERT(t, dev);
    // The result is 1 when an entry matches the device's name, and the settings are then copied
    // into the device. Under the name eth1 the same device finds no entry and gets 0.
    XT_EXPECT_EQ(t, netdev_boot_setup_check(dev), 1);
    XT_EXPECT_EQ(t, dev->irq_line, 5u);
    XT_EXPECT_EQ(t, dev->io_base, 0x300ul);
    XT_EXPECT_EQ(t, dev->shared_mem_start, 0ul);
    strcpy(dev->name, "eth1");
    XT_EXPECT_EQ(t, netdev_boot_setup_check(dev), 0);
    free_netdev(dev);
    XT_EXPECT_EQ(t, netdev_boot_probe_base("eth", 0), 0x300ul);
    XT_EXPECT_EQ(t, netdev_boot_probe_base("eth", 1), 0ul);
    XT_EXPECT_EQ(t, netdev_boot_probe_base("lo", 0) == 1 || netdev_boot_probe_base("dummy", 0) == 1, true);
}

// Eight slots; the ninth entry is refused. Names are cut at 16 bytes.
static void netdev_boot_slots(xtest *t) {
    netdev_boot_slot map[NETDEV_BOOT_SETUP_MAX] = {};
    // Numbers are optional and fill irq, base, start and end in that order; those left out stay
    // zero, as in "3,eth2". The 21-letter name keeps 15 letters, since the sixteenth byte is the
    // terminator.
    static const struct {
        const char *text;
        u8 irq;
        u16 base;
        u32 start, end;
        const char *name;
    } cases[] = {
        { "5,0x300,0,0,eth0", 5, 0x300, 0, 0, "eth0" },
        { "9,0x280,0xd0000,0xd4000,tr0", 9, 0x280, 0xd0000, 0xd4000, "tr0" },
        { "3,eth2", 3, 0, 0, 0, "eth2" },
        { "eth3", 0, 0, 0, 0, "eth3" },
        { "1,2,3,4,abcdefghijklmnopqrstu", 1, 2, 3, 4, "abcdefghijklmno" },
    };
    int slot = 0;
    for (const auto &c : cases) {
        XT_EXPECT_EQ(t, netdev_boot_store(map, c.text), 1);
        // Entries fill the map from the front, so the n-th text is expected in the n-th slot.
        const netdev_boot_slot &s = map[slot++];
        if (s.map.irq != c.irq || s.map.base_addr != c.base || s.map.mem_start != c.start ||
            s.map.mem_end != c.end || strcmp(s.name, c.name))
            xtest_fail(t, __FILE__, __LINE__, "\"%s\": %u %#x %#x %#x \"%s\"", c.text, s.map.irq,
                       s.map.base_addr, s.map.mem_start, s.map.mem_end, s.name);
    }
    // The table above took five slots; this fills the other three.
    for (; slot < NETDEV_BOOT_SETUP_MAX; slot++)
        XT_EXPECT_EQ(t, netdev_boot_store(map, "7,0x100,0,0,eth9"), 1);
    XT_EXPECT_EQ(t, netdev_boot_store(map, "7,0x100,0,0,eth10"), 0);
    // The refused entry must not have overwritten a slot on its way out.
    for (const auto &s : map)
        XT_EXPECT(t, strcmp(s.name, "eth10"));
    // A freed slot (a leading blank) is taken again.
    map[2].name[0] = ' ';
    // Slot 2 is the one free slot of a full map, so the entry has to land there.
    XT_EXPECT_EQ(t, netdev_boot_store(map, "11,0x310,0,0,eth10"), 1);
    XT_EXPECT_STREQ(t, map[2].name, "eth10");
    net_device *dev = xt_netdev_alloc("eth10", 1, 1);
    XT_ASSERT(t, dev);
    XT_EXPECT_EQ(t, netdev_boot_check(map, dev), 1);
    XT_EXPECT_EQ(t, dev->irq_line, 11u);
    XT_EXPECT_EQ(t, dev->io_base, 0x310ul);
    free_netdev(dev);
}

XTEST_SUITE(netdev_setup, XTEST_CASE(netdev_move_keeps_name_and_index),
            XTEST_CASE(netdev_move_name_collision), XTEST_CASE(netdev_dying_namespace),
            XTEST_CASE(netdev_boot_option), XTEST_CASE(netdev_boot_slots));
