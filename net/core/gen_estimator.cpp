// Rate estimators: a smoothed bytes and packets per second for a counter
// pair, sampled by six periodic timers (250 jiffies times 2^slot), kept in
// a tree by the address of their counters.
#include <net/gen_stats.h>
#include <net/rtnetlink.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/netlink.h>
#include <xumel/rbtree.h>
#include <xumel/rcupdate.h>
#include <xumel/slab.h>
#include <xumel/timer.h>

#include "gen_estimator_internal.h"

// Samples byte and packet counters and publishes smoothed rates. gen_new_estimator puts a record
// both in the list of its slot, which gen_estimator_tick walks under RCU, and in the tree, where
// gen_find_node finds it again. A slot's timer is armed for its first estimator and re-arms itself
// until the list is empty. Killing takes the record out of the tree, clears bstats under
// estimator_lock, unlinks it from the list and leaves the memory to an RCU callback.
gen_estimator_slot gen_estimator_slots[GEN_EST_SLOTS];

// Guards the estimators' counter pointers against a tick in progress.
static DEFINE_RWLOCK(estimator_lock);

// Every estimator by (counters, rate) address; changed under rtnl_lock.
static rb_tree_root estimator_root = RB_ROOT;

static unsigned long gen_estimator_period(int slot) { return 250ul << slot; }

extern "C" void gen_estimator_tick(unsigned long slot) {
    gen_estimator_slot *s = &gen_estimator_slots[slot];
    rcu_read_lock();
    rate_estimator *e;
    list_for_each_entry_rcu(e, &s->list, list) {
        spin_lock(e->stats_lock);
        // bstats is tested and used under one hold of the lock, so gen_kill_estimator cannot clear
        // it halfway through a sample.
        read_lock(&estimator_lock);
        if (e->bstats) {
            u64 nbytes = e->bstats->bytes;
            u32 npackets = e->bstats->packets;
            // The shifts are of 64-bit values: ewma_log stays below 64.
            u64 rate = (nbytes - e->last_bytes) << (7 - slot);
            e->last_bytes = nbytes;
            // The step may be negative; unsigned wrap still gives the right sum. With ewma_log 3,
            // avbps 32000 and rate 64000 it adds 8000 - 4000.
            e->avbps += (rate >> e->ewma_log) - (e->avbps >> e->ewma_log);
            // Adding 15 before the division by 32 rounds to nearest, an exact half down: 48 gives
            // 1, 49 gives 2.
            e->rate_est->bps = (u32)((e->avbps + 0xf) >> 5);
            // The shift is 10 for the scale of 1024 plus 2 - slot for a period of 2^(slot-2)
            // seconds: 5 packets in slot 0 give 20480, which is 20 a second times 1024.
            u64 prate = (u64)(npackets - e->last_packets) << (12 - slot);
            e->last_packets = npackets;
            e->avpps += (u32)((prate >> e->ewma_log) - ((u64)e->avpps >> e->ewma_log));
            e->rate_est->pps = (e->avpps + 0x1ff) >> 10;
        }
        read_unlock(&estimator_lock);
        spin_unlock(e->stats_lock);
    }
    if (!list_empty(&s->list))
        mod_timer(&s->timer, jiffies + gen_estimator_period((int)slot));
    rcu_read_unlock();
}

static bool estimator_before(const qdisc_byte_counts *b1, const gnet_stats_rate_est *r1,
                             const qdisc_byte_counts *b2, const gnet_stats_rate_est *r2) {
    return b1 != b2 ? b1 < b2 : r1 < r2;
}

// Equal keys go right, so one pair may be in the tree more than once; that is why
// gen_kill_estimator loops.
static void gen_add_node(rate_estimator *est) {
    rb_tree_node **p = &estimator_root.rb_node, *parent = nullptr;
    while (*p) {
        parent = *p;
        rate_estimator *e = rb_entry(parent, rate_estimator, node);
        p = estimator_before(est->bstats, est->rate_est, e->bstats, e->rate_est) ? &parent->rb_left
                                                                                 : &parent->rb_right;
    }
    rb_link_node(&est->node, parent, p);
    rb_insert_color(&est->node, &estimator_root);
}

static rate_estimator *gen_find_node(const qdisc_byte_counts *bstats, const gnet_stats_rate_est *rate) {
    rb_tree_node *p = estimator_root.rb_node;
    while (p) {
        rate_estimator *e = rb_entry(p, rate_estimator, node);
        if (estimator_before(bstats, rate, e->bstats, e->rate_est))
            p = p->rb_left;
        else if (estimator_before(e->bstats, e->rate_est, bstats, rate))
            p = p->rb_right;
        else
            return e;
    }
    return nullptr;
}

extern "C" int gen_new_estimator(qdisc_byte_counts *bstats, gnet_stats_rate_est *rate_est,
                                 spinlock_t *stats_lock, const nlattr *opt) {
    if (nla_len(opt) < (int)sizeof(gnet_estimator))
        return -EINVAL;
    const gnet_estimator *parm = (const gnet_estimator *)nla_data(opt);
    if (parm->interval < -2 || parm->interval > 3 || parm->ewma_log >= 64)
        return -EINVAL;
    rate_estimator *est = (rate_estimator *)kzalloc(sizeof(*est), GFP_KERNEL);
    if (!est)
        return -ENOBUFS;
    // Intervals -2 to 3 become slots 0 to 5.
    int slot = parm->interval + 2;
    est->bstats = bstats;
    est->rate_est = rate_est;
    est->stats_lock = stats_lock;
    est->ewma_log = parm->ewma_log;
    // Starting at the present counts keeps earlier traffic out of the first sample; the averages
    // start from the rate already published in rate_est.
    est->last_bytes = bstats->bytes;
    est->avbps = (u64)rate_est->bps << 5;
    est->last_packets = bstats->packets;
    est->avpps = rate_est->pps << 10;
    gen_estimator_slot *s = &gen_estimator_slots[slot];
    if (!s->timer.function) {
        INIT_LIST_HEAD(&s->list);
        setup_timer(&s->timer, gen_estimator_tick, (unsigned long)slot);
    }
    if (list_empty(&s->list))
        mod_timer(&s->timer, jiffies + gen_estimator_period(slot));
    list_add_rcu(&est->list, &s->list);
    gen_add_node(est);
    return 0;
}
EXPORT_KSYM(gen_new_estimator);

static void gen_estimator_free(rcu_head *head) { kfree(container_of(head, rate_estimator, e_rcu)); }

extern "C" void gen_kill_estimator(qdisc_byte_counts *bstats, gnet_stats_rate_est *rate_est) {
    rate_estimator *e;
    while ((e = gen_find_node(bstats, rate_est))) {
        // Erased while its key is whole: a null bstats left in the tree would break the search
        // order.
        rb_erase(&e->node, &estimator_root);
        // Waits for a tick that is using the counters; later ticks find null and skip them.
        write_lock_bh(&estimator_lock);
        e->bstats = nullptr;
        write_unlock_bh(&estimator_lock);
        list_del_rcu(&e->list);
        call_rcu(&e->e_rcu, gen_estimator_free);
    }
}
EXPORT_KSYM(gen_kill_estimator);

extern "C" int gen_replace_estimator(qdisc_byte_counts *bstats, gnet_stats_rate_est *rate_est,
                                     spinlock_t *stats_lock, const nlattr *opt) {
    // The old estimators go first, so a failing gen_new_estimator leaves the pair with none.
    gen_kill_estimator(bstats, rate_est);
    return gen_new_estimator(bstats, rate_est, stats_lock, opt);
}
EXPORT_KSYM(gen_replace_estimator);

extern "C" bool gen_estimator_active(const qdisc_byte_counts *bstats, const gnet_stats_rate_est *rate_est) {
    ASSERT_RTNL();
    return gen_find_node(bstats, rate_est) != nullptr;
}
EXPORT_KSYM(gen_estimator_active);
