// The scheduler's statistics and debug texts, the task dump and the
// kernel-trace flag on every thread (kernel/sched/debug.cpp).
#pragma once

#include <xumel/types.h>

struct seq_file;
struct task_struct;

extern "C" {
// To the log when m is null.
int sched_debug_show(seq_file *m);
int sched_debug_show_task(task_struct *p, seq_file *m);
// Any write to /proc/<pid>/sched.
void sched_stats_clear_task(task_struct *p);

void sched_show_task(task_struct *p);

void set_kernel_trace_flag_all_tasks(void);
void clear_kernel_trace_flag_all_tasks(void);
}
