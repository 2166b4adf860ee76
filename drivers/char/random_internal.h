// The entropy pools (drivers/char/random.cpp).
#pragma once

#include <xumel/random.h>
#include <xumel/spinlock.h>
#include <xumel/types.h>

// A pool's size in 32-bit words and the five taps of its mixing.
struct entropy_pool_shape {
    int words;
    int tap1, tap2, tap3, tap4, tap5;
};

struct entropy_pool {
    const entropy_pool_shape *shape;
    u32 *pool;
    const char *name;
    int limit; // output never exceeds the counted entropy
    entropy_pool *pull; // refilled from
    spinlock_t lock;
    unsigned add_ptr; // where the next byte is mixed, counting down
    int entropy_count; // bits, 0 to 32 words
    int input_rotate;
};


// The 16 words of a pool of words (16 or more) from position i down,
// wrapping below word 0 to the last: from a pointer at constant offsets,
// without a mask of each index. Whole when i is at least 15, else in the
// run down to word 0 and the run down from the last word.
static inline void entropy_words_out(const u32 *pool, unsigned words, unsigned i,
                                     u32 out[16]) {
    const u32 *p = pool + i;
    if (i >= 15) [[likely]] {
#pragma clang loop unroll(full)
        for (unsigned j = 0; j < 16; j++)
            out[j] = *(p - j);
        return;
    }
    unsigned j = 0;
    for (; j <= i; j++)
        out[j] = *(p - j);
    p += words; // word words - 1 is out[i + 1]
    for (; j < 16; j++)
        out[j] = *(p - j);
}
