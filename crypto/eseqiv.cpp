// "eseqiv": the IV is the message's sequence number encrypted under a
// random salt, as the first block of one CBC pass over IV and data.
#include "crypto_internal.h"

#include <xumel/mm.h>
#include <xumel/spinlock.h>

// Wraps a block-chained cipher so that each request gets its IV from its sequence number. The
// first request draws a salt into the transform's context, then later ones skip that step. For
// each request the sequence number is placed in front of the data through a small scatterlist, the
// salt becomes the chaining IV, and one inner encryption covers both, leaving the finished IV in
// the first block. If that block was built in the request's own buffer, it is copied to the caller
// once encryption succeeds, at once or from the completion callback.
struct eseqiv_req_ctx {
    scatterlist src[2];
    scatterlist dst[2];
    char tail[];
};

struct eseqiv_ctx {
    spinlock_t lock;
    // Distance from tail to the inner request, worked out in eseqiv_init; the aligned IV buffer
    // lies before it.
    unsigned int reqoff;
    // One IV's length of bytes, for which eseqiv_alloc enlarges the context.
    char salt[];
};

// Copies the encrypted IV to the caller. The address is computed just as in eseqiv_givencrypt and
// must stay in step with it.
static void eseqiv_complete2(giv_cipher_req *req) {
    crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
    eseqiv_req_ctx *reqctx = (eseqiv_req_ctx *)skcipher_givcrypt_reqctx(req);
    memcpy(req->giv, (u8 *)ALIGN((unsigned long)reqctx->tail, crypto_ablkcipher_alignmask(geniv) + 1),
           crypto_ablkcipher_ivsize(geniv));
}

static void eseqiv_complete(crypto_async_req *base, int err) {
    giv_cipher_req *req = (giv_cipher_req *)base->data;
    // With an error the IV buffer is not copied, but the caller's callback still runs and gets the
    // code.
    if (!err)
        eseqiv_complete2(req);
    req->creq.base.complete(&req->creq.base, err);
}

// The data's first byte, or null for a page without a kernel address.
static inline u8 *eseqiv_first_byte(scatterlist *sg) {
    page *p = sg_page(sg);
    if (PageHighMem(p))
        return nullptr;
    return (u8 *)lowmem_page_address(p) + sg->offset;
}

// A pair of entries: the IV block, then the rest of the list (joined to the
// IV entry when the data follows the IV in memory).
static void eseqiv_chain(scatterlist *pair, u8 *giv, unsigned int ivsize, scatterlist *list,
                         u8 *first) {
    sg_init_table(pair, 2);
    sg_set_buf(pair, giv, ivsize);
    scatterlist *next = list;
    if (first == giv + ivsize) {
        // The IV and the first data entry become one run, so that entry is skipped in the caller's
        // list: a 16-byte IV before 64 bytes gives a single entry of 80.
        pair[0].length += list->length;
        next = scatterwalk_sg_next(list);
    }
    // The second entry was marked as the end by sg_init_table; the link has to clear that mark, or
    // a walk would stop after the IV.
    if (next) {
        // A link entry: the walkers follow a zero-length element.
        pair[1].page_link = (unsigned long)next & ~(SG_CHAIN_MARK | SG_END_MARK);
        pair[1].offset = 0;
        pair[1].length = 0;
    } else {
        // The data was wholly taken into the first entry, so the list ends there.
        sg_mark_end(&pair[0]);
    }
}

static int eseqiv_givencrypt(giv_cipher_req *req) {
    crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
    eseqiv_ctx *ctx = (eseqiv_ctx *)crypto_ablkcipher_ctx(geniv);
    eseqiv_req_ctx *reqctx = (eseqiv_req_ctx *)skcipher_givcrypt_reqctx(req);
    async_cipher_req *subreq = (async_cipher_req *)(reqctx->tail + ctx->reqoff);
    unsigned int ivsize = crypto_ablkcipher_ivsize(geniv);

    ablkcipher_request_set_tfm(subreq, skcipher_geniv_cipher(geniv));
    u8 *giv = req->giv;
    crypto_completion_t complete = req->creq.base.complete;
    void *data = req->creq.base.data;

    u8 *vsrc = eseqiv_first_byte(req->creq.src);
    u8 *vdst = eseqiv_first_byte(req->creq.dst);
    // If the caller's IV buffer directly precedes the source or destination data, the IV is
    // encrypted in place and the caller's callback can be used as it is. Otherwise the request's
    // own buffer is used and eseqiv_complete is put in between to copy the result. A null address
    // for a highmem page counts as not adjacent.
    if (vsrc != giv + ivsize && vdst != giv + ivsize) {
        giv = (u8 *)ALIGN((unsigned long)reqctx->tail, crypto_ablkcipher_alignmask(geniv) + 1);
        complete = eseqiv_complete;
        data = req;
    }
    ablkcipher_request_set_callback(subreq, req->creq.base.flags, complete, data);

    eseqiv_chain(reqctx->src, giv, ivsize, req->creq.src, vsrc);
    scatterlist *dst = reqctx->src;
    // An in-place request keeps one list for both directions; separate buffers need a second pair
    // that starts with the same IV block.
    if (req->creq.src != req->creq.dst) {
        eseqiv_chain(reqctx->dst, giv, ivsize, req->creq.dst, vdst);
        dst = reqctx->dst;
    }
    ablkcipher_request_set_crypt(subreq, reqctx->src, dst, req->creq.nbytes + ivsize,
                                 req->creq.info);

    // The inner request takes its chaining IV from info, so the caller's buffer is overwritten
    // with the salt before encryption starts.
    memcpy(req->creq.info, ctx->salt, ivsize);

    unsigned int len = ivsize;
    // The number is stored big-endian at the end of the IV block. With a 16-byte IV and sequence
    // number 258, fourteen zero bytes are followed by 01 and 02; an IV shorter than 8 bytes takes
    // the low-order bytes.
    if (ivsize > sizeof(u64)) {
        memset(giv, 0, ivsize - sizeof(u64));
        len = sizeof(u64);
    }
    u8 seq[8];
    for (int i = 0; i < 8; i++)
        seq[i] = req->seq >> (56 - 8 * i);
    memcpy(giv + ivsize - len, seq + sizeof(seq) - len, len);

    int err = crypto_ablkcipher_encrypt(subreq);
    // A request still in progress also returns here, as its code is non-zero; eseqiv_complete then
    // does the copy later.
    if (err)
        return err;
    if (giv != req->giv)
        eseqiv_complete2(req);
    return 0;
}

static int eseqiv_givencrypt_first(giv_cipher_req *req) {
    crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
    eseqiv_ctx *ctx = (eseqiv_ctx *)crypto_ablkcipher_ctx(geniv);
    int err = 0;

    spin_lock_bh(&ctx->lock);
    // Several requests can arrive before the slot is switched. Under the lock, those that find it
    // already changed leave the salt alone, since redrawing it would change the IVs of requests
    // under way.
    if (crypto_ablkcipher_crt(geniv)->givencrypt == eseqiv_givencrypt_first) {
        crypto_ablkcipher_crt(geniv)->givencrypt = eseqiv_givencrypt;
        err = crypto_rng_get_bytes(crypto_default_rng, (u8 *)ctx->salt,
                                   crypto_ablkcipher_ivsize(geniv));
    }
    spin_unlock_bh(&ctx->lock);
    return err ?: eseqiv_givencrypt(req);
}

static int eseqiv_init(crypto_tfm *tfm) {
    crypto_ablkcipher *geniv = __crypto_ablkcipher_cast(tfm);
    eseqiv_ctx *ctx = (eseqiv_ctx *)crypto_ablkcipher_ctx(geniv);
    unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);

    spin_lock_init(&ctx->lock);
    unsigned int reqsize = sizeof(eseqiv_req_ctx);
    // Room for the IV plus slack for the mask bits beyond the context's own alignment: with a
    // context alignment of 8, a mask of 15 adds 8 bytes and a mask of 3 adds none.
    unsigned int tail = tfm->__crt_alg->cra_u.ablkcipher.ivsize +
                        (alignmask & ~(crypto_tfm_ctx_alignment() - 1));
    // Rounded up so that the inner request, which follows directly, starts on a context-aligned
    // offset.
    reqsize = ALIGN(reqsize + tail, crypto_tfm_ctx_alignment());
    ctx->reqoff = reqsize - sizeof(eseqiv_req_ctx);
    tfm->crt_u.ablkcipher.reqsize = reqsize + sizeof(async_cipher_req);
    return skcipher_geniv_init(tfm);
}

static crypto_tmpl_instance *eseqiv_alloc(crypto_tmpl_attr **tb);
static void eseqiv_free(crypto_tmpl_instance *inst);

static crypto_template_desc eseqiv_tmpl = {
    .alloc = eseqiv_alloc,
    .free = eseqiv_free,
    .name = "eseqiv",
};

static crypto_tmpl_instance *eseqiv_alloc(crypto_tmpl_attr **tb) {
    // The reference to the default generator lasts as long as the instance: eseqiv_free drops it,
    // or the error path below does.
    int err = crypto_get_default_rng();
    if (err)
        return (crypto_tmpl_instance *)ERR_PTR(err);
    crypto_tmpl_instance *inst = skcipher_geniv_alloc(&eseqiv_tmpl, tb, 0, 0);
    if (IS_ERR(inst))
        goto put_rng;
    // The IV must fill exactly one cipher block, because it is encrypted as the first block of the
    // chain and the data has to start at the next.
    if (inst->alg.cra_u.ablkcipher.ivsize != inst->alg.cra_blocksize) {
        skcipher_geniv_free(inst);
        inst = (crypto_tmpl_instance *)ERR_PTR(-EINVAL);
        goto put_rng;
    }
    inst->alg.cra_u.ablkcipher.givencrypt = eseqiv_givencrypt_first;
    inst->alg.cra_init = eseqiv_init;
    inst->alg.cra_exit = skcipher_geniv_exit;
    inst->alg.cra_ctxsize = sizeof(eseqiv_ctx) + inst->alg.cra_u.ablkcipher.ivsize;
    return inst;
put_rng:
    crypto_put_default_rng();
    return inst;
}

static void eseqiv_free(crypto_tmpl_instance *inst) {
    skcipher_geniv_free(inst);
    crypto_put_default_rng();
}

static int __init eseqiv_module_init(void) { return crypto_register_template(&eseqiv_tmpl); }
crypto_initcall(eseqiv_module_init, CRYPTO_RANK_ESEQIV);
