// Synchronous block ciphers: their type table (opened synchronously, or
// through the asynchronous interface by adapters) and the block walk that
// hands a mode mapped, aligned stretches of source and destination.
#include "crypto_internal.h"
#include "scatterwalk_internal.h"

#include <xumel/bug.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/seq_file.h>

// Splits a cipher request over two scatterlists into steps. A mode starts the walk with one of the
// blkcipher_walk_* starters, works on walk->nbytes bytes at walk->src and walk->dst, then gives
// blkcipher_walk_done the count it left undone; that call stores the output, advances both lists
// and prepares the next step until the total is used up. A step is mapped directly, bounced
// through walk->page or gathered in walk->buffer, and walk->flags tells the finishing side which.
// The type table at the end wires a transform either straight to the algorithm's routines or to
// ablkcipher wrappers around them.
static int blkcipher_walk_next(blkcipher_call *call, block_walk_state *walk);

// p moved to the start of the page holding byte p + len - 1 when the len
// bytes from p would cross a page.
static inline u8 *blkcipher_get_spot(u8 *start, unsigned int len) {
    // With 4096-byte pages, start 0x1ff8 and len 16 put the last byte at 0x2007, so 0x2000 is
    // returned; from 0x1ff0 the last byte is 0x1fff and start stands. len must not exceed a page.
    u8 *end_page = (u8 *)(((unsigned long)(start + len - 1)) & PAGE_MASK);
    return end_page > start ? end_page : start;
}

static inline void blkcipher_map_src(block_walk_state *walk) {
    walk->src.virt.addr = (u8 *)scatterwalk_map(&walk->in, 0);
}
static inline void blkcipher_map_dst(block_walk_state *walk) {
    walk->dst.virt.addr = (u8 *)scatterwalk_map(&walk->out, 1);
}
static inline void blkcipher_unmap_src(block_walk_state *walk) {
    scatterwalk_unmap(walk->src.virt.addr, 0);
}
static inline void blkcipher_unmap_dst(block_walk_state *walk) {
    scatterwalk_unmap(walk->dst.virt.addr, 1);
}

// Finds the output by repeating the address arithmetic of blkcipher_next_slow on the same buffer.
// Both must change together, or the wrong bytes reach the destination.
static inline unsigned int blkcipher_done_slow(crypto_blkcipher *tfm, block_walk_state *walk,
                                               unsigned int bsize) {
    unsigned int alignmask = crypto_blkcipher_alignmask(tfm);
    u8 *addr = (u8 *)ALIGN((unsigned long)walk->buffer, alignmask + 1);
    addr = blkcipher_get_spot(addr, bsize);
    scatterwalk_copychunks(addr, &walk->out, bsize, 1);
    return bsize;
}

static inline unsigned int blkcipher_done_fast(block_walk_state *walk, unsigned int n) {
    // Tested before PHYS because a bounced step of a physical walk also has its output in
    // walk->page and must be copied out.
    if (walk->flags & BLKCIPHER_WALK_COPY) {
        blkcipher_map_dst(walk);
        memcpy(walk->dst.virt.addr, walk->page, n);
        blkcipher_unmap_dst(walk);
    } else if (!(walk->flags & BLKCIPHER_WALK_PHYS)) {
        // Without DIFF, dst.virt.addr is just the source mapping, and unmapping it here as well
        // would release one mapping twice.
        if (walk->flags & BLKCIPHER_WALK_DIFF)
            blkcipher_unmap_dst(walk);
        blkcipher_unmap_src(walk);
    }
    scatterwalk_advance(&walk->in, n);
    scatterwalk_advance(&walk->out, n);
    return n;
}

// err is a negative error, or the number of bytes of this step that the mode did not process.
extern "C" int blkcipher_walk_done(blkcipher_call *call, block_walk_state *walk, int err) {
    crypto_blkcipher *tfm = call->tfm;
    unsigned int nbytes = 0;

    if (likely(err >= 0)) {
        // A 20-byte step under a 16-byte block comes back with err 4: n is 16, and the other 4
        // bytes stay in the total for the next step. A negative err leaves nbytes at 0, which ends
        // the walk below.
        unsigned int n = walk->nbytes - err;
        if (likely(!(walk->flags & BLKCIPHER_WALK_SLOW))) {
            n = blkcipher_done_fast(walk, n);
        } else if (WARN_ON(err)) {
            // A gathered block has to be used up whole: its input already left the source list
            // when it was copied in, so a remainder could not be handed out again.
            err = -EINVAL;
            goto end;
        } else {
            n = blkcipher_done_slow(tfm, walk, n);
        }
        nbytes = walk->total - n;
        err = 0;
    }
    scatterwalk_done(&walk->in, 0, nbytes);
    scatterwalk_done(&walk->out, 1, nbytes);
end:
    walk->total = nbytes;
    walk->nbytes = nbytes;
    if (nbytes) {
        crypto_yield(call->flags);
        return blkcipher_walk_next(call, walk);
    }
    // The walk is over, by success or error. If the chaining value lives in the aligned copy, it
    // goes back to the caller now, before the kfree below, because that copy lies inside
    // walk->buffer.
    if (walk->iv != call->info)
        memcpy(call->info, walk->iv, crypto_blkcipher_ivsize(tfm));
    // blkcipher_next_slow may have borrowed the page as its buffer; then free_page alone must
    // release it.
    if (walk->buffer != walk->page)
        kfree(walk->buffer);
    if (walk->page)
        free_page((unsigned long)walk->page);
    return err;
}
EXPORT_KSYM_GPL(blkcipher_walk_done);

static inline int blkcipher_next_slow(blkcipher_call *call, block_walk_state *walk,
                                      unsigned int bsize, unsigned int alignmask) {
    unsigned int aligned_bsize = ALIGN(bsize, alignmask + 1);
    // The buffer is looked for in order: one left by blkcipher_copy_iv or an earlier slow step,
    // then the bounce page, then a fresh allocation that later steps reuse.
    if (!walk->buffer)
        walk->buffer = (u8 *)walk->page;
    if (!walk->buffer) {
        // Room for two blocks, plus what alignment and one page skip can cost. With bsize 16,
        // alignmask 3 and a context alignment of 8, n is 48 - 4 + 0 = 44: 32 for the blocks and 12
        // for the largest skip.
        unsigned int n = aligned_bsize * 3 - (alignmask + 1) +
                         (alignmask & ~(crypto_tfm_ctx_alignment() - 1));
        walk->buffer = crypto_fail_now() ? nullptr : (u8 *)kmalloc(n, GFP_ATOMIC);
        if (!walk->buffer)
            return blkcipher_walk_done(call, walk, -ENOMEM);
    }
    walk->dst.virt.addr = (u8 *)ALIGN((unsigned long)walk->buffer, alignmask + 1);
    walk->dst.virt.addr = blkcipher_get_spot(walk->dst.virt.addr, bsize);
    // The source lies behind the destination, so a mode comparing the two addresses sees a step
    // that is not in place.
    walk->src.virt.addr = blkcipher_get_spot(walk->dst.virt.addr + aligned_bsize, bsize);
    scatterwalk_copychunks(walk->src.virt.addr, &walk->in, bsize, 0);
    walk->nbytes = bsize;
    walk->flags |= BLKCIPHER_WALK_SLOW;
    return 0;
}

// Both addresses become the bounce page, so the mode sees an in-place step even if the lists
// differ. walk->nbytes must be set before the call.
static inline void blkcipher_next_copy(block_walk_state *walk) {
    u8 *tmp = (u8 *)walk->page;
    blkcipher_map_src(walk);
    memcpy(tmp, walk->src.virt.addr, walk->nbytes);
    blkcipher_unmap_src(walk);
    walk->src.virt.addr = tmp;
    walk->dst.virt.addr = tmp;
}

static inline int blkcipher_next_fast(block_walk_state *walk) {
    page *src_page = scatterwalk_page(&walk->in);
    page *dst_page = scatterwalk_page(&walk->out);
    unsigned long src_off = offset_in_page(walk->in.offset);
    unsigned long dst_off = offset_in_page(walk->out.offset);
    walk->src.phys.page = src_page;
    walk->src.phys.offset = src_off;
    walk->dst.phys.page = dst_page;
    walk->dst.phys.offset = dst_off;
    // Physical walks take page and offset only; blkcipher_done_fast skips the unmapping under the
    // same flag.
    if (walk->flags & BLKCIPHER_WALK_PHYS)
        return 0;
    blkcipher_map_src(walk);
    walk->dst.virt.addr = walk->src.virt.addr;
    // One mapping serves both sides only if page and offset match. The same page at another offset
    // counts as different and gets a second mapping.
    if (src_page != dst_page || src_off != dst_off) {
        walk->flags |= BLKCIPHER_WALK_DIFF;
        blkcipher_map_dst(walk);
    }
    return 0;
}

static int blkcipher_walk_next(blkcipher_call *call, block_walk_state *walk) {
    crypto_blkcipher *tfm = call->tfm;
    unsigned int alignmask = crypto_blkcipher_alignmask(tfm);
    unsigned int n = walk->total;
    int err;

    // Five bytes left under a 16-byte block cannot be processed. Leaving through
    // blkcipher_walk_done also writes back the IV and frees the buffers.
    if (unlikely(n < crypto_blkcipher_blocksize(tfm))) {
        call->flags |= CRYPTO_TFM_RES_BAD_BLOCK_LEN;
        return blkcipher_walk_done(call, walk, -EINVAL);
    }

    // These bits describe a single step, so those of the last one must go before new ones are set.
    // PHYS holds for the whole walk and stays.
    walk->flags &= ~(BLKCIPHER_WALK_SLOW | BLKCIPHER_WALK_COPY | BLKCIPHER_WALK_DIFF);
    if (!scatterwalk_aligned(&walk->in, alignmask) ||
        !scatterwalk_aligned(&walk->out, alignmask)) {
        walk->flags |= BLKCIPHER_WALK_COPY;
        if (!walk->page) {
            walk->page = crypto_fail_now() ? nullptr : (void *)__get_free_page(GFP_ATOMIC);
            // A step of no bytes would end the mode with its data left as
            // it was: fail the walk instead.
            if (!walk->page)
                return blkcipher_walk_done(call, walk, -ENOMEM);
        }
    }

    // bsize is the least a step must offer: with walk->blocksize 64 and 40 bytes left it is 40. If
    // the clamps leave n below it, the block is gathered. Otherwise n is used unrounded, which is
    // why modes report a remainder.
    unsigned int bsize = walk->blocksize < n ? walk->blocksize : n;
    n = scatterwalk_clamp(&walk->in, n);
    n = scatterwalk_clamp(&walk->out, n);

    if (unlikely(n < bsize)) {
        err = blkcipher_next_slow(call, walk, bsize, alignmask);
        if (err)
            return err;
    } else {
        walk->nbytes = n;
        if (!(walk->flags & BLKCIPHER_WALK_COPY))
            return blkcipher_next_fast(walk);
        blkcipher_next_copy(walk);
    }
    // Direct steps have already returned with their phys fields set. A bounced or gathered stretch
    // lies within one page, so a single page and offset describe it.
    if (walk->flags & BLKCIPHER_WALK_PHYS) {
        u8 *s = walk->src.virt.addr, *d = walk->dst.virt.addr;
        walk->src.phys.page = virt_to_page(s);
        walk->src.phys.offset = offset_in_page((unsigned long)s);
        walk->dst.phys.page = virt_to_page(d);
        walk->dst.phys.offset = offset_in_page((unsigned long)d);
    }
    return 0;
}

// Moves a misaligned IV into walk->buffer, behind the space for two blocks that
// blkcipher_next_slow will use in the same allocation.
static inline int blkcipher_copy_iv(block_walk_state *walk, crypto_blkcipher *tfm,
                                    unsigned int alignmask) {
    unsigned int bs = walk->blocksize;
    unsigned int ivsize = crypto_blkcipher_ivsize(tfm);
    unsigned int aligned_bs = ALIGN(bs, alignmask + 1);
    // For a 16-byte block and IV, alignmask 3 and a context alignment of 8, size is 32 + 16 + 16 -
    // 4 = 60: three 16-byte areas and 12 bytes for a page skip.
    unsigned int size = aligned_bs * 2 + ivsize + (aligned_bs > ivsize ? aligned_bs : ivsize) -
                        (alignmask + 1);
    size += alignmask & ~(crypto_tfm_ctx_alignment() - 1);
    walk->buffer = crypto_fail_now() ? nullptr : (u8 *)kmalloc(size, GFP_ATOMIC);
    if (!walk->buffer)
        return -ENOMEM;
    u8 *iv = (u8 *)ALIGN((unsigned long)walk->buffer, alignmask + 1);
    // These steps follow the placement in blkcipher_next_slow, page skips included; otherwise a
    // gathered block could overwrite the IV.
    iv = blkcipher_get_spot(iv, bs) + aligned_bs;
    iv = blkcipher_get_spot(iv, bs) + aligned_bs;
    iv = blkcipher_get_spot(iv, ivsize);
    walk->iv = (u8 *)memcpy(iv, walk->iv, ivsize);
    return 0;
}

static int blkcipher_walk_first(blkcipher_call *call, block_walk_state *walk) {
    crypto_blkcipher *tfm = call->tfm;
    unsigned int alignmask = crypto_blkcipher_alignmask(tfm);

    // Refused with nothing to step over, so that the mode's loop ends.
    if (WARN_ON_ONCE(in_irq())) {
        walk->nbytes = 0;
        return -EDEADLK;
    }
    walk->nbytes = walk->total;
    if (unlikely(!walk->total))
        return 0;
    // Cleared before the IV check, as blkcipher_copy_iv may fill it and later steps take any
    // non-null buffer as usable.
    walk->buffer = nullptr;
    walk->iv = (u8 *)call->info;
    if (unlikely((unsigned long)walk->iv & alignmask)) {
        int err = blkcipher_copy_iv(walk, tfm, alignmask);
        if (err)
            return err;
    }
    scatterwalk_start(&walk->in, walk->in.sg);
    scatterwalk_start(&walk->out, walk->out.sg);
    walk->page = nullptr;
    return blkcipher_walk_next(call, walk);
}

extern "C" int blkcipher_walk_virt(blkcipher_call *call, block_walk_state *walk) {
    walk->flags &= ~BLKCIPHER_WALK_PHYS;
    walk->blocksize = crypto_blkcipher_blocksize(call->tfm);
    return blkcipher_walk_first(call, walk);
}
EXPORT_KSYM_GPL(blkcipher_walk_virt);

extern "C" int blkcipher_walk_phys(blkcipher_call *call, block_walk_state *walk) {
    walk->flags |= BLKCIPHER_WALK_PHYS;
    walk->blocksize = crypto_blkcipher_blocksize(call->tfm);
    return blkcipher_walk_first(call, walk);
}
EXPORT_KSYM_GPL(blkcipher_walk_phys);

// Lets a mode ask for gathered units of its own size. The shortest total accepted still follows
// the algorithm's block size.
extern "C" int blkcipher_walk_virt_block(blkcipher_call *call, block_walk_state *walk,
                                         unsigned int blocksize) {
    walk->flags &= ~BLKCIPHER_WALK_PHYS;
    walk->blocksize = blocksize;
    return blkcipher_walk_first(call, walk);
}
EXPORT_KSYM_GPL(blkcipher_walk_virt_block);

// Serves the synchronous interface directly and the asynchronous one through
// blkcipher_async_setkey. Both length limits are inclusive.
static int blkcipher_setkey(crypto_tfm *tfm, const u8 *key, unsigned int keylen) {
    blkcipher_alg *cipher = &tfm->__crt_alg->cra_u.blkcipher;
    if (keylen < cipher->min_keysize || keylen > cipher->max_keysize) {
        tfm->crt_flags |= CRYPTO_TFM_RES_BAD_KEY_LEN;
        return -EINVAL;
    }
    return crypto_setkey_aligned(tfm, crypto_tfm_alg_alignmask(tfm), cipher->setkey, key, keylen,
                                 GFP_ATOMIC);
}

extern "C" int blkcipher_async_setkey(crypto_ablkcipher *tfm, const u8 *key, unsigned int keylen) {
    return blkcipher_setkey(&tfm->base, key, keylen);
}

// Runs the synchronous routine to its end on a call built on the stack, so the result is the
// return value and the request's complete callback is not used here.
extern "C" int blkcipher_async_encrypt(async_cipher_req *req) {
    crypto_tfm *tfm = req->base.tfm;
    blkcipher_call call = { __crypto_blkcipher_cast(tfm), req->info, req->base.flags };
    return tfm->__crt_alg->cra_u.blkcipher.encrypt(&call, req->dst, req->src, req->nbytes);
}

extern "C" int blkcipher_async_decrypt(async_cipher_req *req) {
    crypto_tfm *tfm = req->base.tfm;
    blkcipher_call call = { __crypto_blkcipher_cast(tfm), req->info, req->base.flags };
    return tfm->__crt_alg->cra_u.blkcipher.decrypt(&call, req->dst, req->src, req->nbytes);
}

static unsigned int crypto_blkcipher_ctxsize(crypto_alg *alg, u32 type, u32 mask) {
    blkcipher_alg *cipher = &alg->cra_u.blkcipher;
    unsigned int len = alg->cra_ctxsize;
    // A mask with all type bits set selects the synchronous interface, and
    // crypto_init_blkcipher_ops must make the same test, because only this branch reserves the IV
    // space it points crt->iv at. A context of 20 bytes with alignmask 15 and a 16-byte IV gives
    // 32 + 16 = 48.
    if ((mask & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_MASK && cipher->ivsize) {
        len = ALIGN(len, (unsigned long)alg->cra_alignmask + 1);
        len += cipher->ivsize;
    }
    return len;
}

static int crypto_init_blkcipher_ops(crypto_tfm *tfm, u32 type, u32 mask) {
    blkcipher_alg *alg = &tfm->__crt_alg->cra_u.blkcipher;
    if (alg->ivsize > CRYPTO_MAX_BLOCKSIZE)
        return -EINVAL;
    if ((mask & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_MASK) {
        blkcipher_tfm *crt = &tfm->crt_u.blkcipher;
        unsigned long align = crypto_tfm_alg_alignmask(tfm) + 1;
        crt->setkey = blkcipher_setkey;
        crt->encrypt = alg->encrypt;
        crt->decrypt = alg->decrypt;
        unsigned long addr = ALIGN((unsigned long)crypto_tfm_ctx(tfm), align);
        crt->iv = (void *)(addr + ALIGN(tfm->__crt_alg->cra_ctxsize, align));
        return 0;
    }
    ablkcipher_tfm *crt = &tfm->crt_u.ablkcipher;
    crt->setkey = blkcipher_async_setkey;
    crt->encrypt = blkcipher_async_encrypt;
    crt->decrypt = blkcipher_async_decrypt;
    // With no IV there is nothing to generate, so the null versions fill these hooks; for other
    // algorithms they are not set here.
    if (!alg->ivsize) {
        crt->givencrypt = skcipher_null_givencrypt;
        crt->givdecrypt = skcipher_null_givdecrypt;
    }
    crt->base = __crypto_ablkcipher_cast(tfm);
    crt->ivsize = alg->ivsize;
    return 0;
}

static void crypto_blkcipher_show(seq_file *m, crypto_alg *alg) {
    seq_printf(m, "type         : blkcipher\n");
    seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
    seq_printf(m, "min keysize  : %u\n", alg->cra_u.blkcipher.min_keysize);
    seq_printf(m, "max keysize  : %u\n", alg->cra_u.blkcipher.max_keysize);
    seq_printf(m, "ivsize       : %u\n", alg->cra_u.blkcipher.ivsize);
    seq_printf(m, "geniv        : %s\n", alg->cra_u.blkcipher.geniv ?: "<default>");
}

extern "C" const crypto_type_table crypto_blkcipher_type = {
    .ctxsize = crypto_blkcipher_ctxsize,
    .init = crypto_init_blkcipher_ops,
    .show = crypto_blkcipher_show,
};
EXPORT_KSYM_GPL(crypto_blkcipher_type);
