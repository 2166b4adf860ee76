// What the tick and timekeeping call in their neighbours: the NTP
// discipline, high-resolution timers, profiling, and the timer wheel's
// per-tick jobs (xumel/timer.h). Until those exist, tick-neighbours.cpp
// holds weak stand-ins.
#pragma once

#include <xumel/timer.h>
#include <xumel/types.h>

extern "C" {
// NTP: the length of the current 1 ms interval in ns << 32.
extern u64 ntp_tick_length;
void ntp_second_tick(void);
void ntp_reset(void);
void ntp_boot_init(void);
void notify_cmos_timer(void);

void hrtimer_wall_clock_changed(void);
void hres_timers_resume(void);

// The profiling buffer's timer hit, of the processor-time kind.
#define CPU_PROFILING 1
void profile_timer_tick(int type);
}
