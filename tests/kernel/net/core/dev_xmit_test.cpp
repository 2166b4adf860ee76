// The transmit path: the idle bypass of the discipline, software
// segmentation resuming after a busy queue, software checksums, queue
// selection by hash, the transmit taps, the dead-loop check of queue-less
// devices, and the frees deferred to NET_TX.
#include <net/checksum.h>
#include <net/core/dev_internal.h>
#include <net/dst.h>
#include <net/sch_generic.h>
#include <xumel/irqflags.h>
#include <xumel/jhash.h>
#include <tests/kernel/framework/log_text.h>

#include "../net_fixture.h"

static const u16 XT_PROTO = 0x88B5;

static void tx_bypass_idle(xtest *t) {
    net_leak_check leaks(t);
    net_device *dev = xt_netdev_create("xttx%d", 1, 70, nullptr);
    XT_ASSERT(t, dev);
    XT_ASSERT(t, xt_netdev_up(dev) == 0);
    qdisc *q = netdev_get_tx_queue(dev, 0)->qdisc;
    XT_EXPECT(t, q->kind == &pfifo_fast_ops && (q->qdisc_flags & TCQ_F_CAN_BYPASS));
    for (int i = 0; i < 3; i++)
        XT_EXPECT_EQ(t, dev_queue_xmit(xt_netdev_frame(dev, nullptr, XT_PROTO, 50)), 0);
    XT_EXPECT_EQ(t, xt_priv(dev)->tx_count, 3);
    XT_EXPECT_EQ(t, q->byte_packet_counts.packets, 3u);
    XT_EXPECT_EQ(t, q->byte_packet_counts.bytes, 3u * 64);
    XT_EXPECT_EQ(t, qdisc_qlen(q), 0u);
    XT_EXPECT(t, netdev_get_tx_queue(dev, 0)->last_xmit_at != 0);
    // Down: the discipline is noop and drops.
    xt_netdev_down(dev);
    XT_EXPECT(t, netdev_get_tx_queue(dev, 0)->qdisc == &noop_qdisc);
    XT_EXPECT_EQ(t, dev_queue_xmit(xt_netdev_frame(dev, nullptr, XT_PROTO, 50)), NET_XMIT_CN);
    XT_EXPECT_EQ(t, xt_priv(dev)->tx_count, 3);
    xt_netdev_destroy(dev);
}

// The bypass holds the queue's transmit lock around the driver unless the
// device locks for itself, and releases it after.
static bool tx_lock_seen_held;
static task_struct *tx_lock_seen_owner;
static int tx_lock_probe(skbuff *skb, net_device *dev) {
    dev_queue *txq = netdev_get_tx_queue(dev, skb->tx_queue_index);
    tx_lock_seen_held = spin_is_locked(&txq->_xmit_lock);
    tx_lock_seen_owner = txq->xmit_lock_owner;
    consume_skb(skb);
    return NETDEV_TX_OK;
}

static void tx_bypass_lock(xtest *t) {
    net_leak_check leaks(t);
    static const struct {
        u32 features;
        bool held;
    } cases[] = { { 0, true }, { NETIF_F_LLTX, false } };
    for (const auto &c : cases) {
        net_device *dev = xt_netdev_create("xtlk%d", 1, 74, nullptr);
        XT_ASSERT(t, dev);
        dev->features |= c.features;
        XT_ASSERT(t, xt_netdev_up(dev) == 0);
        xt_priv(dev)->xmit_hook = tx_lock_probe;
        dev_queue *txq = netdev_get_tx_queue(dev, 0);
        tx_lock_seen_held = !c.held;
        XT_EXPECT_EQ(t, dev_queue_xmit(xt_netdev_frame(dev, nullptr, XT_PROTO, 50)), 0);
        XT_EXPECT_EQ(t, tx_lock_seen_held, c.held);
        XT_EXPECT(t, tx_lock_seen_owner == (c.held ? current : XMIT_OWNER_NONE));
        XT_EXPECT(t, !spin_is_locked(&txq->_xmit_lock));
        XT_EXPECT(t, txq->xmit_lock_owner == XMIT_OWNER_NONE);
        xt_priv(dev)->xmit_hook = nullptr;
        xt_netdev_destroy(dev);
    }
}

// A protocol whose super-packets carry a 20-byte header after the link
// header and are cut by skb_segment.
#define XT_L3 20
static skbuff *xt_gso_segment(skbuff *skb, u32 features) {
    __skb_pull(skb, XT_L3);
    skbuff *segs = skb_segment(skb, features);
    return segs;
}

static packet_handler xt_gso_handler = {
    .type = htons(XT_PROTO),
    .rx_fn = nullptr,
    .gso_segment_fn = xt_gso_segment,
};

static skbuff *xt_super_packet(net_device *dev, int segs, int mss) {
    skbuff *skb = alloc_skb(64 + XT_L3 + (unsigned)(segs * mss), GFP_KERNEL);
    skb_reserve(skb, 64);
    u8 *h = skb_put(skb, XT_L3);
    memset(h, 0x33, XT_L3);
    u8 *p = skb_put(skb, (unsigned)(segs * mss));
    for (int i = 0; i < segs * mss; i++)
        p[i] = (u8)(i / mss); // each segment's bytes are its number
    skb->l3_header = skb->data;
    skb->l4_header = skb->data + XT_L3;
    skb->dev = dev;
    skb->protocol = htons(XT_PROTO);
    eth_header(skb, dev, XT_PROTO, xt_bcast, nullptr, 0);
    skb->ip_summed = csum_offload;
    skb->csum_begin = (u16)(skb->l4_header - skb->head);
    skb->csum_field_off = 0;
    skb_shinfo(skb)->seg_size = (u16)mss;
    skb_shinfo(skb)->seg_type = SKB_GSO_TCPV4;
    return skb;
}

// Five segments; the queue stops after the second: busy, and the next
// call resumes with the third.
static void tx_gso_resume(xtest *t) {
    net_leak_check leaks(t);
    net_device *dev = xt_netdev_create("xtgso%d", 1, 71, nullptr);
    XT_ASSERT(t, dev);
    dev->features = NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_GSO;
    xt_netdev *x = xt_priv(dev);
    x->tx_mode = xt_tx_keep;
    dev_add_pack(&xt_gso_handler);
    XT_ASSERT(t, xt_netdev_up(dev) == 0);
    dev_queue *txq = netdev_get_tx_queue(dev, 0);
    skbuff *skb = xt_super_packet(dev, 5, 100);
    x->tx_stop_after = 2;
    XT_EXPECT_EQ(t, netdev_hard_xmit(skb, dev, txq), NETDEV_TX_BUSY);
    XT_EXPECT_EQ(t, skb_queue_len(&x->tx_done), 2u);
    XT_EXPECT(t, skb->queue_next != nullptr);
    netif_tx_start_queue(txq);
    x->tx_stop_after = -1;
    XT_EXPECT_EQ(t, netdev_hard_xmit(skb, dev, txq), NETDEV_TX_OK);
    XT_EXPECT_EQ(t, skb_queue_len(&x->tx_done), 5u);
    int n = 0;
    skbuff *s;
    skb_queue_walk(&x->tx_done, s) {
        XT_EXPECT_EQ(t, s->len, (unsigned)(ETH_HLEN + XT_L3 + 100));
        XT_EXPECT_EQ(t, s->data[ETH_HLEN + XT_L3], n);
        XT_EXPECT_EQ(t, s->data[ETH_HLEN], 0x33);
        n++;
    }
    skb_queue_purge(&x->tx_done);
    // Through the discipline: the held super-packet goes on once the queue
    // wakes.
    x->tx_stop_after = 2;
    XT_EXPECT_EQ(t, dev_queue_xmit(xt_super_packet(dev, 5, 100)), 0);
    XT_EXPECT_EQ(t, skb_queue_len(&x->tx_done), 2u);
    qdisc *q = txq->qdisc;
    XT_EXPECT(t, q->held_skb != nullptr && qdisc_qlen(q) == 1);
    x->tx_stop_after = -1;
    netif_tx_wake_queue(txq);
    for (int i = 0; i < 100 && skb_queue_len(&x->tx_done) < 5; i++)
        msleep(1);
    XT_EXPECT_EQ(t, skb_queue_len(&x->tx_done), 5u);
    XT_EXPECT(t, !q->held_skb && qdisc_qlen(q) == 0);
    skb_queue_purge(&x->tx_done);
    dev_remove_pack(&xt_gso_handler);
    xt_netdev_destroy(dev);
}

// A super-packet's segments reach a device that drops routes before its
// transmit with none, and one that keeps them with the super-packet's,
// each holding a reference; the route's count is back where it began once
// the segments go.
static void tx_gso_segment_routes(xtest *t) {
    net_leak_check leaks(t);
    static dst route;
    static const struct {
        const char *name;
        bool release;
    } cases[] = { { "device drops routes", true }, { "device keeps routes", false } };
    net_device *dev = xt_netdev_create("xtgso%d", 1, 72, nullptr);
    XT_ASSERT(t, dev);
    dev->features = NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_GSO;
    xt_netdev *x = xt_priv(dev);
    x->tx_mode = xt_tx_keep;
    dev_add_pack(&xt_gso_handler);
    XT_ASSERT(t, xt_netdev_up(dev) == 0);
    dev_queue *txq = netdev_get_tx_queue(dev, 0);
    u32 flags = dev->private_flags;
    for (const auto &c : cases) {
        atomic_set(&route.refcount, 5);
        dev->private_flags = c.release ? flags | IFF_XMIT_DST_RELEASE : flags & ~IFF_XMIT_DST_RELEASE;
        skbuff *skb = xt_super_packet(dev, 3, 100);
        skb->route = &route;
        atomic_inc(&route.refcount);
        XT_CASE_EQ(t, c.name, netdev_hard_xmit(skb, dev, txq), NETDEV_TX_OK);
        XT_CASE_EQ(t, c.name, skb_queue_len(&x->tx_done), 3u);
        skbuff *s;
        skb_queue_walk(&x->tx_done, s) XT_CASE_EQ(t, c.name, s->route, c.release ? nullptr : &route);
        XT_CASE_EQ(t, c.name, atomic_read(&route.refcount), c.release ? 5 : 8);
        skb_queue_purge(&x->tx_done);
        XT_CASE_EQ(t, c.name, atomic_read(&route.refcount), 5);
    }
    dev->private_flags = flags;
    dev_remove_pack(&xt_gso_handler);
    xt_netdev_destroy(dev);
}

// A partial checksum the device cannot finish is finished in software.
static void tx_software_checksum(xtest *t) {
    net_leak_check leaks(t);
    net_device *dev = xt_netdev_create("xtcs%d", 1, 72, nullptr);
    XT_ASSERT(t, dev);
    dev->features = NETIF_F_IP_CSUM;
    xt_netdev *x = xt_priv(dev);
    x->tx_mode = xt_tx_keep;
    XT_ASSERT(t, xt_netdev_up(dev) == 0);
    static const struct {
        u16 type;
        bool software;
    } cases[] = { { ETH_P_IPV6, true }, { ETH_P_IP, false } };
    for (auto &c : cases) {
        skbuff *skb = xt_netdev_frame(dev, nullptr, c.type, 80);
        XT_ASSERT(t, skb_partial_csum_set(skb, ETH_HLEN + 20, 6));
        memset(skb->data + ETH_HLEN + 26, 0, 2);
        u16 want = csum_fold(csum_partial(skb->data + ETH_HLEN + 20, 60, 0));
        XT_EXPECT_EQ(t, dev_queue_xmit(skb), 0);
        skbuff *sent = skb_dequeue(&x->tx_done);
        XT_ASSERT(t, sent);
        u16 field;
        memcpy(&field, sent->data + ETH_HLEN + 26, 2);
        if (c.software) {
            XT_EXPECT_EQ(t, sent->ip_summed, csum_none);
            XT_EXPECT_EQ(t, field, want);
        } else {
            XT_EXPECT_EQ(t, sent->ip_summed, csum_offload);
            XT_EXPECT_EQ(t, field, 0);
        }
        kfree_skb(sent);
    }
    xt_netdev_destroy(dev);
}

static void tx_queue_selection(xtest *t) {
    net_leak_check leaks(t);
    net_device *dev = xt_netdev_create("xtmq%d", 4, 73, nullptr);
    XT_ASSERT(t, dev);
    skbuff *skb = xt_netdev_frame(dev, nullptr, XT_PROTO, 50);
    u16 want = (u16)(((u64)jhash_1word(XT_PROTO, skb_tx_hashrnd) * 4) >> 32);
    XT_EXPECT_EQ(t, skb_tx_hash(dev, skb), want);
    dev_queue *q = dev_pick_tx(dev, skb);
    XT_EXPECT(t, q == netdev_get_tx_queue(dev, want) && skb->tx_queue_index == want);
    // A recorded receive queue: its number less one, within the count.
    skb->tx_queue_index = 7;
    XT_EXPECT_EQ(t, skb_tx_hash(dev, skb), 2);
    skb->tx_queue_index = 2;
    XT_EXPECT_EQ(t, skb_tx_hash(dev, skb), 1);
    // One active queue: always 0, recorded as 0.
    dev->tx_queue_active = 1;
    XT_EXPECT(t, dev_pick_tx(dev, skb) == netdev_get_tx_queue(dev, 0));
    XT_EXPECT_EQ(t, skb->tx_queue_index, 0);
    dev->tx_queue_active = 4;
    kfree_skb(skb);
    xt_netdev_destroy(dev);
}

// Outgoing frames reach every tap of the device or of none, as clones
// marked outgoing, except the tap of the sending socket.
static void tx_taps(xtest *t) {
    net_leak_check leaks(t);
    net_device *dev = xt_netdev_create("xttap%d", 1, 74, nullptr);
    net_device *other = xt_netdev_create("xttap%d", 1, 75, nullptr);
    XT_ASSERT(t, dev && other);
    XT_ASSERT(t, xt_netdev_up(dev) == 0);
    static handler_probe any, bound, elsewhere, sender;
    handler_probe_init(&any, ETH_P_ALL);
    handler_probe_init(&bound, ETH_P_ALL, dev);
    handler_probe_init(&elsewhere, ETH_P_ALL, other);
    handler_probe_init(&sender, ETH_P_ALL);
    static int fake_sock;
    sender.pt.owner_tag = &fake_sock;
    dev_add_pack(&any.pt);
    dev_add_pack(&bound.pt);
    dev_add_pack(&elsewhere.pt);
    dev_add_pack(&sender.pt);
    skbuff *skb = xt_netdev_frame(dev, nullptr, XT_PROTO, 50);
    skb->owner_sock = (sock *)&fake_sock;
    XT_EXPECT_EQ(t, dev_queue_xmit(skb), 0);
    XT_EXPECT(t, any.hits == 1 && bound.hits == 1);
    XT_EXPECT(t, elsewhere.hits == 0 && sender.hits == 0);
    XT_EXPECT_EQ(t, any.last_class, PACKET_OUTGOING);
    XT_EXPECT_EQ(t, any.last_refs, 1); // its own clone
    XT_EXPECT_EQ(t, any.last_len, 64);
    // Another socket's frame reaches the sender's tap too.
    XT_EXPECT_EQ(t, dev_queue_xmit(xt_netdev_frame(dev, nullptr, XT_PROTO, 50)), 0);
    XT_EXPECT_EQ(t, sender.hits, 1);
    dev_remove_pack(&any.pt);
    dev_remove_pack(&bound.pt);
    dev_remove_pack(&elsewhere.pt);
    dev_remove_pack(&sender.pt);
    xt_netdev_destroy(dev);
    xt_netdev_destroy(other);
}

// A queue-less device whose driver sends to itself: the inner frame is
// dropped with the dead-loop report.
static int inner_result;
static int send_to_self(skbuff *skb, net_device *dev) {
    xt_priv(dev)->tx_count++;
    if (xt_priv(dev)->tx_count == 1)
        inner_result = dev_queue_xmit(xt_netdev_frame(dev, nullptr, XT_PROTO, 20));
    consume_skb(skb);
    return NETDEV_TX_OK;
}

static void tx_dead_loop(xtest *t) {
    net_leak_check leaks(t);
    net_device *dev = xt_netdev_alloc("xtloop%d", 1, 76);
    XT_ASSERT(t, dev);
    dev->tx_queue_len = 0;
    XT_ASSERT(t, register_netdev(dev) == 0);
    XT_ASSERT(t, xt_netdev_up(dev) == 0);
    XT_EXPECT(t, netdev_get_tx_queue(dev, 0)->qdisc == &noqueue_qdisc);
    XT_EXPECT(t, !timer_pending(&dev->watchdog_timer));
    xt_priv(dev)->xmit_hook = send_to_self;
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, dev_queue_xmit(xt_netdev_frame(dev, nullptr, XT_PROTO, 20)), NETDEV_TX_OK);
    XT_EXPECT_EQ(t, inner_result, -ENETDOWN);
    XT_EXPECT_EQ(t, xt_priv(dev)->tx_count, 1);
    static char log[512];
    XT_EXPECT(t, strstr(log_since(mark, log, sizeof(log)), "Dead loop on virtual device xtloop"));
    // A stopped queue: the queue-asking report.
    netif_stop_queue(dev);
    mark = log_mark();
    XT_EXPECT_EQ(t, dev_queue_xmit(xt_netdev_frame(dev, nullptr, XT_PROTO, 20)), -ENETDOWN);
    XT_EXPECT(t, strstr(log_since(mark, log, sizeof(log)), "asks to queue packet!"));
    xt_netdev_down(dev);
    // Down: noop drops without a word.
    mark = log_mark();
    XT_EXPECT_EQ(t, dev_queue_xmit(xt_netdev_frame(dev, nullptr, XT_PROTO, 20)), NET_XMIT_CN);
    XT_EXPECT_EQ(t, log_mark(), mark);
    xt_netdev_destroy(dev);
}

static void tx_deferred_free(xtest *t) {
    net_leak_check leaks(t);
    static int freed;
    freed = 0;
    for (int i = 0; i < 3; i++) {
        skbuff *skb = alloc_skb(100, GFP_KERNEL);
        skb->release_hook = [](skbuff *) { freed++; };
        if (i == 2)
            skb_get(skb);
        irq_off_guard g;
        dev_kfree_skb_any(skb);
        if (i == 2)
            dev_kfree_skb_any(skb);
    }
    XT_EXPECT_EQ(t, freed, 0);
    for (int i = 0; i < 100 && freed < 3; i++)
        msleep(1);
    XT_EXPECT_EQ(t, freed, 3);
    // From a task, at once.
    skbuff *skb = alloc_skb(100, GFP_KERNEL);
    skb->release_hook = [](skbuff *) { freed++; };
    dev_kfree_skb_any(skb);
    XT_EXPECT_EQ(t, freed, 4);
}

static void tx_detach_attach(xtest *t) {
    net_leak_check leaks(t);
    net_device *dev = xt_netdev_create("xtdet%d", 2, 77, nullptr);
    XT_ASSERT(t, dev);
    XT_ASSERT(t, xt_netdev_up(dev) == 0);
    netif_device_detach(dev);
    XT_EXPECT(t, !netif_device_present(dev));
    XT_EXPECT(t, netif_tx_queue_stopped(netdev_get_tx_queue(dev, 0)) &&
                     netif_tx_queue_stopped(netdev_get_tx_queue(dev, 1)));
    netif_device_attach(dev);
    XT_EXPECT(t, netif_device_present(dev));
    XT_EXPECT(t, !netif_tx_queue_stopped(netdev_get_tx_queue(dev, 0)) &&
                     !netif_tx_queue_stopped(netdev_get_tx_queue(dev, 1)));
    xt_netdev_destroy(dev);
}

XTEST_SUITE(net_dev_xmit, XTEST_CASE(tx_bypass_idle), XTEST_CASE(tx_bypass_lock),
            XTEST_CASE(tx_gso_resume), XTEST_CASE(tx_gso_segment_routes), XTEST_CASE(tx_software_checksum), XTEST_CASE(tx_queue_selection), XTEST_CASE(tx_taps),
            XTEST_CASE(tx_dead_loop), XTEST_CASE(tx_deferred_free), XTEST_CASE(tx_detach_attach));
