// The receive path: the backlog's limit, delivery to taps and the
// protocol handler (the last one without an extra reference), the
// product's intercept slot, the bonding master rule, frames too short for
// their header, NAPI polling through the test driver, the softirq's budget
// and receive merging.
#include <net/core/dev_internal.h>
#include <xumel/irqflags.h>
#include <tests/kernel/framework/log_text.h>

#include "../net_fixture.h"

static const u16 XT_PROTO = 0x88B5; // local experimental

// 1000 queued frames still take one more; with 1001 the next is dropped
// and counted. The softirq thread cannot run in between: nothing here
// gives up the processor.
static void rx_backlog_limit(xtest *t) {
    net_leak_check leaks(t);
    net_device *dev = xt_netdev_create("xtbl%d", 1, 50, nullptr);
    XT_ASSERT(t, dev);
    static u8 frame[64];
    xt_eth_frame(frame, dev->hw_addr, xt_bcast, XT_PROTO, sizeof(frame));
    u32 drops = cpu_net.rx_dropped_backlog, total = cpu_net.rx_total;
    int refused = 0;
    for (int i = 0; i < 1000; i++)
        refused += xt_netdev_receive(dev, frame, sizeof(frame), true);
    XT_EXPECT_EQ(t, refused, 0);
    XT_EXPECT_EQ(t, skb_queue_len(&cpu_net.input_queue), 1000u);
    XT_EXPECT_EQ(t, xt_netdev_receive(dev, frame, sizeof(frame), true), 0);
    XT_EXPECT_EQ(t, xt_netdev_receive(dev, frame, sizeof(frame), true), 1);
    XT_EXPECT_EQ(t, cpu_net.rx_dropped_backlog, drops + 1);
    XT_EXPECT_EQ(t, cpu_net.rx_total, total + 1002);
    XT_EXPECT(t, test_bit(NAPI_STATE_SCHED, &cpu_net.backlog_napi.napi_state));
    // The device's frames leave with it.
    netdev_backlog_flush(dev);
    XT_EXPECT_EQ(t, skb_queue_len(&cpu_net.input_queue), 0u);
    xt_netdev_destroy(dev);
}

// A tap gets the frame with one more reference; the last handler, the
// protocol's, gets the buffer itself.
static void rx_tap_then_handler(xtest *t) {
    net_leak_check leaks(t);
    net_device *dev = xt_netdev_create("xtrx%d", 1, 51, nullptr);
    XT_ASSERT(t, dev);
    static handler_probe tap, ip, other_dev;
    handler_probe_init(&tap, ETH_P_ALL);
    handler_probe_init(&ip, XT_PROTO);
    dev_add_pack(&tap.pt);
    dev_add_pack(&ip.pt);
    skbuff *skb = xt_rx_skb(dev, dev->hw_addr, XT_PROTO, 60);
    XT_ASSERT(t, skb);
    XT_EXPECT_EQ(t, netif_receive_skb(skb), 0);
    XT_EXPECT_EQ(t, tap.hits, 1);
    XT_EXPECT_EQ(t, tap.last_refs, 2);
    XT_EXPECT_EQ(t, ip.hits, 1);
    XT_EXPECT_EQ(t, ip.last_refs, 1);
    XT_EXPECT_EQ(t, ip.last_len, 60 - ETH_HLEN);
    XT_EXPECT(t, ip.last_dev == dev && ip.last_orig == dev);
    // Nobody's protocol: only the tap, which gets it itself.
    skb = xt_rx_skb(dev, dev->hw_addr, 0x88B6, 60);
    XT_EXPECT_EQ(t, netif_receive_skb(skb), 0);
    XT_EXPECT_EQ(t, tap.hits, 2);
    XT_EXPECT_EQ(t, tap.last_refs, 1);
    dev_remove_pack(&tap.pt);
    // No handler at all: freed, 1.
    skb = xt_rx_skb(dev, dev->hw_addr, 0x88B6, 60);
    XT_EXPECT_EQ(t, netif_receive_skb(skb), 1);
    // A handler bound to another device does not see it.
    handler_probe_init(&other_dev, XT_PROTO, (net_device *)&other_dev);
    dev_add_pack(&other_dev.pt);
    skb = xt_rx_skb(dev, dev->hw_addr, XT_PROTO, 60);
    netif_receive_skb(skb);
    XT_EXPECT_EQ(t, other_dev.hits, 0);
    XT_EXPECT_EQ(t, ip.hits, 2);
    // Its protocol's only handler bound elsewhere: freed, 1.
    dev_remove_pack(&ip.pt);
    skb = xt_rx_skb(dev, dev->hw_addr, XT_PROTO, 60);
    XT_EXPECT_EQ(t, netif_receive_skb(skb), 1);
    XT_EXPECT_EQ(t, other_dev.hits, 0);
    dev_remove_pack(&other_dev.pt);
    // Removing it again only reports.
    u32 mark = log_mark();
    __dev_remove_pack(&ip.pt);
    static char log[256];
    XT_EXPECT(t, strstr(log_since(mark, log, sizeof(log)), "dev_remove_pack: ") != nullptr);
    xt_netdev_destroy(dev);
}

// Without taps: the one handler's answer is the receive's; with two of
// the protocol, bound to the device or to none, the first in the list gets
// the frame with one more reference and the last the buffer itself, whose
// answer is returned.
static void rx_handlers_without_taps(xtest *t) {
    net_leak_check leaks(t);
    net_device *dev = xt_netdev_create("xtrh%d", 1, 57, nullptr);
    XT_ASSERT(t, dev);
    static handler_probe first, second;
    handler_probe_init(&first, XT_PROTO, dev);
    first.answer = 7;
    dev_add_pack(&first.pt);
    u32 total = cpu_net.rx_total;
    XT_EXPECT_EQ(t, netif_receive_skb(xt_rx_skb(dev, dev->hw_addr, XT_PROTO, 60)), 7);
    XT_EXPECT(t, first.hits == 1 && first.last_refs == 1 && first.last_len == 60 - ETH_HLEN);
    XT_EXPECT(t, first.last_dev == dev && first.last_orig == dev);
    handler_probe_init(&second, XT_PROTO);
    second.answer = 3;
    dev_add_pack(&second.pt);
    int ret = netif_receive_skb(xt_rx_skb(dev, dev->hw_addr, XT_PROTO, 60));
    XT_EXPECT(t, first.hits == 2 && second.hits == 1);
    // The list's order decides which is last.
    XT_EXPECT_EQ(t, first.last_refs + second.last_refs, 3);
    XT_EXPECT_EQ(t, ret, first.last_refs == 1 ? 7 : 3);
    XT_EXPECT_EQ(t, cpu_net.rx_total, total + 2);
    dev_remove_pack(&second.pt);
    dev_remove_pack(&first.pt);
    xt_netdev_destroy(dev);
}

static int intercept_hits;
static int claim_all(skbuff *skb, net_device *dev) {
    intercept_hits++;
    return 1;
}

// The slot claims: every tap has seen the frame, no protocol handler
// does, the buffer is freed.
static void rx_intercept_slot(xtest *t) {
    net_leak_check leaks(t);
    static netdev_operations ops;
    ops = xt_netdev_ops;
    ops.rx_intercept = claim_all;
    net_device *dev = xt_netdev_alloc("xtic%d", 1, 52);
    XT_ASSERT(t, dev);
    dev->dev_ops = &ops;
    XT_ASSERT(t, register_netdev(dev) == 0);
    static handler_probe tap1, tap2, ip;
    handler_probe_init(&tap1, ETH_P_ALL);
    handler_probe_init(&tap2, ETH_P_ALL);
    handler_probe_init(&ip, XT_PROTO);
    tap1.answer = 7;
    dev_add_pack(&tap1.pt);
    dev_add_pack(&tap2.pt);
    dev_add_pack(&ip.pt);
    intercept_hits = 0;
    skbuff *skb = xt_rx_skb(dev, dev->hw_addr, XT_PROTO, 60);
    XT_EXPECT_EQ(t, netif_receive_skb(skb), 7); // the last tap's answer
    XT_EXPECT_EQ(t, intercept_hits, 1);
    XT_EXPECT(t, tap1.hits == 1 && tap2.hits == 1 && ip.hits == 0);
    XT_EXPECT(t, tap1.last_refs == 2 && tap2.last_refs == 2);
    dev_remove_pack(&tap1.pt);
    dev_remove_pack(&tap2.pt);
    // Without taps the answer is 1.
    skb = xt_rx_skb(dev, dev->hw_addr, XT_PROTO, 60);
    XT_EXPECT_EQ(t, netif_receive_skb(skb), 1);
    XT_EXPECT_EQ(t, ip.hits, 0);
    dev_remove_pack(&ip.pt);
    xt_netdev_destroy(dev);
}

// An inactive slave keeps its frames to itself: only handlers bound to it
// get them, except ARP when it takes ARP and 802.3ad frames under an
// 802.3ad master.
static void rx_inactive_slave(xtest *t) {
    net_leak_check leaks(t);
    net_device *master = xt_netdev_create("xtbond%d", 1, 53, nullptr);
    net_device *slave = xt_netdev_create("xtslave%d", 1, 54, nullptr);
    XT_ASSERT(t, master && slave);
    rtnl_lock();
    XT_ASSERT(t, netdev_set_master(slave, master) == 0);
    XT_EXPECT_EQ(t, netdev_set_master(slave, master), -EBUSY);
    rtnl_unlock();
    XT_EXPECT(t, slave->flags & IFF_SLAVE);
    static handler_probe any, bound;
    static const struct {
        u16 priv_slave, priv_master, type;
        bool to_any;
        net_device *dev_seen; // what the handler sees as the device
    } cases[] = {
        { 0, 0, ETH_P_IP, true, nullptr },
        { IFF_SLAVE_INACTIVE, 0, ETH_P_IP, false, nullptr },
        { IFF_SLAVE_INACTIVE, 0, ETH_P_ARP, false, nullptr },
        { IFF_SLAVE_INACTIVE | IFF_SLAVE_NEEDARP, 0, ETH_P_ARP, true, nullptr },
        { IFF_SLAVE_INACTIVE, IFF_MASTER_8023AD, ETH_P_SLOW, true, nullptr },
        { IFF_SLAVE_INACTIVE, IFF_MASTER_8023AD, ETH_P_IP, false, nullptr },
    };
    for (auto &c : cases) {
        handler_probe_init(&any, c.type);
        handler_probe_init(&bound, c.type, slave);
        dev_add_pack(&any.pt);
        dev_add_pack(&bound.pt);
        slave->private_flags = (u16)(IFF_XMIT_DST_RELEASE | c.priv_slave);
        master->private_flags = (u16)(IFF_XMIT_DST_RELEASE | c.priv_master);
        netif_receive_skb(xt_rx_skb(slave, slave->hw_addr, c.type, 60));
        if (any.hits != (int)c.to_any || bound.hits != 1)
            xtest_fail(t, __FILE__, __LINE__, "%#x/%#x type %#x: any %d, bound %d", c.priv_slave,
                       c.priv_master, c.type, any.hits, bound.hits);
        if (c.to_any)
            XT_EXPECT(t, any.last_dev == master && any.last_orig == slave);
        dev_remove_pack(&any.pt);
        dev_remove_pack(&bound.pt);
    }
    rtnl_lock();
    netdev_set_master(slave, nullptr);
    rtnl_unlock();
    XT_EXPECT(t, !(slave->flags & IFF_SLAVE) && !slave->master_dev);
    xt_netdev_destroy(slave);
    xt_netdev_destroy(master);
}

// A frame shorter than its Ethernet header is counted and dropped before
// any tap: no byte beyond it is read.
static void rx_short_frame(xtest *t) {
    net_leak_check leaks(t);
    net_device *dev = xt_netdev_create("xtshort%d", 1, 55, nullptr);
    XT_ASSERT(t, dev);
    static handler_probe tap;
    handler_probe_init(&tap, ETH_P_ALL);
    dev_add_pack(&tap.pt);
    u32 len_errors = dev->stats.rx_length_errors, dropped = dev->stats.rx_dropped;
    static const unsigned lens[] = { 0, 1, 10, 13 };
    for (unsigned len : lens) {
        skbuff *skb = netdev_alloc_skb(dev, 16);
        memset(skb_put(skb, len), 0xff, len);
        skb->protocol = eth_type_trans(skb, dev);
        XT_EXPECT_EQ(t, skb->protocol, 0);
        XT_EXPECT_EQ(t, skb->len, len);
        XT_EXPECT_EQ(t, netif_receive_skb(skb), 1);
    }
    XT_EXPECT_EQ(t, tap.hits, 0);
    XT_EXPECT_EQ(t, dev->stats.rx_length_errors, len_errors + 4);
    XT_EXPECT_EQ(t, dev->stats.rx_dropped, dropped + 4);
    // 14 bytes is a frame without payload.
    netif_receive_skb(xt_rx_skb(dev, dev->hw_addr, XT_PROTO, 14));
    XT_EXPECT(t, tap.hits == 1 && tap.last_len == 0);
    dev_remove_pack(&tap.pt);
    xt_netdev_destroy(dev);
}

// Frames on the test driver's wire reach the handler through its poll in
// the NET_RX thread; the backlog reaches it through the backlog's.
static void rx_napi_and_backlog(xtest *t) {
    net_leak_check leaks(t);
    net_device *dev = xt_netdev_create("xtnapi%d", 1, 56, nullptr);
    XT_ASSERT(t, dev);
    XT_ASSERT(t, xt_netdev_up(dev) == 0);
    static handler_probe ip;
    handler_probe_init(&ip, XT_PROTO);
    dev_add_pack(&ip.pt);
    static u8 frame[100];
    xt_eth_frame(frame, dev->hw_addr, xt_bcast, XT_PROTO, sizeof(frame));
    for (int i = 0; i < 40; i++)
        xt_netdev_receive(dev, frame, sizeof(frame), false);
    xt_netdev_drain(dev);
    XT_EXPECT_EQ(t, ip.hits, 40);
    XT_EXPECT(t, !test_bit(NAPI_STATE_SCHED, &xt_priv(dev)->poll.napi_state));
    for (int i = 0; i < 5; i++)
        xt_netdev_receive(dev, frame, sizeof(frame), true);
    for (int i = 0; i < 100 && ip.hits < 45; i++)
        msleep(1);
    XT_EXPECT_EQ(t, ip.hits, 45);
    XT_EXPECT(t, !test_bit(NAPI_STATE_SCHED, &cpu_net.backlog_napi.napi_state));
    dev_remove_pack(&ip.pt);
    xt_netdev_destroy(dev);
}

// Contexts that always do their full weight: each goes to the tail, and
// after 300 frames of work the softirq yields and counts a squeeze.
struct greedy_napi {
    napi n;
    int polls;
    int left;
};

static int greedy_poll(napi *n, int budget) {
    greedy_napi *g = container_of(n, greedy_napi, n);
    g->polls++;
    if (--g->left > 0)
        return budget;
    napi_complete(n);
    return 0;
}

static void rx_softirq_budget(xtest *t) {
    static net_device *dev;
    dev = xt_netdev_alloc("xtbudget", 1, 57);
    XT_ASSERT(t, dev);
    static greedy_napi a, b;
    netif_napi_add(dev, &a.n, greedy_poll, 64);
    netif_napi_add(dev, &b.n, greedy_poll, 64);
    a.polls = b.polls = 0;
    a.left = b.left = 6;
    u32 squeezed = cpu_net.rx_squeezed;
    {
        irq_off_guard g;
        __napi_schedule(&a.n);
        __napi_schedule(&b.n);
    }
    for (int i = 0; i < 200 && (a.left > 0 || b.left > 0); i++)
        msleep(1);
    XT_EXPECT(t, a.left <= 0 && b.left <= 0);
    // 64 a poll: the fifth poll of a run passes 300.
    XT_EXPECT(t, cpu_net.rx_squeezed - squeezed >= 2);
    XT_EXPECT_EQ(t, a.polls, 6);
    XT_EXPECT_EQ(t, b.polls, 6);
    free_netdev(dev);
}

// Merging: a handler that merges every segment of its protocol with the
// held one of the same flow.
static skbuff **merge_all(skbuff **head, skbuff *skb) {
    for (skbuff **pp = head; *pp; pp = &(*pp)->queue_next) {
        if (!NAPI_GRO_CB(*pp)->same_flow)
            continue;
        if (skb_gro_receive(pp, skb))
            NAPI_GRO_CB(skb)->flush = 1;
        return nullptr;
    }
    return nullptr;
}

static int merged_complete_calls;
static int merged_complete(skbuff *skb) {
    merged_complete_calls++;
    return 0;
}

static void rx_gro_merging(xtest *t) {
    net_leak_check leaks(t);
    net_device *dev = xt_netdev_create("xtgro%d", 1, 58, nullptr);
    XT_ASSERT(t, dev);
    dev->features |= NETIF_F_GRO;
    XT_ASSERT(t, xt_netdev_up(dev) == 0);
    static handler_probe ip;
    handler_probe_init(&ip, XT_PROTO);
    ip.pt.gro_receive_fn = merge_all;
    ip.pt.gro_complete_fn = merged_complete;
    dev_add_pack(&ip.pt);
    xt_priv(dev)->use_gro = true;
    merged_complete_calls = 0;
    static u8 frame[200];
    xt_eth_frame(frame, dev->hw_addr, xt_bcast, XT_PROTO, sizeof(frame));
    // One poll of 5 frames of one flow: held, merged, completed once.
    for (int i = 0; i < 5; i++)
        xt_netdev_receive(dev, frame, sizeof(frame), false);
    xt_netdev_drain(dev);
    XT_EXPECT_EQ(t, ip.hits, 1);
    XT_EXPECT_EQ(t, ip.last_len, 5 * (200 - ETH_HLEN));
    XT_EXPECT_EQ(t, merged_complete_calls, 1);
    // Without the feature every frame goes up alone.
    dev->features &= ~NETIF_F_GRO;
    for (int i = 0; i < 3; i++)
        xt_netdev_receive(dev, frame, sizeof(frame), false);
    xt_netdev_drain(dev);
    XT_EXPECT_EQ(t, ip.hits, 4);
    dev_remove_pack(&ip.pt);
    xt_netdev_destroy(dev);
}

// At most 8 held: the ninth flow passes up at once.
static skbuff **hold_all(skbuff **head, skbuff *skb) { return nullptr; }

static void rx_gro_held_limit(xtest *t) {
    net_leak_check leaks(t);
    net_device *dev = xt_netdev_create("xtgrol%d", 1, 59, nullptr);
    XT_ASSERT(t, dev);
    dev->features |= NETIF_F_GRO;
    static handler_probe ip;
    handler_probe_init(&ip, XT_PROTO);
    ip.pt.gro_receive_fn = hold_all;
    ip.pt.gro_complete_fn = merged_complete;
    dev_add_pack(&ip.pt);
    static napi n;
    netif_napi_add(dev, &n, nullptr, 16);
    for (int i = 0; i < 9; i++) {
        skbuff *skb = xt_rx_skb(dev, dev->hw_addr, XT_PROTO, 100);
        XT_EXPECT_EQ(t, napi_gro_receive(&n, skb), 0);
    }
    XT_EXPECT_EQ(t, n.held_count, 8);
    XT_EXPECT_EQ(t, ip.hits, 1);
    napi_gro_flush(&n);
    XT_EXPECT_EQ(t, ip.hits, 9);
    XT_EXPECT_EQ(t, n.held_count, 0);
    netif_napi_del(&n);
    dev_remove_pack(&ip.pt);
    xt_netdev_destroy(dev);
}

// A frame the page-fragment interface drops leaves the context's buffer
// empty for the next: its fragments go with it.
static void rx_frags_reuse(xtest *t) {
    net_leak_check leaks(t);
    net_device *dev = xt_netdev_create("xtfrag%d", 1, 5, nullptr);
    XT_ASSERT(t, dev);
    static napi n;
    netif_napi_add(dev, &n, nullptr, 16);
    skbuff *skb = napi_get_frags(&n);
    XT_ASSERT(t, skb && skb_headroom(skb) == NET_SKB_PAD + 2);
    page *pg = alloc_page(GFP_KERNEL);
    get_page(pg);
    skb_add_rx_frag(skb, 0, pg, 0, 10); // too short for a header
    XT_EXPECT_EQ(t, napi_gro_frags(&n), 1);
    XT_EXPECT(t, n.frags_skb == skb);
    XT_EXPECT(t, skb->len == 0 && skb->data_len == 0 && skb_shinfo(skb)->frag_count == 0);
    XT_EXPECT_EQ(t, skb_headroom(skb), 2u);
    XT_EXPECT_EQ(t, page_count(pg), 1);
    put_page(pg);
    netif_napi_del(&n);
    xt_netdev_destroy(dev);
}

XTEST_SUITE(net_dev_receive, XTEST_CASE(rx_backlog_limit), XTEST_CASE(rx_tap_then_handler), XTEST_CASE(rx_handlers_without_taps),
            XTEST_CASE(rx_intercept_slot), XTEST_CASE(rx_inactive_slave),
            XTEST_CASE(rx_short_frame), XTEST_CASE(rx_napi_and_backlog),
            XTEST_CASE(rx_softirq_budget), XTEST_CASE(rx_gro_merging),
            XTEST_CASE(rx_gro_held_limit), XTEST_CASE(rx_frags_reuse));
