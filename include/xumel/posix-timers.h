// POSIX timers (kernel/time/posix-timers.cpp): what signal delivery needs
// of them.
#pragma once

struct siginfo;

extern "C" {
// A timer-class record was taken: re-arms its periodic timer when the
// record's generation is still the timer's.
void posix_timer_rearm_on_dequeue(siginfo *info);
}
