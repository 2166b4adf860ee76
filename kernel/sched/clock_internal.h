// The scheduler clock's reading for the scheduler's own paths
// (kernel/sched/clock.cpp).
#pragma once

#include <asm/keeping_call.h>
#include <asm/time.h>
#include <xumel/jiffies.h>
#include <xumel/sched_clock.h>

extern "C" {
// The time base's reading whose factor has a low word (out of line).
u64 sched_clock_full_product(void);
}

// sched_clock_read without the call, for the scheduler's own paths:
// running and f are the runqueue's copies (sched_clock_running and
// sched_clock_fac).
static inline u64 sched_clock_now(int running, const sched_clock_factors *f) {
    if (likely(running == 1)) {
        u64 tb = get_tb();
        u32 m = f->mult, dh, dl, lo_hi;
        // The boot value's one word off the low word, the borrow off the
        // high word by addme (the compiler makes a zero for a subfe).
        asm("subfc %0, %2, %3\n\taddme %1, %4"
            : "=&r"(dl), "=r"(dh)
            : "r"(f->boot_tb), "r"((u32)tb), "r"((u32)(tb >> 32))
            : "xer");
        // The low word's product: only its high half counts.
        asm("mulhwu %0, %1, %2" : "=r"(lo_hi) : "r"(dl), "r"(m));
        u64 ns = (u64)dh * m + lo_hi;
        u32 hi = (u32)(ns >> 32), lo = (u32)ns, carry;
        // srw of 32 or more gives 0: a shift of 0 carries nothing over.
        asm("srw %0, %1, %2" : "=r"(carry) : "r"(lo), "r"(f->rshift));
        return ((u64)((hi << f->shift) | carry) << 32) | (lo << f->shift);
    }
    // Below 1: the tick count (0), tested on the first compare's answer.
    if (running < 1)
        return jiffies_64 * f->tick_ns;
    return keeping_call(sched_clock_full_product);
}
