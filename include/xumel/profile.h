// Profiling hooks (kernel/profile.cpp).
#pragma once

extern "C" {
// Tells the profiling watchers that a range starting at addr is unmapped.
void profile_notify_munmap(unsigned long addr);
}
