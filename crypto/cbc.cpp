// CBC mode over any single-block cipher whose block is a power of two.
#include "crypto_internal.h"

// Chains a single-block cipher over the stretches that the block walk delivers, and registers a
// "cbc" template that builds such an algorithm around a given cipher. crypto_cbc_crypt picks one
// of four loops for each step, by direction and by whether source and destination coincide. Every
// loop expects at least one whole block, returns the bytes left over and leaves in walk->iv the
// last ciphertext block, from which the next step continues. The child cipher held in the context
// is created with the transform, gets its key through the parent, and is freed with it.
struct crypto_cbc_ctx {
    crypto_cipher *child;
};

static int crypto_cbc_setkey(crypto_tfm *parent, const u8 *key, unsigned int keylen) {
    crypto_cbc_ctx *ctx = (crypto_cbc_ctx *)crypto_tfm_ctx(parent);
    crypto_cipher *child = ctx->child;
    // Request flags go down to the child before its setkey, and result flags come back up after it
    // even on failure, so the parent's caller can see why a key was refused.
    crypto_cipher_clear_flags(child, CRYPTO_TFM_REQ_MASK);
    crypto_cipher_set_flags(child, crypto_tfm_get_flags(parent) & CRYPTO_TFM_REQ_MASK);
    int err = crypto_cipher_setkey(child, key, keylen);
    crypto_tfm_set_flags(parent, crypto_cipher_get_flags(child) & CRYPTO_TFM_RES_MASK);
    return err;
}

typedef void (*block_fn)(crypto_tfm *, u8 *, const u8 *);

static int crypto_cbc_encrypt_segment(block_walk_state *walk, crypto_tfm *tfm, block_fn fn,
                                      unsigned int bsize) {
    unsigned int nbytes = walk->nbytes;
    u8 *src = walk->src.virt.addr;
    u8 *dst = walk->dst.virt.addr;
    u8 *iv = walk->iv;
    // walk->iv itself serves as the work buffer: it takes the plaintext, is encrypted into dst,
    // then receives the ciphertext. It is therefore already right for the next step when the loop
    // ends.
    do {
        crypto_xor(iv, src, bsize);
        fn(tfm, dst, iv);
        memcpy(iv, dst, bsize);
        src += bsize;
        dst += bsize;
    } while ((nbytes -= bsize) >= bsize);
    return nbytes;
}

static int crypto_cbc_encrypt_inplace(block_walk_state *walk, crypto_tfm *tfm, block_fn fn,
                                      unsigned int bsize) {
    unsigned int nbytes = walk->nbytes;
    u8 *src = walk->src.virt.addr;
    u8 *iv = walk->iv;
    do {
        crypto_xor(src, iv, bsize);
        fn(tfm, src, src);
        // Only the pointer moves: the ciphertext just written is the next block's chaining value,
        // and nothing later overwrites it. One copy after the loop is enough.
        iv = src;
        src += bsize;
    } while ((nbytes -= bsize) >= bsize);
    memcpy(walk->iv, iv, bsize);
    return nbytes;
}

static int crypto_cbc_decrypt_segment(block_walk_state *walk, crypto_tfm *tfm, block_fn fn,
                                      unsigned int bsize) {
    unsigned int nbytes = walk->nbytes;
    u8 *src = walk->src.virt.addr;
    u8 *dst = walk->dst.virt.addr;
    u8 *iv = walk->iv;
    do {
        fn(tfm, dst, src);
        crypto_xor(dst, iv, bsize);
        // The source is left untouched by this variant, so the previous ciphertext block can be
        // read in place without being saved.
        iv = src;
        src += bsize;
        dst += bsize;
    } while ((nbytes -= bsize) >= bsize);
    memcpy(walk->iv, iv, bsize);
    return nbytes;
}

// With 52 bytes and 16-byte blocks, src starts at offset 52 - 4 - 16 = 32. Blocks at 32, 16 and 0
// are decrypted in that order and 4 is returned. The mask in that sum needs a power-of-two block
// size.
static int crypto_cbc_decrypt_inplace(block_walk_state *walk, crypto_tfm *tfm, block_fn fn,
                                      unsigned int bsize) {
    unsigned int nbytes = walk->nbytes;
    u8 *src = walk->src.virt.addr;
    u8 last_iv[CRYPTO_MAX_BLOCKSIZE] __attribute__((aligned(8)));

    // From the last whole block back: each needs the ciphertext before it.
    src += nbytes - (nbytes & (bsize - 1)) - bsize;
    // This last ciphertext block is about to be overwritten by its plaintext, yet the next step
    // needs it as its IV.
    memcpy(last_iv, src, bsize);
    for (;;) {
        fn(tfm, src, src);
        if ((nbytes -= bsize) < bsize)
            break;
        crypto_xor(src, src - bsize, bsize);
        src -= bsize;
    }
    // The first block has no predecessor in this stretch, so it takes the incoming IV. walk->iv
    // may be replaced only after that.
    crypto_xor(src, walk->iv, bsize);
    memcpy(walk->iv, last_iv, bsize);
    return nbytes;
}

static int crypto_cbc_crypt(blkcipher_call *call, scatterlist *dst, scatterlist *src,
                            unsigned int nbytes, bool enc) {
    block_walk_state walk;
    crypto_blkcipher *tfm = call->tfm;
    crypto_cbc_ctx *ctx = (crypto_cbc_ctx *)crypto_blkcipher_ctx(tfm);
    crypto_tfm *child = crypto_cipher_tfm(ctx->child);
    cipher_alg *cia = &child->__crt_alg->cra_u.cipher;
    block_fn fn = enc ? cia->cia_encrypt : cia->cia_decrypt;
    unsigned int bsize = crypto_tfm_alg_blocksize(child);

    blkcipher_walk_init(&walk, dst, src, nbytes);
    int err = blkcipher_walk_virt(call, &walk);
    while ((nbytes = walk.nbytes)) {
        // Decided anew for each step: a bounced step shares one page and counts as in place, while
        // a gathered block has separate addresses even if the caller passed the same list twice.
        bool inplace = walk.src.virt.addr == walk.dst.virt.addr;
        if (enc)
            nbytes = inplace ? crypto_cbc_encrypt_inplace(&walk, child, fn, bsize)
                             : crypto_cbc_encrypt_segment(&walk, child, fn, bsize);
        else
            nbytes = inplace ? crypto_cbc_decrypt_inplace(&walk, child, fn, bsize)
                             : crypto_cbc_decrypt_segment(&walk, child, fn, bsize);
        // The remainder goes back to the walk, which puts it at the front of the next step;
        // walk.nbytes is 0 once the walk has ended.
        err = blkcipher_walk_done(call, &walk, nbytes);
    }
    return err;
}

static int crypto_cbc_encrypt(blkcipher_call *call, scatterlist *dst, scatterlist *src,
                              unsigned int nbytes) {
    return crypto_cbc_crypt(call, dst, src, nbytes, true);
}

static int crypto_cbc_decrypt(blkcipher_call *call, scatterlist *dst, scatterlist *src,
                              unsigned int nbytes) {
    return crypto_cbc_crypt(call, dst, src, nbytes, false);
}

static int crypto_cbc_init_tfm(crypto_tfm *tfm) {
    crypto_tmpl_instance *inst = crypto_tfm_alg_instance(tfm);
    crypto_cbc_ctx *ctx = (crypto_cbc_ctx *)crypto_tfm_ctx(tfm);
    crypto_cipher *cipher = crypto_spawn_cipher((crypto_spawn_link *)crypto_instance_ctx(inst));
    if (IS_ERR(cipher))
        return PTR_ERR(cipher);
    ctx->child = cipher;
    return 0;
}

static void crypto_cbc_exit_tfm(crypto_tfm *tfm) {
    crypto_free_cipher(((crypto_cbc_ctx *)crypto_tfm_ctx(tfm))->child);
}

static bool is_power_of_2(unsigned int n) { return n && !(n & (n - 1)); }

static crypto_tmpl_instance *crypto_cbc_alloc(crypto_tmpl_attr **tb) {
    int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_BLKCIPHER);
    if (err)
        return (crypto_tmpl_instance *)ERR_PTR(err);
    crypto_alg *alg = crypto_attr_alg(tb[1], CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
    if (IS_ERR(alg))
        return (crypto_tmpl_instance *)alg;

    crypto_tmpl_instance *inst = (crypto_tmpl_instance *)ERR_PTR(-EINVAL);
    // Zero is refused too. crypto_cbc_decrypt_inplace relies on this when it masks with bsize - 1.
    if (!is_power_of_2(alg->cra_blocksize))
        goto out_put_alg;
    inst = crypto_alloc_instance("cbc", alg);
    if (IS_ERR(inst))
        goto out_put_alg;

    inst->alg.cra_flags = CRYPTO_ALG_TYPE_BLKCIPHER;
    inst->alg.cra_priority = alg->cra_priority;
    inst->alg.cra_blocksize = alg->cra_blocksize;
    // Or-ing in 3 asks for at least 4-byte alignment: a cipher mask of 0 becomes 3, while 15 stays
    // 15.
    inst->alg.cra_alignmask = alg->cra_alignmask | 3;
    inst->alg.cra_type = &crypto_blkcipher_type;
    // The IV is exactly one cipher block, which lets the loops copy bsize bytes to and from
    // walk->iv.
    inst->alg.cra_u.blkcipher.ivsize = alg->cra_blocksize;
    inst->alg.cra_u.blkcipher.min_keysize = alg->cra_u.cipher.cia_min_keysize;
    inst->alg.cra_u.blkcipher.max_keysize = alg->cra_u.cipher.cia_max_keysize;
    inst->alg.cra_ctxsize = sizeof(crypto_cbc_ctx);
    inst->alg.cra_init = crypto_cbc_init_tfm;
    inst->alg.cra_exit = crypto_cbc_exit_tfm;
    inst->alg.cra_u.blkcipher.setkey = crypto_cbc_setkey;
    inst->alg.cra_u.blkcipher.encrypt = crypto_cbc_encrypt;
    inst->alg.cra_u.blkcipher.decrypt = crypto_cbc_decrypt;

out_put_alg:
    // Success also passes through here: the reference taken by crypto_attr_alg is only needed
    // while the instance is being built.
    crypto_mod_put(alg);
    return inst;
}

static void crypto_cbc_free(crypto_tmpl_instance *inst) {
    // The spawn is stored inside the instance, so it must be dropped before the memory is freed.
    crypto_drop_spawn((crypto_spawn_link *)crypto_instance_ctx(inst));
    kfree(inst);
}

static crypto_template_desc crypto_cbc_tmpl = {
    .alloc = crypto_cbc_alloc,
    .free = crypto_cbc_free,
    .name = "cbc",
};

static int __init crypto_cbc_module_init(void) { return crypto_register_template(&crypto_cbc_tmpl); }
crypto_initcall(crypto_cbc_module_init, CRYPTO_RANK_CBC);
