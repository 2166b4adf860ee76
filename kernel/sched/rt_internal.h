// The real-time class's operations on the switch and wake-up paths,
// inline: the class table (kernel/sched/rt.cpp) points at them and the
// scheduler core (kernel/sched/core.cpp) calls them directly when the task
// is a real-time one.
#pragma once

#include "sched_internal.h"

#include <asm/keeping_call.h>
#include <xumel/posix-timers.h>
#include <xumel/sched_signal.h>

// The period timer started, out of line: once it runs, the enqueue only
// tests it.
extern "C" void rt_period_timer_arm(rq *rq) REQUIRES(rq->lock);

static inline bool rt_bandwidth_enabled() { return sysctl_sched_rt_runtime >= 0; }

// BUG_ON's tests here as one compare-and-trap each, where BUG_ON makes the
// condition's value first: trap when v is above bound (unsigned), when v is
// zero, when a equals b. Each is a fatal entry of the BUG table as BUG_ON's.
#define RT_BUG_IF_ABOVE(v, bound) \
    asm volatile("1:\ttwi 1,%1,%2\n" __BUG_TABLE_ENTRY ::"i"(0), "r"(v), "i"(bound))
#define RT_BUG_IF_ZERO(v) asm volatile("1:\ttwi 4,%1,0\n" __BUG_TABLE_ENTRY ::"i"(0), "r"(v))
#define RT_BUG_IF_EQUAL(a, b) \
    asm volatile("1:\ttw 4,%1,%2\n" __BUG_TABLE_ENTRY ::"i"(0), "r"(a), "r"(b))

static inline bool rt_entity_linked(const rt_entity *ent) {
    return ent->prio_link.next != &ent->prio_link;
}

static inline void rt_bitmap_set(rt_rq *q, unsigned prio) {
    q->prio_bitmap[prio / 32] |= 1u << (prio % 32);
}

// Off its priority's list, if on one; the bit goes with the list's last.
__attribute__((always_inline)) static inline void rt_unlink_core(rt_rq *q, rt_entity *ent) {
    if (!rt_entity_linked(ent))
        return;
    unsigned prio = (unsigned)task_of_rt(ent)->prio; // a negative one fails the test too
    list_del_init(&ent->prio_link);
    RT_BUG_IF_ABOVE(prio, MAX_RT_PRIO - 1);
    if (list_empty(&q->prio_lists[prio]))
        q->prio_bitmap[prio / 32] &= ~(1u << (prio % 32));
    unsigned long n = q->rt_nr_running;
    RT_BUG_IF_ZERO(n);
    q->rt_nr_running = n - 1;
}

// The group's CPU-time charge of the real-time class (rt.cpp), the delta
// in two words: reached by a keeping call.
void rt_charge_group_time(task_struct *p, u32 delta_hi, u32 delta_lo);

// The running task's charge: its run time, and the class's budget under
// its lock, throttled once spent.
__attribute__((always_inline)) static inline void rt_charge_core(rq *rq) REQUIRES(rq->lock) {
    task_struct *curr = rq->curr;
    if (curr->policy != SCHED_FIFO && curr->policy != SCHED_RR)
        return; // a boosted normal task is not charged
    fair_entity *se = &curr->se;
    u64 now = rq->clock;
    s64 d = time_diff(now, se->exec_start);
    u64 delta = d < 0 ? 0 : (u64)d;
    if (delta > se->exec_max)
        se->exec_max = delta;
    se->sum_exec_runtime += delta;
    se->exec_start = now;
    if (curr->group_sig)
        keeping_call(rt_charge_group_time, curr, (u32)(delta >> 32), (u32)delta);
    if (!rt_bandwidth_enabled())
        return;
    rt_rq *q = &rq->rt_q;
    if (q->rt_runtime == RUNTIME_INF)
        return;
    spin_guard g(&q->rt_runtime_lock);
    q->rt_time += delta;
    if (q->rt_throttled) {
        keeping_call(mark_resched, curr);
    } else if (q->rt_runtime < global_rt_budget.period) {
        // Tested apart (the empty statement keeps the compiler from
        // joining them): the two 64-bit compares joined hold more
        // condition fields than the volatile ones, and the switch would
        // save CR.
        asm volatile("");
        if (q->rt_time > q->rt_runtime) {
            q->rt_throttled = 1;
            keeping_call(mark_resched, curr);
        }
    }
}

static inline int rt_first_prio_inline(const rt_rq *q) {
    for (int w = 0; w < 4; w++)
        if (q->prio_bitmap[w])
            return w * 32 + __builtin_ctz(q->prio_bitmap[w]);
    return 128;
}

__attribute__((always_inline)) static inline void rt_enqueue_core(rq *rq, task_struct *p, int wakeup,
                                                                   int head) REQUIRES(rq->lock) {
    rt_entity *ent = &p->rt_ent;
    rt_rq *q = &rq->rt_q;
    if (wakeup)
        ent->rt_ticks = 0;
    if (unlikely(rt_entity_linked(ent)))
        rt_unlink_core(q, ent);
    unsigned prio = (unsigned)p->prio; // a negative one fails the test too
    RT_BUG_IF_ABOVE(prio, MAX_RT_PRIO - 1);
    if (head)
        list_add(&ent->prio_link, &q->prio_lists[prio]);
    else
        list_add_tail(&ent->prio_link, &q->prio_lists[prio]);
    rt_bitmap_set(q, prio);
    q->rt_nr_running++;
    // The timer's state first: once it runs, that test is the only one.
    rt_bandwidth_rec *b = &global_rt_budget;
    if (unlikely(!hrtimer_active(&b->period_timer) && rt_bandwidth_enabled() &&
                 b->runtime != RUNTIME_INF))
        keeping_call(rt_period_timer_arm, rq);
}

// The class's wake-up preemption check: a woken task of a more urgent
// priority preempts.
static inline void rt_check_preempt_core(rq *rq, task_struct *p) REQUIRES(rq->lock) {
    if (p->prio < rq->curr->prio)
        mark_resched_inline(rq->curr, rq);
}

// A sleeper's dequeue: charged, then unlinked.
__attribute__((always_inline)) static inline void rt_dequeue_core(rq *rq, task_struct *p)
    REQUIRES(rq->lock) {
    rt_charge_core(rq);
    rt_unlink_core(&rq->rt_q, &p->rt_ent);
}

__attribute__((always_inline)) static inline task_struct *rt_pick_next_core(rq *rq)
    REQUIRES(rq->lock) {
    rt_rq *q = &rq->rt_q;
    if (!q->rt_nr_running || q->rt_throttled)
        return nullptr;
    int idx = rt_first_prio_inline(q);
    RT_BUG_IF_ABOVE(idx, MAX_RT_PRIO - 1);
    list_head *l = &q->prio_lists[idx];
    list_head *first = l->next;
    RT_BUG_IF_EQUAL(first, l);
    task_struct *p = task_of_rt(list_entry(first, rt_entity, prio_link));
    p->se.exec_start = rq->clock;
    return p;
}

__attribute__((always_inline)) static inline void rt_put_previous_core(rq *rq, task_struct *p)
    REQUIRES(rq->lock) {
    // A task charged at this clock already, as a sleeper's dequeue has just
    // done, has nothing more to charge: the charge again would add nothing
    // and repeat the throttle's steps the first one took.
    if (p->se.exec_start != rq->clock)
        rt_update_current(rq);
    p->se.exec_start = 0;
}
