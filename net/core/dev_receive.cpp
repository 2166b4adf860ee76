// The receive path: the protocol-handler registry, the backlog that
// drivers feed from interrupt context, poll contexts and the NET_RX
// softirq that polls them within a budget, the delivery of a frame to the
// taps, the product's receive-intercept slot and its protocol handler, and
// receive aggregation.
#include <asm/leaf_branch.h>
#include <net/etherdevice.h>
#include <net/netdevice.h>
#include <net/utils.h>
#include <xumel/bug.h>
#include <xumel/export.h>
#include <xumel/highmem.h>
#include <xumel/irqflags.h>
#include <xumel/jiffies.h>
#include <xumel/printk.h>
#include <xumel/softirq.h>
#include <xumel/string.h>
#include <xumel/time.h>

#include "dev_internal.h"

cpu_net_state cpu_net;
int netdev_max_backlog = 1000;
int netdev_budget = 300;
int weight_p = 64;

// Handlers: the taps of every protocol, and 16 buckets by the low four bits
// of the type, each newest first. Written under the lock, read under RCU.
static DEFINE_SPINLOCK(ptype_lock);
list_head ptype_all;
list_head ptype_base[PTYPE_HASH_SIZE];

atomic_t netstamp_needed = ATOMIC_INIT(0);

extern "C" void netdev_handlers_init(void) {
    INIT_LIST_HEAD(&ptype_all);
    for (list_head &l : ptype_base)
        INIT_LIST_HEAD(&l);
}

static list_head *ptype_head(const packet_handler *pt) {
    return pt->type == htons(ETH_P_ALL) ? &ptype_all : &ptype_base[ntohs(pt->type) & PTYPE_HASH_MASK];
}

extern "C" void dev_add_pack(packet_handler *pt) {
    spin_lock_bh(&ptype_lock);
    list_add_rcu(&pt->handler_link, ptype_head(pt));
    spin_unlock_bh(&ptype_lock);
}
EXPORT_KSYM(dev_add_pack);

extern "C" void __dev_remove_pack(packet_handler *pt) {
    list_head *head = ptype_head(pt);
    {
        bh_spin_guard g(&ptype_lock);
        packet_handler *p;
        list_for_each_entry(p, head, handler_link) {
            if (p == pt) {
                list_del_rcu(&pt->handler_link);
                return;
            }
        }
    }
    printk(KERN_WARNING "dev_remove_pack: %p not found.\n", pt);
}
EXPORT_KSYM(__dev_remove_pack);

extern "C" void dev_remove_pack(packet_handler *pt) {
    __dev_remove_pack(pt);
    synchronize_net();
}
EXPORT_KSYM(dev_remove_pack);

// Time stamps.

extern "C" void net_enable_timestamp(void) { atomic_inc(&netstamp_needed); }
EXPORT_KSYM(net_enable_timestamp);

extern "C" void net_disable_timestamp(void) { atomic_dec(&netstamp_needed); }
EXPORT_KSYM(net_disable_timestamp);

void net_timestamp(skbuff *skb) {
    if (atomic_read(&netstamp_needed))
        skb->stamp = ktime_get_real();
    else
        skb->stamp.tv64 = 0;
}

// The backlog and poll contexts.

extern "C" void __napi_schedule(napi *n) {
    unsigned long flags;
    local_irq_save(flags);
    napi_schedule_irqoff(n);
    local_irq_restore(flags);
}
EXPORT_KSYM(__napi_schedule);

extern "C" int netif_rx(skbuff *skb) { return __netif_rx(skb); }
EXPORT_KSYM(netif_rx);

extern "C" int(netif_rx_ni)(skbuff *skb) { return netif_rx_ni_inline(skb); }
EXPORT_KSYM(netif_rx_ni);

extern "C" void netdev_backlog_flush(net_device *dev) {
    irq_off_guard g;
    skbuff *skb, *tmp;
    skb_queue_walk_safe(&cpu_net.input_queue, skb, tmp) {
        if (skb->dev == dev) {
            __skb_unlink(skb, &cpu_net.input_queue);
            kfree_skb(skb);
        }
    }
}

extern "C" void netif_napi_add(net_device *dev, napi *n, int (*poll)(napi *, int), int weight) {
    INIT_LIST_HEAD(&n->poll_link);
    n->gro_held = nullptr;
    n->held_count = 0;
    n->frags_skb = nullptr;
    n->poll_fn = poll;
    n->poll_weight = weight;
    list_add(&n->dev_napi_link, &dev->napi_list);
    n->owner_dev = dev;
    set_bit(NAPI_STATE_SCHED, &n->napi_state);
}
EXPORT_KSYM(netif_napi_add);

static void skb_list_release(skbuff *skb) {
    while (skb) {
        skbuff *next = skb->queue_next;
        skb->queue_next = nullptr;
        kfree_skb(skb);
        skb = next;
    }
}

extern "C" void netif_napi_del(napi *n) {
    list_del_init(&n->dev_napi_link);
    kfree_skb(n->frags_skb);
    n->frags_skb = nullptr;
    skb_list_release(n->gro_held);
    n->gro_held = nullptr;
    n->held_count = 0;
}
EXPORT_KSYM(netif_napi_del);

// Interrupts disabled: on the one processor nothing changes the state
// between its load and its store, so the clear takes no reservation.
static __always_inline void napi_complete_irqoff(napi *n) {
    unsigned long st = READ_ONCE(n->napi_state);
    BUG_ON(!(st & 1ul << NAPI_STATE_SCHED));
    // The pointer itself is the trap's operand: BUG_ON would make its
    // truth value first.
    __BUG_TRAP_IF((long)n->gro_held, 0);
    list_del_init(&n->poll_link);
    WRITE_ONCE(n->napi_state, st & ~(1ul << NAPI_STATE_SCHED));
}

extern "C" void __napi_complete(napi *n) { napi_complete_irqoff(n); }
EXPORT_KSYM(__napi_complete);

extern "C" void napi_complete(napi *n) {
    if (test_bit(NAPI_STATE_NPSVC, &n->napi_state))
        return;
    napi_gro_flush(n);
    unsigned long flags;
    local_irq_save(flags);
    __napi_complete(n);
    local_irq_restore(flags);
}
EXPORT_KSYM(napi_complete);

// Delivery.

static inline int deliver_skb(skbuff *skb, packet_handler *pt, net_device *orig_dev) {
    atomic_inc(&skb->refs);
    return pt->rx_fn(skb, skb->dev, pt, orig_dev);
}

static inline bool handler_matches(const packet_handler *pt, const net_device *exact,
                                   const net_device *dev, const net_device *orig) {
    return pt->bound_dev == exact || pt->bound_dev == dev || pt->bound_dev == orig;
}

// A handler of the protocol type for a frame of dev with no master.
static inline bool handler_takes(const packet_handler *pt, __be16 type, const net_device *dev) {
    return pt->type == type && handler_matches(pt, nullptr, dev, dev);
}

// The bonding master rule: the frame stays with an inactive slave only for
// handlers bound to it, except where the master's mode needs it.
static net_device *skb_bond(skbuff *skb, net_device *orig, net_device *master) {
    if (master->private_flags & IFF_BONDING)
        orig->last_rx_at = jiffies;
    if ((master->private_flags & IFF_MASTER_ALB) && master->alb_rewrite &&
        skb->rx_class == PACKET_HOST && skb->link_header)
        memcpy(skb->link_header, master->hw_addr, ETH_ALEN);
    if ((orig->private_flags & IFF_SLAVE_INACTIVE) &&
        !((orig->private_flags & IFF_SLAVE_NEEDARP) && skb->protocol == htons(ETH_P_ARP)) &&
        !((master->private_flags & IFF_MASTER_ALB) && skb->rx_class != PACKET_BROADCAST &&
          skb->rx_class != PACKET_MULTICAST) &&
        !((master->private_flags & IFF_MASTER_8023AD) && skb->protocol == htons(ETH_P_SLOW)))
        return orig;
    skb->dev = master;
    return nullptr;
}

// The protocol's handlers, the pending one from the taps first; the last
// gets the buffer itself. Under the RCU read side.
static inline int rx_dispatch(skbuff *skb, packet_handler *pt_prev, int ret, net_device *exact,
                              net_device *orig) {
    __be16 type = skb->protocol;
    packet_handler *pt;
    list_for_each_entry_rcu(pt, &ptype_base[ntohs(type) & PTYPE_HASH_MASK], handler_link) {
        if (pt->type == type && handler_matches(pt, exact, skb->dev, orig)) {
            if (pt_prev)
                deliver_skb(skb, pt_prev, orig);
            pt_prev = pt;
        }
    }
    if (pt_prev)
        return pt_prev->rx_fn(skb, skb->dev, pt_prev, orig);
    kfree_skb(skb);
    return 1;
}

// Frames that a master, a tap or the intercept slot may see first.
static __attribute__((noinline, used)) int netif_receive_slow(skbuff *skb, net_device *orig) asm("netif_receive_slow");
static int netif_receive_slow(skbuff *skb, net_device *orig) {
    net_device *exact = nullptr;
    if (orig->master_dev)
        exact = skb_bond(skb, orig, orig->master_dev);
    packet_handler *pt_prev = nullptr, *pt;
    int ret = 1;
    rcu_read_lock();
    list_for_each_entry_rcu(pt, &ptype_all, handler_link) {
        if (handler_matches(pt, exact, skb->dev, orig)) {
            if (pt_prev)
                ret = deliver_skb(skb, pt_prev, orig);
            pt_prev = pt;
        }
    }
    const netdev_operations *ops = skb->dev->dev_ops;
    if (ops && ops->rx_intercept) {
        if (pt_prev) {
            ret = deliver_skb(skb, pt_prev, orig);
            pt_prev = nullptr;
        }
        if (ops->rx_intercept(skb, skb->dev)) {
            kfree_skb(skb);
            rcu_read_unlock();
            return ret;
        }
    }
    ret = rx_dispatch(skb, pt_prev, ret, exact, orig);
    rcu_read_unlock();
    return ret;
}

static __attribute__((noinline)) int rx_drop_unclassified(skbuff *skb) {
    skb->dev->stats.rx_dropped++;
    kfree_skb(skb);
    return 1;
}

// A frame's arrival noted: its interface, the count and its headers; true
// when a master, a tap or the device's intercept must see it first.
static __always_inline bool rx_note_arrival(skbuff *skb, net_device *orig) {
    if (!skb->arrival_ifindex)
        skb->arrival_ifindex = orig->ifindex;
    cpu_net.rx_total++;
    skb->l3_header = skb->l4_header = skb->data;
    skb->link_hdr_len = (u16)(skb->data - skb->link_header);
    const netdev_operations *ops = orig->dev_ops;
    return orig->master_dev || !list_empty(&ptype_all) || (ops && ops->rx_intercept);
}

static __always_inline int __netif_receive_skb(skbuff *skb) {
    net_device *orig = skb->dev;
    // No protocol: too short for its link layer (counted there).
    if (unlikely(!skb->protocol))
        return rx_drop_unclassified(skb);
    if (!skb->stamp.tv64 && unlikely(atomic_read(&netstamp_needed)))
        skb->stamp = ktime_get_real();
    if (unlikely(rx_note_arrival(skb, orig)))
        return netif_receive_slow(skb, orig);
    rcu_read_lock();
    int ret = rx_dispatch(skb, nullptr, 1, nullptr, orig);
    rcu_read_unlock();
    return ret;
}

// The ways netif_receive_skb's leaf hands on by a branch: the whole path
// (no protocol, or a stamp to take), the dispatch to more than one
// handler, and a frame no handler takes.
static __attribute__((noinline, used)) int netif_receive_general(skbuff *skb) asm("netif_receive_general");
static int netif_receive_general(skbuff *skb) { return __netif_receive_skb(skb); }

static __attribute__((noinline, used)) int rx_dispatch_general(skbuff *skb, net_device *orig) asm("rx_dispatch_general");
static int rx_dispatch_general(skbuff *skb, net_device *orig) {
    rcu_read_lock();
    int ret = rx_dispatch(skb, nullptr, 1, nullptr, orig);
    rcu_read_unlock();
    return ret;
}

static __attribute__((noinline, used)) int rx_drop_unhandled(skbuff *skb) asm("rx_drop_unhandled");
static int rx_drop_unhandled(skbuff *skb) {
    kfree_skb(skb);
    return 1;
}

// __netif_receive_skb's steps as a leaf with no frame, for a frame that
// one handler takes: the handler is entered by a branch and returns to
// this function's caller. Every other way goes on by a branch, before any
// delivery, to the function that makes it whole. The handler's result
// comes out of the branch's asm, opaque to the compiler.
extern "C" __noinline int netif_receive_skb(skbuff *skb) {
    if (unlikely(!skb->protocol || (!skb->stamp.tv64 && atomic_read(&netstamp_needed))))
        LEAF_BRANCH1(netif_receive_general, skb);
    net_device *orig = skb->dev;
    if (unlikely(rx_note_arrival(skb, orig)))
        LEAF_BRANCH2(netif_receive_slow, skb, orig);
    __be16 type = skb->protocol;
    // The first handler that takes the frame, then the test that no other
    // does: the walk keeps no found-yet mark.
    list_head *head = &ptype_base[ntohs(type) & PTYPE_HASH_MASK];
    list_head *p = READ_ONCE(head->next);
    packet_handler *found;
    if (p == head)
        LEAF_BRANCH1(rx_drop_unhandled, skb);
    while (!handler_takes(found = list_entry(p, packet_handler, handler_link), type, orig)) {
        p = READ_ONCE(p->next);
        if (p == head)
            LEAF_BRANCH1(rx_drop_unhandled, skb);
    }
    for (p = READ_ONCE(p->next); p != head; p = READ_ONCE(p->next))
        if (handler_takes(list_entry(p, packet_handler, handler_link), type, orig))
            LEAF_BRANCH2(rx_dispatch_general, skb, orig);
    LEAF_ARG(r3, skb);
    LEAF_ARG(r4, orig);
    LEAF_ARG(r5, found);
    LEAF_ARG(r6, orig);
    register unsigned long leaf_fn asm("r12") = (unsigned long)found->rx_fn;
    asm volatile("mtctr %1\n\tbctr" : "+r"(leaf_r3) : "r"(leaf_fn), "r"(leaf_r4), "r"(leaf_r5), "r"(leaf_r6)
                 : "ctr", "memory");
    return (int)leaf_r3;
}
EXPORT_KSYM(netif_receive_skb);

extern "C" void netif_taps_deliver(skbuff *skb) {
    if (list_empty(&ptype_all))
        return;
    skb->l3_header = skb->l4_header = skb->data;
    rcu_read_lock();
    packet_handler *pt;
    list_for_each_entry_rcu(pt, &ptype_all, handler_link)
        if (!pt->bound_dev || pt->bound_dev == skb->dev)
            deliver_skb(skb, pt, skb->dev);
    rcu_read_unlock();
}
EXPORT_KSYM(netif_taps_deliver);

extern "C" void netdev_rx_csum_fault(net_device *dev) {
    if (net_ratelimit()) {
        printk(KERN_ERR "%s: hw csum failure.\n", dev ? dev->name : "<unknown>");
        dump_stack();
    }
}
EXPORT_KSYM(netdev_rx_csum_fault);

// Receive aggregation.

static packet_handler *gro_handler(__be16 type, bool complete) {
    packet_handler *pt;
    list_for_each_entry_rcu(pt, &ptype_base[ntohs(type) & PTYPE_HASH_MASK], handler_link)
        if (pt->type == type && !pt->bound_dev &&
            (complete ? pt->gro_complete_fn != nullptr : pt->gro_receive_fn != nullptr))
            return pt;
    return nullptr;
}

static int gro_complete_one(skbuff *skb) {
    if (NAPI_GRO_CB(skb)->count == 1) {
        skb_shinfo(skb)->seg_size = 0;
        return netif_receive_skb(skb);
    }
    rcu_read_lock();
    packet_handler *pt = gro_handler(skb->protocol, true);
    int err = pt ? pt->gro_complete_fn(skb) : -ENOENT;
    rcu_read_unlock();
    if (!pt)
        WARN_ON(1);
    if (err) {
        kfree_skb(skb);
        return 0;
    }
    return netif_receive_skb(skb);
}

extern "C" void napi_gro_flush(napi *n) {
    skbuff *skb = n->gro_held;
    n->gro_held = nullptr;
    n->held_count = 0;
    while (skb) {
        skbuff *next = skb->queue_next;
        skb->queue_next = nullptr;
        gro_complete_one(skb);
        skb = next;
    }
}
EXPORT_KSYM(napi_gro_flush);

// Moves the headers the handler parsed from the first fragment into the
// linear part.
static void gro_pull_headers(skbuff *skb) {
    unsigned int off = skb_gro_offset(skb);
    if (skb_headlen(skb) >= off)
        return;
    unsigned int grow = off - skb_headlen(skb);
    BUG_ON((unsigned)(skb->end - skb->tail) < grow);
    skb_shared_area *sh = skb_shinfo(skb);
    u8 *from = NAPI_GRO_CB(skb)->frag0;
    if (!from)
        from = (u8 *)lowmem_page_address(sh->page_frags[0].page) + sh->page_frags[0].page_offset;
    memcpy(skb->tail, from, grow);
    skb->tail += grow;
    skb->data_len -= grow;
    sh->page_frags[0].page_offset += grow;
    sh->page_frags[0].size -= grow;
    if (!sh->page_frags[0].size) {
        put_page(sh->page_frags[0].page);
        sh->frag_count--;
        memmove(sh->page_frags, sh->page_frags + 1, sh->frag_count * sizeof(page_frag));
    }
}

extern "C" int dev_gro_receive(napi *n, skbuff *skb) {
    if (!(skb->dev->features & NETIF_F_GRO) || skb_is_gso(skb) || skb_has_frags(skb))
        return GRO_NORMAL;
    rcu_read_lock();
    packet_handler *pt = gro_handler(skb->protocol, false);
    if (!pt) {
        rcu_read_unlock();
        return GRO_NORMAL;
    }
    napi_gro_cb *cb = NAPI_GRO_CB(skb);
    skb->l3_header = skb->data + cb->data_offset;
    skb->link_hdr_len = (u16)(skb->l3_header - skb->link_header);
    cb->same_flow = cb->flush = cb->free = 0;
    skbuff **pp = pt->gro_receive_fn(&n->gro_held, skb);
    rcu_read_unlock();
    if (pp) {
        skbuff *done = *pp;
        *pp = done->queue_next;
        done->queue_next = nullptr;
        gro_complete_one(done);
        n->held_count--;
    }
    if (cb->same_flow)
        return cb->free ? GRO_MERGED_FREE : GRO_MERGED;
    int ret = GRO_NORMAL;
    if (!cb->flush && n->held_count < MAX_GRO_SKBS) {
        n->held_count++;
        cb->count = 1;
        skb_shinfo(skb)->seg_size = (u16)skb_gro_len(skb);
        skb->queue_next = n->gro_held;
        n->gro_held = skb;
        ret = GRO_HELD;
    }
    gro_pull_headers(skb);
    return ret;
}
EXPORT_KSYM(dev_gro_receive);

static const u8 *skb_gro_mac_header(skbuff *skb) {
    return NAPI_GRO_CB(skb)->frag0 ? NAPI_GRO_CB(skb)->frag0 : skb->link_header;
}

static int gro_receive_common(napi *n, skbuff *skb) {
    const u8 *mac = skb_gro_mac_header(skb);
    for (skbuff *p = n->gro_held; p; p = p->queue_next) {
        NAPI_GRO_CB(p)->same_flow = p->dev == skb->dev && !memcmp(p->link_header, mac, ETH_HLEN);
        NAPI_GRO_CB(p)->flush = 0;
    }
    return dev_gro_receive(n, skb);
}

extern "C" void skb_gro_reset_offset(skbuff *skb) {
    napi_gro_cb *cb = NAPI_GRO_CB(skb);
    cb->data_offset = 0;
    cb->frag0 = nullptr;
    cb->frag0_len = 0;
    skb_shared_area *sh = skb_shinfo(skb);
    if (skb->link_header == skb->tail && sh->frag_count && !PageHighMem(sh->page_frags[0].page)) {
        cb->frag0 = (u8 *)lowmem_page_address(sh->page_frags[0].page) + sh->page_frags[0].page_offset;
        cb->frag0_len = sh->page_frags[0].size;
    }
}
EXPORT_KSYM(skb_gro_reset_offset);

extern "C" int napi_skb_finish(int ret, skbuff *skb) {
    switch (ret) {
    case GRO_NORMAL:
        return netif_receive_skb(skb);
    case GRO_DROP:
        kfree_skb(skb);
        return 1;
    case GRO_MERGED_FREE:
        kfree_skb(skb);
        return 0;
    default:
        return 0;
    }
}
EXPORT_KSYM(napi_skb_finish);

extern "C" int napi_gro_receive(napi *n, skbuff *skb) {
    skb_gro_reset_offset(skb);
    return napi_skb_finish(gro_receive_common(n, skb), skb);
}
EXPORT_KSYM(napi_gro_receive);

// The page-fragment interface: drivers fill the context's buffer with
// fragments only.

extern "C" void napi_reuse_skb(napi *n, skbuff *skb) {
    // A dropped frame's fragments go too: the next frame starts empty.
    skb_shared_area *sh = skb_shinfo(skb);
    for (unsigned i = 0; i < sh->frag_count; i++)
        put_page(sh->page_frags[i].page);
    sh->frag_count = 0;
    skb->len = skb_headlen(skb);
    skb->data_len = 0;
    __skb_pull(skb, skb_headlen(skb));
    skb_reserve(skb, 2 - (int)skb_headroom(skb));
    skb->vlan_tag = 0;
    skb->dev = n->owner_dev;
    skb->arrival_ifindex = 0;
    n->frags_skb = skb;
}
EXPORT_KSYM(napi_reuse_skb);

extern "C" skbuff *napi_get_frags(napi *n) {
    if (!n->frags_skb) {
        skbuff *skb = __netdev_alloc_skb(n->owner_dev, 162, GFP_ATOMIC);
        if (skb) {
            skb_reserve(skb, 2);
            n->frags_skb = skb;
        }
    }
    return n->frags_skb;
}
EXPORT_KSYM(napi_get_frags);

extern "C" skbuff *napi_frags_skb(napi *n) {
    skbuff *skb = n->frags_skb;
    n->frags_skb = nullptr;
    skb->link_header = skb->data;
    skb_gro_reset_offset(skb);
    napi_gro_cb *cb = NAPI_GRO_CB(skb);
    unsigned int off = skb_gro_offset(skb), hlen = off + ETH_HLEN;
    const u8 *eth = cb->frag0 ? cb->frag0 + off : nullptr;
    if (!eth || cb->frag0_len < hlen) {
        cb->frag0 = nullptr;
        cb->frag0_len = 0;
        if (!pskb_may_pull(skb, hlen)) {
            napi_reuse_skb(n, skb);
            return nullptr;
        }
        eth = skb->data + off;
    }
    cb->data_offset += ETH_HLEN;
    skb->protocol = (__be16)get_unaligned_be16(eth + 12);
    return skb;
}
EXPORT_KSYM(napi_frags_skb);

extern "C" int napi_frags_finish(napi *n, skbuff *skb, int ret) {
    switch (ret) {
    case GRO_NORMAL:
    case GRO_HELD:
        skb->protocol = eth_type_trans(skb, skb->dev);
        if (ret == GRO_HELD)
            NAPI_GRO_CB(skb)->data_offset -= ETH_HLEN;
        else if (netif_receive_skb(skb))
            ret = GRO_DROP;
        break;
    case GRO_DROP:
        napi_reuse_skb(n, skb);
        return 1;
    case GRO_MERGED_FREE:
        napi_reuse_skb(n, skb);
        break;
    }
    return ret;
}
EXPORT_KSYM(napi_frags_finish);

extern "C" int napi_gro_frags(napi *n) {
    skbuff *skb = napi_frags_skb(n);
    if (!skb)
        return 1;
    return napi_frags_finish(n, skb, gro_receive_common(n, skb));
}
EXPORT_KSYM(napi_gro_frags);

// The backlog's poll, and the softirq.

static __always_inline int backlog_poll(napi *n, int quota) {
    int work = 0;
    n->poll_weight = weight_p;
    unsigned long start = jiffies;
    do {
        local_irq_disable();
        skbuff *skb = __skb_dequeue(&cpu_net.input_queue);
        if (!skb) {
            napi_complete_irqoff(n);
            local_irq_enable();
            break;
        }
        local_irq_enable();
        // The delivery in this frame: the backlog is its usual caller.
        __netif_receive_skb(skb);
    } while (++work < quota && jiffies == start);
    return work;
}

static int backlog_poll_fn(napi *n, int quota) { return backlog_poll(n, quota); }

static void netrx_softirq(softirq_action *h) {
    list_head *list = &cpu_net.napi_poll_list;
    unsigned long time_limit = jiffies + 2;
    int budget = netdev_budget;
    local_irq_disable();
    while (!list_empty(list)) {
        if (unlikely(budget <= 0 || time_after_eq(jiffies, time_limit))) {
            cpu_net.rx_squeezed++;
            softirq_raise_irqoff(NET_RX_SOFTIRQ);
            break;
        }
        local_irq_enable();
        napi *n = list_first_entry(list, napi, poll_link);
        int weight = n->poll_weight, work = 0;
        if (test_bit(NAPI_STATE_SCHED, &n->napi_state)) {
            // The backlog's poll in this frame; the devices' through
            // their pointers.
            auto poll = n->poll_fn;
            work = poll == backlog_poll_fn ? backlog_poll(n, weight) : poll(n, weight);
        }
        WARN_ON_ONCE(work > weight);
        budget -= work;
        local_irq_disable();
        // A context that did less than its weight has completed itself.
        if (unlikely(work == weight)) {
            if (unlikely(test_bit(NAPI_STATE_DISABLE, &n->napi_state))) {
                local_irq_enable();
                napi_complete(n);
                local_irq_disable();
            } else {
                list_move_tail(&n->poll_link, list);
            }
        }
    }
    local_irq_enable();
}

extern "C" void netdev_rx_start(void) {
    skb_queue_head_init(&cpu_net.input_queue);
    INIT_LIST_HEAD(&cpu_net.napi_poll_list);
    cpu_net.completion_list = nullptr;
    cpu_net.output_list = nullptr;
    napi *b = &cpu_net.backlog_napi;
    INIT_LIST_HEAD(&b->poll_link);
    INIT_LIST_HEAD(&b->dev_napi_link);
    b->poll_fn = backlog_poll_fn;
    b->poll_weight = weight_p;
    b->gro_held = nullptr;
    b->napi_state = 0;
    softirq_set_action(NET_RX_SOFTIRQ, netrx_softirq);
}
