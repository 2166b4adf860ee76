// POSIX timers.
//
// Stand-in until POSIX timers exist: no timer-class record is ever queued.
#include <xumel/posix-timers.h>

extern "C" void posix_timer_rearm_on_dequeue(siginfo *info) {}
