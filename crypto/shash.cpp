// Synchronous hashes: registration with default operations, the alignment
// rules of their calls, the adapters that serve them through the
// asynchronous and legacy interfaces.
#include "crypto_internal.h"
#include "scatterwalk_internal.h"

#include <xumel/bug.h>
#include <xumel/seq_file.h>

// Gives synchronous hashes one set of calls and serves them through two other interfaces.
// Registration passes through shash_prepare_alg, which checks sizes and fills in missing
// operations, so the calls can use most operations without a null test. The calls compare pointers
// with the algorithm's alignment mask and send unaligned ones through stack buffers. The
// asynchronous adapter keeps its descriptor in each request, the legacy one a single descriptor
// per handle; both create an inner synchronous handle with this table, which is defined further
// down.
extern const crypto_type_table shash_type_table;

// Stands in for a missing setkey, so crypto_shash_setkey can pass on the pointer without testing
// it.
static int shash_no_setkey(crypto_shash *tfm, const u8 *key, unsigned int keylen) {
    return -ENOSYS;
}

extern "C" int crypto_shash_setkey(crypto_shash *tfm, const u8 *key, unsigned int keylen) {
    shash_algorithm *shash = crypto_shash_alg(tfm);
    return crypto_setkey_aligned(tfm, crypto_shash_alignmask(tfm), shash->setkey, key, keylen,
                                 GFP_KERNEL);
}
EXPORT_KSYM_GPL(crypto_shash_setkey);

// Room for len bytes after aligning inside the array. The array already has the context alignment,
// so only mask bits above that are added: with a context alignment of 8, length 64 and mask 63
// give 64 + 56 = 120.
static inline unsigned int shash_align_buffer_size(unsigned len, unsigned long mask) {
    return len + (mask & ~(crypto_tfm_ctx_alignment() - 1));
}

// Copies only the bytes up to the next aligned address and passes the rest straight from the
// message. With mask 3 and an address ending in 1, 3 bytes go through the buffer. A message that
// ends sooner leaves a second update of length 0, which the algorithm must accept.
static int shash_update_unaligned(shash_work_desc *desc, const u8 *data, unsigned int len) {
    crypto_shash *tfm = desc->tfm;
    shash_algorithm *shash = crypto_shash_alg(tfm);
    unsigned long alignmask = crypto_shash_alignmask(tfm);
    unsigned int unaligned_len = alignmask + 1 - ((unsigned long)data & alignmask);
    u8 ubuf[shash_align_buffer_size(64, 63)] __attribute__((aligned(8)));
    // The buffer is sized for a mask of at most 63; a larger one could align buf past its end.
    BUG_ON(alignmask > 63);
    u8 *buf = (u8 *)ALIGN((unsigned long)ubuf, alignmask + 1);
    if (unaligned_len > len)
        unaligned_len = len;
    memcpy(buf, data, unaligned_len);
    int err = shash->update(desc, buf, unaligned_len);
    // The copied bytes can be key material, since hmac_setkey hashes long keys through this path.
    memset(buf, 0, unaligned_len);
    return err ?: shash->update(desc, data + unaligned_len, len - unaligned_len);
}

extern "C" int crypto_shash_update(shash_work_desc *desc, const u8 *data, unsigned int len) {
    crypto_shash *tfm = desc->tfm;
    if ((unsigned long)data & crypto_shash_alignmask(tfm))
        return shash_update_unaligned(desc, data, len);
    return crypto_shash_alg(tfm)->update(desc, data, len);
}
EXPORT_KSYM_GPL(crypto_shash_update);

// The digest is built in an aligned stack buffer and reaches out only on success; the buffer is
// cleared either way. It is large enough because shash_prepare_alg refuses digests above
// HASH_MAX_DESCSIZE.
static int shash_final_unaligned(shash_work_desc *desc, u8 *out) {
    crypto_shash *tfm = desc->tfm;
    unsigned long alignmask = crypto_shash_alignmask(tfm);
    shash_algorithm *shash = crypto_shash_alg(tfm);
    unsigned int ds = crypto_shash_digestsize(tfm);
    u8 ubuf[shash_align_buffer_size(HASH_MAX_DESCSIZE, 63)] __attribute__((aligned(8)));
    BUG_ON(alignmask > 63);
    u8 *buf = (u8 *)ALIGN((unsigned long)ubuf, alignmask + 1);
    int err = shash->final(desc, buf);
    if (!err)
        memcpy(out, buf, ds);
    memset(buf, 0, ds);
    return err;
}

extern "C" int crypto_shash_final(shash_work_desc *desc, u8 *out) {
    crypto_shash *tfm = desc->tfm;
    if ((unsigned long)out & crypto_shash_alignmask(tfm))
        return shash_final_unaligned(desc, out);
    return crypto_shash_alg(tfm)->final(desc, out);
}
EXPORT_KSYM_GPL(crypto_shash_final);

static int shash_finup_unaligned(shash_work_desc *desc, const u8 *data, unsigned int len, u8 *out) {
    return crypto_shash_update(desc, data, len) ?: crypto_shash_final(desc, out);
}

extern "C" int crypto_shash_finup(shash_work_desc *desc, const u8 *data, unsigned int len, u8 *out) {
    crypto_shash *tfm = desc->tfm;
    unsigned long alignmask = crypto_shash_alignmask(tfm);
    // The OR tests both addresses at once: with mask 3, data ending in 4 and out ending in 2 give
    // 6 & 3 = 2. The work is then split, and update and final each deal with their own pointer.
    if (((unsigned long)data | (unsigned long)out) & alignmask)
        return shash_finup_unaligned(desc, data, len, out);
    return crypto_shash_alg(tfm)->finup(desc, data, len, out);
}
EXPORT_KSYM_GPL(crypto_shash_finup);

static int shash_digest_unaligned(shash_work_desc *desc, const u8 *data, unsigned int len, u8 *out) {
    return crypto_shash_init(desc) ?: shash_finup_unaligned(desc, data, len, out);
}

extern "C" int crypto_shash_digest(shash_work_desc *desc, const u8 *data, unsigned int len, u8 *out) {
    crypto_shash *tfm = desc->tfm;
    unsigned long alignmask = crypto_shash_alignmask(tfm);
    if (((unsigned long)data | (unsigned long)out) & alignmask)
        return shash_digest_unaligned(desc, data, len, out);
    return crypto_shash_alg(tfm)->digest(desc, data, len, out);
}
EXPORT_KSYM_GPL(crypto_shash_digest);

static int shash_default_finup(shash_work_desc *desc, const u8 *data, unsigned int len, u8 *out) {
    return crypto_shash_update(desc, data, len) ?: crypto_shash_final(desc, out);
}

// Going through crypto_shash_finup means that an algorithm's own finup is used when it has one.
static int shash_default_digest(shash_work_desc *desc, const u8 *data, unsigned int len, u8 *out) {
    return crypto_shash_alg(desc->tfm)->init(desc) ?: crypto_shash_finup(desc, data, len, out);
}

// The exported state is a raw copy of the descriptor context. An algorithm whose context holds
// pointers or a nested descriptor needs its own pair of functions, as hmac has.
static int shash_default_export(shash_work_desc *desc, void *out) {
    memcpy(out, shash_desc_ctx(desc), crypto_shash_descsize(desc->tfm));
    return 0;
}

static int shash_default_import(shash_work_desc *desc, const void *in) {
    memcpy(shash_desc_ctx(desc), in, crypto_shash_descsize(desc->tfm));
    return 0;
}

// The asynchronous interface over a synchronous hash.
static int shash_async_setkey(crypto_ahash *tfm, const u8 *key, unsigned int keylen) {
    crypto_shash **ctx = (crypto_shash **)crypto_ahash_ctx(tfm);
    return crypto_shash_setkey(*ctx, key, keylen);
}

// Sets tfm and flags in the descriptor kept in the request. Update, final and export skip this and
// take the descriptor as it was left, so an init or import must come first on the same request.
static inline shash_work_desc *shash_async_desc(ahash_op_request *req) {
    crypto_shash **ctx = (crypto_shash **)crypto_ahash_ctx(crypto_ahash_reqtfm(req));
    shash_work_desc *desc = (shash_work_desc *)ahash_request_ctx(req);
    desc->tfm = *ctx;
    desc->flags = req->base.flags;
    return desc;
}

static int shash_async_init(ahash_op_request *req) {
    shash_work_desc *desc = shash_async_desc(req);
    return crypto_shash_init(desc);
}

// The result of each update, 0 or an error, goes to crypto_hash_walk_done, which answers with the
// length of the next piece, 0 at the end, or an error. The value that ends the loop is returned.
extern "C" int shash_ahash_update(ahash_op_request *req, shash_work_desc *desc) {
    hash_walk_state walk;
    int nbytes;
    for (nbytes = crypto_hash_walk_first(req, &walk); nbytes > 0;
         nbytes = crypto_hash_walk_done(&walk, nbytes))
        nbytes = crypto_shash_update(desc, walk.data, nbytes);
    return nbytes;
}
EXPORT_KSYM_GPL(shash_ahash_update);

static int shash_async_update(ahash_op_request *req) {
    return shash_ahash_update(req, (shash_work_desc *)ahash_request_ctx(req));
}

static int shash_async_final(ahash_op_request *req) {
    return crypto_shash_final((shash_work_desc *)ahash_request_ctx(req), req->result);
}

extern "C" int shash_ahash_finup(ahash_op_request *req, shash_work_desc *desc) {
    hash_walk_state walk;
    int nbytes = crypto_hash_walk_first(req, &walk);
    // An empty message has no piece to hash, so only the final step remains.
    if (!nbytes)
        return crypto_shash_final(desc, req->result);
    do {
        // When entrylen and total are both 0 this is the last piece, and finup can hash it and
        // write the digest in one call. Earlier pieces only update.
        nbytes = walk.entrylen || walk.total
                     ? crypto_shash_update(desc, walk.data, nbytes)
                     : crypto_shash_finup(desc, walk.data, nbytes, req->result);
        nbytes = crypto_hash_walk_done(&walk, nbytes);
    } while (nbytes > 0);
    return nbytes;
}
EXPORT_KSYM_GPL(shash_ahash_finup);

static int shash_async_finup(ahash_op_request *req) {
    return shash_ahash_finup(req, shash_async_desc(req));
}

extern "C" int shash_ahash_digest(ahash_op_request *req, shash_work_desc *desc) {
    scatterlist *sg = req->src;
    unsigned int offset = sg->offset;
    unsigned int nbytes = req->nbytes;
    // A short cut for a message inside one page of the first entry: one mapping and one digest
    // call. With 4096-byte pages and offset 100, up to 3995 bytes qualify, provided the entry is
    // longer than the message. Others take the walk below.
    if (nbytes < sg->length && nbytes < PAGE_SIZE - offset_in_page(offset)) {
        u8 *data = (u8 *)kmap_atomic(sg_page(sg) + (offset >> PAGE_SHIFT), crypto_kmap_type(0));
        int err = crypto_shash_digest(desc, data + offset_in_page(offset), nbytes, req->result);
        kunmap_atomic(data, crypto_kmap_type(0));
        // Yielding may sleep, which an atomic mapping forbids, so it has to follow the unmap.
        crypto_yield(desc->flags);
        return err;
    }
    return crypto_shash_init(desc) ?: shash_ahash_finup(req, desc);
}
EXPORT_KSYM_GPL(shash_ahash_digest);

static int shash_async_digest(ahash_op_request *req) {
    return shash_ahash_digest(req, shash_async_desc(req));
}

static int shash_async_export(ahash_op_request *req, void *out) {
    return crypto_shash_export((shash_work_desc *)ahash_request_ctx(req), out);
}

static int shash_async_import(ahash_op_request *req, const void *in) {
    return crypto_shash_import(shash_async_desc(req), in);
}

static void crypto_exit_shash_ops_async(crypto_tfm *tfm) {
    crypto_shash **ctx = (crypto_shash **)crypto_tfm_ctx(tfm);
    crypto_free_shash(*ctx);
}

// Binds an ahash handle to an inner synchronous handle on alg.
extern "C" int crypto_init_shash_ops_async(crypto_tfm *tfm) {
    crypto_alg *calg = tfm->__crt_alg;
    shash_algorithm *alg = __crypto_shash_alg(calg);
    crypto_ahash *crt = __crypto_ahash_cast(tfm);
    crypto_shash **ctx = (crypto_shash **)crypto_tfm_ctx(tfm);

    // The inner handle needs its own reference to the algorithm. A failed creation gives it back
    // below; after success it goes when the exit function frees the handle.
    if (!crypto_mod_get(calg))
        return -EAGAIN;
    crypto_shash *shash = (crypto_shash *)crypto_create_tfm(calg, &shash_type_table);
    if (IS_ERR(shash)) {
        crypto_mod_put(calg);
        return PTR_ERR(shash);
    }
    *ctx = shash;
    tfm->exit = crypto_exit_shash_ops_async;

    crt->init = shash_async_init;
    crt->update = shash_async_update;
    crt->final = shash_async_final;
    crt->finup = shash_async_finup;
    crt->digest = shash_async_digest;
    if (alg->setkey)
        crt->setkey = shash_async_setkey;
    if (alg->export_state)
        crt->export_state = shash_async_export;
    if (alg->import_state)
        crt->import_state = shash_async_import;
    // Each request must have room for the descriptor that shash_async_desc places in it. The size
    // is read from the inner handle because a template can set it there.
    crt->reqsize = sizeof(shash_work_desc) + crypto_shash_descsize(shash);
    return 0;
}

// The legacy interface over a synchronous hash.
static inline shash_work_desc *shash_legacy_desc(legacy_hash_desc *hdesc) {
    // The context holds a pointer to the one descriptor allocated for this handle, so a legacy
    // handle can run only one computation at a time.
    shash_work_desc **descp = (shash_work_desc **)crypto_tfm_ctx(&hdesc->tfm->base);
    shash_work_desc *desc = *descp;
    desc->flags = hdesc->flags;
    return desc;
}

static int shash_compat_setkey(crypto_tfm *tfm, const u8 *key, unsigned int keylen) {
    shash_work_desc **descp = (shash_work_desc **)crypto_tfm_ctx(tfm);
    return crypto_shash_setkey((*descp)->tfm, key, keylen);
}

static int shash_compat_init(legacy_hash_desc *hdesc) {
    return crypto_shash_init(shash_legacy_desc(hdesc));
}

static int shash_compat_update(legacy_hash_desc *hdesc, scatterlist *sg, unsigned int len) {
    shash_work_desc *desc = shash_legacy_desc(hdesc);
    hash_walk_state walk;
    int nbytes;
    for (nbytes = hash_walk_start_legacy(hdesc, &walk, sg, len); nbytes > 0;
         nbytes = crypto_hash_walk_done(&walk, nbytes))
        nbytes = crypto_shash_update(desc, walk.data, nbytes);
    return nbytes;
}

static int shash_compat_final(legacy_hash_desc *hdesc, u8 *out) {
    return crypto_shash_final(shash_legacy_desc(hdesc), out);
}

static int shash_compat_digest(legacy_hash_desc *hdesc, scatterlist *sg, unsigned int nbytes,
                               u8 *out) {
    unsigned int offset = sg->offset;
    // The same short cut as in shash_ahash_digest. Both bounds are strict, so a message that
    // exactly fills the entry goes through init, update and final.
    if (nbytes < sg->length && nbytes < PAGE_SIZE - offset_in_page(offset)) {
        shash_work_desc *desc = shash_legacy_desc(hdesc);
        u8 *data = (u8 *)kmap_atomic(sg_page(sg) + (offset >> PAGE_SHIFT), crypto_kmap_type(0));
        int err = crypto_shash_digest(desc, data + offset_in_page(offset), nbytes, out);
        kunmap_atomic(data, crypto_kmap_type(0));
        crypto_yield(desc->flags);
        return err;
    }
    return shash_compat_init(hdesc) ?: shash_compat_update(hdesc, sg, nbytes) ?:
                                       shash_compat_final(hdesc, out);
}

static void crypto_exit_shash_ops_compat(crypto_tfm *tfm) {
    shash_work_desc **descp = (shash_work_desc **)crypto_tfm_ctx(tfm);
    shash_work_desc *desc = *descp;
    // The handle goes first because its pointer is stored in the descriptor. kzfree then clears
    // the hash state before releasing the memory.
    crypto_free_shash(desc->tfm);
    kzfree(desc);
}

static int crypto_init_shash_ops_compat(crypto_tfm *tfm) {
    legacy_hash_tfm *crt = &tfm->crt_u.hash;
    crypto_alg *calg = tfm->__crt_alg;
    shash_algorithm *alg = __crypto_shash_alg(calg);
    shash_work_desc **descp = (shash_work_desc **)crypto_tfm_ctx(tfm);

    if (!crypto_mod_get(calg))
        return -EAGAIN;
    crypto_shash *shash = (crypto_shash *)crypto_create_tfm(calg, &shash_type_table);
    if (IS_ERR(shash)) {
        crypto_mod_put(calg);
        return PTR_ERR(shash);
    }
    shash_work_desc *desc =
        (shash_work_desc *)kzalloc(sizeof(*desc) + crypto_shash_descsize(shash), GFP_KERNEL);
    if (!desc) {
        // Freeing the handle also gives up the algorithm reference, as in the exit function, so no
        // crypto_mod_put follows.
        crypto_free_shash(shash);
        return -ENOMEM;
    }
    *descp = desc;
    desc->tfm = shash;
    tfm->exit = crypto_exit_shash_ops_compat;

    crt->init = shash_compat_init;
    crt->update = shash_compat_update;
    crt->final = shash_compat_final;
    crt->digest = shash_compat_digest;
    crt->setkey = shash_compat_setkey;
    crt->digestsize = alg->digestsize;
    return 0;
}

static int crypto_init_shash_ops(crypto_tfm *tfm, u32 type, u32 mask) {
    // Only a request for the legacy hash interface, known by its type mask, is set up here;
    // crypto_shash_ctxsize makes the same test and the two must agree.
    if ((mask & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_HASH_MASK)
        return crypto_init_shash_ops_compat(tfm);
    return -EINVAL;
}

static unsigned int crypto_shash_ctxsize(crypto_alg *alg, u32 type, u32 mask) {
    // The legacy context is just the pointer that shash_legacy_desc reads; the descriptor itself
    // is allocated separately.
    if ((mask & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_HASH_MASK)
        return sizeof(shash_work_desc *);
    return 0;
}

static int crypto_shash_init_tfm(crypto_tfm *tfm) {
    crypto_shash *hash = __crypto_shash_cast(tfm);
    // The handle gets its own copy because a template can need another size: hmac_init_tfm
    // computes descsize from its inner hash. Code that allocates descriptors must therefore read
    // the handle, not the algorithm.
    hash->descsize = crypto_shash_alg(hash)->descsize;
    return 0;
}

static unsigned int crypto_shash_extsize(crypto_alg *alg) { return alg->cra_ctxsize; }

static void crypto_shash_show(seq_file *m, crypto_alg *alg) {
    shash_algorithm *salg = __crypto_shash_alg(alg);
    seq_printf(m, "type         : shash\n");
    seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
    seq_printf(m, "digestsize   : %u\n", salg->digestsize);
}

// tfmsize is the number of bytes that precede base in crypto_shash, so the common code can
// allocate the whole handle while working on the tfm inside it.
const crypto_type_table shash_type_table = {
    .ctxsize = crypto_shash_ctxsize,
    .extsize = crypto_shash_extsize,
    .init = crypto_init_shash_ops,
    .init_tfm = crypto_shash_init_tfm,
    .show = crypto_shash_show,
    .type = CRYPTO_ALG_TYPE_SHASH,
    .maskclear = ~CRYPTO_ALG_TYPE_MASK,
    .maskset = CRYPTO_ALG_TYPE_MASK,
    .tfmsize = offsetof(crypto_shash, base),
};

extern "C" crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask) {
    return (crypto_shash *)crypto_alloc_tfm(alg_name, &shash_type_table, type, mask);
}
EXPORT_KSYM_GPL(crypto_alloc_shash);

static int shash_prepare_alg(shash_algorithm *alg) {
    crypto_alg *base = &alg->base;
    // Fixed stack buffers, such as the one in shash_final_unaligned, rely on these limits, so an
    // oversized algorithm is refused before it can be registered.
    if (alg->digestsize > HASH_MAX_DESCSIZE || alg->descsize > HASH_MAX_DESCSIZE ||
        alg->statesize > HASH_MAX_DESCSIZE)
        return -EINVAL;
    base->cra_type = &shash_type_table;
    base->cra_flags &= ~CRYPTO_ALG_TYPE_MASK;
    base->cra_flags |= CRYPTO_ALG_TYPE_SHASH;
    if (!alg->finup)
        alg->finup = shash_default_finup;
    if (!alg->digest)
        alg->digest = shash_default_digest;
    // Export and import are replaced as a pair, and statesize has to follow, since the defaults
    // copy descsize bytes. An import supplied without an export is overwritten.
    if (!alg->export_state) {
        alg->export_state = shash_default_export;
        alg->import_state = shash_default_import;
        alg->statesize = alg->descsize;
    }
    if (!alg->setkey)
        alg->setkey = shash_no_setkey;
    return 0;
}

extern "C" int crypto_register_shash(shash_algorithm *alg) {
    int err = shash_prepare_alg(alg);
    if (err)
        return err;
    return crypto_register_alg(&alg->base);
}
EXPORT_KSYM_GPL(crypto_register_shash);

extern "C" int crypto_unregister_shash(shash_algorithm *alg) {
    return crypto_unregister_alg(&alg->base);
}
EXPORT_KSYM_GPL(crypto_unregister_shash);

// On failure the instance still belongs to the caller, which must free it, as hmac_build_instance
// does.
extern "C" int shash_register_instance(crypto_template_desc *tmpl, shash_instance *inst) {
    int err = shash_prepare_alg(&inst->alg);
    if (err)
        return err;
    return crypto_register_instance(tmpl, shash_crypto_instance(inst));
}
EXPORT_KSYM_GPL(shash_register_instance);

extern "C" void shash_free_instance(crypto_tmpl_instance *inst) {
    // The spawn lies in the instance's own memory, so it must be dropped before that memory is
    // freed.
    crypto_drop_spawn((crypto_spawn_link *)crypto_instance_ctx(inst));
    kfree(shash_instance_of(inst));
}
EXPORT_KSYM_GPL(shash_free_instance);

extern "C" int crypto_init_shash_spawn(crypto_spawn_link *spawn, shash_algorithm *alg,
                                       crypto_tmpl_instance *inst) {
    return crypto_init_spawn2(spawn, &alg->base, inst, &shash_type_table);
}
EXPORT_KSYM_GPL(crypto_init_shash_spawn);

extern "C" shash_algorithm *shash_attr_alg(crypto_tmpl_attr *rta, u32 type, u32 mask) {
    crypto_alg *alg = crypto_attr_alg2(rta, &shash_type_table, type, mask);
    // An error pointer is only cast, so the caller's IS_ERR still recognises it; the conversion is
    // valid just for a real algorithm.
    return IS_ERR(alg) ? (shash_algorithm *)alg : __crypto_shash_alg(alg);
}
EXPORT_KSYM_GPL(shash_attr_alg);
