// What the cryptographic suites share: a hash descriptor with room for any
// algorithm's state, MD5 in one call, hexadecimal comparison, a toy cipher.
#pragma once

#include <xumel/crypto.h>
#include <xumel/crypto_hash.h>

// A descriptor on the caller's side, ready for tfm.
struct xt_hash_desc {
    u64 buf[(sizeof(shash_work_desc) + HASH_MAX_DESCSIZE + 7) / 8];
    shash_work_desc *get(crypto_shash *tfm) {
        shash_work_desc *d = (shash_work_desc *)buf;
        d->tfm = tfm;
        d->flags = 0;
        return d;
    }
};

extern "C" {
// The MD5 of len bytes at data into out (16 bytes), through a handle the
// suites share.
void xt_md5(const void *data, unsigned int len, u8 *out);
// Whether n bytes at got are the 2n hexadecimal digits of hex.
bool xt_hex_eq(const u8 *got, const char *hex, unsigned int n);
// cbc(des) under the key 01 23 45 67 89 ab cd ef, or the error.
crypto_blkcipher *xt_cbc_des(void);
// A single-block cipher of bs bytes that XORs each with 0x5a and takes
// keys of 1 to 8 bytes, under the names given.
void xt_toy_cipher_init(crypto_alg *alg, const char *name, const char *driver, int prio,
                        unsigned int bs);
}
