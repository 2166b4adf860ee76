// Zeroing of kernel records whose size is known at compile time: whole
// cache lines by dcbz at constant offsets, no loop (kernel memory is
// cacheable).
#pragma once

#include <asm/cache.h>
#include <xumel/compiler.h>
#include <xumel/string.h>
#include <xumel/types.h>

// L whole lines from a by dcbz, each at its constant offset.
template <unsigned long L> static __always_inline void lines_clear(unsigned long a) {
#pragma clang loop unroll(full)
    for (unsigned long i = 0; i < L; i++)
        asm volatile("dcbz %0,%1" : : "b"(i * L1_CACHE_BYTES), "r"(a) : "memory");
}

// The N bytes at a zeroed where the first H of them lie before a line's
// start: those and the tail after the last whole line by word stores.
template <unsigned long H, unsigned long N> static __always_inline void words_lines_clear(
    unsigned long a) {
    constexpr unsigned long lines = (N - H) / L1_CACHE_BYTES, tail = (N - H) % L1_CACHE_BYTES;
    u32 *w = (u32 *)a, *e = (u32 *)(a + H + lines * L1_CACHE_BYTES);
#pragma clang loop unroll(full)
    for (unsigned long i = 0; i < H / 4; i++)
        w[i] = 0;
    lines_clear<lines>(a + H);
#pragma clang loop unroll(full)
    for (unsigned long i = 0; i < tail / 4; i++)
        e[i] = 0;
}

// Zeroes the N bytes at p: where p is an 8-byte multiple, the parts of
// lines at either end by word stores and the whole lines between by dcbz,
// each case of p's place in its line with its offsets made at compile
// time; elsewhere memset.
template <unsigned long N> static __always_inline void record_clear(void *p) {
    static_assert(N % 8 == 0 && N >= 2 * L1_CACHE_BYTES);
    unsigned long a = (unsigned long)p;
    switch (a & (L1_CACHE_BYTES - 1)) {
    case 0:
        return words_lines_clear<0, N>(a);
    case 8:
        return words_lines_clear<24, N>(a);
    case 16:
        return words_lines_clear<16, N>(a);
    case 24:
        return words_lines_clear<8, N>(a);
    default:
        memset(p, 0, N);
    }
}
