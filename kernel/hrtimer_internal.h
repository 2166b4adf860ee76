// The high-resolution timers' own state: the processor's clock bases and
// the "highres=" switch.
#pragma once

#include <xumel/hrtimer.h>

// Calls this directory's files make of each other, beside those of <xumel/hrtimer.h>.
extern "C" {
void hrtimer_init_sleeper(hrtimer_sleep_record *sl, task_struct *task);
// hrtimer_init of a timer in memory that is already zeroed.
void hrtimer_init_zeroed(hrtimer *timer, int clock, hrtimer_mode mode);
ktime hrtimer_get_remaining(const hrtimer *timer);
int hrtimer_get_res(int clock, timespec *tp);
void hres_timers_resume(void);
void hrtimer_wall_clock_changed(void);
// The tick device's handler in high-resolution mode.
void hrtimer_event_handler(clockevent_device *dev);
// Low-resolution mode: runs due timers, from every tick.
void hrtimer_tick_run(void);
// From the TIMER softirq: switches to high-resolution mode when it can.
void hrtimer_tick_pending(void);
int hrtimer_hres_active(void);
long hrtimer_sleep_loop(hrtimer_sleep_record *t, hrtimer_mode mode);
long hrtimer_nanosleep(timespec *rqtp, timespec *rmtp, hrtimer_mode mode, int clock);
long hrtimer_nanosleep_resume(restart_block *restart);
// Start-up: the CPU base and the HRTIMER softirq handler.
void hrtimers_init(void);
}


extern "C" {
extern hrtimer_cpu_state hrtimer_cpu_base;
extern int hrtimer_hres_enabled;
}

// hrtimer_init past its clearing: in line where the clock and mode are known.
static inline void hrtimer_init_fields(hrtimer *timer, int clock, hrtimer_mode mode) {
    INIT_LIST_HEAD(&timer->cb_entry);
    // A relative real-time timer does not move with the wall clock.
    int index = (clock == CLOCK_REALTIME && mode == HRTIMER_MODE_ABS) ? 0 : 1;
    timer->base = &hrtimer_cpu_base.clock_base[index];
}
