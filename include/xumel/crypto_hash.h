// Message digests and keyed hashes (crypto/shash.cpp, crypto/ahash.cpp):
// the synchronous hash on linear buffers with a caller-owned descriptor,
// the asynchronous hash on scatter lists through requests.
#pragma once

#include <xumel/crypto.h>

// Defines the synchronous and asynchronous hash interfaces and the inline calls that users make on
// them. A synchronous caller opens a crypto_shash, provides a descriptor with room for the
// algorithm's state, and passes it through init, update and final or a combined call. An
// asynchronous caller opens a crypto_ahash, allocates a request sized for that handle, sets its
// callback and data, and then submits it. Synchronous inline calls find their operation in the
// algorithm, while asynchronous ones find it in the handle. A third group of wrappers at the end
// serves legacy hash handles, which keep their operations in the generic crypto_tfm.
struct shash_work_desc;
struct ahash_op_request;
struct crypto_shash;
struct crypto_ahash;

// What a synchronous hash registers.
struct shash_algorithm {
    int (*init)(shash_work_desc *desc);
    int (*update)(shash_work_desc *desc, const u8 *data, unsigned int len);
    int (*final)(shash_work_desc *desc, u8 *out);
    int (*finup)(shash_work_desc *desc, const u8 *data, unsigned int len, u8 *out);
    int (*digest)(shash_work_desc *desc, const u8 *data, unsigned int len, u8 *out);
    int (*export_state)(shash_work_desc *desc, void *out);
    int (*import_state)(shash_work_desc *desc, const void *in);
    int (*setkey)(crypto_shash *tfm, const u8 *key, unsigned int keylen);
    unsigned int descsize;
    unsigned int digestsize;
    unsigned int statesize;
    // Aligned as an instance record is, which a template puts here.
    crypto_alg base CRYPTO_MINALIGN_ATTR;
};

struct crypto_shash {
    // The size users must provide for, read through crypto_shash_descsize. It is kept per handle,
    // apart from the algorithm's own descsize.
    unsigned int descsize;
    // Not at offset zero, so going between crypto_shash and crypto_tfm takes a member address or
    // container_of, never a plain cast.
    crypto_tfm base;
};

// One computation's state: the algorithm's follows, 8-byte aligned.
struct shash_work_desc {
    // Must be set before the first call, since even crypto_shash_init finds the algorithm through
    // it.
    crypto_shash *tfm;
    u32 flags;
    // The state is not part of sizeof. A descriptor needs sizeof(shash_work_desc) plus
    // crypto_shash_descsize(tfm) bytes.
    void *__ctx[] CRYPTO_MINALIGN_ATTR;
};

// What an asynchronous hash registers.
struct ahash_algorithm {
    int (*init)(ahash_op_request *req);
    int (*update)(ahash_op_request *req);
    int (*final)(ahash_op_request *req);
    int (*finup)(ahash_op_request *req);
    int (*digest)(ahash_op_request *req);
    int (*export_state)(ahash_op_request *req, void *out);
    int (*import_state)(ahash_op_request *req, const void *in);
    int (*setkey)(crypto_ahash *tfm, const u8 *key, unsigned int keylen);
    unsigned int digestsize;
    unsigned int statesize;
    // Carries the alignment of an instance record, so that ahash_instance can lay one here without
    // padding moving it away from base.
    crypto_alg base CRYPTO_MINALIGN_ATTR;
};

// Holds its own operation pointers rather than reading them from the algorithm on each call, so a
// handle need not be backed by an ahash_algorithm. For the same reason, container_of to
// ahash_algorithm is not valid for just any handle.
struct crypto_ahash {
    int (*init)(ahash_op_request *req);
    int (*update)(ahash_op_request *req);
    int (*final)(ahash_op_request *req);
    int (*finup)(ahash_op_request *req);
    int (*digest)(ahash_op_request *req);
    int (*export_state)(ahash_op_request *req, void *out);
    int (*import_state)(ahash_op_request *req, const void *in);
    int (*setkey)(crypto_ahash *tfm, const u8 *key, unsigned int keylen);
    // Bytes of private state behind each request. ahash_request_alloc reads it once, so it must be
    // final before requests are allocated; raising it later does not enlarge those that exist.
    unsigned int reqsize;
    crypto_tfm base;
};

struct ahash_bounce;

struct ahash_op_request {
    crypto_async_req base;
    unsigned int nbytes;
    scatterlist *src;
    u8 *result;
    ahash_bounce *priv;
    void *__ctx[] CRYPTO_MINALIGN_ATTR;
};

#define HASH_MAX_DESCSIZE 512

extern "C" {
crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask);
int crypto_shash_setkey(crypto_shash *tfm, const u8 *key, unsigned int keylen);
int crypto_shash_update(shash_work_desc *desc, const u8 *data, unsigned int len);
int crypto_shash_final(shash_work_desc *desc, u8 *out);
int crypto_shash_finup(shash_work_desc *desc, const u8 *data, unsigned int len, u8 *out);
int crypto_shash_digest(shash_work_desc *desc, const u8 *data, unsigned int len, u8 *out);

crypto_ahash *crypto_alloc_ahash(const char *alg_name, u32 type, u32 mask);
int crypto_ahash_setkey(crypto_ahash *tfm, const u8 *key, unsigned int keylen);
int crypto_ahash_final(ahash_op_request *req);
int crypto_ahash_finup(ahash_op_request *req);
int crypto_ahash_digest(ahash_op_request *req);
}

static inline crypto_tfm *crypto_shash_tfm(crypto_shash *tfm) { return &tfm->base; }
static inline crypto_shash *__crypto_shash_cast(crypto_tfm *tfm) {
    return container_of(tfm, crypto_shash, base);
}
// Hands over both the start of the structure and the embedded handle, because descsize in front
// makes them different addresses.
static inline void crypto_free_shash(crypto_shash *tfm) { crypto_destroy_tfm(tfm, &tfm->base); }
static inline shash_algorithm *__crypto_shash_alg(crypto_alg *alg) {
    return container_of(alg, shash_algorithm, base);
}
static inline shash_algorithm *crypto_shash_alg(crypto_shash *tfm) {
    return __crypto_shash_alg(tfm->base.__crt_alg);
}
static inline unsigned int crypto_shash_digestsize(crypto_shash *tfm) {
    return crypto_shash_alg(tfm)->digestsize;
}
static inline unsigned int crypto_shash_statesize(crypto_shash *tfm) {
    return crypto_shash_alg(tfm)->statesize;
}
static inline unsigned int crypto_shash_blocksize(crypto_shash *tfm) {
    return crypto_tfm_alg_blocksize(&tfm->base);
}
static inline unsigned int crypto_shash_alignmask(crypto_shash *tfm) {
    return crypto_tfm_alg_alignmask(&tfm->base);
}
static inline unsigned int crypto_shash_descsize(crypto_shash *tfm) { return tfm->descsize; }
static inline u32 crypto_shash_get_flags(crypto_shash *tfm) { return tfm->base.crt_flags; }
// Adds bits and never removes any: flags 0x5 with f 0x2 become 0x7. Use crypto_shash_clear_flags
// to drop bits. Both are plain read-modify-write steps, so users sharing a handle must not run
// them at the same time.
static inline void crypto_shash_set_flags(crypto_shash *tfm, u32 f) { tfm->base.crt_flags |= f; }
static inline void crypto_shash_clear_flags(crypto_shash *tfm, u32 f) { tfm->base.crt_flags &= ~f; }
static inline void *shash_desc_ctx(shash_work_desc *desc) { return desc->__ctx; }
static inline void *crypto_shash_ctx(crypto_shash *tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline int crypto_shash_init(shash_work_desc *desc) {
    return crypto_shash_alg(desc->tfm)->init(desc);
}
static inline int crypto_shash_export(shash_work_desc *desc, void *out) {
    return crypto_shash_alg(desc->tfm)->export_state(desc, out);
}
static inline int crypto_shash_import(shash_work_desc *desc, const void *in) {
    return crypto_shash_alg(desc->tfm)->import_state(desc, in);
}

static inline crypto_tfm *crypto_ahash_tfm(crypto_ahash *tfm) { return &tfm->base; }
static inline crypto_ahash *__crypto_ahash_cast(crypto_tfm *tfm) {
    return container_of(tfm, crypto_ahash, base);
}
static inline void crypto_free_ahash(crypto_ahash *tfm) { crypto_destroy_tfm(tfm, &tfm->base); }
static inline ahash_algorithm *__crypto_ahash_alg(crypto_alg *alg) {
    return container_of(alg, ahash_algorithm, base);
}
// The digest size whatever kind of hash the handle was opened on.
extern "C" unsigned int crypto_ahash_digestsize(crypto_ahash *tfm);
static inline unsigned int crypto_ahash_alignmask(crypto_ahash *tfm) {
    return crypto_tfm_alg_alignmask(&tfm->base);
}
static inline unsigned int crypto_ahash_reqsize(crypto_ahash *tfm) { return tfm->reqsize; }
static inline u32 crypto_ahash_get_flags(crypto_ahash *tfm) { return tfm->base.crt_flags; }
static inline void crypto_ahash_clear_flags(crypto_ahash *tfm, u32 f) { tfm->base.crt_flags &= ~f; }
// Undoes ahash_request_set_tfm, which stores the address of the embedded crypto_tfm, not of the
// crypto_ahash.
static inline crypto_ahash *crypto_ahash_reqtfm(ahash_op_request *req) {
    return __crypto_ahash_cast(req->base.tfm);
}
static inline void *ahash_request_ctx(ahash_op_request *req) { return req->__ctx; }
static inline int crypto_ahash_init(ahash_op_request *req) { return crypto_ahash_reqtfm(req)->init(req); }
static inline int crypto_ahash_update(ahash_op_request *req) {
    return crypto_ahash_reqtfm(req)->update(req);
}
static inline int crypto_ahash_export(ahash_op_request *req, void *out) {
    return crypto_ahash_reqtfm(req)->export_state(req, out);
}
static inline int crypto_ahash_import(ahash_op_request *req, const void *in) {
    return crypto_ahash_reqtfm(req)->import_state(req, in);
}
static inline void ahash_request_set_tfm(ahash_op_request *req, crypto_ahash *tfm) {
    req->base.tfm = &tfm->base;
}
// One allocation holds the request and the handle's private area, so a reqsize of 100 adds 100
// bytes behind the struct. Returns null on failure. The memory is not cleared: the callback and
// the data fields must be set before the request is submitted.
static inline ahash_op_request *ahash_request_alloc(crypto_ahash *tfm, gfp_t gfp) {
    ahash_op_request *req =
        (ahash_op_request *)kmalloc(sizeof(ahash_op_request) + crypto_ahash_reqsize(tfm), gfp);
    if (likely(req)) {
        ahash_request_set_tfm(req, tfm);
        // kmalloc leaves old bytes here, and a stray value would look like a live ahash_bounce.
        req->priv = nullptr;
    }
    return req;
}
// Wipes the memory before releasing it, because the private area can hold hash state derived from
// keys or messages. The request must have completed first.
static inline void ahash_request_free(ahash_op_request *req) { kzfree(req); }
// Replaces the flags instead of adding to them, so flags set earlier on the request are lost.
static inline void ahash_request_set_callback(ahash_op_request *req, u32 flags,
                                              crypto_completion_t complete, void *data) {
    req->base.complete = complete;
    req->base.data = data;
    req->base.flags = flags;
}
// Stores pointers only and copies no data, so the list and the result buffer must stay valid until
// the operation completes.
static inline void ahash_request_set_crypt(ahash_op_request *req, scatterlist *src, u8 *result,
                                           unsigned int nbytes) {
    req->src = src;
    req->nbytes = nbytes;
    req->result = result;
}

// The legacy interface, for loadable modules.
static inline crypto_hash *crypto_alloc_hash(const char *name, u32 type, u32 mask) {
    // Whatever kind the caller put in the type bits is dropped and replaced by the hash type,
    // while the other bits pass through. The mask receives CRYPTO_ALG_TYPE_HASH_MASK, not the full
    // type mask, so that constant decides which type bits have to match.
    type &= ~CRYPTO_ALG_TYPE_MASK;
    mask &= ~CRYPTO_ALG_TYPE_MASK;
    type |= CRYPTO_ALG_TYPE_HASH;
    mask |= CRYPTO_ALG_TYPE_HASH_MASK;
    return (crypto_hash *)crypto_alloc_base(name, type, mask);
}
static inline void crypto_free_hash(crypto_hash *tfm) { crypto_free_tfm(&tfm->base); }
// The operations sit in a union inside the crypto_tfm, so this and the wrappers below are
// meaningful only on a handle opened as a hash.
static inline int crypto_hash_init(legacy_hash_desc *desc) {
    return desc->tfm->base.crt_u.hash.init(desc);
}
static inline int crypto_hash_update(legacy_hash_desc *desc, scatterlist *sg, unsigned int nbytes) {
    return desc->tfm->base.crt_u.hash.update(desc, sg, nbytes);
}
static inline int crypto_hash_final(legacy_hash_desc *desc, u8 *out) {
    return desc->tfm->base.crt_u.hash.final(desc, out);
}
static inline int crypto_hash_digest(legacy_hash_desc *desc, scatterlist *sg, unsigned int nbytes,
                                     u8 *out) {
    return desc->tfm->base.crt_u.hash.digest(desc, sg, nbytes, out);
}
// Unlike the other legacy operations, this one has no descriptor: the key belongs to the handle,
// so it affects every computation that uses it.
static inline int crypto_hash_setkey(crypto_hash *tfm, const u8 *key, unsigned int keylen) {
    return tfm->base.crt_u.hash.setkey(&tfm->base, key, keylen);
}
static inline unsigned int crypto_hash_digestsize(crypto_hash *tfm) {
    return tfm->base.crt_u.hash.digestsize;
}
