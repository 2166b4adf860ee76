// The out-of-memory killer (mm/oom_kill.cpp): the badness score, the
// choice and kill of a process when memory runs out, the zone-list lock
// that lets one kill run at a time, the callbacks that may free memory
// first, and the statistics of the kills.
#pragma once

#include <xumel/gfp.h>
#include <xumel/types.h>

struct notifier_entry;
struct task_struct;
struct zonelist;

// oom_adj of a thread group: never killed, and the range of adjustments.
#define OOM_DISABLE (-17)
#define OOM_ADJUST_MIN (-16)
#define OOM_ADJUST_MAX 15

extern "C" {
// The settings (/proc/sys/vm): 1 panics instead of killing, 2 the same
// before anything is looked at; kill the allocating task first; list
// every task in the report.
extern int sysctl_panic_on_oom;
extern int sysctl_oom_kill_allocating_task;
extern int sysctl_oom_dump_tasks;

// Callbacks run first with event 0 and an unsigned long count of pages
// they freed; anything freed spares a kill.
int register_oom_notifier(notifier_entry *nb);
int unregister_oom_notifier(notifier_entry *nb);

// The allocator's entry, with the zone list locked for OOM.
void oom_invoke_killer(zonelist *zl, gfp_t gfp_mask, int order);
// The badness of a task; uptime in seconds.
unsigned long oom_task_score(task_struct *p, unsigned long uptime);
}
