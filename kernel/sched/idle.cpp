// The idle scheduling class, whose only task is the idle task, and the
// CPU-time accounting of the tick: task times, the processor time buckets
// and the scaled user and system times.
#include "sched_internal.h"

#include <xumel/irqflags.h>
#include <xumel/kernel.h>
#include <xumel/printk.h>
#include <xumel/sched_signal.h>

cpu_time_stat cpu_times;

static task_struct *idle_pick_next(rq *rq) REQUIRES(rq->lock) {
    rq->sched_goidle++;
    load_active_sample(rq);
    return rq->idle_thread;
}

static void idle_check_preempt(rq *rq, task_struct *p, int wake_flags) REQUIRES(rq->lock) {
    mark_resched(rq->idle_thread);
}

// The idle task must never sleep.
static void idle_dequeue(rq *rq, task_struct *p, int sleep) REQUIRES(rq->lock) {
    spin_unlock_irq(&rq->lock);
    printk(KERN_ERR "bad: scheduling from the idle thread!\n");
    dump_stack();
    spin_lock_irq(&rq->lock);
}

static void idle_put_previous(rq *rq, task_struct *p) REQUIRES(rq->lock) {}
static void idle_set_current(rq *rq) REQUIRES(rq->lock) {}
static void idle_tick(rq *rq, task_struct *p, int queued) REQUIRES(rq->lock) {}

static void idle_class_entered(rq *rq, task_struct *p, int running) REQUIRES(rq->lock) {
    if (running)
        mark_resched(rq->curr);
    else
        rq->curr->sched_ops->check_wakeup_preempt(rq, p, 0);
}

static void idle_priority_changed(rq *rq, task_struct *p, int old_prio, int running) REQUIRES(rq->lock) {
    if (running) {
        if (p->prio > old_prio)
            mark_resched(rq->curr);
    } else {
        rq->curr->sched_ops->check_wakeup_preempt(rq, p, 0);
    }
}

static unsigned int idle_rr_interval(task_struct *p) { return 0; }

extern "C" const policy_class idle_policy_class = {
    .next_class = nullptr,
    .enqueue = nullptr,
    .dequeue = idle_dequeue,
    .yield_current = nullptr,
    .check_wakeup_preempt = idle_check_preempt,
    .pick_next = idle_pick_next,
    .put_previous = idle_put_previous,
    .set_current = idle_set_current,
    .tick = idle_tick,
    .fork_placement = nullptr,
    .class_left = nullptr,
    .class_entered = idle_class_entered,
    .priority_changed = idle_priority_changed,
    .rr_interval = idle_rr_interval,
};

static void group_add_user(task_struct *p, u64 t) {
    if (p->group_sig)
        group_cputimer_add(&p->group_sig->cputimer, t, 0, 0);
}
static void group_add_system(task_struct *p, u64 t) {
    if (p->group_sig)
        group_cputimer_add(&p->group_sig->cputimer, 0, t, 0);
}

extern "C" void charge_user_time(task_struct *p, u64 t, u64 s) {
    p->user_time += t;
    p->user_time_scaled += s;
    group_add_user(p, t);
    if (task_nice(p) > 0)
        cpu_times.nice += t;
    else
        cpu_times.user += t;
}

extern "C" void charge_system_time(task_struct *p, u32 offset, u64 t, u64 s) {
    u32 pc = task_preempt_count(p);
    if ((p->task_flags & PF_VCPU) && (pc & PC_IRQ_MASK) == offset) {
        p->user_time += t;
        p->user_time_scaled += s;
        group_add_user(p, t);
        p->guest_time += t;
        cpu_times.user += t;
        cpu_times.guest += t;
        return;
    }
    p->sys_time += t;
    p->sys_time_scaled += s;
    group_add_system(p, t);
    if ((pc & PC_HARDIRQ_MASK) != offset || (p->aux_flags & AUX_IRQ_THREAD))
        cpu_times.irq += t;
    else if ((pc & PC_SOFTIRQ_MASK) || (p->aux_flags & AUX_SOFTIRQ_THREAD))
        cpu_times.softirq += t;
    else
        cpu_times.system += t;
}

extern "C" void sched_account_tick(task_struct *p, int user) {
    if (user) {
        charge_user_time(p, 1, 1);
    } else if (p != runqueue.idle_thread || (task_preempt_count(p) & PC_IRQ_MASK) != PC_HARDIRQ_UNIT) {
        charge_system_time(p, PC_HARDIRQ_UNIT, 1, 1);
    } else if (runqueue.nr_io_waiting.counter > 0) {
        cpu_times.iowait++;
    } else {
        cpu_times.idle++;
    }
}

extern "C" u64 task_guest_time(const task_struct *p) { return p->guest_time; }

extern "C" u64 task_scaled_utime(task_struct *p) {
    u64 rtime = p->se.sum_exec_runtime / 1000000;
    u64 total = p->user_time + p->sys_time;
    u64 utime = total ? rtime * p->user_time / total : rtime;
    if (utime > p->prev_user_time)
        p->prev_user_time = utime;
    return p->prev_user_time;
}

extern "C" u64 task_scaled_stime(task_struct *p) {
    u64 rtime = p->se.sum_exec_runtime / 1000000;
    u64 s = rtime - task_scaled_utime(p);
    if (s > p->prev_sys_time)
        p->prev_sys_time = s;
    return p->prev_sys_time;
}

// The group's user and system ticks, live and reaped threads, scaled so
// that their sum is the run time; under the group's signal lock.
extern "C" void thread_group_scaled_times(task_struct *p, u64 *ut, u64 *st) {
    thread_group_signal *sig = p->group_sig;
    u64 u = sig->utime, s = sig->stime;
    u64 rtime_ns = 0;
    task_struct *t = p;
    do {
        u += t->user_time;
        s += t->sys_time;
        rtime_ns += t->se.sum_exec_runtime;
    } while_each_thread(p, t);
    // Reaped threads leave their ticks, not their run time.
    u64 rtime = rtime_ns / 1000000 + sig->utime + sig->stime;
    u64 total = u + s;
    u64 su = total ? rtime * u / total : rtime;
    *ut = su;
    *st = rtime - su;
}

// The runqueue lock held: the time the running task has not been charged.
static u64 pending_runtime_locked(rq *rq, task_struct *p) REQUIRES(rq->lock) {
    if (rq->curr != p)
        return 0;
    update_rq_clock(rq);
    s64 d = time_diff(rq->clock, p->se.exec_start);
    return d < 0 ? 0 : (u64)d;
}

extern "C" unsigned long sched_charging_hold(void)
    ACQUIRE(runqueue.lock) { return __spin_lock_irqsave(&runqueue.lock); }

extern "C" void sched_charging_release(unsigned long flags) RELEASE(runqueue.lock) {
    spin_unlock_irqrestore(&runqueue.lock, flags);
}

extern "C" u64 sched_task_uncharged_runtime(task_struct *p) {
    lock_assert_held(&runqueue.lock); // sched_charging_hold took it
    return pending_runtime_locked(&runqueue, p);
}

// The total and the uncharged part read under one hold of the lock: a tick
// charging the task between the two would otherwise take its time from the
// second and not yet have added it to the first, and the clock would step
// back.
extern "C" u64 sched_task_runtime(task_struct *p) {
    unsigned long flags;
    rq *rq = &runqueue;
    flags = rq_lock_task_irq(rq, p);
    u64 ns = p->se.sum_exec_runtime + pending_runtime_locked(rq, p);
    rq_unlock_task(rq, flags);
    return ns;
}
