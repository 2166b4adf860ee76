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

// The longest timeout the wheel takes.
#define MAX_JIFFY_OFFSET 0x3ffffffeUL

// User-visible clock ticks: 100 a second.
#define USER_HZ 100
typedef long clock_t;

struct timespec;
struct timeval;

// Conversions between jiffies and other units (kernel/time/time.cpp).
extern "C" {
unsigned long msecs_to_jiffies(unsigned int m);
void jiffies_to_timespec(unsigned long j, timespec *ts);
void jiffies_to_timeval(unsigned long j, timeval *tv);
clock_t jiffies_to_clock_t(unsigned long j);
unsigned long timespec_to_jiffies(const timespec *ts);
u64 jiffies_64_to_clock_t(u64 j);
}
