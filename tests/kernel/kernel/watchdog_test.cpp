// The soft-lockup and hung-task watchdogs with lowered thresholds: the
// watchdog thread, a CPU kept busy in the kernel reported once after the
// watchdog was woken half-way, the check switched off, a thread blocked
// across whole periods reported until the warnings run out, the timeout
// setting waking "khungtaskd", and the panics they may end in.
#include <kernel/hung_task_internal.h>
#include <kernel/softlockup_internal.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/kthread.h>
#include <xumel/err.h>
#include <xumel/sched.h>
#include <xumel/softlockup.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/framework/log_text.h>
#include "task_fixture.h"
#include "time/time_wait.h"

static void softlockup_thread(xtest *t) {
    task_struct *p = softlockup_watchdog_task;
    XT_ASSERT(t, p);
    XT_EXPECT_STREQ(t, p->cmd_name, "watchdog/0");
    XT_EXPECT_EQ(t, p->policy, (unsigned)SCHED_FIFO);
    XT_EXPECT_EQ(t, p->prio, MAX_RT_PRIO - 1 - 99);
    XT_EXPECT_EQ(t, p->cpu_mask, 1ul);
}

// Spins in the kernel until a soft lockup was reported or ms passed; the
// jiffies at which the watchdog thread was found woken, or 0.
static unsigned long spin_until_report(u32 ms) {
    unsigned long woken = 0, end = jiffies + ms;
    while (time_before(jiffies, end) && !READ_ONCE(softlockup_print_ts)) {
        if (!woken && softlockup_watchdog_task->run_state == TASK_RUNNING)
            woken = jiffies;
    }
    return woken;
}

// With a threshold of two units the watchdog is woken after two and the
// lockup reported after three; once only.
static void softlockup_report(xtest *t) {
    int saved_state = system_state;
    system_state = SYSTEM_RUNNING;
    softlockup_thresh = 2;
    softlockup_thresh_changed();
    softlockup_print_ts = 0;
    run_for(20); // the watchdog runs and stamps
    u32 mark = log_mark();
    static unsigned long woken, reported;
    static pid_t pid;
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        pid = current->pid;
        unsigned long start = jiffies;
        woken = spin_until_report(5000);
        reported = jiffies;
        // Still busy: no second report of the same lockup.
        unsigned long end = jiffies + 1200;
        while (time_before(jiffies, end))
            ;
        woken -= woken ? start : 0;
        reported -= start;
    }), 0);
    XT_EXPECT(t, softlockup_print_ts != 0);
    if (!(woken > 1000 && woken < reported && reported > 2000 && reported < 3300))
        xtest_fail(t, __FILE__, __LINE__, "woken after %lu, reported after %lu jiffies", woken,
                   reported);
    static char text[16384];
    char want[80];
    log_since(mark, text, sizeof(text));
    snprintf(want, sizeof(want), "BUG: soft lockup - CPU#0 stuck for 3s! [xtest-task:%d]", pid);
    XT_EXPECT_EQ(t, count_substr(text, "BUG: soft lockup"), 1);
    XT_EXPECT(t, strstr(text, want));
    XT_EXPECT(t, strstr(text, "Modules linked in:"));
    // Once the CPU is free the watchdog stamps again.
    run_for(20);
    XT_EXPECT(t, softlockup_touch_ts != softlockup_print_ts);
    softlockup_thresh = 60;
    softlockup_thresh_changed();
    system_state = saved_state;
}

// A threshold of 0 keeps the stamp at 0 and reports nothing.
static void softlockup_off(xtest *t) {
    int saved_state = system_state;
    system_state = SYSTEM_RUNNING;
    softlockup_thresh = 0;
    softlockup_print_ts = 0;
    run_for(5); // the tick clears the stamp
    u32 mark = log_mark();
    static int stamped;
    stamped = 0;
    XT_EXPECT_EQ(t, run_in_thread([&]() {
        unsigned long end = jiffies + 2500;
        while (time_before(jiffies, end))
            stamped += READ_ONCE(softlockup_touch_ts) != 0;
    }), 0);
    XT_EXPECT_EQ(t, stamped, 0);
    XT_EXPECT(t, !log_contains(mark, "BUG: soft lockup"));
    softlockup_thresh = 60;
    softlockup_thresh_changed();
    system_state = saved_state;
}

// A kernel thread that sleeps uninterruptibly until told to go on.
static volatile int hang_release;
static int hang_main(void *) {
    while (!hang_release) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (!hang_release)
            schedule();
        __set_current_state(TASK_RUNNING);
    }
    return 0;
}

static task_struct *hang_start(void) {
    hang_release = 0;
    task_struct *p = kthread_create(hang_main, nullptr, "xtest-hung");
    if (IS_ERR(p))
        return nullptr;
    get_task_struct(p);
    wake_up_process(p);
    run_for(2); // it runs, then sleeps
    return p;
}

static void hang_stop(task_struct *p) {
    hang_release = 1;
    wake_up_process(p);
    run_for(2);
    put_task_struct(p);
}

// Blocked across whole periods of one second: reported at every check
// after the first while the warnings last, two here.
static void hung_task_report(xtest *t) {
    task_struct *p = hang_start();
    XT_ASSERT(t, p);
    XT_EXPECT_EQ(t, p->run_state, TASK_UNINTERRUPTIBLE);
    u32 mark = log_mark();
    hung_task_warnings = 2;
    hung_task_timeout_secs = 1;
    hung_task_timeout_changed(); // khungtaskd was asleep for 120 s
    run_for(4500);
    static char text[16384];
    char want[96];
    log_since(mark, text, sizeof(text));
    snprintf(want, sizeof(want), "INFO: task xtest-hung:%d blocked for more than 1 seconds.",
             p->pid);
    XT_EXPECT_EQ(t, count_substr(text, want), 2);
    XT_EXPECT_EQ(t, count_substr(text, "INFO: task "), 2);
    XT_EXPECT_EQ(t, count_substr(text, "\"echo 0 > /proc/sys/kernel/hung_task_timeout_secs\" "
                                       "disables this message."), 2);
    XT_EXPECT(t, strstr(text, "xtest-hung    D "));
    XT_EXPECT_EQ(t, hung_task_warnings, 0ul);

    // A timeout too long to count in jiffies sleeps for good, rather than
    // checking without pause.
    mark = log_mark();
    hung_task_warnings = 10;
    hung_task_timeout_secs = 5000000;
    hung_task_timeout_changed();
    run_for(50);
    XT_EXPECT(t, !log_contains(mark, "schedule_timeout: wrong timeout value"));
    XT_EXPECT_EQ(t, hung_task_watchdog_task->run_state, TASK_INTERRUPTIBLE);
    hung_task_timeout_secs = 120;
    hung_task_timeout_changed();
    hang_stop(p);
}

// A thread that runs between two checks is not reported.
static void hung_task_running(xtest *t) {
    task_struct *p = hang_start();
    XT_ASSERT(t, p);
    u32 mark = log_mark();
    hung_task_check_all(1);
    for (int i = 0; i < 3; i++) {
        wake_up_process(p); // runs once and sleeps again
        run_for(2);
        hung_task_check_all(1);
    }
    XT_EXPECT(t, !log_contains(mark, "INFO: task "));
    hung_task_check_all(1);
    XT_EXPECT(t, log_contains(mark, "INFO: task xtest-hung:"));
    hang_stop(p);
}

XTEST_SUITE_BOOT(watchdogs, XTEST_CASE(softlockup_thread), XTEST_CASE(softlockup_report),
            XTEST_CASE(softlockup_off), XTEST_CASE(hung_task_report), XTEST_CASE(hung_task_running));

// Booted with "nosoftlockup": no watchdog thread, no check.
static void softlockup_disabled(xtest *t) { XT_EXPECT(t, softlockup_watchdog_task == nullptr); }

XTEST_SUITE(watchdog_off, XTEST_CASE(softlockup_disabled));

// Booted with "softlockup_panic=1" or "hung_task_panic=1": the report
// ends in a panic.
static void watchdog_panics(xtest *t) {
    system_state = SYSTEM_RUNNING;
    if (softlockup_panic) {
        softlockup_thresh = 1;
        softlockup_thresh_changed();
        run_for(20);
        run_in_thread([&]() { spin_until_report(5000); });
    } else {
        XT_ASSERT(t, hang_start());
        hung_task_timeout_secs = 1;
        hung_task_timeout_changed();
        run_for(3000);
    }
    xtest_fail(t, __FILE__, __LINE__, "no panic");
}

XTEST_SUITE(watchdog_panic, XTEST_CASE(watchdog_panics));
