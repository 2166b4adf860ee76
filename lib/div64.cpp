// 64-bit division by shift and subtract, for a core whose divide instruction
// takes 32-bit words. Also the helpers the compiler calls for u64 and s64
// '/' and '%', so nothing in this file may use those operators on 64-bit values.
#include <xumel/bug.h>
#include <xumel/math64.h>

static u64 udivmod64(u64 n, u64 d, u64 *rem) {
    if (unlikely(!d)) {
        // A broken caller; the hardware would give an undefined result.
        WARN_ON_ONCE(1);
        *rem = n;
        return ~0ULL;
    }
    if (!((n | d) >> 32)) {
        u32 q = (u32)n / (u32)d;
        *rem = (u32)n - q * (u32)d;
        return q;
    }
    if (n < d) {
        *rem = n;
        return 0;
    }
    int shift = __builtin_clzll(d) - __builtin_clzll(n);
    u64 q = 0;
    d <<= shift;
    for (int i = 0; i <= shift; i++) {
        q <<= 1;
        if (n >= d) {
            n -= d;
            q |= 1;
        }
        d >>= 1;
    }
    *rem = n;
    return q;
}

extern "C" u32 __div64_32(u64 *n, u32 base) {
    u64 rem;
    *n = udivmod64(*n, base, &rem);
    return (u32)rem;
}

extern "C" u64 div64_u64(u64 dividend, u64 divisor) {
    u64 rem;
    return udivmod64(dividend, divisor, &rem);
}

static inline u64 magnitude(s64 v) { return v < 0 ? -(u64)v : (u64)v; }

extern "C" u64 __udivdi3(u64 a, u64 b) {
    u64 rem;
    return udivmod64(a, b, &rem);
}

extern "C" u64 __umoddi3(u64 a, u64 b) {
    u64 rem;
    udivmod64(a, b, &rem);
    return rem;
}

// Signed forms truncate toward zero; the remainder takes the dividend's sign.
extern "C" s64 __divdi3(s64 a, s64 b) {
    u64 rem;
    u64 q = udivmod64(magnitude(a), magnitude(b), &rem);
    return (s64)((a < 0) != (b < 0) ? 0 - q : q);
}

extern "C" s64 __moddi3(s64 a, s64 b) {
    u64 rem;
    udivmod64(magnitude(a), magnitude(b), &rem);
    return (s64)(a < 0 ? 0 - rem : rem);
}
