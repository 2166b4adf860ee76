// "chainiv": each message's IV is the chaining value the previous one left
// (for CBC its last ciphertext block). The asynchronous variant lets one
// request into the cipher at a time and queues the others for the
// "crypto" work queue.
#include "crypto_internal.h"

#include <xumel/bitops.h>
#include <xumel/bug.h>
#include <xumel/softirq.h>
#include <xumel/spinlock.h>
#include <xumel/workqueue.h>

// Hands out the stored IV with each message, encrypts, and keeps the value the cipher leaves for
// the next message. The first request swaps the transform's givencrypt hook after filling the IV
// from the default random generator. The synchronous variant holds a spinlock across the whole
// encryption. In the asynchronous one the INUSE bit plays that part: its holder alone may touch
// the IV and err or queue the work item, while the spinlock covers just adding to and removing
// from the queue. The holder ends in async_chainiv_schedule_work, which either releases the bit or
// passes it on to the worker.
enum { CHAINIV_STATE_INUSE = 0 };

struct chainiv_ctx {
    spinlock_t lock;
    // Takes no space in sizeof; chainiv_alloc adds the IV size to the context size.
    char iv[];
};

struct async_chainiv_ctx {
    unsigned long state;
    spinlock_t lock;
    // Result of the current INUSE holder, valid only while the bit is held.
    int err;
    crypto_req_queue queue;
    work_item postponed;
    char iv[];
};

// Prepares the inner request, which lies in the outer one's context and shares its callback, data
// and info buffer. The IV is not filled in here, as it may be read only under the lock or the
// INUSE bit.
static inline void chainiv_sub_request(giv_cipher_req *req, crypto_ablkcipher *geniv,
                                       u32 clear_flags) {
    async_cipher_req *subreq = (async_cipher_req *)skcipher_givcrypt_reqctx(req);
    ablkcipher_request_set_tfm(subreq, skcipher_geniv_cipher(geniv));
    ablkcipher_request_set_callback(subreq, req->creq.base.flags & ~clear_flags,
                                    req->creq.base.complete, req->creq.base.data);
    ablkcipher_request_set_crypt(subreq, req->creq.src, req->creq.dst, req->creq.nbytes,
                                 req->creq.info);
}

static int chainiv_givencrypt(giv_cipher_req *req) {
    crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
    chainiv_ctx *ctx = (chainiv_ctx *)crypto_ablkcipher_ctx(geniv);
    async_cipher_req *subreq = (async_cipher_req *)skcipher_givcrypt_reqctx(req);
    unsigned int ivsize = crypto_ablkcipher_ivsize(geniv);

    // MAY_SLEEP is removed because the encryption below runs with a spinlock held and bottom
    // halves off.
    chainiv_sub_request(req, geniv, CRYPTO_TFM_REQ_MAY_SLEEP);
    spin_lock_bh(&ctx->lock);
    memcpy(req->giv, ctx->iv, ivsize);
    memcpy(subreq->info, ctx->iv, ivsize);
    int err = crypto_ablkcipher_encrypt(subreq);
    // subreq->info now holds the chaining value after this message. Read, encryption and store
    // share one lock hold, so two messages cannot start from the same value.
    if (!err)
        memcpy(ctx->iv, subreq->info, ivsize);
    spin_unlock_bh(&ctx->lock);
    return err;
}

static int chainiv_givencrypt_first(giv_cipher_req *req) {
    crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
    chainiv_ctx *ctx = (chainiv_ctx *)crypto_ablkcipher_ctx(geniv);
    int err = 0;

    spin_lock_bh(&ctx->lock);
    // Checked again under the lock: several callers may have entered through the old hook, and a
    // second fill would break a chain already in use.
    if (crypto_ablkcipher_crt(geniv)->givencrypt == chainiv_givencrypt_first) {
        crypto_ablkcipher_crt(geniv)->givencrypt = chainiv_givencrypt;
        err = crypto_rng_get_bytes(crypto_default_rng, (u8 *)ctx->iv,
                                   crypto_ablkcipher_ivsize(geniv));
    }
    spin_unlock_bh(&ctx->lock);
    return err ?: chainiv_givencrypt(req);
}

static int chainiv_init_common(crypto_tfm *tfm) {
    tfm->crt_u.ablkcipher.reqsize = sizeof(async_cipher_req);
    return skcipher_geniv_init(tfm);
}

static int chainiv_init(crypto_tfm *tfm) {
    chainiv_ctx *ctx = (chainiv_ctx *)crypto_tfm_ctx(tfm);
    spin_lock_init(&ctx->lock);
    return chainiv_init_common(tfm);
}

static int async_chainiv_schedule_work(async_chainiv_ctx *ctx) {
    // Copied while the bit is still held; once it is cleared, another holder may overwrite
    // ctx->err.
    int err = ctx->err;
    if (!ctx->queue.qlen) {
        barrier(); // one processor: the queue is read before the bit clears
        clear_bit(CHAINIV_STATE_INUSE, &ctx->state);
        // A request may have been queued between the first length test and the clearing, by a
        // caller who saw the bit set and left. Looking again catches it. If someone else has taken
        // the bit by then, the queue is theirs to serve.
        if (!ctx->queue.qlen || test_and_set_bit(CHAINIV_STATE_INUSE, &ctx->state))
            return err;
    }
    int queued = queue_work(kcrypto_wq, &ctx->postponed);
    // queue_work reports false for work that is already pending, which cannot be while only the
    // bit's holder queues it.
    BUG_ON(!queued);
    return err;
}

static int async_chainiv_postpone_request(giv_cipher_req *req) {
    crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
    async_chainiv_ctx *ctx = (async_chainiv_ctx *)crypto_ablkcipher_ctx(geniv);

    spin_lock_bh(&ctx->lock);
    int err = crypto_enqueue_request(&ctx->queue, &req->creq.base);
    spin_unlock_bh(&ctx->lock);
    // If the bit is taken, its holder will find the request when it looks at the queue again. If
    // not, this caller becomes the holder and starts the worker.
    if (test_and_set_bit(CHAINIV_STATE_INUSE, &ctx->state))
        return err;
    ctx->err = err;
    return async_chainiv_schedule_work(ctx);
}

// Needs the INUSE bit held on entry and gives it up through async_chainiv_schedule_work, on
// failure as well. The stored IV moves on only when the encryption returns 0.
static int async_chainiv_givencrypt_tail(giv_cipher_req *req) {
    crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
    async_chainiv_ctx *ctx = (async_chainiv_ctx *)crypto_ablkcipher_ctx(geniv);
    async_cipher_req *subreq = (async_cipher_req *)skcipher_givcrypt_reqctx(req);
    unsigned int ivsize = crypto_ablkcipher_ivsize(geniv);

    memcpy(req->giv, ctx->iv, ivsize);
    memcpy(subreq->info, ctx->iv, ivsize);
    ctx->err = crypto_ablkcipher_encrypt(subreq);
    if (ctx->err)
        goto out;
    memcpy(ctx->iv, subreq->info, ivsize);
out:
    return async_chainiv_schedule_work(ctx);
}

static int async_chainiv_givencrypt(giv_cipher_req *req) {
    crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
    async_chainiv_ctx *ctx = (async_chainiv_ctx *)crypto_ablkcipher_ctx(geniv);

    chainiv_sub_request(req, geniv, 0);
    if (test_and_set_bit(CHAINIV_STATE_INUSE, &ctx->state))
        goto postpone;
    // The bit was free but older requests are waiting, so this one lines up behind them instead of
    // overtaking.
    if (ctx->queue.qlen) {
        clear_bit(CHAINIV_STATE_INUSE, &ctx->state);
        goto postpone;
    }
    return async_chainiv_givencrypt_tail(req);
postpone:
    return async_chainiv_postpone_request(req);
}

static int async_chainiv_givencrypt_first(giv_cipher_req *req) {
    crypto_ablkcipher *geniv = skcipher_givcrypt_reqtfm(req);
    async_chainiv_ctx *ctx = (async_chainiv_ctx *)crypto_ablkcipher_ctx(geniv);
    int err = 0;

    // If another caller holds the bit, this one skips the setup and takes the normal path, where
    // it is queued.
    if (test_and_set_bit(CHAINIV_STATE_INUSE, &ctx->state))
        goto out;
    if (crypto_ablkcipher_crt(geniv)->givencrypt == async_chainiv_givencrypt_first) {
        crypto_ablkcipher_crt(geniv)->givencrypt = async_chainiv_givencrypt;
        err = crypto_rng_get_bytes(crypto_default_rng, (u8 *)ctx->iv,
                                   crypto_ablkcipher_ivsize(geniv));
    }
    clear_bit(CHAINIV_STATE_INUSE, &ctx->state);
    if (err)
        return err;
out:
    return async_chainiv_givencrypt(req);
}

// Handles one request per run, with the INUSE bit inherited from whoever queued the work;
// async_chainiv_givencrypt_tail queues it again if more are waiting.
static void async_chainiv_do_postponed(work_item *work) {
    async_chainiv_ctx *ctx = container_of(work, async_chainiv_ctx, postponed);

    spin_lock_bh(&ctx->lock);
    crypto_async_req *areq = crypto_dequeue_request(&ctx->queue);
    spin_unlock_bh(&ctx->lock);
    if (!areq) {
        // An empty queue still leaves the bit held, and this call releases it.
        async_chainiv_schedule_work(ctx);
        return;
    }
    giv_cipher_req *req = skcipher_givcrypt_cast(areq);
    async_cipher_req *subreq = (async_cipher_req *)skcipher_givcrypt_reqctx(req);
    // The worker runs in process context with no spinlock held, so the cipher may sleep here even
    // if the submitter could not.
    subreq->base.flags |= CRYPTO_TFM_REQ_MAY_SLEEP;
    int err = async_chainiv_givencrypt_tail(req);
    // The callback runs with bottom halves disabled, the same condition it meets when completed
    // from a softirq.
    local_bh_disable();
    req->creq.base.complete(&req->creq.base, err);
    local_bh_enable();
}

static int async_chainiv_init(crypto_tfm *tfm) {
    async_chainiv_ctx *ctx = (async_chainiv_ctx *)crypto_tfm_ctx(tfm);
    spin_lock_init(&ctx->lock);
    crypto_init_queue(&ctx->queue, 100);
    INIT_WORK(&ctx->postponed, async_chainiv_do_postponed);
    return chainiv_init_common(tfm);
}

static void async_chainiv_exit(crypto_tfm *tfm) {
    async_chainiv_ctx *ctx = (async_chainiv_ctx *)crypto_tfm_ctx(tfm);
    // A held bit or a waiting request would mean the worker may still use this context after it is
    // freed.
    BUG_ON(test_bit(CHAINIV_STATE_INUSE, &ctx->state) || ctx->queue.qlen);
    skcipher_geniv_exit(tfm);
}

static crypto_tmpl_instance *chainiv_alloc(crypto_tmpl_attr **tb);
static void chainiv_free(crypto_tmpl_instance *inst);

static crypto_template_desc chainiv_tmpl = {
    .alloc = chainiv_alloc,
    .free = chainiv_free,
    .name = "chainiv",
};

static crypto_tmpl_instance *chainiv_alloc(crypto_tmpl_attr **tb) {
    crypto_attr_type *algt = crypto_get_attr_type(tb);
    if (IS_ERR(algt))
        return (crypto_tmpl_instance *)algt;
    int err = crypto_get_default_rng();
    if (err)
        return (crypto_tmpl_instance *)ERR_PTR(err);

    crypto_tmpl_instance *inst = skcipher_geniv_alloc(&chainiv_tmpl, tb, 0, 0);
    if (IS_ERR(inst)) {
        crypto_put_default_rng();
        return inst;
    }

    inst->alg.cra_u.ablkcipher.givencrypt = chainiv_givencrypt_first;
    inst->alg.cra_init = chainiv_init;
    inst->alg.cra_exit = skcipher_geniv_exit;
    inst->alg.cra_ctxsize = sizeof(chainiv_ctx);

    // True unless the caller's mask includes the ASYNC bit while its type lacks it. Type 0 with
    // mask 0 gets the asynchronous variant; type 0 with mask ASYNC keeps the synchronous one.
    if (!((algt->type ^ CRYPTO_ALG_ASYNC) & algt->mask & CRYPTO_ALG_ASYNC)) {
        inst->alg.cra_flags |= CRYPTO_ALG_ASYNC;
        inst->alg.cra_u.ablkcipher.givencrypt = async_chainiv_givencrypt_first;
        inst->alg.cra_init = async_chainiv_init;
        inst->alg.cra_exit = async_chainiv_exit;
        inst->alg.cra_ctxsize = sizeof(async_chainiv_ctx);
    }
    // Added after the choice, since each variant assigns its own struct size; this is the room for
    // the trailing iv array.
    inst->alg.cra_ctxsize += inst->alg.cra_u.ablkcipher.ivsize;
    return inst;
}

static void chainiv_free(crypto_tmpl_instance *inst) {
    skcipher_geniv_free(inst);
    // Pairs with the reference taken in chainiv_alloc, which is held for as long as the instance
    // exists.
    crypto_put_default_rng();
}

static int __init chainiv_module_init(void) { return crypto_register_template(&chainiv_tmpl); }
crypto_initcall(chainiv_module_init, CRYPTO_RANK_CHAINIV);
