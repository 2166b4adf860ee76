// The high-resolution timers' own state: the processor's clock bases and
// the "highres=" switch.
#pragma once

#include <xumel/hrtimer.h>

extern "C" {
extern hrtimer_cpu_state hrtimer_cpu_base;
extern int hrtimer_hres_enabled;
}
