// Letting time pass in the time suites: the boot task runs threads and
// takes interrupts until a condition holds or a span of time base passed.
// With nothing else to run it waits in the power-save hook as the idle
// loop does, which the emulator passes through fastest.
#pragma once

#include <asm/setup.h>
#include <asm/time.h>
#include <xumel/irqflags.h>
#include <xumel/sched.h>
#include <arch/powerpc/kernel/idle_internal.h>

// Whether done() held before ms milliseconds of time base passed.
template <typename F> static bool run_until(F done, u32 ms) {
    u64 limit = get_tb() + (u64)ms * tb_ticks_per_jiffy;
    bool ok;
    for (;;) {
        local_irq_enable();
        yield();
        local_irq_disable();
        if ((ok = done()) || get_tb() >= limit)
            return ok;
        // Checked with interrupts off: the wait ends at the next one.
        if (!sched_nr_running())
            e500_idle_wait();
    }
}

static inline void run_for(u32 ms) {
    run_until([] { return false; }, ms);
}
