// The rate estimators' records and slots (net/core/gen_estimator.cpp).
#pragma once

#include <net/gen_stats.h>
#include <xumel/list.h>
#include <xumel/rbtree.h>
#include <xumel/rcupdate.h>
#include <xumel/timer.h>

#define GEN_EST_SLOTS 6

struct rate_estimator {
    list_head list; // in its slot, walked under RCU
    qdisc_byte_counts *bstats; // null once killed, under estimator_lock
    gnet_stats_rate_est *rate_est;
    spinlock_t *stats_lock;
    int ewma_log;
    u64 last_bytes;
    u64 avbps; // bytes per second times 32
    u32 last_packets;
    u32 avpps; // packets per second times 1024
    rcu_head e_rcu;
    rb_tree_node node;
};

// One timer per period 250 × 2^slot jiffies, with its estimators.
struct gen_estimator_slot {
    timer_list timer;
    list_head list;
};

extern "C" {
extern gen_estimator_slot gen_estimator_slots[GEN_EST_SLOTS];
void gen_estimator_tick(unsigned long slot);
}
