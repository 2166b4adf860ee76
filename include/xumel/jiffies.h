// The tick counter: 1000 ticks a second.
#pragma once

#include <xumel/types.h>

#define HZ 1000

extern "C" volatile u64 jiffies_64;
// The low word of jiffies_64 (big-endian: the second word).
extern "C" volatile unsigned long jiffies;

#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)

// The largest relative timeout in jiffies; conversions saturate to it.
#define MAX_JIFFY_OFFSET 0x3ffffffeUL
// User-visible clock ticks: 100 a second.
#define USER_HZ 100
typedef long clock_t;

// Microseconds and jiffies in line (a jiffy is 1000 us); the exported
// conversions below are built on them. A time past the largest offset
// saturates to it.
static inline unsigned int jiffies_to_usecs_inline(unsigned long j) { return j * 1000; }
static inline unsigned long usecs_to_jiffies_inline(unsigned int u) {
    static_assert(HZ == 1000);
    return u > 0xfffff830u ? MAX_JIFFY_OFFSET : (u + 999) / 1000;
}

struct timespec;
struct timeval;

// Conversions between jiffies and other units (kernel/time/time.cpp).
extern "C" {
unsigned int jiffies_to_msecs(unsigned long j);
unsigned int jiffies_to_usecs(unsigned long j);
unsigned long msecs_to_jiffies(unsigned int m);
unsigned long usecs_to_jiffies(unsigned int u);
unsigned long timespec_to_jiffies(const timespec *ts);
unsigned long timeval_to_jiffies(const timeval *tv);
void jiffies_to_timespec(unsigned long j, timespec *ts);
void jiffies_to_timeval(unsigned long j, timeval *tv);
clock_t jiffies_to_clock_t(unsigned long j);
u64 jiffies_64_to_clock_t(u64 j);
unsigned long clock_t_to_jiffies(unsigned long c);
u64 nsec_to_clock_t(u64 ns);
// jiffies_64 read under the time sequence lock.
u64 get_jiffies_64(void);
}
