// Helpers shared by the data-structure tests: a small deterministic
// pseudo-random generator and one-time set-up of the library caches.
#pragma once

#include <xumel/types.h>

// xorshift32; never returns 0 for a non-zero seed.
struct ds_rand {
    u32 state;
    explicit ds_rand(u32 seed) : state(seed ? seed : 1) {}
    u32 next() {
        u32 x = state;
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return state = x;
    }
    u32 below(u32 n) { return next() % n; }
};

// Creates the caches and tables the start-up would (once per boot).
void ds_caches_init(void);
