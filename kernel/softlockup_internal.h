// The soft-lockup watchdog's state (kernel/softlockup.cpp).
#pragma once
#include <xumel/softlockup.h>

// Calls this directory's files make of each other, beside those of <xumel/softlockup.h>.
extern "C" {
// From the tick, interrupts disabled.
void softlockup_tick_check(void);
void softlockup_thresh_changed(void);
}


struct task_struct;

extern "C" {
// cpu_clock(0) >> 30 at the watchdog thread's last run; 0 = touched: the
// next tick takes a new stamp.
extern unsigned long softlockup_touch_ts;
// The stamp already reported: each lockup is reported once.
extern unsigned long softlockup_print_ts;
// "watchdog/0"; none with "nosoftlockup".
extern task_struct *softlockup_watchdog_task;
// Set by the panic notifier: no reports after a panic.
extern int softlockup_panic_seen;
}
