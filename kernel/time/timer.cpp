// The tick counter and the timer wheel.
//
// Stand-in until the decrementer tick runs: the counters exist and nothing
// advances them.
#include <xumel/jiffies.h>
#include <xumel/sched.h>
#include <xumel/wait.h>

extern "C" {
__attribute__((aligned(8))) volatile u64 jiffies_64;
}

extern "C" unsigned long msecs_to_jiffies(unsigned int m) { return m; }

// Stand-in until the timer wheel exists: no timer can end a sleep, so a
// limited sleep lasts until a wake-up, and a limit of 0 or less returns at
// once without sleeping.
extern "C" long schedule_timeout(long timeout) {
    if (timeout == MAX_SCHEDULE_TIMEOUT) {
        schedule();
        return timeout;
    }
    if (timeout <= 0) {
        current->state = TASK_RUNNING;
        return 0;
    }
    unsigned long expire = jiffies + timeout;
    schedule();
    long left = (long)(expire - jiffies);
    return left < 0 ? 0 : left;
}
