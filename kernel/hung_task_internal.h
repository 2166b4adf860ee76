// The hung-task watchdog's thread and check (kernel/hung_task.cpp).
#pragma once
#include <xumel/softlockup.h>

// Calls this directory's files make of each other, beside those of <xumel/softlockup.h>.
extern "C" {
// What a write of the settings does besides storing the value: a new
// threshold touches the watchdog; a new timeout wakes "khungtaskd" so that
// it applies at once.
void hung_task_timeout_changed(void);
}


struct task_struct;

extern "C" {
// "khungtaskd".
extern task_struct *hung_task_watchdog_task;
// One check of all threads with the period as the hang limit.
void hung_task_check_all(unsigned long timeout);
}
