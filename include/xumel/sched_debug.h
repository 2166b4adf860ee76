// The scheduler's statistics and debug texts, the task dump and the
// kernel-trace flag on every thread (kernel/sched/debug.cpp).
#pragma once

#include <xumel/types.h>

struct seq_file;
struct task_struct;

extern "C" {
// The file texts: 0, or -ENOMEM.
int schedstat_show(seq_file *m);
// To the log when m is null.
int sched_debug_show(seq_file *m);
int sched_debug_show_task(task_struct *p, seq_file *m);
// Any write to /proc/<pid>/sched.
void sched_stats_clear_task(task_struct *p);
// "sched_features": read, and write of one name or NO_ and a name: the
// count, -EFAULT or -EINVAL.
int sched_features_show(seq_file *m);
long sched_features_write(const char *ubuf, size_t cnt, loff_t *ppos);

void sched_show_task(task_struct *p);
// Every thread whose run state has a bit of the mask (0: all), then the
// scheduler state, into the log.
void sched_show_tasks_filtered(unsigned long state_mask);

void set_kernel_trace_flag_all_tasks(void);
void clear_kernel_trace_flag_all_tasks(void);
}
