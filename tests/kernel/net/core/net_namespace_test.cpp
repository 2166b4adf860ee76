// Network namespaces: the start-up namespaces and lookups by VRF id, a
// dying namespace found by none, registration order and generic slots,
// failing inits undone, /proc/net/vrfid, and destruction taking the
// namespace's devices along.
#include <tests/kernel/framework/proc_files.h>
#include <tests/kernel/kernel/task_fixture.h>

#include "../net_fixture.h"

static void netns_vrf_lookup(xtest *t) {
    net_leak_check leaks(t);
    netns_guard made;
    XT_ASSERT(t, made.net);
    static const struct {
        u32 vrfid;
        bool found;
    } cases[] = { { 0, true }, { 1, true }, { 2, true }, { 3, false }, { 4, true },
                  { 8, true }, { 16, true }, { 255, true }, { 17, false } };
    for (auto &c : cases) {
        net_namespace *net = get_net_ns_by_vrfid(c.vrfid);
        if (!!net != c.found || (net && net->vrfid != c.vrfid))
            xtest_fail(t, __FILE__, __LINE__, "VRF %u: %p", c.vrfid, net);
        if (c.vrfid == 0)
            XT_EXPECT(t, net == &init_net);
        if (c.vrfid == 255)
            XT_EXPECT(t, net == made.net);
        if (net)
            netns_put(net);
    }
    // The namespaces in creation order: init_net first, then 1, 2, 4, 8, 16.
    static const u32 order[] = { 0, 1, 2, 4, 8, 16 };
    int i = 0;
    net_namespace *net;
    rtnl_lock();
    for_each_net(net) {
        if (i < 6)
            XT_EXPECT_EQ(t, net->vrfid, order[i]);
        i++;
    }
    rtnl_unlock();
    XT_EXPECT(t, i >= 7);
}

// A namespace whose last reference went but is not cleaned up yet is
// found by nobody, and the walk stops at it.
static void netns_dying_not_found(xtest *t) {
    net_leak_check leaks(t);
    net_namespace *older = net_ns_create_for_clone(SPAWN_NEW_NETNS, &init_net);
    netns_guard younger(77);
    XT_ASSERT(t, !IS_ERR(older) && younger.net);
    older->vrfid = 77;
    net_namespace *found = get_net_ns_by_vrfid(77);
    XT_EXPECT(t, found == older);
    netns_put(found);
    netns_put(older); // queued for destruction; the queue has not run
    XT_EXPECT(t, get_net_ns_by_vrfid(77) == nullptr);
    flush_workqueue(netns_wq);
    found = get_net_ns_by_vrfid(77);
    XT_EXPECT(t, found == younger.net);
    if (found)
        netns_put(found);
}

// Subsystems run before every device entry, even when registered after.
static int init_order[8], init_count;
static int exits;
static int record_subsys(net_namespace *net) { return init_order[init_count++] = 1, 0; }
static int record_device(net_namespace *net) { return init_order[init_count++] = 2, 0; }
static void count_exit(net_namespace *net) { exits++; }

static void netns_pernet_order(xtest *t) {
    net_leak_check leaks(t);
    static pernet_ops dev_ops = { .init = record_device, .exit = count_exit };
    static pernet_ops sub_ops = { .init = record_subsys, .exit = count_exit };
    init_count = 0;
    XT_ASSERT(t, register_pernet_device(&dev_ops) == 0);
    int existing = init_count; // once per live namespace
    XT_ASSERT(t, register_pernet_subsys(&sub_ops) == 0);
    XT_EXPECT_EQ(t, init_count, 2 * existing);
    init_count = 0;
    exits = 0;
    {
        netns_guard ns;
        XT_ASSERT(t, ns.net);
        XT_EXPECT_EQ(t, init_count, 2);
        XT_EXPECT(t, init_order[0] == 1 && init_order[1] == 2);
    }
    XT_EXPECT_EQ(t, exits, 2);
    exits = 0;
    unregister_pernet_subsys(&sub_ops);
    unregister_pernet_device(&dev_ops);
    XT_EXPECT_EQ(t, exits, 2 * existing);
}

// An entry with an id and a size finds its zeroed bytes in every
// namespace; fourteen more ids grow every array to the last of them (the
// ids of earlier users come first).
static void netns_generic_slots_run(xtest *t) {
    static int ids[14];
    static pernet_ops ops[14];
    for (int i = 0; i < 14; i++) {
        ops[i] = {};
        ops[i].id = &ids[i];
        ops[i].size = 8;
        XT_ASSERT(t, register_pernet_subsys(&ops[i]) == 0);
    }
    XT_EXPECT(t, ids[0] >= 1);
    XT_EXPECT_EQ(t, ids[13], ids[0] + 13);
    netns_guard late;
    XT_ASSERT(t, late.net);
    net_namespace *net;
    rtnl_lock();
    for_each_net(net) {
        XT_EXPECT_EQ(t, net->gen->len, (u32)ids[13]);
        for (int i = 0; i < 14; i++) {
            const u8 *slot = (const u8 *)netns_generic_slot(net, ids[i]);
            XT_ASSERT(t, slot);
            for (int b = 0; b < 8; b++)
                XT_EXPECT_EQ(t, slot[b], 0);
        }
    }
    rtnl_unlock();
    for (int i = 13; i >= 0; i--)
        unregister_pernet_subsys(&ops[i]);
    // The ids go back: the next entry gets the first of them again.
    static int id;
    static pernet_ops again = { .id = &id, .size = 4 };
    XT_ASSERT(t, register_pernet_subsys(&again) == 0);
    XT_EXPECT_EQ(t, id, ids[0]);
    unregister_pernet_subsys(&again);
}

static void netns_generic_slots(xtest *t) {
    leak_checked_second_run(t, [t] { netns_generic_slots_run(t); });
}

// A failing init: the namespace is not made and the inits before it are
// undone, in reverse; at registration the entry is undone on the
// namespaces done.
static int fail_inits, undone[4], undone_count;
static int init_ok(net_namespace *net) { return 0; }
static void exit_a(net_namespace *net) { undone[undone_count++] = 1; }
static void exit_b(net_namespace *net) { undone[undone_count++] = 2; }
static int init_fails(net_namespace *net) { return fail_inits ? -ENOSPC : 0; }

static void netns_failing_init(xtest *t) {
    net_leak_check leaks(t);
    static pernet_ops a = { .init = init_ok, .exit = exit_a };
    static pernet_ops b = { .init = init_ok, .exit = exit_b };
    static pernet_ops f = { .init = init_fails };
    fail_inits = 0;
    XT_ASSERT(t, register_pernet_subsys(&a) == 0);
    XT_ASSERT(t, register_pernet_subsys(&b) == 0);
    XT_ASSERT(t, register_pernet_subsys(&f) == 0);
    fail_inits = 1;
    undone_count = 0;
    net_namespace *net = net_ns_create_for_clone(SPAWN_NEW_NETNS, &init_net);
    XT_EXPECT_EQ(t, PTR_ERR(net), -ENOSPC);
    XT_EXPECT(t, undone_count == 2 && undone[0] == 2 && undone[1] == 1);
    unregister_pernet_subsys(&f);
    undone_count = 0;
    XT_EXPECT_EQ(t, register_pernet_subsys(&f), -ENOSPC);
    XT_EXPECT_EQ(t, undone_count, 0);
    fail_inits = 0;
    unregister_pernet_subsys(&b);
    unregister_pernet_subsys(&a);
    // Without the flag a clone shares the namespace.
    int refs = atomic_read(&init_net.count);
    XT_EXPECT(t, net_ns_create_for_clone(0, &init_net) == &init_net);
    XT_EXPECT_EQ(t, atomic_read(&init_net.count), refs + 1);
    netns_put(&init_net);
}

static void netns_proc_vrfid(xtest *t) {
    leak_checked_second_run(t, [t] { run_in_thread([t] {
        static char buf[32];
        XT_EXPECT_EQ(t, proc_read_text("net/vrfid", buf, sizeof(buf)), 2);
        XT_EXPECT_STREQ(t, buf, "0\n");
        net_namespace *vrf16 = get_net_ns_by_vrfid(16);
        XT_ASSERT(t, vrf16);
        in_netns(vrf16, [t] {
            XT_EXPECT_EQ(t, proc_read_text("net/vrfid", buf, sizeof(buf)), 3);
            XT_EXPECT_STREQ(t, buf, "10\n");
        });
        netns_put(vrf16);
        netns_guard made;
        in_netns(made.net, [t] {
            proc_read_text("net/vrfid", buf, sizeof(buf));
            XT_EXPECT_STREQ(t, buf, "ff\n");
        });
    }); });
}

// A namespace that goes takes the devices bound to it along.
static void netns_exit_unregisters(xtest *t) {
    net_leak_check leaks(t);
    net_device *dev;
    {
        netns_guard ns;
        XT_ASSERT(t, ns.net);
        dev = xt_netdev_create("xtgone%d", 1, 120, ns.net);
        XT_ASSERT(t, dev);
        dev->features |= NETIF_F_NETNS_LOCAL;
        XT_ASSERT(t, xt_netdev_up(dev) == 0);
    }
    XT_EXPECT_EQ(t, dev->reg_state, NETREG_UNREGISTERED);
    XT_EXPECT_EQ(t, xt_priv(dev)->stops, 1);
    xt_netdev_destroy(dev);
}

XTEST_SUITE(net_namespace, XTEST_CASE(netns_vrf_lookup), XTEST_CASE(netns_dying_not_found),
            XTEST_CASE(netns_pernet_order), XTEST_CASE(netns_generic_slots),
            XTEST_CASE(netns_failing_init), XTEST_CASE(netns_proc_vrfid),
            XTEST_CASE(netns_exit_unregisters));
