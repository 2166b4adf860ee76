// The destination cache's sweep, as the suites look at it.
#pragma once

#include <net/dst.h>

#define DST_SWEEP_MIN 100     // jiffies after new work
#define DST_SWEEP_STEP 500    // growth of the growth
#define DST_SWEEP_MAX 120000  // the longest wait, and the idle step

struct dst_sweep_info {
    unsigned long delay, step, expires;
    dst *pending, *queued;
    bool scheduled;
};

extern "C" void dst_sweep_state(dst_sweep_info *info);
extern "C" int dst_notifier_init(void);
