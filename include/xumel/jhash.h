// Bob Jenkins' lookup2 hash over 32-bit words: the futex and other hash
// tables index with its low bits.
#pragma once

#include <xumel/types.h>

#define JHASH_GOLDEN_RATIO 0x9e3779b9u

static inline void __jhash_mix(u32 &a, u32 &b, u32 &c) {
    a -= b; a -= c; a ^= c >> 13;
    b -= c; b -= a; b ^= a << 8;
    c -= a; c -= b; c ^= b >> 13;
    a -= b; a -= c; a ^= c >> 12;
    b -= c; b -= a; b ^= a << 16;
    c -= a; c -= b; c ^= b >> 5;
    a -= b; a -= c; a ^= c >> 3;
    b -= c; b -= a; b ^= a << 10;
    c -= a; c -= b; c ^= b >> 15;
}

// The hash of length words at k, seeded with initval.
static inline u32 jhash2(const u32 *k, u32 length, u32 initval) {
    u32 a = JHASH_GOLDEN_RATIO, b = JHASH_GOLDEN_RATIO, c = initval;
    u32 len = length;
    while (len >= 3) {
        a += k[0];
        b += k[1];
        c += k[2];
        __jhash_mix(a, b, c);
        k += 3;
        len -= 3;
    }
    c += length * 4;
    switch (len) {
    case 2:
        b += k[1];
        [[fallthrough]];
    case 1:
        a += k[0];
        break;
    }
    __jhash_mix(a, b, c);
    return c;
}

// The hash of three words, and of one.
static inline u32 jhash_3words(u32 a, u32 b, u32 c, u32 initval) {
    a += JHASH_GOLDEN_RATIO;
    b += JHASH_GOLDEN_RATIO;
    c += initval;
    __jhash_mix(a, b, c);
    return c;
}
static inline u32 jhash_1word(u32 a, u32 initval) { return jhash_3words(a, 0, 0, initval); }
