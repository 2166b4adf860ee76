// Profiling hooks (kernel/profile.cpp).
#pragma once

#include <xumel/types.h>

// Profiling kinds.
#define CPU_PROFILING 1

struct task_struct;

extern "C" {
// The profiling mode: 0 off, else the kind.
extern u8 prof_on__imv;
// The "profile=" text; the hit buffer and /proc/profile once a mode is
// set: 0 or an error.
int profile_option_setup(char *str);
int profile_buffer_init(void);
int profile_proc_entry_create(void);
// The profiling buffer's timer hit, of the given kind.
void profile_timer_tick(int type);
// Tells the profiling watchers that a range starting at addr is unmapped.
void profile_notify_munmap(unsigned long addr);
// Tells them that a task exits, and offers them a dead task's record:
// true when a watcher took it over.
void profile_notify_task_exit(task_struct *task);
bool profile_notify_task_free(task_struct *task);
}
