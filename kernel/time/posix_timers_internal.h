// What the POSIX timer files share (kernel/time/posix-timers.cpp,
// posix-cpu-timers.cpp, itimer.cpp).
#pragma once

#include <xumel/posix-timers.h>

// Calls this directory's files make of each other, beside those of <xumel/posix-timers.h>.
extern "C" {
// A timer-class record was taken: re-arms its periodic timer when the
// record's generation is still the timer's.
void posix_timer_rearm_on_dequeue(siginfo *info);
}


// A timer_set or timer_del that found the expiry running asks the caller
// to let it end and try again.
#define TIMER_RETRY 1

extern "C" {
// Registers CLOCK_PROCESS_CPUTIME_ID and CLOCK_THREAD_CPUTIME_ID.
void posix_cpu_clocks_register(void);
// The caller's timer of that id, locked with interrupts disabled; null for
// an unknown id or another process's timer.
posix_timer *posix_timer_lock_by_id(timer_t id, unsigned long *flags);
long posix_nanosleep_restart(restart_block *restart);
}
