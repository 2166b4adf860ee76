// Capability checks of the current task.
//
// Stand-in until credentials exist: only the start-up task runs, and it
// holds every capability.
#include <xumel/capability.h>

extern "C" bool capable(int cap) { return cap >= 0 && cap < 64; }
