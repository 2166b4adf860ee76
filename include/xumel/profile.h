// Profiling hooks (kernel/profile.cpp).
#pragma once

// Profiling kinds.
#define CPU_PROFILING 1

extern "C" {
// The profiling buffer's timer hit, of the given kind.
void profile_timer_tick(int type);
// Tells the profiling watchers that a range starting at addr is unmapped.
void profile_notify_munmap(unsigned long addr);
}
