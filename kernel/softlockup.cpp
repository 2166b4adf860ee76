// The soft-lockup watchdog.
//
// Stand-in until the watchdog thread and its tick check exist: only the
// stamp is kept.
#include <xumel/sched.h>

// cpu_clock(0) >> 30 at the watchdog's last run; 0 = touched.
static unsigned long softlockup_touch_ts;

extern "C" void touch_softlockup_watchdog(void) { softlockup_touch_ts = 0; }
