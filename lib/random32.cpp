// The fast pseudo-random generator: its step, the seeding at start-up from
// the tick counter and the reseeding from the entropy pool once that runs.
#include <xumel/init.h>
#include <xumel/jiffies.h>
#include <xumel/random.h>
#include <xumel/export.h>

#include "random32_internal.h"

rnd_state random32_state;

// The state stays at 0 and the step yields only 0 below these minimums.
static inline u32 random32_seed(u32 x, u32 m) { return (x < m) ? x + m : x; }
static inline u32 lcg(u32 x) { return x * 69069; }

extern "C" u32 prandom32(rnd_state *state) {
#define TAUSWORTHE(s, a, b, c, d) (((s & c) << d) ^ (((s << a) ^ s) >> b))
    state->s1 = TAUSWORTHE(state->s1, 13, 19, 4294967294u, 12);
    state->s2 = TAUSWORTHE(state->s2, 2, 25, 4294967288u, 4);
    state->s3 = TAUSWORTHE(state->s3, 3, 11, 4294967280u, 17);
#undef TAUSWORTHE
    return state->s1 ^ state->s2 ^ state->s3;
}
EXPORT_KSYM(prandom32);

extern "C" u32 random32(void) {
    return prandom32(&random32_state);
}

extern "C" void srandom32(u32 entropy) {
    rnd_state *state = &random32_state;
    state->s1 = random32_seed(state->s1 ^ entropy, 1);
}

static int __init random32_init(void) {
    rnd_state *state = &random32_state;
    const int cpu = 0;
    state->s1 = random32_seed(lcg((u32)jiffies + cpu), 1);
    state->s2 = random32_seed(lcg(state->s1), 7);
    state->s3 = random32_seed(lcg(state->s2), 15);
    for (int i = 0; i < 6; i++)
        prandom32(state);
    return 0;
}
__define_initcall("1", random32_init, 1);

static int __init random32_reseed(void) {
    rnd_state *state = &random32_state;
    u32 seeds[3];
    get_random_bytes(seeds, sizeof(seeds));
    state->s1 = random32_seed(seeds[0], 1);
    state->s2 = random32_seed(seeds[1], 7);
    state->s3 = random32_seed(seeds[2], 15);
    prandom32(state);
    return 0;
}
late_initcall(random32_reseed);
