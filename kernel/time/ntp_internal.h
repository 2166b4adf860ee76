// The NTP state (kernel/time/ntp.cpp), guarded by time_seqlock; the tick
// length that timekeeping follows and the calls it makes are in
// tick_internal.h.
#pragma once

#include <xumel/hrtimer.h>
#include <xumel/timer.h>
#include <xumel/types.h>
#include <xumel/timex.h>

// Calls this directory's files make of each other, beside those of <xumel/timex.h>.
extern "C" {
// Validates and applies a request, fills in the state; the clock state or
// a negative error.
int adjtimex_apply(timex *txc);
}


extern "C" {
extern s32 ntp_status;   // STA_* bits
extern s32 ntp_state;    // TIME_OK .. TIME_WAIT
extern s64 ntp_offset;   // phase offset still to apply, ns << 32 per interval
extern s64 ntp_freq;     // ns per s << 32
extern s32 ntp_maxerror; // µs
extern s32 ntp_esterror; // µs
extern s32 ntp_constant; // PLL time constant, 0..10
extern s32 ntp_tai;      // TAI - UTC, s
extern s32 ntp_reftime;  // wall seconds of the last offset update
extern s32 ntp_adjust;   // adjtime slew still to apply, µs
extern s32 ntp_tick_usec;
extern u32 ntp_tick_nsec;
extern u64 ntp_tick_length_base;
extern s64 ntp_tick_adj;
extern hrtimer ntp_leap_timer;
extern timer_list rtc_sync_timer;

void ntp_recompute_tick_length(void);
}
