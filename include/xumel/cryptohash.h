// Bare hash-block transforms: no padding, no length, no finalisation
// (lib/md5.cpp, lib/sha1.cpp, lib/halfmd4.cpp).
#pragma once

#include <xumel/compiler.h>
#include <xumel/types.h>

#define MD5_DIGEST_WORDS 4
#define MD5_MESSAGE_BYTES 64
#define SHA_DIGEST_WORDS 5
#define SHA_WORKSPACE_WORDS 80

extern "C" {
// One MD5 compression of 16 words in host order; standard MD5 wants them
// loaded little-endian.
void md5_transform(u32 *hash, const u32 *in);
// One SHA-1 compression of a 64-byte block read as big-endian words; the
// workspace is left holding the message expansion.
void sha_transform(u32 *digest, const char *data, u32 *W);
// The same with the digest's five words right after the workspace's.
void sha_transform_after(u32 *W, const char *data);
// The reduced MD4 of the directory-index hashes; returns buf[1].
u32 half_md4_transform(u32 buf[4], const u32 in[8]);
}

// The initial digest's five words, in line.
static __always_inline void sha1_state_init(u32 *digest) {
    digest[0] = 0x67452301u;
    digest[1] = 0xefcdab89u;
    digest[2] = 0x98badcfeu;
    digest[3] = 0x10325476u;
    digest[4] = 0xc3d2e1f0u;
}

static inline u32 rol32(u32 word, unsigned int shift) {
    return (word << (shift & 31)) | (word >> ((-shift) & 31));
}

// The transform in line, for a caller whose words can stay in registers.
#define HMD4_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define HMD4_G(x, y, z) (((x) & (y)) + (((x) ^ (y)) & (z)))
#define HMD4_H(x, y, z) ((x) ^ (y) ^ (z))

#define HMD4_ROUND(f, a, b, c, d, x, s) (a += f(b, c, d) + x, a = rol32(a, s))
#define HMD4_K1 0u
#define HMD4_K2 0x5a827999u
#define HMD4_K3 0x6ed9eba1u

static __always_inline u32 half_md4_rounds(u32 buf[4], const u32 in[8]) {
    u32 a = buf[0], b = buf[1], c = buf[2], d = buf[3];
    // The constants made once into registers, where the compiler would
    // add each as two halves at every step.
    u32 k2 = HMD4_K2, k3 = HMD4_K3;
    __asm__("" : "+r"(k2), "+r"(k3));

    HMD4_ROUND(HMD4_F, a, b, c, d, in[0] + HMD4_K1, 3);
    HMD4_ROUND(HMD4_F, d, a, b, c, in[1] + HMD4_K1, 7);
    HMD4_ROUND(HMD4_F, c, d, a, b, in[2] + HMD4_K1, 11);
    HMD4_ROUND(HMD4_F, b, c, d, a, in[3] + HMD4_K1, 19);
    HMD4_ROUND(HMD4_F, a, b, c, d, in[4] + HMD4_K1, 3);
    HMD4_ROUND(HMD4_F, d, a, b, c, in[5] + HMD4_K1, 7);
    HMD4_ROUND(HMD4_F, c, d, a, b, in[6] + HMD4_K1, 11);
    HMD4_ROUND(HMD4_F, b, c, d, a, in[7] + HMD4_K1, 19);

    HMD4_ROUND(HMD4_G, a, b, c, d, in[1] + k2, 3);
    HMD4_ROUND(HMD4_G, d, a, b, c, in[3] + k2, 5);
    HMD4_ROUND(HMD4_G, c, d, a, b, in[5] + k2, 9);
    HMD4_ROUND(HMD4_G, b, c, d, a, in[7] + k2, 13);
    HMD4_ROUND(HMD4_G, a, b, c, d, in[0] + k2, 3);
    HMD4_ROUND(HMD4_G, d, a, b, c, in[2] + k2, 5);
    HMD4_ROUND(HMD4_G, c, d, a, b, in[4] + k2, 9);
    HMD4_ROUND(HMD4_G, b, c, d, a, in[6] + k2, 13);

    HMD4_ROUND(HMD4_H, a, b, c, d, in[3] + k3, 3);
    HMD4_ROUND(HMD4_H, d, a, b, c, in[7] + k3, 9);
    HMD4_ROUND(HMD4_H, c, d, a, b, in[2] + k3, 11);
    HMD4_ROUND(HMD4_H, b, c, d, a, in[6] + k3, 15);
    HMD4_ROUND(HMD4_H, a, b, c, d, in[1] + k3, 3);
    HMD4_ROUND(HMD4_H, d, a, b, c, in[5] + k3, 9);
    HMD4_ROUND(HMD4_H, c, d, a, b, in[0] + k3, 11);
    HMD4_ROUND(HMD4_H, b, c, d, a, in[4] + k3, 15);

    buf[0] += a;
    buf[1] += b;
    buf[2] += c;
    buf[3] += d;

    return buf[1];
}

#undef HMD4_F
#undef HMD4_G
#undef HMD4_H
#undef HMD4_ROUND
#undef HMD4_K1
#undef HMD4_K2
#undef HMD4_K3
