// What the files of the time subsystem share: the tick device and its
// period, the clock-event calls of the tick layer, the clock-source
// selection, the timekeeping state and its writers; and the NTP discipline
// the tick and timekeeping call (ntp.cpp).
#pragma once

#include <xumel/clockchips.h>
#include <xumel/clocksource.h>
#include <xumel/hrtimer.h>
#include <xumel/time.h>
#include <xumel/timer.h>
#include <xumel/types.h>

struct notifier_entry;

// The scheduler tick record (tick-sched.cpp). The tick mode stays inactive
// (no idle tick stop) and nothing advances the idle counters; the
// check-clocks bit asks the TIMER softirq to look again whether the tick
// can go one-shot.
struct tick_sched_state {
    hrtimer sched_timer;
    unsigned long check_clocks;
    int nohz_mode; // 0: inactive
    unsigned long idle_calls, idle_sleeps;
};

extern "C" {
// The tick (tick-common.cpp, tick-oneshot.cpp, tick-sched.cpp).
extern tick_sched_state tick_sched;
extern tick_device tick_cpu_device;
extern ktime tick_next_period;
extern ktime tick_interval;
extern ktime tick_last_jiffies_update;
extern int tick_do_timer_cpu;

int clockevent_chain_register(notifier_entry *nb);
void clockevent_mode_set(clockevent_device *dev, clock_event_mode mode);
void clockevent_stop(clockevent_device *dev);
int clockevent_program(clockevent_device *dev, ktime expiry, ktime now);
void clockevents_handle_noop(clockevent_device *dev);
// Tick layer only, with the clock-event lock held: the old device (or
// null) goes to the released list, the new one (or null) is shut down.
void clockevents_exchange_device(clockevent_device *old, clockevent_device *dev);
int tick_in_oneshot_mode(void);
void tick_clock_recheck(void);
void tick_periodic_handler(clockevent_device *dev);
hrtimer *tick_sched_timer(void);

// Clock-source selection (clocksource.cpp).
extern clocksource jiffies_clocksource;
extern clocksource *clocksource_current;
extern char clocksource_override[CLOCKSOURCE_NAME_LEN];
extern int clocksource_boot_finished;

void clocksource_pick(void);
void clocksources_resume_all(void);
clocksource *clocksource_fallback(void);

// Start-up: the jiffies source early, the first selection after the board's
// source has registered.
int jiffies_clocksource_register(void);
int clocksource_boot_done(void);

// The two control files of the "clocksource" system device.
long clocksource_current_show(char *buf);
// The system devices of clock sources and of timekeeping, at device level.
int clocksource_sysfs_init(void);
int timekeeping_sysdev_init(void);
long clocksource_current_store(const char *buf, size_t count);
long clocksource_available_show(char *buf);

// Timekeeping (timekeeping.cpp): the current source and its conversion
// values, guarded by time_seqlock.
struct timekeeping_state {
    clocksource *source;
    s32 ns_shift;
    u64 cycles_per_interval;     // counter cycles in one 1 ms interval
    u64 shifted_ns_per_interval; // cycles_per_interval * adjusted_mult
    s64 interval_rounding;       // what the whole cycle count loses per interval
    u32 raw_ns_per_interval;
    s64 shifted_ns_pending;      // wall ns below tk_wall's resolution
    s64 error_acc;               // NTP's interval length minus ours, ns << 32
    s32 error_scale;             // 32 - source shift
    u32 adjusted_mult;           // the source's multiplier, steered by NTP
};
extern timekeeping_state timekeeping;
extern timespec tk_wall_coarse, tk_raw, tk_sleep_total;
extern timespec tk_suspend_stamp;
extern int tk_suspended;
void wall_time_advance(void);
void timekeeping_source_changed(clocksource *cs);
void wall_time_leap_step(int seconds);
void wall_coarse_refresh(s64 ns);
void timekeeping_catch_up(void);

// NTP (ntp.cpp): the length of the current 1 ms interval in ns << 32.
extern u64 ntp_tick_length;
void ntp_second_tick(void);
void ntp_reset(void);
void ntp_boot_init(void);
void notify_cmos_timer(void);
}
