// The dual-stack diverter: asked newest first until one takes the packet,
// the VRF stamp, the SNAP intake, and the intake handler joining the
// registry with the first diverter and leaving with the last.
#include <net/core/dev_internal.h>
#include <net/dualstack.h>

#include "../net_fixture.h"

struct diverter_probe {
    dualstack_diverter d;
    int asked;
    int answer;
    int last_protocol;
    u8 last_vrfid;
};

static diverter_probe *probes[4];

template <int I>
static int probe_fn(int protocol, skbuff *skb) {
    diverter_probe *p = probes[I];
    p->asked++;
    p->last_protocol = protocol;
    p->last_vrfid = skb->vrfid;
    return p->answer;
}

static void probe_init(diverter_probe *p, int i, int (*fn)(int, skbuff *), int answer) {
    memset(p, 0, sizeof(*p));
    p->d.divert_fn = fn;
    p->answer = answer;
    probes[i] = p;
}

static int intake_links(void) {
    int n = 0;
    packet_handler *pt;
    list_for_each_entry(pt, &ptype_base[ETH_P_802_2 & PTYPE_HASH_MASK], handler_link)
        n += pt->type == htons(ETH_P_802_2);
    return n;
}

static void diverter_order_and_stamp(xtest *t) {
    net_leak_check leaks(t);
    net_namespace *vrf8 = get_net_ns_by_vrfid(8);
    XT_ASSERT(t, vrf8);
    net_device *dev = xt_netdev_create("xtdiv%d", 1, 60, vrf8);
    XT_ASSERT(t, dev);
    static diverter_probe a, b;
    probe_init(&a, 0, probe_fn<0>, 0);
    probe_init(&b, 1, probe_fn<1>, 1);
    XT_ASSERT(t, register_dualstack_diverter(&a.d) == 0);
    XT_ASSERT(t, register_dualstack_diverter(&b.d) == 0);
    XT_EXPECT_EQ(t, intake_links(), 1); // linked once for both
    skbuff *skb = xt_rx_skb(dev, dev->hw_addr, ETH_P_IP, 60);
    // B first, not taken; then A takes it.
    XT_EXPECT_EQ(t, inet_dualstack_handler(17, skb), 0);
    XT_EXPECT(t, b.asked == 1 && a.asked == 1 && a.last_protocol == 17);
    XT_EXPECT_EQ(t, skb->vrfid, 8);
    XT_EXPECT_EQ(t, a.last_vrfid, 8);
    // B takes it: A is not asked.
    b.answer = 0;
    XT_EXPECT_EQ(t, inet_dualstack_handler(6, skb), 0);
    XT_EXPECT(t, b.asked == 2 && a.asked == 1);
    b.answer = a.answer = 1;
    XT_EXPECT_EQ(t, inet_dualstack_handler(6, skb), 1);
    // Without a device nobody is asked.
    skb->dev = nullptr;
    XT_EXPECT_EQ(t, inet_dualstack_handler(6, skb), 1);
    XT_EXPECT(t, b.asked == 3 && a.asked == 2);
    kfree_skb(skb);
    // A record that was never registered: -ENOENT, the others stay.
    static diverter_probe stray;
    probe_init(&stray, 2, probe_fn<2>, 0);
    XT_EXPECT_EQ(t, deregister_dualstack_diverter(&stray.d), -ENOENT);
    XT_EXPECT_EQ(t, intake_links(), 1);
    XT_EXPECT_EQ(t, deregister_dualstack_diverter(&b.d), 0);
    XT_EXPECT_EQ(t, intake_links(), 1);
    XT_EXPECT_EQ(t, deregister_dualstack_diverter(&a.d), 0);
    XT_EXPECT_EQ(t, intake_links(), 0);
    XT_EXPECT_EQ(t, deregister_dualstack_diverter(&a.d), -ENOENT);
    xt_netdev_destroy(dev);
    netns_put(vrf8);
}

// 802.2 SNAP frames of the product's organisation and protocol reach the
// diverters as 255 with the arrival VRF id; others are freed unasked.
static void diverter_snap_intake(xtest *t) {
    net_leak_check leaks(t);
    net_namespace *vrf4 = get_net_ns_by_vrfid(4);
    XT_ASSERT(t, vrf4);
    net_device *dev = xt_netdev_create("xtsnap%d", 1, 61, vrf4);
    XT_ASSERT(t, dev);
    static diverter_probe a;
    probe_init(&a, 3, probe_fn<3>, 0);
    XT_ASSERT(t, register_dualstack_diverter(&a.d) == 0);
    static const struct {
        u8 snap[8];
        int asked;
    } cases[] = {
        { { 0xAA, 0xAA, 0x03, 0x00, 0x10, 0x5A, 0x20, 0x00 }, 1 },
        { { 0xAA, 0xAA, 0x03, 0x00, 0x10, 0x5B, 0x20, 0x00 }, 0 }, // another organisation
        { { 0xAA, 0xAA, 0x03, 0x00, 0x10, 0x5A, 0x20, 0x01 }, 0 }, // another protocol
        { { 0xAA, 0xAB, 0x03, 0x00, 0x10, 0x5A, 0x20, 0x00 }, 0 },
    };
    static u8 frame[60];
    for (auto &c : cases) {
        a.asked = 0;
        xt_eth_frame(frame, dev->hw_addr, xt_bcast, 46, sizeof(frame)); // an 802.3 length
        memcpy(frame + 14, c.snap, 8);
        skbuff *skb = netdev_alloc_skb(dev, sizeof(frame));
        memcpy(skb_put(skb, sizeof(frame)), frame, sizeof(frame));
        skb->protocol = eth_type_trans(skb, dev);
        XT_EXPECT_EQ(t, skb->protocol, htons(ETH_P_802_2));
        XT_EXPECT_EQ(t, netif_receive_skb(skb), 0);
        XT_EXPECT_EQ(t, a.asked, c.asked);
        if (c.asked)
            XT_EXPECT(t, a.last_protocol == DUALSTACK_NO_PROTOCOL && a.last_vrfid == 4);
    }
    deregister_dualstack_diverter(&a.d);
    xt_netdev_destroy(dev);
    netns_put(vrf4);
}

XTEST_SUITE(net_dualstack, XTEST_CASE(diverter_order_and_stamp), XTEST_CASE(diverter_snap_intake));
