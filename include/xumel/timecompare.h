// Comparing a device's nanosecond clock (a timecounter) with a system clock:
// the offset between the two, measured by sampling both, and its drift
// (skew) between updates, so that device time stamps can be turned into
// system time.
#pragma once

#include <xumel/clocksource.h>
#include <xumel/ktime.h>
#include <xumel/types.h>

struct timecompare {
    timecounter *tcmp_source;   // the device's clock
    ktime (*tcmp_target)(void); // the system time
    s32 tcmp_samples;           // samples to take per measurement
    s64 tcmp_offset;            // ns, target minus source
    s64 tcmp_skew;              // drift of the offset per source ns, units of 2^-30
    u64 tcmp_last_update;       // source ns of the last update; 0 = never updated
};

extern "C" {
// Samples both clocks until tcmp_samples valid pairs (or 100,000 tries) and
// averages the offsets of the shortest three quarters. *offset is set only
// when the result (the samples used) is nonzero; *source_stamp always.
int timecompare_offset(timecompare *tc, s64 *offset, u64 *source_stamp);
// Measures the offset and folds it into tcmp_offset and tcmp_skew.
void __timecompare_update(timecompare *tc);
// System time for a source time stamp in ns.
ktime timecompare_transform(const timecompare *tc, u64 source_ns);
}
