// Performance-event hooks (kernel/perf_event.cpp).
#pragma once

struct vm_area_struct;
struct task_struct;

extern "C" {
// Reports a new executable mapping to performance monitoring.
void perf_report_mmap_region(vm_area_struct *vma);
// Disable or enable every event the caller owns (prctl): 0.
int perf_task_events_disable_all(void);
int perf_task_events_enable_all(void);
// A new task inherits its creator's events (0 or a negative error); a
// failed creation frees what it inherited; an exiting task gives its
// events up; a created task is reported.
int perf_task_context_inherit(task_struct *child);
void perf_task_context_free(task_struct *child);
void perf_task_context_detach(task_struct *task);
void perf_report_fork(task_struct *task);
}
