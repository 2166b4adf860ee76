// Profiling.
//
// Least form until profiling exists: no watcher of unmapped ranges is
// registered.
#include <xumel/profile.h>

extern "C" void profile_notify_munmap(unsigned long addr) {}
