// Letting time pass in the time suites: the boot task runs threads and
// takes interrupts until a condition holds or a span of time base passed.
// It spins rather than entering the power-save wait: under the emulator's
// instruction counting a spin costs the same, and in runs of many seconds
// the wait has been seen to miss the decrementer.
#pragma once

#include <asm/time.h>
#include <xumel/irqflags.h>
#include <xumel/sched.h>

// Whether done() held before ms milliseconds of time base passed.
template <typename F> static bool run_until(F done, u32 ms) {
    u64 limit = get_tb() + (u64)ms * tb_ticks_per_jiffy;
    local_irq_enable();
    bool ok;
    while (!(ok = done()) && get_tb() < limit)
        yield();
    local_irq_disable();
    return ok;
}

static inline void run_for(u32 ms) {
    run_until([] { return false; }, ms);
}
