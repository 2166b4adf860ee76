// Profiling.
//
// Least form until profiling exists: no watcher of unmapped ranges is
// registered.
#include <xumel/profile.h>

extern "C" void profile_notify_munmap(unsigned long addr) {}

// No profiling buffer exists, so a timer hit records nothing.
extern "C" void profile_timer_tick(int type) {}
