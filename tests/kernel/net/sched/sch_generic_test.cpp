// Queueing disciplines: pfifo_fast's bands and limit, the held packet
// sent first after a busy driver, the default kinds a device gets (noqueue,
// pfifo_fast, mq), activation waiting for carrier, and the reset at close.
#include <net/sch_generic.h>

#include "../net_fixture.h"

// Each case makes its own test device, brings it to the state under test, checks the queueing
// discipline and destroys the device. prio_frame writes a tag into the first payload byte, and by
// that tag a case tells which packet came out or reached the driver. The first case calls enqueue
// and dequeue itself on a discipline it creates; the others bring the device up and act through
// sends, carrier, queue stops and close. Work that may finish later is awaited with a bounded
// number of sleeps, so a stall ends in a failed check, not a hang.
static const u16 XT_PROTO = 0x88B5;

static skbuff *prio_frame(net_device *dev, u32 prio, int tag) {
    skbuff *skb = xt_netdev_frame(dev, nullptr, XT_PROTO, 20);
    skb->queue_priority = prio;
    skb->data[ETH_HLEN] = (u8)tag;
    // The length a discipline adds to its backlog. The first case calls enqueue directly, so it is
    // filled in here: 14 header bytes and 20 of payload make 34.
    qdisc_skb_pkt_len(skb) = skb->len;
    return skb;
}

static void pfifo_fast_bands_and_limit(xtest *t) {
    net_leak_check leaks(t);
    net_device *dev = xt_netdev_create("xtpf%d", 1, 80, nullptr);
    XT_ASSERT(t, dev);
    dev->tx_queue_len = 100;
    // Not attached to the device's queue, so this case drives it by hand and has to destroy it
    // itself.
    qdisc *q = qdisc_create_dflt(dev, netdev_get_tx_queue(dev, 0), &pfifo_fast_ops, TC_H_ROOT);
    XT_ASSERT(t, q);
    // Priorities 6 and 7 to band 0, 0 and 4 to band 1, 1 to band 2.
    static const u32 prios[] = { 1, 0, 6, 7, 4 };
    for (int i = 0; i < 5; i++)
        XT_EXPECT_EQ(t, q->enqueue(prio_frame(dev, prios[i], i), q), NET_XMIT_SUCCESS);
    XT_EXPECT_EQ(t, qdisc_qlen(q), 5u);
    XT_EXPECT_EQ(t, q->queue_counts.backlog, 5u * 34);
    // Tags are indexes into prios: band 0 gives 2 and 3 (priorities 6 and 7), band 1 gives 1 and 4
    // (0 and 4), band 2 gives 0 (1). Within a band the first in goes first.
    static const int order[] = { 2, 3, 1, 4, 0 };
    // A peek leaves the packet queued: the loop below still expects tag 2 first.
    XT_EXPECT_EQ(t, q->kind->peek_op(q)->data[ETH_HLEN], 2);
    for (int want : order) {
        skbuff *skb = q->dequeue(q);
        XT_ASSERT(t, skb);
        XT_EXPECT_EQ(t, skb->data[ETH_HLEN], want);
        kfree_skb(skb);
    }
    XT_EXPECT(t, q->dequeue(q) == nullptr && q->queue_counts.backlog == 0);
    // 100 queued: the 101st is dropped and counted.
    for (int i = 0; i < 100; i++)
        XT_EXPECT_EQ(t, q->enqueue(prio_frame(dev, 0, i), q), NET_XMIT_SUCCESS);
    XT_EXPECT_EQ(t, q->enqueue(prio_frame(dev, 0, 100), q), NET_XMIT_DROP);
    XT_EXPECT_EQ(t, q->queue_counts.drops, 1u);
    XT_EXPECT_EQ(t, qdisc_qlen(q), 100u);
    qdisc_reset(q);
    XT_EXPECT_EQ(t, qdisc_qlen(q), 0u);
    qdisc_destroy(q);
    xt_netdev_destroy(dev);
}

// The driver refuses once: the packet is held and goes before the next.
static void held_packet_first(xtest *t) {
    net_leak_check leaks(t);
    net_device *dev = xt_netdev_create("xthold%d", 1, 81, nullptr);
    XT_ASSERT(t, dev);
    xt_netdev *x = xt_priv(dev);
    // In this mode sent frames stay on tx_done, where their order can be read afterwards.
    x->tx_mode = xt_tx_keep;
    XT_ASSERT(t, xt_netdev_up(dev) == 0);
    qdisc *q = netdev_get_tx_queue(dev, 0)->qdisc;
    x->tx_busy_returns = 1;
    XT_EXPECT_EQ(t, dev_queue_xmit(prio_frame(dev, 0, 1)), 0);
    // The refused send still returned 0 because the packet is not lost: it sits in held_skb,
    // counts in the queue length and is recorded as one requeue.
    XT_EXPECT(t, q->held_skb && qdisc_qlen(q) == 1 && q->queue_counts.requeues == 1);
    XT_EXPECT_EQ(t, dev_queue_xmit(prio_frame(dev, 0, 2)), 0);
    for (int i = 0; i < 100 && skb_queue_len(&x->tx_done) < 2; i++)
        msleep(1);
    XT_ASSERT(t, skb_queue_len(&x->tx_done) == 2);
    XT_EXPECT_EQ(t, skb_peek(&x->tx_done)->data[ETH_HLEN], 1);
    XT_EXPECT_EQ(t, skb_peek_tail(&x->tx_done)->data[ETH_HLEN], 2);
    XT_EXPECT(t, !q->held_skb && qdisc_qlen(q) == 0);
    skb_queue_purge(&x->tx_done);
    xt_netdev_destroy(dev);
}

static void default_kinds(xtest *t) {
    net_leak_check leaks(t);
    net_device *single = xt_netdev_create("xtdk%d", 1, 82, nullptr);
    net_device *multi = xt_netdev_create("xtdk%d", 4, 83, nullptr);
    net_device *zero = xt_netdev_alloc("xtdk%d", 2, 84);
    XT_ASSERT(t, single && multi && zero);
    // The zero length outweighs the two queues: this device gets noqueue on both, not mq.
    zero->tx_queue_len = 0;
    XT_ASSERT(t, register_netdev(zero) == 0);
    net_device *devs[] = { single, multi, zero };
    for (net_device *d : devs) {
        XT_EXPECT(t, d->root_qdisc == &noop_qdisc);
        XT_ASSERT(t, xt_netdev_up(d) == 0);
    }
    qdisc *q = netdev_get_tx_queue(single, 0)->qdisc;
    XT_EXPECT(t, q->kind == &pfifo_fast_ops && single->root_qdisc == q);
    // Two pointers lead to q, the transmit queue's and the device's root, and the count matches
    // them.
    XT_EXPECT_EQ(t, atomic_read(&q->refcount), 2);
    XT_EXPECT(t, timer_pending(&single->watchdog_timer));
    XT_EXPECT(t, multi->root_qdisc->kind == &mq_qdisc_ops);
    XT_EXPECT(t, multi->root_qdisc->qdisc_flags & TCQ_F_MQROOT);
    for (unsigned i = 0; i < 4; i++) {
        qdisc *c = netdev_get_tx_queue(multi, i)->qdisc;
        XT_EXPECT(t, c->kind == &pfifo_fast_ops && (c->qdisc_flags & TCQ_F_CAN_BYPASS));
        // The parent's minor number is the queue index plus one: queue 0 has 1, queue 3 has 4.
        XT_EXPECT_EQ(t, c->qdisc_parent, TC_H_MAKE(0, i + 1));
    }
    for (unsigned i = 0; i < 2; i++)
        XT_EXPECT(t, netdev_get_tx_queue(zero, i)->qdisc == &noqueue_qdisc);
    // The device is up, yet with noqueue there is no queue to watch, so the timer stays idle.
    XT_EXPECT(t, !timer_pending(&zero->watchdog_timer));
    // mq only as the root of a device with several queues.
    XT_EXPECT(t, !qdisc_create_dflt(single, netdev_get_tx_queue(single, 0), &mq_qdisc_ops, TC_H_ROOT));
    // Several queues are not enough: the parent here is not TC_H_ROOT, so mq is refused.
    XT_EXPECT(t, !qdisc_create_dflt(multi, netdev_get_tx_queue(multi, 0), &mq_qdisc_ops, 0x10000));
    // The parked disciplines stay across down and up.
    xt_netdev_down(single);
    XT_EXPECT(t, netdev_get_tx_queue(single, 0)->qdisc == &noop_qdisc);
    XT_EXPECT(t, netdev_get_tx_queue(single, 0)->parked_qdisc == q);
    XT_EXPECT(t, test_bit(QDISC_STATE_DEACTIVATED, &q->run_state));
    XT_ASSERT(t, xt_netdev_up(single) == 0);
    XT_EXPECT(t, netdev_get_tx_queue(single, 0)->qdisc == q);
    for (net_device *d : devs)
        xt_netdev_destroy(d);
}

// Up without carrier: noop stays active; carrier turns it on through
// link watch at once, the event being urgent.
static void activation_waits_for_carrier(xtest *t) {
    net_leak_check leaks(t);
    net_device *dev = xt_netdev_create("xtcar%d", 1, 85, nullptr);
    XT_ASSERT(t, dev);
    netif_carrier_off(dev);
    XT_ASSERT(t, xt_netdev_up(dev) == 0);
    dev_queue *txq = netdev_get_tx_queue(dev, 0);
    // The real discipline already exists but is only parked; the active pointer stays on noop
    // until carrier comes.
    XT_EXPECT(t, txq->qdisc == &noop_qdisc && txq->parked_qdisc->kind == &pfifo_fast_ops);
    netif_carrier_on(dev);
    // The short bound is part of the check: an event put off for longer leaves noop in place and
    // fails the next line.
    for (int i = 0; i < 50 && txq->qdisc == &noop_qdisc; i++)
        msleep(1);
    XT_EXPECT(t, txq->qdisc == txq->parked_qdisc);
    XT_EXPECT_EQ(t, dev->operstate, IF_OPER_UP);
    xt_netdev_destroy(dev);
}

// Closing resets what was queued.
static void close_resets_queue(xtest *t) {
    net_leak_check leaks(t);
    net_device *dev = xt_netdev_create("xtrst%d", 1, 86, nullptr);
    XT_ASSERT(t, dev);
    XT_ASSERT(t, xt_netdev_up(dev) == 0);
    dev_queue *txq = netdev_get_tx_queue(dev, 0);
    // Taken before the close, which puts noop in txq->qdisc; the emptied queue is then read
    // through q.
    qdisc *q = txq->qdisc;
    // With the queue stopped the driver gets nothing, so all five sends pile up in q.
    netif_tx_stop_queue(txq);
    for (int i = 0; i < 5; i++)
        dev_queue_xmit(prio_frame(dev, 0, i));
    XT_EXPECT_EQ(t, qdisc_qlen(q), 5u);
    xt_netdev_down(dev);
    XT_EXPECT_EQ(t, qdisc_qlen(q), 0u);
    // The packets were dropped by the close, not flushed out through the driver.
    XT_EXPECT_EQ(t, xt_priv(dev)->tx_count, 0);
    xt_netdev_destroy(dev);
}

XTEST_SUITE(net_sched, XTEST_CASE(pfifo_fast_bands_and_limit), XTEST_CASE(held_packet_first),
            XTEST_CASE(default_kinds), XTEST_CASE(activation_waits_for_carrier),
            XTEST_CASE(close_resets_queue));

// The watchdog: the driver's timeout on every stall, the message on the
// first only.
static void watchdog_timeouts(xtest *t) {
    net_device *dev = xt_netdev_create("xtwd%d", 1, 87, nullptr);
    XT_ASSERT(t, dev);
    dev->watchdog_period = 1000;
    XT_ASSERT(t, xt_netdev_up(dev) == 0);
    xt_netdev *x = xt_priv(dev);
    for (int round = 1; round <= 2; round++) {
        netif_stop_queue(dev);
        // The stall is timed from this stamp, so each round starts its wait afresh.
        netdev_get_tx_queue(dev, 0)->last_xmit_at = jiffies;
        // The timeout count is cumulative: round 1 waits for 1, round 2 for 2, each for 40 sleeps
        // of 100 ms at most.
        for (int i = 0; i < 40 && x->tx_timeouts < round; i++)
            msleep(100);
        XT_EXPECT_EQ(t, x->tx_timeouts, round);
    }
    xt_netdev_destroy(dev);
}

XTEST_SUITE(net_sched_watchdog, XTEST_CASE(watchdog_timeouts));
