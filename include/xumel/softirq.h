// Softirqs, their threads and the bottom-half disable count, and tasklets
// (kernel/softirq.cpp). The hard-interrupt enter and exit steps are declared
// in xumel/interrupt.h; their inline forms for the interrupt entries are
// below.
#pragma once

#include <xumel/bottom_half.h>
#include <xumel/compiler.h>
#include <xumel/list.h>
#include <xumel/sched.h>
#include <xumel/types.h>

enum : int {
    HI_SOFTIRQ = 0,
    TIMER_SOFTIRQ,
    NET_TX_SOFTIRQ,
    NET_RX_SOFTIRQ,
    BLOCK_SOFTIRQ,
    BLOCK_IOPOLL_SOFTIRQ,
    TASKLET_SOFTIRQ,
    SCHED_SOFTIRQ,
    HRTIMER_SOFTIRQ,
    RCU_SOFTIRQ,
    NR_SOFTIRQS
};

#define HARDIRQ_OFFSET 0x10000

// A handler is called with the address of its own slot.
struct softirq_action {
    void (*action)(softirq_action *h);
};

// One softirq thread: busy is 1 while it processes.
struct softirq_thread_rec {
    int nr;
    int cpu;
    task_struct *tsk;
    int busy;
};

enum : unsigned long {
    TASKLET_STATE_SCHED = 0x1,
    TASKLET_STATE_PENDING = 0x4, // scheduled while disabled
};

struct tasklet_struct {
    tasklet_struct *next;
    unsigned long state;
    atomic_t count; // disable depth
    void (*func)(unsigned long data);
    unsigned long data;
};

#define DECLARE_TASKLET(name, fn, d) tasklet_struct name = { nullptr, 0, { 0 }, (fn), (d) }
#define DECLARE_TASKLET_DISABLED(name, fn, d) \
    tasklet_struct name = { nullptr, 0, { 1 }, (fn), (d) }

extern "C" {
extern const char *const softirq_to_name[NR_SOFTIRQS];
// How often softirq nr ran on the processor.
unsigned int kstat_softirqs_cpu(unsigned int nr, int cpu);
extern softirq_thread_rec softirq_threads[NR_SOFTIRQS];

void softirq_set_action(int nr, void (*action)(softirq_action *h));
void softirq_raise_irqoff(unsigned int nr);
// Runs (or hands to the threads) whatever is pending; interrupts saved
// and disabled around it.
void softirq_run_pending(void);

// In softirq context with threads on and a reschedule due: re-enables
// softirqs, schedules and disables them again.
void cond_resched_softirq_context(void);

void tasklet_init(tasklet_struct *t, void (*func)(unsigned long), unsigned long data);
void __tasklet_schedule(tasklet_struct *t);
void __tasklet_hi_schedule(tasklet_struct *t);
void __tasklet_hi_schedule_first(tasklet_struct *t);
void tasklet_kill(tasklet_struct *t);

// Start-up: tasklet handlers and empty lists, before interrupts.
void softirq_init(void);
}

static inline unsigned long softirq_count(void) {
    return current_thread_info()->preempt_count & PC_SOFTIRQ_MASK;
}
static inline unsigned long hardirq_count(void) {
    return current_thread_info()->preempt_count & PC_HARDIRQ_MASK;
}
static inline bool in_interrupt(void) {
    return current_thread_info()->preempt_count & PC_IRQ_MASK;
}
static inline bool in_irq(void) { return hardirq_count() != 0; }
static inline bool in_softirq(void) { return softirq_count() != 0; }

// The steps of irq_enter_account and irq_exit_run_softirqs, inline for the
// interrupt entries: the exit tests the pending mask first, so the common
// case (nothing pending) is a load and a branch.
static inline void __irq_enter_account(void) {
    current_thread_info()->preempt_count += HARDIRQ_OFFSET;
}
static inline void __irq_exit_run_softirqs(void) {
    s32 count = current_thread_info()->preempt_count -= HARDIRQ_OFFSET;
    if (unlikely(softirq_pending_mask) && !(count & PC_IRQ_MASK))
        softirq_run_pending();
}

// Sets the scheduled bit; true when this set it.
static inline bool tasklet_claim(tasklet_struct *t) {
    barrier();
    unsigned long was = __atomic_fetch_or(&t->state, TASKLET_STATE_SCHED, __ATOMIC_RELAXED);
    barrier();
    return !(was & TASKLET_STATE_SCHED);
}
static inline void tasklet_schedule(tasklet_struct *t) {
    if (tasklet_claim(t))
        __tasklet_schedule(t);
}
static inline void tasklet_hi_schedule(tasklet_struct *t) {
    if (tasklet_claim(t))
        __tasklet_hi_schedule(t);
}
static inline void tasklet_hi_schedule_first(tasklet_struct *t) {
    if (tasklet_claim(t))
        __tasklet_hi_schedule_first(t);
}
static inline void tasklet_disable_nosync(tasklet_struct *t) { atomic_inc(&t->count); }
// One CPU: a running tasklet never runs beside its disabler.
static inline void tasklet_disable(tasklet_struct *t) { tasklet_disable_nosync(t); }
