// Bare hash-block transforms: no padding, no length, no finalisation
// (lib/md5.cpp, lib/sha1.cpp, lib/halfmd4.cpp).
#pragma once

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
void sha1_state_init(u32 *digest);
// The reduced MD4 of the directory-index hashes; returns buf[1].
u32 half_md4_transform(u32 buf[4], const u32 in[8]);
}

static inline u32 rol32(u32 word, unsigned int shift) {
    return (word << (shift & 31)) | (word >> ((-shift) & 31));
}
