// The device layer's /proc/net texts, byte for byte, each read in the
// namespace whose files they are; the class "net" in sysfs by namespace.
#include <net/core/dev_internal.h>
#include <xumel/namei.h>
#include <tests/kernel/framework/proc_files.h>
#include <tests/kernel/kernel/task_fixture.h>

#include "../net_fixture.h"

// Checks the /proc/net texts and sysfs class/net by setting up devices with known counters, tags,
// handlers or addresses, reading the file from the namespace under test and comparing the result.
// Each case runs in a thread with a fresh netns_guard, and in_netns switches a read over to that
// namespace. The /proc cases share this one buffer and a read replaces its contents, so a text has
// to be checked before the next one is fetched. Devices are destroyed before the guard goes out of
// scope at the end of the lambda.
static char text[4096];

static void proc_dev_text(xtest *t) {
    leak_checked_second_run(t, [t] { run_in_thread([t] {
        netns_guard ns;
        XT_ASSERT(t, ns.net);
        net_device *a = xt_netdev_create("xtp%d", 1, 130, ns.net);
        net_device *b = xt_netdev_create("xtp%d", 1, 131, ns.net);
        XT_ASSERT(t, a && b);
        // 5000000000 is more than 32 bits can hold (4294967295), so the row shows that the counter
        // stays 64 bits wide up to the text. Its ten digits also overfill the eight-wide column,
        // leaving no blank after the colon.
        a->stats.rx_bytes = 5000000000ull;
        a->stats.rx_packets = 12;
        a->stats.rx_errors = 1;
        // Some counters share a column: drop is 2 + 3 = 5, frame is 5 + 6 = 11 and carrier is 11 +
        // 12 = 23.
        a->stats.rx_dropped = 2;
        a->stats.rx_missed_errors = 3;
        a->stats.rx_fifo_errors = 4;
        a->stats.rx_crc_errors = 5;
        a->stats.rx_frame_errors = 6;
        a->stats.multicast = 7;
        a->stats.tx_bytes = 900;
        a->stats.tx_packets = 9;
        a->stats.collisions = 10;
        a->stats.tx_carrier_errors = 11;
        a->stats.tx_window_errors = 12;
        // These three fill the last columns in decimal, so 0x11 comes out as 17, followed by 22
        // and 64.
        a->user_tag_a = 0x11;
        a->user_tag_b = 22;
        a->extra_headroom = 64;
        in_netns(ns.net, [t] {
            XT_EXPECT(t, proc_read_text("net/dev", text, sizeof(text)) > 0);
        });
        // Comparing the whole text fixes the rows' order too: the namespace's own lo first, then
        // the devices as they were created.
        XT_EXPECT_STREQ(t, text,
            "Inter-|   Receive                                                |  Transmit\n"
            " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
            "    lo:       0       0    0    0    0     0          0         0        0       0    0    0    0     0       0          0 255        0        0        0\n"
            "  xtp0:5000000000      12    1    5    4    11          0         7      900       9    0    0    0    10      23          0 255       17       22       64\n"
            "  xtp1:       0       0    0    0    0     0          0         0        0       0    0    0    0     0       0          0 255        0        0        0\n");
        xt_netdev_destroy(a);
        xt_netdev_destroy(b);
        // The initial namespace's shows its own, VRF 0.
        net_device *c = xt_netdev_create("xtp%d", 1, 132, nullptr);
        XT_ASSERT(t, c);
        proc_read_text("net/dev", text, sizeof(text));
        // Substrings only, since the initial namespace may hold other devices.
        XT_EXPECT(t, strstr(text, "  xtp0:       0") && strstr(text, " 0        0        0        0\n"));
        xt_netdev_destroy(c);
    }); });
}

static void proc_softnet_and_ptype(xtest *t) {
    net_leak_check leaks(t);
    run_in_thread([t] {
        static char want[128];
        // Formatted before the file is read, so the two agree only while no frame is counted in
        // between.
        snprintf(want, sizeof(want), "%08x %08x %08x 00000000 00000000 00000000 00000000 00000000 %08x\n",
                 cpu_net.rx_total, cpu_net.rx_dropped_backlog, cpu_net.rx_squeezed,
                 cpu_net.tx_collisions);
        XT_EXPECT(t, proc_read_text("net/softnet_stat", text, sizeof(text)) > 0);
        XT_EXPECT_STREQ(t, text, want);

        netns_guard ns;
        net_device *dev = xt_netdev_create("xtpt%d", 1, 133, ns.net);
        net_device *outside = xt_netdev_create("xtout%d", 1, 134, nullptr);
        XT_ASSERT(t, dev && outside);
        static handler_probe all, bound, hidden;
        handler_probe_init(&all, ETH_P_ALL);
        handler_probe_init(&bound, 0x88B5, dev);
        handler_probe_init(&hidden, 0x88B5, outside);
        dev_add_pack(&all.pt);
        dev_add_pack(&bound.pt);
        dev_add_pack(&hidden.pt);
        in_netns(ns.net, [] { proc_read_text("net/ptype", text, sizeof(text)); });
        // 26 is the heading's full length with its newline, so the spacing is compared too.
        XT_EXPECT(t, !strncmp(text, "Type Device      Function\n", 26));
        // The leading newline ties the match to the start of a row. The offset must be 0x0, the
        // handler's first byte; the size after the slash is left open because it depends on the
        // build.
        XT_EXPECT(t, strstr(text, "\nALL           handler_probe_rx+0x0/0x"));
        XT_EXPECT(t, strstr(text, "\n88b5 xtpt0    handler_probe_rx+0x0/0x"));
        XT_EXPECT(t, !strstr(text, "xtout0"));
        // The same handlers seen from the initial namespace.
        proc_read_text("net/ptype", text, sizeof(text));
        XT_EXPECT(t, strstr(text, "\n88b5 xtout0   handler_probe_rx") && !strstr(text, "xtpt0"));
        // The probes are static and outlive the case, so they are unlinked here, before the
        // devices that two of them are bound to go away.
        dev_remove_pack(&all.pt);
        dev_remove_pack(&bound.pt);
        dev_remove_pack(&hidden.pt);
        xt_netdev_destroy(dev);
        xt_netdev_destroy(outside);
    });
}

static void proc_dev_mcast(xtest *t) {
    net_leak_check leaks(t);
    run_in_thread([t] {
        netns_guard ns;
        net_device *a = xt_netdev_create("xtmcp%d", 1, 135, ns.net);
        net_device *b = xt_netdev_create("xtmcp%d", 1, 136, ns.net);
        XT_ASSERT(t, a && b);
        static const u8 m[6] = { 0x01, 0x00, 0x5e, 0x7f, 0x00, 0x0a };
        dev_mc_add(b, m, 6, 1);
        // The same address again makes no second row but raises its use count: 2 users, 1 of them
        // global.
        dev_mc_add(b, m, 6, 0);
        in_netns(ns.net, [] { proc_read_text("net/dev_mcast", text, sizeof(text)); });
        static char want[128];
        snprintf(want, sizeof(want), "%-4d xtmcp1          2     1     01005e7f000a\n", b->ifindex);
        XT_EXPECT_STREQ(t, text, want);
        xt_netdev_destroy(a);
        xt_netdev_destroy(b);
    });
}

// Each namespace's sysfs shows its own devices under class/net.
static void sysfs_class_net(xtest *t) {
    net_leak_check::settle();
    run_in_thread([t] {
        netns_guard ns;
        net_device *mine = xt_netdev_create("xtsysa%d", 1, 137, ns.net);
        net_device *home = xt_netdev_create("xtsysb%d", 1, 138, nullptr);
        XT_ASSERT(t, mine && home);
            XT_EXPECT_STREQ(t, dev_name(&mine->parent_dev), "xtsysa0");
        static char names[256];
        // Mounts sysfs anew on each call, so the view belongs to the namespace the thread is in at
        // that moment.
        auto listing = [t](const char *want, const char *absent) {
            vfsmount *mnt = do_kern_mount("sysfs", 0, "sysfs", nullptr);
            XT_ASSERT(t, !IS_ERR(mnt));
            lookup_state ls;
            memset(&ls, 0, sizeof(ls));
            XT_ASSERT(t, vfs_path_lookup(mnt->mnt_root, mnt, "class/net", WALK_FOLLOW, &ls) == 0);
            file *f = test_dentry_open(mnt, ls.path.dentry, file_can_read);
            XT_ASSERT(t, f);
            XT_EXPECT(t, test_list_names(f, names, sizeof(names)) > 0);
            XT_EXPECT(t, strstr(names, want) && !strstr(names, absent));
            // Released in the reverse order of taking: the file, then the path it was opened from,
            // then the mount beneath both.
            fput(f);
            path_put(&ls.path);
            mntput(mnt);
        };
        listing("xtsysb0 ", "xtsysa0 ");
        in_netns(ns.net, [&] { listing("xtsysa0 ", "xtsysb0 "); });
        xt_netdev_destroy(mine);
        xt_netdev_destroy(home);
    });
}

XTEST_SUITE(net_dev_proc, XTEST_CASE(proc_dev_text), XTEST_CASE(proc_softnet_and_ptype),
            XTEST_CASE(proc_dev_mcast), XTEST_CASE(sysfs_class_net));
