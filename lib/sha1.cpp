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

#define SHA1_F1(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define SHA1_F2(x, y, z) ((x) ^ (y) ^ (z))
#define SHA1_F3(x, y, z) (((x) & (y)) + ((z) & ((x) ^ (y))))

// One round with the five variables renamed instead of moved: the next
// round's a is this round's e.
#define SHA1_ROUND(a, b, c, d, e, f, k, w)                                      \
    do {                                                                        \
        e += rol32(a, 5) + f(b, c, d) + (k) + (w);                              \
        b = rol32(b, 30);                                                       \
    } while (0)

// Twenty rounds of one function, five to a pass so that the names come
// back round.
#define SHA1_ROUNDS(f, k, first)                                                \
    for (int i = first; i < first + 20; i += 5) {                               \
        SHA1_ROUND(a, b, c, d, e, f, k, W[i]);                                  \
        SHA1_ROUND(e, a, b, c, d, f, k, W[i + 1]);                              \
        SHA1_ROUND(d, e, a, b, c, f, k, W[i + 2]);                              \
        SHA1_ROUND(c, d, e, a, b, f, k, W[i + 3]);                              \
        SHA1_ROUND(b, c, d, e, a, f, k, W[i + 4]);                              \
    }

extern "C" void sha_transform(u32 *digest, const char *in, u32 *W) {
    const unsigned char *p = (const unsigned char *)in;
    for (int i = 0; i < 16; i++)
        W[i] = load_be32(p + 4 * i);
    for (int i = 16; i < 80; i++)
        W[i] = rol32(W[i - 3] ^ W[i - 8] ^ W[i - 14] ^ W[i - 16], 1);

    u32 a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];
    SHA1_ROUNDS(SHA1_F1, SHA1_K1, 0)
    SHA1_ROUNDS(SHA1_F2, SHA1_K2, 20)
    SHA1_ROUNDS(SHA1_F3, SHA1_K3, 40)
    SHA1_ROUNDS(SHA1_F2, SHA1_K4, 60)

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
