// The hung-task watchdog's thread and check (kernel/hung_task.cpp).
#pragma once

struct task_struct;

extern "C" {
// "khungtaskd".
extern task_struct *hung_task_watchdog_task;
// One check of all threads with the period as the hang limit.
void hung_task_check_all(unsigned long timeout);
}
