// The timer fields of a new task's and a new group's records, set up in
// line at fork.
#pragma once

#include <xumel/posix-timers.h>
#include <xumel/resource.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include "tick_internal.h"
#include "../hrtimer_internal.h"

static inline void task_cpu_timers_init(task_struct *t) {
    for (int w = 0; w < CPUCLOCK_MAX; w++) {
        INIT_LIST_HEAD(&t->cpu_timer_lists[w]);
        t->cpu_expiry[w] = 0;
    }
}

// The record comes zeroed (fork allocates it so): the interval timers, the
// real-time timer's fields, the group's CPU totals and expiries start as
// they are.
static inline void group_timers_init(thread_group_signal *sig) {
    hrtimer_init_fields(&sig->real_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL); // hrtimer_init_zeroed's steps
    sig->real_timer.function = itimer_real_expired;
    INIT_LIST_HEAD(&sig->posix_timers);
    spin_lock_init(&sig->cputimer.lock);
    for (int w = 0; w < CPUCLOCK_MAX; w++)
        INIT_LIST_HEAD(&sig->cpu_timer_lists[w]);
    unsigned long lim = sig->rlim[RLIMIT_CPU].rlim_cur;
    if (lim != RLIM_INFINITY)
        sig->cpu_expiry[CPUCLOCK_PROF] = (u64)lim * 1000;
}
