// The device registry: name rules and unit allocation, the VRF rule of
// name and index lookups, the notifier events of the life cycle with the
// replay to a late listener, renaming, the opaque-index lookups,
// registration failures and the wait for the last holder.
#include <net/core/dev_internal.h>
#include <xumel/kthread.h>
#include <xumel/vmalloc.h>

#include "../net_fixture.h"

static void dev_name_rules(xtest *t) {
    static const struct {
        const char *name;
        int valid;
    } cases[] = {
        { "eth0", 1 },
        { "fifteen_chars_x", 1 },
        { "sixteen_chars_xx", 0 },
        { "", 0 },
        { ".", 0 },
        { "..", 0 },
        { "...", 1 },
        { "a/b", 0 },
        { "a b", 0 },
        { "a\tb", 0 },
        { "ab\n", 0 },
    };
    for (auto &c : cases)
        if (dev_valid_name(c.name) != c.valid)
            xtest_fail(t, __FILE__, __LINE__, "\"%s\": %d", c.name, !c.valid);
}

// Units: the first free one, a pattern of one %d only.
static void dev_unit_allocation(xtest *t) {
    net_leak_check leaks(t);
    netns_guard ns; // its own name space: VRF id 255
    XT_ASSERT(t, ns.net);
    net_device *a = xt_netdev_create("eth0", 1, 1, ns.net);
    net_device *b = xt_netdev_create("eth2", 1, 2, ns.net);
    XT_ASSERT(t, a && b);
    net_device *c = xt_netdev_alloc("eth%d", 1, 3);
    XT_ASSERT(t, c);
    c->owner_net = ns.net;
    rtnl_lock();
    XT_EXPECT_EQ(t, dev_alloc_name(c, "eth%d"), 1);
    XT_EXPECT_STREQ(t, c->name, "eth1");
    XT_EXPECT_EQ(t, dev_alloc_name(c, "a%db%d"), -EINVAL);
    XT_EXPECT_EQ(t, dev_alloc_name(c, "a%sb"), -EINVAL);
    XT_EXPECT_EQ(t, dev_alloc_name(c, "eth0"), -ENFILE); // no pattern: the name itself
    XT_EXPECT_EQ(t, dev_alloc_name(c, "xtfree"), 0);
    XT_EXPECT_STREQ(t, c->name, "xtfree");
    // Registration claims names without patterns.
    strlcpy(c->name, "eth2", IFNAMSIZ);
    XT_EXPECT_EQ(t, register_netdevice(c), -EEXIST);
    strlcpy(c->name, "x/y", IFNAMSIZ);
    XT_EXPECT_EQ(t, register_netdevice(c), -EINVAL);
    rtnl_unlock();
    free_netdev(c);
    xt_netdev_destroy(a);
    xt_netdev_destroy(b);
}

// All 32768 units taken: unit 32768, unless that name exists. The
// namespace is a record of the test's, its devices just their names and
// links.
static void dev_unit_exhausted(xtest *t) {
    const unsigned rec = offsetof(net_device, dev_list_link) + sizeof(list_head);
    char *mem = (char *)vmalloc((32768 + 1) * rec);
    hlist_head *hash = (hlist_head *)kzalloc(256 * sizeof(hlist_head), GFP_KERNEL);
    XT_ASSERT(t, mem && hash);
    static net_namespace fake;
    memset(&fake, 0, sizeof(fake));
    fake.vrfid = NETNS_VRFID_NONE;
    INIT_LIST_HEAD(&fake.dev_list);
    fake.dev_name_hash = fake.dev_index_hash = hash;
    for (int i = 0; i < 32768; i++) {
        net_device *d = (net_device *)(mem + i * rec);
        snprintf(d->name, IFNAMSIZ, "u%d", i);
        list_add_tail(&d->dev_list_link, &fake.dev_list);
    }
    char buf[IFNAMSIZ];
    XT_EXPECT_EQ(t, netdev_alloc_unit(&fake, "u%d", buf), 32768);
    XT_EXPECT_STREQ(t, buf, "u32768");
    net_device *last = (net_device *)(mem + 32768 * rec);
    strlcpy(last->name, "u32768", IFNAMSIZ);
    // The name hash of "u32768", found the way the lookups find it.
    for (int bucket = 0; bucket < 256; bucket++) {
        hlist_add_head(&last->name_hash_link, &hash[bucket]);
        if (__dev_get_by_name(&fake, "u32768"))
            break;
        hlist_del_init(&last->name_hash_link);
    }
    XT_EXPECT_EQ(t, netdev_alloc_unit(&fake, "u%d", buf), -ENFILE);
    vfree(mem);
    kfree(hash);
}

// Namespaces with a VRF id share names and indexes; one without sees
// only its own devices.
static void dev_vrf_lookup(xtest *t) {
    net_leak_check leaks(t);
    net_namespace *vrf2 = get_net_ns_by_vrfid(2);
    XT_ASSERT(t, vrf2);
    netns_guard vrf3(3), isolated;
    XT_ASSERT(t, vrf3.net && isolated.net);
    net_device *dev = xt_netdev_create("xtvrf0", 1, 4, vrf2);
    XT_ASSERT(t, dev);
    net_namespace *seers[] = { vrf3.net, &init_net, vrf2 };
    for (net_namespace *n : seers) {
        XT_EXPECT(t, __dev_get_by_name(n, "xtvrf0") == dev);
        XT_EXPECT(t, __dev_get_by_index(n, dev->ifindex) == dev);
    }
    XT_EXPECT(t, __dev_get_by_name(isolated.net, "xtvrf0") == nullptr);
    XT_EXPECT(t, __dev_get_by_index(isolated.net, dev->ifindex) == nullptr);
    // The name is taken for every VRF namespace, free in the isolated one.
    net_device *again = xt_netdev_alloc("xtvrf0", 1, 5);
    XT_ASSERT(t, again);
    again->owner_net = vrf3.net;
    XT_EXPECT_EQ(t, register_netdev(again), -EEXIST);
    again->owner_net = isolated.net;
    XT_EXPECT_EQ(t, register_netdev(again), 0);
    XT_EXPECT(t, __dev_get_by_name(isolated.net, "xtvrf0") == again);
    XT_EXPECT(t, __dev_get_by_name(&init_net, "xtvrf0") == dev);
    // The referencing forms take one.
    int refs = atomic_read(&dev->ref_count);
    net_device *held = dev_get_by_name(vrf3.net, "xtvrf0");
    XT_EXPECT(t, held == dev && atomic_read(&dev->ref_count) == refs + 1);
    dev_put(held);
    held = dev_get_by_index(&init_net, dev->ifindex);
    XT_EXPECT(t, held == dev);
    dev_put(held);
    xt_netdev_destroy(again);
    xt_netdev_destroy(dev);
    netns_put(vrf2);
}

static void dev_opaque_index(xtest *t) {
    net_leak_check leaks(t);
    netns_guard isolated;
    net_device *a = xt_netdev_create("xtopq%d", 1, 6, nullptr);
    net_device *b = xt_netdev_create("xtopq%d", 1, 7, isolated.net);
    XT_ASSERT(t, a && b);
    a->opaque_index = 0x5151;
    b->opaque_index = 0x5252;
    int refs = atomic_read(&a->ref_count);
    XT_EXPECT(t, dev_get_by_opqindex(0x5151) == a);
    XT_EXPECT_EQ(t, atomic_read(&a->ref_count), refs);
    XT_EXPECT(t, dev_get_by_opqindex_ref(0x5151) == a);
    XT_EXPECT_EQ(t, atomic_read(&a->ref_count), refs + 1);
    dev_put(a);
    // Namespaces without a VRF id are not searched.
    XT_EXPECT(t, dev_get_by_opqindex(0x5252) == nullptr);
    XT_EXPECT(t, dev_get_by_opqindex_ref(0x5353) == nullptr);
    xt_netdev_destroy(a);
    xt_netdev_destroy(b);
}

static void dev_life_cycle_events(xtest *t) {
    net_leak_check leaks(t);
    event_guard ev;
    net_device *dev = xt_netdev_alloc("xtlife%d", 1, 8);
    XT_ASSERT(t, dev);
    ev.log.only = dev;
    ev.clear(); // the replay of the devices already there
    XT_ASSERT(t, register_netdev(dev) == 0);
    static const unsigned long reg[] = { NETDEV_POST_INIT, NETDEV_REGISTER };
    XT_EXPECT(t, ev.are(reg));
    XT_EXPECT_EQ(t, dev->reg_state, NETREG_REGISTERED);
    XT_EXPECT(t, dev->ifindex > 0 && dev->iflink == dev->ifindex);
    XT_EXPECT(t, netif_device_present(dev));
    ev.clear();
    XT_ASSERT(t, xt_netdev_up(dev) == 0);
    static const unsigned long up[] = { NETDEV_PRE_UP, NETDEV_UP };
    XT_EXPECT(t, ev.are(up));
    XT_EXPECT(t, (dev->flags & IFF_UP) && netif_running(dev));
    XT_EXPECT_EQ(t, xt_priv(dev)->opens, 1);
    ev.clear();
    unregister_netdev(dev);
    static const unsigned long gone[] = { NETDEV_GOING_DOWN, NETDEV_DOWN, NETDEV_UNREGISTER,
                                          NETDEV_UNREGISTER_BATCH };
    XT_EXPECT(t, ev.are(gone));
    XT_EXPECT_EQ(t, xt_priv(dev)->stops, 1);
    XT_EXPECT_EQ(t, dev->reg_state, NETREG_UNREGISTERED);
    XT_EXPECT(t, __dev_get_by_name(&init_net, dev->name) == nullptr);
    xt_netdev_destroy(dev);
}

// A late listener gets every device announced; when it refuses one, the
// devices announced before it are taken back in the same order.
static void dev_notifier_replay(xtest *t) {
    net_leak_check leaks(t);
    net_device *d[3];
    for (int i = 0; i < 3; i++) {
        d[i] = xt_netdev_create("xtrep%d", 1, (u8)(10 + i), nullptr);
        XT_ASSERT(t, d[i]);
    }
    XT_ASSERT(t, xt_netdev_up(d[0]) == 0);
    {
        event_guard ev;
        int mine = 0, ups = 0;
        for (int i = 0; i < ev.log.count; i++) {
            for (net_device *x : d)
                if (ev.log.devs[i] == x) {
                    mine += ev.log.events[i] == NETDEV_REGISTER;
                    ups += ev.log.events[i] == NETDEV_UP;
                }
        }
        XT_EXPECT_EQ(t, mine, 3);
        XT_EXPECT_EQ(t, ups, 1);
    }
    // Refused at the third device: the two before are taken back.
    event_log refuse = {};
    refuse.nb.notifier_call = event_log_call;
    refuse.fail_on = NETDEV_REGISTER;
    refuse.fail_dev = d[2];
    refuse.answer = notifier_from_errno(-ENOSPC);
    XT_EXPECT_EQ(t, register_netdevice_notifier(&refuse.nb), -ENOSPC);
    static const struct {
        int dev;
        unsigned long event;
    } want[] = {
        { 0, NETDEV_REGISTER },   { 0, NETDEV_UP },          { 1, NETDEV_REGISTER },
        { 2, NETDEV_REGISTER },   { 0, NETDEV_GOING_DOWN },  { 0, NETDEV_DOWN },
        { 0, NETDEV_UNREGISTER }, { 0, NETDEV_UNREGISTER_BATCH }, { 1, NETDEV_UNREGISTER },
        { 1, NETDEV_UNREGISTER_BATCH },
    };
    int n = 0;
    for (int i = 0; i < refuse.count; i++) {
        int which = refuse.devs[i] == d[0] ? 0 : refuse.devs[i] == d[1] ? 1 : refuse.devs[i] == d[2] ? 2 : -1;
        if (which < 0)
            continue;
        if (n >= (int)ARRAY_SIZE(want) || want[n].dev != which || want[n].event != refuse.events[i])
            xtest_fail(t, __FILE__, __LINE__, "event %d: device %d, event %lu", n, which,
                       refuse.events[i]);
        n++;
    }
    XT_EXPECT_EQ(t, n, (int)ARRAY_SIZE(want));
    XT_EXPECT_EQ(t, unregister_netdevice_notifier(&refuse.nb), -ENOENT);
    for (net_device *x : d)
        xt_netdev_destroy(x);
}

static int refuse_change_name(notifier_entry *nb, unsigned long event, void *data) {
    return event == NETDEV_CHANGENAME ? notifier_from_errno(-EPERM) : NOTIFY_DONE;
}

static void dev_rename_rules(xtest *t) {
    net_leak_check leaks(t);
    net_device *dev = xt_netdev_create("xtren%d", 1, 20, nullptr);
    XT_ASSERT(t, dev);
    char old[IFNAMSIZ];
    strlcpy(old, dev->name, IFNAMSIZ);
    XT_ASSERT(t, xt_netdev_up(dev) == 0);
    rtnl_lock();
    XT_EXPECT_EQ(t, netdev_rename(dev, "xtrenamed"), -EBUSY);
    rtnl_unlock();
    xt_netdev_down(dev);
    event_guard ev(dev);
    ev.clear(); // the replay of its registration
    rtnl_lock();
    XT_EXPECT_EQ(t, netdev_rename(dev, old), 0); // its own name
    XT_EXPECT_EQ(t, netdev_rename(dev, "xtrenamed"), 0);
    XT_EXPECT_STREQ(t, dev->name, "xtrenamed");
    XT_EXPECT_STREQ(t, dev_name(&dev->parent_dev), "xtrenamed");
    XT_EXPECT(t, __dev_get_by_name(&init_net, "xtrenamed") == dev);
    XT_EXPECT(t, __dev_get_by_name(&init_net, old) == nullptr);
    XT_EXPECT_EQ(t, netdev_rename(dev, "bad/name"), -EINVAL);
    rtnl_unlock();
    static const unsigned long renamed[] = { NETDEV_CHANGENAME };
    XT_EXPECT(t, ev.are(renamed));
    // A refusing listener gets the name back.
    notifier_entry refuse = { .notifier_call = refuse_change_name };
    XT_ASSERT(t, register_netdevice_notifier(&refuse) == 0);
    rtnl_lock();
    XT_EXPECT_EQ(t, netdev_rename(dev, "xtrefused"), -EPERM);
    XT_EXPECT_STREQ(t, dev->name, "xtrenamed");
    XT_EXPECT(t, __dev_get_by_name(&init_net, "xtrenamed") == dev);
    rtnl_unlock();
    unregister_netdevice_notifier(&refuse);
    xt_netdev_destroy(dev);
}

static int xt_init_positive(net_device *dev) { return 3; }
static int xt_uninit_count;
static void xt_uninit(net_device *dev) { xt_uninit_count++; }

// A failing init, a refusing listener before or after the device is
// linked: the registration undoes exactly what it did.
static void dev_register_failures(xtest *t) {
    net_leak_check leaks(t);
    static netdev_operations ops;
    ops = xt_netdev_ops;
    ops.init = xt_init_positive;
    net_device *dev = xt_netdev_alloc("xtfail%d", 1, 21);
    XT_ASSERT(t, dev);
    dev->dev_ops = &ops;
    XT_EXPECT_EQ(t, register_netdev(dev), -EIO);
    ops.init = nullptr;
    ops.uninit = xt_uninit;
    xt_uninit_count = 0;
    static const unsigned long refusals[] = { NETDEV_POST_INIT, NETDEV_REGISTER };
    for (unsigned long refused : refusals) {
        event_guard ev;
        ev.log.fail_on = refused;
        ev.log.answer = notifier_from_errno(-EBUSY);
        XT_EXPECT_EQ(t, register_netdev(dev), -EBUSY);
        XT_EXPECT(t, __dev_get_by_name(&init_net, dev->name) == nullptr);
        if (refused == NETDEV_REGISTER) {
            XT_EXPECT_EQ(t, dev->reg_state, NETREG_UNREGISTERED);
            XT_EXPECT_EQ(t, ev.count_of(NETDEV_UNREGISTER), 1);
        } else {
            XT_EXPECT_EQ(t, dev->reg_state, NETREG_UNINITIALIZED);
        }
    }
    XT_EXPECT_EQ(t, xt_uninit_count, 2);
    free_netdev(dev);
}

static void dev_lookups_in_namespace(xtest *t) {
    net_leak_check leaks(t);
    netns_guard ns;
    net_device *a = xt_netdev_create("xtlk%d", 1, 30, ns.net);
    net_device *b = xt_netdev_create("xtlk%d", 1, 31, ns.net);
    XT_ASSERT(t, a && b);
    b->type = 778; // not the loopback's type
    XT_ASSERT(t, xt_netdev_up(b) == 0);
    rtnl_lock();
    XT_EXPECT(t, dev_getbyhwaddr(ns.net, 1, a->hw_addr) == a);
    XT_EXPECT(t, dev_getbyhwaddr(ns.net, 1, b->hw_addr) == nullptr); // another type
    XT_EXPECT(t, __dev_getfirstbyhwtype(ns.net, 778) == b);
    rtnl_unlock();
    net_device *up = dev_get_by_flags(ns.net, IFF_UP, IFF_UP);
    XT_EXPECT(t, up == b);
    if (up)
        dev_put(up);
    xt_netdev_destroy(a);
    xt_netdev_destroy(b);
}

XTEST_SUITE(net_dev, XTEST_CASE(dev_name_rules), XTEST_CASE(dev_unit_allocation),
            XTEST_CASE(dev_unit_exhausted), XTEST_CASE(dev_vrf_lookup),
            XTEST_CASE(dev_opaque_index), XTEST_CASE(dev_life_cycle_events),
            XTEST_CASE(dev_notifier_replay), XTEST_CASE(dev_rename_rules),
            XTEST_CASE(dev_register_failures), XTEST_CASE(dev_lookups_in_namespace));

// Unregistration waits for the last holder: the event again every second,
// the message every 10 s.
static net_device *held_dev;

static int release_later(void *data) {
    msleep(10500);
    dev_put(held_dev);
    return 0;
}

static void dev_unregister_waits(xtest *t) {
    net_device *dev = xt_netdev_create("xtwait0", 1, 40, nullptr);
    XT_ASSERT(t, dev);
    event_guard ev(dev);
    ev.clear();
    dev_hold(dev);
    held_dev = dev;
    task_struct *k = kthread_create(release_later, nullptr, "xt-release");
    XT_ASSERT(t, !IS_ERR(k));
    wake_up_process(k);
    unsigned long start = jiffies;
    unregister_netdev(dev);
    XT_EXPECT(t, time_after_eq(jiffies, start + 10500));
    // The first at unregistration, then about one a second.
    int again = ev.count_of(NETDEV_UNREGISTER);
    XT_EXPECT(t, again >= 9 && again <= 12);
    xt_netdev_destroy(dev);
}

XTEST_SUITE(net_dev_wait, XTEST_CASE(dev_unregister_waits));
