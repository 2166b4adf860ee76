// The scheduler's clock: nanoseconds from the time base once start-up marks
// it running.
//
// Until then it follows the tick count (1 ms a tick) as the early stand-in
// did, which the scheduler and log tests drive by hand.
#include <xumel/sched_clock.h>
#include <xumel/export.h>
#include "sched_internal.h"

int &sched_clock_running = runqueue.clock_running;
sched_clock_factors &sched_clock_fac = runqueue.clock_fac;

// The time base's factors are set by time_init, before the clock runs.
extern "C" void sched_clock_mark_running(void) {
    sched_clock_fac.boot_tb = boot_timebase;
    sched_clock_fac.mult = (u32)(tb_ns_scale >> 32);
    sched_clock_fac.shift = tb_ns_shift;
    sched_clock_fac.rshift = 32 - tb_ns_shift;
    sched_clock_running = (u32)tb_ns_scale ? 2 : 1;
}

extern "C" u64 sched_clock_full_product(void) { return tb_sched_clock_ns(); }

extern "C" u64 sched_clock_read(int cpu) {
    return sched_clock_now(runqueue.clock_running, &runqueue.clock_fac);
}

extern "C" u64 cpu_clock(int cpu) { return sched_clock_read(cpu); }
EXPORT_KSYM(cpu_clock);
