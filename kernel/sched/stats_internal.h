// Run-delay statistics, kept by the scheduler core with the runqueue lock
// held: how long tasks wait runnable, per task and for the runqueue.
#pragma once

#include "sched_internal.h"

static inline u64 sched_info_wait_end(sched_delay_info *si, u64 now) {
    u64 delta = si->queued_at ? now - si->queued_at : 0;
    si->queued_at = 0;
    si->delay_total += delta;
    return delta;
}

// now: the runqueue clock.
static inline void sched_info_queued(rq *rq, task_struct *p, u64 now) REQUIRES(rq->lock) {
    if (!p->sched_info.queued_at)
        p->sched_info.queued_at = now;
}

// A task that was not waiting (the running one going to sleep) adds nothing.
static inline void sched_info_dequeued(rq *rq, task_struct *p, u64 now) REQUIRES(rq->lock) {
    if (p->sched_info.queued_at)
        rq->rq_delay.delay_total += sched_info_wait_end(&p->sched_info, now);
}

// A preempted task still runnable starts a new wait at the switch.
// prev_state: prev's run state as the switch read it; now: the runqueue
// clock.
static inline void sched_info_switch(rq *rq, task_struct *prev, task_struct *next,
                                     long prev_state, u64 now) REQUIRES(rq->lock) {
    // The incoming task first: the two are different tasks and their
    // steps touch different fields, and so the outgoing one's runnable
    // test ends the steps with no join after it.
    task_struct *idle = rq->idle_thread;
    if (next != idle) {
        sched_delay_info *si = &next->sched_info;
        // A task that was not waiting adds nothing: its zero is not
        // selected into the sums.
        if (u64 q = si->queued_at) {
            u64 delta = now - q;
            si->queued_at = 0;
            si->delay_total += delta;
            rq->rq_delay.delay_total += delta;
        }
        si->arrived_at = now;
        si->run_count++;
        rq->rq_delay.run_count++;
    }
    if (prev != idle) {
        rq->rq_run_time += now - prev->sched_info.arrived_at;
        if (prev_state == RS_RUNNING && !prev->sched_info.queued_at)
            prev->sched_info.queued_at = now;
    }
}
