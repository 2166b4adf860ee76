// The out-of-memory killer's view of a task (mm/oom_kill.cpp).
#pragma once

struct task_struct;

extern "C" {
// The badness score of a task at uptime (seconds); 0 for a task that is
// never killed or has no address space.
unsigned long oom_task_score(task_struct *task, unsigned long uptime);
}
