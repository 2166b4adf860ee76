// The hung-task watchdog: "khungtaskd" wakes every hung_task_timeout_secs
// seconds and reports threads that stayed in uninterruptible sleep for a
// whole period without being scheduled.
#include <xumel/cmdline.h>
#include <xumel/err.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/kthread.h>
#include <xumel/notifier.h>
#include <xumel/panic.h>
#include <xumel/printk.h>
#include <xumel/rcupdate.h>
#include <xumel/sched.h>
#include <xumel/sched_debug.h>
#include <xumel/sched_signal.h>
#include <xumel/softlockup.h>
#include <xumel/timer.h>

#include "hung_task_internal.h"
#include "panic_internal.h"

// Threads examined between two breaks of the read section.
#define HUNG_TASK_BATCHING 1024

extern "C" {
int hung_task_panic;
unsigned long hung_task_check_count = 32768;
unsigned long hung_task_timeout_secs = 120;
unsigned long hung_task_warnings = 10;
task_struct *hung_task_watchdog_task;
}

static int hung_task_panic_seen;

static void hung_task_check_one(task_struct *t, unsigned long timeout) {
    unsigned long switches = t->voluntary_switches + t->involuntary_switches;
    // Never ran: a thread that has just been created sleeps like this.
    if (!switches)
        return;
    if (switches != t->hung_check_switches) {
        t->hung_check_switches = switches;
        return;
    }
    if (!hung_task_warnings)
        return;
    hung_task_warnings--;
    printk(KERN_ERR "INFO: task %s:%d blocked for more than %ld seconds.\n", t->cmd_name,
           t->pid, (long)timeout);
    printk(KERN_ERR "\"echo 0 > /proc/sys/kernel/hung_task_timeout_secs\" disables this message.\n");
    sched_show_task(t);
    touch_softlockup_watchdog();
    if (hung_task_panic)
        panic("hung_task: blocked tasks");
}

// Lets the walk be preempted; false when either task died meanwhile.
static bool hung_task_read_break(task_struct *g, task_struct *t) {
    get_task_struct(g);
    get_task_struct(t);
    rcu_read_unlock();
    cond_resched();
    rcu_read_lock();
    bool alive = pid_alive(g) && pid_alive(t);
    put_task_struct(t);
    put_task_struct(g);
    return alive;
}

extern "C" void hung_task_check_all(unsigned long timeout) {
    if (test_taint(TAINT_DIE) || hung_task_panic_seen)
        return;
    unsigned long max_count = hung_task_check_count, batch = HUNG_TASK_BATCHING;
    task_struct *g, *t;
    rcu_read_lock();
    for_each_process(g) {
        t = g;
        do {
            if (!max_count--)
                goto unlock;
            if (!--batch) {
                batch = HUNG_TASK_BATCHING;
                if (!hung_task_read_break(g, t))
                    goto unlock;
            }
            if (t->run_state == TASK_UNINTERRUPTIBLE)
                hung_task_check_one(t, timeout);
        } while_each_thread(g, t);
    }
unlock:
    rcu_read_unlock();
}

// The period in jiffies; 0, or one too long to count in jiffies, is
// forever.
static long hung_task_period(unsigned long secs) {
    if (!secs || secs >= (unsigned long)MAX_SCHEDULE_TIMEOUT / HZ)
        return MAX_SCHEDULE_TIMEOUT;
    return (long)(secs * HZ);
}

static int hung_task_main(void *data) {
    set_user_nice(current, 0);
    for (;;) {
        unsigned long timeout = hung_task_timeout_secs;
        // Woken early: the setting changed; sleep again with its new value.
        while (schedule_timeout_interruptible(hung_task_period(timeout)))
            timeout = hung_task_timeout_secs;
        hung_task_check_all(timeout);
    }
    return 0;
}

extern "C" void hung_task_timeout_changed(void) {
    if (hung_task_watchdog_task)
        wake_up_process(hung_task_watchdog_task);
}

static int hung_task_panic_event(notifier_entry *nb, unsigned long event, void *data) {
    hung_task_panic_seen = 1;
    return 0;
}
static notifier_entry hung_task_panic_nb = { .notifier_call = hung_task_panic_event };

static int __init hung_task_init(void) {
    atomic_notifier_chain_register(&panic_notifier_list, &hung_task_panic_nb);
    task_struct *p = kthread_create(hung_task_main, nullptr, "khungtaskd");
    if (IS_ERR(p))
        return (int)PTR_ERR(p);
    hung_task_watchdog_task = p;
    wake_up_process(p);
    return 0;
}
device_initcall(hung_task_init);

static int __init hung_task_panic_setup(char *str) {
    hung_task_panic = (int)simple_strtoul(str, nullptr, 0);
    return 1;
}
__setup("hung_task_panic=", hung_task_panic_setup);
