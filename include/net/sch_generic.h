// Queueing disciplines: the record, the built-in kinds ("noop", "noqueue",
// "pfifo_fast", "mq"), the run loop that feeds the driver, activation and
// deactivation of a device's disciplines, the transmit watchdog and the
// carrier calls (net/sched/sch_generic.cpp, net/sched/sch_mq.cpp).
#pragma once

#include <asm/current.h>
#include <net/gen_stats.h>
#include <net/netdevice.h>
#include <net/skbuff.h>
#include <xumel/atomic.h>
#include <xumel/list.h>
#include <xumel/types.h>

struct nlattr;
struct module;
struct qdisc_kind_ops;
struct qdisc_class_ops;

// qdisc_flags.
enum : u32 {
    TCQ_F_BUILTIN = 0x01,
    TCQ_F_CAN_BYPASS = 0x08,
    TCQ_F_MQROOT = 0x10,
};

// run_state bits.
enum : unsigned {
    QDISC_STATE_RUNNING = 0,
    QDISC_STATE_SCHED = 1,
    QDISC_STATE_DEACTIVATED = 2,
};

// Transmit codes of an enqueue.
enum : int {
    NET_XMIT_SUCCESS = 0,
    NET_XMIT_DROP = 1,
    NET_XMIT_CN = 2,
    NET_XMIT_MASK = 0x0f,
};

#define TC_H_ROOT 0xffffffffu
#define TC_H_MAJ(h) ((h) & 0xffff0000u)
#define TC_H_MIN(h) ((h) & 0x0000ffffu)
#define TC_H_MAKE(maj, min) (((maj) & 0xffff0000u) | ((min) & 0x0000ffffu))


struct qdisc {
    int (*enqueue)(skbuff *skb, qdisc *q);
    skbuff *(*dequeue)(qdisc *q);
    u32 qdisc_flags;
    u32 align_pad;
    const qdisc_kind_ops *kind;
    list_head qdisc_link;
    u32 qdisc_handle;
    u32 qdisc_parent;
    atomic_t refcount;
    gnet_stats_rate_est rate_estimate;
    struct dev_queue *dev_queue;
    qdisc *sched_link; // on the transmit softirq's list
    skbuff *held_skb;  // taken but not yet accepted by the driver
    unsigned long run_state;
    skb_queue packets; // its lock is the root lock, its length the packet count
    qdisc_byte_counts byte_packet_counts;
    qdisc_queue_counts queue_counts;
};

struct qdisc_walker {
    int stop;
    int skip;
    int count;
    int (*fn)(qdisc *q, unsigned long cl, qdisc_walker *w);
};

// What a class dump reports: its parent, handle and the child's handle.
struct tc_class_msg {
    u32 parent;
    u32 handle;
    u32 info;
};

struct qdisc_class_ops {
    dev_queue *(*select_queue)(qdisc *q, u32 parent);
    int (*graft)(qdisc *q, unsigned long cl, qdisc *n, qdisc **old);
    qdisc *(*leaf)(qdisc *q, unsigned long cl);
    void (*qlen_notify)(qdisc *q, unsigned long cl);
    unsigned long (*get)(qdisc *q, u32 classid);
    void (*put)(qdisc *q, unsigned long cl);
    int (*change)(qdisc *q, u32 classid, u32 parentid, nlattr **tca, unsigned long *arg);
    int (*delete_class)(qdisc *q, unsigned long cl);
    void (*walk)(qdisc *q, qdisc_walker *w);
    void *(*tcf_chain)(qdisc *q, unsigned long cl);
    unsigned long (*bind_tcf)(qdisc *q, unsigned long parent, u32 classid);
    void (*unbind_tcf)(qdisc *q, unsigned long cl);
    int (*dump)(qdisc *q, unsigned long cl, skbuff *skb, tc_class_msg *tcm);
    int (*dump_stats)(qdisc *q, unsigned long cl, qdisc_byte_counts *b, qdisc_queue_counts *qs);
};

struct qdisc_kind_ops {
    qdisc_kind_ops *kind_next;
    const qdisc_class_ops *class_ops;
    // Zero-padded past its terminator, as a static initialiser leaves it:
    // a link message copies its words whole.
    char kind_id[16];
    int private_size;
    int (*enqueue_op)(skbuff *skb, qdisc *q);
    skbuff *(*dequeue_op)(qdisc *q);
    skbuff *(*peek_op)(qdisc *q);
    unsigned int (*drop_op)(qdisc *q);
    int (*init_op)(qdisc *q, nlattr *opt);
    void (*reset_op)(qdisc *q);
    void (*destroy_op)(qdisc *q);
    int (*change_op)(qdisc *q, nlattr *opt);
    void (*attach_op)(qdisc *q);
    int (*dump_op)(qdisc *q, skbuff *skb);
    int (*dump_stats_op)(qdisc *q, void *d);
    module *owner_module;
};

static inline void *qdisc_priv(qdisc *q) { return (char *)q + ALIGN(sizeof(qdisc), (size_t)32); }
static inline spinlock_t *qdisc_lock(qdisc *q) { return &q->packets.lock; }
static inline u32 qdisc_qlen(const qdisc *q) { return q->packets.qlen; }
static inline net_device *qdisc_dev(const qdisc *q) { return q->dev_queue->dev; }

// The frame length noted in the control block when it is enqueued.
static inline u32 &qdisc_skb_pkt_len(skbuff *skb) { return *(u32 *)skb->control_block; }

extern "C" {
extern qdisc noop_qdisc;
extern qdisc noqueue_qdisc;
extern const qdisc_kind_ops pfifo_fast_ops;
extern const qdisc_kind_ops mq_qdisc_ops;

qdisc *qdisc_create_dflt(net_device *dev, dev_queue *q, const qdisc_kind_ops *ops, u32 parentid);
void qdisc_reset(qdisc *q);
void qdisc_destroy(qdisc *q);
qdisc *qdisc_graft(dev_queue *q, qdisc *n);
unsigned long dev_trans_start(net_device *dev);
void qdisc_init_device(net_device *dev);
void qdisc_activate_device(net_device *dev);
void qdisc_deactivate_device(net_device *dev);
void qdisc_shutdown_device(net_device *dev);
void qdisc_run_loop(qdisc *q);
int qdisc_xmit_untaken(skbuff *skb, qdisc *q, net_device *dev, dev_queue *txq, int ret);
void netif_carrier_on(net_device *dev);
void netif_carrier_off(net_device *dev);
void netif_notify_peers(net_device *dev);
void netdev_tx_watchdog_arm(net_device *dev);
// Every transmit queue frozen under the device's tx_global_lock, and thawed
// again (queues that are not stopped rescheduled).
void netif_tx_freeze_all(net_device *dev) ACQUIRE(dev->tx_global_lock);
void netif_tx_thaw_all(net_device *dev) RELEASE(dev->tx_global_lock);
}

static inline bool qdisc_try_run(qdisc *q) { return !test_and_set_bit(QDISC_STATE_RUNNING, &q->run_state); }

// qdisc_xmit_one, inlined into the transmit path's bypass; the results the
// driver did not take are qdisc_xmit_untaken's.
static inline int __qdisc_xmit_one(skbuff *skb, qdisc *q, net_device *dev, dev_queue *txq,
                                   spinlock_t *root_lock) NO_THREAD_SAFETY_ANALYSIS {
    spin_unlock(root_lock);
    // Whether the driver locks for itself, kept across its call in a
    // saved register (the frame's store-multiple takes it) and tested
    // again, not in a condition field the frame would save and restore.
    u32 lltx = dev->features & NETIF_F_LLTX;
    asm("" : "+r"(lltx));
    if (!lltx)
        __netif_tx_lock(txq, current);
    int ret = netif_tx_queue_halted(txq) ? NETDEV_TX_BUSY : netdev_hard_xmit(skb, dev, txq);
    asm("" : "+r"(lltx));
    if (!lltx)
        __netif_tx_unlock(txq);
    spin_lock(root_lock);
    if (unlikely(ret >= NET_XMIT_MASK))
        return qdisc_xmit_untaken(skb, q, dev, txq, ret);
    ret = (int)qdisc_qlen(q);
    if (ret && netif_tx_queue_halted(txq))
        ret = 0;
    return ret;
}
