// The network sysctl roots: per-namespace tables seen only from their
// namespace, read-only tables of the initial namespace, and net.core's
// listen backlog cap per namespace.
#include <net/net_sysctl.h>
#include <tests/kernel/framework/proc_files.h>

#include "../net_fixture.h"

// Registers small tables under net/xtnet and uses them, along with the built-in net/core files,
// through the proc text helpers, from the initial namespace and from a fresh one. Code passed to
// in_netns sees the files as the given namespace does; reads and writes outside it see the initial
// one. A write gives back the number of bytes taken or a negative error. The empty last entry ends
// this path, as it does the tables below.
static const sysctl_path xt_path[] = { { "net", 3 }, { "xtnet", 0 }, {} };

static void netdev_sysctl_per_namespace(xtest *t) {
    static int value = 7;
    static sysctl_table table[] = {
        { .name = "xtval", .data = &value, .max_length = sizeof(int), .mode = 0644,
          .text_handler = proc_dointvec },
        {},
    };
    netns_guard ns;
    XT_ASSERT(t, ns.net);
    sysctl_table_header *h = register_net_sysctl_table(ns.net, xt_path, table);
    XT_ASSERT(t, h);
    char buf[32];
    // The table belongs to the other namespace, so from here the file does not exist.
    XT_EXPECT(t, proc_read_text("sys/net/xtnet/xtval", buf, sizeof(buf)) < 0);
    in_netns(ns.net, [&] {
        XT_EXPECT(t, proc_read_text("sys/net/xtnet/xtval", buf, sizeof(buf)) > 0);
        XT_EXPECT_STREQ(t, buf, "7\n");
        XT_EXPECT_EQ(t, proc_write_text("sys/net/xtnet/xtval", "9\n"), 2);
    });
    XT_EXPECT_EQ(t, value, 9);
    // The table is taken out while its namespace still lives, so the failed read below is due to
    // the unregistering and not to the namespace being gone.
    unregister_net_sysctl_table(h);
    in_netns(ns.net, [&] { XT_EXPECT(t, proc_read_text("sys/net/xtnet/xtval", buf, sizeof(buf)) < 0); });
}

static void netdev_sysctl_read_only(xtest *t) {
    static int value = 3;
    static sysctl_table table[] = {
        { .name = "xtro", .data = &value, .max_length = sizeof(int), .mode = 0644,
          .text_handler = proc_dointvec },
        {},
    };
    sysctl_table_header *h = register_net_sysctl_rotable(xt_path, table);
    XT_ASSERT(t, h);
    // One byte without a newline is a complete write; the read below gives the newline back as
    // "5\n".
    XT_EXPECT_EQ(t, proc_write_text("sys/net/xtnet/xtro", "5"), 1);
    XT_EXPECT_EQ(t, value, 5);
    netns_guard ns;
    XT_ASSERT(t, ns.net);
    char buf[32];
    in_netns(ns.net, [&] {
        XT_EXPECT(t, proc_read_text("sys/net/xtnet/xtro", buf, sizeof(buf)) > 0);
        XT_EXPECT_STREQ(t, buf, "5\n");
        // The mode 0644 would allow the write; it is refused because the caller is in another
        // namespace.
        XT_EXPECT_EQ(t, proc_write_text("sys/net/xtnet/xtro", "6"), -EACCES);
    });
    XT_EXPECT_EQ(t, value, 5);
    unregister_net_sysctl_table(h);
}

// Each namespace has its own cap, 128 to begin with; the global tunables
// are read-only in other namespaces.
static void netdev_sysctl_core(xtest *t) {
    char buf[32];
    XT_EXPECT_EQ(t, init_net.somaxconn, 128);
    netns_guard ns;
    XT_ASSERT(t, ns.net);
    XT_EXPECT_EQ(t, ns.net->somaxconn, 128);
    in_netns(ns.net, [&] {
        // The three bytes of "300" are taken, and the new cap must show in this namespace's field
        // while the initial one keeps 128.
        XT_EXPECT_EQ(t, proc_write_text("sys/net/core/somaxconn", "300"), 3);
        proc_read_text("sys/net/core/somaxconn", buf, sizeof(buf));
        XT_EXPECT_STREQ(t, buf, "300\n");
        // This tunable is shared, so it can be read here but not changed, and it still reads 10
        // afterwards.
        XT_EXPECT_EQ(t, proc_write_text("sys/net/core/message_burst", "20"), -EACCES);
        proc_read_text("sys/net/core/message_burst", buf, sizeof(buf));
        XT_EXPECT_STREQ(t, buf, "10\n");
    });
    XT_EXPECT_EQ(t, ns.net->somaxconn, 300);
    XT_EXPECT_EQ(t, init_net.somaxconn, 128);
    proc_read_text("sys/net/core/somaxconn", buf, sizeof(buf));
    XT_EXPECT_STREQ(t, buf, "128\n");
}

// A namespace's tables go with it: a second namespace whose tables were
// read and written leaves nothing behind once the caches are filled.
static void netdev_sysctl_teardown(xtest *t) {
    leak_checked_second_run(t, [t] {
        // The guard lies inside the repeated code, so each run ends its own namespace before it
        // returns.
        netns_guard ns;
        XT_ASSERT(t, ns.net);
        char buf[32];
        in_netns(ns.net, [&] {
            XT_EXPECT(t, proc_read_text("sys/net/core/message_burst", buf, sizeof(buf)) > 0);
        });
    });
}

XTEST_SUITE(netdev_sysctl, XTEST_CASE(netdev_sysctl_per_namespace), XTEST_CASE(netdev_sysctl_read_only),
            XTEST_CASE(netdev_sysctl_core), XTEST_CASE(netdev_sysctl_teardown));
