// The processor clock in nanoseconds (kernel/sched/clock.cpp).
#pragma once

#include <asm/time.h>
#include <xumel/jiffies.h>
#include <xumel/types.h>

// The time base's conversion as the scheduler clock reads it: ns = the
// high word of (ticks since boot x mult), shifted left by shift; rshift is
// 32 - shift. Taken from the time base's factors when the clock starts
// running on it.
struct sched_clock_factors {
    u32 boot_tb;
    u32 mult;
    u32 shift;
    u32 rshift;
    u32 tick_ns; // 10^9 / HZ, the tick count's factor (a load where the constant takes two)
};

extern "C" {
// Start-up, once: from now on the clock reads the time base.
void sched_clock_mark_running(void);
u64 cpu_clock(int cpu);
}
// Set by sched_clock_mark_running; until then (0) the clock follows the
// tick. 1: the time base through sched_clock_fac; 2: through the full
// 64-bit factor. Both live in the runqueue, whose address the scheduler's
// paths hold already.
extern int &sched_clock_running;
extern sched_clock_factors &sched_clock_fac;
