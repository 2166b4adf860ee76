// The scheduler's clock: nanoseconds since start-up.
//
// Stand-in until the clock source is calibrated: derived from the tick count.
#include <xumel/jiffies.h>
#include <xumel/sched_clock.h>

extern "C" u64 cpu_clock(int cpu) { return jiffies_64 * (1000000000ull / HZ); }
