// Performance-event hooks (kernel/perf_event.cpp).
#pragma once

struct vm_area_struct;

extern "C" {
// Reports a new executable mapping to performance monitoring.
void perf_report_mmap_region(vm_area_struct *vma);
// Disable or enable every event the caller owns (prctl): 0.
int perf_task_events_disable_all(void);
int perf_task_events_enable_all(void);
}
