// Asynchronous and IV-generating block ciphers: their type tables, the
// lookup that builds a default IV generator for a cipher that needs one,
// and the instance builders of the generator templates.
#include "crypto_internal.h"

#include <xumel/bug.h>
#include <xumel/seq_file.h>
#include <xumel/sched_signal.h>

extern "C" {
// Provides asynchronous block ciphers to callers and sees that one with an IV comes with a
// generator for it. A lookup by name goes through skcipher_find_with_ivgen; if it finds a bare
// cipher with an IV, a generator instance is built and registered around it, and -EAGAIN tells the
// caller to look again. Generator templates use skcipher_geniv_alloc to make such an instance, and
// its init and exit hooks open and close the inner cipher for every transform. Algorithms are
// passed around as counted references, and errors as pointers through ERR_PTR. This string names
// the generator for synchronous ciphers and is null until its initcall has run.
const char *skcipher_ivgen_default;
}
EXPORT_KSYM_GPL(skcipher_ivgen_default);

// Lengths outside the algorithm's range are refused and flagged on the transform, so the cipher's
// own setkey sees just lengths within its limits. The helper deals with keys that do not meet the
// alignment mask.
static int ablkcipher_setkey(crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen) {
    ablkcipher_alg *cipher = &tfm->base.__crt_alg->cra_u.ablkcipher;
    if (keylen < cipher->min_keysize || keylen > cipher->max_keysize) {
        crypto_ablkcipher_set_flags(tfm, CRYPTO_TFM_RES_BAD_KEY_LEN);
        return -EINVAL;
    }
    return crypto_setkey_aligned(tfm, crypto_ablkcipher_alignmask(tfm), cipher->setkey, key, keylen,
                                 GFP_ATOMIC);
}

static unsigned int crypto_ablkcipher_ctxsize(crypto_alg *alg, u32 type, u32 mask) {
    return alg->cra_ctxsize;
}

// For a cipher without an IV there is nothing to generate, so the request inside is passed on
// unchanged.
extern "C" int skcipher_null_givencrypt(giv_cipher_req *req) {
    return crypto_ablkcipher_encrypt(&req->creq);
}

extern "C" int skcipher_null_givdecrypt(giv_cipher_req *req) {
    return crypto_ablkcipher_decrypt(&req->creq);
}

static int crypto_init_ablkcipher_ops(crypto_tfm *tfm, u32 type, u32 mask) {
    ablkcipher_alg *alg = &tfm->__crt_alg->cra_u.ablkcipher;
    ablkcipher_tfm *crt = &tfm->crt_u.ablkcipher;
    if (alg->ivsize > CRYPTO_MAX_BLOCKSIZE)
        return -EINVAL;
    crt->setkey = ablkcipher_setkey;
    crt->encrypt = alg->encrypt;
    crt->decrypt = alg->decrypt;
    // A cipher with an IV gets no generating calls here; those come with the generator that
    // skcipher_find_with_ivgen puts around it.
    if (!alg->ivsize) {
        crt->givencrypt = skcipher_null_givencrypt;
        crt->givdecrypt = skcipher_null_givdecrypt;
    }
    crt->base = __crypto_ablkcipher_cast(tfm);
    crt->ivsize = alg->ivsize;
    return 0;
}

static void crypto_ablkcipher_show_lines(seq_file *m, crypto_alg *alg, const char *type,
                                         const char *nogeniv) {
    ablkcipher_alg *ablkcipher = &alg->cra_u.ablkcipher;
    seq_printf(m, "type         : %s\n", type);
    seq_printf(m, "async        : %s\n", alg->cra_flags & CRYPTO_ALG_ASYNC ? "yes" : "no");
    seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
    seq_printf(m, "min keysize  : %u\n", ablkcipher->min_keysize);
    seq_printf(m, "max keysize  : %u\n", ablkcipher->max_keysize);
    seq_printf(m, "ivsize       : %u\n", ablkcipher->ivsize);
    seq_printf(m, "geniv        : %s\n", ablkcipher->geniv ?: nogeniv);
}

static void crypto_ablkcipher_show(seq_file *m, crypto_alg *alg) {
    crypto_ablkcipher_show_lines(m, alg, "ablkcipher", "<default>");
}

extern "C" const crypto_type_table crypto_ablkcipher_type = {
    .ctxsize = crypto_ablkcipher_ctxsize,
    .init = crypto_init_ablkcipher_ops,
    .show = crypto_ablkcipher_show,
};
EXPORT_KSYM_GPL(crypto_ablkcipher_type);

static int no_givdecrypt(giv_cipher_req *req) { return -ENOSYS; }

static int crypto_init_givcipher_ops(crypto_tfm *tfm, u32 type, u32 mask) {
    ablkcipher_alg *alg = &tfm->__crt_alg->cra_u.ablkcipher;
    ablkcipher_tfm *crt = &tfm->crt_u.ablkcipher;
    if (alg->ivsize > CRYPTO_MAX_BLOCKSIZE)
        return -EINVAL;
    // In a generator instance setkey is the inner cipher's function, copied there by
    // skcipher_geniv_alloc, and goes with the inner transform that skcipher_geniv_init stores in
    // base. A cipher with a built-in generator takes the length-checking wrapper.
    crt->setkey = tfm->__crt_alg->cra_flags & CRYPTO_ALG_GENIV ? alg->setkey : ablkcipher_setkey;
    crt->encrypt = alg->encrypt;
    crt->decrypt = alg->decrypt;
    crt->givencrypt = alg->givencrypt;
    // A missing givdecrypt answers -ENOSYS instead of being called through null.
    crt->givdecrypt = alg->givdecrypt ?: no_givdecrypt;
    crt->base = __crypto_ablkcipher_cast(tfm);
    crt->ivsize = alg->ivsize;
    return 0;
}

static void crypto_givcipher_show(seq_file *m, crypto_alg *alg) {
    crypto_ablkcipher_show_lines(m, alg, "givcipher", "<built-in>");
}

extern "C" const crypto_type_table crypto_givcipher_type = {
    .ctxsize = crypto_ablkcipher_ctxsize,
    .init = crypto_init_givcipher_ops,
    .show = crypto_givcipher_show,
};
EXPORT_KSYM_GPL(crypto_givcipher_type);

// The algorithm data is a union, and the type bits tell which member is valid. Whatever is not a
// synchronous block cipher is read as ablkcipher, generators included, since they fill that same
// member.
static inline unsigned int skcipher_ivsize(crypto_alg *alg) {
    return (alg->cra_flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_BLKCIPHER
               ? alg->cra_u.blkcipher.ivsize
               : alg->cra_u.ablkcipher.ivsize;
}

static inline const char *skcipher_geniv(crypto_alg *alg) {
    return (alg->cra_flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_BLKCIPHER
               ? alg->cra_u.blkcipher.geniv
               : alg->cra_u.ablkcipher.geniv;
}

// A cipher with block size 1 and a 16-byte IV gets chainiv. With 16 for both, an asynchronous one
// gets eseqiv and a synchronous one the configured default.
extern "C" const char *skcipher_default_ivgen_name(crypto_alg *alg) {
    if (skcipher_ivsize(alg) != alg->cra_blocksize)
        return "chainiv";
    return alg->cra_flags & CRYPTO_ALG_ASYNC ? "eseqiv" : skcipher_ivgen_default;
}
EXPORT_KSYM_GPL(skcipher_default_ivgen_name);

// The attributes of a default generator around exactly alg.
struct geniv_attrs {
    struct {
        crypto_tmpl_attr attr;
        crypto_attr_type data;
    } ptype;
    struct {
        crypto_tmpl_attr attr;
        crypto_attr_algname data;
    } palg;
    crypto_tmpl_attr *tb[3];

    geniv_attrs(crypto_alg *alg, u32 type, u32 mask) {
        ptype.attr.rta_len = sizeof(ptype);
        ptype.attr.rta_type = CRYPTOA_TYPE;
        // GENIV in type and mask marks the request as one for a default generator;
        // skcipher_geniv_alloc tests it in the mask to choose the instance's name.
        ptype.data.type = type | CRYPTO_ALG_GENIV;
        ptype.data.mask = mask | CRYPTO_ALG_GENIV;
        palg.attr.rta_len = sizeof(palg);
        palg.attr.rta_type = CRYPTOA_ALG;
        // The driver name, unlike the general name, singles out this one implementation.
        memcpy(palg.data.name, alg->cra_driver_name, CRYPTO_MAX_ALG_NAME);
        // The table points into the object itself, so the object must not be copied and has to
        // outlive the template's use of the table. The null entry ends it.
        tb[0] = &ptype.attr;
        tb[1] = &palg.attr;
        tb[2] = nullptr;
    }
};

// Builds the default generator named geniv around alg, behind a larval of
// alg's driver name; -EAGAIN when it (or somebody else's) now exists.
// Drops the caller's reference on alg.
extern "C" int crypto_build_default_geniv(crypto_alg *alg, const char *geniv, u32 ltype,
                                          u32 lmask, u32 type, u32 mask) {
    int err;
    crypto_alg *larval = crypto_larval_lookup(alg->cra_driver_name, ltype, lmask);
    if (IS_ERR(larval)) {
        err = PTR_ERR(larval);
        goto out;
    }
    err = -EAGAIN;
    // Something other than a placeholder means the generator is already there: nothing is built,
    // and -EAGAIN sends the caller back to find it.
    if (!crypto_is_larval(larval))
        goto drop_larval;
    {
        geniv_attrs attrs(alg, type, mask);
        crypto_template_desc *tmpl = crypto_lookup_template(geniv);
        err = -ENOENT;
        if (tmpl) {
            crypto_tmpl_instance *inst = tmpl->alloc(attrs.tb);
            err = PTR_ERR(inst);
            if (!IS_ERR(inst)) {
                // A failed registration leaves the instance with us, to be freed through its
                // template. Success also yields -EAGAIN, because the caller holds no reference to
                // the new algorithm and must look it up.
                err = crypto_register_instance(tmpl, inst);
                if (err)
                    tmpl->free(inst);
                else
                    err = -EAGAIN;
            }
            crypto_tmpl_put(tmpl);
        }
    }

    // The placeholder is ended whether the build worked or not. The jump past this line is for a
    // lookup that returned a real algorithm, which must not be killed.
    crypto_larval_kill(larval);
drop_larval:
    crypto_mod_put(larval);
out:
    crypto_mod_put(alg);
    return err;
}

// A generator named by the cipher itself goes before the default. The placeholder is looked up as
// a GIVCIPHER with the full type mask, while the caller's own type and mask go into the
// attributes.
static int skcipher_build_default(crypto_alg *alg, u32 type, u32 mask) {
    const char *geniv = skcipher_geniv(alg) ?: skcipher_default_ivgen_name(alg);
    return crypto_build_default_geniv(alg, geniv,
                                      (type & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_GIVCIPHER,
                                      mask | CRYPTO_ALG_TYPE_MASK, type, mask);
}

// Returns a referenced algorithm that is a generator or has no IV, or else an error pointer.
// -EAGAIN means a generator has just been registered, by this call or another, and the lookup
// should be repeated.
extern "C" crypto_alg *skcipher_find_with_ivgen(const char *name, u32 type, u32 mask) {
    crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
    if (IS_ERR(alg))
        return alg;
    if ((alg->cra_flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_GIVCIPHER)
        return alg;
    if (!skcipher_ivsize(alg))
        return alg;

    crypto_mod_put(alg);
    // With TESTED out of the mask, a generator that has not passed its test is found as well.
    // Otherwise it would look absent and be built a second time.
    alg = crypto_alg_mod_lookup(name, type | CRYPTO_ALG_TESTED, mask & ~CRYPTO_ALG_TESTED);
    if (IS_ERR(alg))
        return alg;
    if ((alg->cra_flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_GIVCIPHER) {
        // Applies the caller's own wish about TESTED, which the lookup ignored. With the bit clear
        // in both type and mask, a tested generator gives 1^0^1 = 0 and is returned, an untested
        // one 0^0^1 = 1 and becomes -ENOENT.
        if ((alg->cra_flags ^ type ^ ~mask) & CRYPTO_ALG_TESTED) {
            crypto_mod_put(alg);
            alg = (crypto_alg *)ERR_PTR(-ENOENT);
        }
        return alg;
    }
    BUG_ON(!skcipher_ivsize(alg));
    // The build consumes the reference on alg and returns a nonzero error code even when it
    // succeeds, so the result is an error pointer in every case.
    return (crypto_alg *)ERR_PTR(skcipher_build_default(alg, type, mask));
}
EXPORT_KSYM_GPL(skcipher_find_with_ivgen);

// Replaces the caller's type bits and drops GENIV; with the matching mask, synchronous and
// asynchronous ciphers and their generators are found alike.
static inline u32 skcipher_type(u32 type) {
    return (type & ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV)) | CRYPTO_ALG_TYPE_BLKCIPHER;
}
static inline u32 skcipher_mask(u32 mask) {
    return (mask & ~(CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_GENIV)) | CRYPTO_ALG_TYPE_BLKCIPHER_MASK;
}

// spawn->inst must be set beforehand, as it is passed on as the owner. The lookup's reference is
// dropped on both outcomes. There is no retry here: -EAGAIN goes to the caller.
extern "C" int crypto_grab_skcipher(crypto_spawn_link *spawn, const char *name, u32 type, u32 mask) {
    type = skcipher_type(type);
    mask = skcipher_mask(mask);
    crypto_alg *alg = skcipher_find_with_ivgen(name, type, mask);
    if (IS_ERR(alg))
        return PTR_ERR(alg);
    int err = crypto_init_spawn(spawn, alg, spawn->inst, mask);
    crypto_mod_put(alg);
    return err;
}
EXPORT_KSYM_GPL(crypto_grab_skcipher);

extern "C" crypto_ablkcipher *crypto_alloc_ablkcipher(const char *alg_name, u32 type, u32 mask) {
    type = skcipher_type(type);
    mask = skcipher_mask(mask);
    // Repeats while the lookup or the opening says -EAGAIN, typically once after a default
    // generator was built. A pending signal ends the loop with -EINTR.
    for (;;) {
        crypto_alg *alg = skcipher_find_with_ivgen(alg_name, type, mask);
        long err;
        if (IS_ERR(alg)) {
            err = PTR_ERR(alg);
        } else {
            // On success the transform keeps the reference on alg, so only the failure path gives
            // it back.
            crypto_tfm *tfm = __crypto_alloc_tfm(alg, type, mask);
            if (!IS_ERR(tfm))
                return __crypto_ablkcipher_cast(tfm);
            crypto_mod_put(alg);
            err = PTR_ERR(tfm);
        }
        if (err != -EAGAIN)
            return (crypto_ablkcipher *)ERR_PTR(err);
        if (signal_pending(current))
            return (crypto_ablkcipher *)ERR_PTR(-EINTR);
    }
}
EXPORT_KSYM_GPL(crypto_alloc_ablkcipher);

// Yields the ASYNC bit when the mask cares about it and the type has it clear, that is, when a
// synchronous cipher is demanded; otherwise 0.
static inline u32 crypto_requires_sync(u32 type, u32 mask) {
    return (type ^ CRYPTO_ALG_ASYNC) & mask & CRYPTO_ALG_ASYNC;
}

extern "C" crypto_tmpl_instance *skcipher_geniv_alloc(crypto_template_desc *tmpl,
                                                      crypto_tmpl_attr **tb, u32 type, u32 mask) {
    crypto_attr_type *algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt))
        return (crypto_tmpl_instance *)algt;
    // Just the bits set in the request's mask count: a request that insists on some other type is
    // not for a generator template.
    if ((algt->type ^ (CRYPTO_ALG_TYPE_GIVCIPHER | CRYPTO_ALG_GENIV)) & algt->mask)
        return (crypto_tmpl_instance *)ERR_PTR(-EINVAL);
    const char *name = crypto_attr_alg_name(tb[1]);
    if (IS_ERR(name))
        return (crypto_tmpl_instance *)name;

    // One allocation holds the instance and, behind it, the spawn that links it to its cipher.
    crypto_tmpl_instance *inst = (crypto_tmpl_instance *)kzalloc(
        sizeof(crypto_tmpl_instance) + sizeof(crypto_spawn_link), GFP_KERNEL);
    if (!inst)
        return (crypto_tmpl_instance *)ERR_PTR(-ENOMEM);
    crypto_spawn_link *spawn = (crypto_spawn_link *)crypto_instance_ctx(inst);
    INIT_LIST_HEAD(&inst->alg.cra_list);

    mask |= crypto_requires_sync(algt->type, algt->mask);
    u32 ltype = skcipher_type(type);
    // GENIV is clear in ltype but set in lmask, so generator instances do not match and a
    // generator is never wrapped around another.
    u32 lmask = skcipher_mask(mask) | CRYPTO_ALG_GENIV;
    crypto_alg *alg = crypto_alg_mod_lookup(name, ltype, lmask);
    int err;
    if (IS_ERR(alg)) {
        err = PTR_ERR(alg);
        goto err_free_inst;
    }
    // From here the spawn is the instance's link to its cipher, and later failures must undo it
    // through err_drop_alg.
    err = crypto_init_spawn(spawn, alg, inst, lmask);
    crypto_mod_put(alg);
    if (err)
        goto err_free_inst;

    {
        // Brings both kinds of cipher into one shape. In the synchronous branch just the fields
        // read further down are filled.
        ablkcipher_alg balg;
        if ((alg->cra_flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_BLKCIPHER) {
            // The synchronous cipher is opened through its asynchronous adapters.
            balg.ivsize = alg->cra_u.blkcipher.ivsize;
            balg.min_keysize = alg->cra_u.blkcipher.min_keysize;
            balg.max_keysize = alg->cra_u.blkcipher.max_keysize;
            balg.geniv = alg->cra_u.blkcipher.geniv;
            balg.setkey = blkcipher_async_setkey;
            balg.encrypt = blkcipher_async_encrypt;
            balg.decrypt = blkcipher_async_decrypt;
        } else {
            balg = alg->cra_u.ablkcipher;
        }

        err = -EINVAL;
        if (!balg.ivsize)
            goto err_drop_alg;

        if (algt->mask & CRYPTO_ALG_GENIV) {
            // A default: named like the cipher, and only by its own generator.
            const char *geniv = balg.geniv ?: skcipher_default_ivgen_name(alg);
            err = -EAGAIN;
            // As a default, the template must be the one the cipher asks for; any other gives up
            // with -EAGAIN.
            if (strcmp(tmpl->name, geniv))
                goto err_drop_alg;
            // Carrying the cipher's own names lets a lookup by cipher name arrive at the
            // generator.
            memcpy(inst->alg.cra_name, alg->cra_name, CRYPTO_MAX_ALG_NAME);
            memcpy(inst->alg.cra_driver_name, alg->cra_driver_name, CRYPTO_MAX_ALG_NAME);
        } else {
            err = -ENAMETOOLONG;
            // snprintf returns the length the full text needs, so a value at or above the limit
            // means it was cut. Template eseqiv around cbc(aes) gives eseqiv(cbc(aes)), 16
            // characters.
            if (snprintf(inst->alg.cra_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl->name,
                         alg->cra_name) >= CRYPTO_MAX_ALG_NAME)
                goto err_drop_alg;
            if (snprintf(inst->alg.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", tmpl->name,
                         alg->cra_driver_name) >= CRYPTO_MAX_ALG_NAME)
                goto err_drop_alg;
        }

        // These flags are what skcipher_find_with_ivgen and crypto_init_givcipher_ops recognise a
        // generator instance by.
        inst->alg.cra_flags = CRYPTO_ALG_TYPE_GIVCIPHER | CRYPTO_ALG_GENIV;
        inst->alg.cra_flags |= alg->cra_flags & CRYPTO_ALG_ASYNC;
        inst->alg.cra_priority = alg->cra_priority;
        inst->alg.cra_blocksize = alg->cra_blocksize;
        inst->alg.cra_alignmask = alg->cra_alignmask;
        inst->alg.cra_type = &crypto_givcipher_type;
        inst->alg.cra_u.ablkcipher.ivsize = balg.ivsize;
        inst->alg.cra_u.ablkcipher.min_keysize = balg.min_keysize;
        inst->alg.cra_u.ablkcipher.max_keysize = balg.max_keysize;
        inst->alg.cra_u.ablkcipher.geniv = balg.geniv;
        inst->alg.cra_u.ablkcipher.setkey = balg.setkey;
        inst->alg.cra_u.ablkcipher.encrypt = balg.encrypt;
        inst->alg.cra_u.ablkcipher.decrypt = balg.decrypt;
    }
    return inst;

err_drop_alg:
    crypto_drop_spawn(spawn);
err_free_inst:
    kfree(inst);
    return (crypto_tmpl_instance *)ERR_PTR(err);
}
EXPORT_KSYM_GPL(skcipher_geniv_alloc);

extern "C" void skcipher_geniv_free(crypto_tmpl_instance *inst) {
    // The spawn lies inside the instance's memory, so it is dropped before the free.
    crypto_drop_spawn((crypto_spawn_link *)crypto_instance_ctx(inst));
    kfree(inst);
}
EXPORT_KSYM_GPL(skcipher_geniv_free);

extern "C" int skcipher_geniv_init(crypto_tfm *tfm) {
    crypto_tmpl_instance *inst = crypto_tfm_alg_instance(tfm);
    crypto_tfm *cipher = crypto_spawn_tfm((crypto_spawn_link *)crypto_instance_ctx(inst),
                                          CRYPTO_ALG_TYPE_BLKCIPHER,
                                          CRYPTO_ALG_TYPE_BLKCIPHER_MASK);
    if (IS_ERR(cipher))
        return PTR_ERR(cipher);
    ablkcipher_tfm *crt = &tfm->crt_u.ablkcipher;
    // Replaces the transform's pointer to itself with the inner cipher, which skcipher_geniv_exit
    // later frees through the same field.
    crt->base = __crypto_ablkcipher_cast(cipher);
    // Adds the inner cipher's request size to what is already there, so that a request has room
    // for both.
    crt->reqsize += crypto_ablkcipher_reqsize(crt->base);
    return 0;
}
EXPORT_KSYM_GPL(skcipher_geniv_init);

extern "C" void skcipher_geniv_exit(crypto_tfm *tfm) {
    crypto_free_ablkcipher(tfm->crt_u.ablkcipher.base);
}
EXPORT_KSYM_GPL(skcipher_geniv_exit);

static int __init skcipher_ivgen_default_init(void) {
    skcipher_ivgen_default = "chainiv";
    return 0;
}
crypto_initcall(skcipher_ivgen_default_init, CRYPTO_RANK_IVGEN);
