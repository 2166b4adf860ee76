// 64-bit division. The core divides only 32-bit words; these helpers and the
// compiler's own division calls live in lib/div64.cpp.
#pragma once

#include <xumel/types.h>

extern "C" {
// Divides *n by base in place and returns the remainder.
u32 __div64_32(u64 *n, u32 base);
u64 div64_u64(u64 dividend, u64 divisor);
}

// do_div(n, base): n (a u64 variable) becomes n / base; yields n % base.
#define do_div(n, base) __div64_32(&(n), (base))

static inline u64 div_u64_rem(u64 dividend, u32 divisor, u32 *remainder) {
    *remainder = __div64_32(&dividend, divisor);
    return dividend;
}

static inline u64 div_u64(u64 dividend, u32 divisor) {
    u32 rem;
    return div_u64_rem(dividend, divisor, &rem);
}
