// The time base and the decrementer (arch/powerpc/kernel/time.cpp): their
// frequencies and conversion factors, the time-base clock source and the
// decrementer clock-event device, delays, the scheduler clock, calendar
// conversion and the board's persistent clock.
#pragma once

#include <asm/reg.h>
#include <xumel/compiler.h>
#include <xumel/rtc.h>
#include <xumel/types.h>

struct exception_frame;
struct clocksource;
struct clockevent_device;
struct timespec;
enum clock_event_mode : u32;

// The calendar record the board's clock hooks exchange is the clock
// class's: month 0-11 and years since 1900 there; to_tm fills month 1-12
// and the full year.
using rtc_time = rtc_calendar_time;

// A 128-bit quotient as two 64-bit halves.
struct div_result {
    u64 result_high;
    u64 result_low;
};

// The decrementer is a 32-bit down-counter; it is never loaded beyond this.
#define DECREMENTER_MAX 0x7fffffffu

extern "C" {
extern u32 timebase_freq;          // time-base frequency, Hz
extern unsigned long ppc_proc_freq; // processor frequency, Hz
extern unsigned long loops_per_jiffy;
extern u32 tb_ticks_per_sec, tb_ticks_per_jiffy, tb_ticks_per_usec;
extern long timezone_offset;

void time_init(void);
void timer_interrupt(exception_frame *frame);
void delay_calibrate(void);
void to_tm(int tim, rtc_time *tm);
u64 mulhdu(u64 a, u64 b);
// The scheduler clock's factors, set by time_init.
extern u64 tb_ns_scale;
extern unsigned int tb_ns_shift;
extern u32 boot_timebase;

// Pending performance-event work, run from the timer interrupt.
void perf_run_pending_work(void);
}

// timebase_sched_clock_ns inline, for the scheduler clock's readers. Round
// time-base frequencies (400 MHz among them) give a scale whose low word is
// 0: the high half of the product is then two multiplications, the same
// value mulhdu computes with four.
// The shift is below 32 (a time-base tick is shorter than 2^32 ns): its
// two words are shifted on their own.
static inline u64 tb_sched_clock_ns(void) {
    u64 d = get_tb() - boot_timebase, scale = tb_ns_scale, ns;
    if (likely((u32)scale == 0)) {
        u64 sh = scale >> 32;
        ns = (d >> 32) * sh + (((u64)(u32)d * sh) >> 32);
    } else {
        ns = mulhdu(d, scale);
    }
    unsigned n = tb_ns_shift;
    u32 hi = (u32)(ns >> 32), lo = (u32)ns;
    hi = (hi << n) | ((lo >> 1) >> (31 - n));
    return ((u64)hi << 32) | (lo << n);
}
