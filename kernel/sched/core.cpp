// The scheduler core: the one runqueue, the switch (schedule and its
// incoming half), wake-ups, the tick, the voluntary reschedule points,
// fork and start-up set-up, and priority and policy changes.
#include "../rcu_internal.h"
#include "../locking/rtmutex_internal.h"
#include "../locking/spinlock_internal.h"
#include "fair_internal.h"
#include "rt_internal.h"
#include "stats_internal.h"
#include "wake_internal.h"

#include <asm/leaf_branch.h>
#include <asm/irq.h>
#include <asm/lines_clear.h>
#include <asm/mmu_context.h>
#include <asm/processor.h>
#include <asm/switch_to.h>
#include <asm/uaccess.h>
#include <xumel/bug.h>
#include <xumel/capability.h>
#include <xumel/cpumask.h>
#include <xumel/cred.h>
#include <xumel/export.h>
#include <xumel/irqflags.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/module.h>
#include <xumel/printk.h>
#include <xumel/rcupdate.h>
#include <xumel/sched_clock.h>
#include <xumel/sched_signal.h>
#include <xumel/sections.h>
#include <xumel/softirq.h>
#include <xumel/spinlock.h>
#include <xumel/timer.h>
#include <xumel/time.h>
#include <xumel/wait.h>
#include "../kernel_internal.h"
#include "sched_internal.h"

extern "C" {
rq runqueue = {.clock_fac = {.tick_ns = 1000000000 / HZ},
               .sched_features = SCHED_FEATURES_DEFAULT,
               .spread_limit = 3 * 100000000u,
               .fair_class = &fair_policy_class,
               .wakeup_granularity = 5000000,
               .latency_nr = 5};

const u32 nice_weight_table[40] = {
    88761, 71755, 56483, 46273, 36291, 29154, 23254, 18705, 14949, 11916,
    9548,  7620,  6100,  4904,  3906,  3121,  2501,  1991,  1586,  1277,
    1024,  820,   655,   526,   423,   335,   272,   215,   172,   137,
    110,   87,    70,    56,    45,    36,    29,    23,    18,    15,
};
const u32 nice_inverse_table[40] = {
    48388,     59856,     76040,     92818,     118348,    147320,    184698,    229616,
    287308,    360437,    449829,    563644,    704093,    875809,    1099582,   1376151,
    1717300,   2157191,   2708050,   3363326,   4194304,   5237765,   6557202,   8165337,
    10153587,  12820798,  15790321,  19976592,  24970740,  31350126,  39045157,  49367440,
    61356676,  76695844,  95443717,  119304647, 148102320, 186737708, 238609294, 286331153,
};
}

// The scheduler flavour's read-copy-update record is the runqueue's too.
#define RQ_SCHED_RCU 1224
#define RCU_DATA_SIZE 96
static_assert(__builtin_offsetof(rq, sched_rcu) == RQ_SCHED_RCU);
static_assert(sizeof(rcu_data) == RCU_DATA_SIZE);
// name: a global object of size bytes that is the runqueue's field at off.
#define RQ_FIELD_ALIAS(name, size, off)                                        \
    ".globl " #name "\n\t"                                                     \
    ".type " #name ", @object\n\t"                                             \
    ".size " #name ", " __stringify(size) "\n\t"                               \
    ".set " #name ", runqueue + " off "\n\t"
asm(RQ_FIELD_ALIAS(rcu_sched_data, RCU_DATA_SIZE, __stringify(RQ_SCHED_RCU)));

// The feature word and the spread limit are the runqueue's words too, so
// that the switch and the wake-up read them from its address.
#define RQ_SCHED_FEATURES 1204
static_assert(__builtin_offsetof(rq, sched_features) == RQ_SCHED_FEATURES);
static_assert(__builtin_offsetof(rq, spread_limit) == RQ_SCHED_FEATURES + 4);
asm(RQ_FIELD_ALIAS(sysctl_sched_features, 4, __stringify(RQ_SCHED_FEATURES))
        RQ_FIELD_ALIAS(fair_spread_limit, 4, __stringify(RQ_SCHED_FEATURES) " + 4"));

// So are the wake-up granularity and the count of tasks a latency holds.
#define RQ_WAKEUP_GRAN 1216
static_assert(__builtin_offsetof(rq, wakeup_granularity) == RQ_WAKEUP_GRAN);
static_assert(__builtin_offsetof(rq, latency_nr) == RQ_WAKEUP_GRAN + 4);
asm(RQ_FIELD_ALIAS(sysctl_sched_wakeup_granularity, 4, __stringify(RQ_WAKEUP_GRAN))
        RQ_FIELD_ALIAS(fair_latency_nr, 4, __stringify(RQ_WAKEUP_GRAN) " + 4"));

static u32 current_preempt_count() { return (u32)current_thread_info()->preempt_count; }


extern "C" void mark_resched(task_struct *p) { mark_resched_inline(p); }

extern "C" void task_set_weight(task_struct *p) {
    load_weight *lw = &p->se.load;
    if (p->policy == SCHED_FIFO || p->policy == SCHED_RR) {
        lw->weight = 2 * nice_weight_table[0];
        lw->weight_inverse = nice_inverse_table[0] / 2;
    } else if (p->policy == SCHED_IDLE) {
        lw->weight = 3;
        lw->weight_inverse = 0x55555555;
    } else {
        lw->weight = nice_weight_table[p->prio_static - MAX_RT_PRIO];
        lw->weight_inverse = nice_inverse_table[p->prio_static - MAX_RT_PRIO];
    }
}

// spread: as fair_dequeue's.
__attribute__((always_inline)) static inline void class_dequeue(rq *rq, task_struct *p,
                                                                 int sleep, u32 feat, u64 now, long state,
                                                                 bool fair, bool spread = false) REQUIRES(rq->lock) {
    if (fair) {
        fair_dequeue(rq, p, sleep, feat, now, state, spread); // marks the task off the runqueue itself
        return;
    }
    if (p->sched_ops == &rt_policy_class)
        rt_dequeue_core(rq, p);
    else
        keeping_call(p->sched_ops->dequeue, rq, p, sleep); // the idle task's report
    p->se.queued = 0;
}

__attribute__((always_inline)) static inline void dequeue_task(rq *rq, task_struct *p, int sleep,
                                                                u32 feat, u64 now, long state,
                                                                bool fair, bool spread = false) REQUIRES(rq->lock) {
    fair_entity *se = &p->se;
    if (sleep) {
        // A task going to sleep has most often woken another since it ran.
        if (likely(se->last_wakeup_sum)) {
            sched_avg_update(&se->avg_overlap, se->sum_exec_runtime - se->last_wakeup_sum);
            se->last_wakeup_sum = 0;
        } else {
            sched_avg_update(&se->avg_wakeup, rq->wakeup_granularity);
        }
    }
    sched_info_dequeued(rq, p, now);
    class_dequeue(rq, p, sleep, feat, now, state, fair, spread);
}

__attribute__((always_inline)) static inline void deactivate_task(rq *rq, task_struct *p,
                                                                   int sleep, u32 feat, u64 now, long state,
                                                                   bool fair, bool spread = false) REQUIRES(rq->lock) {
    if (contributes_to_load(state, p))
        rq->nr_uninterruptible++;
    dequeue_task(rq, p, sleep, feat, now, state, fair, spread);
    rq->nr_running--;
}

// The same steps out of line, for the other scheduler files.
extern "C" void rq_enqueue(rq *rq, task_struct *p, int wakeup, int head) REQUIRES(rq->lock) {
    enqueue_task(rq, p, wakeup, head, sysctl_sched_features, rq->clock,
                 p->sched_ops == &fair_policy_class, p->se.queued);
}

extern "C" void rq_dequeue(rq *rq, task_struct *p, int sleep) REQUIRES(rq->lock) {
    dequeue_task(rq, p, sleep, sysctl_sched_features, rq->clock, p->run_state,
                 p->sched_ops == &fair_policy_class);
}

extern "C" void rq_activate(rq *rq, task_struct *p, int wakeup, int head) REQUIRES(rq->lock) {
    activate_task(rq, p, wakeup, head, sysctl_sched_features, rq->clock, p->run_state,
                  p->sched_ops == &fair_policy_class, p->se.queued);
}

extern "C" void rq_deactivate(rq *rq, task_struct *p, int sleep) REQUIRES(rq->lock) {
    deactivate_task(rq, p, sleep, sysctl_sched_features, rq->clock, p->run_state,
                    p->sched_ops == &fair_policy_class);
}

static bool task_being_woken(const task_struct *p) {
    return (p->run_state & RS_WAKING) && !(p->task_flags & PF_STARTING);
}

// Returns the saved interrupt state.
static unsigned long rq_lock_task_wait(task_struct *p) NO_THREAD_SAFETY_ANALYSIS {
    for (;;) {
        while (task_being_woken(p))
            cpu_relax();
        unsigned long flags = __spin_lock_irqsave(&runqueue.lock);
        if (!task_being_woken(p))
            return flags;
        spin_unlock_irqrestore(&runqueue.lock, flags);
    }
}

// A task that nobody is waking is locked at the first try, tested once
// under the lock; the waiting loop is out of line and keeps the caller's
// registers. rq is the one runqueue; returns the saved interrupt state.
static inline unsigned long rq_lock_task_fast(rq *rq, task_struct *p) ACQUIRE(rq->lock)
    NO_THREAD_SAFETY_ANALYSIS {
    unsigned long f = rq_spin_lock_irqsave(rq);
    if (unlikely(task_being_woken(p))) {
        rq_spin_unlock_irqrestore(rq, f);
        f = keeping_call(rq_lock_task_wait, p);
    }
    return f;
}

// The lock given back and taken again once nobody is waking the task.
static unsigned long rq_relock_task_wait(rq *rq, task_struct *p, unsigned long flags)
    NO_THREAD_SAFETY_ANALYSIS {
    rq_spin_unlock_irqrestore(rq, flags);
    return rq_lock_task_wait(p);
}

// The same with interrupts off, where they stay off.
static void rq_relock_task_wait_irqs_off(rq *rq, task_struct *p) NO_THREAD_SAFETY_ANALYSIS {
    rq_spin_unlock(rq);
    (void)rq_lock_task_wait(p);
}

// rq_lock_task_fast that also hands out the task's run state, read once
// under the lock: with interrupts off nothing else changes it there.
static inline unsigned long rq_lock_task_state(rq *rq, task_struct *p, long *state)
    ACQUIRE(rq->lock) NO_THREAD_SAFETY_ANALYSIS {
    unsigned long f = rq_spin_lock_irqsave(rq);
    long s = p->run_state;
    if (unlikely((s & RS_WAKING) && !(p->task_flags & PF_STARTING))) {
        f = keeping_call(rq_relock_task_wait, rq, p, f);
        s = p->run_state;
    }
    *state = s;
    return f;
}

// rq_lock_task_state for a caller that has interrupts off already (a wait
// queue's lock held): nothing to save nor to give back.
static inline void rq_lock_task_state_irqs_off(rq *rq, task_struct *p, long *state)
    ACQUIRE(rq->lock) NO_THREAD_SAFETY_ANALYSIS {
    rq_spin_lock(rq);
    long s = p->run_state;
    if (unlikely((s & RS_WAKING) && !(p->task_flags & PF_STARTING))) {
        keeping_call(rq_relock_task_wait_irqs_off, rq, p); // interrupts stay off
        s = p->run_state;
    }
    *state = s;
}

// Hands out the run queue locked, interrupts saved in flags: the lock of
// the record returned, which no attribute can name (rq_unlock_task).
extern "C" rq *rq_lock_task(task_struct *p, unsigned long *flags) NO_THREAD_SAFETY_ANALYSIS {
    *flags = rq_lock_task_fast(&runqueue, p);
    return &runqueue;
}

extern "C" unsigned long rq_lock_task_irq(rq *rq, task_struct *p) {
    return rq_lock_task_fast(rq, p);
}

extern "C" void rq_unlock_task(rq *rq, unsigned long flags) {
    rq_spin_unlock_irqrestore(rq, flags);
}

extern "C" void sched_atomic_bug(task_struct *prev) {
    printk(KERN_ERR "BUG: scheduling while atomic: %s/0x%08x/%d, CPU#%d\n", prev->cmd_name,
           task_preempt_count(prev), prev->task_id, 0);
    module_list_print();
    exception_frame *regs = get_irq_regs();
    if (regs)
        show_regs(regs);
    else
        dump_stack();
}

static bool signal_pending_state(long state, task_struct *p) {
    if (!(state & (RS_INTERRUPTIBLE | RS_WAKEKILL)))
        return false;
    if (!ti_flags_test(task_stack_info(p), _TIF_SIGPENDING))
        return false;
    return (state & RS_INTERRUPTIBLE) || sigismember(&p->private_pending.signal, SIGKILL);
}

// The switch's rare steps, out of line through keeping calls: they cost
// the switch no registers.
static void slice_timer_cancel(rq *rq) { hrtimer_cancel(&rq->slice_timer); }

// The idle task is never queued: its class reports the attempt.
static void idle_dequeue_attempt(rq *rq, task_struct *idle) REQUIRES(rq->lock) {
    idle_policy_class.dequeue(rq, idle, 1);
}

// The classes in order, once the fair one has nothing or others are queued
// (a plain call, as the other classes' operations are: a keeping call
// would cost a real-time switch more than the registers it saves).
static __noinline task_struct *pick_next_other(rq *rq) REQUIRES(rq->lock) {
    task_struct *next = nullptr;
    for (const policy_class *c = &rt_policy_class; !next && c; c = c->next_class)
        next = c->pick_next(rq);
    return next;
}

// The incoming half of a switch, in the task switched to; prev is the task
// switched away from. The scheduler's switch has it inline.
// rq: the runqueue, as the caller holds its address (the switch keeps the
// register; made again here it would cost the switch its constant).
// The held-lock count of the task running now, read from r2 afresh: the
// compiler takes the register as unchanged across the switch and would
// keep a copy of it in a saved register for the incoming half.
static __always_inline u32 *held_count_switched_to() {
    register task_struct *t asm("r2");
    asm volatile("" : "=r"(t));
    return (u32 *)((char *)t + TASK_LOCKS_HELD);
}

// The drops a switch leaves to its incoming half: a dead task's own
// reference, then a kernel thread's borrowed address space. No address
// space is freed inside a switch: the deferred-free thread does it.
// Interrupts stay off until the caller turns them on, so nothing runs
// between the marks and the drops.
__attribute__((always_inline)) static inline void switch_drops_run(rq *rq)
    NO_THREAD_SAFETY_ANALYSIS {
    rq->switch_drops = nullptr;
    if (task_struct *dead = rq->dead_to_drop) {
        rq->dead_to_drop = nullptr;
        put_task_struct(dead);
    }
    if (mm_struct *mm = rq->mm_to_drop) {
        rq->mm_to_drop = nullptr;
        // One processor: the count's drop needs no barrier instruction.
        if (atomic_dec_and_test(&mm->refs))
            mm_drop_deferred(mm);
    }
}

__attribute__((always_inline)) static inline void switch_finish_core(rq *rq)
    NO_THREAD_SAFETY_ANALYSIS {
    // The lock was taken by the task switched from; it is released by the
    // task now running, which becomes its owner for the release.
    spin_release_handed_over(&rq->lock, held_count_switched_to());
    // Both drops are marked in one word, tested once.
    if (unlikely(rq->switch_drops))
        switch_drops_run(rq);
}

static __sched __always_inline void context_switch(rq *rq, task_struct *prev, task_struct *next) {
    mm_struct *mm = next->addr_space, *oldmm = prev->active_addr_space;
    mm_struct *prev_mm = prev->addr_space; // read once: the stores below may alias it
    if (!mm) {
        // A kernel thread borrows what is loaded; dropped through mm_to_drop
        // when it switches away. From a kernel thread it takes over that
        // thread's reference, which would be taken and dropped again.
        next->active_addr_space = oldmm;
        if (prev_mm)
            __atomic_fetch_add(&oldmm->refs.counter, 1, __ATOMIC_RELAXED);
    } else {
        switch_mm(oldmm, mm, next);
    }
    if (!prev_mm) {
        prev->active_addr_space = nullptr;
        if (mm) {
            rq->mm_to_drop = oldmm;
            rq->switch_drops = oldmm;
        }
    }
    thread_switch_inline(prev, next);
    switch_finish_core(rq);
}

// Interrupts are off on entry and on return. schedule has it inline; the
// other callers share one copy (schedule_core_outline). feat: the feature
// word, read once for the switch.
// rq: the runqueue, as the caller holds its address.
// ti: the running task's stack information, as the caller holds it (the
// task's own after the switch, as it comes back).
__attribute__((always_inline)) static inline void schedule_core(rq *rq, u32 feat,
                                                                stack_thread_info *ti)
    NO_THREAD_SAFETY_ANALYSIS {
    task_struct *prev = current; // the runqueue's curr, in its register
    unsigned long *switch_count = &prev->involuntary_switches;
    u32 pc = (u32)ti->preempt_count;

    if (unlikely(pc & ~PC_SWITCHING) && prev->exit_phase == 0)
        keeping_call(sched_atomic_bug, prev);
    rq->sched_count++;
    if (prev->big_lock_depth >= 0) {
        rq->bkl_count++;
        prev->sched_info.bkl_count++;
    }

    if ((feat & SF_HRTICK) && hrtimer_active(&rq->slice_timer))
        keeping_call(slice_timer_cancel, rq);

    rcu_qs_note(&rq->sched_rcu, (u8)rq_spin_lock_mark(rq));
    u64 now = update_rq_clock(rq);
    ti_flags_clear_irqs_off(ti, _TIF_NEED_RESCHED); // prev's

    // Read once: nothing changes them under the lock with interrupts off.
    long state = prev->run_state;
    bool prev_fair = prev->sched_ops == rq->fair_class;
    // The run-time average takes the slice and, for a task going to
    // sleep, a zero after it: both steps on the value in hand. A switch
    // is most often a sleep: the preempted road is the one laid apart.
    // The fair put-back leaves the running entity's pointer to the pick,
    // which stores it again; it is cleared where the fair pick finds
    // nothing or is not made.
    // slept: prev was just taken off the runqueue, so is not queued and
    // not running: the road of a sleep has its own copy of these steps.
    auto put_back = [&](bool slept) __attribute__((always_inline)) NO_THREAD_SAFETY_ANALYSIS {
        fair_entity *se = &prev->se;
        u64 runtime = se->sum_exec_runtime - se->sum_at_pick, avg = se->avg_running;
        sched_avg_update(&avg, runtime);
        if (!slept && unlikely(state == RS_RUNNING)) {
            u64 cap = 2ULL * sched_migration_cost;
            sched_avg_update(&se->avg_overlap, runtime < cap ? runtime : cap);
        } else {
            sched_avg_update(&avg, 0);
        }
        se->avg_running = avg;
        if (prev_fair)
            fair_put_previous(rq, prev, now, true, slept);
        else if (prev->sched_ops == &rt_policy_class)
            rt_put_previous_core(rq, prev);
        else
            prev->sched_ops->put_previous(rq, prev);
    };

    // The mutex bit and the switching bit joined: one test for both.
    u32 stays = ((u32)state & RS_RUNNING_MUTEX) | (pc & PC_SWITCHING);
    bool slept = false;
    if (!stays && state != RS_RUNNING) {
        if (signal_pending_state(state, prev)) {
            prev->run_state = state = RS_RUNNING;
        } else if (prev == rq->idle_thread && !prev->se.queued) {
            keeping_call(idle_dequeue_attempt, rq, prev);
        } else {
            // The fair put-back's spread check made where the dequeue makes the floor.
            deactivate_task(rq, prev, 1, feat, now, state, prev_fair, true);
            slept = true;
        }
        switch_count = &prev->voluntary_switches;
    }
    if (slept)
        put_back(true);
    else
        put_back(false);

    // Queued tasks beyond the fair ones are real-time ones, which come
    // first (the idle task is never queued): tested on their own count.
    task_struct *next;
    if (!rq->rt_q.rt_nr_running) {
        next = fair_pick_next(rq, feat, now, true);
        if (!next) {
            rq->fair_q.cur_entity = nullptr;
            next = pick_next_other(rq);
        }
    } else {
        rq->fair_q.cur_entity = nullptr;
        next = rt_pick_next_core(rq);
        if (!next)
            next = pick_next_other(rq);
    }

    if (next == prev) {
        rq_spin_unlock(rq);
        return;
    }
    stat_inc64(&rq->nr_switches);
    sched_info_switch(rq, prev, next, state, now);
    rq->curr = next;
    ++*switch_count;
    context_switch(rq, prev, next);
}

static __sched __noinline void schedule_core_outline() {
    rq *rq = &runqueue;
    asm("" : "+r"(rq)); // kept in a register, not rebuilt at each use
    schedule_core(rq, rq->sched_features, current_thread_info());
}

extern "C" __sched void schedule_core_entry(void) { schedule_core_outline(); }

static __sched __noinline void schedule_again() {
    do {
        local_irq_disable();
        schedule_core_outline();
        local_irq_enable();
    } while (test_tsk_need_resched(current));
}

// The first round inline and the others out of line: no loop around the
// inline core keeps its constants in saved registers.
// The slice timer's feature, off by default, is tested once: with it on the
// switch is the outline one, and the inline one knows it off for the
// dequeue's and the pick's tests.
extern "C" __sched void schedule(void) {
    local_irq_disable();
    rq *rq = &runqueue;
    asm("" : "+r"(rq)); // kept in a register, not rebuilt at each use
    u32 feat = rq->sched_features;
    stack_thread_info *ti = current_thread_info(); // once for the round
    if (unlikely(feat & SF_HRTICK))
        schedule_core_outline();
    else
        schedule_core(rq, feat & ~SF_HRTICK, ti);
    local_irq_enable();
    if (unlikely(ti_flags_test(ti, _TIF_NEED_RESCHED)))
        schedule_again();
}

// The exit's last switch. The dead task's own reference is marked for the
// incoming half with interrupts off, so that no switch but this one finds
// the mark; no other switch need test for a dead task.
extern "C" __sched __noreturn void schedule_dead(void) {
    local_irq_disable();
    rq *rq = &runqueue;
    asm("" : "+r"(rq)); // kept in a register, not rebuilt at each use
    task_struct *p = current;
    p->run_state = RS_DEAD;
    rq->dead_to_drop = p;
    rq->switch_drops = p;
    schedule_core_outline();
    BUG();
    for (;;)
        ;
}

// A new task's steps past its switch's drops, interrupts turned on.
static __always_inline void new_task_tail_rest() {
    local_irq_enable();
    task_struct *p = current;
    if (p->tid_store_addr)
        (void)put_user(p->task_id, (int *)p->tid_store_addr); // a fault is ignored
}

// sched_new_task_tail with drops marked: the drops, then the rest.
extern "C" __noinline void sched_new_task_tail_drops(rq *rq) NO_THREAD_SAFETY_ANALYSIS {
    switch_drops_run(rq);
    new_task_tail_rest();
}

// The first steps of a new task, from fork_child_return, which calls it
// straight after its switch: a leaf with no frame, the drops, which call,
// out of line by a branch.
extern "C" __noinline void sched_new_task_tail(void) NO_THREAD_SAFETY_ANALYSIS {
    rq *rq = &runqueue;
    spin_release_handed_over(&rq->lock, held_count_switched_to());
    if (unlikely(rq->switch_drops))
        LEAF_BRANCH1(sched_new_task_tail_drops, rq);
    new_task_tail_rest();
}

// The wake-up itself; wake_up_process, task_wake_if_state and the wait
// queues' wake function have it inline, the other forms call
// task_wake_core.
// irqs_off: the caller has interrupts off already.
// rq: the runqueue, as the caller holds its address.
__attribute__((always_inline)) static inline int task_wake_rq(rq *rq, task_struct *p, unsigned mask,
                                                               int wake_flags, int lock_sleeper,
                                                               bool irqs_off)
    NO_THREAD_SAFETY_ANALYSIS {
    u32 feat = rq->sched_features;
    if (!(feat & SF_SYNC_WAKEUPS))
        wake_flags &= ~WAKE_SYNC;
    long state;
    unsigned long flags = 0;
    if (irqs_off)
        rq_lock_task_state_irqs_off(rq, p, &state);
    else
        flags = rq_lock_task_state(rq, p, &state);
    u64 now = update_rq_clock(rq);
    int success = 0;
    if (state & mask) {
        // Read once: the counts' stores below may alias it.
        const policy_class *p_ops = p->sched_ops;
        // Read once for the two class tests.
        const policy_class *fair = rq->fair_class;
        // The waker's wake-up average; not from interrupt context.
        auto waker_average = []() __attribute__((always_inline)) {
            if (!(current_preempt_count() & PC_IRQ_MASK)) {
                fair_entity *w = &current->se;
                u64 sum = w->sum_exec_runtime;
                u64 since = w->last_wakeup_sum ? w->last_wakeup_sum : w->sum_at_enqueue;
                sched_avg_update(&w->avg_wakeup, sum - since);
                w->last_wakeup_sum = sum;
            }
        };
        auto preempt_check = [&](bool charged, const u64 *pv = nullptr)
                                 __attribute__((always_inline)) NO_THREAD_SAFETY_ANALYSIS {
            wake_preempt_check(rq, fair, p, wake_flags, charged, feat, pv);
        };
        // The idle task is never queued; waking it only ends its sleep state.
        if (!p->se.queued && p != rq->idle_thread) {
            stat_inc64(&p->se.nr_wakeups);
            if (wake_flags & WAKE_SYNC)
                stat_inc64(&p->se.nr_wakeups_sync);
            stat_inc64(&p->se.nr_wakeups_local);
            success = 1;
            // Each road goes on to its own preemption check: whether the
            // running task was charged is known there, not kept in a word.
            if (p_ops == fair) {
                // The woken task's placed virtual time, kept for the lag
                // test (the enqueue's stores would make it a reload).
                u64 placed;
                activate_task(rq, p, 1, 0, feat, now, state, true, false, &placed);
                waker_average();
                preempt_check(true, &placed);
            } else {
                activate_task(rq, p, 1, 0, feat, now, state, false, false);
                waker_average();
                preempt_check(false);
            }
        } else {
            preempt_check(false);
        }
        if (lock_sleeper)
            p->run_state = (state & ~RS_WAKING) | RS_RUNNING_MUTEX;
        else
            p->run_state = RS_RUNNING;
    }
    if (irqs_off)
        rq_spin_unlock(rq);
    else
        rq_unlock_task(rq, flags);
    return success;
}

__attribute__((always_inline)) static inline int task_wake(task_struct *p, unsigned mask,
                                                            int wake_flags, int lock_sleeper,
                                                            bool irqs_off = false) {
    rq *rq = &runqueue;
    asm("" : "+r"(rq)); // kept in a register, not rebuilt at each use
    return task_wake_rq(rq, p, mask, wake_flags, lock_sleeper, irqs_off);
}

extern "C" int task_wake_core(task_struct *p, unsigned mask, int wake_flags, int lock_sleeper) {
    return task_wake(p, mask, wake_flags, lock_sleeper);
}

extern "C" int wake_up_process(task_struct *p) { return task_wake(p, RS_ALL, 0, 0); }
extern "C" int wake_up_process_sync(task_struct *p) {
    return task_wake_core(p, RS_ALL, WAKE_SYNC, 0);
}
EXPORT_KSYM(wake_up_process_sync);
extern "C" int wake_up_process_mutex(task_struct *p) { return task_wake_core(p, RS_ALL, 0, 1); }
extern "C" int wake_up_process_mutex_sync(task_struct *p) {
    return task_wake_core(p, RS_ALL, WAKE_SYNC, 1);
}
// The futex and signal wake-ups': inline too (a call that only forwards
// keeps a frame of its own with this compiler).
extern "C" int task_wake_if_state(task_struct *p, unsigned mask) {
    return task_wake(p, mask, 0, 0);
}
extern "C" int default_wake_function(wait_queue_t *wait, unsigned mode, int wake_flags,
                                     void *key) {
    return task_wake((task_struct *)wait->waiter, mode, wake_flags, 0);
}
// The wake-up inline here too: a call of default_wake_function would add
// a frame of its own.
extern "C" int autoremove_wake_function(wait_queue_t *wait, unsigned mode, int wake_flags,
                                        void *key) {
    int ret = task_wake((task_struct *)wait->waiter, mode, wake_flags, 0);
    if (ret)
        list_del_init(&wait->wq_link);
    return ret;
}

// The pipe's wake-up of a queue seen in use, under the queue's lock: a
// lone entry with the usual wake function is woken in line (its call and
// frame cost more than the tests); any other queue takes the walk. A
// datagram reader's wake function is the usual one for this unkeyed
// wake-up.
// Whether fn is the datagram reader's wake function, its address made only
// when the sleeper's is not the usual one (the compiler would make both
// addresses before the first compare).
static inline bool wake_fn_is_receiver(wait_queue_func_t fn) {
    wait_queue_func_t r = receiver_wake_function;
    asm("" : "+r"(r));
    return fn == r;
}

// The walk of __wake_up_sync_active, which also gives back the lock and
// the interrupt state.
extern "C" __attribute__((noinline, used)) void wake_up_sync_walk(wait_queue_head_t *q,
                                                                  unsigned mode,
                                                                  unsigned long flags)
    NO_THREAD_SAFETY_ANALYSIS {
    wait_queue_wake_walk(q, mode, 1, WAKE_SYNC, nullptr);
    spin_release_at(&q->lock);
    arch_local_irq_restore(flags);
}

// wake_up_sync_walk by a plain call whose return address is parked in
// r31, a saved register, so that the one-sleeper road keeps none.
static inline void wake_up_sync_walk_parked(wait_queue_head_t *q, unsigned mode,
                                            unsigned long flags) {
    register wait_queue_head_t *r3 asm("r3") = q;
    register unsigned long r4 asm("r4") = mode, r5 asm("r5") = flags;
    register unsigned long r31 asm("r31");
    asm volatile("mflr %3\n\tbl wake_up_sync_walk\n\tmtlr %3"
                 : "+r"(r3), "+r"(r4), "+r"(r5), "=&r"(r31)
                 :
                 : "r0", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "ctr", "xer", "cr0",
                   "cr1", "cr5", "cr6", "cr7", "memory");
}

extern "C" void __wake_up_sync_active(wait_queue_head_t *q, unsigned mode)
    NO_THREAD_SAFETY_ANALYSIS {
    rq *rq = &runqueue;
    asm("" : "+r"(rq)); // kept in a register, not rebuilt at each use
    unsigned long flags = arch_local_irq_save();
    spin_acquire_at(&q->lock);
    list_head *pos = q->waiters.next;
    wait_queue_t *w = list_entry(pos, wait_queue_t, wq_link);
    if (likely(pos->next == &q->waiters && pos != &q->waiters &&
               (w->wake_fn == autoremove_wake_function ||
                wake_fn_is_receiver(w->wake_fn)))) {
        if (task_wake_rq(rq, (task_struct *)w->waiter, mode, WAKE_SYNC, 0, true))
            list_del_init(&w->wq_link);
        spin_release_at(&q->lock);
        arch_local_irq_restore(flags);
        return;
    }
    wake_up_sync_walk_parked(q, mode, flags);
}

// A task rescheduled here while in a sleep state stays queued: the switch
// counts as involuntary.
// The running task read from r2 at each use (get_current's value may be
// kept in a saved register across a call).
static __always_inline task_struct *running_task() {
    register task_struct *t asm("r2");
    asm volatile("" : "=r"(t));
    return t;
}

// The stack's record and the running task are made again after the core
// (from r1 and r2), which a copy kept across it would cost a saved
// register each.
static __sched void resched_voluntary() {
    do {
        local_irq_disable();
        current_thread_info()->preempt_count += PC_SWITCHING;
        schedule_core_outline();
        current_thread_info()->preempt_count -= PC_SWITCHING;
        local_irq_enable();
    } while (test_tsk_need_resched(running_task()));
}

static bool resched_due() {
    return test_tsk_need_resched(current) && !(current_preempt_count() & PC_SWITCHING);
}

extern "C" __sched int _cond_resched(void) {
    if (!resched_due())
        return 0;
    resched_voluntary();
    return 1;
}

extern "C" __sched int __cond_resched_softirq(void) {
    if (!resched_due())
        return 0;
    local_bh_enable();
    resched_voluntary();
    local_bh_disable();
    return 1;
}
EXPORT_KSYM(__cond_resched_softirq);

extern "C" __sched int __cond_resched_lock(raw_spinlock *lock) {
    if (!resched_due())
        return 0;
    spin_unlock(lock);
    resched_voluntary();
    spin_lock(lock);
    return 1;
}

extern "C" __sched void io_schedule(void) {
    task_struct *p = current;
    __atomic_fetch_add(&runqueue.nr_io_waiting.counter, 1, __ATOMIC_RELAXED);
    p->exec_bits |= EXEC_IN_IOWAIT;
    schedule();
    p->exec_bits &= ~EXEC_IN_IOWAIT;
    __atomic_fetch_sub(&runqueue.nr_io_waiting.counter, 1, __ATOMIC_RELAXED);
}

// The caller has set its sleep state; the ticks left.
extern "C" __sched long io_schedule_timeout_counted(long ticks) {
    task_struct *p = current;
    __atomic_fetch_add(&runqueue.nr_io_waiting.counter, 1, __ATOMIC_RELAXED);
    p->exec_bits |= EXEC_IN_IOWAIT;
    long left = schedule_timeout(ticks);
    p->exec_bits &= ~EXEC_IN_IOWAIT;
    __atomic_fetch_sub(&runqueue.nr_io_waiting.counter, 1, __ATOMIC_RELAXED);
    return left;
}

// The fair slice's end (HRTICK), in the timer interrupt.
extern "C" hrtimer_restart slice_timer_fire(hrtimer *timer) {
    rq *rq = &runqueue;
    spin_lock(&rq->lock);
    update_rq_clock(rq);
    rq->curr->sched_ops->tick(rq, rq->curr, 1);
    spin_unlock(&rq->lock);
    return HRTIMER_NORESTART;
}

// From the timer interrupt, with interrupts off.
extern "C" void sched_tick(void) {
    BUG_ON(!irqs_disabled());
    rq *rq = &runqueue;
    spin_lock(&rq->lock);
    update_rq_clock(rq);
    load_tick_update(rq);
    task_struct *curr = rq->curr;
    if (curr != rq->idle_thread && curr->se.queued)
        curr->sched_ops->tick(rq, curr, 0);
    spin_unlock(&rq->lock);
}

extern "C" void sched_entity_reset(task_struct *p) { sched_entity_reset_inline(p); }

extern "C" void sched_fork_setup(task_struct *p, unsigned long clone_flags) {
    sched_fork_setup_inline(p, clone_flags);
}

// The fork's is in line (wake_internal.h).
extern "C" void sched_wake_new_task(task_struct *p, unsigned long clone_flags) {
    sched_wake_new_task_inline(p, clone_flags);
}

extern "C" void sched_idle_setup(task_struct *idle, int cpu) {
    rq *rq = &runqueue;
    {
        irq_spin_guard g(&rq->lock);
        sched_entity_reset(idle);
        idle->run_state = RS_RUNNING;
        idle->se.exec_start = cpu_clock(cpu);
        idle->cpu_mask = 1UL << cpu;
        rq->idle_thread = rq->curr = idle;
    }
    task_stack_info(idle)->preempt_count = 0;
    idle->sched_ops = &idle_policy_class;
}

extern "C" void sched_set_idle_class(task_struct *idle) { idle->sched_ops = &idle_policy_class; }

// Before anything else runs: the runqueue is set up without its lock.
extern "C" void sched_init_boot(void) NO_THREAD_SAFETY_ANALYSIS {
    rq *rq = &runqueue;
    rt_budget_init();
    __spin_lock_init(&rq->lock, "&rq->lock");
    rq->fair_q = cfs_rq{};
    rq->fair_q.min_vruntime = (u64)-(1LL << 20);
    INIT_LIST_HEAD(&rq->fair_q.entity_list);
    rq->nr_running = 0;
    rq->load_active_seen = 0;
    rq->load_sample_due = jiffies + 5001;
    rt_rq_init(&rq->rt_q);
    for (unsigned long &l : rq->cpu_load)
        l = 0;
    rq->nr_io_waiting.counter = 0;
    hrtimer_init(&rq->slice_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    rq->slice_timer.function = slice_timer_fire;
    rq->slice_timer.irqsafe = 1;

    task_struct *boot = current;
    task_set_weight(boot);
    // The kernel's address space is the boot task's active one.
    atomic_inc(&kernel_mm.refs);
    boot->active_addr_space = &kernel_mm;
    sched_idle_setup(boot, 0);
    loadavg_init();
    boot->sched_ops = &fair_policy_class; // idle later, through sched_set_idle_class
    sched_init_granularity();
}

// Queries.

extern "C" bool sched_text_contains(unsigned long addr) {
    return (addr >= (unsigned long)__sched_text_start && addr < (unsigned long)__sched_text_end) ||
           in_lock_functions(addr);
}

extern "C" int sched_cpu_is_idle(int cpu) { return runqueue.curr == runqueue.idle_thread; }

// Priorities and policies. The caller holds the runqueue lock; the task
// is off the runqueue.
static void task_set_policy(rq *rq, task_struct *p, unsigned policy, int rt_level) REQUIRES(rq->lock) {
    BUG_ON(p->se.queued);
    p->policy = policy;
    p->sched_ops = (policy == SCHED_FIFO || policy == SCHED_RR) ? &rt_policy_class
                                                                : &fair_policy_class;
    p->rt_level = rt_level;
    if (policy == SCHED_FIFO || policy == SCHED_RR)
        p->prio_normal = MAX_RT_PRIO - 1 - rt_level;
    else
        p->prio_normal = p->prio_static;
    // A boost from rt-mutex waiters stays, and keeps a boosted task in the
    // real-time class whatever its policy.
    p->prio = rt_mutex_effective_prio(p);
    if (rt_prio(p->prio))
        p->sched_ops = &rt_policy_class;
    task_set_weight(p);
}

static void class_change_notify(rq *rq, task_struct *p, const policy_class *old_class,
                                int old_prio, int running) REQUIRES(rq->lock) {
    if (p->sched_ops != old_class) {
        if (old_class->class_left)
            old_class->class_left(rq, p, running);
        p->sched_ops->class_entered(rq, p, running);
    } else {
        p->sched_ops->priority_changed(rq, p, old_prio, running);
    }
}

static bool policy_is_rt(unsigned policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }

// The caller may change the task when it owns it: its effective uid is the
// task's effective or real one.
static bool sched_same_owner(task_struct *p) {
    rcu_read_lock();
    const cred *c = current_cred(), *tc = __task_cred(p);
    bool same = c->euid == tc->euid || c->euid == tc->uid;
    rcu_read_unlock();
    return same;
}

// The soft limit of one of the task's group resources, read under its
// signal lock: -ESRCH once it has no handlers.
static int sched_task_rlimit(task_struct *p, int limit, unsigned long *val)
    NO_THREAD_SAFETY_ANALYSIS {
    unsigned long flags;
    sighand *sh = task_sighand_lock(p, &flags);
    if (!sh)
        return -ESRCH;
    *val = p->group_sig->rlim[limit].rlim_cur;
    _raw_spin_unlock_irqrestore(&sh->siglock, flags);
    return 0;
}

// The checks of an unprivileged caller (steps of a user request only).
static int sched_setscheduler_permitted(task_struct *p, unsigned policy, int rt_level,
                                        u32 reset) {
    if (policy_is_rt(policy)) {
        unsigned long limit;
        int ret = sched_task_rlimit(p, RLIMIT_RTPRIO, &limit);
        if (ret)
            return ret;
        if (policy != p->policy && !limit)
            return -EPERM;
        if ((unsigned)rt_level > p->rt_level && (unsigned long)rt_level > limit)
            return -EPERM;
    }
    if (p->policy == SCHED_IDLE && policy != SCHED_IDLE)
        return -EPERM;
    if (!sched_same_owner(p))
        return -EPERM;
    if ((p->exec_bits & EXEC_RESET_ON_FORK) && !reset)
        return -EPERM;
    return 0;
}

static int sched_setscheduler_core(task_struct *p, int policy, int rt_level, bool user) {
    BUG_ON(current_preempt_count() & PC_IRQ_MASK);
    int old_policy = -1;
    for (;;) {
        u32 reset;
        if (policy < 0) {
            policy = old_policy = p->policy;
            reset = p->exec_bits & EXEC_RESET_ON_FORK;
        } else {
            reset = (policy & SCHED_RESET_ON_FORK) ? EXEC_RESET_ON_FORK : 0;
            policy &= ~SCHED_RESET_ON_FORK;
            if (policy != SCHED_NORMAL && policy != SCHED_FIFO && policy != SCHED_RR &&
                policy != SCHED_BATCH && policy != SCHED_IDLE)
                return -EINVAL;
        }
        if (rt_level < 0 || rt_level > MAX_RT_PRIO - 1 ||
            policy_is_rt(policy) != (rt_level != 0))
            return -EINVAL;
        if (user) {
            if (!capable(PRIV_PRIORITY)) {
                int ret = sched_setscheduler_permitted(p, policy, rt_level, reset);
                if (ret)
                    return ret;
            }
            int ret = cap_task_setscheduler(p, policy, &rt_level);
            if (ret)
                return ret;
        }

        irq_spin_guard pg(&p->pi_lock);
        rq *rq = &runqueue;
        irq_spin_guard g(&rq->lock, guard_adopt, rq_lock_task_irq(rq, p));
        // The checks ran unlocked: a policy that changed meanwhile is read again.
        if (old_policy >= 0 && (int)p->policy != old_policy) {
            policy = -1;
            continue;
        }
        update_rq_clock(rq);
        int on_rq = p->se.queued;
        int running = rq->curr == p;
        const policy_class *old_class = p->sched_ops;
        if (on_rq)
            rq_deactivate(rq, p, 0);
        if (running)
            p->sched_ops->put_previous(rq, p);
        p->exec_bits = (p->exec_bits & ~EXEC_RESET_ON_FORK) | reset;
        int old_prio = p->prio;
        task_set_policy(rq, p, policy, rt_level);
        if (running)
            p->sched_ops->set_current(rq);
        if (on_rq) {
            rq_activate(rq, p, 0, running && p->prio > old_prio);
            class_change_notify(rq, p, old_class, old_prio, running);
        }
        g.unlock();
        pg.unlock();
        rt_mutex_propagate_prio(p);
        return 0;
    }
}

extern "C" int sched_setscheduler(task_struct *p, int policy, int rt_level) {
    return sched_setscheduler_core(p, policy, rt_level, true);
}
EXPORT_KSYM_GPL(sched_setscheduler);

extern "C" int sched_setscheduler_kernel(task_struct *p, int policy, int rt_level) {
    return sched_setscheduler_core(p, policy, rt_level, false);
}

extern "C" int task_nice(const task_struct *p) { return PRIO_TO_NICE(p->prio_static); }
extern "C" int task_priority_value(const task_struct *p) { return p->prio - MAX_RT_PRIO; }

extern "C" void set_user_nice(task_struct *p, long nice) {
    if (nice == task_nice(p) || nice < -20 || nice > 19)
        return;
    rq *rq = &runqueue;
    irq_spin_guard g(&rq->lock, guard_adopt, rq_lock_task_irq(rq, p));
    update_rq_clock(rq);
    if (p->policy == SCHED_FIFO || p->policy == SCHED_RR) {
        p->prio_static = NICE_TO_PRIO(nice); // takes effect with a fair policy
        return;
    }
    int on_rq = p->se.queued;
    if (on_rq)
        rq_dequeue(rq, p, 0);
    p->prio_static = NICE_TO_PRIO(nice);
    task_set_weight(p);
    p->prio_normal = p->prio_static;
    int old_prio = p->prio;
    if (!rt_prio(p->prio))
        p->prio = p->prio_normal;
    if (on_rq) {
        rq_enqueue(rq, p, 0, 0);
        int delta = p->prio - old_prio;
        if (delta < 0 || (delta > 0 && rq->curr == p))
            mark_resched(rq->curr);
    }
}

extern "C" int nice_permitted(task_struct *p, int nice) {
    unsigned long limit = task_rlimit(p, RLIMIT_NICE);
    return (unsigned long)(20 - nice) <= limit || capable(PRIV_PRIORITY);
}

extern "C" long sys_nice(int increment) {
    increment = clamp(increment, -40, 40);
    int nice = clamp(task_nice(current) + increment, -20, 19);
    if (increment < 0 && !nice_permitted(current, nice))
        return -EPERM;
    int ret = cap_task_setnice(current, nice);
    if (ret)
        return ret;
    set_user_nice(current, nice);
    return 0;
}

extern "C" void sched_set_inherited_prio(task_struct *p, int prio) {
    BUG_ON(prio < 0 || prio > MAX_PRIO);
    rq *rq = &runqueue;
    irq_spin_guard g(&rq->lock, guard_adopt, rq_lock_task_irq(rq, p));
    if (p == rq->idle_thread) {
        WARN_ON(p != rq->curr || p->pi_waiting_on);
        return;
    }
    update_rq_clock(rq);
    int old_prio = p->prio;
    int on_rq = p->se.queued;
    int running = rq->curr == p;
    const policy_class *old_class = p->sched_ops;
    if (on_rq)
        rq_dequeue(rq, p, 0);
    if (running)
        p->sched_ops->put_previous(rq, p);
    p->sched_ops = rt_prio(prio) ? &rt_policy_class : &fair_policy_class;
    p->prio = prio;
    if (running)
        p->sched_ops->set_current(rq);
    if (on_rq) {
        rq_enqueue(rq, p, 0, old_prio < prio);
        class_change_notify(rq, p, old_class, old_prio, running);
    }
}

extern "C" __sched long sys_sched_yield(void) {
    rq *rq = &runqueue;
    local_irq_disable();
    spin_lock(&rq->lock);
    rq->yld_count++;
    if (current->sched_ops->yield_current)
        current->sched_ops->yield_current(rq);
    spin_unlock(&rq->lock);
    local_irq_enable();
    schedule();
    return 0;
}

extern "C" __sched void yield_now(void) {
    current->run_state = RS_RUNNING;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    sys_sched_yield();
}

extern "C" __sched void yield(void) {
    static bool reported;
    task_struct *p = current;
    if (rt_task(p) && !reported) {
        reported = true;
        printk(KERN_ERR "BUG: %s:%d RT task yield()-ing!\n", p->cmd_name, p->task_id);
        dump_stack();
    }
    yield_now();
}

// The task a scheduler call names: 0 is the caller. Looked up without a
// lock: nothing frees a task while this non-preemptible call runs.
static task_struct *sched_find_task(pid_t pid) { return pid ? find_task_by_vpid(pid) : current; }

static long sched_setscheduler_user(pid_t pid, int policy, const int *param) {
    if (!param || pid < 0)
        return -EINVAL;
    int rt_level;
    if (copy_from_user(&rt_level, param, sizeof(rt_level)))
        return -EFAULT;
    task_struct *p = sched_find_task(pid);
    if (!p)
        return -ESRCH;
    return sched_setscheduler(p, policy, rt_level);
}

extern "C" long sched_setscheduler_by_pid(pid_t pid, int policy, const int *param) {
    if (policy < 0)
        return -EINVAL;
    return sched_setscheduler_user(pid, policy, param);
}

extern "C" long sys_sched_setparam(pid_t pid, const int *param) {
    return sched_setscheduler_user(pid, -1, param);
}

extern "C" long sys_sched_getparam(pid_t pid, int *param) {
    if (!param || pid < 0)
        return -EINVAL;
    task_struct *p = sched_find_task(pid);
    if (!p)
        return -ESRCH;
    int rt_level = (int)p->rt_level;
    return copy_to_user(param, &rt_level, sizeof(rt_level)) ? -EFAULT : 0;
}

extern "C" long sys_sched_getscheduler(pid_t pid) {
    if (pid < 0)
        return -EINVAL;
    task_struct *p = sched_find_task(pid);
    if (!p)
        return -ESRCH;
    return p->policy | ((p->exec_bits & EXEC_RESET_ON_FORK) ? SCHED_RESET_ON_FORK : 0);
}

// Real-time policies take 1..99, the others only 0; 4 is no policy.
extern "C" long sys_sched_get_priority_max(int policy) {
    if (policy < 0 || policy > (int)SCHED_IDLE || policy == 4)
        return -EINVAL;
    return policy_is_rt(policy) ? MAX_RT_PRIO - 1 : 0;
}

extern "C" long sys_sched_get_priority_min(int policy) {
    if (policy < 0 || policy > (int)SCHED_IDLE || policy == 4)
        return -EINVAL;
    return policy_is_rt(policy) ? 1 : 0;
}

extern "C" long sys_sched_rr_get_interval(pid_t pid, timespec *interval) {
    if (pid < 0)
        return -EINVAL;
    task_struct *p = sched_find_task(pid);
    if (!p)
        return -ESRCH;
    timespec ts;
    jiffies_to_timespec(p->sched_ops->rr_interval(p), &ts);
    return copy_to_user(interval, &ts, sizeof(ts)) ? -EFAULT : 0;
}

// One processor: a mask is only checked for processor 0, never stored.
extern "C" long task_setaffinity(pid_t pid, unsigned long mask) {
    task_struct *p = sched_find_task(pid);
    if (!p)
        return -ESRCH;
    get_task_struct(p);
    long ret = 0;
    if (!sched_same_owner(p) && !capable(PRIV_PRIORITY))
        ret = -EPERM;
    else if ((ret = cap_task_setscheduler(p, 0, nullptr)) == 0 && !(mask & *cpu_possible_mask & 1))
        ret = -EINVAL;
    put_task_struct(p);
    return ret;
}

extern "C" long task_getaffinity(pid_t pid, unsigned long *mask) {
    task_struct *p = sched_find_task(pid);
    if (!p)
        return -ESRCH;
    *mask = p->cpu_mask & *cpu_online_mask;
    return 0;
}

// The user's bytes fill the mask word from its first byte as it lies in
// memory; a length below 4 leaves the rest clear.
extern "C" long sys_sched_setaffinity(pid_t pid, unsigned int len, const unsigned long *user_mask) {
    unsigned long mask = 0;
    if (copy_from_user(&mask, user_mask, min(len, 4u)))
        return -EFAULT;
    return task_setaffinity(pid, mask);
}

extern "C" long sys_sched_getaffinity(pid_t pid, unsigned int len, unsigned long *user_mask) {
    if (len * 8 < 1 || (len & 3))
        return -EINVAL;
    unsigned long mask;
    long ret = task_getaffinity(pid, &mask);
    if (ret)
        return ret;
    unsigned int n = min(len, 4u);
    if (copy_to_user(user_mask, &mask, n))
        return -EFAULT;
    return n;
}

// The emergency reset of the system request key: every user thread back to
// the normal policy, negative nice values to 0.
extern "C" void sched_normalize_rt_tasks(void) {
    irq_read_guard g_list(&tasklist_lock);
    task_struct *g, *p;
    for_each_process(g) {
        p = g;
        do {
            if (!p->addr_space)
                continue;
            // The running task keeps its start: charged from 0, the whole
            // uptime would land on its class (and throttle real time).
            if (p != runqueue.curr)
                p->se.exec_start = 0;
            p->se.wait_start = p->se.sleep_start = p->se.block_start = 0;
            if (!rt_task(p)) {
                if (task_nice(p) < 0)
                    set_user_nice(p, 0);
                continue;
            }
            unsigned long pi_flags = __spin_lock_irqsave(&p->pi_lock);
            unsigned long rflags;
            rq *rq = &runqueue;
            rflags = rq_lock_task_irq(rq, p);
            update_rq_clock(rq);
            int on_rq = p->se.queued;
            // The key may interrupt the very task it resets.
            int running = rq->curr == p;
            if (on_rq)
                rq_deactivate(rq, p, 0);
            if (running)
                p->sched_ops->put_previous(rq, p);
            task_set_policy(rq, p, SCHED_NORMAL, 0);
            if (running)
                p->sched_ops->set_current(rq);
            if (on_rq) {
                rq_activate(rq, p, 0, 0);
                mark_resched(rq->curr);
            }
            rq_unlock_task(rq, rflags);
            __spin_unlock_irqrestore(&p->pi_lock, pi_flags);
        } while_each_thread(g, p);
    }
}

// On one processor every context switch already is a grace period.
extern "C" void synchronize_sched_expedited(void) {}
EXPORT_KSYM_GPL(synchronize_sched_expedited);
