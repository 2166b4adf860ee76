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

extern "C" unsigned long msecs_to_jiffies(unsigned int m);
