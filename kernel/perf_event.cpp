// Performance events.
//
// Least form until performance events exist: nothing listens to new
// mappings or tasks (the mapping hook is in line, xumel/perf_event.h), and
// no task owns an event or has a context to inherit or give up (the task
// hooks are in line, kernel_internal.h).
#include <xumel/perf_event.h>
#include "kernel_internal.h"

extern "C" int perf_task_events_disable_all(void) { return 0; }
extern "C" int perf_task_events_enable_all(void) { return 0; }
