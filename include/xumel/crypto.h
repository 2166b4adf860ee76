// The cryptographic API as its users see it (crypto/): algorithm records,
// transform handles, the kinds' handles and the operations on them.
// Hashes are in <xumel/crypto_hash.h>, what implementations and templates
// use in <xumel/crypto_algapi.h>.
#pragma once

#include <xumel/atomic.h>
#include <xumel/err.h>
#include <xumel/list.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/types.h>

// Type codes (flag bits 0-3).
enum : u32 {
    CRYPTO_ALG_TYPE_MASK = 0x0000000f,
    CRYPTO_ALG_TYPE_CIPHER = 0x00000001,
    CRYPTO_ALG_TYPE_COMPRESS = 0x00000002,
    CRYPTO_ALG_TYPE_AEAD = 0x00000003,
    CRYPTO_ALG_TYPE_BLKCIPHER = 0x00000004,
    CRYPTO_ALG_TYPE_ABLKCIPHER = 0x00000005,
    CRYPTO_ALG_TYPE_GIVCIPHER = 0x00000006,
    CRYPTO_ALG_TYPE_DIGEST = 0x00000008,
    CRYPTO_ALG_TYPE_HASH = 0x00000008,
    CRYPTO_ALG_TYPE_SHASH = 0x00000009,
    CRYPTO_ALG_TYPE_AHASH = 0x0000000a,
    CRYPTO_ALG_TYPE_RNG = 0x0000000c,
    CRYPTO_ALG_TYPE_PCOMPRESS = 0x0000000f,

    CRYPTO_ALG_TYPE_HASH_MASK = 0x0000000e,
    CRYPTO_ALG_TYPE_AHASH_MASK = 0x0000000c,
    CRYPTO_ALG_TYPE_BLKCIPHER_MASK = 0x0000000c,

    CRYPTO_ALG_LARVAL = 0x00000010,
    CRYPTO_ALG_DEAD = 0x00000020,
    CRYPTO_ALG_DYING = 0x00000040,
    CRYPTO_ALG_ASYNC = 0x00000080,
    CRYPTO_ALG_NEED_FALLBACK = 0x00000100,
    CRYPTO_ALG_GENIV = 0x00000200,
    CRYPTO_ALG_TESTED = 0x00000400,
};

// Transform flags: request bits set by the user, result bits by the algorithm.
enum : u32 {
    CRYPTO_TFM_REQ_MASK = 0x000fff00,
    CRYPTO_TFM_RES_MASK = 0xfff00000,
    CRYPTO_TFM_REQ_WEAK_KEY = 0x00000100,
    CRYPTO_TFM_REQ_MAY_SLEEP = 0x00000200,
    CRYPTO_TFM_REQ_MAY_BACKLOG = 0x00000400,
    CRYPTO_TFM_RES_WEAK_KEY = 0x00100000,
    CRYPTO_TFM_RES_BAD_KEY_LEN = 0x00200000,
    CRYPTO_TFM_RES_BAD_KEY_SCHED = 0x00400000,
    CRYPTO_TFM_RES_BAD_BLOCK_LEN = 0x00800000,
    CRYPTO_TFM_RES_BAD_FLAGS = 0x01000000,
};

#define CRYPTO_MAX_ALG_NAME 64
// Bytes of the alignment every transform context starts with.
#define CRYPTO_MINALIGN 8
#define CRYPTO_MINALIGN_ATTR __attribute__((aligned(CRYPTO_MINALIGN)))
#define CRYPTO_MAX_BLOCKSIZE 512

struct crypto_tfm;
struct crypto_alg;
struct crypto_type_table;
struct crypto_ablkcipher;
struct crypto_aead;
struct crypto_blkcipher;
struct crypto_async_req;
struct async_cipher_req;
struct giv_cipher_req;
struct aead_request;
struct aead_giv_req;
struct blkcipher_call;
struct scatterlist;
struct module;

typedef void (*crypto_completion_t)(crypto_async_req *req, int err);

// The common head of every asynchronous request.
struct crypto_async_req {
    list_head list;
    crypto_completion_t complete;
    void *data;
    crypto_tfm *tfm;
    u32 flags;
};

// A block-cipher request; the handle's request context follows.
struct async_cipher_req {
    crypto_async_req base;
    unsigned int nbytes;
    void *info;
    scatterlist *src;
    scatterlist *dst;
    void *__ctx[] CRYPTO_MINALIGN_ATTR;
};

// An IV-generating block-cipher request.
struct giv_cipher_req {
    u64 seq;
    u8 *giv;
    async_cipher_req creq;
};

struct aead_request {
    crypto_async_req base;
    unsigned int assoclen;
    unsigned int cryptlen;
    u8 *iv;
    scatterlist *assoc;
    scatterlist *src;
    scatterlist *dst;
    void *__ctx[] CRYPTO_MINALIGN_ATTR;
};

struct aead_giv_req {
    u64 seq;
    u8 *giv;
    aead_request areq;
};

// The argument of a synchronous block cipher: info is the IV, left on
// return as the IV of a following call.
struct blkcipher_call {
    crypto_blkcipher *tfm;
    void *info;
    u32 flags;
};

// Per-kind operations inside crypto_alg.
struct ablkcipher_alg {
    int (*setkey)(crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen);
    int (*encrypt)(async_cipher_req *req);
    int (*decrypt)(async_cipher_req *req);
    int (*givencrypt)(giv_cipher_req *req);
    int (*givdecrypt)(giv_cipher_req *req);
    const char *geniv;
    unsigned int min_keysize;
    unsigned int max_keysize;
    unsigned int ivsize;
};

struct aead_alg {
    int (*setkey)(crypto_aead *tfm, const u8 *key, unsigned int keylen);
    int (*setauthsize)(crypto_aead *tfm, unsigned int authsize);
    int (*encrypt)(aead_request *req);
    int (*decrypt)(aead_request *req);
    int (*givencrypt)(aead_giv_req *req);
    int (*givdecrypt)(aead_giv_req *req);
    const char *geniv;
    unsigned int ivsize;
    unsigned int maxauthsize;
};

struct blkcipher_alg {
    int (*setkey)(crypto_tfm *tfm, const u8 *key, unsigned int keylen);
    int (*encrypt)(blkcipher_call *call, scatterlist *dst, scatterlist *src, unsigned int nbytes);
    int (*decrypt)(blkcipher_call *call, scatterlist *dst, scatterlist *src, unsigned int nbytes);
    const char *geniv;
    unsigned int min_keysize;
    unsigned int max_keysize;
    unsigned int ivsize;
};

struct cipher_alg {
    unsigned int cia_min_keysize;
    unsigned int cia_max_keysize;
    int (*cia_setkey)(crypto_tfm *tfm, const u8 *key, unsigned int keylen);
    void (*cia_encrypt)(crypto_tfm *tfm, u8 *dst, const u8 *src);
    void (*cia_decrypt)(crypto_tfm *tfm, u8 *dst, const u8 *src);
};

// The legacy digest record: its first field is the digest size.
struct digest_alg {
    unsigned int dia_digestsize;
};

struct compress_alg {
    int (*coa_compress)(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
                        unsigned int *dlen);
    int (*coa_decompress)(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
                          unsigned int *dlen);
};

struct crypto_rng;
struct rng_alg {
    int (*rng_make_random)(crypto_rng *tfm, u8 *rdata, unsigned int dlen);
    int (*rng_reset)(crypto_rng *tfm, u8 *seed, unsigned int slen);
    unsigned int seedsize;
};

// One registered algorithm, or a larval.
struct crypto_alg {
    list_head cra_list;
    list_head cra_users;
    u32 cra_flags;
    unsigned int cra_blocksize;
    unsigned int cra_ctxsize;
    unsigned int cra_alignmask;
    int cra_priority;
    atomic_t cra_refcnt;
    char cra_name[CRYPTO_MAX_ALG_NAME];
    char cra_driver_name[CRYPTO_MAX_ALG_NAME];
    const crypto_type_table *cra_type;
    union {
        ablkcipher_alg ablkcipher;
        aead_alg aead;
        blkcipher_alg blkcipher;
        cipher_alg cipher;
        digest_alg digest;
        compress_alg compress;
        rng_alg rng;
        unsigned long words[9];
    } cra_u;
    int (*cra_init)(crypto_tfm *tfm);
    void (*cra_exit)(crypto_tfm *tfm);
    void (*cra_destroy)(crypto_alg *alg);
    module *cra_module;
};
static_assert(sizeof(((crypto_alg *)nullptr)->cra_u) == 9 * sizeof(long));

// Per-kind operation slots of a transform.
struct ablkcipher_tfm {
    int (*setkey)(crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen);
    int (*encrypt)(async_cipher_req *req);
    int (*decrypt)(async_cipher_req *req);
    int (*givencrypt)(giv_cipher_req *req);
    int (*givdecrypt)(giv_cipher_req *req);
    crypto_ablkcipher *base;
    unsigned int ivsize;
    unsigned int reqsize;
};

struct aead_tfm {
    int (*setkey)(crypto_aead *tfm, const u8 *key, unsigned int keylen);
    int (*encrypt)(aead_request *req);
    int (*decrypt)(aead_request *req);
    int (*givencrypt)(aead_giv_req *req);
    int (*givdecrypt)(aead_giv_req *req);
    crypto_aead *base;
    unsigned int ivsize;
    unsigned int authsize;
    unsigned int reqsize;
};

struct blkcipher_tfm {
    void *iv;
    int (*setkey)(crypto_tfm *tfm, const u8 *key, unsigned int keylen);
    int (*encrypt)(blkcipher_call *call, scatterlist *dst, scatterlist *src, unsigned int nbytes);
    int (*decrypt)(blkcipher_call *call, scatterlist *dst, scatterlist *src, unsigned int nbytes);
};

struct cipher_tfm {
    int (*cit_setkey)(crypto_tfm *tfm, const u8 *key, unsigned int keylen);
    void (*cit_encrypt_one)(crypto_tfm *tfm, u8 *dst, const u8 *src);
    void (*cit_decrypt_one)(crypto_tfm *tfm, u8 *dst, const u8 *src);
};

struct legacy_hash_desc;
struct legacy_hash_tfm {
    int (*init)(legacy_hash_desc *desc);
    int (*update)(legacy_hash_desc *desc, scatterlist *sg, unsigned int nbytes);
    int (*final)(legacy_hash_desc *desc, u8 *out);
    int (*digest)(legacy_hash_desc *desc, scatterlist *sg, unsigned int nbytes, u8 *out);
    int (*setkey)(crypto_tfm *tfm, const u8 *key, unsigned int keylen);
    unsigned int digestsize;
};

struct compress_tfm {
    int (*cot_compress)(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
                        unsigned int *dlen);
    int (*cot_decompress)(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
                          unsigned int *dlen);
};

struct rng_tfm {
    int (*rng_gen_random)(crypto_rng *tfm, u8 *rdata, unsigned int dlen);
    int (*rng_reset)(crypto_rng *tfm, u8 *seed, unsigned int slen);
};

// A transform handle: one user's binding to an algorithm; the private
// context follows, 8-byte aligned.
struct crypto_tfm {
    u32 crt_flags;
    union {
        ablkcipher_tfm ablkcipher;
        aead_tfm aead;
        blkcipher_tfm blkcipher;
        cipher_tfm cipher;
        legacy_hash_tfm hash;
        compress_tfm compress;
        rng_tfm rng;
        unsigned long words[9];
    } crt_u;
    void (*exit)(crypto_tfm *tfm);
    crypto_alg *__crt_alg;
    void *__crt_ctx[] CRYPTO_MINALIGN_ATTR;
};
static_assert(sizeof(((crypto_tfm *)nullptr)->crt_u) == 9 * sizeof(long));

// Typed handles of the kinds whose frontend is the transform itself.
struct crypto_ablkcipher { crypto_tfm base; };
struct crypto_aead { crypto_tfm base; };
struct crypto_blkcipher { crypto_tfm base; };
struct crypto_cipher { crypto_tfm base; };
struct crypto_comp { crypto_tfm base; };
struct crypto_rng { crypto_tfm base; };
struct crypto_hash { crypto_tfm base; };
struct crypto_pcomp { crypto_tfm base; };

// A legacy hash operation's descriptor.
struct legacy_hash_desc {
    crypto_hash *tfm;
    u32 flags;
};

extern "C" {
// Registry (crypto/api.cpp, crypto/algapi.cpp).
[[nodiscard]] int crypto_register_alg(crypto_alg *alg);
int crypto_unregister_alg(crypto_alg *alg);
int crypto_has_alg(const char *name, u32 type, u32 mask);
crypto_tfm *crypto_alloc_base(const char *alg_name, u32 type, u32 mask);
void crypto_destroy_tfm(void *mem, crypto_tfm *tfm);

// Kinds (crypto/cipher.cpp, blkcipher.cpp, ablkcipher.cpp, aead.cpp, rng.cpp).
crypto_ablkcipher *crypto_alloc_ablkcipher(const char *alg_name, u32 type, u32 mask);
crypto_aead *crypto_alloc_aead(const char *alg_name, u32 type, u32 mask);
int crypto_aead_setauthsize(crypto_aead *tfm, unsigned int authsize);
crypto_rng *crypto_alloc_rng(const char *alg_name, u32 type, u32 mask);
// The default random generator shared by the IV generators.
extern crypto_rng *crypto_default_rng;
int crypto_get_default_rng(void);
void crypto_put_default_rng(void);
}

static inline void crypto_free_tfm(crypto_tfm *tfm) { crypto_destroy_tfm(tfm, tfm); }

static inline crypto_alg *crypto_tfm_alg(const crypto_tfm *tfm) { return tfm->__crt_alg; }
static inline const char *crypto_tfm_alg_name(const crypto_tfm *tfm) { return tfm->__crt_alg->cra_name; }
static inline const char *crypto_tfm_alg_driver_name(const crypto_tfm *tfm) {
    return tfm->__crt_alg->cra_driver_name;
}
static inline u32 crypto_tfm_alg_type(const crypto_tfm *tfm) {
    return tfm->__crt_alg->cra_flags & CRYPTO_ALG_TYPE_MASK;
}
static inline unsigned int crypto_tfm_alg_blocksize(const crypto_tfm *tfm) {
    return tfm->__crt_alg->cra_blocksize;
}
static inline unsigned int crypto_tfm_alg_alignmask(const crypto_tfm *tfm) {
    return tfm->__crt_alg->cra_alignmask;
}
static inline u32 crypto_tfm_get_flags(const crypto_tfm *tfm) { return tfm->crt_flags; }
static inline void crypto_tfm_set_flags(crypto_tfm *tfm, u32 flags) { tfm->crt_flags |= flags; }
static inline void crypto_tfm_clear_flags(crypto_tfm *tfm, u32 flags) { tfm->crt_flags &= ~flags; }
static inline void *crypto_tfm_ctx(crypto_tfm *tfm) { return tfm->__crt_ctx; }
static inline unsigned int crypto_tfm_ctx_alignment(void) { return CRYPTO_MINALIGN; }

// Single-block ciphers.
static inline crypto_cipher *crypto_alloc_cipher(const char *name, u32 type, u32 mask) {
    type = (type & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_CIPHER;
    mask |= CRYPTO_ALG_TYPE_MASK;
    return (crypto_cipher *)crypto_alloc_base(name, type, mask);
}
static inline crypto_tfm *crypto_cipher_tfm(crypto_cipher *tfm) { return &tfm->base; }
static inline void crypto_free_cipher(crypto_cipher *tfm) { crypto_free_tfm(&tfm->base); }
static inline unsigned int crypto_cipher_blocksize(crypto_cipher *tfm) {
    return crypto_tfm_alg_blocksize(&tfm->base);
}
static inline u32 crypto_cipher_get_flags(crypto_cipher *tfm) { return tfm->base.crt_flags; }
static inline void crypto_cipher_set_flags(crypto_cipher *tfm, u32 f) { tfm->base.crt_flags |= f; }
static inline void crypto_cipher_clear_flags(crypto_cipher *tfm, u32 f) { tfm->base.crt_flags &= ~f; }
static inline int crypto_cipher_setkey(crypto_cipher *tfm, const u8 *key, unsigned int keylen) {
    return tfm->base.crt_u.cipher.cit_setkey(&tfm->base, key, keylen);
}
static inline void crypto_cipher_encrypt_one(crypto_cipher *tfm, u8 *dst, const u8 *src) {
    tfm->base.crt_u.cipher.cit_encrypt_one(&tfm->base, dst, src);
}
static inline void crypto_cipher_decrypt_one(crypto_cipher *tfm, u8 *dst, const u8 *src) {
    tfm->base.crt_u.cipher.cit_decrypt_one(&tfm->base, dst, src);
}

// Compressors.
static inline crypto_comp *crypto_alloc_comp(const char *name, u32 type, u32 mask) {
    type = (type & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_COMPRESS;
    mask |= CRYPTO_ALG_TYPE_MASK;
    return (crypto_comp *)crypto_alloc_base(name, type, mask);
}
static inline void crypto_free_comp(crypto_comp *tfm) { crypto_free_tfm(&tfm->base); }
static inline int crypto_comp_compress(crypto_comp *tfm, const u8 *src, unsigned int slen, u8 *dst,
                                       unsigned int *dlen) {
    return tfm->base.crt_u.compress.cot_compress(&tfm->base, src, slen, dst, dlen);
}
static inline int crypto_comp_decompress(crypto_comp *tfm, const u8 *src, unsigned int slen,
                                         u8 *dst, unsigned int *dlen) {
    return tfm->base.crt_u.compress.cot_decompress(&tfm->base, src, slen, dst, dlen);
}

// Synchronous block ciphers.
static inline crypto_blkcipher *crypto_alloc_blkcipher(const char *name, u32 type, u32 mask) {
    type &= ~CRYPTO_ALG_TYPE_MASK;
    type |= CRYPTO_ALG_TYPE_BLKCIPHER;
    mask |= CRYPTO_ALG_TYPE_MASK;
    return (crypto_blkcipher *)crypto_alloc_base(name, type, mask);
}
static inline crypto_tfm *crypto_blkcipher_tfm(crypto_blkcipher *tfm) { return &tfm->base; }
static inline crypto_blkcipher *__crypto_blkcipher_cast(crypto_tfm *tfm) {
    return (crypto_blkcipher *)tfm;
}
static inline void crypto_free_blkcipher(crypto_blkcipher *tfm) { crypto_free_tfm(&tfm->base); }
static inline blkcipher_alg *crypto_blkcipher_alg(crypto_blkcipher *tfm) {
    return &tfm->base.__crt_alg->cra_u.blkcipher;
}
static inline unsigned int crypto_blkcipher_ivsize(crypto_blkcipher *tfm) {
    return crypto_blkcipher_alg(tfm)->ivsize;
}
static inline unsigned int crypto_blkcipher_blocksize(crypto_blkcipher *tfm) {
    return crypto_tfm_alg_blocksize(&tfm->base);
}
static inline unsigned int crypto_blkcipher_alignmask(crypto_blkcipher *tfm) {
    return crypto_tfm_alg_alignmask(&tfm->base);
}
static inline u32 crypto_blkcipher_get_flags(crypto_blkcipher *tfm) { return tfm->base.crt_flags; }
static inline void crypto_blkcipher_set_flags(crypto_blkcipher *tfm, u32 f) { tfm->base.crt_flags |= f; }
static inline void crypto_blkcipher_clear_flags(crypto_blkcipher *tfm, u32 f) {
    tfm->base.crt_flags &= ~f;
}
static inline int crypto_blkcipher_setkey(crypto_blkcipher *tfm, const u8 *key, unsigned int keylen) {
    return tfm->base.crt_u.blkcipher.setkey(&tfm->base, key, keylen);
}
static inline int crypto_blkcipher_encrypt_iv(blkcipher_call *call, scatterlist *dst,
                                              scatterlist *src, unsigned int nbytes) {
    return call->tfm->base.crt_u.blkcipher.encrypt(call, dst, src, nbytes);
}
static inline int crypto_blkcipher_decrypt_iv(blkcipher_call *call, scatterlist *dst,
                                              scatterlist *src, unsigned int nbytes) {
    return call->tfm->base.crt_u.blkcipher.decrypt(call, dst, src, nbytes);
}
static inline void crypto_blkcipher_set_iv(crypto_blkcipher *tfm, const u8 *src, unsigned int len) {
    memcpy(tfm->base.crt_u.blkcipher.iv, src, len);
}
static inline void crypto_blkcipher_get_iv(crypto_blkcipher *tfm, u8 *dst, unsigned int len) {
    memcpy(dst, tfm->base.crt_u.blkcipher.iv, len);
}

// Asynchronous block ciphers.
static inline crypto_tfm *crypto_ablkcipher_tfm(crypto_ablkcipher *tfm) { return &tfm->base; }
static inline crypto_ablkcipher *__crypto_ablkcipher_cast(crypto_tfm *tfm) {
    return (crypto_ablkcipher *)tfm;
}
static inline void crypto_free_ablkcipher(crypto_ablkcipher *tfm) { crypto_free_tfm(&tfm->base); }
static inline ablkcipher_tfm *crypto_ablkcipher_crt(crypto_ablkcipher *tfm) {
    return &tfm->base.crt_u.ablkcipher;
}
static inline unsigned int crypto_ablkcipher_ivsize(crypto_ablkcipher *tfm) {
    return crypto_ablkcipher_crt(tfm)->ivsize;
}
static inline unsigned int crypto_ablkcipher_blocksize(crypto_ablkcipher *tfm) {
    return crypto_tfm_alg_blocksize(&tfm->base);
}
static inline unsigned int crypto_ablkcipher_alignmask(crypto_ablkcipher *tfm) {
    return crypto_tfm_alg_alignmask(&tfm->base);
}
static inline unsigned int crypto_ablkcipher_reqsize(crypto_ablkcipher *tfm) {
    return crypto_ablkcipher_crt(tfm)->reqsize;
}
static inline u32 crypto_ablkcipher_get_flags(crypto_ablkcipher *tfm) { return tfm->base.crt_flags; }
static inline void crypto_ablkcipher_set_flags(crypto_ablkcipher *tfm, u32 f) {
    tfm->base.crt_flags |= f;
}
static inline void crypto_ablkcipher_clear_flags(crypto_ablkcipher *tfm, u32 f) {
    tfm->base.crt_flags &= ~f;
}
static inline int crypto_ablkcipher_setkey(crypto_ablkcipher *tfm, const u8 *key,
                                           unsigned int keylen) {
    ablkcipher_tfm *crt = crypto_ablkcipher_crt(tfm);
    return crt->setkey(crt->base, key, keylen);
}
static inline crypto_ablkcipher *crypto_ablkcipher_reqtfm(async_cipher_req *req) {
    return __crypto_ablkcipher_cast(req->base.tfm);
}
static inline int crypto_ablkcipher_encrypt(async_cipher_req *req) {
    return crypto_ablkcipher_crt(crypto_ablkcipher_reqtfm(req))->encrypt(req);
}
static inline int crypto_ablkcipher_decrypt(async_cipher_req *req) {
    return crypto_ablkcipher_crt(crypto_ablkcipher_reqtfm(req))->decrypt(req);
}
static inline unsigned int ablkcipher_request_size(crypto_ablkcipher *tfm) {
    return sizeof(async_cipher_req) + crypto_ablkcipher_reqsize(tfm);
}
// A request works on the base handle: the IV generator's wrapped cipher,
// or the handle itself.
static inline void ablkcipher_request_set_tfm(async_cipher_req *req, crypto_ablkcipher *tfm) {
    req->base.tfm = &crypto_ablkcipher_crt(tfm)->base->base;
}
static inline void *ablkcipher_request_ctx(async_cipher_req *req) { return req->__ctx; }
static inline async_cipher_req *ablkcipher_request_alloc(crypto_ablkcipher *tfm, gfp_t gfp) {
    async_cipher_req *req = (async_cipher_req *)kmalloc(ablkcipher_request_size(tfm), gfp);
    if (likely(req))
        ablkcipher_request_set_tfm(req, tfm);
    return req;
}
static inline void ablkcipher_request_free(async_cipher_req *req) { kzfree(req); }
static inline void ablkcipher_request_set_callback(async_cipher_req *req, u32 flags,
                                                   crypto_completion_t complete, void *data) {
    req->base.complete = complete;
    req->base.data = data;
    req->base.flags = flags;
}
static inline void ablkcipher_request_set_crypt(async_cipher_req *req, scatterlist *src,
                                                scatterlist *dst, unsigned int nbytes, void *iv) {
    req->src = src;
    req->dst = dst;
    req->nbytes = nbytes;
    req->info = iv;
}

// IV-generating block ciphers.
static inline crypto_ablkcipher *skcipher_givcrypt_reqtfm(giv_cipher_req *req) {
    return crypto_ablkcipher_reqtfm(&req->creq);
}
static inline int crypto_skcipher_givencrypt(giv_cipher_req *req) {
    ablkcipher_tfm *crt = crypto_ablkcipher_crt(skcipher_givcrypt_reqtfm(req));
    return crt->givencrypt(req);
}
static inline int crypto_skcipher_givdecrypt(giv_cipher_req *req) {
    ablkcipher_tfm *crt = crypto_ablkcipher_crt(skcipher_givcrypt_reqtfm(req));
    return crt->givdecrypt(req);
}
// The request is the IV generator's own: its tfm is the generator's handle.
static inline void skcipher_givcrypt_set_tfm(giv_cipher_req *req, crypto_ablkcipher *tfm) {
    req->creq.base.tfm = &tfm->base;
}
static inline void skcipher_givcrypt_set_callback(giv_cipher_req *req, u32 flags,
                                                  crypto_completion_t complete, void *data) {
    ablkcipher_request_set_callback(&req->creq, flags, complete, data);
}
static inline void skcipher_givcrypt_set_crypt(giv_cipher_req *req, scatterlist *src,
                                               scatterlist *dst, unsigned int nbytes, void *iv) {
    ablkcipher_request_set_crypt(&req->creq, src, dst, nbytes, iv);
}
static inline void skcipher_givcrypt_set_giv(giv_cipher_req *req, u8 *giv, u64 seq) {
    req->giv = giv;
    req->seq = seq;
}

// AEAD.
static inline crypto_tfm *crypto_aead_tfm(crypto_aead *tfm) { return &tfm->base; }
static inline crypto_aead *__crypto_aead_cast(crypto_tfm *tfm) { return (crypto_aead *)tfm; }
static inline void crypto_free_aead(crypto_aead *tfm) { crypto_free_tfm(&tfm->base); }
static inline aead_tfm *crypto_aead_crt(crypto_aead *tfm) { return &tfm->base.crt_u.aead; }
static inline unsigned int crypto_aead_ivsize(crypto_aead *tfm) { return crypto_aead_crt(tfm)->ivsize; }
static inline unsigned int crypto_aead_authsize(crypto_aead *tfm) {
    return crypto_aead_crt(tfm)->authsize;
}
static inline unsigned int crypto_aead_blocksize(crypto_aead *tfm) {
    return crypto_tfm_alg_blocksize(&tfm->base);
}
static inline unsigned int crypto_aead_reqsize(crypto_aead *tfm) { return crypto_aead_crt(tfm)->reqsize; }
static inline u32 crypto_aead_get_flags(crypto_aead *tfm) { return tfm->base.crt_flags; }
static inline void crypto_aead_clear_flags(crypto_aead *tfm, u32 f) { tfm->base.crt_flags &= ~f; }
static inline void crypto_aead_set_flags(crypto_aead *tfm, u32 f) { tfm->base.crt_flags |= f; }
static inline int crypto_aead_setkey(crypto_aead *tfm, const u8 *key, unsigned int keylen) {
    aead_tfm *crt = crypto_aead_crt(tfm);
    return crt->setkey(crt->base, key, keylen);
}
static inline crypto_aead *crypto_aead_reqtfm(aead_request *req) { return __crypto_aead_cast(req->base.tfm); }
static inline int crypto_aead_encrypt(aead_request *req) {
    return crypto_aead_crt(crypto_aead_reqtfm(req))->encrypt(req);
}
static inline int crypto_aead_decrypt(aead_request *req) {
    return crypto_aead_crt(crypto_aead_reqtfm(req))->decrypt(req);
}
static inline void aead_request_set_tfm(aead_request *req, crypto_aead *tfm) {
    req->base.tfm = &crypto_aead_crt(tfm)->base->base;
}
static inline void *aead_request_ctx(aead_request *req) { return req->__ctx; }
static inline aead_request *aead_request_alloc(crypto_aead *tfm, gfp_t gfp) {
    aead_request *req =
        (aead_request *)kmalloc(sizeof(aead_request) + crypto_aead_reqsize(tfm), gfp);
    if (likely(req))
        aead_request_set_tfm(req, tfm);
    return req;
}
static inline void aead_request_free(aead_request *req) { kzfree(req); }
static inline void aead_request_set_callback(aead_request *req, u32 flags,
                                             crypto_completion_t complete, void *data) {
    req->base.complete = complete;
    req->base.data = data;
    req->base.flags = flags;
}
static inline void aead_request_set_crypt(aead_request *req, scatterlist *src, scatterlist *dst,
                                         unsigned int cryptlen, u8 *iv) {
    req->src = src;
    req->dst = dst;
    req->cryptlen = cryptlen;
    req->iv = iv;
}
static inline void aead_request_set_assoc(aead_request *req, scatterlist *assoc,
                                          unsigned int assoclen) {
    req->assoc = assoc;
    req->assoclen = assoclen;
}

// Random generators.
static inline crypto_tfm *crypto_rng_tfm(crypto_rng *tfm) { return &tfm->base; }
static inline void crypto_free_rng(crypto_rng *tfm) { crypto_free_tfm(&tfm->base); }
static inline unsigned int crypto_rng_seedsize(crypto_rng *tfm) {
    return tfm->base.__crt_alg->cra_u.rng.seedsize;
}
static inline int crypto_rng_get_bytes(crypto_rng *tfm, u8 *rdata, unsigned int dlen) {
    return tfm->base.crt_u.rng.rng_gen_random(tfm, rdata, dlen);
}
static inline int crypto_rng_reset(crypto_rng *tfm, u8 *seed, unsigned int slen) {
    return tfm->base.crt_u.rng.rng_reset(tfm, seed, slen);
}
