// Time conversions between jiffies and the user's units.
#include <xumel/export.h>
#include <xumel/jiffies.h>
#include <xumel/ktime.h>
#include <xumel/math64.h>
#include <xumel/time.h>

extern "C" void jiffies_to_timespec(unsigned long j, timespec *ts) {
    ts->tv_sec = (s32)(j / 1000);
    ts->tv_nsec = (s32)(j % 1000) * NSEC_PER_MSEC;
}
EXPORT_KSYM(jiffies_to_timespec);

extern "C" void jiffies_to_timeval(unsigned long j, timeval *tv) {
    tv->tv_sec = (s32)(j / 1000);
    tv->tv_usec = (s32)(j % 1000) * 1000;
}
EXPORT_KSYM(jiffies_to_timeval);

// Rounded up: a sleep of any length lasts at least one tick.
extern "C" unsigned long timespec_to_jiffies(const timespec *ts) {
    unsigned long sec = ts->tv_sec;
    if (sec >= MAX_JIFFY_OFFSET / HZ)
        return MAX_JIFFY_OFFSET;
    return sec * HZ + ((unsigned long)ts->tv_nsec + NSEC_PER_SEC / HZ - 1) / (NSEC_PER_SEC / HZ);
}
EXPORT_KSYM(timespec_to_jiffies);

// User clock ticks: 10 jiffies each.

extern "C" clock_t jiffies_to_clock_t(unsigned long j) { return (clock_t)(j / (HZ / USER_HZ)); }
EXPORT_KSYM(jiffies_to_clock_t);

extern "C" u64 jiffies_64_to_clock_t(u64 j) { return div_u64(j, HZ / USER_HZ); }
EXPORT_KSYM(jiffies_64_to_clock_t);
