// The SHA-1 compression function on one 64-byte block, and the initial
// digest.
#include <xumel/cryptohash.h>

#define SHA1_K1 0x5a827999u
#define SHA1_K2 0x6ed9eba1u
#define SHA1_K3 0x8f1bbcdcu
#define SHA1_K4 0xca62c1d6u

static inline u32 load_be32(const unsigned char *p) {
    return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | p[3];
}

extern "C" void sha_transform(u32 *digest, const char *in, u32 *W) {
    const unsigned char *p = (const unsigned char *)in;
    for (int i = 0; i < 16; i++)
        W[i] = load_be32(p + 4 * i);
    for (int i = 0; i < 64; i++)
        W[i + 16] = rol32(W[i + 13] ^ W[i + 8] ^ W[i + 2] ^ W[i], 1);

    u32 a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];
    for (int i = 0; i < 80; i++) {
        u32 f, k;
        if (i < 20) {
            f = d ^ (b & (c ^ d));
            k = SHA1_K1;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = SHA1_K2;
        } else if (i < 60) {
            f = (b & c) + (d & (b ^ c));
            k = SHA1_K3;
        } else {
            f = b ^ c ^ d;
            k = SHA1_K4;
        }
        u32 t = rol32(a, 5) + f + e + k + W[i];
        e = d;
        d = c;
        c = rol32(b, 30);
        b = a;
        a = t;
    }

    digest[0] += a;
    digest[1] += b;
    digest[2] += c;
    digest[3] += d;
    digest[4] += e;
}

extern "C" void sha1_state_init(u32 *digest) {
    digest[0] = 0x67452301u;
    digest[1] = 0xefcdab89u;
    digest[2] = 0x98badcfeu;
    digest[3] = 0x10325476u;
    digest[4] = 0xc3d2e1f0u;
}
