// Profiling hooks (kernel/profile.cpp).
#pragma once

#include <xumel/types.h>

// Profiling kinds.
#define CPU_PROFILING 1

struct task_struct;

extern "C" {
// The profiling mode: 0 off, else the kind.
extern u8 prof_on__imv;
// Tells the profiling watchers that a range starting at addr is unmapped.
void profile_notify_munmap(unsigned long addr);
}
