// The scheduler's clock: nanoseconds from the time base once start-up marks
// it running.
//
// Until then it follows the tick count (1 ms a tick) as the early stand-in
// did, which the scheduler and log tests drive by hand.
#include <xumel/sched_clock.h>

int sched_clock_running;

extern "C" void sched_clock_mark_running(void) { sched_clock_running = 1; }

extern "C" u64 sched_clock_read(int cpu) { return sched_clock_now(); }

extern "C" u64 cpu_clock(int cpu) { return sched_clock_read(cpu); }
