// The per-CPU tick record: whether the tick may go one-shot, and in
// high-resolution mode the scheduler tick timer, an interrupt-safe timer
// every 1 ms that advances jiffies (catching up missed periods) and runs
// the per-tick work.
#include <asm/irq.h>
#include <asm/ptrace.h>
#include <xumel/bitops.h>
#include <xumel/clockchips.h>
#include <xumel/hrtimer.h>
#include <xumel/math64.h>
#include <xumel/printk.h>
#include <xumel/profile.h>
#include <xumel/time.h>
#include <xumel/timer.h>

#include "tick_internal.h"
#include "../printk_internal.h"
#include "../kernel_internal.h"


tick_sched_state tick_sched;

extern "C" void tick_clock_recheck(void) {
    set_bit(0, &tick_sched.check_clocks);
}

extern "C" int tick_oneshot_change_due(int hres_wanted) {
    if (!test_and_clear_bit(0, &tick_sched.check_clocks))
        return 0;
    if (tick_sched.nohz_mode != 0)
        return 0;
    clockevent_device *dev = tick_cpu_device.evtdev;
    if (!timekeeping_source_hres_capable() || !dev || !(dev->features & CLOCK_EVT_FEAT_ONESHOT))
        return 0;
    return hres_wanted ? 1 : 0;
}

// Jiffies advance by the whole periods since the last update.
static void tick_jiffies_update(ktime now) {
    if (ktime_sub(now, tick_last_jiffies_update).tv64 < tick_interval.tv64)
        return;
    time_write_guard g(&time_seqlock);
    ktime delta = ktime_sub(now, tick_last_jiffies_update);
    if (delta.tv64 < tick_interval.tv64)
        return;
    unsigned long ticks = 1;
    tick_last_jiffies_update = ktime_add(tick_last_jiffies_update, tick_interval);
    delta = ktime_sub(delta, tick_interval);
    if (delta.tv64 >= tick_interval.tv64) {
        s64 incr = ktime_to_ns(tick_interval);
        u64 more = div64_u64((u64)ktime_to_ns(delta), (u64)incr);
        ticks += (unsigned long)more;
        tick_last_jiffies_update = ktime_add_ns(tick_last_jiffies_update, more * (u64)incr);
    }
    jiffies_advance(ticks);
    tick_next_period = ktime_add(tick_last_jiffies_update, tick_interval);
}

static hrtimer_restart sched_tick_timer_fn(hrtimer *timer) {
    ktime now = ktime_get();
    if (tick_do_timer_cpu == 0)
        tick_jiffies_update(now);
    if (exception_frame *regs = get_irq_regs()) {
        process_tick_work(user_mode(regs));
        profile_timer_tick(CPU_PROFILING);
    }
    log_readers_wake_pending();
    hrtimer_forward(timer, now, tick_interval);
    return HRTIMER_RESTART;
}

// At the switch to high-resolution mode: the tick continues on the
// period grid of the periodic tick.
extern "C" void tick_sched_timer_setup(void) {
    hrtimer *timer = &tick_sched.sched_timer;
    hrtimer_init(timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    timer->function = sched_tick_timer_fn;
    timer->irqsafe = 1;
    {
        time_write_guard g(&time_seqlock);
        if (!tick_last_jiffies_update.tv64)
            tick_last_jiffies_update = tick_next_period;
        hrtimer_set_expires(timer, tick_last_jiffies_update);
    }
    for (;;) {
        hrtimer_forward(timer, ktime_get(), tick_interval);
        hrtimer_start(timer, hrtimer_get_expires(timer), HRTIMER_MODE_ABS);
        if (hrtimer_active(timer))
            break;
    }
}

extern "C" hrtimer *tick_sched_timer(void) { return &tick_sched.sched_timer; }
