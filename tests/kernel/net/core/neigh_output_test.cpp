// The neighbour output paths on an Ethernet device of the test driver: a
// packet queued while resolving goes out with its header once resolved,
// the destination's header cache built, rewritten with a new address and
// switched with the entry's state, the frames of a suspect entry given the
// device's header, also once a new device address flushed the entry, and
// those that come with the cache's header in front, as the route's cached
// output sends them; a buffer without a neighbour refused.
#include <net/dst.h>
#include <net/etherdevice.h>
#include <net/neighbour.h>
#include <xumel/err.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/drivers/net/xt_netdev.h>

#include "neigh_fixture.h"

static neigh_table out_tbl;
static struct {
    int sent, cached;
    unsigned len;
    u8 frame[64];
} olog;

static int out_transmit(skbuff *skb) {
    olog.sent++;
    olog.len = skb->len;
    memcpy(olog.frame, skb->data, min(skb->len, (unsigned)sizeof(olog.frame)));
    kfree_skb(skb);
    return 0;
}
static int out_cached(skbuff *skb) {
    olog.cached++;
    kfree_skb(skb);
    return 0;
}
static void out_solicit(neighbour *, skbuff *) {}
static void out_error(neighbour *, skbuff *skb) { kfree_skb(skb); }

static const neigh_output_ops out_ops = {
    .addr_family = 96,
    .solicit = out_solicit,
    .report_error = out_error,
    .slow_output = neigh_resolve_output,
    .fast_output = neigh_connected_output,
    .cached_header_output = out_cached,
    .transmit = out_transmit,
};

static int out_construct(neighbour *n) {
    n->output_ops = &out_ops;
    n->output_handler = out_ops.slow_output;
    return 0;
}

static skbuff *out_packet(dst *d, net_device *dev, u16 proto = 0x0800, int room = 32) {
    skbuff *skb = alloc_skb(128, GFP_KERNEL);
    skb_reserve(skb, room);
    memset(skb_put(skb, 20), 0x45, 20);
    skb_reset_network_header(skb);
    skb->protocol = htons(proto);
    skb->dev = dev;
    skb->route = dst_clone(d);
    return skb;
}

// A packet with the route's cached header copied in front of it, as the
// route's output hands it to the cache's output.
static skbuff *cached_packet(dst *d, net_device *dev) {
    skbuff *skb = out_packet(d, dev);
    unsigned len;
    if (hh_copy_aligned(d->header_cache, skb, skb_headroom(skb), &len))
        __skb_push(skb, len);
    return skb;
}

static void neigh_output_paths(xtest *t) {
    xt_neigh_table_setup(&out_tbl, 96, "xt_neigh_out", xt_neigh_key_hash, out_construct);
    neigh_table_init(&out_tbl);
    net_device *dev = xt_netdev_create("xtno%d", 1, 50, nullptr);
    XT_ASSERT(t, dev);
    static dst_family_ops fam;
    fam.proto_id = htons(0x0800);
    fam.entry_cache = kmem_cache_create("xt_dst_out", sizeof(dst), 0, 0, nullptr);
    dst *d = (dst *)dst_alloc(&fam);
    XT_ASSERT(t, d);
    d->net_dev = dev;
    dev_hold(dev);
    u32 key = 0x0a000009;
    neighbour *n = neigh_create(&out_tbl, &key, dev);
    XT_ASSERT(t, !IS_ERR(n));
    d->next_hop = n;
    neigh_hold(n);

    // Unresolved: queued, then sent with its header once resolved.
    XT_EXPECT_EQ(t, neigh_resolve_output(out_packet(d, dev)), 0);
    XT_EXPECT_EQ(t, olog.sent, 0);
    XT_EXPECT_EQ(t, n->state, (u8)NUD_INCOMPLETE);
    static const u8 mac[6] = {2, 0, 0, 0, 0x33, 0x44}, mac2[6] = {2, 0, 0, 0, 0x55, 0x66};
    XT_EXPECT_EQ(t, neigh_update(n, mac, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN), 0);
    XT_EXPECT_EQ(t, olog.sent, 1);
    XT_EXPECT(t, !memcmp(olog.frame, mac, 6) && !memcmp(olog.frame + 6, dev->hw_addr, 6));
    XT_EXPECT_EQ(t, olog.frame[12] << 8 | olog.frame[13], 0x0800);
    XT_EXPECT_EQ(t, olog.frame[14], 0x45);
    XT_EXPECT(t, !d->header_cache); // that packet went by the connected path

    // Resolved: the resolving path builds the destination's header cache.
    XT_EXPECT_EQ(t, neigh_resolve_output(out_packet(d, dev)), 0);
    XT_EXPECT_EQ(t, olog.sent, 2);
    header_cache_entry *hh = d->header_cache;
    XT_ASSERT(t, hh);
    XT_EXPECT_EQ(t, hh->hh.hh_len, 14);
    XT_EXPECT_EQ(t, atomic_read(&hh->cache_refs), 2);
    XT_EXPECT(t, hh->cache_output == out_cached);
    const u8 *hdr = (const u8 *)hh->hh.hh_data + sizeof(hh->hh.hh_data) - 14;
    XT_EXPECT(t, !memcmp(hdr, mac, 6));
    XT_EXPECT_EQ(t, neigh_connected_output(out_packet(d, dev)), 0);
    XT_EXPECT_EQ(t, olog.sent, 3);
    // A new address rewrites the cache; a suspect entry switches it.
    XT_EXPECT_EQ(t, neigh_update(n, mac2, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN), 0);
    XT_EXPECT(t, !memcmp(hdr, mac2, 6));
    XT_EXPECT(t, hh->cache_output == neigh_resolve_output);
    XT_EXPECT(t, n->output_handler == neigh_resolve_output);
    // The resolving path on a suspect entry writes the header its device
    // would: from the cache for the cache's protocol, by the device for
    // another protocol or a buffer without the cache's aligned headroom.
    static const struct {
        const char *name;
        u16 proto;
        int room;
    } suspect[] = { { "cached protocol", 0x0800, 32 }, { "other protocol", 0x86dd, 32 },
                    { "headroom 14", 0x0800, 14 } };
    for (const auto &c : suspect) {
        int sent = olog.sent;
        memset(olog.frame, 0, sizeof(olog.frame));
        skbuff *skb = out_packet(d, dev, c.proto, c.room);
        XT_CASE_EQ(t, c.name, skb_headroom(skb), (unsigned)c.room);
        XT_CASE_EQ(t, c.name, neigh_resolve_output(skb), 0);
        XT_CASE_EQ(t, c.name, olog.sent, sent + 1);
        XT_EXPECT(t, !memcmp(olog.frame, mac2, 6) && !memcmp(olog.frame + 6, dev->hw_addr, 6));
        XT_CASE_EQ(t, c.name, olog.frame[12] << 8 | olog.frame[13], (int)c.proto);
        XT_CASE_EQ(t, c.name, olog.frame[14], 0x45);
        XT_CASE_EQ(t, c.name, n->state, (u8)NUD_DELAY);
    }
    // With the cache's header in front: an entry that sends at once (in
    // DELAY) takes the frame as it is and marks its use; a STALE one moves
    // to DELAY first. Either way one header, the cache's.
    static const struct {
        const char *name;
        u8 state;
    } in_front[] = { { "delay", NUD_DELAY }, { "stale", NUD_STALE } };
    for (const auto &c : in_front) {
        if (c.state == NUD_STALE)
            XT_CASE_EQ(t, c.name, neigh_update(n, nullptr, NUD_STALE, NEIGH_UPDATE_F_ADMIN), 0);
        XT_CASE_EQ(t, c.name, n->state, c.state);
        int sent = olog.sent;
        memset(olog.frame, 0, sizeof(olog.frame));
        n->used_at = jiffies - 100;
        unsigned long before = jiffies;
        XT_CASE_EQ(t, c.name, neigh_resolve_output(cached_packet(d, dev)), 0);
        XT_CASE_EQ(t, c.name, olog.sent, sent + 1);
        XT_CASE_EQ(t, c.name, olog.len, 34u);
        XT_EXPECT(t, !memcmp(olog.frame, mac2, 6) && !memcmp(olog.frame + 6, dev->hw_addr, 6));
        XT_CASE_EQ(t, c.name, olog.frame[12] << 8 | olog.frame[13], 0x0800);
        XT_CASE_EQ(t, c.name, olog.frame[14], 0x45);
        XT_CASE_EQ(t, c.name, n->state, (u8)NUD_DELAY);
        // Its use stamped at the send: a tick may fall in between.
        XT_CASE_EQ(t, c.name, n->used_at - before <= jiffies - before, true);
    }
    XT_EXPECT_EQ(t, neigh_update(n, nullptr, NUD_REACHABLE, NEIGH_UPDATE_F_ADMIN), 0);
    XT_EXPECT(t, hh->cache_output == out_cached);

    // A new device address flushes the device's entries: a route still
    // holding one sends with the device's new source address, not the
    // cache's old one.
    static const u8 new_hw[6] = {2, 0, 0, 0, 0x77, 0x88};
    memcpy(dev->hw_addr, new_hw, 6);
    neigh_changeaddr(&out_tbl, dev);
    XT_EXPECT(t, n->is_dead);
    // Also when the cache's old header came in front of the packet.
    for (int cached = 0; cached < 2; cached++) {
        memset(olog.frame, 0, sizeof(olog.frame));
        int sent = olog.sent;
        XT_EXPECT_EQ(t, neigh_resolve_output(cached ? cached_packet(d, dev) : out_packet(d, dev)), 0);
        XT_EXPECT_EQ(t, olog.sent, sent + 1);
        XT_EXPECT_EQ(t, olog.len, 34u);
        XT_EXPECT(t, !memcmp(olog.frame, mac2, 6) && !memcmp(olog.frame + 6, new_hw, 6));
    }

    // A buffer without a destination's neighbour.
    skbuff *bare = out_packet(d, dev);
    dst_release(bare->route);
    bare->route = nullptr;
    XT_EXPECT_EQ(t, neigh_resolve_output(bare), -EINVAL);

    // The entry gone first, the cache stays with the destination, dead.
    atomic_inc(&hh->cache_refs);
    d->next_hop = nullptr;
    neigh_release(n);
    neigh_release(n);
    neigh_table_clear(&out_tbl);
    XT_EXPECT(t, hh->cache_output == neigh_drop_output);
    XT_EXPECT_EQ(t, atomic_read(&hh->cache_refs), 2);
    atomic_dec(&hh->cache_refs);
    dst_destroy(d); // the packets took their references with them
    XT_EXPECT_EQ(t, atomic_read(&fam.live_entries), 0);
    xt_netdev_destroy(dev);
}

XTEST_SUITE(net_neigh_output, XTEST_CASE(neigh_output_paths));
