// A copy of a fixed number of words between word-aligned kernel buffers by
// one load-multiple and one store-multiple through r22-r31, which the
// compiler then saves with the caller's own registers.
#pragma once

#include <xumel/compiler.h>
#include <xumel/types.h>

template <unsigned n> static __always_inline void copy_words_multiple(void *to, const void *from) {
    static_assert(n >= 1 && n <= 10, "r22-r31 hold at most ten words");
    struct words {
        u32 w[n];
    };
    asm volatile("lmw %4, 0(%3)\n\tstmw %4, 0(%2)"
                 : "=m"(*(words *)to)
                 : "m"(*(const words *)from), "b"(to), "b"(from), "n"(32 - n)
                 : "r22", "r23", "r24", "r25", "r26", "r27", "r28", "r29", "r30", "r31");
}
