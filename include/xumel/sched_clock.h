// The processor clock in nanoseconds.
#pragma once

#include <xumel/types.h>

extern "C" u64 cpu_clock(int cpu);
