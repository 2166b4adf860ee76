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

