// The transmit path: making a frame acceptable to its device (linear,
// check-summed in software, or a super-packet to segment), choosing the
// transmit queue, handing the frame to the queue's discipline or straight
// to a queue-less device, the hard transmit with its taps and software
// segmentation, and the NET_TX softirq.
#include <net/checksum.h>
#include <net/dst.h>
#include <net/etherdevice.h>
#include <net/netdevice.h>
#include <net/sch_generic.h>
#include <net/utils.h>
#include <xumel/bug.h>
#include <xumel/err.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/irqflags.h>
#include <xumel/jhash.h>
#include <xumel/printk.h>
#include <xumel/random.h>
#include <xumel/sched.h>
#include <xumel/softirq.h>

#include "dev_internal.h"

// Carries a frame from a protocol to a driver. dev_queue_xmit adapts the frame to the device's
// features and picks a queue, then either gives the frame to dev_xmit_to_qdisc under the
// discipline's root lock or calls the driver at once through queueless_xmit. The hard transmit's
// slow path feeds the taps and hangs software segments on the super-packet's queue_next, where
// they survive a busy return. dev_kfree_skb_irq and __netif_schedule park buffers and disciplines
// on cpu_net's lists, which nettx_softirq empties once netdev_tx_start has installed it.
u32 skb_tx_hashrnd;

// Frames hashed before this late initcall use the zero seed of a plain global. Changing the seed
// later would move flows between queues.
static int __init skb_tx_hashrnd_init(void) {
    get_random_bytes(&skb_tx_hashrnd, sizeof(skb_tx_hashrnd));
    return 0;
}
late_initcall(skb_tx_hashrnd_init);

// The device cannot take the super-packet as it is.
static inline bool netif_needs_gso(const net_device *dev, const skbuff *skb) {
    const skb_shared_area *sh = skb_shinfo(skb);
    if (!sh->seg_size)
        return false;
    // The type bits are shifted onto the matching feature bits, so one missing bit is enough: type
    // bits 101 against a device offering 001 leave 100, and the frame is segmented in software.
    u32 want = (u32)sh->seg_type << NETIF_F_GSO_SHIFT;
    // A super-packet not marked csum_offload is segmented here too, even when the device knows its
    // type.
    return (want & ~dev->features) || (sh->frag_chain && !(dev->features & NETIF_F_FRAGLIST)) ||
           skb->ip_summed != csum_offload;
}

// One high-memory page is enough to refuse. dev_queue_xmit answers by linearizing the frame,
// dev_gso_segment by masking NETIF_F_SG.
static inline bool illegal_highdma(const net_device *dev, const skbuff *skb) {
    if (dev->features & NETIF_F_HIGHDMA)
        return false;
    const skb_shared_area *sh = skb_shinfo(skb);
    for (unsigned i = 0; i < sh->frag_count; i++)
        if (PageHighMem(sh->page_frags[i].page))
            return true;
    return false;
}

// NETIF_F_NO_CSUM accepts any protocol; the other features count only together with their own
// protocol. The protocol is compared in network byte order.
static bool can_checksum_protocol(u32 features, __be16 protocol) {
    return (features & NETIF_F_NO_CSUM) ||
           (protocol == htons(ETH_P_IP) && (features & (NETIF_F_IP_CSUM | NETIF_F_HW_CSUM))) ||
           (protocol == htons(ETH_P_IPV6) && (features & (NETIF_F_IPV6_CSUM | NETIF_F_HW_CSUM))) ||
           (protocol == htons(ETH_P_FCOE) && (features & NETIF_F_FCOE_CRC));
}

static bool dev_can_checksum(const net_device *dev, const skbuff *skb) {
    if (can_checksum_protocol(dev->features, skb->protocol))
        return true;
    if (skb->protocol == htons(ETH_P_8021Q) && skb_headlen(skb) >= 18) {
        // The encapsulated protocol follows 12 bytes of addresses, 2 of tag type and 2 of tag
        // control, hence offset 16 and the 18-byte minimum above. Tagged frames need the feature
        // in both features and vlan_features.
        __be16 inner = (__be16)get_unaligned_be16(skb->data + 16);
        return can_checksum_protocol(dev->features & dev->vlan_features, inner);
    }
    return false;
}

// A clone may write its header bytes up to len in place.
static inline bool skb_clone_writable(const skbuff *skb, unsigned int len) {
    // writable_hdr_len counts from head, not from data, so the headroom is added: with 64 bytes of
    // headroom, writing up to len 52 needs at least 116 writable bytes.
    return !skb_header_cloned(skb) && skb_headroom(skb) + len <= skb->writable_hdr_len;
}

extern "C" int skb_checksum_help(skbuff *skb) {
    int ret = 0;
    if (skb->ip_summed != csum_complete && !skb_is_gso(skb)) {
        // csum_begin counts from head and offset from data. With 64 bytes of headroom and
        // csum_begin 98, the sum starts at 34; a csum_field_off of 16 puts the result at 50, so
        // the linear part must hold 52 bytes.
        unsigned int offset = (unsigned)skb->csum_begin - skb_headroom(skb);
        BUG_ON(offset >= skb_headlen(skb));
        // The checksum field lies inside the summed range, so a pseudo-header sum already stored
        // there is counted in.
        u32 csum = skb_checksum(skb, (int)offset, (int)(skb->len - offset), 0);
        offset += skb->csum_field_off;
        BUG_ON(offset + 2 > skb_headlen(skb));
        // A clone shares its bytes with other buffers; without a private copy the store below
        // would change theirs. offset is relative to data, so it stays valid across the
        // reallocation.
        if (skb_cloned(skb) && !skb_clone_writable(skb, offset + 2)) {
            ret = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
            if (ret)
                return ret;
        }
        u16 folded = csum_fold(csum);
        // Copied bytewise because the field may be unaligned.
        memcpy(skb->data + offset, &folded, 2);
    }
    // Also reached, without computing a sum, for csum_complete frames and super-packets. A failed
    // reallocation returns earlier and leaves ip_summed as it was.
    skb->ip_summed = csum_none;
    return ret;
}
EXPORT_KSYM(skb_checksum_help);

// The caller holds the RCU read lock for as long as it uses the result. Buckets are shared between
// types, so the type itself is compared as well.
static packet_handler *gso_handler(__be16 type) {
    packet_handler *pt;
    list_for_each_entry_rcu(pt, &ptype_base[ntohs(type) & PTYPE_HASH_MASK], handler_link)
        if (pt->type == type && !pt->bound_dev && pt->gso_segment_fn)
            return pt;
    return nullptr;
}

// Gives a list of segments linked by queue_next, an ERR_PTR, or null when the device can take the
// frame whole, so callers test for both null and error. The original frame stays the caller's in
// all three cases. data must point at the link header and l3_header must be set on entry.
extern "C" skbuff *skb_gso_segment(skbuff *skb, u32 features) {
    skb->link_header = skb->data;
    skb->link_hdr_len = (u16)(skb->l3_header - skb->data);
    __skb_pull(skb, skb->link_hdr_len);
    BUG_ON(skb->len < skb->data_len);
    if (unlikely(skb->ip_summed != csum_offload)) {
        net_device *dev = skb->dev;
        printk(KERN_WARNING "%s: caps=(0x%lx, 0x%lx) len=%d data_len=%d ip_summed=%d\n",
               dev && dev->parent_dev.parent ? dev_driver_string(dev->parent_dev.parent) : "",
               (unsigned long)(dev ? dev->features : 0), 0ul, (int)skb->len,
               (int)skb->data_len, (int)skb->ip_summed);
        WARN_ON(1);
        // The headers are about to be modified, which a clone sharing them must not see.
        if (skb_header_cloned(skb)) {
            int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
            if (err)
                return (skbuff *)ERR_PTR(err);
        }
    }
    // This stays the result when no handler is registered for the protocol.
    skbuff *segs = (skbuff *)ERR_PTR(-EPROTONOSUPPORT);
    rcu_read_lock();
    packet_handler *pt = gso_handler(skb->protocol);
    if (pt) {
        int err = 0;
        if (skb->ip_summed != csum_offload && pt->gso_check_fn)
            err = pt->gso_check_fn(skb);
        if (err) {
            segs = (skbuff *)ERR_PTR(err);
        } else if (!netif_needs_gso(skb->dev, skb)) {
            // The headers were only to be checked.
            segs = nullptr;
        } else {
            // Segmentation starts from the network header, wherever the check left data.
            __skb_push(skb, (unsigned)(skb->data - skb->l3_header));
            segs = pt->gso_segment_fn(skb, features);
        }
    }
    rcu_read_unlock();
    // Puts data back at the link header, undoing the pull for the caller.
    __skb_push(skb, (unsigned)(skb->data - skb->link_header));
    return segs;
}
EXPORT_KSYM(skb_gso_segment);

// While segments are pending the buffer's hook frees them; the driver's
// own hook is kept in the control block.
struct dev_gso_cb {
    void (*release_hook)(skbuff *skb);
};
static inline dev_gso_cb *DEV_GSO_CB(skbuff *skb) { return (dev_gso_cb *)skb->control_block; }

// Runs when a super-packet is freed, so dropping it midway cannot leak its unsent segments. The
// driver-independent hook saved in the control block is called last.
static void gso_skb_destructor(skbuff *skb) {
    skbuff *seg = skb->queue_next;
    skb->queue_next = nullptr;
    while (seg) {
        skbuff *next = seg->queue_next;
        seg->queue_next = nullptr;
        kfree_skb(seg);
        seg = next;
    }
    if (DEV_GSO_CB(skb)->release_hook)
        DEV_GSO_CB(skb)->release_hook(skb);
}

static int dev_gso_segment(skbuff *skb, net_device *dev) {
    u32 features = dev->features;
    // Segments built without scatter-gather are linear, so they carry no high-memory pages to the
    // device.
    if (illegal_highdma(dev, skb))
        features &= ~NETIF_F_SG;
    skbuff *segs = skb_gso_segment(skb, features);
    // Success without segments: the caller looks at queue_next to tell the two successes apart.
    if (!segs)
        return 0;
    if (IS_ERR(segs))
        return (int)PTR_ERR(segs);
    skb->queue_next = segs;
    // The old hook must be saved before the next line overwrites it.
    DEV_GSO_CB(skb)->release_hook = skb->release_hook;
    skb->release_hook = gso_skb_destructor;
    return 0;
}

static void dev_queue_xmit_taps(skbuff *skb, net_device *dev) {
    net_timestamp(skb);
    rcu_read_lock();
    packet_handler *pt;
    list_for_each_entry_rcu(pt, &ptype_all, handler_link) {
        // A tap bound to another device is passed over, and so is one owned by the socket that
        // sent the frame, which would otherwise receive its own output.
        if ((pt->bound_dev && pt->bound_dev != dev) ||
            (pt->owner_tag && pt->owner_tag == (void *)skb->owner_sock))
            continue;
        // When memory runs out the remaining taps miss this frame, but its transmission goes on.
        skbuff *skb2 = skb_clone(skb, GFP_ATOMIC);
        if (!skb2)
            break;
        skb2->link_header = skb2->data;
        // Taps rely on l3_header lying within the linear data. A header outside it is reported and
        // replaced by data in the clone; the original is left alone.
        if (skb2->l3_header < skb2->data || skb2->l3_header > skb2->tail) {
            if (net_ratelimit())
                printk(KERN_CRIT "protocol %04x is buggy, dev %s\n", ntohs(skb2->protocol),
                       dev->name);
            skb2->l3_header = skb2->data;
        }
        skb2->l4_header = skb2->l3_header;
        skb2->rx_class = PACKET_OUTGOING;
        pt->rx_fn(skb2, skb->dev, pt, skb->dev);
    }
    rcu_read_unlock();
}

// The time is stamped only while a transmit owner is recorded for the queue, as queueless_xmit
// does around the driver's call.
static inline void txq_trans_update(dev_queue *txq) {
    if (txq->xmit_lock_owner != XMIT_OWNER_NONE)
        txq->last_xmit_at = jiffies;
}

static inline int netdev_start_xmit(skbuff *skb, net_device *dev, dev_queue *txq) {
    // Must come before start_xmit, since the driver may have freed the frame by the time it
    // returns.
    if (dev->private_flags & IFF_XMIT_DST_RELEASE)
        skb_route_drop(skb);
    int rc = dev->dev_ops->start_xmit(skb, dev);
    if (rc == NETDEV_TX_OK)
        txq_trans_update(txq);
    return rc;
}

// With taps, a super-packet to segment or segments left from a busy return.
static __noinline int netdev_hard_xmit_slow(skbuff *skb, net_device *dev, dev_queue *txq) {
    const netdev_operations *ops = dev->dev_ops;
    int rc;
    // A non-null queue_next is read as segments left over from an earlier busy return, so a fresh
    // frame must arrive unlinked. Leftovers skip the taps, which saw the whole super-packet the
    // first time.
    if (!skb->queue_next) {
        if (!list_empty(&ptype_all))
            dev_queue_xmit_taps(skb, dev);
        if (netif_needs_gso(dev, skb)) {
            // A device that drops each frame's route before its transmit:
            // the super-packet's goes now, and its segments take none.
            if (dev->private_flags & IFF_XMIT_DST_RELEASE)
                skb_route_drop(skb);
            // The frame is freed here, so success is reported to keep the caller from retrying it.
            if (unlikely(dev_gso_segment(skb, dev))) {
                kfree_skb(skb);
                return NETDEV_TX_OK;
            }
            if (skb->queue_next)
                goto gso;
        }
        return netdev_start_xmit(skb, dev, txq);
    }
gso:
    do {
        // The segment is unlinked before the driver gets it, so that the super-packet never points
        // at a buffer it has given away.
        skbuff *nskb = skb->queue_next;
        skb->queue_next = nskb->queue_next;
        nskb->queue_next = nullptr;
        if (dev->private_flags & IFF_XMIT_DST_RELEASE)
            skb_route_drop(nskb);
        rc = ops->start_xmit(nskb, dev);
        if (unlikely(rc != NETDEV_TX_OK)) {
            // A code with no bits outside 0xf0 means that the segment was not taken: it goes back
            // to the front, keeping the order for a retry. For 0x10 the test gives 0 and the
            // segment is kept; for 1 it is non-zero, the segment counts as consumed, and freeing
            // the super-packet frees the rest.
            if (rc & ~0xf0)
                goto free_all;
            nskb->queue_next = skb->queue_next;
            skb->queue_next = nskb;
            return rc;
        }
        txq_trans_update(txq);
        // The driver stopped the queue after taking this segment. Busy makes the caller keep the
        // super-packet with the segments that remain.
        if (unlikely(netif_tx_queue_stopped(txq) && skb->queue_next))
            return NETDEV_TX_BUSY;
    } while (skb->queue_next);
    // No segments are left to free, so the original hook goes back before the final release.
    skb->release_hook = DEV_GSO_CB(skb)->release_hook;
free_all:
    kfree_skb(skb);
    return rc;
}

static __always_inline int netdev_hard_xmit_inline(skbuff *skb, net_device *dev,
                                                   dev_queue *txq) {
    if (unlikely(skb->queue_next || !list_empty(&ptype_all) || netif_needs_gso(dev, skb)))
        return netdev_hard_xmit_slow(skb, dev, txq);
    return netdev_start_xmit(skb, dev, txq);
}

// In line in this file's callers too: the bypass of dev_queue_xmit hands
// its frame over here without a call and frame of its own.
extern "C" __attribute__((always_inline)) int netdev_hard_xmit(skbuff *skb, net_device *dev, dev_queue *txq) {
    return netdev_hard_xmit_inline(skb, dev, txq);
}
EXPORT_KSYM(netdev_hard_xmit);

extern "C" u16 skb_tx_hash(const net_device *dev, const skbuff *skb) {
    u32 active = dev->tx_queue_active;
    if (skb->tx_queue_index) {
        // The stored index is one higher than the queue, leaving 0 for none. Index 6 with 4 active
        // queues gives 5, then 1. The loop relies on at least one active queue.
        u32 h = skb->tx_queue_index - 1u;
        while (unlikely(h >= active))
            h -= active;
        return (u16)h;
    }
    // Without a socket's hash, the protocol's.
    u32 hash = jhash_1word(ntohs(skb->protocol), skb_tx_hashrnd);
    // Scales the 32-bit hash onto 0 to active - 1 without a division: hash 0x80000000 with 4
    // active queues gives queue 2.
    return (u16)(((u64)hash * active) >> 32);
}
EXPORT_KSYM(skb_tx_hash);

// A device of one active queue takes its first with no index to scale.
static inline dev_queue *__dev_pick_tx(net_device *dev, skbuff *skb) {
    u16 index;
    if (dev->dev_ops && dev->dev_ops->select_queue) {
        index = dev->dev_ops->select_queue(dev, skb);
    } else if (dev->tx_queue_active > 1) {
        index = skb_tx_hash(dev, skb);
    } else {
        // Stored even here, so that an index left from earlier does not outlive the choice.
        skb->tx_queue_index = 0;
        return dev->tx_queues;
    }
    skb->tx_queue_index = index;
    return netdev_get_tx_queue(dev, index);
}

extern "C" dev_queue *dev_pick_tx(net_device *dev, skbuff *skb) { return __dev_pick_tx(dev, skb); }
EXPORT_KSYM(dev_pick_tx);

// Consumes the frame on every path; the caller must not touch it afterwards. Bottom halves are
// already disabled by dev_queue_xmit, so a plain spin_lock is enough against the softirq.
static int dev_xmit_to_qdisc(skbuff *skb, qdisc *q, net_device *dev, dev_queue *txq) {
    spinlock_t *root_lock = qdisc_lock(q);
    int rc;
    spin_lock(root_lock);
    if (unlikely(test_bit(QDISC_STATE_DEACTIVATED, &q->run_state))) {
        kfree_skb(skb);
        rc = NET_XMIT_DROP;
    } else if ((q->qdisc_flags & TCQ_F_CAN_BYPASS) && !qdisc_qlen(q) && qdisc_try_run(q)) {
        // Idle: straight to the driver.
        q->byte_packet_counts.bytes += skb->len;
        q->byte_packet_counts.packets++;
        // The bypass requires an empty queue, or this frame would overtake waiting ones. It holds
        // the RUNNING bit meanwhile: a non-zero result passes the bit on to qdisc_run_loop, and
        // zero clears it here.
        if (__qdisc_xmit_one(skb, q, dev, txq, root_lock))
            qdisc_run_loop(q);
        else
            clear_bit(QDISC_STATE_RUNNING, &q->run_state);
        rc = NET_XMIT_SUCCESS;
    } else {
        // Recorded before enqueue so that the discipline can account for the length.
        qdisc_skb_pkt_len(skb) = skb->len;
        rc = q->enqueue(skb, q) & NET_XMIT_MASK;
        // If another context is already running the discipline, that one is left to send the
        // frame.
        if (qdisc_try_run(q))
            qdisc_run_loop(q);
    }
    spin_unlock(root_lock);
    return rc;
}

// The hand-over of a queue-less device, with the queue's lock when the
// driver does not lock for itself: true when the driver took the frame.
template <bool locked>
static __always_inline bool queueless_xmit(skbuff *skb, net_device *dev, dev_queue *txq, int *rc)
    NO_THREAD_SAFETY_ANALYSIS {
    if (locked)
        spin_lock(&txq->_xmit_lock);
    // Recorded so that a driver which sends again through the same queue from this task is caught
    // by dev_queue_xmit instead of recursing or deadlocking on the lock.
    txq->xmit_lock_owner = current;
    bool sent = false;
    if (!netif_tx_queue_stopped(txq)) {
        *rc = netdev_hard_xmit_inline(skb, dev, txq);
        // Codes up to the limit mean that the driver consumed the frame. Above it, or with the
        // queue stopped, the frame is still the caller's to free.
        sent = *rc <= NETDEV_TX_CONSUMED_MAX;
    }
    // Cleared before the unlock, so that the next holder's mark is not wiped out.
    txq->xmit_lock_owner = XMIT_OWNER_NONE;
    if (locked)
        spin_unlock(&txq->_xmit_lock);
    return sent;
}

// The queue's lock is taken only when the driver does not lock for itself.
extern "C" int dev_queue_xmit(skbuff *skb) NO_THREAD_SAFETY_ANALYSIS {
    net_device *dev = skb->dev;
    int rc = -ENOMEM;
    // Super-packets bound for software segmentation skip these steps, because segmentation
    // produces frames that fit the device's features.
    if (!netif_needs_gso(dev, skb)) {
        if (skb_has_frags(skb) && !(dev->features & NETIF_F_FRAGLIST) && skb_linearize(skb))
            goto out_kfree;
        if (skb_shinfo(skb)->frag_count &&
            (!(dev->features & NETIF_F_SG) || illegal_highdma(dev, skb)) && skb_linearize(skb))
            goto out_kfree;
        if (skb->ip_summed == csum_offload) {
            // csum_begin is an offset from head, so this points l4_header at the start of the
            // checksummed part.
            skb->l4_header = skb->head + skb->csum_begin;
            if (!dev_can_checksum(dev, skb) && skb_checksum_help(skb))
                goto out_kfree;
        }
    }
    local_bh_disable();
    {
        // The enclosing block keeps txq and q out of the scope of out_kfree; C++ forbids the gotos
        // above from jumping past their initialisation.
        dev_queue *txq = __dev_pick_tx(dev, skb);
        // Read once, so that the enqueue test and the transmit use the same discipline even if it
        // is replaced meanwhile.
        qdisc *q = READ_ONCE(txq->qdisc);
        if (q->enqueue) {
            rc = dev_xmit_to_qdisc(skb, q, dev, txq);
            local_bh_enable();
            return rc;
        }
        // A queue-less device: its driver directly, once per task. Each
        // form keeps its own steps, so that whether it locks is not kept
        // across the driver's call.
        if (dev->flags & IFF_UP) {
            if (txq->xmit_lock_owner != current) {
                bool sent = dev->features & NETIF_F_LLTX
                                ? queueless_xmit<false>(skb, dev, txq, &rc)
                                : queueless_xmit<true>(skb, dev, txq, &rc);
                if (sent) {
                    local_bh_enable();
                    return rc;
                }
                if (net_ratelimit())
                    printk(KERN_CRIT "Virtual device %s asks to queue packet!\n", dev->name);
            } else if (net_ratelimit()) {
                printk(KERN_CRIT "Dead loop on virtual device %s, fix it urgently!\n", dev->name);
            }
        }
    }
    // Reached when the device is down, the queue is stopped, the driver declined the frame or the
    // task re-entered the queue. The frame is still owned here and is freed below.
    rc = -ENETDOWN;
    local_bh_enable();
out_kfree:
    kfree_skb(skb);
    return rc;
}
EXPORT_KSYM(dev_queue_xmit);

extern "C" void dev_kfree_skb_irq(skbuff *skb) {
    // Only the last reference queues the buffer; the softirq then frees it without another
    // decrement.
    if (!atomic_dec_and_test(&skb->refs))
        return;
    // An interrupt on this CPU could push between the two list writes and lose a buffer.
    irq_off_guard g;
    skb->queue_next = cpu_net.completion_list;
    cpu_net.completion_list = skb;
    softirq_raise_irqoff(NET_TX_SOFTIRQ);
}
EXPORT_KSYM(dev_kfree_skb_irq);

// Chooses by context: with interrupts off, or inside one, the real freeing is put off to the
// softirq.
extern "C" void dev_kfree_skb_any(skbuff *skb) {
    if (in_irq() || irqs_disabled())
        dev_kfree_skb_irq(skb);
    else
        kfree_skb(skb);
}
EXPORT_KSYM(dev_kfree_skb_any);

extern "C" void __netif_schedule(qdisc *q) {
    // The bit keeps a discipline from being queued twice; sched_link is a single link, and a
    // second push would corrupt the list.
    if (test_and_set_bit(QDISC_STATE_SCHED, &q->run_state))
        return;
    irq_off_guard g;
    q->sched_link = cpu_net.output_list;
    cpu_net.output_list = q;
    softirq_raise_irqoff(NET_TX_SOFTIRQ);
}
EXPORT_KSYM(__netif_schedule);

extern "C" void netif_device_detach(net_device *dev) {
    // The atomic clear makes repeated detaches harmless: only the call that finds the bit set
    // stops the queues.
    if (test_and_clear_bit(LINK_STATE_PRESENT, &dev->link_state) && netif_running(dev))
        for (unsigned i = 0; i < dev->tx_queue_count; i++)
            netif_tx_stop_queue(netdev_get_tx_queue(dev, i));
}
EXPORT_KSYM(netif_device_detach);

extern "C" void netif_device_attach(net_device *dev) {
    if (test_and_set_bit(LINK_STATE_PRESENT, &dev->link_state) || !netif_running(dev))
        return;
    for (unsigned i = 0; i < dev->tx_queue_count; i++) {
        dev_queue *txq = netdev_get_tx_queue(dev, i);
        // Queues that were stopped get their discipline scheduled, so that frames held back
        // meanwhile are sent without waiting for new traffic.
        if (test_and_clear_bit(QUEUE_STATE_XOFF, &txq->queue_state))
            __netif_schedule(txq->qdisc);
    }
    netdev_tx_watchdog_arm(dev);
}
EXPORT_KSYM(netif_device_attach);

extern "C" void skb_set_dev(skbuff *skb, net_device *dev) {
    skb_route_drop(skb);
    // Within one namespace the mark, priority and trace flag survive the move; across namespaces
    // they would carry meaning from the old one into the new.
    if (skb->dev && dev_net(skb->dev) != dev_net(dev)) {
        skb_drop_namespace_state(skb);
        skb->pkt_mark = 0;
        skb->queue_priority = 0;
        skb->trace_flag = 0;
    }
    skb->dev = dev;
}
EXPORT_KSYM(skb_set_dev);

extern "C" int dev_forward_skb(net_device *dev, skbuff *skb) {
    // The sender's accounting is settled now, while owner_sock is still set. The hook is then
    // cleared so that a later free does not run it again.
    if (skb->release_hook)
        skb->release_hook(skb);
    skb->release_hook = nullptr;
    skb->owner_sock = nullptr;
    // With an MTU of 1500 and a 14-byte header, 1514 bytes pass and 1515 are dropped. The frame is
    // consumed either way.
    if (!(dev->flags & IFF_UP) || skb->len > dev->mtu + dev->hard_hdr_len) {
        kfree_skb(skb);
        return 1;
    }
    skb_set_dev(skb, dev);
    skb->stamp.tv64 = 0;
    // Set before eth_type_trans, which changes the class only when the destination address calls
    // for it.
    skb->rx_class = PACKET_HOST;
    skb->protocol = eth_type_trans(skb, dev);
    return netif_rx(skb);
}
EXPORT_KSYM(dev_forward_skb);

// A whole list that interrupt context pushes on.
template <typename T>
static T *take_list(T **head) {
    // Interrupts are off just for the swap, so the list can then be walked with them enabled.
    irq_off_guard g;
    T *list = *head;
    *head = nullptr;
    return list;
}

static void nettx_softirq(softirq_action *h) {
    // Tested without the guard: a buffer pushed just afterwards raises the softirq again.
    if (cpu_net.completion_list) {
        skbuff *clist = take_list(&cpu_net.completion_list);
        while (clist) {
            skbuff *skb = clist;
            clist = clist->queue_next;
            skb->queue_next = nullptr;
            // dev_kfree_skb_irq dropped the last reference before queueing, so a non-zero count
            // here means that someone took a buffer already given up.
            WARN_ON(atomic_read(&skb->refs));
            __kfree_skb(skb);
            cond_resched_softirq_context();
        }
    }
    if (cpu_net.output_list) {
        qdisc *head = take_list(&cpu_net.output_list);
        while (head) {
            qdisc *q = head;
            // The link is read before the SCHED bit is cleared, because from then on
            // __netif_schedule may put q on a list again and overwrite it.
            head = head->sched_link;
            spinlock_t *root_lock = qdisc_lock(q);
            spin_lock(root_lock);
            // Cleared before the run, so that a request arriving during it queues the discipline
            // again rather than being lost.
            clear_bit(QDISC_STATE_SCHED, &q->run_state);
            if (qdisc_try_run(q))
                qdisc_run_loop(q);
            spin_unlock(root_lock);
        }
    }
}

extern "C" void netdev_tx_start(void) { softirq_set_action(NET_TX_SOFTIRQ, nettx_softirq); }
