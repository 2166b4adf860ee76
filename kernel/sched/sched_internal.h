// The runqueue and what the scheduler's files (kernel/sched/core.cpp,
// fair.cpp, rt.cpp, idle.cpp, kernel/loadavg.cpp) share:
// the class queues, the feature word, the tunables and the internal calls.
#pragma once

#include <asm/lines_clear.h>
#include <xumel/bug.h>
#include <xumel/hrtimer.h>
#include <xumel/sched.h>
#include <xumel/sched_clock.h>
#include <xumel/sched_debug.h>
#include <xumel/spinlock.h>
#include "../rcu_internal.h"
#include "clock_internal.h"

// The fair class's queue.
struct cfs_rq {
    load_weight load;
    unsigned long nr_running;
    u64 exec_clock;
    u64 min_vruntime;
    rb_tree_root timeline;
    rb_tree_node *leftmost;
    list_head entity_list;
    fair_entity *cur_entity;
    fair_entity *next_buddy;
    fair_entity *last_buddy;
    u32 nr_spread_over;
    // Groups whose CPU timers run (cputimer.running set): while 0 a charge
    // has no group totals to add to. Kept by kernel/time/posix-cpu-timers.cpp
    // in the runqueue's queue, under the runqueue lock.
    int group_timers_running;
};

// The real-time class's queue: one list per priority, and the bitmap of
// non-empty lists with the delimiter bit 100 always set.
struct rt_rq {
    u32 prio_bitmap[4];
    list_head prio_lists[MAX_RT_PRIO];
    unsigned long rt_nr_running;
    u32 rt_throttled;
    u64 rt_time;
    u64 rt_runtime; // ns a period; all ones: unlimited
    spinlock_t rt_runtime_lock;
};

#define RUNTIME_INF (~0ULL)

struct rt_bandwidth_rec {
    spinlock_t rt_runtime_lock;
    u64 period; // ns
    u64 runtime; // ns; all ones: unlimited
    hrtimer period_timer; // refills the budget; runs in the timer interrupt
};

// The runqueue. lock (taken with interrupts off) guards the counts, the
// load and the clock, as marked, and the class queues fair_q and rt_q,
// which their classes reach through their own pointers where no attribute
// can name the lock; the class operations all run with it held.
struct rq {
    spinlock_t lock;
    unsigned long nr_running GUARDED_BY(lock);
    unsigned long cpu_load[5];
    load_weight load GUARDED_BY(lock);
    unsigned long nr_load_updates;
    u64 nr_switches;
    u64 migrations_in;
    cfs_rq fair_q;
    rt_rq rt_q;
    unsigned long nr_uninterruptible; // counted as signed
    task_struct *curr;
    task_struct *idle_thread;
    unsigned long next_balance;
    mm_struct *mm_to_drop; // a switch's drop of a borrowed address space (switch_drops)
    u64 clock GUARDED_BY(lock);
    atomic_t nr_io_waiting;
    unsigned long load_sample_due;
    long load_active_seen;
    hrtimer slice_timer; // the fair slice's end, with HRTICK
    sched_delay_info rq_delay;
    u64 rq_run_time;
    u32 yld_count, sched_switch, sched_count, sched_goidle, ttwu_count, ttwu_local, bkl_count;
    int clock_running;             // sched_clock_running
    sched_clock_factors clock_fac; // sched_clock_fac
    // sysctl_sched_features and fair_spread_limit themselves, the symbols
    // naming these words (kernel/sched/core.cpp): the switch and the
    // wake-up read them from the runqueue's address.
    u32 sched_features;
    u32 spread_limit;
    // &fair_policy_class, for the class tests of the switch and the
    // wake-up: a load from the runqueue's address where the constant
    // takes two instructions.
    const policy_class *fair_class;
    // sysctl_sched_wakeup_granularity and fair_latency_nr themselves, the
    // symbols naming these words (kernel/sched/core.cpp): the wake-up's
    // preemption and the switch's sleep read them from the runqueue's
    // address.
    u32 wakeup_granularity;
    u32 latency_nr;
    // rcu_sched_data itself, the symbol naming this record
    // (kernel/sched/core.cpp): the switch notes its quiescent state from
    // the runqueue's address.
    rcu_data sched_rcu;
    // The drops a switch leaves to its incoming half (switch_finish_core):
    // beside mm_to_drop a dead task's reference, and a word not null while
    // either is marked (the last marked).
    task_struct *dead_to_drop;
    const void *switch_drops;
};

struct sysctl_table;

extern "C" {
extern const policy_class rt_policy_class, idle_policy_class;
}

extern "C" {
extern rq runqueue;
extern rt_bandwidth_rec global_rt_budget;

// Feature word: bit i is the i-th feature.
extern u32 sysctl_sched_features;

extern u32 sysctl_sched_latency;
// 3 x sysctl_sched_latency, the spread check's limit, kept as it is set.
extern u32 fair_spread_limit;
extern u32 sysctl_sched_min_granularity;
extern u32 sysctl_sched_wakeup_granularity;
extern u32 sysctl_sched_child_runs_first;
extern u32 sched_migration_cost;
extern u32 sched_compat_yield;
extern u32 fair_latency_nr;
extern u32 sysctl_sched_rt_period;
extern int sysctl_sched_rt_runtime;

extern const u32 nice_weight_table[40];
extern const u32 nice_inverse_table[40];

void rq_enqueue(rq *rq, task_struct *p, int wakeup, int head) REQUIRES(rq->lock);
void rq_dequeue(rq *rq, task_struct *p, int sleep) REQUIRES(rq->lock);
void rq_activate(rq *rq, task_struct *p, int wakeup, int head) REQUIRES(rq->lock);
void rq_deactivate(rq *rq, task_struct *p, int sleep) REQUIRES(rq->lock);
rq *rq_lock_task(task_struct *p, unsigned long *flags);
// The task's runqueue, rq (the one there is), locked with interrupts
// saved, once nobody is waking the task; the saved state.
unsigned long rq_lock_task_irq(rq *rq, task_struct *p) ACQUIRE(rq->lock);
void rq_unlock_task(rq *rq, unsigned long flags) RELEASE(rq->lock);
void sched_atomic_bug(task_struct *prev);

u32 weighted_delta(u32 delta, u32 weight, load_weight *lw);
u64 fair_slice(cfs_rq *q, fair_entity *se);
void fair_update_current(cfs_rq *q);
void fair_place_entity(cfs_rq *q, fair_entity *se, int initial);
void sched_init_granularity(void);
int sched_latency_set(u32 *tunable, long value);
// The sysctl handler of "sched_latency_ns" and "sched_min_granularity_ns".
int sched_latency_sysctl_handler(sysctl_table *table, int write, void *buffer, size_t *lenp,
                                 loff_t *ppos);

void rt_update_current(rq *rq) REQUIRES(rq->lock);
void rt_unlink_entity(rt_entity *ent);
hrtimer_restart rt_period_timer_fire(hrtimer *timer);
hrtimer_restart slice_timer_fire(hrtimer *timer);
int rt_bandwidth_set(u32 period_us, int runtime_us);
// The sysctl handler of "sched_rt_period_us" and "sched_rt_runtime_us".
int rt_bandwidth_sysctl_handler(sysctl_table *table, int write, void *buffer, size_t *lenp,
                                loff_t *ppos);
void rt_rq_init(rt_rq *q);
void rt_budget_init(void);

void load_tick_update(rq *rq) REQUIRES(rq->lock);
void load_active_sample(rq *rq) REQUIRES(rq->lock);
void loadavg_init(void);
extern long load_active_total;
extern unsigned long load_avg_due;

// Processor time buckets (/proc/stat).
struct cpu_time_stat {
    u64 user, nice, system, softirq, irq, idle, iowait, steal, guest;
};
extern cpu_time_stat cpu_times;
}

enum sched_feature : u32 {
    SF_FAIR_SLEEPERS = 1u << 0,
    SF_GENTLE_FAIR_SLEEPERS = 1u << 1,
    SF_NORMALIZED_SLEEPER = 1u << 2,
    SF_START_DEBIT = 1u << 3,
    SF_WAKEUP_PREEMPT = 1u << 4,
    SF_ADAPTIVE_GRAN = 1u << 5,
    SF_ASYM_GRAN = 1u << 6,
    SF_WAKEUP_SYNC = 1u << 7,
    SF_WAKEUP_OVERLAP = 1u << 8,
    SF_WAKEUP_RUNNING = 1u << 9,
    SF_SYNC_WAKEUPS = 1u << 10,
    SF_NEXT_BUDDY = 1u << 14,
    SF_LAST_BUDDY = 1u << 15,
    SF_HRTICK = 1u << 18,
    SF_DOUBLE_TICK = 1u << 19,
};
#define SCHED_FEATURES_DEFAULT 0x00f19c7a

static inline bool sched_feat(u32 f) { return sysctl_sched_features & f; }

// Order by signed 64-bit differences: the clocks may wrap.
static inline s64 time_diff(u64 a, u64 b) { return (s64)(a - b); }

// time_diff(a, b) > 0 on the words of the difference: a high word that is
// not negative and a difference that is not zero. A negative high word
// answers at once.
static inline bool time_later(u64 a, u64 b) {
    u64 d = a - b;
    u32 hi = (u32)(d >> 32), lo = (u32)d;
    // Branched on alone: the compiler joins the two tests into one branch.
    asm goto("cmpwi %0, 0\n\t"
             "blt %l[earlier]"
             :
             : "r"(hi)
             : "cr0"
             : earlier);
    return (hi | lo) != 0;
earlier:
    return false;
}

// *dst = v when v is later than *dst. An equal v stores the value already
// there, so the test is time_diff(v, *dst) >= 0: the sign of the
// difference's high word alone.
static inline void time_raise(u64 *dst, u64 v) {
    if ((s32)((v - *dst) >> 32) >= 0)
        *dst = v;
}

static inline task_struct *task_of_entity(fair_entity *se) {
    return container_of(se, task_struct, se);
}
static inline task_struct *task_of_rt(rt_entity *ent) {
    return container_of(ent, task_struct, rt_ent);
}
static inline u32 task_preempt_count(const task_struct *p) {
    return (u32)task_stack_info(p)->preempt_count;
}
// average(a, s): a += (s - a) / 8 with the signed difference shifted.
static inline void sched_avg_update(u64 *avg, u64 sample) {
    s64 diff = (s64)(sample - *avg);
    *avg += (u64)(diff >> 3);
}

// a > b for 64-bit unsigned values by the borrow of b - a, made into a
// word and tested with one branch (the compiler compares the two words
// apart, two compares and two condition moves).
static inline bool u64_greater(u64 a, u64 b) {
    asm goto("subfc 0, %1, %3\n\t"
             "subfe 0, %0, %2\n\t"
             "subfe. 0, 0, 0\n\t"
             "bne %l[greater]"
             :
             : "r"((u32)(a >> 32)), "r"((u32)a), "r"((u32)(b >> 32)), "r"((u32)b)
             : "r0", "cr0", "xer"
             : greater);
    return false;
greater:
    return true;
}

// max = v when v is greater.
static inline void stat_max64(u64 *max, u64 v) {
    if (u64_greater(v, *max))
        *max = v;
}

// A 64-bit count on this 32-bit processor (high word first): the high word
// is written only when the low one wraps.
static inline void stat_inc64(u64 *c) {
    u32 *w = (u32 *)c;
    u32 lo = w[1];
    // The sum's zero test is the add's own record bit.
    asm goto("addic. %0, %0, 1\n\tbeq- %l[wrapped]" : "+r"(lo) : : "cr0", "xer" : wrapped);
    w[1] = lo;
    return;
wrapped:
    w[1] = 0; // the output holds on the fall-through only
    w[0]++;
}

// The runqueue lock's steps, reached from the runqueue's register.
static inline void rq_spin_lock(rq *rq) ACQUIRE(rq->lock) {
    spin_acquire_at(&rq->lock);
}
static inline void rq_spin_unlock(rq *rq) RELEASE(rq->lock) {
    spin_release_at(&rq->lock);
}
// rq_spin_lock that also hands out what it read of the free lock word, its
// low byte, which is never 0 (1 on the checked layer's road): the switch
// stores it as a flag that needs only to be set.
static inline u32 rq_spin_lock_mark(rq *rq) ACQUIRE(rq->lock) NO_THREAD_SAFETY_ANALYSIS {
    raw_spinlock *lock = &rq->lock;
    u32 bad = spin_take_record_bad(lock), w;
    if (likely(!bad && (w = spin_word_take(lock) & 0xff))) {
        spin_take_record(lock, spin_held_count());
        return w;
    }
    spinlock_debug_lock_inline(lock);
    return 1;
}
static inline unsigned long rq_spin_lock_irqsave(rq *rq) ACQUIRE(rq->lock) {
    unsigned long flags = arch_local_irq_save();
    spin_acquire_at(&rq->lock);
    return flags;
}
static inline void rq_spin_unlock_irqrestore(rq *rq, unsigned long flags) RELEASE(rq->lock) {
    spin_release_at(&rq->lock);
    arch_local_irq_restore(flags);
}

// Whether p is the task running now.
static inline bool task_is_current(const task_struct *p) { return p == runqueue.curr; }

// mark_resched inline, for the wake-up paths. The runqueue lock is only
// ever held with interrupts off. rq: the runqueue, as the caller holds its
// address; the trap tests the lock word itself (non-zero: not held).
static inline void mark_resched_inline(task_struct *p, rq *rq = &runqueue) {
    __BUG_TRAP_IF(rq->lock.slock, 0);
    ti_flags_set_irqs_off(task_stack_info(p), _TIF_NEED_RESCHED);
}

// The runqueue clock from the scheduler clock (cpu_clock's own source).
// Returns the clock read, for callers that use it again.
static inline u64 update_rq_clock(rq *rq) REQUIRES(rq->lock) {
    return rq->clock = sched_clock_now(rq->clock_running, &rq->clock_fac);
}

extern "C" {
void mark_resched(task_struct *p);

// Wake-ups: 1 when the task was made runnable.
int task_wake_core(task_struct *p, unsigned mask, int wake_flags, int lock_sleeper);

int wake_up_process_mutex(task_struct *p);

int wake_up_process_mutex_sync(task_struct *p);

int task_wake_if_state(task_struct *p, unsigned mask);

// Tick (timer interrupt, interrupts off).
void sched_tick(void);

// Fork and start-up.
void sched_fork_setup(task_struct *p, unsigned long clone_flags);

void sched_wake_new_task(task_struct *p, unsigned long clone_flags);

void sched_entity_reset(task_struct *p);

void sched_idle_setup(task_struct *idle, int cpu);

// Priorities and policies.
void task_set_weight(task_struct *p);

int sched_setscheduler_kernel(task_struct *p, int policy, int rt_prio);

int nice_permitted(task_struct *p, int nice);

void sched_normalize_rt_tasks(void);

long task_setaffinity(pid_t pid, unsigned long mask);

long task_getaffinity(pid_t pid, unsigned long *mask);

void sched_set_inherited_prio(task_struct *p, int prio);

void yield_now(void);

int sched_cpu_is_idle(int cpu);

// CPU-time accounting.
void sched_account_tick(task_struct *p, int user);

void charge_user_time(task_struct *p, u64 ticks, u64 scaled);

void charge_system_time(task_struct *p, u32 irq_offset, u64 ticks, u64 scaled);

u64 task_scaled_utime(task_struct *p);

u64 task_scaled_stime(task_struct *p);

u64 sched_task_runtime(task_struct *p);

// Holds off the charging of run time (the runqueue lock, interrupts off),
// for readers that add a running task's uncharged time to totals the
// charging moves it into: one hold reads both without a slice in neither
// or in both.
unsigned long sched_charging_hold(void);

void sched_charging_release(unsigned long flags);

// Under that hold: the time p has run and not been charged yet.
u64 sched_task_uncharged_runtime(task_struct *p);
}

extern "C" {
u64 sched_clock_read(int cpu);
}

extern "C" {
// The file texts: 0, or -ENOMEM.
int schedstat_show(seq_file *m);

// "sched_features": read, and write of one name or NO_ and a name: the
// count, -EFAULT or -EINVAL.
int sched_features_show(seq_file *m);

long sched_features_write(const char *ubuf, size_t cnt, loff_t *ppos);

// Every thread whose run state has a bit of the mask (0: all), then the
// scheduler state, into the log.
void sched_show_tasks_filtered(unsigned long state_mask);
}

// The scheduling state of a new task, as fork sets it up; the idle task's
// set-up calls sched_entity_reset.
static __always_inline void sched_entity_reset_inline(task_struct *p) {
    fair_entity *se = &p->se;
    // The load, the virtual time (kept until the fork placement) and the
    // I/O-wait counts lead the record and are kept; the rest, from the tree
    // node on, is cleared whole, its lines by dcbz.
    constexpr unsigned long kept = offsetof(fair_entity, tree_node);
    static_assert(kept == sizeof(se->load) + sizeof(se->vruntime) + sizeof(se->iowait_count) +
                              sizeof(se->iowait_sum));
    record_clear<sizeof(*se) - kept>(&se->tree_node);
    se->avg_wakeup = sysctl_sched_wakeup_granularity;
    INIT_LIST_HEAD(&se->queue_link);
    RB_CLEAR_NODE(&se->tree_node);
    INIT_LIST_HEAD(&p->rt_ent.prio_link);
}

// Spins while the runqueue's lock is held (the task reaper's wait for a tick
// still charging a group record it frees), in line.
static inline void rq_unlock_wait(void) {
    while (spin_is_locked(&runqueue.lock))
        cpu_relax();
}
