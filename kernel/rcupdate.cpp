// Read-copy update.
//
// Stand-in until the scheduler and RCU exist: one processor without
// preemption, so a caller that is not itself inside a read section has
// already seen every earlier section end.
#include <xumel/rcupdate.h>

extern "C" void synchronize_sched(void) {}
