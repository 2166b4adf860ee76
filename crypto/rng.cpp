// Random-number generators as an algorithm kind, and the default
// generator that the IV generators share.
#include "crypto_internal.h"

#include <xumel/mutex.h>
#include <xumel/random.h>
#include <xumel/seq_file.h>

// Gives generators their type table and allocation call, and manages one shared generator. Resets
// through a handle go to rng_reset_seeded, which draws a seed from the random pool when the caller
// brings none. crypto_get_default_rng creates the shared handle on first use and counts its users;
// crypto_put_default_rng frees it with the last one. The mutex guards both the pointer and the
// count.
static DEFINE_MUTEX(crypto_default_rng_lock);
extern "C" {
crypto_rng *crypto_default_rng;
}
EXPORT_KSYM_GPL(crypto_default_rng);
static unsigned int crypto_default_rng_refcnt;

static int rng_reset_seeded(crypto_rng *tfm, u8 *seed, unsigned int slen) {
    u8 *buf = nullptr;
    // A null seed with a nonzero length asks for a random one. With length 0 nothing is allocated,
    // the null goes on to the algorithm, and the kfree below does nothing.
    if (!seed && slen) {
        buf = (u8 *)kmalloc(slen, GFP_KERNEL);
        if (!buf)
            return -ENOMEM;
        get_random_bytes(buf, slen);
        seed = buf;
    }
    int err = tfm->base.__crt_alg->cra_u.rng.rng_reset(tfm, seed, slen);
    kfree(buf);
    return err;
}

static int crypto_init_rng_ops(crypto_tfm *tfm, u32 type, u32 mask) {
    rng_alg *alg = &tfm->__crt_alg->cra_u.rng;
    rng_tfm *ops = &tfm->crt_u.rng;
    ops->rng_gen_random = alg->rng_make_random;
    ops->rng_reset = rng_reset_seeded;
    return 0;
}

static void crypto_rng_show(seq_file *m, crypto_alg *alg) {
    seq_printf(m, "type         : rng\n");
    seq_printf(m, "seedsize     : %u\n", alg->cra_u.rng.seedsize);
}

static unsigned int crypto_rng_ctxsize(crypto_alg *alg, u32 type, u32 mask) {
    return alg->cra_ctxsize;
}

extern "C" const crypto_type_table crypto_rng_type = {
    .ctxsize = crypto_rng_ctxsize,
    .init = crypto_init_rng_ops,
    .show = crypto_rng_show,
};
EXPORT_KSYM_GPL(crypto_rng_type);

extern "C" crypto_rng *crypto_alloc_rng(const char *alg_name, u32 type, u32 mask) {
    type &= ~CRYPTO_ALG_TYPE_MASK;
    type |= CRYPTO_ALG_TYPE_RNG;
    mask |= CRYPTO_ALG_TYPE_MASK;
    return (crypto_rng *)crypto_alloc_base(alg_name, type, mask);
}
EXPORT_KSYM_GPL(crypto_alloc_rng);

extern "C" int crypto_get_default_rng(void) {
    mutex_lock(&crypto_default_rng_lock);
    int err = 0;
    if (!crypto_default_rng) {
        crypto_rng *rng = crypto_alloc_rng("stdrng", 0, 0);
        // For a good pointer this value means nothing, and the result of the reset replaces it.
        err = PTR_ERR(rng);
        if (IS_ERR(rng))
            goto unlock;
        err = crypto_rng_reset(rng, nullptr, crypto_rng_seedsize(rng));
        if (err) {
            crypto_free_rng(rng);
            goto unlock;
        }
        // The handle is published only after a successful reset, so a failed attempt leaves the
        // pointer null and the next call tries again.
        crypto_default_rng = rng;
    }
    crypto_default_rng_refcnt++;
    err = 0;
unlock:
    mutex_unlock(&crypto_default_rng_lock);
    return err;
}
EXPORT_KSYM_GPL(crypto_get_default_rng);

extern "C" void crypto_put_default_rng(void) {
    mutex_lock(&crypto_default_rng_lock);
    // Each call must match one successful get: the count is unsigned, and a surplus call would
    // wrap it.
    if (!--crypto_default_rng_refcnt) {
        crypto_free_rng(crypto_default_rng);
        crypto_default_rng = nullptr;
    }
    mutex_unlock(&crypto_default_rng_lock);
}
EXPORT_KSYM_GPL(crypto_put_default_rng);
