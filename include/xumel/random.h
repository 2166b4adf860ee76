// Random numbers from the entropy pool (drivers/char/random.cpp).
#pragma once

#include <xumel/types.h>

extern "C" {
void get_random_bytes(void *buf, int nbytes);
}

// The fast non-cryptographic generator (lib/random32.cpp): three combined
// Tausworthe generators. Not for keys.
struct rnd_state {
    u32 s1, s2, s3;
};

extern "C" {
u32 prandom32(rnd_state *state); // one step of a given state
u32 random32(void);
void srandom32(u32 entropy);
}
