// The scheduler core's enqueue and wake-up preemption check, in line in the
// core's wake-ups and in the fork's first enqueue of a new task.
#pragma once

#include "fair_internal.h"
#include "rt_internal.h"
#include "stats_internal.h"

#include <asm/keeping_call.h>
#include <xumel/bug.h>

// state: the task's run state, read once by the caller under the lock.
static bool contributes_to_load(long state, const task_struct *p) {
    return (state & RS_UNINTERRUPTIBLE) && !(p->task_flags & PF_FREEZING);
}

// The class calls of the switch and the wake-up: a fair task's go straight
// to the fair class's inline operations, a real-time task's to the
// real-time class's.
// feat: the feature word, read once by the switch and the wake-up; now:
// the runqueue clock, read once likewise; fair: whether the task's class
// is the fair one, and queued its queued mark, as the caller read them
// (the counts' stores in between may alias them).
__attribute__((always_inline)) static inline void class_enqueue(rq *rq, task_struct *p,
                                                                 int wakeup, int head, u32 feat,
                                                                 u64 now, bool fair, bool queued,
                                                                 u64 *placed = nullptr,
                                                                 bool fresh = false)
    REQUIRES(rq->lock) {
    if (fair) {
        fair_enqueue(rq, p, wakeup, head, feat, now, queued, placed, fresh); // marks the task queued itself
        return;
    }
    if (p->sched_ops == &rt_policy_class)
        rt_enqueue_core(rq, p, wakeup, head);
    else if (p->sched_ops->enqueue)
        keeping_call(p->sched_ops->enqueue, rq, p, wakeup, head); // no class of ours
    p->se.queued = 1;
}

// The wake-up preemption check of a running task not in the fair class:
// the real-time and idle classes' in line, so that a wake-up makes no call
// of its own and keeps no return address.
__attribute__((always_inline)) static inline void check_preempt_other(rq *rq,
                                                                       const policy_class *cc,
                                                                       task_struct *p,
                                                                       int wake_flags)
    REQUIRES(rq->lock) {
    if (cc == &rt_policy_class)
        rt_check_preempt_core(rq, p);
    else if (cc == &idle_policy_class)
        mark_resched_inline(rq->idle_thread, rq); // the idle class's check
    else
        keeping_call(cc->check_wakeup_preempt, rq, p, wake_flags);
}

// A wake-up's preemption check through the running task's class; fair:
// the fair class's address as the caller holds it; charged: a fair
// enqueue charged the running fair task already.
__attribute__((always_inline)) static inline void wake_preempt_check(rq *rq, const policy_class *fair,
                                                                      task_struct *p, int wake_flags,
                                                                      bool charged, u32 feat,
                                                                      const u64 *pv = nullptr,
                                                                      bool fresh = false)
    REQUIRES(rq->lock) {
    // The running task is the current one: curr changes only inside the
    // switch, under the lock.
    const policy_class *cc = current->sched_ops;
    if (cc == fair)
        fair_check_preempt_core(rq, p, wake_flags, charged, feat, pv, fresh);
    else
        check_preempt_other(rq, cc, p, wake_flags);
}

__attribute__((always_inline)) static inline void enqueue_task(rq *rq, task_struct *p, int wakeup,
                                                                int head, u32 feat, u64 now,
                                                                bool fair, bool queued,
                                                                u64 *placed = nullptr,
                                                                bool fresh = false) REQUIRES(rq->lock) {
    if (wakeup)
        p->se.sum_at_enqueue = p->se.sum_exec_runtime;
    // A new task's first enqueue: the fork cleared its queued time.
    if (fresh)
        p->sched_info.queued_at = now;
    else
        sched_info_queued(rq, p, now);
    class_enqueue(rq, p, wakeup, head, feat, now, fair, queued, placed, fresh);
}

__attribute__((always_inline)) static inline void activate_task(rq *rq, task_struct *p, int wakeup,
                                                                 int head, u32 feat, u64 now, long state,
                                                                 bool fair, bool queued,
                                                                 u64 *placed = nullptr,
                                                                 bool fresh = false) REQUIRES(rq->lock) {
    if (contributes_to_load(state, p))
        rq->nr_uninterruptible--;
    enqueue_task(rq, p, wakeup, head, feat, now, fair, queued, placed, fresh);
    rq->nr_running++;
}

// A new task's first enqueue, the class calls inline as the wake-up has
// them; in line in the fork, the exported name calls the same body.
static __always_inline void sched_wake_new_task_inline(task_struct *p,
                                                       unsigned long clone_flags) {
    rq *rq = &runqueue;
    asm("" : "+r"(rq)); // kept in a register, not rebuilt at each use
    unsigned long flags = rq_spin_lock_irqsave(rq);
    BUG_ON(p->run_state != RS_WAKING);
    p->run_state = RS_RUNNING;
    u32 feat = rq->sched_features;
    u64 now = update_rq_clock(rq);
    const policy_class *fair = rq->fair_class; // for the two class tests
    auto preempt_check = [&](bool charged) __attribute__((always_inline)) NO_THREAD_SAFETY_ANALYSIS {
        wake_preempt_check(rq, fair, p, WAKE_FORK, charged, feat, nullptr, true);
    };
    // Not queued: no wake-up touches a task being woken until this enqueue.
    // Each road goes on to its own preemption check.
    if (p->sched_ops == fair) {
        activate_task(rq, p, 0, 0, feat, now, RS_RUNNING, true, false, nullptr, true);
        preempt_check(true);
    } else {
        activate_task(rq, p, 0, 0, feat, now, RS_RUNNING, false, false, nullptr, true);
        preempt_check(false);
    }
    rq_spin_unlock_irqrestore(rq, flags);
}

