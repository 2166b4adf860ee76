// The time base and the decrementer (arch/powerpc/kernel/time.cpp).
#pragma once

#include <xumel/types.h>

extern "C" {
extern u32 timebase_freq;          // time-base frequency, Hz
extern unsigned long ppc_proc_freq; // processor frequency, Hz
extern unsigned long loops_per_jiffy;
}
