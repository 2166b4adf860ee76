// The NTP clock discipline's request record and its bits (kernel/time/ntp.cpp).
#pragma once

#include <xumel/compiler.h>
#include <xumel/time.h>
#include <xumel/types.h>

// adjtimex's record, as user space lays it out.
struct timex {
    u32 modes;
    s32 offset;   // µs, or ns with STA_NANO
    s32 freq;     // ppm << 16
    s32 maxerror; // µs
    s32 esterror; // µs
    s32 status;
    s32 constant;
    s32 precision;
    s32 tolerance;
    timeval time; // tv_usec holds ns with STA_NANO
    s32 tick;     // µs per 1/100 s
    s32 ppsfreq;
    s32 jitter;
    s32 shift;
    s32 stabil;
    s32 jitcnt;
    s32 calcnt;
    s32 errcnt;
    s32 stbcnt;
    s32 tai;
    s32 reserved[11];
};
static_assert(sizeof(timex) == 128);
static_assert(offsetof(timex, time) == 36 && offsetof(timex, tick) == 44);
static_assert(offsetof(timex, tai) == 80);

// Request modes.
enum : u32 {
    ADJ_OFFSET = 0x0001,
    ADJ_FREQUENCY = 0x0002,
    ADJ_MAXERROR = 0x0004,
    ADJ_ESTERROR = 0x0008,
    ADJ_STATUS = 0x0010,
    ADJ_TIMECONST = 0x0020,
    ADJ_TAI = 0x0080,
    ADJ_MICRO = 0x1000,
    ADJ_NANO = 0x2000,
    ADJ_TICK = 0x4000,
    ADJ_ADJTIME = 0x8000,
    ADJ_OFFSET_SINGLESHOT = 0x8001,
    ADJ_OFFSET_SS_READ = 0xa001,
};

// Status bits; the upper byte is read-only.
enum : s32 {
    STA_PLL = 0x0001,
    STA_PPSFREQ = 0x0002,
    STA_PPSTIME = 0x0004,
    STA_FLL = 0x0008,
    STA_INS = 0x0010,
    STA_DEL = 0x0020,
    STA_UNSYNC = 0x0040,
    STA_FREQHOLD = 0x0080,
    STA_PPSSIGNAL = 0x0100,
    STA_PPSJITTER = 0x0200,
    STA_PPSWANDER = 0x0400,
    STA_PPSERROR = 0x0800,
    STA_CLOCKERR = 0x1000,
    STA_NANO = 0x2000,
    STA_MODE = 0x4000,
    STA_CLK = 0x8000,
    STA_RONLY = 0xff00,
};

// Clock states; TIME_ERROR is only returned.
enum : int {
    TIME_OK = 0,
    TIME_INS = 1,
    TIME_DEL = 2,
    TIME_OOP = 3,
    TIME_WAIT = 4,
    TIME_ERROR = 5,
};

