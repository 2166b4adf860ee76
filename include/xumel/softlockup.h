// The soft-lockup and hung-task watchdogs (kernel/softlockup.cpp,
// kernel/hung_task.cpp): their settings, the touch of all CPUs that code
// which keeps the CPU busy on purpose calls, and the per-tick check.
#pragma once

#include <xumel/sched.h>

extern "C" {
// "softlockup_thresh" (seconds, -1..60; 0 or less switches the check off)
// and "softlockup_panic" (0..1).
extern int softlockup_thresh;
extern int softlockup_panic;
// "hung_task_panic" (0..1), "hung_task_check_count", "hung_task_timeout_secs"
// (0: never check) and "hung_task_warnings".
extern int hung_task_panic;
extern unsigned long hung_task_check_count;
extern unsigned long hung_task_timeout_secs;
extern unsigned long hung_task_warnings;

// touch_softlockup_watchdog is declared with the scheduler's calls
// (xumel/sched.h).
void touch_all_softlockup_watchdogs(void);
}
