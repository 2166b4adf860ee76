// The tick counter and the timer wheel.
//
// Stand-in until the decrementer tick runs: the counters exist and nothing
// advances them.
#include <xumel/jiffies.h>

extern "C" {
__attribute__((aligned(8))) volatile u64 jiffies_64;
}

extern "C" unsigned long msecs_to_jiffies(unsigned int m) { return m; }
