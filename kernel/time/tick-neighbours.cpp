// Weak stand-ins for the tick's neighbours that are not built yet; each
// real definition replaces its stand-in at link time.
#include <asm/time.h>

#include "tick-internal.h"

extern "C" {
// NTP unsynchronised: every interval is exactly 1 ms.
__attribute__((weak)) u64 ntp_tick_length = 1000000ULL << 32;
__attribute__((weak)) void ntp_second_tick(void) {}
__attribute__((weak)) void ntp_reset(void) {}
__attribute__((weak)) void ntp_boot_init(void) {}
__attribute__((weak)) void notify_cmos_timer(void) {}

__attribute__((weak)) void perf_run_pending_work(void) {}
}
