// Conversions between 64-bit integers and floating point, which the compiler
// leaves to helpers: the e500v2 SPE unit converts only 32-bit integers. Each
// is built from 32-bit conversions and exact scaling, so the one rounding
// step is the unit's own (in the current rounding mode). Nothing here may
// convert a 64-bit integer directly, or it would call itself.
#include <stdint.h>

// A product and a sum must not fuse into fma(), which musl builds from
// these very conversions.
#pragma STDC FP_CONTRACT OFF

double __floatundidf(uint64_t a) {
    // Both halves are exact doubles; the sum is rounded once.
    return (double)(uint32_t)(a >> 32) * 0x1p32 + (double)(uint32_t)a;
}

double __floatdidf(int64_t a) {
    return (double)(int32_t)(a >> 32) * 0x1p32 + (double)(uint32_t)a;
}

float __floatundisf(uint64_t a) {
    // Keep 53 bits and fold the dropped ones into a sticky bit: the double
    // is then exact and its rounding to float gives the correct result.
    if (a >> 53) {
        a = (a >> 11) | ((a & 0x7ff) != 0);
        return (float)(__floatundidf(a) * 0x1p11);
    }
    return (float)__floatundidf(a);
}

float __floatdisf(int64_t a) {
    if (a < 0)
        return -__floatundisf(0 - (uint64_t)a);
    return __floatundisf(a);
}

// Truncation toward zero; out-of-range values saturate, NaN gives 0.
uint64_t __fixunsdfdi(double x) {
    if (!(x >= 1.0))
        return 0;
    if (x >= 0x1p64)
        return UINT64_MAX;
    uint32_t hi = (uint32_t)(x * 0x1p-32);
    // Exact: what remains lies below 2^32 on the grid of x's last bit.
    uint32_t lo = (uint32_t)(x - (double)hi * 0x1p32);
    return (uint64_t)hi << 32 | lo;
}

int64_t __fixdfdi(double x) {
    if (x < 0) {
        if (x <= -0x1p63)
            return INT64_MIN;
        return (int64_t)(0 - __fixunsdfdi(-x));
    }
    if (x >= 0x1p63)
        return INT64_MAX;
    return (int64_t)__fixunsdfdi(x);
}

uint64_t __fixunssfdi(float x) { return __fixunsdfdi(x); }

int64_t __fixsfdi(float x) { return __fixdfdi(x); }
