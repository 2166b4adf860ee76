// Statistics dumps into netlink messages (net/core/gen_stats.cpp) and rate
// estimators of counter pairs (net/core/gen_estimator.cpp).
#pragma once

#include <xumel/spinlock.h>
#include <xumel/types.h>

struct nlattr;
struct skbuff;

// A counter pair's counters, and a queue's (owned by the counting code).
struct qdisc_byte_counts {
    u64 bytes;
    u32 packets;
};

struct qdisc_queue_counts {
    u32 qlen;
    u32 backlog;
    u32 drops;
    u32 requeues;
    u32 overlimits;
};

// The rate estimate a counter pair's estimator publishes.
struct gnet_stats_rate_est {
    u32 bps;
    u32 pps;
};
static_assert(sizeof(gnet_stats_rate_est) == 8);

// Attribute types inside the statistics container.
enum : int {
    TCA_STATS_BASIC = 1,
    TCA_STATS_RATE_EST = 2,
    TCA_STATS_QUEUE = 3,
    TCA_STATS_APP = 4,
};

// The flat record old readers take.
struct tc_stats {
    u64 bytes;
    u32 packets;
    u32 drops;
    u32 overlimits;
    u32 bps;
    u32 pps;
    u32 qlen;
    u32 backlog;
};
static_assert(sizeof(tc_stats) == 40);

// A dump in progress: the counters' lock is held from start to finish.
struct stats_dump {
    spinlock_t *lock;
    skbuff *skb;
    nlattr *tail; // the open container, none for legacy attributes only
    int compat_tc_stats;
    int compat_xstats;
    void *xstats;
    int xstats_len;
    tc_stats legacy;
};

// The estimator's parameter, the payload of its netlink attribute.
struct gnet_estimator {
    s8 interval; // the period is 2^interval seconds, -2 to 3
    u8 ewma_log;
};

extern "C" {
int gnet_stats_start_copy_compat(skbuff *skb, int type, int tc_stats_type, int xstats_type,
                                 spinlock_t *lock, stats_dump *d);
int gnet_stats_start_copy(skbuff *skb, int type, spinlock_t *lock, stats_dump *d);
int gnet_stats_copy_basic(stats_dump *d, const qdisc_byte_counts *b);
int gnet_stats_copy_rate_est(stats_dump *d, const gnet_stats_rate_est *r);
int gnet_stats_copy_queue(stats_dump *d, const qdisc_queue_counts *q);
int gnet_stats_copy_app(stats_dump *d, void *st, int len);
int gnet_stats_finish_copy(stats_dump *d);

int gen_new_estimator(qdisc_byte_counts *bstats, gnet_stats_rate_est *rate_est, spinlock_t *stats_lock,
                      const nlattr *opt);
void gen_kill_estimator(qdisc_byte_counts *bstats, gnet_stats_rate_est *rate_est);
int gen_replace_estimator(qdisc_byte_counts *bstats, gnet_stats_rate_est *rate_est,
                          spinlock_t *stats_lock, const nlattr *opt);
bool gen_estimator_active(const qdisc_byte_counts *bstats, const gnet_stats_rate_est *rate_est);
}
