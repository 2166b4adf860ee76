// Test threads for the scheduler suites: records on static stacks started
// through copy_thread, and the test tick.
#include "sched_fixture.h"

#include <xumel/clockchips.h>

#include <arch/powerpc/kernel/process_internal.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <xumel/irqflags.h>
#include <xumel/jiffies.h>
#include <xumel/string.h>

#include <tests/kernel/framework/signals.h>
#include <kernel/kernel_internal.h>
#include <kernel/time/tick_internal.h>
#include <kernel/kernel_internal.h>
#include <kernel/sched/sched_internal.h>

#define STACK_END_MAGIC 0x57ac6e9d

__attribute__((aligned(THREAD_SIZE))) static thread_stack test_stacks[TEST_THREADS_MAX];
static test_thread test_threads[TEST_THREADS_MAX];
static int threads_live;

extern "C" void sched_test_entry(void);
extern "C" void sched_test_thread_main(void);

// The thread's first code: copy_thread leaves the stack pointer at the
// stack top, so a frame is pushed before any call (a zero back chain ends
// stack walks).
asm(".text\n"
    ".globl sched_test_entry\n"
    "sched_test_entry:\n"
    "\tstwu 1,-32(1)\n"
    "\tli 0,0\n"
    "\tstw 0,0(1)\n"
    "\tbl sched_test_thread_main\n"
    "\tb .\n");

extern "C" void sched_test_thread_main(void) {
    test_thread *t = container_of(current, test_thread, task);
    t->fn(t);
    t->done = 1;
    threads_live--;
    schedule_dead();
}

extern "C" test_thread *test_thread_create(int i, void (*fn)(test_thread *), const char *name) {
    test_thread *t = &test_threads[i];
    task_struct *p = &t->task;
    thread_stack *stack = &test_stacks[i];

    memcpy(p, current, sizeof(*p));
    p->kernel_stack = stack;
    p->ref_count.counter = 2;
    p->task_flags = PF_STARTING | PF_KTHREAD;
    p->task_id = 100 + i;
    p->addr_space = nullptr;
    p->voluntary_switches = p->involuntary_switches = 0;
    p->user_time = p->sys_time = p->user_time_scaled = p->sys_time_scaled = 0;
    p->prev_user_time = p->prev_sys_time = p->guest_time = 0;
    strlcpy(p->cmd_name, name, sizeof(p->cmd_name));
    init_sigpending(&p->private_pending);
    __spin_lock_init(&p->pi_lock, "&p->pi_lock");
    plist_head_init(&p->pi_waiter_list);
    p->pi_waiting_on = nullptr;
    p->robust_head = nullptr;
    INIT_LIST_HEAD(&p->futex_pi_list);
    p->futex_pi_spare = nullptr;
    p->sem_undo = nullptr;
    for (pid_link &l : p->id_links)
        l = {};
    p->group_head = p;
    INIT_LIST_HEAD(&p->group_threads);
    sighand *sh = &t->handlers;
    atomic_set(&sh->count, 1);
    spin_lock_init(&sh->siglock);
    init_waitqueue_head(&sh->signalfd_wqh);
    for (int sig = 1; sig <= _NSIG; sig++)
        sh->action[sig - 1] = { sig_kernel_only(sig) ? SIG_DFL : TEST_SIGNAL_HANDLER, 0, 0, {} };
    thread_group_signal *g = &t->group;
    memset(g, 0, sizeof(*g));
    atomic_set(&g->count, 1);
    atomic_set(&g->live, 1);
    init_waitqueue_head(&g->wait_chldexit);
    g->curr_target = p;
    init_sigpending(&g->shared_pending);
    memcpy(g->rlim, current->group_sig->rlim, sizeof(g->rlim));
    p->handlers = sh;
    p->group_sig = g;

    stack->info = *current_thread_info();
    stack->info.task = p;
    stack->info.preempt_count = 0;
    stack->info.thread_flags = 0;
    ((u32 *)((char *)stack + sizeof(stack_thread_info)))[0] = STACK_END_MAGIC;

    exception_frame regs = {};
    regs.nip = (u32)(unsigned long)sched_test_entry;
    regs.msr = MSR_KERNEL | MSR_EE;
    copy_thread(0, 0, 0, p, &regs);

    t->fn = fn;
    t->done = 0;
    t->ticks = 0;
    t->seen = 0;
    sched_fork_setup(p, 0);
    return t;
}

extern "C" void test_thread_start(test_thread *t) {
    threads_live++;
    sched_wake_new_task(&t->task, 0);
    t->task.task_flags &= ~PF_STARTING;
}

extern "C" void test_thread_start_asleep(test_thread *t, long state) {
    threads_live++;
    irq_spin_guard g(&runqueue.lock);
    t->task.run_state = state;
    if (state & RS_UNINTERRUPTIBLE)
        runqueue.nr_uninterruptible++; // as its sleep would have counted it
    t->task.task_flags &= ~PF_STARTING;
}

// The real-time budget's period timer runs on the monotonic clock, which
// test ticks do not move: every 1000 test ticks it is run as if a period
// had passed.
static unsigned long ticks_in_period;

static void rt_period_elapse(void) {
    hrtimer *pt = &global_rt_budget.period_timer;
    if (!hrtimer_active(pt))
        return;
    hrtimer_cancel(pt);
    ktime now = pt->base->get_time();
    hrtimer_set_expires(pt, ktime_add_ns(ktime_sub(now, ns_to_ktime(global_rt_budget.period)), 1));
    if (rt_period_timer_fire(pt) == HRTIMER_RESTART)
        hrtimer_start(pt, hrtimer_get_expires(pt), HRTIMER_MODE_ABS);
}

extern "C" void test_tick(void) {
    irq_off_guard g;
    jiffies_64 = jiffies_64 + 1;
    sched_account_tick(current, 0);
    sched_tick();
    avenrun_update();
    if (++ticks_in_period >= 1000) {
        ticks_in_period = 0;
        rt_period_elapse();
    }
}

extern "C" void real_tick_pause(void) { clockevents_notify(CLOCK_EVT_NOTIFY_SUSPEND, nullptr); }
extern "C" void real_tick_resume(void) { clockevents_notify(CLOCK_EVT_NOTIFY_RESUME, nullptr); }

extern "C" void test_threads_run(void) {
    // A bound, so that a thread that never finishes fails the test
    // instead of hanging the board.
    for (int idle_ticks = 0; threads_live > 0 && idle_ticks < 100000; idle_ticks++) {
        schedule();
        if (threads_live > 0)
            test_tick(); // only sleeping or throttled threads are left
    }
}
