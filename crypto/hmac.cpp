// HMAC (RFC 2104) over any synchronous hash whose state it can export:
// the keyed inner and outer states are computed once at setkey.
#include "crypto_internal.h"

#include <xumel/bug.h>

// Builds a keyed hash as a template over another hash. hmac_build_instance fills in an algorithm
// whose handles keep, in one context, two exported hash states followed by this struct with the
// inner handle. hmac_setkey computes both states; hmac_init then just imports the first,
// hmac_update feeds the message to the inner hash, and hmac_final or hmac_finup closes that hash
// and runs its digest through the second state. A key must be set before init, since nothing else
// fills the states.
struct hmac_ctx {
    crypto_shash *hash;
};

static inline void *align_ptr(void *p, unsigned int align) {
    return (void *)ALIGN((unsigned long)p, align);
}

// The context is laid out as inner state, outer state, padding, hmac_ctx. This offset must agree
// with the cra_ctxsize that hmac_build_instance sets.
static inline hmac_ctx *hmac_ctx_of(crypto_shash *tfm) {
    return (hmac_ctx *)align_ptr((u8 *)crypto_shash_ctx_aligned(tfm) +
                                     crypto_shash_statesize(tfm) * 2,
                                 crypto_tfm_ctx_alignment());
}

static int hmac_setkey(crypto_shash *parent, const u8 *inkey, unsigned int keylen) {
    int bs = crypto_shash_blocksize(parent);
    int ds = crypto_shash_digestsize(parent);
    int ss = crypto_shash_statesize(parent);
    char *ipad = (char *)crypto_shash_ctx_aligned(parent);
    char *opad = ipad + ss;
    hmac_ctx *ctx = hmac_ctx_of(parent);
    crypto_shash *hash = ctx->hash;
    u8 descbuf[sizeof(shash_work_desc) + HASH_MAX_DESCSIZE] __attribute__((aligned(8)));
    shash_work_desc *desc = (shash_work_desc *)descbuf;

    desc->tfm = hash;
    desc->flags = crypto_shash_get_flags(parent) & CRYPTO_TFM_REQ_MAY_SLEEP;

    // A key longer than a block is replaced by its digest. With a 64-byte block and MD5, a
    // 100-byte key becomes 16 bytes followed by 48 zeros; a 20-byte key is copied and gets 44
    // zeros.
    if (keylen > (unsigned int)bs) {
        int err = crypto_shash_digest(desc, inkey, keylen, (u8 *)ipad);
        if (err)
            return err;
        keylen = ds;
    } else {
        memcpy(ipad, inkey, keylen);
    }
    memset(ipad + keylen, 0, bs - keylen);
    memcpy(opad, ipad, bs);
    for (int i = 0; i < bs; i++) {
        ipad[i] ^= 0x36;
        opad[i] ^= 0x5c;
    }
    // Each slot serves twice: it holds the padded key block until that block is hashed, then takes
    // the state exported after it. The chain stops at the first nonzero error.
    int err = crypto_shash_init(desc) ?: crypto_shash_update(desc, (u8 *)ipad, bs) ?:
              crypto_shash_export(desc, ipad) ?: crypto_shash_init(desc) ?:
              crypto_shash_update(desc, (u8 *)opad, bs) ?:
              crypto_shash_export(desc, opad);
    // The local descriptor held a state derived from the key.
    memset(descbuf, 0, sizeof(descbuf));
    return err;
}

// The inner descriptor lives in the context of the outer one. Its tfm is not set here but in
// hmac_import, so an init or import must come before update, export or final.
static inline shash_work_desc *hmac_inner_desc(shash_work_desc *pdesc) {
    shash_work_desc *desc = (shash_work_desc *)shash_desc_ctx(pdesc);
    desc->flags = pdesc->flags & CRYPTO_TFM_REQ_MAY_SLEEP;
    return desc;
}

static int hmac_export(shash_work_desc *pdesc, void *out) {
    return crypto_shash_export(hmac_inner_desc(pdesc), out);
}

static int hmac_import(shash_work_desc *pdesc, const void *in) {
    shash_work_desc *desc = hmac_inner_desc(pdesc);
    desc->tfm = hmac_ctx_of(pdesc->tfm)->hash;
    return crypto_shash_import(desc, in);
}

static int hmac_init(shash_work_desc *pdesc) {
    return hmac_import(pdesc, crypto_shash_ctx_aligned(pdesc->tfm));
}

static int hmac_update(shash_work_desc *pdesc, const u8 *data, unsigned int nbytes) {
    return crypto_shash_update(hmac_inner_desc(pdesc), data, nbytes);
}

// The caller's out doubles as scratch space: it receives the inner digest, which is then hashed
// from there on top of the outer state, and the result is written over it.
static int hmac_final(shash_work_desc *pdesc, u8 *out) {
    crypto_shash *parent = pdesc->tfm;
    int ds = crypto_shash_digestsize(parent);
    int ss = crypto_shash_statesize(parent);
    char *opad = (char *)crypto_shash_ctx_aligned(parent) + ss;
    shash_work_desc *desc = hmac_inner_desc(pdesc);
    return crypto_shash_final(desc, out) ?: crypto_shash_import(desc, opad) ?:
           crypto_shash_finup(desc, out, ds, out);
}

static int hmac_finup(shash_work_desc *pdesc, const u8 *data, unsigned int nbytes, u8 *out) {
    crypto_shash *parent = pdesc->tfm;
    int ds = crypto_shash_digestsize(parent);
    int ss = crypto_shash_statesize(parent);
    char *opad = (char *)crypto_shash_ctx_aligned(parent) + ss;
    shash_work_desc *desc = hmac_inner_desc(pdesc);
    return crypto_shash_finup(desc, data, nbytes, out) ?: crypto_shash_import(desc, opad) ?:
           crypto_shash_finup(desc, out, ds, out);
}

static int hmac_init_tfm(crypto_tfm *tfm) {
    crypto_shash *parent = __crypto_shash_cast(tfm);
    crypto_tmpl_instance *inst = crypto_tfm_alg_instance(tfm);
    crypto_shash *hash = crypto_spawn_shash((crypto_spawn_link *)crypto_instance_ctx(inst));
    if (IS_ERR(hash))
        return PTR_ERR(hash);
    // The outer descriptor contains the whole inner one, so its size depends on the inner handle
    // and is set for each handle.
    parent->descsize = sizeof(shash_work_desc) + crypto_shash_descsize(hash);
    hmac_ctx_of(parent)->hash = hash;
    return 0;
}

static void hmac_exit_tfm(crypto_tfm *tfm) {
    crypto_free_shash(hmac_ctx_of(__crypto_shash_cast(tfm))->hash);
}

static int hmac_build_instance(crypto_template_desc *tmpl, crypto_tmpl_attr **tb) {
    int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_SHASH);
    if (err)
        return err;
    shash_algorithm *salg = shash_attr_alg(tb[1], 0, 0);
    if (IS_ERR(salg))
        return PTR_ERR(salg);
    crypto_alg *alg = &salg->base;

    err = -EINVAL;
    int ds = salg->digestsize;
    int ss = salg->statesize;
    // hmac_setkey puts first a digest and then a full block into a state slot, so the digest must
    // fit in a block and the block in a state.
    if (ds > (int)alg->cra_blocksize || ss < (int)alg->cra_blocksize)
        goto out_put_alg;

    {
        shash_instance *inst = (shash_instance *)crypto_alloc_instance2(
            "hmac", alg, offsetof(shash_algorithm, base));
        if (IS_ERR(inst)) {
            err = PTR_ERR(inst);
            goto out_put_alg;
        }
        err = crypto_init_shash_spawn((crypto_spawn_link *)shash_instance_ctx(inst), salg,
                                      shash_crypto_instance(inst));
        if (err)
            goto out_free_inst;

        inst->alg.base.cra_priority = alg->cra_priority;
        inst->alg.base.cra_blocksize = alg->cra_blocksize;
        inst->alg.base.cra_alignmask = alg->cra_alignmask;
        // Rounding keeps the second state aligned for the hash: a 90-byte state with mask 3 takes
        // 92 bytes.
        ss = ALIGN(ss, alg->cra_alignmask + 1);
        inst->alg.digestsize = ds;
        inst->alg.statesize = ss;
        inst->alg.base.cra_ctxsize = sizeof(hmac_ctx) + ALIGN(ss * 2, crypto_tfm_ctx_alignment());
        inst->alg.base.cra_init = hmac_init_tfm;
        inst->alg.base.cra_exit = hmac_exit_tfm;
        inst->alg.init = hmac_init;
        inst->alg.update = hmac_update;
        inst->alg.final = hmac_final;
        inst->alg.finup = hmac_finup;
        inst->alg.export_state = hmac_export;
        inst->alg.import_state = hmac_import;
        inst->alg.setkey = hmac_setkey;

        err = shash_register_instance(tmpl, inst);
        if (err) {
out_free_inst:
            shash_free_instance(shash_crypto_instance(inst));
        }
    }
out_put_alg:
    // Success falls through to here as well: the reference from the lookup is needed only while
    // the instance is being built.
    crypto_mod_put(alg);
    return err;
}

static crypto_template_desc hmac_tmpl = {
    .create = hmac_build_instance,
    .name = "hmac",
};

static int __init hmac_module_init(void) { return crypto_register_template(&hmac_tmpl); }
crypto_initcall(hmac_module_init, CRYPTO_RANK_HMAC);
