// A neighbour table for the user programs: "xt_nl" of family 36 (no
// protocol of the image uses it) with 4-byte keys, every key hashed into
// one bucket so that dumps stop and resume inside it, the device xtn0 with
// a parameter set of its own, and the sysctl directories
// net/xtn/neigh/default and net/xtn/neigh/xtn0. Left registered.
#include <net/neighbour.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/drivers/net/xt_netdev.h>

static neigh_table nl_tbl;

static void nl_solicit(neighbour *, skbuff *) {}
static void nl_report_error(neighbour *, skbuff *skb) { kfree_skb(skb); }
static int nl_out(skbuff *skb) {
    kfree_skb(skb);
    return 0;
}

static const neigh_output_ops nl_ops = {
    .addr_family = 36,
    .solicit = nl_solicit,
    .report_error = nl_report_error,
    .slow_output = nl_out,
    .fast_output = nl_out,
    .cached_header_output = nl_out,
    .transmit = nl_out,
};

static u32 nl_hash(const void *, const net_device *) { return 0; }

static int nl_construct(neighbour *n) {
    n->output_ops = &nl_ops;
    n->output_handler = nl_out;
    return 0;
}

static void neigh_nl_table_register(xtest *t) {
    nl_tbl.addr_family = 36;
    nl_tbl.entry_bytes = sizeof(neighbour) + 4;
    nl_tbl.key_bytes = 4;
    nl_tbl.hash_fn = nl_hash;
    nl_tbl.construct = nl_construct;
    nl_tbl.name = "xt_nl";
    neigh_parms &p = nl_tbl.defaults;
    p.base_reachable_time = 30 * HZ;
    p.retrans_time = HZ;
    p.gc_stale_time = 60 * HZ;
    p.delay_first_probe_time = 5 * HZ;
    p.unres_qlen = 3;
    p.ucast_solicit = 3;
    p.mcast_solicit = 3;
    p.proxy_qlen = 64;
    p.proxy_delay = HZ / 2;
    p.anycast_delay = HZ;
    p.locktime = HZ;
    nl_tbl.gc_interval = 30 * HZ;
    nl_tbl.gc_thresh1 = 128;
    nl_tbl.gc_thresh2 = 512;
    nl_tbl.gc_thresh3 = 1024;
    neigh_table_init(&nl_tbl);
    net_device *dev = xt_netdev_create("xtn%d", 1, 77, nullptr);
    XT_ASSERT(t, dev);
    XT_EXPECT_STREQ(t, dev->name, "xtn0");
    neigh_parms *dp = neigh_parms_alloc(dev, &nl_tbl);
    XT_ASSERT(t, dp);
    XT_EXPECT_EQ(t, neigh_sysctl_register(nullptr, &nl_tbl.defaults, 0, 0, "xtn", nullptr, nullptr), 0);
    XT_EXPECT_EQ(t, neigh_sysctl_register(dev, dp, 0, 0, "xtn", nullptr, nullptr), 0);
}

XTEST_SUITE(neigh_nl_table, XTEST_CASE(neigh_nl_table_register));
