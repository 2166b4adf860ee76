// The walk a protocol's /proc file makes over a table: the namespace's
// entries, then its proxy entries; the skip and entries-only flags; a
// start in the middle.
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <xumel/err.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/drivers/net/xt_netdev.h>

#include "neigh_fixture.h"

// Counts what neigh_seq_start and neigh_seq_next show of one table filled with entries and proxies
// in two namespaces. The walk's state carries the namespace in and the proxy flag out, so the same
// walk object is reused with p.net switched between runs.
static neigh_table seq_tbl;

struct walk {
    seq_file seq;
    neigh_walk_state st;
};

// How many items a walk from position 0 shows, and how many are proxies.
static int walk_count(walk *w, unsigned flags, int *proxies) {
    loff_t pos = 0;
    *proxies = 0;
    int n = 0;
    // Position 0 yields a header token rather than an item, so counting begins with the first
    // next. Stop is called even though v is null by then, to pair with the start.
    void *v = neigh_seq_start(&w->seq, &pos, &seq_tbl, flags);
    while ((v = neigh_seq_next(&w->seq, v, &pos))) {
        n++;
        *proxies += (w->st.flags & NEIGH_SEQ_IS_PNEIGH) != 0;
    }
    neigh_seq_stop(&w->seq, v);
    return n;
}

static void neigh_seq_walks(xtest *t) {
    xt_neigh_table_setup(&seq_tbl, 97, "xt_neigh_seq", xt_neigh_key_hash, nullptr);
    neigh_table_init(&seq_tbl);
    net_namespace *other = get_net_ns_by_vrfid(2);
    XT_ASSERT(t, other);
    net_device *dev = xt_netdev_create("xtsq%d", 1, 60, nullptr);
    net_device *odev = xt_netdev_create("xtsb%d", 1, 61, other);
    XT_ASSERT(t, dev && odev);
    neighbour *ns[5];
    u32 keys[] = {1, 2, 3, 4, 5};
    for (int i = 0; i < 5; i++) {
        ns[i] = neigh_create(&seq_tbl, &keys[i], i < 3 ? dev : odev);
        XT_ASSERT(t, !IS_ERR(ns[i]));
    }
    // Only this entry is NOARP; the other two of init_net get different states, so the skip flag
    // should drop exactly one.
    ns[2]->state = NUD_NOARP;
    ns[0]->state = NUD_REACHABLE;
    ns[1]->state = NUD_STALE;
    u32 pk[] = {10, 11, 12};
    rtnl_lock();
    // The last argument asks for creation, which needs the rtnl lock. init_net gets one proxy for
    // no particular device and one bound to dev.
    XT_EXPECT(t, pneigh_lookup(&seq_tbl, &init_net, &pk[0], nullptr, 1));
    XT_EXPECT(t, pneigh_lookup(&seq_tbl, &init_net, &pk[1], dev, 1));
    XT_EXPECT(t, pneigh_lookup(&seq_tbl, other, &pk[2], nullptr, 1));
    rtnl_unlock();

    walk w = {};
    w.seq.private_data = &w.st;
    w.st.p.net = &init_net;
    int proxies;
    // Three entries and two proxies; skipping NOARP leaves 2 + 2, and entries-only leaves 3.
    XT_EXPECT_EQ(t, walk_count(&w, 0, &proxies), 5);
    XT_EXPECT_EQ(t, proxies, 2);
    XT_EXPECT_EQ(t, walk_count(&w, NEIGH_SEQ_SKIP_NOARP, &proxies), 4);
    XT_EXPECT_EQ(t, walk_count(&w, NEIGH_SEQ_NEIGH_ONLY, &proxies), 3);
    XT_EXPECT_EQ(t, proxies, 0);
    w.st.p.net = other;
    // The two entries on odev and the one proxy of that namespace.
    XT_EXPECT_EQ(t, walk_count(&w, 0, &proxies), 3);
    XT_EXPECT_EQ(t, proxies, 1);
    // Starting at a position: the entries first, the proxies after.
    w.st.p.net = &init_net;
    // Positions 1 to 3 are entries, 4 and 5 proxies, and 6 is past the end, where start returns
    // null but stop is still called.
    for (loff_t at = 1; at <= 6; at++) {
        loff_t pos = at;
        void *v = neigh_seq_start(&w.seq, &pos, &seq_tbl, 0);
        bool proxy = w.st.flags & NEIGH_SEQ_IS_PNEIGH;
        neigh_seq_stop(&w.seq, v);
        XT_EXPECT_EQ(t, v != nullptr, at <= 5);
        if (v)
            XT_EXPECT_EQ(t, proxy, at > 3);
    }

    // Gives back the references neigh_create returned, before the table is cleared and the devices
    // go.
    for (neighbour *n : ns)
        neigh_release(n);
    neigh_table_clear(&seq_tbl);
    xt_netdev_destroy(dev);
    xt_netdev_destroy(odev);
    netns_put(other);
}

XTEST_SUITE(net_neigh_seq, XTEST_CASE(neigh_seq_walks));
