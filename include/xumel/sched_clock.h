// The processor clock in nanoseconds (kernel/sched_clock.cpp).
#pragma once

#include <xumel/types.h>

extern "C" {
// Start-up, once: from now on the clock reads the time base.
void sched_clock_mark_running(void);
u64 sched_clock_read(int cpu);
u64 cpu_clock(int cpu);
}
