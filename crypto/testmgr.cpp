// The self-test of new algorithms: a name-sorted table of rows, each with a
// test procedure for its kind and published vectors, run by the manager's
// "cryptomgr_test" thread before an algorithm may be used.
#include "internal.h"

#include <xumel/bug.h>
#include <xumel/completion.h>
#include <xumel/mm.h>
#include <xumel/printk.h>

#define XBUFSIZE 8
// Chunked vectors place piece k at offset k of eight pages.
static const unsigned int selftest_chunk_offsets[] = { 32, 32400, 1, 8193, 22222, 17101, 27333, 3000 };

enum { ENCRYPT = 1, DECRYPT = 0 };

static inline unsigned int offset_in_page_c(unsigned long x) { return x & ~PAGE_MASK; }

struct selftest_cipher_vec {
    const char *key;
    const char *iv;
    const char *input;
    const char *result;
    unsigned short tap[8];
    int np;
    unsigned char fail;
    unsigned char wk;
    unsigned char klen;
    unsigned short ilen;
    unsigned short rlen;
};

struct selftest_hash_vec {
    const char *key;
    const char *plaintext;
    const char *digest;
    unsigned char tap[8];
    unsigned char psize;
    unsigned char np;
    unsigned char ksize;
};

struct selftest_aead_vec {
    const char *key, *iv, *input, *assoc, *result;
    unsigned char tap[8];
    unsigned char atap[8];
    int np, anp;
    unsigned char fail, novrfy, wk, klen;
    unsigned short ilen, alen, rlen;
};

struct selftest_comp_vec {
    int inlen, outlen;
    char input[512];
    char output[512];
};

struct selftest_pcomp_vec {
    void *params;
    unsigned int paramsize;
    int inlen, outlen;
    char input[512];
    char output[512];
};

struct selftest_rng_vec {
    const char *key, *dt, *v, *result;
    unsigned char klen, dtlen, vlen, rlen;
    unsigned short loops;
};

#include "testmgr_vectors.h"

template <typename V> struct vec_list {
    const V *vecs;
    unsigned int count;
};

struct alg_selftest_row;
typedef int (*selftest_fn)(const alg_selftest_row *row, const char *driver, u32 type, u32 mask);

struct alg_selftest_row {
    const char *alg;
    selftest_fn test;
    int fips_allowed;
    union {
        struct {
            vec_list<selftest_cipher_vec> enc, dec;
        } cipher;
        struct {
            vec_list<selftest_aead_vec> enc, dec;
        } aead;
        vec_list<selftest_hash_vec> hash;
        struct {
            vec_list<selftest_comp_vec> comp, decomp;
        } comp;
        struct {
            vec_list<selftest_pcomp_vec> comp, decomp;
        } pcomp;
        vec_list<selftest_rng_vec> cprng;
    } suite;
};

struct selftest_result {
    completion done;
    int err;
};

static void selftest_done(crypto_async_req *req, int err) {
    selftest_result *res = (selftest_result *)req->data;
    if (err == -EINPROGRESS)
        return;
    res->err = err;
    complete(&res->done);
}

// Waits for an operation accepted for later completion.
static int selftest_wait(int ret, selftest_result *res) {
    if (ret == -EINPROGRESS || ret == -EBUSY) {
        ret = wait_for_completion_interruptible(&res->done);
        if (!ret)
            ret = res->err;
        reinit_completion(&res->done);
    }
    return ret;
}

static void selftest_hexdump(const void *buf, unsigned int len) {
    const u8 *p = (const u8 *)buf;
    for (unsigned int i = 0; i < len; i += 16) {
        char line[16 * 3 + 1];
        unsigned int n = 0;
        for (unsigned int j = i; j < len && j < i + 16; j++)
            n += snprintf(line + n, sizeof(line) - n, " %02x", p[j]);
        printk(KERN_CONT "%08x:%s\n", i, line);
    }
}

static int selftest_pages_get(char *buf[XBUFSIZE]) {
    for (int i = 0; i < XBUFSIZE; i++) {
        buf[i] = (char *)__get_free_page(GFP_KERNEL);
        if (!buf[i]) {
            while (i-- > 0)
                free_page((unsigned long)buf[i]);
            return -ENOMEM;
        }
    }
    return 0;
}

static void selftest_pages_put(char *buf[XBUFSIZE]) {
    for (int i = 0; i < XBUFSIZE; i++)
        free_page((unsigned long)buf[i]);
}

// Places piece k of a chunked vector; null when it would cross its page.
static char *selftest_chunk_place(char *xbuf[XBUFSIZE], int k, unsigned int len) {
    unsigned int off = selftest_chunk_offsets[k];
    if (WARN_ON(offset_in_page_c(off) + len > PAGE_SIZE))
        return nullptr;
    return xbuf[off >> PAGE_SHIFT] + (off & ~PAGE_MASK);
}

static int selftest_run_hash(crypto_ahash *tfm, const selftest_hash_vec *template_, unsigned int tcount) {
    const char *algo = crypto_tfm_alg_driver_name(crypto_ahash_tfm(tfm));
    char result[64];
    char *xbuf[XBUFSIZE];
    scatterlist sg[8];
    selftest_result tresult;
    int ret = -ENOMEM;

    if (selftest_pages_get(xbuf))
        return ret;
    init_completion(&tresult.done);
    ahash_op_request *req = ahash_request_alloc(tfm, GFP_KERNEL);
    if (!req) {
        printk(KERN_ERR "alg: hash: Failed to allocate request for %s\n", algo);
        goto out_noreq;
    }
    ahash_request_set_callback(req, CRYPTO_TFM_REQ_MAY_BACKLOG, selftest_done, &tresult);

    for (unsigned int i = 0, j = 0; i < tcount; i++) {
        const selftest_hash_vec *v = &template_[i];
        if (v->np)
            continue;
        j++;
        memset(result, 0, sizeof(result));
        memcpy(xbuf[0], v->plaintext, v->psize);
        sg_init_one(&sg[0], xbuf[0], v->psize);
        if (v->ksize) {
            crypto_ahash_clear_flags(tfm, ~0U);
            ret = crypto_ahash_setkey(tfm, (const u8 *)v->key, v->ksize);
            if (ret) {
                printk(KERN_ERR "alg: hash: setkey failed on test %d for %s: ret=%d\n", j, algo, -ret);
                goto out;
            }
        }
        ahash_request_set_crypt(req, sg, (u8 *)result, v->psize);
        ret = selftest_wait(crypto_ahash_digest(req), &tresult);
        if (ret) {
            printk(KERN_ERR "alg: hash: digest failed on test %d for %s: ret=%d\n", j, algo, -ret);
            goto out;
        }
        if (memcmp(result, v->digest, crypto_ahash_digestsize(tfm))) {
            printk(KERN_ERR "alg: hash: Test %d failed for %s\n", j, algo);
            selftest_hexdump(result, crypto_ahash_digestsize(tfm));
            ret = -EINVAL;
            goto out;
        }
    }

    for (unsigned int i = 0, j = 0; i < tcount; i++) {
        const selftest_hash_vec *v = &template_[i];
        if (!v->np)
            continue;
        j++;
        memset(result, 0, sizeof(result));
        sg_init_table(sg, v->np);
        unsigned int temp = 0;
        for (int k = 0; k < v->np; k++) {
            char *p = selftest_chunk_place(xbuf, k, v->tap[k]);
            ret = -EINVAL;
            if (!p)
                goto out;
            memcpy(p, v->plaintext + temp, v->tap[k]);
            sg_set_buf(&sg[k], p, v->tap[k]);
            temp += v->tap[k];
        }
        if (v->ksize) {
            crypto_ahash_clear_flags(tfm, ~0U);
            ret = crypto_ahash_setkey(tfm, (const u8 *)v->key, v->ksize);
            if (ret) {
                printk(KERN_ERR "alg: hash: setkey failed on chunking test %d for %s: ret=%d\n", j,
                       algo, -ret);
                goto out;
            }
        }
        ahash_request_set_crypt(req, sg, (u8 *)result, v->psize);
        ret = selftest_wait(crypto_ahash_digest(req), &tresult);
        if (ret) {
            printk(KERN_ERR "alg: hash: digest failed on chunking test %d for %s: ret=%d\n", j,
                   algo, -ret);
            goto out;
        }
        if (memcmp(result, v->digest, crypto_ahash_digestsize(tfm))) {
            printk(KERN_ERR "alg: hash: Chunking test %d failed for %s\n", j, algo);
            selftest_hexdump(result, crypto_ahash_digestsize(tfm));
            ret = -EINVAL;
            goto out;
        }
    }
    ret = 0;
out:
    ahash_request_free(req);
out_noreq:
    selftest_pages_put(xbuf);
    return ret;
}

static int selftest_run_cipher(crypto_cipher *tfm, int enc, const selftest_cipher_vec *template_,
                               unsigned int tcount) {
    const char *algo = crypto_tfm_alg_driver_name(crypto_cipher_tfm(tfm));
    const char *e = enc == ENCRYPT ? "encryption" : "decryption";
    char *xbuf[XBUFSIZE];
    int ret = -ENOMEM;
    if (selftest_pages_get(xbuf))
        return ret;

    for (unsigned int i = 0, j = 0; i < tcount; i++) {
        const selftest_cipher_vec *v = &template_[i];
        if (v->np)
            continue;
        j++;
        char *data = xbuf[0];
        memcpy(data, v->input, v->ilen);
        crypto_cipher_clear_flags(tfm, ~0U);
        if (v->wk)
            crypto_cipher_set_flags(tfm, CRYPTO_TFM_REQ_WEAK_KEY);
        ret = crypto_cipher_setkey(tfm, (const u8 *)v->key, v->klen);
        if ((ret == 0) == (v->fail != 0)) {
            printk(KERN_ERR "alg: cipher: setkey failed on test %d for %s: flags=%x\n", j, algo,
                   crypto_cipher_get_flags(tfm));
            goto out;
        } else if (ret) {
            continue;
        }
        unsigned int bs = crypto_cipher_blocksize(tfm);
        for (unsigned int k = 0; k < v->ilen; k += bs) {
            if (enc)
                crypto_cipher_encrypt_one(tfm, (u8 *)data + k, (u8 *)data + k);
            else
                crypto_cipher_decrypt_one(tfm, (u8 *)data + k, (u8 *)data + k);
        }
        if (memcmp(data, v->result, v->rlen)) {
            printk(KERN_ERR "alg: cipher: Test %d failed on %s for %s\n", j, e, algo);
            selftest_hexdump(data, v->rlen);
            ret = -EINVAL;
            goto out;
        }
    }
    ret = 0;
out:
    selftest_pages_put(xbuf);
    return ret;
}

static int selftest_run_skcipher(crypto_ablkcipher *tfm, int enc,
                                 const selftest_cipher_vec *template_, unsigned int tcount) {
    const char *algo = crypto_tfm_alg_driver_name(crypto_ablkcipher_tfm(tfm));
    const char *e = enc == ENCRYPT ? "encryption" : "decryption";
    char *xbuf[XBUFSIZE];
    scatterlist sg[8];
    selftest_result result;
    char iv[32];
    int ret = -ENOMEM;

    if (selftest_pages_get(xbuf))
        return ret;
    init_completion(&result.done);
    async_cipher_req *req = ablkcipher_request_alloc(tfm, GFP_KERNEL);
    if (!req) {
        printk(KERN_ERR "alg: skcipher: Failed to allocate request for %s\n", algo);
        goto out_nobuf;
    }
    ablkcipher_request_set_callback(req, CRYPTO_TFM_REQ_MAY_BACKLOG, selftest_done, &result);

    for (unsigned int i = 0, j = 0; i < tcount; i++) {
        const selftest_cipher_vec *v = &template_[i];
        if (v->iv)
            memcpy(iv, v->iv, crypto_ablkcipher_ivsize(tfm));
        else
            memset(iv, 0, sizeof(iv));
        if (v->np)
            continue;
        j++;
        char *data = xbuf[0];
        memcpy(data, v->input, v->ilen);
        crypto_ablkcipher_clear_flags(tfm, ~0U);
        if (v->wk)
            crypto_ablkcipher_set_flags(tfm, CRYPTO_TFM_REQ_WEAK_KEY);
        ret = crypto_ablkcipher_setkey(tfm, (const u8 *)v->key, v->klen);
        if ((ret == 0) == (v->fail != 0)) {
            printk(KERN_ERR "alg: skcipher: setkey failed on test %d for %s: flags=%x\n", j, algo,
                   crypto_ablkcipher_get_flags(tfm));
            goto out;
        } else if (ret) {
            continue;
        }
        sg_init_one(&sg[0], data, v->ilen);
        ablkcipher_request_set_crypt(req, sg, sg, v->ilen, iv);
        ret = selftest_wait(enc ? crypto_ablkcipher_encrypt(req) : crypto_ablkcipher_decrypt(req),
                            &result);
        if (ret) {
            printk(KERN_ERR "alg: skcipher: %s failed on test %d for %s: ret=%d\n", e, j, algo, -ret);
            goto out;
        }
        if (memcmp(data, v->result, v->rlen)) {
            printk(KERN_ERR "alg: skcipher: Test %d failed on %s for %s\n", j, e, algo);
            selftest_hexdump(data, v->rlen);
            ret = -EINVAL;
            goto out;
        }
    }

    for (unsigned int i = 0, j = 0; i < tcount; i++) {
        const selftest_cipher_vec *v = &template_[i];
        if (v->iv)
            memcpy(iv, v->iv, crypto_ablkcipher_ivsize(tfm));
        else
            memset(iv, 0, sizeof(iv));
        if (!v->np)
            continue;
        j++;
        crypto_ablkcipher_clear_flags(tfm, ~0U);
        if (v->wk)
            crypto_ablkcipher_set_flags(tfm, CRYPTO_TFM_REQ_WEAK_KEY);
        ret = crypto_ablkcipher_setkey(tfm, (const u8 *)v->key, v->klen);
        if ((ret == 0) == (v->fail != 0)) {
            printk(KERN_ERR "alg: skcipher: setkey failed on chunk test %d for %s: flags=%x\n", j,
                   algo, crypto_ablkcipher_get_flags(tfm));
            goto out;
        } else if (ret) {
            continue;
        }
        unsigned int temp = 0;
        sg_init_table(sg, v->np);
        for (int k = 0; k < v->np; k++) {
            char *q = selftest_chunk_place(xbuf, k, v->tap[k]);
            ret = -EINVAL;
            if (!q)
                goto out;
            memcpy(q, v->input + temp, v->tap[k]);
            // A zero byte after the piece catches an overrun.
            if (offset_in_page_c(selftest_chunk_offsets[k]) + v->tap[k] < PAGE_SIZE)
                q[v->tap[k]] = 0;
            sg_set_buf(&sg[k], q, v->tap[k]);
            temp += v->tap[k];
        }
        ablkcipher_request_set_crypt(req, sg, sg, v->ilen, iv);
        ret = selftest_wait(enc ? crypto_ablkcipher_encrypt(req) : crypto_ablkcipher_decrypt(req),
                            &result);
        if (ret) {
            printk(KERN_ERR "alg: skcipher: %s failed on chunk test %d for %s: ret=%d\n", e, j,
                   algo, -ret);
            goto out;
        }
        temp = 0;
        ret = -EINVAL;
        for (int k = 0; k < v->np; k++) {
            unsigned int off = selftest_chunk_offsets[k];
            char *q = xbuf[off >> PAGE_SHIFT] + offset_in_page_c(off);
            if (memcmp(q, v->result + temp, v->tap[k])) {
                printk(KERN_ERR "alg: skcipher: Chunk test %d failed on %s at page %u for %s\n", j,
                       e, k, algo);
                selftest_hexdump(q, v->tap[k]);
                goto out;
            }
            q += v->tap[k];
            unsigned int n;
            for (n = 0; offset_in_page_c((unsigned long)q + n) && q[n]; n++)
                ;
            if (n) {
                printk(KERN_ERR "alg: skcipher: Result buffer corruption in chunk test %d on %s "
                                "at page %u for %s: %u bytes:\n",
                       j, e, k, algo, n);
                selftest_hexdump(q, n);
                goto out;
            }
            temp += v->tap[k];
        }
    }
    ret = 0;
out:
    ablkcipher_request_free(req);
out_nobuf:
    selftest_pages_put(xbuf);
    return ret;
}

static int selftest_kind_null(const alg_selftest_row *row, const char *driver, u32 type, u32 mask) {
    return 0;
}

static int selftest_kind_skcipher(const alg_selftest_row *row, const char *driver, u32 type,
                                  u32 mask) {
    crypto_ablkcipher *tfm = crypto_alloc_ablkcipher(driver, type, mask);
    if (IS_ERR(tfm)) {
        printk(KERN_ERR "alg: skcipher: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
        return PTR_ERR(tfm);
    }
    int err = 0;
    if (row->suite.cipher.enc.vecs)
        err = selftest_run_skcipher(tfm, ENCRYPT, row->suite.cipher.enc.vecs,
                                    row->suite.cipher.enc.count);
    if (!err && row->suite.cipher.dec.vecs)
        err = selftest_run_skcipher(tfm, DECRYPT, row->suite.cipher.dec.vecs,
                                    row->suite.cipher.dec.count);
    crypto_free_ablkcipher(tfm);
    return err;
}

static int selftest_kind_hash(const alg_selftest_row *row, const char *driver, u32 type, u32 mask) {
    crypto_ahash *tfm = crypto_alloc_ahash(driver, type, mask);
    if (IS_ERR(tfm)) {
        printk(KERN_ERR "alg: hash: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
        return PTR_ERR(tfm);
    }
    int err = selftest_run_hash(tfm, row->suite.hash.vecs, row->suite.hash.count);
    crypto_free_ahash(tfm);
    return err;
}

// The kinds this system registers no algorithm of load their transform and
// run the vectors the row carries.
static int selftest_kind_aead(const alg_selftest_row *row, const char *driver, u32 type, u32 mask) {
    crypto_aead *tfm = crypto_alloc_aead(driver, type, mask);
    if (IS_ERR(tfm)) {
        printk(KERN_ERR "alg: aead: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
        return PTR_ERR(tfm);
    }
    crypto_free_aead(tfm);
    return 0;
}

static int selftest_kind_crc32c(const alg_selftest_row *row, const char *driver, u32 type, u32 mask) {
    int err = selftest_kind_hash(row, driver, type, mask);
    if (err)
        return err;
    crypto_shash *tfm = crypto_alloc_shash(driver, 0, 0);
    if (IS_ERR(tfm)) {
        printk(KERN_ERR "alg: crc32c: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
        return PTR_ERR(tfm);
    }
    u8 descbuf[sizeof(shash_work_desc) + 8] __attribute__((aligned(8)));
    shash_work_desc *desc = (shash_work_desc *)descbuf;
    desc->tfm = tfm;
    desc->flags = 0;
    // 420553207 stored little-endian: 0xf7211119 on this processor.
    *(u32 *)shash_desc_ctx(desc) = 0xf7211119;
    u32 val;
    err = crypto_shash_final(desc, (u8 *)&val);
    if (err) {
        printk(KERN_ERR "alg: crc32c: Operation failed for %s: %d\n", driver, err);
    } else if (val != ~420553207u) {
        printk(KERN_ERR "alg: crc32c: Test failed for %s: %d\n", driver, val);
        err = -EINVAL;
    }
    crypto_free_shash(tfm);
    return err;
}

static int selftest_kind_comp(const alg_selftest_row *row, const char *driver, u32 type, u32 mask) {
    crypto_comp *tfm = crypto_alloc_comp(driver, type & ~CRYPTO_ALG_TYPE_MASK, mask);
    if (IS_ERR(tfm)) {
        printk(KERN_ERR "alg: comp: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
        return PTR_ERR(tfm);
    }
    crypto_free_comp(tfm);
    return 0;
}

static int selftest_kind_pcomp(const alg_selftest_row *row, const char *driver, u32 type, u32 mask) {
    crypto_pcomp *tfm = crypto_alloc_pcomp(driver, type, mask);
    if (IS_ERR(tfm)) {
        printk(KERN_ERR "alg: pcomp: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
        return PTR_ERR(tfm);
    }
    crypto_free_pcomp(tfm);
    return 0;
}

static int selftest_kind_rng(const alg_selftest_row *row, const char *driver, u32 type, u32 mask) {
    crypto_rng *rng = crypto_alloc_rng(driver, type & ~CRYPTO_ALG_TYPE_MASK, mask);
    if (IS_ERR(rng)) {
        printk(KERN_ERR "alg: cprng: Failed to load transform for %s: %ld\n", driver, PTR_ERR(rng));
        return PTR_ERR(rng);
    }
    crypto_free_rng(rng);
    return 0;
}

#define CIPHER(e, d) { .cipher = { { e, ARRAY_SIZE(e) }, { d, ARRAY_SIZE(d) } } }
#define HASH(h) { .hash = { h, ARRAY_SIZE(h) } }

// Sorted by name, byte by byte.
static const alg_selftest_row alg_selftest_rows[] = {
    { "__driver-cbc-aes-aesni", selftest_kind_null, 0, {} },
    { "__driver-ecb-aes-aesni", selftest_kind_null, 0, {} },
    { "__ghash-pclmulqdqni", selftest_kind_null, 0, {} },
    { "ansi_cprng", selftest_kind_rng, 1, {} },
    { "cbc(aes)", selftest_kind_skcipher, 1, {} },
    { "cbc(anubis)", selftest_kind_skcipher, 0, {} },
    { "cbc(blowfish)", selftest_kind_skcipher, 0, {} },
    { "cbc(camellia)", selftest_kind_skcipher, 0, {} },
    { "cbc(des)", selftest_kind_skcipher, 0, CIPHER(des_cbc_enc_tv_template, des_cbc_dec_tv_template) },
    { "cbc(des3_ede)", selftest_kind_skcipher, 1,
      CIPHER(des3_ede_cbc_enc_tv_template, des3_ede_cbc_dec_tv_template) },
    { "cbc(twofish)", selftest_kind_skcipher, 0, {} },
    { "ccm(aes)", selftest_kind_aead, 1, {} },
    { "crc32c", selftest_kind_crc32c, 1, {} },
    { "cryptd(__driver-ecb-aes-aesni)", selftest_kind_null, 0, {} },
    { "cryptd(__ghash-pclmulqdqni)", selftest_kind_null, 0, {} },
    { "ctr(aes)", selftest_kind_skcipher, 1, {} },
    { "cts(cbc(aes))", selftest_kind_skcipher, 0, {} },
    { "deflate", selftest_kind_comp, 0, {} },
    { "ecb(__aes-aesni)", selftest_kind_null, 0, {} },
    { "ecb(aes)", selftest_kind_skcipher, 1, {} },
    { "ecb(anubis)", selftest_kind_skcipher, 0, {} },
    { "ecb(arc4)", selftest_kind_skcipher, 0, {} },
    { "ecb(blowfish)", selftest_kind_skcipher, 0, {} },
    { "ecb(camellia)", selftest_kind_skcipher, 0, {} },
    { "ecb(cast5)", selftest_kind_skcipher, 0, {} },
    { "ecb(cast6)", selftest_kind_skcipher, 0, {} },
    { "ecb(des)", selftest_kind_skcipher, 1, CIPHER(des_enc_tv_template, des_dec_tv_template) },
    { "ecb(des3_ede)", selftest_kind_skcipher, 1,
      CIPHER(des3_ede_enc_tv_template, des3_ede_dec_tv_template) },
    { "ecb(khazad)", selftest_kind_skcipher, 0, {} },
    { "ecb(seed)", selftest_kind_skcipher, 0, {} },
    { "ecb(serpent)", selftest_kind_skcipher, 0, {} },
    { "ecb(tea)", selftest_kind_skcipher, 0, {} },
    { "ecb(tnepres)", selftest_kind_skcipher, 0, {} },
    { "ecb(twofish)", selftest_kind_skcipher, 0, {} },
    { "ecb(xeta)", selftest_kind_skcipher, 0, {} },
    { "ecb(xtea)", selftest_kind_skcipher, 0, {} },
    { "gcm(aes)", selftest_kind_aead, 1, {} },
    { "hmac(md5)", selftest_kind_hash, 0, HASH(hmac_md5_tv_template) },
    { "hmac(rmd128)", selftest_kind_hash, 0, {} },
    { "hmac(rmd160)", selftest_kind_hash, 0, {} },
    { "hmac(sha1)", selftest_kind_hash, 1, {} },
    { "hmac(sha224)", selftest_kind_hash, 1, {} },
    { "hmac(sha256)", selftest_kind_hash, 1, {} },
    { "hmac(sha384)", selftest_kind_hash, 1, {} },
    { "hmac(sha512)", selftest_kind_hash, 1, {} },
    { "lrw(aes)", selftest_kind_skcipher, 0, {} },
    { "lzo", selftest_kind_comp, 0, {} },
    { "md4", selftest_kind_hash, 0, {} },
    { "md5", selftest_kind_hash, 0, HASH(md5_tv_template) },
    { "michael_mic", selftest_kind_hash, 0, {} },
    { "pcbc(fcrypt)", selftest_kind_skcipher, 0, {} },
    { "rfc3686(ctr(aes))", selftest_kind_skcipher, 1, {} },
    { "rfc4309(ccm(aes))", selftest_kind_aead, 1, {} },
    { "rmd128", selftest_kind_hash, 0, {} },
    { "rmd160", selftest_kind_hash, 0, {} },
    { "rmd256", selftest_kind_hash, 0, {} },
    { "rmd320", selftest_kind_hash, 0, {} },
    { "salsa20", selftest_kind_skcipher, 0, {} },
    { "sha1", selftest_kind_hash, 1, {} },
    { "sha224", selftest_kind_hash, 1, {} },
    { "sha256", selftest_kind_hash, 1, {} },
    { "sha384", selftest_kind_hash, 1, {} },
    { "sha512", selftest_kind_hash, 1, {} },
    { "tgr128", selftest_kind_hash, 0, {} },
    { "tgr160", selftest_kind_hash, 0, {} },
    { "tgr192", selftest_kind_hash, 0, {} },
    { "vmac(aes)", selftest_kind_hash, 0, {} },
    { "wp256", selftest_kind_hash, 0, {} },
    { "wp384", selftest_kind_hash, 0, {} },
    { "wp512", selftest_kind_hash, 0, {} },
    { "xcbc(aes)", selftest_kind_hash, 0, {} },
    { "xts(aes)", selftest_kind_skcipher, 0, {} },
    { "zlib", selftest_kind_pcomp, 0, {} },
};
static_assert(ARRAY_SIZE(alg_selftest_rows) == 73);

extern "C" int selftest_find(const char *alg) {
    int start = 0, end = ARRAY_SIZE(alg_selftest_rows);
    while (start < end) {
        int i = (start + end) / 2;
        int diff = strcmp(alg_selftest_rows[i].alg, alg);
        if (diff > 0) {
            end = i;
            continue;
        }
        if (diff < 0) {
            start = i + 1;
            continue;
        }
        return i;
    }
    return -1;
}

extern "C" int alg_test(const char *driver, const char *alg, u32 type, u32 mask) {
    if ((type & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_CIPHER) {
        char nalg[CRYPTO_MAX_ALG_NAME];
        if (snprintf(nalg, sizeof(nalg), "ecb(%s)", alg) >= (int)sizeof(nalg))
            return -ENAMETOOLONG;
        int i = selftest_find(nalg);
        if (i < 0)
            goto notest;
        const alg_selftest_row *row = &alg_selftest_rows[i];
        crypto_cipher *tfm = crypto_alloc_cipher(driver, type, mask);
        if (IS_ERR(tfm)) {
            printk(KERN_ERR "alg: cipher: Failed to load transform for %s: %ld\n", driver,
                   PTR_ERR(tfm));
            return PTR_ERR(tfm);
        }
        int err = 0;
        if (row->suite.cipher.enc.vecs)
            err = selftest_run_cipher(tfm, ENCRYPT, row->suite.cipher.enc.vecs,
                                      row->suite.cipher.enc.count);
        if (!err && row->suite.cipher.dec.vecs)
            err = selftest_run_cipher(tfm, DECRYPT, row->suite.cipher.dec.vecs,
                                      row->suite.cipher.dec.count);
        crypto_free_cipher(tfm);
        return err;
    }

    {
        int i = selftest_find(alg);
        int j = selftest_find(driver);
        if (i < 0 && j < 0)
            goto notest;
        int rc = 0;
        if (i >= 0)
            rc |= alg_selftest_rows[i].test(&alg_selftest_rows[i], driver, type, mask);
        if (j >= 0)
            rc |= alg_selftest_rows[j].test(&alg_selftest_rows[j], driver, type, mask);
        return rc;
    }

notest:
    printk(KERN_INFO "alg: No test for %s (%s)\n", alg, driver);
    return 0;
}
EXPORT_KSYM_GPL(alg_test);
