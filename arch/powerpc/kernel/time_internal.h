// The time-base file's own figures: the conversion factors, the boot
// time base, the clock source and the decrementer device.
#pragma once

#include <asm/time.h>
#include <xumel/clockchips.h>
#include <xumel/clocksource.h>

extern "C" {
extern u32 tb_to_us;
extern u64 tb_ns_scale;
extern unsigned int tb_ns_shift;
extern u32 boot_timebase;
extern u64 tb_last_jiffy, ticklen_to_xsec, tb_to_xsec;
extern u64 last_tick_len;
extern clocksource timebase_clocksource;
extern clockevent_device decrementer_tick_device;
extern u64 decrementer_next_tb;
}

// Nanoseconds in 2^-20 s units, exactly: n * 2^20 / 10^9 = n * 2048 /
// 1953125, split at multiples of 1953125 so that both divisions are 32-bit
// (for any 32-bit n).
static inline u32 nsec_to_xsec(u32 nsec) {
    u32 q = nsec / 1953125, r = nsec % 1953125;
    return q * 2048 + r * 2048 / 1953125;
}

extern "C" {
void timebase_calibrate(void);

u64 timebase_read64(clocksource *cs);

int decrementer_set_next(unsigned long delta, clockevent_device *dev);

void decrementer_set_mode(clock_event_mode mode, clockevent_device *dev);

void perf_pending_kick_decrementer(void);

u64 timebase_sched_clock_ns(void);

u32 scale_factor_find(u32 in, u32 out);

div_result div128_by_u32(u32 a, u32 b, u32 c, u32 d, u32 divisor);
}
