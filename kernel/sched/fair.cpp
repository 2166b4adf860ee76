// The fair scheduling class: tasks of the normal, batch and idle policies
// share the processor by load weight. Queued tasks sit in a red-black tree
// ordered by virtual run time; the running one is kept outside it.
#include "fair_internal.h"

#include <xumel/errno.h>
#include <xumel/sched_signal.h>
#include <xumel/sysctl.h>
#include "../hrtimer_internal.h"
#include "sched_internal.h"

extern "C" {
// In nanoseconds: the period of 100 ms that the queued tasks share by weight while at most
// fair_latency_nr of them are queued.
u32 sysctl_sched_latency = 100000000;
// Past that number slice_of stretches the period to this times the count: 8 tasks give 160 ms.
u32 sysctl_sched_min_granularity = 20000000;
u32 sysctl_sched_child_runs_first = 1;
u32 sched_migration_cost = 500000;
u32 sched_compat_yield = 0;
}

// Start-up values; writes to the live tunables do not change them.
static const u32 normalized_sysctl_sched_latency = 100000000;
static const u32 normalized_sysctl_sched_min_granularity = 20000000;
static const u32 normalized_sysctl_sched_wakeup_granularity = 5000000;


// Fills in lw's inverse when it is 0, so lw must be writable, and whoever changes a weight must
// zero its inverse.
extern "C" u32 weighted_delta(u32 delta, u32 weight, load_weight *lw) {
    return weighted_delta_inline(delta, weight, lw);
}

void charge_group_time(task_struct *p, u32 delta) {
    group_cputimer_add(&p->group_sig->cputimer, 0, 0, delta);
}

extern "C" void fair_update_current(cfs_rq *q) {
    rq *rq = container_of(q, struct rq, fair_q);
    lock_assert_held(&rq->lock);
    update_current(rq);
}

extern "C" u64 fair_slice(cfs_rq *q, fair_entity *se) { return slice_of(q, se, se->queued); }

// With HRTICK, the end of the task's slice is a high-resolution timer of
// its own instead of the next tick.
__attribute__((noinline)) void arm_slice_timer(rq *rq, task_struct *p) REQUIRES(rq->lock) {
    if (!hrtimer_hres_active() || rq->fair_q.nr_running <= 1)
        return;
    fair_entity *se = &p->se;
    // What is left of the slice: 20 ms less 5 ms run since the pick arms 15 ms.
    s64 delta = (s64)fair_slice(&rq->fair_q, se) - (s64)(se->sum_exec_runtime - se->sum_at_pick);
    if (delta < 0) {
        if (rq->curr == p)
            mark_resched(p);
        return;
    }
    // The pick arms the timer before p becomes rq->curr; at least 10 microseconds keep it from
    // expiring during the switch.
    if (rq->curr != p && delta < 10000)
        delta = 10000;
    hrtimer_start(&rq->slice_timer, ns_to_ktime(delta), HRTIMER_MODE_REL);
}

extern "C" void fair_place_entity(cfs_rq *q, fair_entity *se, int initial) {
    place_entity(q, se, initial);
}

static void fair_tick(rq *rq, task_struct *p, int queued) REQUIRES(rq->lock) {
    cfs_rq *q = &rq->fair_q;
    fair_entity *se = &p->se;
    update_current(rq);
    if (queued) {
        mark_resched(rq->curr);
        return;
    }
    // A lone task has nobody to yield to. With the feature off the slice is still checked.
    if (q->nr_running <= 1 && sched_feat(SF_WAKEUP_PREEMPT))
        return;
    u64 ideal = fair_slice(q, se);
    u32 ran = (u32)(se->sum_exec_runtime - se->sum_at_pick);
    // Two tasks of equal weight get 50 ms each out of 100; one that has run 60 ms is marked.
    if (ran > ideal) {
        mark_resched(rq->curr);
        // Otherwise a buddy mark could make the next pick choose the same task again.
        clear_buddies(q, se);
        return;
    }
    if (!sched_feat(SF_WAKEUP_PREEMPT) || ran < sysctl_sched_min_granularity)
        return;
    if (q->nr_running > 1 && q->leftmost) {
        // Positive when the running task is ahead of the leftmost one in virtual time; more than a
        // slice ahead ends its turn early.
        s64 d = time_diff(se->vruntime, entity_of(q->leftmost)->vruntime);
        if (d > (s64)ideal)
            mark_resched(rq->curr);
    }
}

static void fair_yield(rq *rq) REQUIRES(rq->lock) {
    cfs_rq *q = &rq->fair_q;
    task_struct *curr = rq->curr;
    fair_entity *se = &curr->se;
    if (q->nr_running == 1)
        return;
    clear_buddies(q, se);
    if (!sched_compat_yield && curr->policy != SCHED_BATCH) {
        // The charge reads rq->clock, so the clock is brought up to date first. The task keeps its
        // place by virtual time.
        update_rq_clock(rq);
        update_current(rq);
        return;
    }
    rb_tree_node *last = rb_last(&q->timeline);
    if (!last || time_diff(entity_of(last)->vruntime, se->vruntime) < 0)
        return;
    // One past the rightmost entity. The key can change in place because the running entity is
    // outside the tree; fair_put_previous inserts it by the new value.
    se->vruntime = entity_of(last)->vruntime + 1;
}

static void fair_fork_placement(task_struct *p) { fair_fork_placement_inline(p); }

static void fair_class_entered(rq *rq, task_struct *p, int running) REQUIRES(rq->lock) {
    if (running)
        mark_resched(rq->curr);
    else
        rq->curr->sched_ops->check_wakeup_preempt(rq, p, 0);
}

static void fair_priority_changed(rq *rq, task_struct *p, int old_prio, int running) REQUIRES(rq->lock) {
    if (running) {
        // A larger number is a lower priority, so only a drop calls for a new choice.
        if (p->prio > old_prio)
            mark_resched(rq->curr);
    } else {
        rq->curr->sched_ops->check_wakeup_preempt(rq, p, 0);
    }
}

static unsigned int fair_rr_interval(task_struct *p) {
    unsigned long flags;
    rq *rq = &runqueue;
    flags = rq_lock_task_irq(rq, p);
    unsigned int ticks = 0;
    // A total weight of 0 means an empty fair queue, which reports 0. Otherwise one tick is
    // 1000000 ns: a 100 ms slice gives 100.
    if (rq->fair_q.load.weight)
        ticks = (unsigned int)(fair_slice(&rq->fair_q, &p->se) / 1000000);
    rq_unlock_task(rq, flags);
    return ticks;
}

extern "C" const policy_class fair_policy_class = {
    .next_class = &idle_policy_class,
    .enqueue = fair_enqueue,
    .dequeue = fair_dequeue,
    .yield_current = fair_yield,
    .check_wakeup_preempt = fair_check_preempt,
    .pick_next = fair_pick_next,
    .put_previous = fair_put_previous,
    .set_current = fair_set_current,
    .tick = fair_tick,
    .fork_placement = fair_fork_placement,
    .class_left = nullptr,
    .class_entered = fair_class_entered,
    .priority_changed = fair_priority_changed,
    .rr_interval = fair_rr_interval,
};

extern "C" void sched_init_granularity(void) {
    sysctl_sched_latency = normalized_sysctl_sched_latency;
    fair_spread_limit = 3 * sysctl_sched_latency;
    sysctl_sched_min_granularity = normalized_sysctl_sched_min_granularity;
    sysctl_sched_wakeup_granularity = normalized_sysctl_sched_wakeup_granularity;
}

// Sets the latency or minimum granularity within the bounds of their
// sysctls and recomputes how many tasks fit in one latency period.
extern "C" int sched_latency_set(u32 *tunable, long value) {
    // The lower bound keeps the divisor below from being 0; the upper keeps 3 * latency, at most
    // 3000000000, within 32 bits.
    if (value < 100000 || value > 1000000000)
        return -EINVAL;
    *tunable = (u32)value;
    fair_spread_limit = 3 * sysctl_sched_latency;
    // Rounded up: 100 ms over 30 ms gives 4.
    fair_latency_nr = (sysctl_sched_latency + sysctl_sched_min_granularity - 1) /
                      sysctl_sched_min_granularity;
    return 0;
}

extern "C" int sched_latency_sysctl_handler(sysctl_table *table, int write, void *buffer,
                                            size_t *lenp, loff_t *ppos) {
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (ret || !write)
        return ret;
    u32 *tunable = (u32 *)table->data;
    // proc_dointvec_minmax has already stored the value; this call checks it and updates the
    // figures derived from it.
    return sched_latency_set(tunable, (long)*tunable);
}
