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
#include <xumel/posix-timers.h>

// Calls this directory's files make of each other, beside those of <xumel/clocksource.h>.
extern "C" {
void clocksource_unregister(clocksource *cs);
void clocksource_change_rating(clocksource *cs, int rating);
void clocksource_mark_unreliable(clocksource *cs);
void timecounter_init(timecounter *tc, const cycle_counter *cc, u64 start_ns);
u64 timecounter_read(timecounter *tc);
u64 timecounter_cyc2time(const timecounter *tc, u64 stamp);
}

// Calls this directory's files make of each other, beside those of <xumel/hrtimer.h>.
extern "C" {
int timer_list_show(seq_file *m, void *v);
void timer_list_print_console(void);
}

// Calls this directory's files make of each other, beside those of <xumel/posix-timers.h>.
extern "C" {
// CPU-time clocks and timers.
int cpu_clock_check(clockid_t which);
int cpu_clock_getres(clockid_t which, timespec *tp);
int cpu_clock_set_refuse(clockid_t which, timespec *tp);
int cpu_clock_get(clockid_t which, timespec *tp);
int cpu_timer_create(posix_timer *timer);
int cpu_timer_set(posix_timer *timer, int flags, itimerspec *nval, itimerspec *oval);
void cpu_timer_get(posix_timer *timer, itimerspec *cur);
int cpu_timer_del(posix_timer *timer);
void cpu_timer_reschedule(posix_timer *timer);
int cpu_nanosleep(clockid_t which, int flags, timespec *req, timespec *rem);
long cpu_nanosleep_restart(restart_block *restart);
// The per-tick check of the current task, interrupts disabled.
void cpu_timers_tick(task_struct *t);
// setitimer and the CPU limit, with the signal-handler lock held.
void group_cpu_expiry_set(task_struct *t, int which, u64 *newval, u64 *oldval);
// After setrlimit(RLIMIT_CPU).
void cpu_limit_timer_update(unsigned long seconds);
// At thread and group exit, with the signal-handler lock held.
void cpu_timers_release_thread(task_struct *t);
void cpu_timers_release_group(task_struct *t);
// The group's running totals, started on first use.
void group_cputimer_read(task_struct *t, task_cputime *times);
// Interval timers and alarm.
hrtimer_restart itimer_real_expired(hrtimer *timer);
}

// Calls this directory's files make of each other, beside those of <xumel/timer.h>.
extern "C" {
int mod_timer_pinned(timer_list *timer, unsigned long expires);
void add_timer_on(timer_list *timer, int cpu);
int try_to_del_timer_sync(timer_list *timer);
unsigned long __round_jiffies(unsigned long j, int cpu);
unsigned long __round_jiffies_relative(unsigned long j, int cpu);
unsigned long __round_jiffies_up(unsigned long j, int cpu);
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu);
unsigned long round_jiffies_up_relative(unsigned long j);
long schedule_timeout_killable(long timeout);
// Called by the tick: jiffies_advance with the time lock held as writer,
// then process_tick_work with whether the tick interrupted user mode.
void jiffies_advance(unsigned long ticks);
void process_tick_work(int user_tick);
// The TIMER softirq handler: runs this CPU's wheel up to jiffies.
void run_timer_softirq(softirq_action *h);
}

// Calls this directory's files make of each other, beside those of <xumel/time.h>.
extern "C" {
// settimeofday's work, also clock_settime's on the real-time clock: either
// part may be null.
int settimeofday_apply(const timespec *ts, const timezone *tz);
void do_gettimeofday(timeval *tv);
void getrawmonotonic(timespec *ts);
timespec wall_coarse_peek(void);
void coarse_monotonic_read(timespec *ts);
void monotonic_to_bootbased(timespec *ts);
// A new task's monotonic and boot-based start times, read together.
void task_start_times_read(timespec *mono, timespec *boot);
int timekeeping_source_hres_capable(void);
u64 timekeeping_idle_limit_ns(void);
void timekeeping_on_suspend(void);
void timekeeping_on_resume(void);
}

// Calls this directory's files make of each other, beside those of <xumel/clockchips.h>.
extern "C" {
void clockevents_notify(unsigned long event, void *arg);
int tick_device_program(ktime expiry, int force);
int tick_device_go_oneshot(void (*handler)(clockevent_device *dev));
int tick_oneshot_change_due(int hres_wanted);
// High-resolution mode: the scheduler tick timer takes over the tick.
void tick_sched_timer_setup(void);
}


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
    // The source when it reads the time base with a shift below 32, else
    // none: task_start_times_read's one test of it.
    clocksource *time_base_source;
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
extern timespec tk_raw, tk_sleep_total;
extern timespec tk_suspend_stamp;
extern int tk_suspended;
void wall_time_advance(void);
void timekeeping_source_changed(clocksource *cs);
void wall_time_leap_step(int seconds);
void wall_coarse_refresh(s64 ns);
void timekeeping_catch_up(void);
// The monotonic and boot-based times at the last accumulation (tk_wall plus
// tk_mono_offset, and that plus tk_sleep_total), kept by
// timekeeping_bases_update wherever one of the three changes.
extern timespec tk_mono_base, tk_boot_base;
void timekeeping_bases_update(void);

// NTP (ntp.cpp): the length of the current 1 ms interval in ns << 32.
extern u64 ntp_tick_length;
void ntp_second_tick(void);
void ntp_reset(void);
void ntp_boot_init(void);
void notify_cmos_timer(void);
}
