// MD5 (RFC 1321) as a synchronous hash over the library's compression.
#include "crypto_internal.h"

#include <xumel/cryptohash.h>

// Keeps four chaining words, a 64-byte block buffer and a byte count in the descriptor context.
// md5_init sets the chaining words, md5_update compresses each block as it fills, and md5_final
// pads, appends the length and writes out the digest. The low six bits of byte_count tell how full
// the buffer is, so count and buffer must change together. The compression takes words in host
// order, so message words are swapped before they reach it.
#define MD5_DIGEST_SIZE 16
#define MD5_HMAC_BLOCK_SIZE 64
#define MD5_BLOCK_WORDS 16

struct md5_state {
    u32 hash[MD5_DIGEST_WORDS];
    u32 block[MD5_BLOCK_WORDS];
    u64 byte_count;
};
// 16 + 64 + 8 bytes, without padding. The default export copies this struct whole, so its size is
// also the size of an exported state.
static_assert(sizeof(md5_state) == 88);

// The message words are little-endian; the processor is not.
static inline void le32_to_cpu_words(u32 *buf, unsigned int words) {
    while (words--) {
        *buf = __builtin_bswap32(*buf);
        buf++;
    }
}

// A whole block straight from the message, swapped as it is loaded.
static inline void md5_load_block(u32 *block, const u8 *data) {
    for (int i = 0; i < MD5_BLOCK_WORDS; i++) {
        u32 w;
        __builtin_memcpy(&w, data + 4 * i, 4);
        block[i] = __builtin_bswap32(w);
    }
}

static inline void md5_transform_helper(md5_state *ctx) {
    le32_to_cpu_words(ctx->block, MD5_BLOCK_WORDS);
    md5_transform(ctx->hash, ctx->block);
}

static int md5_init(shash_work_desc *desc) {
    md5_state *mctx = (md5_state *)shash_desc_ctx(desc);
    mctx->hash[0] = 0x67452301;
    mctx->hash[1] = 0xefcdab89;
    mctx->hash[2] = 0x98badcfe;
    mctx->hash[3] = 0x10325476;
    mctx->byte_count = 0;
    return 0;
}

static int md5_update(shash_work_desc *desc, const u8 *data, unsigned int len) {
    md5_state *mctx = (md5_state *)shash_desc_ctx(desc);
    // Free space is 1 to 64 bytes, never 0: a count of 64 gives 64, because a full block is
    // compressed before md5_update returns.
    const u32 avail = sizeof(mctx->block) - (mctx->byte_count & 0x3f);
    mctx->byte_count += len;

    if (avail > len) {
        memcpy((char *)mctx->block + (sizeof(mctx->block) - avail), data, len);
        return 0;
    }
    memcpy((char *)mctx->block + (sizeof(mctx->block) - avail), data, avail);
    md5_transform_helper(mctx);
    data += avail;
    len -= avail;
    while (len >= sizeof(mctx->block)) {
        md5_load_block(mctx->block, data);
        md5_transform(mctx->hash, mctx->block);
        data += sizeof(mctx->block);
        len -= sizeof(mctx->block);
    }
    memcpy(mctx->block, data, len);
    return 0;
}

static int md5_final(shash_work_desc *desc, u8 *out) {
    md5_state *mctx = (md5_state *)shash_desc_ctx(desc);
    const unsigned int offset = mctx->byte_count & 0x3f;
    char *p = (char *)mctx->block + offset;
    // Zeros needed after the 0x80 byte to reach offset 56. With 50 bytes buffered this is 5. With
    // 60 it is -5: 3 zeros fill the block, it is compressed, and 56 zeros start another.
    int padding = 56 - (offset + 1);

    *p++ = 0x80;
    if (padding < 0) {
        memset(p, 0x00, padding + sizeof(u64));
        md5_transform_helper(mctx);
        p = (char *)mctx->block;
        padding = 56;
    }
    memset(p, 0, padding);
    // The bit count goes in as the last two words, already in host order.
    le32_to_cpu_words(mctx->block, MD5_BLOCK_WORDS - 2);
    // The byte count times eight, split over two words: 2^29 bytes give 0 here and 1 in the next
    // word.
    mctx->block[14] = (u32)(mctx->byte_count << 3);
    mctx->block[15] = (u32)(mctx->byte_count >> 29);
    md5_transform(mctx->hash, mctx->block);
    for (int i = 0; i < MD5_DIGEST_WORDS; i++) {
        u32 v = mctx->hash[i];
        out[4 * i] = v;
        out[4 * i + 1] = v >> 8;
        out[4 * i + 2] = v >> 16;
        out[4 * i + 3] = v >> 24;
    }
    // This wipes the chaining words too, so another message needs md5_init first.
    memset(mctx, 0, sizeof(*mctx));
    return 0;
}

static shash_algorithm md5_alg = {
    .init = md5_init,
    .update = md5_update,
    .final = md5_final,
    .descsize = sizeof(md5_state),
    .digestsize = MD5_DIGEST_SIZE,
    .base = {
        .cra_flags = CRYPTO_ALG_TYPE_SHASH,
        .cra_blocksize = MD5_HMAC_BLOCK_SIZE,
        .cra_name = "md5",
    },
};

static int __init md5_mod_init(void) { return crypto_register_shash(&md5_alg); }
crypto_initcall(md5_mod_init, CRYPTO_RANK_MD5);
