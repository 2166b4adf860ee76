// Performance-event hooks (kernel/perf_event.cpp).
#pragma once

struct vm_area_struct;
struct task_struct;

// Reports a new executable mapping to performance monitoring: in line
// while nothing listens, so that the mapping paths make no call.
static inline void perf_report_mmap_region(vm_area_struct *vma) {}
