// AEAD: the type tables of plain AEADs and of their IV generators, the
// lookup that builds a default generator, the generator builders.
#include "crypto_internal.h"

#include <xumel/bug.h>
#include <xumel/seq_file.h>
#include <xumel/sched_signal.h>

static int aead_setkey_checked(crypto_aead *tfm, const u8 *key, unsigned int keylen) {
    aead_alg *aead = &tfm->base.__crt_alg->cra_u.aead;
    return crypto_setkey_aligned(tfm, crypto_tfm_alg_alignmask(&tfm->base), aead->setkey, key, keylen,
                                 GFP_ATOMIC);
}

extern "C" int crypto_aead_setauthsize(crypto_aead *tfm, unsigned int authsize) {
    aead_tfm *crt = crypto_aead_crt(tfm);
    if (authsize > tfm->base.__crt_alg->cra_u.aead.maxauthsize)
        return -EINVAL;
    if (tfm->base.__crt_alg->cra_u.aead.setauthsize) {
        int err = tfm->base.__crt_alg->cra_u.aead.setauthsize(crt->base, authsize);
        if (err)
            return err;
    }
    crypto_aead_crt(crt->base)->authsize = authsize;
    crt->authsize = authsize;
    return 0;
}
EXPORT_KSYM_GPL(crypto_aead_setauthsize);

static unsigned int crypto_aead_ctxsize(crypto_alg *alg, u32 type, u32 mask) {
    return alg->cra_ctxsize;
}

static int no_givcrypt(aead_giv_req *req) { return -ENOSYS; }

static int aead_null_givencrypt(aead_giv_req *req) { return crypto_aead_encrypt(&req->areq); }
static int aead_null_givdecrypt(aead_giv_req *req) { return crypto_aead_decrypt(&req->areq); }

static int crypto_aead_bind_common(crypto_tfm *tfm) {
    aead_alg *alg = &tfm->__crt_alg->cra_u.aead;
    aead_tfm *crt = &tfm->crt_u.aead;
    if ((alg->maxauthsize > alg->ivsize ? alg->maxauthsize : alg->ivsize) > CRYPTO_MAX_BLOCKSIZE)
        return -EINVAL;
    crt->encrypt = alg->encrypt;
    crt->decrypt = alg->decrypt;
    crt->base = __crypto_aead_cast(tfm);
    crt->ivsize = alg->ivsize;
    crt->authsize = alg->maxauthsize;
    return 0;
}

static int crypto_init_aead_ops(crypto_tfm *tfm, u32 type, u32 mask) {
    aead_alg *alg = &tfm->__crt_alg->cra_u.aead;
    aead_tfm *crt = &tfm->crt_u.aead;
    int err = crypto_aead_bind_common(tfm);
    if (err)
        return err;
    crt->setkey = tfm->__crt_alg->cra_flags & CRYPTO_ALG_GENIV ? alg->setkey : aead_setkey_checked;
    crt->givencrypt = alg->givencrypt ?: no_givcrypt;
    crt->givdecrypt = alg->givdecrypt ?: no_givcrypt;
    return 0;
}

static void crypto_aead_show_lines(seq_file *m, crypto_alg *alg, const char *type,
                                   const char *geniv) {
    aead_alg *aead = &alg->cra_u.aead;
    seq_printf(m, "type         : %s\n", type);
    seq_printf(m, "async        : %s\n", alg->cra_flags & CRYPTO_ALG_ASYNC ? "yes" : "no");
    seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
    seq_printf(m, "ivsize       : %u\n", aead->ivsize);
    seq_printf(m, "maxauthsize  : %u\n", aead->maxauthsize);
    seq_printf(m, "geniv        : %s\n", geniv);
}

static void crypto_aead_show(seq_file *m, crypto_alg *alg) {
    crypto_aead_show_lines(m, alg, "aead", alg->cra_u.aead.geniv ?: "<built-in>");
}

extern "C" const crypto_type_table crypto_aead_type = {
    .ctxsize = crypto_aead_ctxsize,
    .init = crypto_init_aead_ops,
    .show = crypto_aead_show,
};
EXPORT_KSYM_GPL(crypto_aead_type);

static int crypto_init_nivaead_ops(crypto_tfm *tfm, u32 type, u32 mask) {
    aead_alg *alg = &tfm->__crt_alg->cra_u.aead;
    aead_tfm *crt = &tfm->crt_u.aead;
    int err = crypto_aead_bind_common(tfm);
    if (err)
        return err;
    crt->setkey = aead_setkey_checked;
    if (!alg->ivsize) {
        crt->givencrypt = aead_null_givencrypt;
        crt->givdecrypt = aead_null_givdecrypt;
    }
    return 0;
}

static void crypto_nivaead_show(seq_file *m, crypto_alg *alg) {
    crypto_aead_show_lines(m, alg, "nivaead", alg->cra_u.aead.geniv);
}

extern "C" const crypto_type_table crypto_nivaead_type = {
    .ctxsize = crypto_aead_ctxsize,
    .init = crypto_init_nivaead_ops,
    .show = crypto_nivaead_show,
};
EXPORT_KSYM_GPL(crypto_nivaead_type);

static crypto_alg *aead_find_with_ivgen(const char *name, u32 type, u32 mask) {
    crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
    if (IS_ERR(alg))
        return alg;
    if (alg->cra_type == &crypto_aead_type || !alg->cra_u.aead.ivsize)
        return alg;

    crypto_mod_put(alg);
    alg = crypto_alg_mod_lookup(name, type | CRYPTO_ALG_TESTED, mask & ~CRYPTO_ALG_TESTED);
    if (IS_ERR(alg))
        return alg;
    if (alg->cra_type == &crypto_aead_type) {
        if ((alg->cra_flags ^ type ^ ~mask) & CRYPTO_ALG_TESTED) {
            crypto_mod_put(alg);
            alg = (crypto_alg *)ERR_PTR(-ENOENT);
        }
        return alg;
    }
    BUG_ON(!alg->cra_u.aead.ivsize);
    return (crypto_alg *)ERR_PTR(crypto_build_default_geniv(
        alg, alg->cra_u.aead.geniv, CRYPTO_ALG_TYPE_AEAD | CRYPTO_ALG_GENIV,
        CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV, type, mask));
}

static inline u32 aead_type(u32 type) {
    return (type & ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV)) | CRYPTO_ALG_TYPE_AEAD;
}
static inline u32 aead_mask(u32 mask) {
    return (mask & ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV)) | CRYPTO_ALG_TYPE_MASK;
}

extern "C" int crypto_grab_aead(crypto_spawn_link *spawn, const char *name, u32 type, u32 mask) {
    type = aead_type(type);
    mask = aead_mask(mask);
    crypto_alg *alg = aead_find_with_ivgen(name, type, mask);
    if (IS_ERR(alg))
        return PTR_ERR(alg);
    int err = crypto_init_spawn(spawn, alg, spawn->inst, mask);
    crypto_mod_put(alg);
    return err;
}
EXPORT_KSYM_GPL(crypto_grab_aead);

extern "C" crypto_aead *crypto_alloc_aead(const char *alg_name, u32 type, u32 mask) {
    type = aead_type(type);
    mask = aead_mask(mask);
    for (;;) {
        crypto_alg *alg = aead_find_with_ivgen(alg_name, type, mask);
        long err;
        if (IS_ERR(alg)) {
            err = PTR_ERR(alg);
        } else {
            crypto_tfm *tfm = __crypto_alloc_tfm(alg, type, mask);
            if (!IS_ERR(tfm))
                return __crypto_aead_cast(tfm);
            crypto_mod_put(alg);
            err = PTR_ERR(tfm);
        }
        if (err != -EAGAIN)
            return (crypto_aead *)ERR_PTR(err);
        if (signal_pending(current))
            return (crypto_aead *)ERR_PTR(-EINTR);
    }
}
EXPORT_KSYM_GPL(crypto_alloc_aead);

extern "C" crypto_tmpl_instance *aead_geniv_alloc(crypto_template_desc *tmpl, crypto_tmpl_attr **tb,
                                                  u32 type, u32 mask) {
    crypto_attr_type *algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt))
        return (crypto_tmpl_instance *)algt;
    if ((algt->type ^ (CRYPTO_ALG_TYPE_AEAD | CRYPTO_ALG_GENIV)) & algt->mask)
        return (crypto_tmpl_instance *)ERR_PTR(-EINVAL);
    const char *name = crypto_attr_alg_name(tb[1]);
    if (IS_ERR(name))
        return (crypto_tmpl_instance *)name;

    crypto_tmpl_instance *inst = (crypto_tmpl_instance *)kzalloc(
        sizeof(crypto_tmpl_instance) + sizeof(crypto_spawn_link), GFP_KERNEL);
    if (!inst)
        return (crypto_tmpl_instance *)ERR_PTR(-ENOMEM);
    crypto_spawn_link *spawn = (crypto_spawn_link *)crypto_instance_ctx(inst);
    INIT_LIST_HEAD(&inst->alg.cra_list);

    mask |= (algt->type ^ CRYPTO_ALG_ASYNC) & algt->mask & CRYPTO_ALG_ASYNC;
    u32 ltype = aead_type(type);
    u32 lmask = aead_mask(mask) | CRYPTO_ALG_GENIV;
    crypto_alg *alg = crypto_alg_mod_lookup(name, ltype, lmask);
    int err;
    if (IS_ERR(alg)) {
        err = PTR_ERR(alg);
        goto err_free_inst;
    }
    err = crypto_init_spawn(spawn, alg, inst, lmask);
    crypto_mod_put(alg);
    if (err)
        goto err_free_inst;

    err = -EINVAL;
    if (!alg->cra_u.aead.ivsize)
        goto err_drop_alg;
    if (algt->mask & CRYPTO_ALG_GENIV) {
        if (!alg->cra_u.aead.geniv || strcmp(tmpl->name, alg->cra_u.aead.geniv))
            goto err_drop_alg;
        memcpy(inst->alg.cra_name, alg->cra_name, CRYPTO_MAX_ALG_NAME);
        memcpy(inst->alg.cra_driver_name, alg->cra_driver_name, CRYPTO_MAX_ALG_NAME);
    } else {
        err = -ENAMETOOLONG;
        if (snprintf(inst->alg.cra_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl->name,
                     alg->cra_name) >= CRYPTO_MAX_ALG_NAME)
            goto err_drop_alg;
        if (snprintf(inst->alg.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl->name,
                     alg->cra_driver_name) >= CRYPTO_MAX_ALG_NAME)
            goto err_drop_alg;
    }

    inst->alg.cra_flags = CRYPTO_ALG_TYPE_AEAD | CRYPTO_ALG_GENIV;
    inst->alg.cra_flags |= alg->cra_flags & CRYPTO_ALG_ASYNC;
    inst->alg.cra_priority = alg->cra_priority;
    inst->alg.cra_blocksize = alg->cra_blocksize;
    inst->alg.cra_alignmask = alg->cra_alignmask;
    inst->alg.cra_type = &crypto_aead_type;
    inst->alg.cra_u.aead.ivsize = alg->cra_u.aead.ivsize;
    inst->alg.cra_u.aead.maxauthsize = alg->cra_u.aead.maxauthsize;
    inst->alg.cra_u.aead.geniv = alg->cra_u.aead.geniv;
    inst->alg.cra_u.aead.setkey = alg->cra_u.aead.setkey;
    inst->alg.cra_u.aead.setauthsize = alg->cra_u.aead.setauthsize;
    inst->alg.cra_u.aead.encrypt = alg->cra_u.aead.encrypt;
    inst->alg.cra_u.aead.decrypt = alg->cra_u.aead.decrypt;
    return inst;

err_drop_alg:
    crypto_drop_spawn(spawn);
err_free_inst:
    kfree(inst);
    return (crypto_tmpl_instance *)ERR_PTR(err);
}
EXPORT_KSYM_GPL(aead_geniv_alloc);

extern "C" void aead_geniv_free(crypto_tmpl_instance *inst) {
    crypto_drop_spawn((crypto_spawn_link *)crypto_instance_ctx(inst));
    kfree(inst);
}
EXPORT_KSYM_GPL(aead_geniv_free);

extern "C" int aead_geniv_init(crypto_tfm *tfm) {
    crypto_tmpl_instance *inst = crypto_tfm_alg_instance(tfm);
    crypto_tfm *aead = crypto_spawn_tfm((crypto_spawn_link *)crypto_instance_ctx(inst),
                                        CRYPTO_ALG_TYPE_AEAD, CRYPTO_ALG_TYPE_MASK);
    if (IS_ERR(aead))
        return PTR_ERR(aead);
    aead_tfm *crt = &tfm->crt_u.aead;
    crt->base = __crypto_aead_cast(aead);
    crt->reqsize += crypto_aead_reqsize(crt->base);
    return 0;
}
EXPORT_KSYM_GPL(aead_geniv_init);

extern "C" void aead_geniv_exit(crypto_tfm *tfm) { crypto_free_aead(tfm->crt_u.aead.base); }
EXPORT_KSYM_GPL(aead_geniv_exit);
