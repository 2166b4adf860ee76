// Rate limits for repeated events, mostly log messages (lib/ratelimit.cpp).
#pragma once

#include <xumel/spinlock.h>
#include <xumel/types.h>

struct ratelimit_state {
    spinlock_t lock;
    int interval; // jiffies; 0 = no limit
    int burst;    // events allowed per interval
    int printed;  // allowed in the current interval
    int missed;   // refused in it
    unsigned long begin; // jiffies at the interval's start; 0 = not started
};

#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init) \
    ratelimit_state name = { __SPIN_LOCK_UNLOCKED(name.lock), (interval_init), (burst_init), 0, 0, 0 }

extern "C" {
// 1 when the event may happen, 0 when it is suppressed.
int __ratelimit(ratelimit_state *rs);
}
