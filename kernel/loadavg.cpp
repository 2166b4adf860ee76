// The runqueue's decaying load figures, the sampled count of active tasks
// and the 1, 5 and 15 minute load averages (fixed point, 11 fraction
// bits), with the small runqueue count queries.
#include "sched/sched_internal.h"

#include <xumel/jiffies.h>
#include "kernel_internal.h"

#define LOAD_FREQ 5001 // ticks between samples
#define LOAD_SLACK 10

static const unsigned long load_decay[3] = { 1884, 2014, 2037 };

extern "C" {
unsigned long avenrun[3];
long load_active_total;
unsigned long load_avg_due;
}

extern "C" void loadavg_init(void) { load_avg_due = jiffies + LOAD_FREQ; }

extern "C" void load_active_sample(rq *rq) REQUIRES(rq->lock) {
    long active = (long)(rq->nr_running + rq->nr_uninterruptible);
    if (active != rq->load_active_seen) {
        __atomic_fetch_add(&load_active_total, active - rq->load_active_seen, __ATOMIC_RELAXED);
        rq->load_active_seen = active;
    }
}

// Per tick, with the runqueue lock held.
extern "C" void load_tick_update(rq *rq) REQUIRES(rq->lock) {
    rq->nr_load_updates++;
    unsigned long w = rq->load.weight;
    for (int i = 0; i < 5; i++) {
        unsigned long scale = 1UL << i, old = rq->cpu_load[i], cur = w;
        if (cur > old)
            cur += scale - 1; // a steady load is reached exactly
        rq->cpu_load[i] = (old * (scale - 1) + cur) >> i;
    }
    if ((long)(jiffies - rq->load_sample_due) >= 0) {
        rq->load_sample_due += LOAD_FREQ;
        load_active_sample(rq);
    }
}

extern "C" void avenrun_update(void) {
    if ((long)(jiffies - (load_avg_due + LOAD_SLACK)) < 0)
        return;
    long n = __atomic_load_n(&load_active_total, __ATOMIC_RELAXED);
    unsigned long a = n > 0 ? (unsigned long)n * FIXED_1 : 0;
    load_avg_due += LOAD_FREQ;
    for (int i = 0; i < 3; i++)
        avenrun[i] = (avenrun[i] * load_decay[i] + a * (FIXED_1 - load_decay[i])) >> FSHIFT;
}

extern "C" void avenrun_copy(unsigned long *loads, unsigned long offset, int shift) {
    for (int i = 0; i < 3; i++)
        loads[i] = (avenrun[i] + offset) << shift;
}

// Read without the lock: a sample for reports.
extern "C" unsigned long sched_nr_running(void) {
    return __atomic_load_n(&runqueue.nr_running, __ATOMIC_RELAXED);
}
extern "C" void sched_cpu_time_totals(u64 out[9]) {
    // The tick updates them with interrupts off.
    unsigned long flags;
    local_irq_save(flags);
    const cpu_time_stat &c = cpu_times;
    u64 t[9] = { c.user, c.nice, c.system, c.idle, c.iowait, c.irq, c.softirq, c.steal, c.guest };
    local_irq_restore(flags);
    for (int i = 0; i < 9; i++)
        out[i] = t[i];
}
extern "C" u64 sched_nr_switches_total(void) { return runqueue.nr_switches; }
extern "C" unsigned long sched_nr_iowait(void) {
    int n = __atomic_load_n(&runqueue.nr_io_waiting.counter, __ATOMIC_RELAXED);
    return n < 0 ? 0 : (unsigned long)n;
}
