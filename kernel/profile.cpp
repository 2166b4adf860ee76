// Profiling.
//
// Least form until profiling exists: no watcher of unmapped ranges, task
// exits or task frees is registered, and no profiling mode can be chosen
// yet, so there is never a buffer or a /proc/profile to set up.
#include <xumel/export.h>
#include <xumel/profile.h>
#include "kernel_internal.h"

extern "C" {
u8 prof_on__imv;
}
EXPORT_KSYM(prof_on__imv);

extern "C" int profile_option_setup(char *str) { return 1; }
extern "C" int profile_buffer_init(void) { return 0; }
extern "C" int profile_proc_entry_create(void) { return 0; }

extern "C" void profile_notify_munmap(unsigned long addr) {}

extern "C" void profile_notify_task_exit(task_struct *task) {}

extern "C" bool profile_notify_task_free(task_struct *task) { return false; }

// No profiling buffer exists, so a timer hit records nothing.
extern "C" void profile_timer_tick(int type) {}
