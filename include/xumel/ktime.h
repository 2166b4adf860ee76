// Kernel time values: a ktime is two signed 32-bit words, seconds then
// nanoseconds (normalised), compared like one signed 64-bit number.
#pragma once

#include <xumel/math64.h>
#include <xumel/types.h>

#define NSEC_PER_USEC 1000L
#define NSEC_PER_MSEC 1000000L
#define NSEC_PER_SEC 1000000000L
#define USEC_PER_SEC 1000000L

union ktime {
    s64 tv64;
    struct {
        s32 sec, nsec; // big-endian: the seconds are the high word
    } tv;
};
typedef ktime ktime_t;
static_assert(sizeof(ktime) == 8);

#define KTIME_MAX ((s64)0x7fffffffffffffffLL)
#define KTIME_SEC_MAX 0x7fffffff

static inline ktime ktime_set(s32 secs, s32 nsecs) {
    ktime k;
    k.tv.sec = secs;
    k.tv.nsec = nsecs;
    return k;
}

// Normalised operands give a normalised result: at most one second carries.
static inline ktime ktime_add(ktime a, ktime b) {
    ktime r;
    r.tv64 = a.tv64 + b.tv64;
    if ((u32)r.tv.nsec >= (u32)NSEC_PER_SEC)
        r.tv64 += (u32)-NSEC_PER_SEC;
    return r;
}

static inline ktime ktime_sub(ktime a, ktime b) {
    ktime r;
    r.tv64 = a.tv64 - b.tv64;
    if (r.tv.nsec < 0)
        r.tv.nsec += NSEC_PER_SEC;
    return r;
}

static inline ktime ktime_add_ns(ktime k, u64 ns) {
    if (ns < (u64)NSEC_PER_SEC)
        return ktime_add(k, ktime_set(0, (s32)ns));
    u32 rem;
    u64 sec = div_u64_rem(ns, NSEC_PER_SEC, &rem);
    return ktime_add(k, ktime_set((s32)sec, (s32)rem));
}

// t - n nanoseconds, normalised.
static inline ktime ktime_sub_ns(ktime k, u64 ns) {
    if (ns < (u64)NSEC_PER_SEC)
        return ktime_sub(k, ktime_set(0, (s32)ns));
    u32 rem;
    u64 sec = div_u64_rem(ns, NSEC_PER_SEC, &rem);
    return ktime_sub(k, ktime_set((s32)sec, (s32)rem));
}

// a + b for non-negative operands; a sum that overflows gives seconds
// KTIME_SEC_MAX with nanoseconds 0 instead of wrapping.
static inline ktime ktime_add_safe(ktime a, ktime b) {
    ktime r = ktime_add(a, b);
    if (r.tv64 < 0 || r.tv64 < a.tv64 || r.tv64 < b.tv64)
        r = ktime_set(KTIME_SEC_MAX, 0);
    return r;
}

static inline s64 ktime_to_ns(ktime k) { return (s64)k.tv.sec * NSEC_PER_SEC + k.tv.nsec; }

static inline ktime ns_to_ktime(s64 ns) {
    bool neg = ns < 0;
    u32 rem;
    u64 sec = div_u64_rem(neg ? (u64)-ns : (u64)ns, NSEC_PER_SEC, &rem);
    ktime k = ktime_set((s32)sec, (s32)rem);
    if (neg)
        k = ktime_sub(ktime_set(0, 0), k);
    return k;
}

static inline bool ktime_equal(ktime a, ktime b) { return a.tv64 == b.tv64; }

static inline ktime ktime_max(void) {
    ktime k;
    k.tv64 = KTIME_MAX;
    return k;
}

static inline bool ktime_before(ktime a, ktime b) { return a.tv64 < b.tv64; }
