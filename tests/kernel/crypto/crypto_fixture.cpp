// Helpers of the cryptographic suites (crypto_fixture.h).
#include "crypto_fixture.h"

#include <xumel/bug.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/string.h>

extern "C" void xt_md5(const void *data, unsigned int len, u8 *out) {
    // The handle is made on the first call and kept for good, so later calls only hash. The
    // function returns nothing, so a failed allocation stops the kernel here instead of leaving
    // out unwritten.
    static crypto_shash *md5;
    if (!md5) {
        md5 = crypto_alloc_shash("md5", 0, 0);
        BUG_ON(IS_ERR(md5));
    }
    xt_hash_desc d;
    crypto_shash_digest(d.get(md5), (const u8 *)data, len, out);
}

// Takes two digits per byte, the high one first, and only lower-case letters: "5a" gives 5 * 16 +
// 10 = 90. hex needs at least 2n digits, as its end is not looked for.
extern "C" bool xt_hex_eq(const u8 *got, const char *hex, unsigned int n) {
    for (unsigned int i = 0; i < n; i++) {
        unsigned int v = 0;
        for (int k = 0; k < 2; k++) {
            char c = hex[2 * i + k];
            v = v * 16 + (c <= '9' ? c - '0' : c - 'a' + 10);
        }
        if (got[i] != v)
            return false;
    }
    return true;
}

static int xt_toy_setkey(crypto_tfm *tfm, const u8 *key, unsigned int keylen) { return 0; }
// XOR with a constant undoes itself, so one function serves as both cia_encrypt and cia_decrypt;
// the key plays no part.
static void xt_toy_crypt(crypto_tfm *tfm, u8 *dst, const u8 *src) {
    for (unsigned int i = 0; i < crypto_tfm_alg_blocksize(tfm); i++)
        dst[i] = src[i] ^ 0x5a;
}

extern "C" void xt_toy_cipher_init(crypto_alg *alg, const char *name, const char *driver, int prio,
                                   unsigned int bs) {
    memset(alg, 0, sizeof(*alg));
    alg->cra_flags = CRYPTO_ALG_TYPE_CIPHER;
    alg->cra_blocksize = bs;
    alg->cra_priority = prio;
    strlcpy(alg->cra_name, name, sizeof(alg->cra_name));
    strlcpy(alg->cra_driver_name, driver, sizeof(alg->cra_driver_name));
    alg->cra_u.cipher.cia_min_keysize = 1;
    alg->cra_u.cipher.cia_max_keysize = 8;
    alg->cra_u.cipher.cia_setkey = xt_toy_setkey;
    alg->cra_u.cipher.cia_encrypt = xt_toy_crypt;
    alg->cra_u.cipher.cia_decrypt = xt_toy_crypt;
}

extern "C" crypto_blkcipher *xt_cbc_des(void) {
    static const u8 key[8] = { 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef };
    crypto_blkcipher *b = crypto_alloc_blkcipher("cbc(des)", 0, 0);
    // A failed setkey releases the handle before returning -EINVAL; a failed allocation falls
    // through with its own error pointer.
    if (!IS_ERR(b) && crypto_blkcipher_setkey(b, key, 8)) {
        crypto_free_blkcipher(b);
        return (crypto_blkcipher *)ERR_PTR(-EINVAL);
    }
    return b;
}
