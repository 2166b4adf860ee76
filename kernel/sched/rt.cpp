// The real-time scheduling class: FIFO and round-robin tasks (and tasks
// boosted below priority 100) in one list per priority, and the global
// budget that throttles the class once it has used its share of a period.
#include "rt_internal.h"

#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/mutex.h>
#include <xumel/sysctl.h>
#include <xumel/sched_clock.h>
#include <xumel/sched_signal.h>

// Ticks, not time: rt_tick counts slice_left down by one a tick and reloads it from here, for
// SCHED_RR tasks only.
#define RR_TIMESLICE 100 // ticks

extern "C" {
u32 sysctl_sched_rt_period = 1000000; // us
int sysctl_sched_rt_runtime = 950000; // us; negative: unlimited
rt_bandwidth_rec global_rt_budget;
}

static u64 rt_runtime_ns() {
    // Widened before the multiplication: 5000000 us gives 5000000000 ns, which does not fit in 32
    // bits. A negative setting becomes the all-ones value that the charge, the refill and the
    // enqueue test for.
    return sysctl_sched_rt_runtime < 0 ? RUNTIME_INF : (u64)sysctl_sched_rt_runtime * 1000;
}

void rt_charge_group_time(task_struct *p, u32 delta_hi, u32 delta_lo) {
    group_cputimer_add(&p->group_sig->cputimer, 0, 0, (u64)delta_hi << 32 | delta_lo);
}

extern "C" void rt_budget_init(void) {
    rt_bandwidth_rec *b = &global_rt_budget;
    __spin_lock_init(&b->rt_runtime_lock, "&rt_b->rt_runtime_lock");
    b->period = (u64)sysctl_sched_rt_period * 1000;
    b->runtime = rt_runtime_ns();
    hrtimer_init(&b->period_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    b->period_timer.function = rt_period_timer_fire;
    b->period_timer.irqsafe = 1;
}

extern "C" void rt_rq_init(rt_rq *q) {
    for (list_head &l : q->prio_lists)
        INIT_LIST_HEAD(&l);
    for (u32 &w : q->prio_bitmap)
        w = 0;
    // Bit 100 is bit 4 of word 3. With no task queued the bitmap search stops there and returns
    // 100, which the pick's bound test traps instead of indexing past the lists.
    q->prio_bitmap[MAX_RT_PRIO / 32] |= 1u << (MAX_RT_PRIO % 32); // delimiter
    q->rt_nr_running = 0;
    q->rt_throttled = 0;
    q->rt_time = 0;
    __spin_lock_init(&q->rt_runtime_lock, "&rt_rq->rt_runtime_lock");
    // Copied, not shared: rt_budget_init has to run first, or the queue starts with a runtime of
    // 0.
    q->rt_runtime = global_rt_budget.runtime;
}

extern "C" void rt_unlink_entity(rt_entity *ent) { rt_unlink_core(&runqueue.rt_q, ent); }

// Starts the period timer, which does not run: its expiry moves forward by
// whole periods past now.
extern "C" void rt_period_timer_arm(rq *rq) REQUIRES(rq->lock) {
    rt_bandwidth_rec *b = &global_rt_budget;
    hrtimer *t = &b->period_timer;
    spin_guard g(&b->rt_runtime_lock);
    // Repeated until the timer counts as active. The expiry is recomputed from the present time on
    // each pass, and the start is given the soft expiry and its distance to the hard one, so the
    // slack is kept.
    while (!hrtimer_active(t)) {
        hrtimer_forward(t, t->base->get_time(), ns_to_ktime(b->period));
        hrtimer_start_range_ns(t, t->soft_expires,
                               (unsigned long)ktime_to_ns(ktime_sub(t->expires, t->soft_expires)),
                               HRTIMER_MODE_ABS);
    }
}

static void rt_enqueue(rq *rq, task_struct *p, int wakeup, int head) REQUIRES(rq->lock) {
    rt_enqueue_core(rq, p, wakeup, head);
}

extern "C" void rt_update_current(rq *rq) REQUIRES(rq->lock) { rt_charge_core(rq); }

static void rt_dequeue(rq *rq, task_struct *p, int sleep) REQUIRES(rq->lock) {
    rt_dequeue_core(rq, p);
}

static task_struct *rt_pick_next(rq *rq) REQUIRES(rq->lock) { return rt_pick_next_core(rq); }

static void rt_put_previous(rq *rq, task_struct *p) REQUIRES(rq->lock) {
    rt_put_previous_core(rq, p);
}

// The next charge counts from this stamp. rt_put_previous_core leaves 0 there, from which the
// whole clock value would be charged.
static void rt_set_current(rq *rq) REQUIRES(rq->lock) { rq->curr->se.exec_start = rq->clock; }

// The entity must be on its list already: neither the count nor the priority's bit is touched, as
// the list is empty only between these two steps, under the lock.
static void rt_requeue_tail(rq *rq, rt_entity *ent) REQUIRES(rq->lock) {
    list_del(&ent->prio_link);
    list_add_tail(&ent->prio_link, &rq->rt_q.prio_lists[task_of_rt(ent)->prio]);
}

static void rt_tick(rq *rq, task_struct *p, int queued) REQUIRES(rq->lock) {
    // Charged first, so that sum_exec_runtime is up to date when it is copied into the expiry
    // below.
    rt_update_current(rq);
    // The real-time CPU-time limit: the CPU-timer check enforces it once
    // the scheduler expiry is due.
    if (p->group_sig) {
        unsigned long soft = task_rlimit(p, RLIMIT_RTTIME);
        if (soft != RLIM_INFINITY) {
            unsigned long hard = p->group_sig->rlim[RLIMIT_RTTIME].rlim_max;
            unsigned long lim = soft < hard ? soft : hard;
            // The count restarts at a wake-up's enqueue, so it measures ticks run without
            // sleeping. Past the lower of the two limits, an expiry equal to the run time so far
            // is due at once.
            if (++p->rt_ent.rt_ticks > rttime_limit_ticks(lim))
                p->cpu_expiry[CPUCLOCK_SCHED] = p->se.sum_exec_runtime;
        }
    }
    if (p->policy != SCHED_RR)
        return;
    if (--p->rt_ent.slice_left)
        return;
    p->rt_ent.slice_left = RR_TIMESLICE;
    rt_entity *ent = &p->rt_ent;
    // Alone on its list, an entity has the list head on both sides, so prev equals next and the
    // task runs on with a fresh slice. With a second task queued they differ.
    if (ent->prio_link.prev != ent->prio_link.next) {
        rt_requeue_tail(rq, ent);
        set_tsk_need_resched(p);
    }
}

static void rt_yield(rq *rq) REQUIRES(rq->lock) {
    rt_entity *ent = &rq->curr->rt_ent;
    // An unlinked entity is left alone: requeueing it would put it on a list without its count or
    // bitmap bit.
    if (rt_entity_linked(ent))
        rt_requeue_tail(rq, ent);
}

static void rt_check_preempt(rq *rq, task_struct *p, int wake_flags) REQUIRES(rq->lock) {
    rt_check_preempt_core(rq, p);
}

static void rt_class_entered(rq *rq, task_struct *p, int running) REQUIRES(rq->lock) {
    if (!running && p->prio < rq->curr->prio)
        mark_resched(rq->curr);
}

static void rt_priority_changed(rq *rq, task_struct *p, int old_prio, int running) REQUIRES(rq->lock) {
    if (running) {
        // A larger number is less urgent: a running task going from 10 to 20 may now have a more
        // urgent one waiting, so the scheduler is asked to pick again. Going from 20 to 10 needs
        // nothing.
        if (p->prio > old_prio)
            mark_resched(p);
    } else if (p->prio < rq->curr->prio) {
        mark_resched(rq->curr);
    }
}

static unsigned int rt_rr_interval(task_struct *p) {
    return p->policy == SCHED_RR ? RR_TIMESLICE : 0;
}

extern "C" const policy_class rt_policy_class = {
    .next_class = &fair_policy_class,
    .enqueue = rt_enqueue,
    .dequeue = rt_dequeue,
    .yield_current = rt_yield,
    .check_wakeup_preempt = rt_check_preempt,
    .pick_next = rt_pick_next,
    .put_previous = rt_put_previous,
    .set_current = rt_set_current,
    .tick = rt_tick,
    .fork_placement = nullptr,
    .class_left = nullptr,
    .class_entered = rt_class_entered,
    .priority_changed = rt_priority_changed,
    .rr_interval = rt_rr_interval,
};

// One refill of overrun periods: 1 when the class is idle and the timer
// may stop.
static int rt_period_refill(u64 overrun) {
    rt_bandwidth_rec *b = &global_rt_budget;
    // With no limit there is nothing to refill, so the timer may stop; the enqueue arms it again
    // once a limit is set.
    if (!rt_bandwidth_enabled() || b->runtime == RUNTIME_INF)
        return 1;
    rq *rq = &runqueue;
    rt_rq *q = &rq->rt_q;
    int idle, wake = 0;
    spin_guard g(&rq->lock);
    if (q->rt_time) {
        spin_guard rg(&q->rt_runtime_lock);
        u64 refill = overrun * q->rt_runtime;
        // Clamped at zero, as the time is unsigned. With a runtime of 950 ms, 960 ms used leaves
        // 10 ms after one period, carried into the next, and 0 after two.
        q->rt_time -= q->rt_time < refill ? q->rt_time : refill;
        if (q->rt_throttled && q->rt_time < q->rt_runtime) {
            q->rt_throttled = 0;
            wake = 1;
        }
        // Throttled tasks still count in rt_nr_running, so the timer keeps running until a refill
        // releases them.
        idle = !(q->rt_time || q->rt_nr_running);
    } else {
        idle = !q->rt_nr_running;
    }
    // While throttled the class offered no task to the pick, so whatever runs now must be made to
    // reschedule for the queued ones to get in.
    if (wake && q->rt_nr_running)
        mark_resched(rq->curr);
    return idle;
}

// In the timer interrupt: refills for every period that passed; the timer
// stops once the class is idle.
extern "C" hrtimer_restart rt_period_timer_fire(hrtimer *t) {
    int idle = 0;
    for (;;) {
        u64 overrun = hrtimer_forward(t, t->base->get_time(), ns_to_ktime(global_rt_budget.period));
        // Zero means the expiry already lies in the future. The loop goes round again because
        // another period may end during a refill; the last refill decides whether the timer stops.
        if (!overrun)
            break;
        idle = rt_period_refill(overrun);
    }
    return idle ? HRTIMER_NORESTART : HRTIMER_RESTART;
}

// The body of the "sched_rt_period_us" / "sched_rt_runtime_us" handler.
extern "C" int rt_bandwidth_set(u32 period_us, int runtime_us) {
    if (period_us == 0)
        return -EINVAL;
    // Zero is refused, but a negative runtime passes as unlimited. One not below the period is
    // accepted too, and rt_charge_core then never sets the throttle.
    if (runtime_us == 0)
        return -EBUSY;
    // Stored before the budget is updated, since rt_runtime_ns reads the runtime back from the
    // sysctl variable.
    sysctl_sched_rt_period = period_us;
    sysctl_sched_rt_runtime = runtime_us;
    rt_bandwidth_rec *b = &global_rt_budget;
    irq_spin_guard g(&b->rt_runtime_lock);
    {
        // The charge and the refill read the queue's copy under this lock, which nests inside the
        // budget's. The budget's own copy serves the tests for whether the timer is needed.
        spin_guard qg(&runqueue.rt_q.rt_runtime_lock);
        runqueue.rt_q.rt_runtime = rt_runtime_ns();
    }
    b->runtime = rt_runtime_ns();
    b->period = (u64)period_us * 1000;
    return 0;
}

extern "C" int rt_bandwidth_sysctl_handler(sysctl_table *table, int write, void *buffer,
                                           size_t *lenp, loff_t *ppos) {
    static DEFINE_MUTEX(rt_sysctl_mutex);
    mutex_guard g(&rt_sysctl_mutex);
    // Saved before proc_dointvec, which writes the new value straight into the variable; the mutex
    // keeps another writer from changing either between the save and a restore.
    u32 old_period = sysctl_sched_rt_period;
    int old_runtime = sysctl_sched_rt_runtime;
    int ret = proc_dointvec(table, write, buffer, lenp, ppos);
    if (ret || !write)
        return ret;
    ret = rt_bandwidth_set(sysctl_sched_rt_period, sysctl_sched_rt_runtime);
    if (ret) {
        // rt_bandwidth_set rejects values before it touches the budget or the queue, so putting
        // the two variables back undoes everything.
        sysctl_sched_rt_period = old_period;
        sysctl_sched_rt_runtime = old_runtime;
    }
    return ret;
}
