// What the files of the cryptographic API share: the algorithm list and
// its lock, larvals, the notifier chain, the transform allocation steps.
#pragma once

#include <xumel/completion.h>
#include <xumel/errno.h>
#include <xumel/sched.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/crypto_algapi.h>
#include <xumel/export.h>
#include <xumel/module.h>
#include <xumel/notifier.h>
#include <xumel/rwsem.h>

// A placeholder for an algorithm being loaded, built or tested.
struct crypto_larval_entry {
    crypto_alg alg;
    crypto_alg *adult;
    completion done;
    u32 mask;
};

// The subsystem's start-up runs in this order: the work queue, /proc/crypto,
// the default IV generator, the templates and the algorithms.
#define crypto_initcall(fn, rank) device_initcall_ranked(fn, rank)
#define CRYPTO_RANK_WQ 165
#define CRYPTO_RANK_PROC 166
#define CRYPTO_RANK_IVGEN 167
#define CRYPTO_RANK_CHAINIV 168
#define CRYPTO_RANK_ESEQIV 169
#define CRYPTO_RANK_HMAC 170
#define CRYPTO_RANK_MD5 171
#define CRYPTO_RANK_CBC 172
#define CRYPTO_RANK_DES 173
#define CRYPTO_RANK_KRNG 174

extern "C" {
// Templates, under crypto_alg_sem.
extern list_head crypto_template_list;

crypto_alg *crypto_alg_lookup(const char *name, u32 type, u32 mask);
crypto_alg *__crypto_alg_lookup(const char *name, u32 type, u32 mask);

int crypto_alg_validate(crypto_alg *alg);
// Links alg and returns its test larval (or an error) under the write lock.
crypto_larval_entry *crypto_alg_link_new(crypto_alg *alg);
// Starts the self-test of a linked algorithm and waits for it.
void crypto_alg_await_test(crypto_larval_entry *larval);
int crypto_alg_unlink(crypto_alg *alg, list_head *list);


int crypto_cipher_bind(crypto_tfm *tfm);
// The IV-generating slots of a cipher without IVs: plain encrypt and decrypt.
int skcipher_null_givencrypt(giv_cipher_req *req);
int skcipher_null_givdecrypt(giv_cipher_req *req);
// A synchronous cipher's operations behind the asynchronous interface.
int blkcipher_async_setkey(crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen);
int blkcipher_async_encrypt(async_cipher_req *req);
int blkcipher_async_decrypt(async_cipher_req *req);
// Builds a default IV generator around alg (drops the caller's reference);
// -EAGAIN once it exists.
int crypto_build_default_geniv(crypto_alg *alg, const char *geniv, u32 ltype, u32 lmask, u32 type,
                               u32 mask);
int crypto_compress_bind(crypto_tfm *tfm);
// A synchronous hash behind the asynchronous interface (crypto/shash.cpp).
int crypto_init_shash_ops_async(crypto_tfm *tfm);

// The /proc/crypto lines of the kinds without a type table.
void crypto_show_untyped(seq_file *m, crypto_alg *alg);

// Test hook: when non-zero, counts down the atomic allocations of the block
// walk and the manager's jobs; the one that reaches zero fails.
extern unsigned int crypto_fail_countdown;
}

static inline bool crypto_is_larval(const crypto_alg *alg) { return alg->cra_flags & CRYPTO_ALG_LARVAL; }
static inline bool crypto_is_dead(const crypto_alg *alg) { return alg->cra_flags & CRYPTO_ALG_DEAD; }
static inline bool crypto_is_moribund(const crypto_alg *alg) {
    return alg->cra_flags & (CRYPTO_ALG_DEAD | CRYPTO_ALG_DYING);
}
static inline bool crypto_is_test_larval(const crypto_larval_entry *larval) {
    return larval->alg.cra_driver_name[0];
}
static inline crypto_alg *crypto_alg_get(crypto_alg *alg) {
    atomic_inc(&alg->cra_refcnt);
    return alg;
}
static inline void crypto_alg_put(crypto_alg *alg) {
    if (atomic_dec_and_test(&alg->cra_refcnt) && alg->cra_destroy)
        alg->cra_destroy(alg);
}
static inline bool crypto_tmpl_get(crypto_template_desc *tmpl) { return try_module_get(tmpl->module); }
static inline void crypto_tmpl_put(crypto_template_desc *tmpl) { module_put(tmpl->module); }
static inline void crypto_notify(unsigned long val, void *v) {
    blocking_notifier_call_chain(&crypto_chain, val, v);
}

// Sets a key through an aligned copy when its address has bits of the
// mask set; the copy is wiped.
template <typename H>
static inline int crypto_setkey_aligned(H *tfm, unsigned long alignmask,
                                        int (*fn)(H *, const u8 *, unsigned int), const u8 *key,
                                        unsigned int keylen, gfp_t gfp) {
    if (!((unsigned long)key & alignmask))
        return fn(tfm, key, keylen);
    u8 *buffer = (u8 *)kmalloc(keylen + alignmask, gfp);
    if (!buffer)
        return -ENOMEM;
    u8 *alignbuffer = (u8 *)(((unsigned long)buffer + alignmask) & ~alignmask);
    memcpy(alignbuffer, key, keylen);
    int ret = fn(tfm, alignbuffer, keylen);
    memset(alignbuffer, 0, keylen);
    kfree(buffer);
    return ret;
}

static inline void crypto_yield(u32 flags) {
    if (flags & CRYPTO_TFM_REQ_MAY_SLEEP)
        cond_resched();
}

// An allocation the fault-injection hook may fail.
static inline bool crypto_fail_now(void) {
    return unlikely(crypto_fail_countdown) && --crypto_fail_countdown == 0;
}
