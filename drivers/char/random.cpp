// The entropy pool and the random-number devices.
//
// Stand-in until the pool exists: bytes from a 64-bit mixer seeded with the
// time base, which differs from boot to boot on real hardware. Nothing here
// is fit for keys.
#include <asm/reg.h>
#include <xumel/random.h>

static u64 random_state;

static u64 random_mix(void) {
    random_state += 0x9e3779b97f4a7c15ULL ^ get_tb();
    u64 z = random_state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

extern "C" void get_random_bytes(void *buf, int nbytes) {
    u8 *p = (u8 *)buf;
    while (nbytes > 0) {
        u64 v = random_mix();
        for (int i = 0; i < 8 && nbytes > 0; i++, nbytes--, v >>= 8)
            *p++ = (u8)v;
    }
}
