// The SHA-1 compression function on one 64-byte block (the initial digest
// is in line in xumel/cryptohash.h).
#include <xumel/cryptohash.h>
#include <xumel/export.h>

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
// round's a is this round's e. The schedule lives in sixteen locals that
// the compiler keeps in registers (the indices are constants once the
// rounds are written out); each word is also stored to the workspace.
#define SHA1_ROUND(a, b, c, d, e, f, k, i)                                      \
    do {                                                                        \
        u32 w_;                                                                 \
        if ((i) < 16) {                                                         \
            w_ = load_be32(p + 4 * (i));                                        \
        } else {                                                                \
            w_ = rol32(s[((i) + 13) & 15] ^ s[((i) + 8) & 15] ^ s[((i) + 2) & 15] ^ \
                       s[(i) & 15], 1);                                         \
        }                                                                       \
        s[(i) & 15] = w_;                                                       \
        W[i] = w_;                                                              \
        e += rol32(a, 5) + f(b, c, d) + (k) + w_;                               \
        b = rol32(b, 30);                                                       \
    } while (0)

#define SHA1_ROUNDS5(f, k, i)                                                   \
    SHA1_ROUND(a, b, c, d, e, f, k, (i));                                       \
    SHA1_ROUND(e, a, b, c, d, f, k, (i) + 1);                                   \
    SHA1_ROUND(d, e, a, b, c, f, k, (i) + 2);                                   \
    SHA1_ROUND(c, d, e, a, b, f, k, (i) + 3);                                   \
    SHA1_ROUND(b, c, d, e, a, f, k, (i) + 4)

// Twenty rounds of one function.
#define SHA1_ROUNDS20(f, k, i)                                                  \
    SHA1_ROUNDS5(f, k, (i));                                                    \
    SHA1_ROUNDS5(f, k, (i) + 5);                                                \
    SHA1_ROUNDS5(f, k, (i) + 10);                                               \
    SHA1_ROUNDS5(f, k, (i) + 15)

static __always_inline void sha1_body(u32 *digest, const char *in, u32 *W) {
    const unsigned char *p = (const unsigned char *)in;
    u32 s[16];
    u32 a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];
    // Each constant in a register, not rebuilt in two halves per round.
    u32 k = SHA1_K1;
    asm("" : "+r"(k));
    SHA1_ROUNDS20(SHA1_F1, k, 0);
    k = SHA1_K2;
    asm("" : "+r"(k));
    SHA1_ROUNDS20(SHA1_F2, k, 20);
    k = SHA1_K3;
    asm("" : "+r"(k));
    SHA1_ROUNDS20(SHA1_F3, k, 40);
    k = SHA1_K4;
    asm("" : "+r"(k));
    SHA1_ROUNDS20(SHA1_F2, k, 60);

    // The digest read again here, not kept from the start in registers
    // the rounds need.
    asm("" : "+r"(digest));
    digest[0] += a;
    digest[1] += b;
    digest[2] += c;
    digest[3] += d;
    digest[4] += e;
}

extern "C" void sha_transform(u32 *digest, const char *in, u32 *W) { sha1_body(digest, in, W); }
EXPORT_KSYM(sha_transform);

// The digest right after the workspace: one pointer for both leaves the
// rounds a register more.
extern "C" void sha_transform_after(u32 *W, const char *in) {
    sha1_body(W + SHA_WORKSPACE_WORDS, in, W);
}
