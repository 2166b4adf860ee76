// The default queueing disciplines: "noop" and "noqueue", the three-band
// "pfifo_fast", the run loop that moves packets to the driver with the
// held packet sent first, activation and deactivation of a device's
// disciplines, the transmit watchdog and the carrier calls.
#include <net/netdevice.h>
#include <net/rtnetlink.h>
#include <net/gen_stats.h>
#include <net/sch_generic.h>
#include <net/utils.h>
#include <xumel/bug.h>
#include <xumel/err.h>
#include <xumel/export.h>
#include <xumel/jiffies.h>
#include <xumel/module.h>
#include <xumel/netlink.h>
#include <xumel/printk.h>
#include <xumel/rcupdate.h>
#include <xumel/sched.h>
#include <xumel/slab.h>
#include <xumel/softirq.h>
#include <xumel/string.h>
#include <xumel/timer.h>
#include "sch_generic_internal.h"

// The built-in instances.

static int drop_enqueue(skbuff *skb, qdisc *q) {
    kfree_skb(skb);
    return NET_XMIT_CN;
}

static skbuff *empty_dequeue(qdisc *q) { return nullptr; }

static const qdisc_kind_ops noop_qdisc_ops = {
    .kind_id = "noop",
    .enqueue_op = drop_enqueue,
    .dequeue_op = empty_dequeue,
    .peek_op = empty_dequeue,
};

static const qdisc_kind_ops noqueue_qdisc_ops = {
    .kind_id = "noqueue",
    .enqueue_op = drop_enqueue,
    .dequeue_op = empty_dequeue,
    .peek_op = empty_dequeue,
};

static dev_queue noop_dev_queue = { .qdisc = &noop_qdisc };
static dev_queue noqueue_dev_queue = { .qdisc = &noqueue_qdisc };

#define BUILTIN_QDISC(name, ops, enq, dq)                                                     \
    {                                                                                         \
        .enqueue = enq, .dequeue = empty_dequeue, .qdisc_flags = TCQ_F_BUILTIN, .kind = &ops,  \
        .qdisc_link = LIST_HEAD_INIT(name.qdisc_link), .refcount = ATOMIC_INIT(1),            \
        .dev_queue = &dq,                                                                     \
        .packets = { (skbuff *)&name.packets, (skbuff *)&name.packets, 0,                     \
                     __SPIN_LOCK_UNLOCKED(name.packets.lock) },                               \
    }

extern "C" {
qdisc noop_qdisc = BUILTIN_QDISC(noop_qdisc, noop_qdisc_ops, drop_enqueue, noop_dev_queue);
EXPORT_KSYM(noop_qdisc);
qdisc noqueue_qdisc = BUILTIN_QDISC(noqueue_qdisc, noqueue_qdisc_ops, nullptr, noqueue_dev_queue);
}

// "pfifo_fast": three bands by priority, band 0 served first.

static const u8 prio2band[16] = { 1, 2, 2, 2, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1 };
// The first band holding packets, by the bitmap of non-empty bands.
static const int bitmap2band[8] = { -1, 0, 1, 0, 2, 0, 1, 0 };

struct pfifo_fast_priv {
    u32 bitmap;
    skb_queue band[3];
};

static int prio3_enqueue(skbuff *skb, qdisc *q) {
    if (qdisc_qlen(q) < qdisc_dev(q)->tx_queue_len) {
        int band = prio2band[skb->queue_priority & 15];
        pfifo_fast_priv *priv = (pfifo_fast_priv *)qdisc_priv(q);
        priv->bitmap |= 1u << band;
        __skb_queue_tail(&priv->band[band], skb);
        q->packets.qlen++;
        q->queue_counts.backlog += qdisc_skb_pkt_len(skb);
        q->byte_packet_counts.bytes += qdisc_skb_pkt_len(skb);
        q->byte_packet_counts.packets++;
        return NET_XMIT_SUCCESS;
    }
    kfree_skb(skb);
    q->queue_counts.drops++;
    return NET_XMIT_DROP;
}

static skbuff *prio3_dequeue(qdisc *q) {
    pfifo_fast_priv *priv = (pfifo_fast_priv *)qdisc_priv(q);
    int band = bitmap2band[priv->bitmap];
    if (band < 0)
        return nullptr;
    skb_queue *list = &priv->band[band];
    skbuff *skb = __skb_dequeue(list);
    q->queue_counts.backlog -= qdisc_skb_pkt_len(skb);
    q->packets.qlen--;
    if (skb_queue_empty(list))
        priv->bitmap &= ~(1u << band);
    return skb;
}

static skbuff *prio3_peek(qdisc *q) {
    pfifo_fast_priv *priv = (pfifo_fast_priv *)qdisc_priv(q);
    int band = bitmap2band[priv->bitmap];
    return band < 0 ? nullptr : skb_peek(&priv->band[band]);
}

static void prio3_reset(qdisc *q) {
    pfifo_fast_priv *priv = (pfifo_fast_priv *)qdisc_priv(q);
    for (skb_queue &b : priv->band)
        __skb_queue_purge(&b);
    priv->bitmap = 0;
    q->packets.qlen = 0;
    q->queue_counts.backlog = 0;
}

static int prio3_init(qdisc *q, nlattr *opt) {
    pfifo_fast_priv *priv = (pfifo_fast_priv *)qdisc_priv(q);
    for (skb_queue &b : priv->band)
        __skb_queue_head_init(&b);
    return 0;
}

static int prio3_dump(qdisc *q, skbuff *skb) {
    struct {
        u32 bands;
        u8 priomap[16];
    } opt = { 3, {} };
    static_assert(sizeof(opt) == 20);
    memcpy(opt.priomap, prio2band, sizeof(prio2band));
    return nla_put(skb, 2, sizeof(opt), &opt) ? -1 : (int)skb->len;
}

extern "C" const qdisc_kind_ops pfifo_fast_ops = {
    .kind_id = "pfifo_fast",
    .private_size = sizeof(pfifo_fast_priv),
    .enqueue_op = prio3_enqueue,
    .dequeue_op = prio3_dequeue,
    .peek_op = prio3_peek,
    .init_op = prio3_init,
    .reset_op = prio3_reset,
    .dump_op = prio3_dump,
};
EXPORT_KSYM(pfifo_fast_ops);

// Allocation and release.

extern "C" qdisc *qdisc_alloc(dev_queue *q, const qdisc_kind_ops *ops) {
    size_t size = ALIGN(sizeof(qdisc), (size_t)32) + (size_t)ops->private_size + 31;
    char *p = (char *)kzalloc(size, GFP_KERNEL);
    if (!p)
        return (qdisc *)ERR_PTR(-ENOBUFS);
    qdisc *sch = (qdisc *)ALIGN((unsigned long)p, 32ul);
    sch->align_pad = (u32)((char *)sch - p);
    INIT_LIST_HEAD(&sch->qdisc_link);
    skb_queue_head_init(&sch->packets);
    sch->kind = ops;
    sch->enqueue = ops->enqueue_op;
    sch->dequeue = ops->dequeue_op;
    sch->dev_queue = q;
    dev_hold(q->dev);
    atomic_set(&sch->refcount, 1);
    return sch;
}

static void qdisc_free(qdisc *q) {
    dev_put(qdisc_dev(q));
    kfree_skb(q->held_skb);
    kfree((char *)q - q->align_pad);
}

extern "C" qdisc *qdisc_create_dflt(net_device *dev, dev_queue *q, const qdisc_kind_ops *ops,
                                    u32 parentid) {
    qdisc *sch = qdisc_alloc(q, ops);
    if (IS_ERR(sch))
        return nullptr;
    sch->qdisc_parent = parentid;
    if (!ops->init_op || ops->init_op(sch, nullptr) == 0)
        return sch;
    qdisc_destroy(sch);
    return nullptr;
}
EXPORT_KSYM(qdisc_create_dflt);

extern "C" void qdisc_reset(qdisc *q) {
    if (q->kind->reset_op)
        q->kind->reset_op(q);
    kfree_skb(q->held_skb);
    q->held_skb = nullptr;
    q->packets.qlen = 0;
}
EXPORT_KSYM(qdisc_reset);

extern "C" void qdisc_destroy(qdisc *q) {
    if ((q->qdisc_flags & TCQ_F_BUILTIN) || !atomic_dec_and_test(&q->refcount))
        return;
    gen_kill_estimator(&q->byte_packet_counts, &q->rate_estimate);
    if (q->kind->reset_op)
        q->kind->reset_op(q);
    if (q->kind->destroy_op)
        q->kind->destroy_op(q);
    module_put(q->kind->owner_module);
    qdisc_free(q);
}
EXPORT_KSYM(qdisc_destroy);

extern "C" qdisc *qdisc_graft(dev_queue *q, qdisc *n) {
    qdisc *old = q->parked_qdisc;
    if (old) {
        spin_lock_bh(qdisc_lock(old));
        if (atomic_read(&old->refcount) <= 1)
            qdisc_reset(old);
        spin_unlock_bh(qdisc_lock(old));
    }
    q->parked_qdisc = n ? n : &noop_qdisc;
    q->qdisc = &noop_qdisc;
    return old;
}
EXPORT_KSYM(qdisc_graft);

extern "C" unsigned long dev_trans_start(net_device *dev) {
    unsigned long res = dev->last_xmit_at;
    for (unsigned i = 0; i < dev->tx_queue_count; i++) {
        unsigned long val = netdev_get_tx_queue(dev, i)->last_xmit_at;
        if (val && time_after(val, res))
            res = val;
    }
    dev->last_xmit_at = res;
    return res;
}
EXPORT_KSYM(dev_trans_start);

// The run loop.

static int dev_requeue_skb(skbuff *skb, qdisc *q) {
    q->held_skb = skb;
    q->packets.qlen++;
    q->queue_counts.requeues++;
    __netif_schedule(q);
    return 0;
}

// A result the driver did not take: a dead loop, a collision or a busy
// queue; the root lock is held again.
extern "C" int qdisc_xmit_untaken(skbuff *skb, qdisc *q, net_device *dev, dev_queue *txq,
                                  int ret) {
    if (ret == NETDEV_TX_LOCKED) {
        if (txq->xmit_lock_owner == current) {
            kfree_skb(skb);
            if (net_ratelimit())
                printk(KERN_WARNING "Dead loop on netdevice %s, fix it urgently!\n", dev->name);
            ret = (int)qdisc_qlen(q);
        } else {
            cpu_net.tx_collisions++;
            ret = dev_requeue_skb(skb, q);
        }
    } else {
        if (ret != NETDEV_TX_BUSY && net_ratelimit())
            printk(KERN_WARNING "BUG %s code %d qlen %d\n", dev->name, ret, (int)qdisc_qlen(q));
        ret = dev_requeue_skb(skb, q);
    }
    if (ret && netif_tx_queue_halted(txq))
        ret = 0;
    return ret;
}

// Called and returns with root_lock held; the queue's lock is taken only
// when the driver does not lock for itself.
extern "C" int qdisc_xmit_one(skbuff *skb, qdisc *q, net_device *dev, dev_queue *txq,
                              spinlock_t *root_lock) {
    return __qdisc_xmit_one(skb, q, dev, txq, root_lock);
}

// The held packet goes first, when its queue can take it.
static skbuff *qdisc_next_skb(qdisc *q) {
    skbuff *skb = q->held_skb;
    if (!skb)
        return q->dequeue(q);
    if (netif_tx_queue_halted(netdev_get_tx_queue(qdisc_dev(q), skb->tx_queue_index)))
        return nullptr;
    q->held_skb = nullptr;
    q->packets.qlen--;
    return skb;
}

static int qdisc_restart(qdisc *q) {
    skbuff *skb = qdisc_next_skb(q);
    if (!skb)
        return 0;
    net_device *dev = qdisc_dev(q);
    return __qdisc_xmit_one(skb, q, dev, netdev_get_tx_queue(dev, skb->tx_queue_index),
                            qdisc_lock(q));
}

extern "C" void qdisc_run_loop(qdisc *q) {
    unsigned long start = jiffies;
    while (qdisc_restart(q)) {
        // One jiffy at most; the rest is the transmit softirq's.
        if (test_tsk_need_resched(current) || jiffies != start) {
            __netif_schedule(q);
            break;
        }
    }
    clear_bit(QDISC_STATE_RUNNING, &q->run_state);
}

// The transmit watchdog.

extern "C" void netif_tx_freeze_all(net_device *dev) ACQUIRE(dev->tx_global_lock) {
    spin_lock(&dev->tx_global_lock);
    for (unsigned i = 0; i < dev->tx_queue_count; i++) {
        dev_queue *txq = netdev_get_tx_queue(dev, i);
        __netif_tx_lock(txq, current);
        set_bit(QUEUE_STATE_FROZEN, &txq->queue_state);
        __netif_tx_unlock(txq);
    }
}

extern "C" void netif_tx_thaw_all(net_device *dev) RELEASE(dev->tx_global_lock) {
    for (unsigned i = 0; i < dev->tx_queue_count; i++) {
        dev_queue *txq = netdev_get_tx_queue(dev, i);
        clear_bit(QUEUE_STATE_FROZEN, &txq->queue_state);
        if (!netif_tx_queue_stopped(txq))
            __netif_schedule(txq->qdisc);
    }
    spin_unlock(&dev->tx_global_lock);
}

static bool qdisc_tx_is_noop(const net_device *dev) {
    for (unsigned i = 0; i < dev->tx_queue_count; i++)
        if (netdev_get_tx_queue(dev, i)->qdisc != &noop_qdisc)
            return false;
    return true;
}

static void netdev_tx_watchdog(unsigned long data) {
    net_device *dev = (net_device *)data;
    netif_tx_freeze_all(dev);
    if (!qdisc_tx_is_noop(dev) && netif_device_present(dev) && netif_running(dev) &&
        netif_carrier_ok(dev)) {
        unsigned i;
        bool timedout = false;
        for (i = 0; i < dev->tx_queue_count; i++) {
            dev_queue *txq = netdev_get_tx_queue(dev, i);
            unsigned long trans_start = txq->last_xmit_at ? txq->last_xmit_at : dev->last_xmit_at;
            if (netif_tx_queue_stopped(txq) &&
                time_after(jiffies, trans_start + (unsigned long)dev->watchdog_period)) {
                timedout = true;
                break;
            }
        }
        if (timedout) {
            static bool reported;
            if (!reported) {
                reported = true;
                char drv[32];
                printk(KERN_INFO "NETDEV WATCHDOG: %s (%s): transmit queue %u timed out\n",
                       dev->name, netdev_parent_driver_name(dev, drv, sizeof(drv)), i);
                WARN_ON(1);
            }
            dev->dev_ops->tx_timeout(dev);
        }
        if (!mod_timer(&dev->watchdog_timer,
                       round_jiffies(jiffies + (unsigned long)dev->watchdog_period)))
            dev_hold(dev);
    }
    netif_tx_thaw_all(dev);
    dev_put(dev);
}

extern "C" void netdev_tx_watchdog_arm(net_device *dev) {
    if (!dev->dev_ops || !dev->dev_ops->tx_timeout)
        return;
    if (dev->watchdog_period <= 0)
        dev->watchdog_period = 5 * HZ;
    if (!mod_timer(&dev->watchdog_timer,
                   round_jiffies(jiffies + (unsigned long)dev->watchdog_period)))
        dev_hold(dev);
}

// Activation.

extern "C" void qdisc_init_device(net_device *dev) {
    dev->root_qdisc = &noop_qdisc;
    for (unsigned i = 0; i < dev->tx_queue_count; i++) {
        dev_queue *txq = netdev_get_tx_queue(dev, i);
        txq->qdisc = txq->parked_qdisc = &noop_qdisc;
    }
    dev->rx_queue_rec.qdisc = dev->rx_queue_rec.parked_qdisc = &noop_qdisc;
    setup_timer(&dev->watchdog_timer, netdev_tx_watchdog, (unsigned long)dev);
}

static void attach_one_default_qdisc(net_device *dev, dev_queue *txq) {
    qdisc *q = &noqueue_qdisc;
    if (dev->tx_queue_len) {
        q = qdisc_create_dflt(dev, txq, &pfifo_fast_ops, TC_H_ROOT);
        if (!q) {
            printk(KERN_INFO "%s: activation failed\n", dev->name);
            return;
        }
        q->qdisc_flags |= TCQ_F_CAN_BYPASS;
    }
    txq->parked_qdisc = q;
}

static void attach_default_qdiscs(net_device *dev) {
    if (dev->tx_queue_count <= 1 || dev->tx_queue_len == 0) {
        for (unsigned i = 0; i < dev->tx_queue_count; i++)
            attach_one_default_qdisc(dev, netdev_get_tx_queue(dev, i));
        if (dev->tx_queue_count) {
            dev->root_qdisc = netdev_get_tx_queue(dev, 0)->parked_qdisc;
            atomic_inc(&dev->root_qdisc->refcount);
        }
        return;
    }
    qdisc *q = qdisc_create_dflt(dev, netdev_get_tx_queue(dev, 0), &mq_qdisc_ops, TC_H_ROOT);
    if (q) {
        q->kind->attach_op(q);
        dev->root_qdisc = q;
    }
}

static void transition_one_qdisc(dev_queue *txq, bool *need_watchdog) {
    qdisc *n = txq->parked_qdisc;
    if (!(n->qdisc_flags & TCQ_F_BUILTIN))
        clear_bit(QDISC_STATE_DEACTIVATED, &n->run_state);
    rcu_assign_pointer(txq->qdisc, n);
    if (need_watchdog && n != &noqueue_qdisc) {
        txq->last_xmit_at = 0;
        *need_watchdog = true;
    }
}

extern "C" void qdisc_activate_device(net_device *dev) {
    if (dev->root_qdisc == &noop_qdisc)
        attach_default_qdiscs(dev);
    // Without carrier the queues stay on noop until link watch sees it.
    if (!netif_carrier_ok(dev))
        return;
    bool need_watchdog = false;
    for (unsigned i = 0; i < dev->tx_queue_count; i++)
        transition_one_qdisc(netdev_get_tx_queue(dev, i), &need_watchdog);
    transition_one_qdisc(&dev->rx_queue_rec, nullptr);
    if (need_watchdog) {
        dev->last_xmit_at = jiffies;
        netdev_tx_watchdog_arm(dev);
    }
}

static void deactivate_one_queue(dev_queue *txq) {
    qdisc *q = txq->qdisc;
    if (!q)
        return;
    spin_lock_bh(qdisc_lock(q));
    if (!(q->qdisc_flags & TCQ_F_BUILTIN))
        set_bit(QDISC_STATE_DEACTIVATED, &q->run_state);
    rcu_assign_pointer(txq->qdisc, &noop_qdisc);
    qdisc_reset(q);
    spin_unlock_bh(qdisc_lock(q));
}

static bool some_qdisc_is_busy(net_device *dev) {
    for (unsigned i = 0; i < dev->tx_queue_count; i++) {
        qdisc *q = netdev_get_tx_queue(dev, i)->parked_qdisc;
        spin_lock_bh(qdisc_lock(q));
        bool busy = test_bit(QDISC_STATE_RUNNING, &q->run_state) ||
                    test_bit(QDISC_STATE_SCHED, &q->run_state);
        spin_unlock_bh(qdisc_lock(q));
        if (busy)
            return true;
    }
    return false;
}

extern "C" void qdisc_deactivate_device(net_device *dev) {
    for (unsigned i = 0; i < dev->tx_queue_count; i++)
        deactivate_one_queue(netdev_get_tx_queue(dev, i));
    deactivate_one_queue(&dev->rx_queue_rec);
    local_bh_disable();
    netif_tx_freeze_all(dev);
    if (del_timer(&dev->watchdog_timer))
        dev_put(dev);
    netif_tx_thaw_all(dev);
    local_bh_enable();
    // No sender still holds a deactivated discipline, none is in its loop.
    synchronize_sched();
    while (some_qdisc_is_busy(dev))
        msleep(1);
}

extern "C" void qdisc_shutdown_device(net_device *dev) {
    for (unsigned i = 0; i < dev->tx_queue_count; i++) {
        dev_queue *txq = netdev_get_tx_queue(dev, i);
        qdisc *old = txq->parked_qdisc;
        txq->qdisc = txq->parked_qdisc = &noop_qdisc;
        if (old)
            qdisc_destroy(old);
    }
    qdisc *old = dev->rx_queue_rec.parked_qdisc;
    dev->rx_queue_rec.qdisc = dev->rx_queue_rec.parked_qdisc = &noop_qdisc;
    if (old)
        qdisc_destroy(old);
    qdisc_destroy(dev->root_qdisc);
    dev->root_qdisc = &noop_qdisc;
    WARN_ON(timer_pending(&dev->watchdog_timer));
}

// Carrier.

extern "C" void netif_carrier_on(net_device *dev) {
    if (!test_and_clear_bit(LINK_STATE_NOCARRIER, &dev->link_state))
        return;
    if (dev->reg_state == NETREG_UNINITIALIZED)
        return;
    linkwatch_fire_event(dev);
    if (netif_running(dev))
        netdev_tx_watchdog_arm(dev);
}
EXPORT_KSYM(netif_carrier_on);

extern "C" void netif_carrier_off(net_device *dev) {
    if (test_and_set_bit(LINK_STATE_NOCARRIER, &dev->link_state))
        return;
    if (dev->reg_state == NETREG_UNINITIALIZED)
        return;
    linkwatch_fire_event(dev);
}
EXPORT_KSYM(netif_carrier_off);

extern "C" void netif_notify_peers(net_device *dev) {
    rtnl_lock();
    netdev_notify(NETDEV_NOTIFY_PEERS, dev);
    rtnl_unlock();
}
EXPORT_KSYM(netif_notify_peers);
