// The self-test of new algorithms: a name-sorted table of rows, each with a
// test procedure for its kind and published vectors, run by the manager's
// "cryptomgr_test" thread before an algorithm may be used.
#include "crypto_internal.h"
#include "testmgr_internal.h"

#include <xumel/bug.h>
#include <xumel/completion.h>
#include <xumel/mm.h>
#include <xumel/printk.h>
#include <xumel/slab.h>

// Number of single pages in each scratch buffer. The pages are allocated one by one and need not
// be adjacent, so an offset has to be split into a page index and an offset within the page. With
// 4096-byte pages the largest chunk offset, 32400, falls in page 7, the last one.
#define XBUFSIZE 8
// Size of the stack buffer that receives compressed or decompressed output, and the capacity
// reported to the algorithm. A compression vector's expected output must not be longer than this.
#define COMP_BUF_SIZE 512
// Chunked vectors place piece k at offset k of eight pages.
static const unsigned int selftest_chunk_offsets[] = { 32, 32400, 1, 8193, 22222, 17101, 27333, 3000 };

// The values matter as well as the names: the runners test enc as a truth value, and the
// compression runners count down from ENCRYPT to DECRYPT, so ENCRYPT must stay one above DECRYPT
// and DECRYPT must stay zero.
enum { ENCRYPT = 1, DECRYPT = 0 };

// Keeps the low bits of an address or offset. With 4096-byte pages 8193 gives 1 and 32400 gives
// 3728. The result is 0 exactly at a page boundary, which selftest_overrun uses as its stop
// condition.
static inline unsigned int offset_in_page_c(unsigned long x) { return x & ~PAGE_MASK; }

#include "testmgr_vectors_internal.h"
#include "testmgr_published_internal.h"

// A vector array with its length. A null vecs with count 0 means the row has no vectors for that
// direction; the cipher and AEAD procedures test the pointer, while the others simply loop zero
// times.
template <typename V> struct vec_list {
    const V *vecs;
    unsigned int count;
};

// Declared ahead because the procedure type takes a pointer to a row, and the row in turn holds a
// pointer of that procedure type.
struct alg_selftest_row;
// Contract of a row's test procedure: it allocates the transform by the driver name, so that one
// particular implementation is tested, runs the row's vectors on it, frees it, and returns 0 for a
// pass and anything else for a failure.
typedef int (*selftest_fn)(const alg_selftest_row *row, const char *driver, u32 type, u32 mask);

// One table entry. The procedure in test decides which member of suite is read, so the two must be
// chosen together: a row with selftest_kind_hash has to fill hash, a row with selftest_kind_aead
// has to fill aead. Nothing in the row records which member was set.
struct alg_selftest_row {
    const char *alg;
    selftest_fn test;
    int fips_allowed;
    // An empty initialiser zeroes the first member, cipher, and the other members overlay the same
    // storage, so a row written with {} reads as null lists of length 0 whichever kind its
    // procedure expects.
    union {
        struct {
            vec_list<selftest_cipher_vec> enc, dec;
        } cipher;
        struct {
            vec_list<selftest_aead_vec> enc, dec;
        } aead;
        vec_list<selftest_hash_vec> hash;
        struct {
            vec_list<selftest_comp_vec> comp, decomp;
        } comp;
        struct {
            vec_list<selftest_pcomp_vec> comp, decomp;
        } pcomp;
        vec_list<selftest_rng_vec> cprng;
    } suite;
};

// Completion callback for the asynchronous requests; data is the selftest_result that the runner
// registered with the request. -EINPROGRESS only says that a backlogged request has now been
// started, so it must not wake the waiter: the final status arrives in a later call.
extern "C" void selftest_done(crypto_async_req *req, int err) {
    selftest_result *res = (selftest_result *)req->data;
    if (err == -EINPROGRESS)
        return;
    // The status is stored before the completion is signalled, because selftest_wait reads err as
    // soon as it wakes.
    res->err = err;
    complete(&res->done);
}

// Turns a call that may be asynchronous into a synchronous one. A request that finished at once
// passes its status straight through; -EINPROGRESS (queued) and -EBUSY (put on the backlog, which
// the runners permit with CRYPTO_TFM_REQ_MAY_BACKLOG) wait for selftest_done and return the status
// it stored.
extern "C" int selftest_wait(int ret, selftest_result *res) {
    if (ret == -EINPROGRESS || ret == -EBUSY) {
        ret = wait_for_completion_interruptible(&res->done);
        // Only an uninterrupted wait has a stored status to return; otherwise the wait's own error
        // is what the runner sees.
        if (!ret)
            ret = res->err;
        // The runners share one completion among all their vectors, so it is rearmed here. Without
        // this the next asynchronous vector would find it already signalled and return before its
        // result was written.
        reinit_completion(&res->done);
    }
    return ret;
}

// Prints a failed result sixteen bytes to a line, each line led by its offset. Twenty bytes give a
// full line at 00000000 and a line of four at 00000010; a length of 0 prints nothing.
static void selftest_hexdump(const void *buf, unsigned int len) {
    const u8 *p = (const u8 *)buf;
    for (unsigned int i = 0; i < len; i += 16) {
        // Each byte takes three characters, a space and two hex digits, so a full line needs 48
        // and the terminating zero makes 49.
        char line[16 * 3 + 1];
        unsigned int n = 0;
        for (unsigned int j = i; j < len && j < i + 16; j++)
            n += snprintf(line + n, sizeof(line) - n, " %02x", p[j]);
        printk(KERN_CONT "%08x:%s\n", i, line);
    }
}

// Allocates all the pages or none: it returns 0 with every entry filled, or -ENOMEM with nothing
// left to free, so a caller must not call selftest_pages_put after a failure. The pages are not
// cleared, which is why the checks below write their own zero markers.
static int selftest_pages_get(char *buf[XBUFSIZE]) {
    for (int i = 0; i < XBUFSIZE; i++) {
        buf[i] = (char *)__get_free_page(GFP_KERNEL);
        if (!buf[i]) {
            // Entry i is the one that failed, so the count steps down before each free: a failure
            // at i = 3 frees pages 2, 1 and 0.
            while (i-- > 0)
                free_page((unsigned long)buf[i]);
            return -ENOMEM;
        }
    }
    return 0;
}

static void selftest_pages_put(char *buf[XBUFSIZE]) {
    for (int i = 0; i < XBUFSIZE; i++)
        free_page((unsigned long)buf[i]);
}

// Where piece k of a chunked vector goes; null when len bytes would cross
// its page.
static char *selftest_chunk_place(char *xbuf[XBUFSIZE], int k, unsigned int len) {
    // Example with 4096-byte pages: piece 1 has offset 32400, which is page 7 at byte 3728,
    // leaving room for 368 bytes. Pieces 0, 2 and 7 share page 0 at bytes 32, 1 and 3000, so a
    // vector's piece 2 must be short enough to end before byte 32, marker included, or it
    // overwrites piece 0.
    unsigned int off = selftest_chunk_offsets[k];
    if (WARN_ON(offset_in_page_c(off) + len > PAGE_SIZE))
        return nullptr;
    return xbuf[off >> PAGE_SHIFT] + offset_in_page_c(off);
}

// Puts the pieces of a chunked vector's data in their places and lists
// them; extra is added to the last piece (room for an AEAD's tag), and a
// zero byte after each piece catches an overrun. Returns the list's end, or
// -EINVAL when a piece does not fit.
static int selftest_chunks_fill(char *xbuf[XBUFSIZE], scatterlist *sg, const char *data,
                                const unsigned char *tap8, const unsigned short *tap16, int np,
                                unsigned int extra, bool mark) {
    // Running position in data. The pieces are consecutive in the vector and only their
    // destinations are scattered, so it advances by the data length alone and never by extra.
    unsigned int temp = 0;
    // The list is marked as ending at entry np, so np must be at least 1 and no more than the
    // eight entries of the callers' arrays and of the offset table.
    sg_init_table(sg, np);
    for (int k = 0; k < np; k++) {
        // Exactly one of the two length arrays is given: hash and AEAD vectors keep piece lengths
        // in bytes, cipher vectors in 16-bit values.
        unsigned int len = tap16 ? tap16[k] : tap8[k];
        unsigned int n = len + (k == np - 1 ? extra : 0);
        // The room check covers the extra bytes too, since the algorithm will write the tag there.
        char *q = selftest_chunk_place(xbuf, k, n);
        if (!q)
            return -EINVAL;
        memcpy(q, data + temp, len);
        // A piece that ends exactly at the page end has no following byte to mark, and
        // selftest_overrun stops there by itself. Elsewhere the marker is needed because the page
        // still holds whatever earlier vectors or earlier users left in it, which would otherwise
        // look like an overrun.
        if (mark && offset_in_page_c(selftest_chunk_offsets[k]) + n < PAGE_SIZE)
            q[n] = 0;
        sg_set_buf(&sg[k], q, n);
        temp += len;
    }
    return 0;
}

// Finds piece k again after the operation. It repeats the arithmetic of selftest_chunk_place
// without the length check, so it is meant for pieces that selftest_chunks_fill has already
// accepted.
static char *selftest_chunk_addr(char *xbuf[XBUFSIZE], int k) {
    unsigned int off = selftest_chunk_offsets[k];
    return xbuf[off >> PAGE_SHIFT] + offset_in_page_c(off);
}

// The non-zero bytes after a piece, up to the first zero or the page end.
static unsigned int selftest_overrun(const char *q) {
    unsigned int n;
    // The offset test comes first, so q[n] is not read once q + n reaches the next page. When the
    // piece filled its page to the end, the count is 0 at once.
    for (n = 0; offset_in_page_c((unsigned long)q + n) && q[n]; n++)
        ;
    return n;
}

// Sets a vector's key, asking for weak-key rejection when it says so. A
// refusal the vector expects skips it (1); the opposite outcome fails the
// test with the kind's message (the setkey result, or -EINVAL when setkey
// accepted a key it had to refuse).
template <typename H>
static int selftest_setkey(H *tfm, crypto_tfm *base, int (*setkey)(H *, const u8 *, unsigned int),
                           const char *key, unsigned int klen, bool weak, bool fail,
                           const char *kind, const char *chunk, int j, const char *algo) {
    // The transform is reused for all vectors, so flags left by an earlier one, including its
    // weak-key request and any flags setkey reported, are dropped before this key is set.
    crypto_tfm_clear_flags(base, ~0U);
    if (weak)
        crypto_tfm_set_flags(base, CRYPTO_TFM_REQ_WEAK_KEY);
    int ret = setkey(tfm, (const u8 *)key, klen);
    // Both sides are booleans and equality means the wrong outcome. With fail false, a result of 0
    // compares true with false and passes, while -EINVAL compares false with false and is
    // reported. With fail true the two cases swap.
    if ((ret == 0) == fail) {
        printk(KERN_ERR "alg: %s: setkey failed on %stest %d for %s: flags=%x\n", kind, chunk, j,
               algo, crypto_tfm_get_flags(base));
        return ret ?: -EINVAL;
    }
    // Getting here with a non-zero result means the refusal was expected, so there is no usable
    // key and the caller must go on to its next vector. The 1 keeps this apart from the negative
    // values that end the run.
    return ret ? 1 : 0;
}

// Runs each hash vector through a full digest and compares the result with the expected digest.
// One request and one completion serve all the vectors, which therefore run strictly one after
// another. Returns 0 when all match, also for an empty list, or the first error.
extern "C" int selftest_run_hash(crypto_ahash *tfm, const selftest_hash_vec *template_,
                                 unsigned int tcount) {
    const char *algo = crypto_tfm_alg_driver_name(crypto_ahash_tfm(tfm));
    // Must hold the largest digest of any algorithm tested here; the digest is written and
    // compared at the transform's own digest size.
    char result[64];
    char *xbuf[XBUFSIZE];
    scatterlist sg[8];
    selftest_result tresult;
    // Stands for both allocation failures below: the pages and the request.
    int ret = -ENOMEM;

    if (selftest_pages_get(xbuf))
        return ret;
    init_completion(&tresult.done);
    ahash_op_request *req = ahash_request_alloc(tfm, GFP_KERNEL);
    if (!req) {
        printk(KERN_ERR "alg: hash: Failed to allocate request for %s\n", algo);
        goto out_noreq;
    }
    ahash_request_set_callback(req, CRYPTO_TFM_REQ_MAY_BACKLOG, selftest_done, &tresult);

    // The whole-buffer vectors, then the chunked ones.
    for (int chunked = 0; chunked < 2; chunked++) {
        const char *chunk = chunked ? "chunking " : "";
        for (unsigned int i = 0, j = 0; i < tcount; i++) {
            const selftest_hash_vec *v = &template_[i];
            // The negations reduce both values to yes or no, so the first pass takes vectors with
            // np equal to 0 and the second those with pieces.
            if (!v->np != !chunked)
                continue;
            // Counts the vectors of this pass, not positions in the array. If only the middle one
            // of three vectors is chunked, it is reported as chunking test 1.
            j++;
            memset(result, 0, sizeof(result));
            if (chunked) {
                // No marker is asked for, since the input pieces are only read and the digest goes
                // to a separate buffer.
                ret = selftest_chunks_fill(xbuf, sg, v->plaintext, v->tap, nullptr, v->np, 0, false);
                if (ret)
                    goto out;
            } else {
                memcpy(xbuf[0], v->plaintext, v->psize);
                sg_init_one(&sg[0], xbuf[0], v->psize);
            }
            // Unkeyed vectors leave the key alone. A keyed hash vector has no way to expect a
            // refusal, so any setkey error fails the test.
            if (v->ksize) {
                crypto_ahash_clear_flags(tfm, ~0U);
                ret = crypto_ahash_setkey(tfm, (const u8 *)v->key, v->ksize);
                if (ret) {
                    printk(KERN_ERR "alg: hash: setkey failed on %stest %d for %s: ret=%d\n", chunk,
                           j, algo, -ret);
                    goto out;
                }
            }
            // The length is psize in both passes, so a chunked vector's piece lengths must add up
            // to it.
            ahash_request_set_crypt(req, sg, (u8 *)result, v->psize);
            ret = selftest_wait(crypto_ahash_digest(req), &tresult);
            if (ret) {
                printk(KERN_ERR "alg: hash: digest failed on %stest %d for %s: ret=%d\n", chunk, j,
                       algo, -ret);
                goto out;
            }
            if (memcmp(result, v->digest, crypto_ahash_digestsize(tfm))) {
                printk(KERN_ERR "alg: hash: %s %d failed for %s\n",
                       chunked ? "Chunking test" : "Test", j, algo);
                selftest_hexdump(result, crypto_ahash_digestsize(tfm));
                ret = -EINVAL;
                goto out;
            }
        }
    }
    ret = 0;
// The labels undo the allocations in reverse order; a failed request allocation skips the free of
// the request but still releases the pages.
out:
    ahash_request_free(req);
out_noreq:
    selftest_pages_put(xbuf);
    return ret;
}

// Gives the single-block cipher's setkey the plain function-pointer form that the selftest_setkey
// template takes.
static int selftest_cipher_setkey(crypto_cipher *tfm, const u8 *key, unsigned int klen) {
    return crypto_cipher_setkey(tfm, key, klen);
}

// Tests a bare block cipher, which has no request, no scatterlist and no IV: the runner itself
// walks the data block by block and works in place. The vectors come from the cipher's ecb row,
// because ECB is exactly each block processed on its own. Chunked vectors are skipped, as there is
// no list to split them over.
extern "C" int selftest_run_cipher(crypto_cipher *tfm, int enc, const selftest_cipher_vec *template_,
                                   unsigned int tcount) {
    const char *algo = crypto_tfm_alg_driver_name(crypto_cipher_tfm(tfm));
    const char *e = enc == ENCRYPT ? "encryption" : "decryption";
    char *xbuf[XBUFSIZE];
    int ret = -ENOMEM;
    if (selftest_pages_get(xbuf))
        return ret;

    for (unsigned int i = 0, j = 0; i < tcount; i++) {
        const selftest_cipher_vec *v = &template_[i];
        if (v->np)
            continue;
        j++;
        char *data = xbuf[0];
        memcpy(data, v->input, v->ilen);
        ret = selftest_setkey(tfm, crypto_cipher_tfm(tfm), selftest_cipher_setkey, v->key, v->klen,
                              v->wk, v->fail, "cipher", "", j, algo);
        if (ret < 0)
            goto out;
        if (ret)
            continue;
        unsigned int bs = crypto_cipher_blocksize(tfm);
        // A 16-byte block and an ilen of 32 give calls at offsets 0 and 16. The input length
        // should be a whole number of blocks, because the last call always processes a full one.
        for (unsigned int k = 0; k < v->ilen; k += bs) {
            if (enc)
                crypto_cipher_encrypt_one(tfm, (u8 *)data + k, (u8 *)data + k);
            else
                crypto_cipher_decrypt_one(tfm, (u8 *)data + k, (u8 *)data + k);
        }
        if (memcmp(data, v->result, v->rlen)) {
            printk(KERN_ERR "alg: cipher: Test %d failed on %s for %s\n", j, e, algo);
            selftest_hexdump(data, v->rlen);
            ret = -EINVAL;
            goto out;
        }
    }
    // Needed because a last vector whose key was refused as expected leaves ret at 1.
    ret = 0;
out:
    selftest_pages_put(xbuf);
    return ret;
}

// Runs cipher vectors in one direction through the asynchronous request interface, in place, so
// the result is read back from the input pages. The first pass uses one contiguous buffer; the
// second scatters each vector over several pages to exercise the algorithm's handling of data that
// crosses list entries.
extern "C" int selftest_run_skcipher(crypto_ablkcipher *tfm, int enc,
                                     const selftest_cipher_vec *template_, unsigned int tcount) {
    const char *algo = crypto_tfm_alg_driver_name(crypto_ablkcipher_tfm(tfm));
    const char *e = enc == ENCRYPT ? "encryption" : "decryption";
    char *xbuf[XBUFSIZE];
    scatterlist sg[8];
    selftest_result result;
    // Room for the largest IV expected. It is filled afresh for each vector, since a mode may
    // write its chaining value back into the buffer it was given.
    char iv[32];
    int ret = -ENOMEM;

    if (selftest_pages_get(xbuf))
        return ret;
    init_completion(&result.done);
    async_cipher_req *req = ablkcipher_request_alloc(tfm, GFP_KERNEL);
    if (!req) {
        printk(KERN_ERR "alg: skcipher: Failed to allocate request for %s\n", algo);
        goto out_nobuf;
    }
    ablkcipher_request_set_callback(req, CRYPTO_TFM_REQ_MAY_BACKLOG, selftest_done, &result);

    for (int chunked = 0; chunked < 2; chunked++) {
        const char *chunk = chunked ? "chunk " : "";
        for (unsigned int i = 0, j = 0; i < tcount; i++) {
            const selftest_cipher_vec *v = &template_[i];
            if (!v->np != !chunked)
                continue;
            j++;
            memset(iv, 0, sizeof(iv));
            // A vector with an IV must supply as many bytes as the transform's IV size, whatever
            // the mode uses; a vector without one runs with zeros.
            if (v->iv)
                memcpy(iv, v->iv, crypto_ablkcipher_ivsize(tfm));
            ret = selftest_setkey(tfm, crypto_ablkcipher_tfm(tfm), crypto_ablkcipher_setkey, v->key,
                                  v->klen, v->wk, v->fail, "skcipher", chunk, j, algo);
            if (ret < 0)
                goto out;
            if (ret)
                continue;
            if (chunked) {
                // Markers are requested here because the algorithm writes into these same pieces,
                // and the check after the operation looks for bytes written beyond them.
                ret = selftest_chunks_fill(xbuf, sg, v->input, nullptr, v->tap, v->np, 0, true);
                if (ret)
                    goto out;
            } else {
                memcpy(xbuf[0], v->input, v->ilen);
                sg_init_one(&sg[0], xbuf[0], v->ilen);
            }
            ablkcipher_request_set_crypt(req, sg, sg, v->ilen, iv);
            ret = selftest_wait(enc ? crypto_ablkcipher_encrypt(req) : crypto_ablkcipher_decrypt(req),
                                &result);
            if (ret) {
                printk(KERN_ERR "alg: skcipher: %s failed on %stest %d for %s: ret=%d\n", e, chunk, j,
                       algo, -ret);
                goto out;
            }
            // Set once so that each mismatch below only has to log and leave. A vector that passes
            // leaves this value behind, to be replaced by the next vector or by the zero after the
            // loops.
            ret = -EINVAL;
            if (!chunked) {
                if (memcmp(xbuf[0], v->result, v->rlen)) {
                    printk(KERN_ERR "alg: skcipher: Test %d failed on %s for %s\n", j, e, algo);
                    selftest_hexdump(xbuf[0], v->rlen);
                    goto out;
                }
                continue;
            }
            // The position in the expected result advances by the piece just checked, before k
            // moves on. Pieces of 10 and 6 bytes are compared with result bytes 0 to 9 and 10 to
            // 15.
            for (int k = 0, temp = 0; k < v->np; temp += v->tap[k], k++) {
                char *q = selftest_chunk_addr(xbuf, k);
                if (memcmp(q, v->result + temp, v->tap[k])) {
                    printk(KERN_ERR "alg: skcipher: Chunk test %d failed on %s at page %u for %s\n",
                           j, e, k, algo);
                    selftest_hexdump(q, v->tap[k]);
                    goto out;
                }
                // The piece itself was right, so what remains is to see whether the zero written
                // after it survived.
                unsigned int n = selftest_overrun(q + v->tap[k]);
                if (n) {
                    printk(KERN_ERR "alg: skcipher: Result buffer corruption in chunk test %d on "
                                    "%s at page %u for %s: %u bytes:\n",
                           j, e, k, algo, n);
                    selftest_hexdump(q + v->tap[k], n);
                    goto out;
                }
            }
        }
    }
    ret = 0;
out:
    ablkcipher_request_free(req);
out_nobuf:
    selftest_pages_put(xbuf);
    return ret;
}

// Runs authenticated-encryption vectors like the cipher runner, with a second set of pages for the
// associated data. Encryption must produce ciphertext followed by the tag; decryption must return
// the plaintext, or refuse the message with -EBADMSG when the vector is marked novrfy.
extern "C" int selftest_run_aead(crypto_aead *tfm, int enc, const selftest_aead_vec *template_,
                                 unsigned int tcount) {
    const char *algo = crypto_tfm_alg_driver_name(crypto_aead_tfm(tfm));
    const char *e = enc == ENCRYPT ? "encryption" : "decryption";
    char *xbuf[XBUFSIZE], *axbuf[XBUFSIZE];
    scatterlist sg[8], asg[8];
    selftest_result result;
    char iv[32];
    int ret = -ENOMEM;

    if (selftest_pages_get(xbuf))
        return ret;
    // The failed call has already released its own pages, so only the first set is left to free.
    if (selftest_pages_get(axbuf))
        goto out_noaxbuf;
    init_completion(&result.done);
    // Declared apart from its allocation because C++ does not allow the goto above to jump over an
    // initialised declaration that is still in scope at the label.
    aead_request *req;
    req = aead_request_alloc(tfm, GFP_KERNEL);
    if (!req) {
        printk(KERN_ERR "alg: aead: Failed to allocate request for %s\n", algo);
        goto out_noreq;
    }
    aead_request_set_callback(req, CRYPTO_TFM_REQ_MAY_BACKLOG, selftest_done, &result);

    for (int chunked = 0; chunked < 2; chunked++) {
        const char *chunk = chunked ? "chunk " : "";
        for (unsigned int i = 0, j = 0; i < tcount; i++) {
            const selftest_aead_vec *v = &template_[i];
            if (!v->np != !chunked)
                continue;
            j++;
            memset(iv, 0, sizeof(iv));
            if (v->iv)
                memcpy(iv, v->iv, crypto_aead_ivsize(tfm));
            ret = selftest_setkey(tfm, crypto_aead_tfm(tfm), crypto_aead_setkey, v->key, v->klen,
                                  v->wk, v->fail, "aead", chunk, j, algo);
            if (ret < 0)
                goto out;
            if (ret)
                continue;
            // The tag is the difference between the two lengths in either direction: encrypting 64
            // bytes into 80 and decrypting 80 into 64 both give 16.
            unsigned int authsize = v->rlen > v->ilen ? v->rlen - v->ilen : v->ilen - v->rlen;
            ret = crypto_aead_setauthsize(tfm, authsize);
            if (ret) {
                printk(KERN_ERR "alg: aead: Failed to set authsize to %u on %stest %d for %s\n",
                       authsize, chunk, j, algo);
                goto out;
            }
            // Encryption writes the tag after the last piece.
            unsigned int extra = enc ? authsize : 0;
            // The tag room goes to the data pieces only. The associated data is just read, so it
            // needs neither the room nor the markers.
            if (chunked) {
                // The second fill runs only when the first returned 0, and ret takes the first
                // non-zero result of the two.
                ret = selftest_chunks_fill(xbuf, sg, v->input, v->tap, nullptr, v->np, extra, true) ?:
                      selftest_chunks_fill(axbuf, asg, v->assoc, v->atap, nullptr, v->anp, 0, false);
                if (ret)
                    goto out;
            } else {
                memcpy(xbuf[0], v->input, v->ilen);
                memcpy(axbuf[0], v->assoc, v->alen);
                // On encryption the list is longer than the data so that the tag has somewhere to
                // go, while the length given to the request below stays at ilen. On decryption
                // ilen already includes the tag.
                sg_init_one(&sg[0], xbuf[0], v->ilen + extra);
                sg_init_one(&asg[0], axbuf[0], v->alen);
            }
            aead_request_set_crypt(req, sg, sg, v->ilen, (u8 *)iv);
            aead_request_set_assoc(req, asg, v->alen);
            ret = selftest_wait(enc ? crypto_aead_encrypt(req) : crypto_aead_decrypt(req), &result);
            // A forged message that was accepted is a failure although the call succeeded, so the
            // 0 is replaced with an error before leaving.
            if (!ret && v->novrfy) {
                printk(KERN_ERR "alg: aead: %s failed on %stest %d for %s: ret was 0, expected "
                                "-EBADMSG\n",
                       e, chunk, j, algo);
                ret = -EBADMSG;
                goto out;
            }
            // The expected refusal is the whole test for such a vector; the buffer contents are
            // not compared. The zero after the loops clears the -EBADMSG left in ret.
            if (ret == -EBADMSG && v->novrfy)
                continue;
            if (ret) {
                printk(KERN_ERR "alg: aead: %s failed on %stest %d for %s: ret=%d\n", e, chunk, j,
                       algo, -ret);
                goto out;
            }
            ret = -EINVAL;
            if (!chunked) {
                if (memcmp(xbuf[0], v->result, v->rlen)) {
                    printk(KERN_ERR "alg: aead: Test %d failed on %s for %s\n", j, e, algo);
                    selftest_hexdump(xbuf[0], v->rlen);
                    goto out;
                }
                continue;
            }
            for (int k = 0, temp = 0; k < v->np; temp += v->tap[k], k++) {
                char *q = selftest_chunk_addr(xbuf, k);
                unsigned int n = v->tap[k];
                bool last = k == v->np - 1;
                // Only the last piece differs from its input length. With a 16-byte tag, a last
                // piece of 32 bytes is compared over 48 bytes after encryption and over 16 after
                // decryption. The last piece of a decryption vector must therefore contain the
                // entire tag.
                if (last)
                    n = enc ? n + authsize : n - authsize;
                if (memcmp(q, v->result + temp, n)) {
                    printk(KERN_ERR "alg: aead: Chunk test %d failed on %s at page %u for %s\n", j,
                           e, k, algo);
                    selftest_hexdump(q, n);
                    goto out;
                }
                // After decryption the tag is still the input's.
                unsigned int bad;
                // The bytes after the plaintext are the tag, not a zero marker, so they are
                // compared with the input, and a change anywhere in them is reported as the full
                // tag length. All other pieces look for the marker.
                if (last && !enc)
                    bad = memcmp(q + n, v->input + temp + n, authsize) ? authsize : 0;
                else
                    bad = selftest_overrun(q + n);
                if (bad) {
                    printk(KERN_ERR "alg: aead: Result buffer corruption in chunk test %d on %s "
                                    "at page %u for %s: %u bytes:\n",
                           j, e, k, algo, bad);
                    selftest_hexdump(q + n, bad);
                    goto out;
                }
            }
        }
    }
    ret = 0;
out:
    aead_request_free(req);
out_noreq:
    selftest_pages_put(axbuf);
out_noaxbuf:
    selftest_pages_put(xbuf);
    return ret;
}

// Tests one-shot compression, first all compression vectors, then all decompression vectors, and
// stops at the first failure. The two directions have separate lists and neither uses the other's
// output. Empty lists pass.
extern "C" int selftest_run_comp(crypto_comp *tfm, const selftest_comp_vec *ctemplate,
                                 const selftest_comp_vec *dtemplate, unsigned int ctcount,
                                 unsigned int dtcount) {
    const char *algo = crypto_tfm_alg_driver_name(&tfm->base);
    char result[COMP_BUF_SIZE];
    // Relies on ENCRYPT being 1 and DECRYPT 0: the loop visits both and ends when dir becomes -1.
    for (int dir = ENCRYPT; dir >= DECRYPT; dir--) {
        const selftest_comp_vec *vecs = dir == ENCRYPT ? ctemplate : dtemplate;
        unsigned int count = dir == ENCRYPT ? ctcount : dtcount;
        const char *op = dir == ENCRYPT ? "compression" : "decompression";
        const char *Op = dir == ENCRYPT ? "Compression" : "Decompression";
        for (unsigned int i = 0; i < count; i++) {
            const selftest_comp_vec *v = &vecs[i];
            // Goes in as the room available in result and comes back as the number of bytes
            // written, so it must be reset for each vector.
            unsigned int dlen = COMP_BUF_SIZE;
            memset(result, 0, sizeof(result));
            int ret = dir == ENCRYPT
                          ? crypto_comp_compress(tfm, (const u8 *)v->input, v->inlen, (u8 *)result, &dlen)
                          : crypto_comp_decompress(tfm, (const u8 *)v->input, v->inlen, (u8 *)result,
                                                   &dlen);
            if (ret) {
                printk(KERN_ERR "alg: comp: %s failed on test %d for %s: ret=%d\n", op, i + 1, algo,
                       -ret);
                return ret;
            }
            // The length is checked before the contents, so the comparison below covers exactly
            // the expected output and a short result cannot pass as a matching prefix.
            if (dlen != (unsigned int)v->outlen) {
                printk(KERN_ERR "alg: comp: %s test %d failed for %s: output len = %d\n", Op, i + 1,
                       algo, dlen);
                return -EINVAL;
            }
            if (memcmp(result, v->output, dlen)) {
                printk(KERN_ERR "alg: comp: %s test %d failed for %s\n", Op, i + 1, algo);
                selftest_hexdump(result, dlen);
                return -EINVAL;
            }
        }
    }
    return 0;
}

// A stream operation's update or final answers produced bytes or an error;
// -EAGAIN is no error while input is consumed.
static inline bool pcomp_failed(int res, const comp_request *req) {
    return res < 0 && (res != -EAGAIN || req->avail_in);
}

// Tests the streaming interface: setup with the vector's parameters, init, two updates and a final
// call, in that order for every vector. Input and output room are handed out in parts, so the
// algorithm must keep its state between calls. The output is then checked three ways: by the room
// used, by the byte counts returned, and by contents.
extern "C" int selftest_run_pcomp(crypto_pcomp *tfm, const selftest_pcomp_vec *ctemplate,
                                  const selftest_pcomp_vec *dtemplate, unsigned int ctcount,
                                  unsigned int dtcount) {
    const char *algo = crypto_tfm_alg_driver_name(&tfm->base);
    char result[COMP_BUF_SIZE];
    for (int dir = ENCRYPT; dir >= DECRYPT; dir--) {
        bool c = dir == ENCRYPT;
        const selftest_pcomp_vec *vecs = c ? ctemplate : dtemplate;
        unsigned int count = c ? ctcount : dtcount;
        const char *op = c ? "compression" : "decompression";
        const char *Op = c ? "Compression" : "Decompression";
        for (unsigned int i = 0; i < count; i++) {
            const selftest_pcomp_vec *v = &vecs[i];
            int res = c ? crypto_compress_setup(tfm, (void *)v->params, v->paramsize)
                        : crypto_decompress_setup(tfm, (void *)v->params, v->paramsize);
            if (res) {
                printk(KERN_ERR "alg: pcomp: %s setup failed on test %d for %s: error=%d\n", op,
                       i + 1, algo, res);
                return res;
            }
            res = c ? crypto_compress_init(tfm) : crypto_decompress_init(tfm);
            if (res) {
                printk(KERN_ERR "alg: pcomp: %s init failed on test %d for %s: error=%d\n", op,
                       i + 1, algo, res);
                return res;
            }
            memset(result, 0, sizeof(result));
            // The request carries the stream position from call to call: the algorithm advances
            // the pointers and lowers the two counts, so it is built once per vector and only
            // topped up afterwards.
            comp_request req = { v->input, result, (unsigned int)v->inlen / 2,
                                 (unsigned int)v->outlen / 2 };
            unsigned int produced = 0;
            // Half the input into half the room, then the rest of the input,
            // then the rest of the room for the final call.
            for (int step = 0; step < 2; step++) {
                // Rounding up here matches the rounding down at the start: an input of 191 bytes
                // is given as 95 and then 96. The amount is added, not assigned, so input the
                // first update left unread still counts.
                if (step)
                    req.avail_in += (v->inlen + 1) / 2;
                res = c ? crypto_compress_update(tfm, &req) : crypto_decompress_update(tfm, &req);
                if (pcomp_failed(res, &req)) {
                    printk(KERN_ERR "alg: pcomp: %s update failed on test %d for %s: error=%d\n",
                           op, i + 1, algo, res);
                    return res;
                }
                // Only positive answers are byte counts; a tolerated -EAGAIN must not be
                // subtracted from the total.
                if (res > 0)
                    produced += res;
            }
            // Brings the total room granted to COMP_BUF_SIZE, whatever was used so far. For an
            // outlen of 7, 3 bytes were granted at first and 509 are added, making 512, so the
            // buffer size minus the remaining room is the number of bytes written.
            req.avail_out += COMP_BUF_SIZE - v->outlen / 2;
            res = c ? crypto_compress_final(tfm, &req) : crypto_decompress_final(tfm, &req);
            // Finishing a compression has to succeed outright, while finishing a decompression may
            // answer -EAGAIN as long as no input remains.
            if (c ? res < 0 : pcomp_failed(res, &req)) {
                printk(KERN_ERR "alg: pcomp: %s final failed on test %d for %s: error=%d\n", op,
                       i + 1, algo, res);
                return res;
            }
            if (res > 0)
                produced += res;
            if (COMP_BUF_SIZE - req.avail_out != (unsigned int)v->outlen) {
                printk(KERN_ERR "alg: comp: %s test %d failed for %s: output len = %d (expected "
                                "%d)\n",
                       Op, i + 1, algo, COMP_BUF_SIZE - req.avail_out, v->outlen);
                return -EINVAL;
            }
            // The sum of the return values has to agree with the change in the request's own
            // count; an algorithm that writes the right bytes but reports them wrongly fails here.
            if (produced != (unsigned int)v->outlen) {
                printk(KERN_ERR "alg: comp: %s test %d failed for %s: returned len = %u (expected "
                                "%d)\n",
                       Op, i + 1, algo, produced, v->outlen);
                return -EINVAL;
            }
            if (memcmp(result, v->output, v->outlen)) {
                printk(KERN_ERR "alg: pcomp: %s test %d failed for %s\n", Op, i + 1, algo);
                selftest_hexdump(result, v->outlen);
                return -EINVAL;
            }
        }
    }
    return 0;
}

// Checks a deterministic generator: each vector resets it with a known seed, draws repeatedly, and
// compares the output of the last draw. An empty list passes once the seed buffer has been
// allocated.
extern "C" int selftest_run_rng(crypto_rng *tfm, const selftest_rng_vec *template_,
                                unsigned int tcount) {
    const char *algo = crypto_tfm_alg_driver_name(crypto_rng_tfm(tfm));
    unsigned int seedsize = crypto_rng_seedsize(tfm);
    // A vector's rlen must not exceed this buffer, which each draw overwrites from the start.
    u8 result[32];
    u8 *seed = (u8 *)kmalloc(seedsize, GFP_KERNEL);
    if (!seed) {
        printk(KERN_ERR "alg: cprng: Failed to allocate seed space for %s\n", algo);
        return -ENOMEM;
    }
    int err = 0;
    for (unsigned int i = 0; i < tcount; i++) {
        const selftest_rng_vec *v = &template_[i];
        memset(result, 0, sizeof(result));
        // The seed is the vector's v, key and dt laid end to end. Together they must fit in the
        // seedsize bytes allocated above, and should fill them, since the reset is given the whole
        // buffer.
        memcpy(seed, v->v, v->vlen);
        memcpy(seed + v->vlen, v->key, v->klen);
        memcpy(seed + v->vlen + v->klen, v->dt, v->dtlen);
        err = crypto_rng_reset(tfm, seed, seedsize);
        if (err) {
            printk(KERN_ERR "alg: cprng: Failed to reset rng for %s\n", algo);
            goto out;
        }
        // Intermediate draws are checked only for their length. With loops at 3, the third block
        // is the one compared, and it can match only if the generator's state advanced correctly
        // through the first two.
        for (unsigned int j = 0; j < v->loops; j++) {
            err = crypto_rng_get_bytes(tfm, result, v->rlen);
            if (err != v->rlen) {
                printk(KERN_ERR "alg: cprng: Failed to obtain the correct amount of random data "
                                "for %s (requested %d, got %d)\n",
                       algo, v->rlen, err);
                // A draw of nothing fails too, not as a pass.
                err = err ?: -EINVAL;
                goto out;
            }
        }
        // A full draw leaves the byte count in err, which must not reach the caller as a result.
        err = 0;
        if (memcmp(result, v->result, v->rlen)) {
            printk(KERN_ERR "alg: cprng: Test %d failed for %s\n", i, algo);
            selftest_hexdump(result, v->rlen);
            err = -EINVAL;
            goto out;
        }
    }
out:
    kfree(seed);
    return err;
}

// Accepts the algorithm without allocating or running anything. Rows use it for names that are to
// be found in the table, and so not reported as having no test, but have no vectors of their own.
static int selftest_kind_null(const alg_selftest_row *row, const char *driver, u32 type, u32 mask) {
    return 0;
}

// Allocates the cipher and runs its encryption list, then the decryption list if the first passed.
// For a row without vectors both runs are skipped, so the test only shows that the transform can
// be allocated.
static int selftest_kind_skcipher(const alg_selftest_row *row, const char *driver, u32 type,
                                  u32 mask) {
    crypto_ablkcipher *tfm = crypto_alloc_ablkcipher(driver, type, mask);
    if (IS_ERR(tfm)) {
        printk(KERN_ERR "alg: skcipher: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
        return PTR_ERR(tfm);
    }
    int err = 0;
    if (row->suite.cipher.enc.vecs)
        err = selftest_run_skcipher(tfm, ENCRYPT, row->suite.cipher.enc.vecs,
                                    row->suite.cipher.enc.count);
    if (!err && row->suite.cipher.dec.vecs)
        err = selftest_run_skcipher(tfm, DECRYPT, row->suite.cipher.dec.vecs,
                                    row->suite.cipher.dec.count);
    crypto_free_ablkcipher(tfm);
    return err;
}

// Follows the cipher procedure: the decryption list is tried only after encryption has passed, and
// the transform is freed on either outcome.
static int selftest_kind_aead(const alg_selftest_row *row, const char *driver, u32 type, u32 mask) {
    crypto_aead *tfm = crypto_alloc_aead(driver, type, mask);
    if (IS_ERR(tfm)) {
        printk(KERN_ERR "alg: aead: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
        return PTR_ERR(tfm);
    }
    int err = 0;
    if (row->suite.aead.enc.vecs)
        err = selftest_run_aead(tfm, ENCRYPT, row->suite.aead.enc.vecs, row->suite.aead.enc.count);
    if (!err && row->suite.aead.dec.vecs)
        err = selftest_run_aead(tfm, DECRYPT, row->suite.aead.dec.vecs, row->suite.aead.dec.count);
    crypto_free_aead(tfm);
    return err;
}

// Needs no check for a missing list, because the runner's loops do nothing when the count is 0.
static int selftest_kind_hash(const alg_selftest_row *row, const char *driver, u32 type, u32 mask) {
    crypto_ahash *tfm = crypto_alloc_ahash(driver, type, mask);
    if (IS_ERR(tfm)) {
        printk(KERN_ERR "alg: hash: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
        return PTR_ERR(tfm);
    }
    int err = selftest_run_hash(tfm, row->suite.hash.vecs, row->suite.hash.count);
    crypto_free_ahash(tfm);
    return err;
}

// Runs the ordinary hash vectors first, then a check they do not make: that final works from the
// state held in the descriptor's context alone. A state is planted by hand, with no init or update
// before it, and final must return its bitwise complement.
static int selftest_kind_crc32c(const alg_selftest_row *row, const char *driver, u32 type, u32 mask) {
    int err = selftest_kind_hash(row, driver, type, mask);
    if (err)
        return err;
    // A second transform is needed because the descriptor and its context are reached through the
    // synchronous hash interface, while the vectors above ran through the asynchronous one.
    crypto_shash *tfm = crypto_alloc_shash(driver, 0, 0);
    if (IS_ERR(tfm)) {
        printk(KERN_ERR "alg: crc32c: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
        return PTR_ERR(tfm);
    }
    // The descriptor is followed by its context in the same storage, with eight bytes allowed for
    // it; the alignment lets the context be accessed as a 32-bit word.
    u8 descbuf[sizeof(shash_work_desc) + 8] __attribute__((aligned(8)));
    shash_work_desc *desc = (shash_work_desc *)descbuf;
    desc->tfm = tfm;
    desc->flags = 0;
    // 420553207 stored little-endian: 0xf7211119 on this processor.
    *(u32 *)shash_desc_ctx(desc) = 0xf7211119;
    u32 val;
    err = crypto_shash_final(desc, (u8 *)&val);
    if (err) {
        // In hexadecimal 420553207 is 0x191121f7, so the accepted value is its complement,
        // 0xe6eede08. The value is examined only when final succeeded, as val is otherwise not
        // set. Both branches fall through to the free below.
        printk(KERN_ERR "alg: crc32c: Operation failed for %s: %d\n", driver, err);
    } else if (val != ~420553207u) {
        printk(KERN_ERR "alg: crc32c: Test failed for %s: %d\n", driver, val);
        err = -EINVAL;
    }
    crypto_free_shash(tfm);
    return err;
}

// The type bits are cleared before allocation and only the remaining flag bits are passed on. Both
// directions go to the runner in one call, which handles their order and empty lists itself.
static int selftest_kind_comp(const alg_selftest_row *row, const char *driver, u32 type, u32 mask) {
    crypto_comp *tfm = crypto_alloc_comp(driver, type & ~CRYPTO_ALG_TYPE_MASK, mask);
    if (IS_ERR(tfm)) {
        printk(KERN_ERR "alg: comp: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
        return PTR_ERR(tfm);
    }
    int err = selftest_run_comp(tfm, row->suite.comp.comp.vecs, row->suite.comp.decomp.vecs,
                                row->suite.comp.comp.count, row->suite.comp.decomp.count);
    crypto_free_comp(tfm);
    return err;
}

// Like the one-shot compression procedure, but for the streaming transform, and with type passed
// on unchanged.
static int selftest_kind_pcomp(const alg_selftest_row *row, const char *driver, u32 type, u32 mask) {
    crypto_pcomp *tfm = crypto_alloc_pcomp(driver, type, mask);
    if (IS_ERR(tfm)) {
        printk(KERN_ERR "alg: pcomp: Failed to load transform for %s: %ld\n", driver, PTR_ERR(tfm));
        return PTR_ERR(tfm);
    }
    int err = selftest_run_pcomp(tfm, row->suite.pcomp.comp.vecs, row->suite.pcomp.decomp.vecs,
                                 row->suite.pcomp.comp.count, row->suite.pcomp.decomp.count);
    crypto_free_pcomp(tfm);
    return err;
}

// The type bits are cleared here too, leaving only the flags for the allocation. A row without
// vectors still goes through the runner, which then allocates and frees a seed buffer and passes.
static int selftest_kind_rng(const alg_selftest_row *row, const char *driver, u32 type, u32 mask) {
    crypto_rng *rng = crypto_alloc_rng(driver, type & ~CRYPTO_ALG_TYPE_MASK, mask);
    if (IS_ERR(rng)) {
        printk(KERN_ERR "alg: cprng: Failed to load transform for %s: %ld\n", driver, PTR_ERR(rng));
        return PTR_ERR(rng);
    }
    int err = selftest_run_rng(rng, row->suite.cprng.vecs, row->suite.cprng.count);
    crypto_free_rng(rng);
    return err;
}

// These macros fill the suite member named by their kind and take each count from the array
// itself, so adding a vector to a template needs no change here. The arguments must be real arrays
// whose size is visible, not pointers.
#define CIPHER(e, d) { .cipher = { { e, ARRAY_SIZE(e) }, { d, ARRAY_SIZE(d) } } }
#define AEAD(e, d) { .aead = { { e, ARRAY_SIZE(e) }, { d, ARRAY_SIZE(d) } } }
#define HASH(h) { .hash = { h, ARRAY_SIZE(h) } }
#define COMP(c, d) { .comp = { { c, ARRAY_SIZE(c) }, { d, ARRAY_SIZE(d) } } }
#define PCOMP(c, d) { .pcomp = { { c, ARRAY_SIZE(c) }, { d, ARRAY_SIZE(d) } } }
#define CPRNG(v) { .cprng = { v, ARRAY_SIZE(v) } }

// Sorted by name, byte by byte.
static const alg_selftest_row alg_selftest_rows[] = {
    { "__driver-cbc-aes-aesni", selftest_kind_null, 0, {} },
    { "__driver-ecb-aes-aesni", selftest_kind_null, 0, {} },
    { "__ghash-pclmulqdqni", selftest_kind_null, 0, {} },
    { "ansi_cprng", selftest_kind_rng, 1, {} },
    { "cbc(aes)", selftest_kind_skcipher, 1, PUBLISHED_CBC_AES },
    { "cbc(anubis)", selftest_kind_skcipher, 0, {} },
    { "cbc(blowfish)", selftest_kind_skcipher, 0, PUBLISHED_CBC_BLOWFISH },
    { "cbc(camellia)", selftest_kind_skcipher, 0, PUBLISHED_CBC_CAMELLIA },
    { "cbc(des)", selftest_kind_skcipher, 0, CIPHER(des_cbc_enc_tv_template, des_cbc_dec_tv_template) },
    { "cbc(des3_ede)", selftest_kind_skcipher, 1,
      CIPHER(des3_ede_cbc_enc_tv_template, des3_ede_cbc_dec_tv_template) },
    { "cbc(twofish)", selftest_kind_skcipher, 0, {} },
    { "ccm(aes)", selftest_kind_aead, 1, PUBLISHED_CCM_AES },
    { "crc32c", selftest_kind_crc32c, 1, PUBLISHED_CRC32C },
    { "cryptd(__driver-ecb-aes-aesni)", selftest_kind_null, 0, {} },
    { "cryptd(__ghash-pclmulqdqni)", selftest_kind_null, 0, {} },
    { "ctr(aes)", selftest_kind_skcipher, 1, PUBLISHED_CTR_AES },
    { "cts(cbc(aes))", selftest_kind_skcipher, 0, PUBLISHED_CTS_CBC_AES },
    { "deflate", selftest_kind_comp, 0, PUBLISHED_DEFLATE },
    { "ecb(__aes-aesni)", selftest_kind_null, 0, {} },
    { "ecb(aes)", selftest_kind_skcipher, 1, PUBLISHED_ECB_AES },
    { "ecb(anubis)", selftest_kind_skcipher, 0, {} },
    { "ecb(arc4)", selftest_kind_skcipher, 0, PUBLISHED_ECB_ARC4 },
    { "ecb(blowfish)", selftest_kind_skcipher, 0, PUBLISHED_ECB_BLOWFISH },
    { "ecb(camellia)", selftest_kind_skcipher, 0, PUBLISHED_ECB_CAMELLIA },
    { "ecb(cast5)", selftest_kind_skcipher, 0, PUBLISHED_ECB_CAST5 },
    { "ecb(cast6)", selftest_kind_skcipher, 0, {} },
    { "ecb(des)", selftest_kind_skcipher, 1, CIPHER(des_enc_tv_template, des_dec_tv_template) },
    { "ecb(des3_ede)", selftest_kind_skcipher, 1,
      CIPHER(des3_ede_enc_tv_template, des3_ede_dec_tv_template) },
    { "ecb(khazad)", selftest_kind_skcipher, 0, {} },
    { "ecb(seed)", selftest_kind_skcipher, 0, PUBLISHED_ECB_SEED },
    { "ecb(serpent)", selftest_kind_skcipher, 0, {} },
    { "ecb(tea)", selftest_kind_skcipher, 0, {} },
    { "ecb(tnepres)", selftest_kind_skcipher, 0, {} },
    { "ecb(twofish)", selftest_kind_skcipher, 0, {} },
    { "ecb(xeta)", selftest_kind_skcipher, 0, {} },
    { "ecb(xtea)", selftest_kind_skcipher, 0, {} },
    { "gcm(aes)", selftest_kind_aead, 1, PUBLISHED_GCM_AES },
    { "hmac(md5)", selftest_kind_hash, 0, HASH(hmac_md5_tv_template) },
    { "hmac(rmd128)", selftest_kind_hash, 0, {} },
    { "hmac(rmd160)", selftest_kind_hash, 0, PUBLISHED_HMAC_RMD160 },
    { "hmac(sha1)", selftest_kind_hash, 1, PUBLISHED_HMAC_SHA1 },
    { "hmac(sha224)", selftest_kind_hash, 1, PUBLISHED_HMAC_SHA224 },
    { "hmac(sha256)", selftest_kind_hash, 1, PUBLISHED_HMAC_SHA256 },
    { "hmac(sha384)", selftest_kind_hash, 1, PUBLISHED_HMAC_SHA384 },
    { "hmac(sha512)", selftest_kind_hash, 1, PUBLISHED_HMAC_SHA512 },
    { "lrw(aes)", selftest_kind_skcipher, 0, {} },
    { "lzo", selftest_kind_comp, 0, {} },
    { "md4", selftest_kind_hash, 0, {} },
    { "md5", selftest_kind_hash, 0, HASH(md5_tv_template) },
    { "michael_mic", selftest_kind_hash, 0, {} },
    { "pcbc(fcrypt)", selftest_kind_skcipher, 0, {} },
    { "rfc3686(ctr(aes))", selftest_kind_skcipher, 1, PUBLISHED_RFC3686_CTR_AES },
    { "rfc4309(ccm(aes))", selftest_kind_aead, 1, PUBLISHED_RFC4309_CCM_AES },
    { "rmd128", selftest_kind_hash, 0, {} },
    { "rmd160", selftest_kind_hash, 0, PUBLISHED_RMD160 },
    { "rmd256", selftest_kind_hash, 0, {} },
    { "rmd320", selftest_kind_hash, 0, {} },
    { "salsa20", selftest_kind_skcipher, 0, {} },
    { "sha1", selftest_kind_hash, 1, PUBLISHED_SHA1 },
    { "sha224", selftest_kind_hash, 1, PUBLISHED_SHA224 },
    { "sha256", selftest_kind_hash, 1, PUBLISHED_SHA256 },
    { "sha384", selftest_kind_hash, 1, PUBLISHED_SHA384 },
    { "sha512", selftest_kind_hash, 1, PUBLISHED_SHA512 },
    { "tgr128", selftest_kind_hash, 0, {} },
    { "tgr160", selftest_kind_hash, 0, {} },
    { "tgr192", selftest_kind_hash, 0, {} },
    { "vmac(aes)", selftest_kind_hash, 0, {} },
    { "wp256", selftest_kind_hash, 0, {} },
    { "wp384", selftest_kind_hash, 0, {} },
    { "wp512", selftest_kind_hash, 0, {} },
    { "xcbc(aes)", selftest_kind_hash, 0, PUBLISHED_XCBC_AES },
    { "xts(aes)", selftest_kind_skcipher, 0, PUBLISHED_XTS_AES },
    { "zlib", selftest_kind_pcomp, 0, {} },
};
// Has to be raised or lowered with each row added or removed. It checks the number only, not the
// order that the binary search depends on.
static_assert(ARRAY_SIZE(alg_selftest_rows) == 73);

// Binary search over the half-open range from start to end; returns the row's index or -1. The
// order is strcmp's, so "cbc(des)" comes before "cbc(des3_ede)" because ")" sorts below "3".
// Looking for "sha1" probes rows 36, 55, 64, 60 and then finds it at 58. A row out of order can
// make itself or others unreachable, and their algorithms would then count as having no test.
extern "C" int selftest_find(const char *alg) {
    int start = 0, end = ARRAY_SIZE(alg_selftest_rows);
    while (start < end) {
        int i = (start + end) / 2;
        int diff = strcmp(alg_selftest_rows[i].alg, alg);
        if (diff > 0) {
            end = i;
            continue;
        }
        if (diff < 0) {
            start = i + 1;
            continue;
        }
        return i;
    }
    return -1;
}

// Entry point: picks the rows for an algorithm and runs them against the given driver. Returns 0
// when the tests pass and also when no row exists, so an algorithm without a test is logged and
// accepted; other values mean failure.
extern "C" int alg_test(const char *driver, const char *alg, u32 type, u32 mask) {
    if ((type & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_CIPHER) {
        // Bare block ciphers have no rows of their own, so "aes" is looked up as "ecb(aes)". The
        // row's cipher lists are then used directly and its procedure is not called, so rows named
        // in this form must hold a cipher suite or an empty one.
        char nalg[CRYPTO_MAX_ALG_NAME];
        // snprintf returns the length the full name would have needed, so a value equal to the
        // buffer size already means that the name was cut.
        if (snprintf(nalg, sizeof(nalg), "ecb(%s)", alg) >= (int)sizeof(nalg))
            return -ENAMETOOLONG;
        int i = selftest_find(nalg);
        if (i < 0)
            goto notest;
        const alg_selftest_row *row = &alg_selftest_rows[i];
        crypto_cipher *tfm = crypto_alloc_cipher(driver, type, mask);
        if (IS_ERR(tfm)) {
            printk(KERN_ERR "alg: cipher: Failed to load transform for %s: %ld\n", driver,
                   PTR_ERR(tfm));
            return PTR_ERR(tfm);
        }
        int err = 0;
        if (row->suite.cipher.enc.vecs)
            err = selftest_run_cipher(tfm, ENCRYPT, row->suite.cipher.enc.vecs,
                                      row->suite.cipher.enc.count);
        if (!err && row->suite.cipher.dec.vecs)
            err = selftest_run_cipher(tfm, DECRYPT, row->suite.cipher.dec.vecs,
                                      row->suite.cipher.dec.count);
        crypto_free_cipher(tfm);
        return err;
    }

    {
        // The block keeps these variables out of scope at the label below; otherwise the earlier
        // goto would jump over their initialisation, which C++ rejects.
        int i = selftest_find(alg);
        // A driver can have a row under its own name besides the one for the algorithm it
        // implements. Either is enough, and if both exist both are run.
        int j = selftest_find(driver);
        if (i < 0 && j < 0)
            goto notest;
        // The results are combined with OR, so rc is 0 only if every row that ran passed. When two
        // rows fail it mixes their codes and should be read only as a failure.
        int rc = 0;
        if (i >= 0)
            rc |= alg_selftest_rows[i].test(&alg_selftest_rows[i], driver, type, mask);
        if (j >= 0)
            rc |= alg_selftest_rows[j].test(&alg_selftest_rows[j], driver, type, mask);
        return rc;
    }

notest:
    printk(KERN_INFO "alg: No test for %s (%s)\n", alg, driver);
    return 0;
}
EXPORT_KSYM_GPL(alg_test);
