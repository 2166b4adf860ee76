// A copy of a fixed number of words between word-aligned kernel buffers by
// one load-multiple and one store-multiple through r(32-n)-r31, which the
// compiler then saves with the caller's own registers; only those
// registers are taken.
#pragma once

#include <xumel/compiler.h>
#include <xumel/types.h>

#define COPY_WORDS_ASM(...)                                                         \
    asm volatile("lmw %4, 0(%3)\n\tstmw %4, 0(%2)"                                 \
                 : "=m"(*(words *)to)                                               \
                 : "m"(*(const words *)from), "b"(to), "b"(from), "n"(32 - n)       \
                 : __VA_ARGS__)

template <unsigned n> static __always_inline void copy_words_multiple(void *to, const void *from) {
    static_assert(n >= 1 && n <= 10, "r22-r31 hold at most ten words");
    struct words {
        u32 w[n];
    };
    if constexpr (n == 1)
        COPY_WORDS_ASM("r31");
    else if constexpr (n == 2)
        COPY_WORDS_ASM("r30", "r31");
    else if constexpr (n == 3)
        COPY_WORDS_ASM("r29", "r30", "r31");
    else if constexpr (n == 4)
        COPY_WORDS_ASM("r28", "r29", "r30", "r31");
    else if constexpr (n == 5)
        COPY_WORDS_ASM("r27", "r28", "r29", "r30", "r31");
    else if constexpr (n == 6)
        COPY_WORDS_ASM("r26", "r27", "r28", "r29", "r30", "r31");
    else if constexpr (n == 7)
        COPY_WORDS_ASM("r25", "r26", "r27", "r28", "r29", "r30", "r31");
    else if constexpr (n == 8)
        COPY_WORDS_ASM("r24", "r25", "r26", "r27", "r28", "r29", "r30", "r31");
    else if constexpr (n == 9)
        COPY_WORDS_ASM("r23", "r24", "r25", "r26", "r27", "r28", "r29", "r30", "r31");
    else
        COPY_WORDS_ASM("r22", "r23", "r24", "r25", "r26", "r27", "r28", "r29", "r30", "r31");
}

#undef COPY_WORDS_ASM

// A copy of a record of a size known at compile time between word-aligned
// kernel buffers, in line: 64 bytes a step by load-multiple and
// store-multiple pairs of r16-r31 at displacements from the two bases, no
// cursor and no loop, and the tail's words by one more pair. The compiler
// keeps r16-r31 around it (the caller's own saves); memcpy's size tests,
// loops and tails go. For records up to 32 KB, the displacements' reach.
template <unsigned bytes> static __always_inline void copy_record(void *to, const void *from) {
    static_assert(bytes % 4 == 0 && bytes >= 64 && bytes < 32768, "whole words, 64 bytes up");
    struct record {
        u32 w[bytes / 4];
    };
    constexpr unsigned tail = bytes % 64 / 4;
    asm volatile(".set .Lcopy_at, 0\n\t"
                 ".rept %4\n\t"
                 "lmw 16, .Lcopy_at(%3)\n\t"
                 "stmw 16, .Lcopy_at(%2)\n\t"
                 ".set .Lcopy_at, .Lcopy_at + 64\n\t"
                 ".endr\n\t"
                 ".if %5\n\t"
                 "lmw %6, .Lcopy_at(%3)\n\t"
                 "stmw %6, .Lcopy_at(%2)\n\t"
                 ".endif"
                 : "=m"(*(record *)to)
                 : "m"(*(const record *)from), "b"(to), "b"(from), "n"(bytes / 64), "n"(tail),
                   "n"(32 - tail)
                 : "r16", "r17", "r18", "r19", "r20", "r21", "r22", "r23", "r24", "r25", "r26",
                   "r27", "r28", "r29", "r30", "r31");
}
