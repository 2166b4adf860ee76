// Asynchronous hashes: the frontend that opens any hash (synchronous ones
// through an inner handle), digests to misaligned results through a
// bounce, and the hash walk that feeds a scatter list piece by piece.
#include "crypto_internal.h"
#include "scatterwalk_internal.h"

#include <xumel/seq_file.h>

struct ahash_bounce {
    crypto_completion_t complete;
    void *data;
    u8 *result;
    void *ubuf[] CRYPTO_MINALIGN_ATTR;
};

static int hash_walk_next(hash_walk_state *walk) {
    unsigned int alignmask = walk->alignmask;
    unsigned int offset = walk->offset;
    unsigned int nbytes = walk->entrylen < PAGE_SIZE - offset ? walk->entrylen : PAGE_SIZE - offset;
    walk->data = (u8 *)kmap_atomic(walk->pg, crypto_kmap_type(0)) + offset;
    if (offset & alignmask) {
        unsigned int unaligned = alignmask + 1 - (offset & alignmask);
        if (nbytes > unaligned)
            nbytes = unaligned;
    }
    walk->entrylen -= nbytes;
    return nbytes;
}

static int hash_walk_new_entry(hash_walk_state *walk) {
    scatterlist *sg = walk->sg;
    walk->offset = offset_in_page(sg->offset);
    walk->pg = sg_page(sg) + (sg->offset >> PAGE_SHIFT);
    walk->entrylen = sg->length < walk->total ? sg->length : walk->total;
    walk->total -= walk->entrylen;
    return hash_walk_next(walk);
}

extern "C" int crypto_hash_walk_done(hash_walk_state *walk, int err) {
    unsigned int alignmask = walk->alignmask;
    unsigned int nbytes = walk->entrylen;

    walk->data -= walk->offset;
    if (nbytes && walk->offset & alignmask && !err) {
        walk->offset = ALIGN(walk->offset, alignmask + 1);
        walk->data += walk->offset;
        nbytes = nbytes < PAGE_SIZE - walk->offset ? nbytes : PAGE_SIZE - walk->offset;
        walk->entrylen -= nbytes;
        return nbytes;
    }

    kunmap_atomic(walk->data, crypto_kmap_type(0));
    crypto_yield(walk->flags);
    if (err)
        return err;
    if (nbytes) {
        walk->offset = 0;
        walk->pg++;
        return hash_walk_next(walk);
    }
    if (!walk->total)
        return 0;
    walk->sg = scatterwalk_sg_next(walk->sg);
    return hash_walk_new_entry(walk);
}
EXPORT_KSYM_GPL(crypto_hash_walk_done);

extern "C" int crypto_hash_walk_first(ahash_op_request *req, hash_walk_state *walk) {
    walk->total = req->nbytes;
    if (!walk->total)
        return 0;
    walk->alignmask = crypto_ahash_alignmask(crypto_ahash_reqtfm(req));
    walk->sg = req->src;
    walk->flags = req->base.flags;
    return hash_walk_new_entry(walk);
}
EXPORT_KSYM_GPL(crypto_hash_walk_first);

extern "C" int hash_walk_start_legacy(legacy_hash_desc *hdesc, hash_walk_state *walk,
                                      scatterlist *sg, unsigned int len) {
    walk->total = len;
    if (!walk->total)
        return 0;
    walk->alignmask = crypto_tfm_alg_alignmask(&hdesc->tfm->base);
    walk->sg = sg;
    walk->flags = hdesc->flags;
    return hash_walk_new_entry(walk);
}
EXPORT_KSYM_GPL(hash_walk_start_legacy);

static int ahash_nosetkey(crypto_ahash *tfm, const u8 *key, unsigned int keylen) { return -ENOSYS; }
static int ahash_noexport(ahash_op_request *req, void *out) { return -ENOSYS; }
static int ahash_noimport(ahash_op_request *req, const void *in) { return -ENOSYS; }

extern "C" int crypto_ahash_setkey(crypto_ahash *tfm, const u8 *key, unsigned int keylen) {
    return crypto_setkey_aligned(tfm, crypto_ahash_alignmask(tfm), tfm->setkey, key, keylen,
                                 GFP_KERNEL);
}
EXPORT_KSYM_GPL(crypto_ahash_setkey);

static inline unsigned int ahash_align_buffer_size(unsigned len, unsigned long mask) {
    return len + (mask & ~(crypto_tfm_ctx_alignment() - 1));
}

static int ahash_save_req(ahash_op_request *req, crypto_completion_t cplt) {
    crypto_ahash *tfm = crypto_ahash_reqtfm(req);
    unsigned long alignmask = crypto_ahash_alignmask(tfm);
    unsigned int ds = crypto_ahash_digestsize(tfm);
    ahash_bounce *priv = (ahash_bounce *)kmalloc(
        sizeof(*priv) + ahash_align_buffer_size(ds, alignmask),
        (req->base.flags & CRYPTO_TFM_REQ_MAY_SLEEP) ? GFP_KERNEL : GFP_ATOMIC);
    if (!priv)
        return -ENOMEM;
    priv->result = req->result;
    priv->complete = req->base.complete;
    priv->data = req->base.data;
    req->result = (u8 *)ALIGN((unsigned long)priv->ubuf, alignmask + 1);
    req->base.complete = cplt;
    req->base.data = req;
    req->priv = priv;
    return 0;
}

static void ahash_restore_req(ahash_op_request *req, int err) {
    ahash_bounce *priv = req->priv;
    if (!err)
        memcpy(priv->result, req->result, crypto_ahash_digestsize(crypto_ahash_reqtfm(req)));
    req->result = priv->result;
    req->base.complete = priv->complete;
    req->base.data = priv->data;
    req->priv = nullptr;
    kzfree(priv);
}

static void ahash_op_unaligned_done(crypto_async_req *areq, int err) {
    ahash_op_request *req = (ahash_op_request *)areq->data;
    if (err == -EINPROGRESS)
        return;
    ahash_restore_req(req, err);
    req->base.complete(&req->base, err);
}

static int ahash_bounced_op(ahash_op_request *req, int (*op)(ahash_op_request *)) {
    int err = ahash_save_req(req, ahash_op_unaligned_done);
    if (err)
        return err;
    err = op(req);
    if (err != -EINPROGRESS)
        ahash_restore_req(req, err);
    return err;
}

static inline int crypto_ahash_op(ahash_op_request *req, int (*op)(ahash_op_request *)) {
    crypto_ahash *tfm = crypto_ahash_reqtfm(req);
    if ((unsigned long)req->result & crypto_ahash_alignmask(tfm))
        return ahash_bounced_op(req, op);
    return op(req);
}

extern "C" int crypto_ahash_final(ahash_op_request *req) {
    return crypto_ahash_op(req, crypto_ahash_reqtfm(req)->final);
}
EXPORT_KSYM_GPL(crypto_ahash_final);

extern "C" int crypto_ahash_finup(ahash_op_request *req) {
    return crypto_ahash_op(req, crypto_ahash_reqtfm(req)->finup);
}
EXPORT_KSYM_GPL(crypto_ahash_finup);

extern "C" int crypto_ahash_digest(ahash_op_request *req) {
    return crypto_ahash_op(req, crypto_ahash_reqtfm(req)->digest);
}
EXPORT_KSYM_GPL(crypto_ahash_digest);

static void ahash_def_finup_done2(crypto_async_req *areq, int err) {
    ahash_op_request *req = (ahash_op_request *)areq->data;
    if (err == -EINPROGRESS)
        return;
    ahash_restore_req(req, err);
    req->base.complete(&req->base, err);
}

static int ahash_def_finup_finish1(ahash_op_request *req, int err) {
    if (err)
        goto out;
    req->base.complete = ahash_def_finup_done2;
    req->base.flags &= ~CRYPTO_TFM_REQ_MAY_SLEEP;
    err = crypto_ahash_reqtfm(req)->final(req);
out:
    if (err != -EINPROGRESS)
        ahash_restore_req(req, err);
    return err;
}

static void ahash_def_finup_done1(crypto_async_req *areq, int err) {
    ahash_op_request *req = (ahash_op_request *)areq->data;
    if (err == -EINPROGRESS)
        return;
    crypto_completion_t complete = req->priv->complete;
    err = ahash_def_finup_finish1(req, err);
    if (err != -EINPROGRESS)
        complete(&req->base, err);
}

static int ahash_def_finup(ahash_op_request *req) {
    int err = ahash_save_req(req, ahash_def_finup_done1);
    if (err)
        return err;
    err = crypto_ahash_reqtfm(req)->update(req);
    return ahash_def_finup_finish1(req, err);
}

static int crypto_ahash_bind(crypto_tfm *tfm) {
    crypto_ahash *hash = __crypto_ahash_cast(tfm);
    hash->setkey = ahash_nosetkey;
    hash->export_state = ahash_noexport;
    hash->import_state = ahash_noimport;
    if (tfm->__crt_alg->cra_type != &crypto_ahash_type)
        return crypto_init_shash_ops_async(tfm);

    ahash_algorithm *alg = __crypto_ahash_alg(tfm->__crt_alg);
    hash->init = alg->init;
    hash->update = alg->update;
    hash->final = alg->final;
    hash->finup = alg->finup ?: ahash_def_finup;
    hash->digest = alg->digest;
    if (alg->setkey)
        hash->setkey = alg->setkey;
    if (alg->export_state)
        hash->export_state = alg->export_state;
    if (alg->import_state)
        hash->import_state = alg->import_state;
    return 0;
}

static unsigned int crypto_ahash_extra_size(crypto_alg *alg) {
    if (alg->cra_type == &crypto_ahash_type)
        return alg->cra_ctxsize;
    return sizeof(crypto_shash *);
}

static void crypto_ahash_show(seq_file *m, crypto_alg *alg) {
    seq_printf(m, "type         : ahash\n");
    seq_printf(m, "async        : %s\n", alg->cra_flags & CRYPTO_ALG_ASYNC ? "yes" : "no");
    seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
    seq_printf(m, "digestsize   : %u\n", __crypto_ahash_alg(alg)->digestsize);
}

extern "C" const crypto_type_table crypto_ahash_type = {
    .extsize = crypto_ahash_extra_size,
    .init_tfm = crypto_ahash_bind,
    .show = crypto_ahash_show,
    .type = CRYPTO_ALG_TYPE_AHASH,
    .maskclear = ~CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_AHASH_MASK,
    .tfmsize = offsetof(crypto_ahash, base),
};
EXPORT_KSYM_GPL(crypto_ahash_type);

extern "C" unsigned int crypto_ahash_digestsize(crypto_ahash *tfm) {
    crypto_alg *alg = tfm->base.__crt_alg;
    if (alg->cra_type == &crypto_ahash_type)
        return __crypto_ahash_alg(alg)->digestsize;
    return __crypto_shash_alg(alg)->digestsize;
}
EXPORT_KSYM_GPL(crypto_ahash_digestsize);

extern "C" crypto_ahash *crypto_alloc_ahash(const char *alg_name, u32 type, u32 mask) {
    return (crypto_ahash *)crypto_alloc_tfm(alg_name, &crypto_ahash_type, type, mask);
}
EXPORT_KSYM_GPL(crypto_alloc_ahash);

static int ahash_prepare_alg(ahash_algorithm *alg) {
    crypto_alg *base = &alg->base;
    if (alg->digestsize > HASH_MAX_DESCSIZE || alg->statesize > HASH_MAX_DESCSIZE)
        return -EINVAL;
    base->cra_type = &crypto_ahash_type;
    base->cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
    base->cra_flags |= CRYPTO_ALG_TYPE_AHASH;
    return 0;
}

extern "C" int crypto_register_ahash(ahash_algorithm *alg) {
    int err = ahash_prepare_alg(alg);
    if (err)
        return err;
    return crypto_register_alg(&alg->base);
}
EXPORT_KSYM_GPL(crypto_register_ahash);

extern "C" int crypto_unregister_ahash(ahash_algorithm *alg) {
    return crypto_unregister_alg(&alg->base);
}
EXPORT_KSYM_GPL(crypto_unregister_ahash);

extern "C" int ahash_register_instance(crypto_template_desc *tmpl, ahash_instance *inst) {
    int err = ahash_prepare_alg(&inst->alg);
    if (err)
        return err;
    return crypto_register_instance(tmpl, ahash_crypto_instance(inst));
}
EXPORT_KSYM_GPL(ahash_register_instance);

extern "C" void ahash_free_instance(crypto_tmpl_instance *inst) {
    crypto_drop_spawn((crypto_spawn_link *)crypto_instance_ctx(inst));
    kfree(container_of(&inst->alg, ahash_instance, alg.base));
}
EXPORT_KSYM_GPL(ahash_free_instance);

extern "C" int crypto_init_ahash_spawn(crypto_spawn_link *spawn, ahash_algorithm *alg,
                                       crypto_tmpl_instance *inst) {
    return crypto_init_spawn2(spawn, &alg->base, inst, &crypto_ahash_type);
}
EXPORT_KSYM_GPL(crypto_init_ahash_spawn);

extern "C" ahash_algorithm *ahash_attr_alg(crypto_tmpl_attr *rta, u32 type, u32 mask) {
    crypto_alg *alg = crypto_attr_alg2(rta, &crypto_ahash_type, type, mask);
    return IS_ERR(alg) ? (ahash_algorithm *)alg : __crypto_ahash_alg(alg);
}
EXPORT_KSYM_GPL(ahash_attr_alg);
