// The soft-lockup watchdog: a FIFO 99 thread stamps the time whenever it
// runs; the tick reports a CPU on which it has not run for
// softlockup_thresh seconds, and panics on request.
#include <asm/irq.h>
#include <asm/processor.h>
#include <xumel/bug.h>
#include <xumel/cmdline.h>
#include <xumel/err.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/kthread.h>
#include <xumel/module.h>
#include <xumel/notifier.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/sched_clock.h>
#include <xumel/softlockup.h>
#include <xumel/spinlock.h>

#include "softlockup_internal.h"
#include "sched/sched_internal.h"

extern "C" {
// The unit is one of softlockup_stamp's, 2^30 ns or about 1.07 s, so 60 is roughly 64 s. Zero or a
// negative value switches the check off.
int softlockup_thresh = 60;
int softlockup_panic;
unsigned long softlockup_touch_ts;
unsigned long softlockup_print_ts;
task_struct *softlockup_watchdog_task;
int softlockup_panic_seen;
}
static bool softlockup_disabled; // "nosoftlockup"
static DEFINE_SPINLOCK(softlockup_print_lock);

static unsigned long softlockup_stamp(void) { return (unsigned long)(cpu_clock(0) >> 30); }

extern "C" void touch_softlockup_watchdog(void) { softlockup_touch_ts = 0; }
EXPORT_KSYM(touch_softlockup_watchdog);

extern "C" void touch_all_softlockup_watchdogs(void) { softlockup_touch_ts = 0; }
EXPORT_KSYM(touch_all_softlockup_watchdogs);

// Ages are measured from a new stamp after a change; otherwise lowering 60 to 10 while the stamp
// is 20 old would bring a report at the next tick.
extern "C" void softlockup_thresh_changed(void) { touch_softlockup_watchdog(); }

extern "C" void softlockup_tick_check(void) {
    unsigned long stamp = softlockup_touch_ts;
    if (!softlockup_watchdog_task || softlockup_thresh <= 0) {
        // Dropping the stamp keeps the time spent switched off from counting as a lockup once the
        // check is on again.
        if (stamp)
            softlockup_touch_ts = 0;
        return;
    }
    if (!stamp) {
        softlockup_touch_ts = softlockup_stamp();
        return;
    }
    if (stamp == softlockup_print_ts || softlockup_panic_seen)
        return;
    // Also true once restart_prepare or shutdown_prepare has changed system_state, so a long
    // shutdown is not taken for a lockup.
    if (system_state != SYSTEM_RUNNING) {
        softlockup_touch_ts = softlockup_stamp();
        return;
    }
    // With stamp 100 and threshold 60, ticks up to 130 do nothing, 131 to 160 wake the thread, and
    // 161 reports. Comparing signed differences keeps this right when the counter wraps.
    unsigned long now = softlockup_stamp();
    // Half-way there: give the watchdog a chance to run.
    if ((long)(now - (stamp + softlockup_thresh / 2)) > 0)
        wake_up_process(softlockup_watchdog_task);
    if ((long)(now - (stamp + softlockup_thresh)) <= 0)
        return;

    softlockup_print_ts = stamp;
    {
        spin_guard g(&softlockup_print_lock);
        printk(KERN_ERR "BUG: soft lockup - CPU#%d stuck for %lus! [%s:%d]\n", 0, now - stamp,
               current->cmd_name, current->pid);
        module_list_print();
        if (exception_frame *regs = get_irq_regs())
            show_regs(regs);
        else
            dump_stack();
    }
    if (softlockup_panic)
        panic("softlockup: hung tasks");
}

static int softlockup_watchdog_main(void *data) {
    // Ordinary tasks cannot hold back a FIFO 99 thread, so an old stamp means the CPU is not
    // scheduling, not that it is merely busy.
    sched_setscheduler_kernel(current, SCHED_FIFO, 99);
    softlockup_touch_ts = softlockup_stamp();
    for (;;) {
        // The state is set before the stop test, so a wake-up arriving between the test and
        // schedule() makes the thread runnable again instead of being lost.
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop())
            break;
        softlockup_touch_ts = softlockup_stamp();
        // No timeout is set: the thread sleeps until the tick check finds the stamp more than half
        // a threshold old and wakes it.
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    return 0;
}

// What the CPU notifier does for a CPU coming up (CPU_UP_PREPARE) and
// online (CPU_ONLINE); this build has no CPU hotplug, so start-up calls it
// for CPU 0 only.
static int softlockup_cpu_prepare(int cpu) {
    BUG_ON(softlockup_watchdog_task);
    task_struct *p = kthread_create(softlockup_watchdog_main, nullptr, "watchdog/%d", cpu);
    if (IS_ERR(p)) {
        printk(KERN_ERR "watchdog for %i failed\n", cpu);
        return -1;
    }
    softlockup_touch_ts = 0;
    kthread_bind(p, cpu);
    // Published last, because softlockup_tick_check starts stamping and waking as soon as this
    // pointer is set.
    softlockup_watchdog_task = p;
    return 0;
}

static void softlockup_cpu_online(int cpu) { wake_up_process(softlockup_watchdog_task); }

static int softlockup_panic_event(notifier_entry *nb, unsigned long event, void *data) {
    softlockup_panic_seen = 1;
    return 0;
}
static notifier_entry softlockup_panic_nb = { .notifier_call = softlockup_panic_event };

static int __init softlockup_init(void) {
    if (softlockup_disabled)
        return 0;
    // The call inside BUG_ON does the real work, so its condition must be evaluated; failing to
    // create the thread is fatal here.
    BUG_ON(softlockup_cpu_prepare(0));
    softlockup_cpu_online(0);
    atomic_notifier_chain_register(&panic_notifier_list, &softlockup_panic_nb);
    return 0;
}
early_initcall(softlockup_init);

static int __init softlockup_disable_setup(char *str) {
    softlockup_disabled = true;
    return 1;
}
__setup("nosoftlockup", softlockup_disable_setup);

static int __init softlockup_panic_setup(char *str) {
    // Base 0 takes decimal, 0x-prefixed hexadecimal and 0-prefixed octal.
    softlockup_panic = (int)simple_strtoul(str, nullptr, 0);
    return 1;
}
__setup("softlockup_panic=", softlockup_panic_setup);

