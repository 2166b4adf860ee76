// Single-block ciphers: the key-length check, and keys and blocks that the
// algorithm's alignment mask refuses bounced through aligned copies.
#include "crypto_internal.h"

#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/kernel.h>

// Fills in the operation slots of a transform for single-block ciphers and for compressors. The
// two bind functions choose what later calls reach. Keys pass a length check and, if misaligned,
// an aligned copy; blocks go straight to the algorithm or through a wrapper that tests both
// addresses; compression calls are passed on unchanged. The algorithm's description is only read
// here, while result flags are kept in the transform.
static int cipher_set_key(crypto_tfm *tfm, const u8 *key, unsigned int keylen) {
    cipher_alg *cia = &tfm->__crt_alg->cra_u.cipher;
    unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);

    // Result bits left by an earlier call are dropped first, so a bad-length flag seen afterwards
    // belongs to this key.
    tfm->crt_flags &= ~CRYPTO_TFM_RES_MASK;
    if (keylen < cia->cia_min_keysize || keylen > cia->cia_max_keysize) {
        tfm->crt_flags |= CRYPTO_TFM_RES_BAD_KEY_LEN;
        return -EINVAL;
    }
    return crypto_setkey_aligned(tfm, alignmask, cia->cia_setkey, key, keylen, GFP_ATOMIC);
}

static inline void cipher_crypt_unaligned(void (*fn)(crypto_tfm *, u8 *, const u8 *),
                                          crypto_tfm *tfm, u8 *dst, const u8 *src) {
    unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
    unsigned int size = crypto_tfm_alg_blocksize(tfm);
    u8 buffer[128] __attribute__((aligned(8)));
    // Rounding up can skip as many as alignmask bytes, and the block must still fit behind them: a
    // 16-byte block with a mask of 15 needs 31 of the 128.
    BUG_ON(size + alignmask > sizeof(buffer));
    u8 *tmp = (u8 *)ALIGN((unsigned long)buffer, alignmask + 1);
    memcpy(tmp, src, size);
    // Input and output are one buffer here, so a cipher with a non-zero mask has to work in place.
    fn(tfm, tmp, tmp);
    memcpy(dst, tmp, size);
}

static void cipher_encrypt_unaligned(crypto_tfm *tfm, u8 *dst, const u8 *src) {
    unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
    cipher_alg *cipher = &tfm->__crt_alg->cra_u.cipher;
    // A low bit set in either address survives the OR, so one test covers both.
    if (unlikely(((unsigned long)dst | (unsigned long)src) & alignmask)) {
        cipher_crypt_unaligned(cipher->cia_encrypt, tfm, dst, src);
        return;
    }
    cipher->cia_encrypt(tfm, dst, src);
}

static void cipher_decrypt_unaligned(crypto_tfm *tfm, u8 *dst, const u8 *src) {
    unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
    cipher_alg *cipher = &tfm->__crt_alg->cra_u.cipher;
    if (unlikely(((unsigned long)dst | (unsigned long)src) & alignmask)) {
        cipher_crypt_unaligned(cipher->cia_decrypt, tfm, dst, src);
        return;
    }
    cipher->cia_decrypt(tfm, dst, src);
}

extern "C" int crypto_cipher_bind(crypto_tfm *tfm) {
    cipher_tfm *ops = &tfm->crt_u.cipher;
    cipher_alg *cipher = &tfm->__crt_alg->cra_u.cipher;
    ops->cit_setkey = cipher_set_key;
    // With a zero mask no address can fail the test, so the slot calls the algorithm directly.
    ops->cit_encrypt_one = crypto_tfm_alg_alignmask(tfm) ? cipher_encrypt_unaligned : cipher->cia_encrypt;
    ops->cit_decrypt_one = crypto_tfm_alg_alignmask(tfm) ? cipher_decrypt_unaligned : cipher->cia_decrypt;
    return 0;
}

static int crypto_compress(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
                           unsigned int *dlen) {
    return tfm->__crt_alg->cra_u.compress.coa_compress(tfm, src, slen, dst, dlen);
}

static int crypto_decompress(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
                             unsigned int *dlen) {
    return tfm->__crt_alg->cra_u.compress.coa_decompress(tfm, src, slen, dst, dlen);
}

extern "C" int crypto_compress_bind(crypto_tfm *tfm) {
    compress_tfm *ops = &tfm->crt_u.compress;
    ops->cot_compress = crypto_compress;
    ops->cot_decompress = crypto_decompress;
    return 0;
}
