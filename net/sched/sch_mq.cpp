// "mq": the root of a multiqueue device, giving each transmit queue its
// own "pfifo_fast" child; class n is transmit queue n - 1.
#include <net/netdevice.h>
#include <net/sch_generic.h>
#include <xumel/errno.h>
#include <xumel/slab.h>
#include <xumel/string.h>

struct mq_sched {
    qdisc **children; // between init and attach only
};

static void mqroot_destroy(qdisc *sch) {
    mq_sched *priv = (mq_sched *)qdisc_priv(sch);
    if (!priv->children)
        return;
    net_device *dev = qdisc_dev(sch);
    for (unsigned i = 0; i < dev->tx_queue_count && priv->children[i]; i++)
        qdisc_destroy(priv->children[i]);
    kfree(priv->children);
    priv->children = nullptr;
}

static int mqroot_init(qdisc *sch, nlattr *opt) {
    net_device *dev = qdisc_dev(sch);
    mq_sched *priv = (mq_sched *)qdisc_priv(sch);
    if (sch->qdisc_parent != TC_H_ROOT || dev->tx_queue_count <= 1)
        return -EOPNOTSUPP;
    if (dev->tx_queue_count > 0x7fffffffu / sizeof(qdisc *))
        return -ENOMEM;
    priv->children = (qdisc **)kzalloc(dev->tx_queue_count * sizeof(qdisc *), GFP_KERNEL);
    if (!priv->children)
        return -ENOMEM;
    for (unsigned i = 0; i < dev->tx_queue_count; i++) {
        dev_queue *txq = netdev_get_tx_queue(dev, i);
        qdisc *q = qdisc_create_dflt(dev, txq, &pfifo_fast_ops,
                                     TC_H_MAKE(TC_H_MAJ(sch->qdisc_handle), TC_H_MIN(i + 1)));
        if (!q) {
            mqroot_destroy(sch);
            return -ENOMEM;
        }
        q->qdisc_flags |= TCQ_F_CAN_BYPASS;
        priv->children[i] = q;
    }
    sch->qdisc_flags |= TCQ_F_MQROOT;
    return 0;
}

static void mqroot_attach(qdisc *sch) {
    net_device *dev = qdisc_dev(sch);
    mq_sched *priv = (mq_sched *)qdisc_priv(sch);
    for (unsigned i = 0; i < dev->tx_queue_count; i++) {
        qdisc *old = qdisc_graft(netdev_get_tx_queue(dev, i), priv->children[i]);
        if (old)
            qdisc_destroy(old);
    }
    kfree(priv->children);
    priv->children = nullptr;
}

// The root's counts are the sums of the queues' disciplines.
static int mqroot_dump(qdisc *sch, skbuff *skb) {
    net_device *dev = qdisc_dev(sch);
    sch->packets.qlen = 0;
    memset(&sch->byte_packet_counts, 0, sizeof(sch->byte_packet_counts));
    memset(&sch->queue_counts, 0, sizeof(sch->queue_counts));
    for (unsigned i = 0; i < dev->tx_queue_count; i++) {
        qdisc *q = netdev_get_tx_queue(dev, i)->parked_qdisc;
        spin_lock_bh(qdisc_lock(q));
        sch->packets.qlen += q->packets.qlen;
        sch->byte_packet_counts.bytes += q->byte_packet_counts.bytes;
        sch->byte_packet_counts.packets += q->byte_packet_counts.packets;
        sch->queue_counts.qlen += q->queue_counts.qlen;
        sch->queue_counts.backlog += q->queue_counts.backlog;
        sch->queue_counts.drops += q->queue_counts.drops;
        sch->queue_counts.requeues += q->queue_counts.requeues;
        sch->queue_counts.overlimits += q->queue_counts.overlimits;
        spin_unlock_bh(qdisc_lock(q));
    }
    return 0;
}

static dev_queue *mq_queue_get(qdisc *sch, unsigned long cl) {
    net_device *dev = qdisc_dev(sch);
    unsigned long ntx = cl - 1;
    return ntx < dev->tx_queue_count ? netdev_get_tx_queue(dev, (unsigned)ntx) : nullptr;
}

static dev_queue *mq_select_queue(qdisc *sch, u32 parent) {
    dev_queue *q = mq_queue_get(sch, TC_H_MIN(parent));
    return q ? q : netdev_get_tx_queue(qdisc_dev(sch), 0);
}

static int mq_graft(qdisc *sch, unsigned long cl, qdisc *n, qdisc **old) {
    dev_queue *q = mq_queue_get(sch, cl);
    net_device *dev = qdisc_dev(sch);
    if (dev->flags & IFF_UP)
        qdisc_deactivate_device(dev);
    *old = qdisc_graft(q, n);
    if (dev->flags & IFF_UP)
        qdisc_activate_device(dev);
    return 0;
}

static qdisc *mq_leaf(qdisc *sch, unsigned long cl) { return mq_queue_get(sch, cl)->parked_qdisc; }

static unsigned long mq_get(qdisc *sch, u32 classid) {
    return mq_queue_get(sch, TC_H_MIN(classid)) ? TC_H_MIN(classid) : 0;
}

static void mq_put(qdisc *sch, unsigned long cl) {}

static int mq_dump_class(qdisc *sch, unsigned long cl, skbuff *skb, tc_class_msg *tcm) {
    tcm->parent = TC_H_ROOT;
    tcm->handle |= TC_H_MIN((u32)cl);
    tcm->info = mq_queue_get(sch, cl)->parked_qdisc->qdisc_handle;
    return 0;
}

static int mq_dump_class_stats(qdisc *sch, unsigned long cl, qdisc_byte_counts *b,
                               qdisc_queue_counts *qs) {
    qdisc *child = mq_queue_get(sch, cl)->parked_qdisc;
    child->queue_counts.qlen = child->packets.qlen;
    if (!b || !qs)
        return -1;
    *b = child->byte_packet_counts;
    *qs = child->queue_counts;
    return 0;
}

static void mq_walk(qdisc *sch, qdisc_walker *arg) {
    if (arg->stop)
        return;
    net_device *dev = qdisc_dev(sch);
    arg->count = arg->skip;
    for (unsigned ntx = (unsigned)arg->skip; ntx < dev->tx_queue_count; ntx++) {
        if (arg->fn(sch, ntx + 1, arg) < 0) {
            arg->stop = 1;
            break;
        }
        arg->count++;
    }
}

static const qdisc_class_ops mq_class_ops = {
    .select_queue = mq_select_queue,
    .graft = mq_graft,
    .leaf = mq_leaf,
    .get = mq_get,
    .put = mq_put,
    .walk = mq_walk,
    .dump = mq_dump_class,
    .dump_stats = mq_dump_class_stats,
};

extern "C" const qdisc_kind_ops mq_qdisc_ops = {
    .class_ops = &mq_class_ops,
    .kind_id = "mq",
    .private_size = sizeof(mq_sched),
    .init_op = mqroot_init,
    .destroy_op = mqroot_destroy,
    .attach_op = mqroot_attach,
    .dump_op = mqroot_dump,
};
