// The processor clock in nanoseconds (kernel/sched_clock.cpp).
#pragma once

#include <asm/time.h>
#include <xumel/jiffies.h>
#include <xumel/types.h>

extern "C" {
// Start-up, once: from now on the clock reads the time base.
void sched_clock_mark_running(void);
u64 sched_clock_read(int cpu);
u64 cpu_clock(int cpu);
// Set by sched_clock_mark_running; until then the clock follows the tick.
extern int sched_clock_running;
}

// sched_clock_read without the call, for the scheduler's own paths.
static inline u64 sched_clock_now(void) {
    if (!sched_clock_running)
        return jiffies_64 * (1000000000ull / HZ);
    return tb_sched_clock_ns();
}
