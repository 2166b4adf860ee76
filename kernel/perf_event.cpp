// Performance events.
//
// Least form until performance events exist: nothing listens to new
// mappings.
#include <xumel/perf_event.h>

extern "C" void perf_report_mmap_region(vm_area_struct *vma) {}
