// The inet peer store: records found and made, the unused list, the AVL
// tree kept balanced through insertions and removals, the threshold
// reaping the oldest unused record, and IP identification numbers.
#include <net/inetpeer.h>
#include <tests/kernel/net/ipv4/route_fixture.h>
#include <net/ipv4/inetpeer_internal.h>

// The height of the subtree at p when it is an ordered AVL tree within
// (lo, hi), else -1.
static int peer_subtree_check(const inet_peer *p, u64 lo, u64 hi) {
    if (p == &inet_peer_sentinel)
        return 0;
    if (p->remote_addr <= lo || p->remote_addr >= hi)
        return -1;
    int l = peer_subtree_check(p->peer_left, lo, p->remote_addr);
    int r = peer_subtree_check(p->peer_right, p->remote_addr, hi);
    if (l < 0 || r < 0 || l - r > 1 || r - l > 1)
        return -1;
    int h = (l > r ? l : r) + 1;
    return p->peer_height == h ? h : -1;
}

static bool peer_tree_sound() { return peer_subtree_check(inet_peer_root, 0, 1ull << 32) >= 0; }

static bool peer_unused(const inet_peer *p) { return p->peer_unused_link.next != &p->peer_unused_link; }

static void peer_get_and_release(xtest *t) {
    const __be32 a = IP(10, 250, 1, 1);
    XT_EXPECT(t, inet_peer_get(a, 0) == nullptr);
    int total = inet_peer_total;
    inet_peer *p = inet_peer_get(a, 1);
    XT_ASSERT(t, p != nullptr);
    XT_EXPECT_EQ(t, p->remote_addr, a);
    XT_EXPECT_EQ(t, atomic_read(&p->peer_refcount), 1);
    XT_EXPECT_EQ(t, inet_peer_total, total + 1);
    XT_EXPECT(t, !peer_unused(p));
    XT_EXPECT(t, inet_peer_get(a, 1) == p);
    XT_EXPECT_EQ(t, atomic_read(&p->peer_refcount), 2);
    inet_peer_release(p);
    XT_EXPECT(t, !peer_unused(p));
    inet_peer_release(p);
    XT_EXPECT(t, peer_unused(p));
    XT_EXPECT(t, inet_peer_unused.prev == &p->peer_unused_link);
    // Found again, it leaves the unused list.
    XT_EXPECT(t, inet_peer_get(a, 0) == p);
    XT_EXPECT(t, !peer_unused(p));
    inet_peer_release(p);
}

// Ascending, descending and interleaved insertions keep the tree
// balanced; at the threshold each insertion reaps the oldest unused
// record, and the removals keep it balanced too.
static void peer_tree_and_threshold(xtest *t) {
    static const u32 orders[][2] = { { 1, 0 }, { 0xffffffffu, 300 }, { 7, 1000 } };
    for (auto &o : orders) {
        for (u32 i = 0; i < 300; i++) {
            inet_peer *p = inet_peer_get(IP(10, 251, 0, 0) + ((o[0] * i + o[1]) & 0xffff), 1);
            XT_ASSERT(t, p != nullptr);
            inet_peer_release(p);
        }
        XT_ASSERT(t, peer_tree_sound());
    }
    // A held record survives; the oldest unused one goes first.
    inet_peer *held = inet_peer_get(IP(10, 252, 0, 1), 1);
    XT_ASSERT(t, held != nullptr);
    XT_ASSERT(t, !list_empty(&inet_peer_unused));
    inet_peer *oldest = list_first_entry(&inet_peer_unused, inet_peer, peer_unused_link);
    __be32 oldest_addr = oldest->remote_addr;
    int_override threshold(&inet_peer_threshold, inet_peer_total + 1);
    int total = inet_peer_total;
    inet_peer *p = inet_peer_get(IP(10, 252, 0, 2), 1);
    XT_ASSERT(t, p != nullptr);
    XT_EXPECT_EQ(t, inet_peer_total, total);
    XT_EXPECT(t, inet_peer_get(oldest_addr, 0) == nullptr);
    inet_peer_release(p);
    for (u32 i = 0; i < 200; i++) {
        p = inet_peer_get(IP(10, 253, 0, 0) + i * 13, 1);
        XT_ASSERT(t, p != nullptr);
        inet_peer_release(p);
    }
    XT_EXPECT_EQ(t, inet_peer_total, total);
    XT_EXPECT(t, peer_tree_sound());
    XT_EXPECT(t, inet_peer_get(IP(10, 252, 0, 1), 0) == held);
    inet_peer_release(held);
    inet_peer_release(held);
}

// Identification numbers come from the destination's record: consecutive
// datagrams get consecutive numbers, a segment standing for k datagrams
// advances by k.
static void peer_ident(xtest *t) {
    rt_cache_entry *rt = route_handmade(IP(10, 254, 0, 1), (u32)jiffies);
    XT_ASSERT(t, rt != nullptr);
    u8 hdr[20] = { 0x45 };
    __be32 daddr = IP(10, 254, 0, 1);
    memcpy(hdr + 16, &daddr, 4);
    auto id = [&] { return (u16)(hdr[4] << 8 | hdr[5]); };
    __ip_select_ident((iphdr *)hdr, &rt->u, 0);
    XT_ASSERT(t, rt->route_peer != nullptr);
    u16 first = id();
    __ip_select_ident((iphdr *)hdr, &rt->u, 0);
    XT_EXPECT_EQ(t, id(), (u16)(first + 1));
    __ip_select_ident((iphdr *)hdr, &rt->u, 3);
    XT_EXPECT_EQ(t, id(), (u16)(first + 2));
    __ip_select_ident((iphdr *)hdr, &rt->u, 0);
    XT_EXPECT_EQ(t, id(), (u16)(first + 6));
    // Without a route the keyed fallback answers.
    __ip_select_ident((iphdr *)hdr, nullptr, 0);
    dst_release(&rt->u);
    dst_destroy(&rt->u);
}

XTEST_SUITE(net_ipv4_route_peer, XTEST_CASE(peer_get_and_release), XTEST_CASE(peer_tree_and_threshold),
            XTEST_CASE(peer_ident));
