// A neighbour table for the user programs: "xt_nl" of family 36 (no
// protocol of the image uses it) with 4-byte keys, every key hashed into
// one bucket so that dumps stop and resume inside it, the device xtn0 with
// a parameter set of its own, and the sysctl directories
// net/xtn/neigh/default and net/xtn/neigh/xtn0. Left registered.
#include <net/neighbour.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/drivers/net/xt_netdev.h>

#include "neigh_fixture.h"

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
    xt_neigh_table_setup(&nl_tbl, 36, "xt_nl", nl_hash, nl_construct);
    nl_tbl.defaults.proxy_delay = HZ / 2;
    nl_tbl.defaults.anycast_delay = HZ;
    nl_tbl.defaults.locktime = HZ;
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
