// Offset and skew between a device's timecounter and a system clock. The
// caller owns the timecompare record and serialises its updates.
#include <xumel/export.h>
#include <xumel/gfp.h>
#include <xumel/slab.h>
#include <xumel/timecompare.h>
#include "tick_internal.h"

#define TIMECOMPARE_STACK_SAMPLES 10
#define TIMECOMPARE_MAX_TRIES 100000
#define TIMECOMPARE_MIN_DELTA 10000 // ns of source time between skew updates

struct timecompare_sample {
    s64 duration; // target ns that one source read took
    s64 offset;   // target minus source at the middle of it
};

// The mean of the first used offsets, rounded toward zero. Against the wall
// clock each offset is some 1.8e18 ns, so a plain sum overflows from five
// samples on; the sum is of differences from the first, and the rounding
// of the whole sum is rebuilt from the floored quotient of the differences.
static s64 average_offset(const timecompare_sample *samples, int used) {
    s64 base = samples[0].offset, diff = 0;
    for (int i = 1; i < used; i++)
        diff += samples[i].offset - base;
    s64 q = diff / used, r = diff % used;
    if (r < 0) {
        q--;
        r += used;
    }
    // The whole sum is used × (base + q) + r with 0 <= r < used: negative
    // exactly when base + q is, and then truncation rounds up.
    s64 mean = base + q;
    if (r && mean < 0)
        mean++;
    return mean;
}

int timecompare_offset(timecompare *tc, s64 *offset, u64 *source_stamp) {
    timecompare_sample stack[TIMECOMPARE_STACK_SAMPLES];
    timecompare_sample *samples = stack;
    int n = tc->tcmp_samples;
    if (n > TIMECOMPARE_STACK_SAMPLES) {
        samples = (timecompare_sample *)kmalloc(sizeof(*samples) * (size_t)n, GFP_ATOMIC);
        if (!samples) {
            samples = stack;
            n = TIMECOMPARE_STACK_SAMPLES;
        }
    }

    int valid = 0;
    u64 first = 0, ts = 0;
    for (int tries = 0;;) {
        s64 start = ktime_to_ns(tc->tcmp_target());
        ts = timecounter_read(tc->tcmp_source);
        s64 end = ktime_to_ns(tc->tcmp_target());
        if (tries == 0)
            first = ts;
        s64 duration = end - start;
        // A clock that went back during the read says nothing.
        if (duration >= 0) {
            timecompare_sample s = { duration, (start + end) / 2 - (s64)ts };
            // Kept sorted by duration; a new sample goes before earlier
            // ones of equal duration.
            int i = valid;
            while (i > 0 && samples[i - 1].duration >= duration) {
                samples[i] = samples[i - 1];
                i--;
            }
            samples[i] = s;
            valid++;
        }
        if (valid >= n || ++tries >= TIMECOMPARE_MAX_TRIES)
            break;
    }
    *source_stamp = first + (ts - first) / 2; // (first + last) / 2 without overflow

    int used = valid * 3 / 4;
    if (!used)
        used = valid;
    if (used)
        *offset = average_offset(samples, used);
    if (samples != stack)
        kfree(samples);
    return used;
}
EXPORT_KSYM(timecompare_offset);

void __timecompare_update(timecompare *tc) {
    s64 offset;
    u64 stamp;
    if (!timecompare_offset(tc, &offset, &stamp))
        return;
    if (!tc->tcmp_last_update) {
        tc->tcmp_last_update = stamp;
        tc->tcmp_offset = offset;
        tc->tcmp_skew = 0;
        return;
    }
    // A stamp before the last update (as signed) is no later measurement.
    s64 delta = (s64)(stamp - tc->tcmp_last_update);
    if (delta < TIMECOMPARE_MIN_DELTA)
        return;
    s64 skew = (offset - tc->tcmp_offset) * (1LL << 30);
    u64 divisor = (u64)delta;
    while (divisor >= (1ULL << 32)) {
        divisor >>= 1;
        skew /= 2;
    }
    skew /= (s64)divisor;
    tc->tcmp_skew = (4 * tc->tcmp_skew + 12 * skew) / 16;
    tc->tcmp_last_update = stamp;
    tc->tcmp_offset = offset;
}
EXPORT_KSYM(__timecompare_update);

ktime timecompare_transform(const timecompare *tc, u64 source_ns) {
    s64 since = (s64)(source_ns - tc->tcmp_last_update);
    s64 ns = (s64)source_ns + tc->tcmp_offset + since * tc->tcmp_skew / (1LL << 30);
    return ns_to_ktime(ns);
}
EXPORT_KSYM(timecompare_transform);
