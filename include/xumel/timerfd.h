// Timer descriptors (fs/timerfd.cpp): a high-resolution timer whose
// expirations are counted and read as a 64-bit number.
#pragma once

#include <xumel/posix-timers.h>
#include <xumel/types.h>

#define TFD_TIMER_ABSTIME 1
#define TFD_CLOEXEC 0x80000
#define TFD_NONBLOCK 0x800

extern "C" {
long sys_timerfd_create(int clockid, int flags);
long sys_timerfd_settime(int ufd, int flags, const itimerspec *utmr, itimerspec *otmr);
long sys_timerfd_gettime(int ufd, itimerspec *otmr);
}
