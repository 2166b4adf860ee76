// Softirqs: the pending and running masks, the handler table, one thread
// per softirq ("sirq-%s/%d") and the bounded inline run; the hard-interrupt
// and softirq parts of the preemption count; tasklets on their two lists.
#include <asm/leaf_branch.h>
#include <xumel/bug.h>
#include <xumel/err.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/interrupt.h>
#include <xumel/irqflags.h>
#include <xumel/kernel.h>
#include <xumel/kthread.h>
#include <xumel/printk.h>
#include <xumel/rcupdate.h>
#include <xumel/sched.h>
#include <xumel/softirq.h>
#include <xumel/string.h>
#include <xumel/timer.h>
#include <xumel/wait.h>

#include "softirq_internal.h"
#include "time/tick_internal.h"
#include "kernel_internal.h"
#include "sched/sched_internal.h"

#define MAX_SOFTIRQ_RESTART 20

static void tasklet_action(softirq_action *);
static void tasklet_hi_action(softirq_action *);

extern "C" {
const char *const softirq_to_name[NR_SOFTIRQS] = {
    "HI", "TIMER", "NET_TX", "NET_RX", "BLOCK", "BLOCK_IOPOLL", "TASKLET", "SCHED", "HRTIMER", "RCU",
};
// The built-in handlers are in place from the start, so that a raise
// before start-up reaches softirq_init and init_timers is not lost.
softirq_action softirq_vec[NR_SOFTIRQS] = {
    [HI_SOFTIRQ] = { tasklet_hi_action },
    [TIMER_SOFTIRQ] = { run_timer_softirq },
    [TASKLET_SOFTIRQ] = { tasklet_action },
};
softirq_thread_rec softirq_threads[NR_SOFTIRQS];
int softirq_preemption = 1;
u32 softirq_pending_mask;
u32 softirq_running_mask;
u32 softirq_woken_mask;
unsigned int softirq_run_counts[NR_SOFTIRQS];

extern "C" unsigned int kstat_softirqs_cpu(unsigned int nr, int cpu) {
    return nr < NR_SOFTIRQS ? __atomic_load_n(&softirq_run_counts[nr], __ATOMIC_RELAXED) : 0;
}
}

static const char *const softirq_thread_names[NR_SOFTIRQS] = {
    "high", "timer", "net-tx", "net-rx", "block", "block-iopoll", "tasklet", "sched", "hrtimer", "rcu",
};

struct tasklet_head {
    tasklet_struct *head;
    tasklet_struct **tail;
};
static tasklet_head tasklet_vec = { nullptr, &tasklet_vec.head };
static tasklet_head tasklet_hi_vec = { nullptr, &tasklet_hi_vec.head };
#define WORK_LIST(n) LIST_HEAD_INIT(softirq_work_list[n])
static list_head softirq_work_list[NR_SOFTIRQS] = {
    WORK_LIST(0), WORK_LIST(1), WORK_LIST(2), WORK_LIST(3), WORK_LIST(4),
    WORK_LIST(5), WORK_LIST(6), WORK_LIST(7), WORK_LIST(8), WORK_LIST(9),
};

static inline s32 &preempt_word() { return current_thread_info()->preempt_count; }

static int softirq_preempt_setup(char *val) {
    if (val && (!strcmp(val, "off") || !strcmp(val, "0")))
        softirq_preemption = 0;
    else if (val && (!strcmp(val, "on") || !strcmp(val, "1")))
        softirq_preemption = 1;
    return 0;
}
early_param("softirq-preempt", softirq_preempt_setup);

// Interrupts disabled. A thread woken and not yet gone back to sleep is
// marked in softirq_woken_mask, so that the raises and interrupt exits
// before it sleeps again cost a flag test instead of another wake-up.
// The thread of a softirq whose bit is clear in softirq_woken_mask.
extern "C" __attribute__((used, noinline)) void softirq_thread_wake(unsigned int nr) {
    task_struct *tsk = softirq_threads[nr].tsk;
    if (tsk && tsk->run_state != RS_RUNNING) {
        softirq_woken_mask |= 1u << nr;
        wake_up_process(tsk);
    }
}

static void wakeup_softirq_thread(unsigned int nr) {
    if (softirq_woken_mask & (1u << nr))
        return;
    softirq_thread_wake(nr);
}

// Lowest number first.
static __attribute__((noinline)) void wakeup_pending_threads(u32 pending) {
    for (pending &= ~softirq_woken_mask; pending; pending &= pending - 1)
        wakeup_softirq_thread(__builtin_ctz(pending));
}

extern "C" void softirq_set_action(int nr, void (*action)(softirq_action *h)) {
    softirq_vec[nr].action = action;
}

// A softirq with no handler (SCHED on this system) is never made pending:
// neither the inline run nor a thread would have anything to call. Each
// number is reported once.
extern "C" __attribute__((used, noinline)) void softirq_raise_unhandled(unsigned int nr) {
    static u32 reported;
    u32 bit = nr < NR_SOFTIRQS ? 1u << nr : 1u << 31;
    if (!(reported & bit)) {
        reported |= bit;
        printk(KERN_WARNING "softirq %u raised without a handler\n", nr);
    }
}

// A leaf with no frame: a thread to wake and a number without a handler go
// on by a branch.
extern "C" __noinline void softirq_raise_irqoff(unsigned int nr) {
    if (unlikely(nr >= NR_SOFTIRQS || !softirq_vec[nr].action))
        LEAF_BRANCH1(softirq_raise_unhandled, nr);
    u32 bit = 1u << nr;
    softirq_pending_mask |= bit;
    if (!(softirq_woken_mask & bit))
        LEAF_BRANCH1(softirq_thread_wake, nr);
}

extern "C" void softirq_raise(unsigned int nr) {
    irq_off_guard g;
    softirq_raise_irqoff(nr);
}

extern "C" void _local_bh_enable(void) {
    if (!irqs_disabled()) {
        static bool warned;
        if (!warned) {
            warned = true;
            WARN_ON(1);
        }
    }
    preempt_word() -= SOFTIRQ_OFFSET;
}

static void softirq_run_inline(void);

extern "C" void softirq_vector_run(void) {
    if (softirq_preemption) {
        // Threads already woken need nothing more.
        if (softirq_pending_mask & ~softirq_woken_mask)
            wakeup_pending_threads(softirq_pending_mask);
        return;
    }
    softirq_run_inline();
}

// The bounded inline run, interrupts disabled.
static __attribute__((noinline)) void softirq_run_inline(void) {
    preempt_word() += SOFTIRQ_OFFSET;
    int restart = MAX_SOFTIRQ_RESTART;
    for (;;) {
        u32 pending = softirq_pending_mask;
        softirq_pending_mask = 0;
        u32 skipped = 0;
        for (unsigned int nr = 0; pending; nr++, pending >>= 1) {
            if (!(pending & 1))
                continue;
            u32 bit = 1u << nr;
            if (softirq_running_mask & bit) {
                // Its thread is in the middle of it: left pending for the
                // thread, whose loop would otherwise miss this raise.
                softirq_pending_mask |= bit;
                skipped |= bit;
                continue;
            }
            softirq_action *h = &softirq_vec[nr];
            softirq_running_mask |= bit;
            softirq_run_counts[nr]++;
            local_irq_enable();
            if (h->action)
                h->action(h);
            rcu_bh_quiescent_note(0);
            cond_resched_softirq_context();
            local_irq_disable();
            softirq_running_mask &= ~bit;
        }
        if (!(softirq_pending_mask & ~skipped) || --restart == 0)
            break;
    }
    if (softirq_pending_mask)
        wakeup_pending_threads(softirq_pending_mask);
    _local_bh_enable();
}

// With threads on, softirqs whose threads are woken already are left to
// them, as softirq_vector_run would, without saving interrupts to find it
// out: a long section of the kernel that keeps the threads from running
// leaves them pending across many bottom-half enables and receives. An
// interrupt in between raises with interrupts off and wakes what it raises.
static inline bool softirq_left_to_threads(void) {
    return softirq_preemption && !(softirq_pending_mask & ~softirq_woken_mask);
}

static __attribute__((noinline)) void softirq_run_pending_irqoff(void) {
    irq_off_guard g;
    if (softirq_pending_mask)
        softirq_vector_run();
}

// The tests that leave nothing to do build no frame.
extern "C" void softirq_run_pending(void) {
    if (in_interrupt() || softirq_left_to_threads())
        return;
    softirq_run_pending_irqoff();
}

extern "C" void irq_enter_account(void) { __irq_enter_account(); }

extern "C" void irq_exit_run_softirqs(void) { __irq_exit_run_softirqs(); }

// The kernel's own code takes both inline (xumel/bottom_half.h).
extern "C" void(local_bh_disable)(void) { __local_bh_disable(); }
EXPORT_KSYM(local_bh_disable);

extern "C" void(local_bh_enable)(void) { __local_bh_enable(); }
EXPORT_KSYM(local_bh_enable);

extern "C" void local_bh_enable_pending(void) {
    if (softirq_left_to_threads())
        return;
    // A unit of the preemption count keeps preemption off while the
    // pending work runs.
    preempt_word() += 1;
    softirq_run_pending();
    preempt_word() -= 1;
}

extern "C" void local_bh_enable_ip(unsigned long ip) { __local_bh_enable(); }

extern "C" void cond_resched_softirq_context(void) {
    if (!softirq_preemption || hardirq_count() || softirq_count() != SOFTIRQ_OFFSET ||
        irqs_disabled() || !test_tsk_need_resched(current))
        return;
    preempt_word() -= SOFTIRQ_OFFSET;
    schedule();
    preempt_word() += SOFTIRQ_OFFSET;
}

extern "C" void __send_remote_softirq(list_head *work, int cpu, int this_cpu, int nr) {
    list_head *head = &softirq_work_list[nr];
    bool was_empty = list_empty(head);
    list_add_tail(work, head);
    if (was_empty)
        softirq_raise_irqoff(nr);
}

extern "C" void send_remote_softirq(list_head *work, int cpu, int nr) {
    irq_off_guard g;
    __send_remote_softirq(work, cpu, 0, nr);
}

// Tasklets.

// One processor: the state's updates need the compiler's order only.
static inline unsigned long tasklet_state_clear(tasklet_struct *t, unsigned long bits) {
    barrier();
    unsigned long was = __atomic_fetch_and(&t->state, ~bits, __ATOMIC_RELAXED);
    barrier();
    return was;
}

static void tasklet_enqueue(tasklet_head *list, tasklet_struct *t, unsigned int nr) {
    irq_off_guard g;
    if (!(__atomic_load_n(&t->state, __ATOMIC_RELAXED) & TASKLET_STATE_SCHED))
        return;
    t->next = nullptr;
    *list->tail = t;
    list->tail = &t->next;
    softirq_raise_irqoff(nr);
}

extern "C" void __tasklet_schedule(tasklet_struct *t) { tasklet_enqueue(&tasklet_vec, t, TASKLET_SOFTIRQ); }
extern "C" void __tasklet_hi_schedule(tasklet_struct *t) { tasklet_enqueue(&tasklet_hi_vec, t, HI_SOFTIRQ); }
EXPORT_KSYM(__tasklet_hi_schedule);
extern "C" void __tasklet_hi_schedule_first(tasklet_struct *t) { __tasklet_hi_schedule(t); }
EXPORT_KSYM(__tasklet_hi_schedule_first);

static void tasklet_run_list(tasklet_head *list) {
    local_irq_disable();
    tasklet_struct *t = list->head;
    list->head = nullptr;
    list->tail = &list->head;
    local_irq_enable();

    while (t) {
        tasklet_struct *next = t->next;
        t->next = nullptr;
        if (atomic_read(&t->count) != 0) {
            // Dropped; tasklet_enable queues it again.
            __atomic_store_n(&t->state, TASKLET_STATE_PENDING, __ATOMIC_RELAXED);
        } else {
            unsigned long old = tasklet_state_clear(t, TASKLET_STATE_SCHED);
            WARN_ON(!(old & TASKLET_STATE_SCHED));
            t->func(t->data);
        }
        t = next;
    }
}

static void tasklet_action(softirq_action *) { tasklet_run_list(&tasklet_vec); }
static void tasklet_hi_action(softirq_action *) { tasklet_run_list(&tasklet_hi_vec); }

extern "C" void tasklet_init(tasklet_struct *t, void (*func)(unsigned long), unsigned long data) {
    t->next = nullptr;
    t->state = 0;
    t->count.counter = 0;
    t->func = func;
    t->data = data;
}

static void tasklet_enable_common(tasklet_struct *t, void (*sched)(tasklet_struct *)) {
    if (!atomic_dec_and_test(&t->count))
        return;
    if (!(tasklet_state_clear(t, TASKLET_STATE_PENDING) & TASKLET_STATE_PENDING))
        return;
    if (tasklet_claim(t))
        sched(t);
}

extern "C" void tasklet_enable(tasklet_struct *t) { tasklet_enable_common(t, __tasklet_schedule); }
extern "C" void tasklet_hi_enable(tasklet_struct *t) { tasklet_enable_common(t, __tasklet_hi_schedule); }

extern "C" void tasklet_kill(tasklet_struct *t) {
    if (in_interrupt())
        printk("Attempt to kill tasklet from interrupt\n");
    while (!tasklet_claim(t)) {
        do
            msleep(1);
        while (__atomic_load_n(&t->state, __ATOMIC_RELAXED) & TASKLET_STATE_SCHED);
    }
    tasklet_state_clear(t, TASKLET_STATE_SCHED);
}

// Threads.

static int softirq_thread_fn(void *arg) {
    softirq_thread_rec *rec = (softirq_thread_rec *)arg;
    u32 bit = 1u << rec->nr;
    softirq_action *h = &softirq_vec[rec->nr];

    sched_setscheduler_kernel(current, SCHED_FIFO, 49);
    current->aux_flags |= AUX_SOFTIRQ_THREAD;
    set_current_state(TASK_INTERRUPTIBLE);

    // A CPU that went away: only wait for the stop.
    while (rec->cpu != 0 && !kthread_should_stop_inline()) {
        schedule();
        set_current_state(TASK_INTERRUPTIBLE);
    }

    // The thread's bit in softirq_woken_mask stays set while it runs, so
    // that a raise of its own softirq meanwhile (a handler's, or a bottom
    // half's end) costs no wake-up of the running thread; it is cleared
    // with interrupts off before each sleep, so the next raise wakes it.
    while (!kthread_should_stop_inline()) {
        if (!(READ_ONCE(softirq_pending_mask) & bit))
            schedule();
    again:
        __set_current_state(TASK_RUNNING);
        local_irq_disable();
        softirq_woken_mask |= bit;
        local_irq_enable();
        rec->busy = 1;
        while (READ_ONCE(softirq_pending_mask) & bit) {
            local_irq_disable();
            if (softirq_running_mask & bit) {
                // The inline run has it.
                softirq_woken_mask &= ~bit;
                set_current_state(TASK_INTERRUPTIBLE);
                local_irq_enable();
                schedule();
                goto again;
            }
            softirq_running_mask |= bit;
            softirq_pending_mask &= ~bit;
            local_bh_disable();
            local_irq_enable();
            if (h->action)
                h->action(h);
            rcu_bh_quiescent_note(0);
            local_irq_disable();
            softirq_running_mask &= ~bit;
            local_bh_enable();
            local_irq_enable();
            cond_resched(); // the flag tested in line
        }
        local_irq_disable();
        softirq_woken_mask &= ~bit;
        set_current_state(TASK_INTERRUPTIBLE);
        local_irq_enable();
        rec->busy = 0;
    }
    __set_current_state(TASK_RUNNING);
    return 0;
}

extern "C" int softirq_threads_start(int cpu) {
    for (int nr = 0; nr < NR_SOFTIRQS; nr++) {
        softirq_thread_rec *rec = &softirq_threads[nr];
        if (rec->tsk)
            continue;
        rec->nr = nr;
        rec->cpu = cpu;
        rec->busy = 0;
        task_struct *p = kthread_create(softirq_thread_fn, rec, "sirq-%s/%d",
                                        softirq_thread_names[nr], cpu);
        if (IS_ERR(p)) {
            printk("ksoftirqd %d for %i failed\n", nr, cpu);
            return PTR_ERR(p);
        }
        kthread_bind(p, cpu);
        rec->tsk = p;
    }
    for (int nr = 0; nr < NR_SOFTIRQS; nr++)
        wake_up_process(softirq_threads[nr].tsk);
    return 0;
}

static int spawn_softirq_threads(void) {
    BUG_ON(softirq_threads_start(0) != 0);
    return 0;
}
arch_initcall(spawn_softirq_threads);

extern "C" void softirq_init(void) {
    tasklet_vec.head = nullptr;
    tasklet_vec.tail = &tasklet_vec.head;
    tasklet_hi_vec.head = nullptr;
    tasklet_hi_vec.tail = &tasklet_hi_vec.head;
    for (auto &l : softirq_work_list)
        INIT_LIST_HEAD(&l);
    softirq_set_action(TASKLET_SOFTIRQ, tasklet_action);
    softirq_set_action(HI_SOFTIRQ, tasklet_hi_action);
}
