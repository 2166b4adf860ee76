// Performance-event hooks (kernel/perf_event.cpp).
#pragma once

struct vm_area_struct;
struct task_struct;

extern "C" {
// Reports a new executable mapping to performance monitoring.
void perf_report_mmap_region(vm_area_struct *vma);
}
