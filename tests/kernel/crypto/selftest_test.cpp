// The self-test manager and the listing: /proc/crypto of a fresh boot byte
// for byte, the procedures of each kind run over algorithms of the suite's
// own (a wrong cipher, a mode writing past its piece, an AEAD, compressors,
// a generator), the module requests of an unknown name, registration
// limits and the walk's context.
#include <crypto/crypto_internal.h>
#include <crypto/testmgr_internal.h>
#include <xumel/crypto_algapi.h>
#include <xumel/crypto_hash.h>
#include <xumel/delay.h>
#include <xumel/err.h>
#include <xumel/fs.h>
#include <xumel/interrupt.h>
#include <xumel/mm.h>
#include <xumel/namei.h>
#include <xumel/scatterlist.h>
#include <xumel/slab.h>
#include <xumel/softirq.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/framework/log_text.h>

#include "crypto_fixture.h"

// What a read of /proc/crypto gives, into buf.
static const char *proc_crypto_text(char *buf, size_t size) {
    buf[0] = 0;
    file *f = filp_open("/proc/crypto", O_RDONLY, 0);
    if (IS_ERR(f))
        return buf;
    loff_t pos = 0;
    size_t n = 0;
    for (ssize_t r; n < size - 1 && (r = vfs_read(f, buf + n, size - 1 - n, &pos)) > 0;)
        n += r;
    fput(f);
    buf[n] = 0;
    return buf;
}

// Before anything asked for an instance: the four built-ins, newest first.
static void proc_crypto_fresh(xtest *t) {
    static const char want[] = "name         : stdrng\n"
                               "driver       : krng\n"
                               "module       : kernel\n"
                               "priority     : 200\n"
                               "refcnt       : 1\n"
                               "selftest     : passed\n"
                               "type         : rng\n"
                               "seedsize     : 0\n"
                               "\n"
                               "name         : des3_ede\n"
                               "driver       : des3_ede-generic\n"
                               "module       : kernel\n"
                               "priority     : 0\n"
                               "refcnt       : 1\n"
                               "selftest     : passed\n"
                               "type         : cipher\n"
                               "blocksize    : 8\n"
                               "min keysize  : 24\n"
                               "max keysize  : 24\n"
                               "\n"
                               "name         : des\n"
                               "driver       : des-generic\n"
                               "module       : kernel\n"
                               "priority     : 0\n"
                               "refcnt       : 1\n"
                               "selftest     : passed\n"
                               "type         : cipher\n"
                               "blocksize    : 8\n"
                               "min keysize  : 8\n"
                               "max keysize  : 8\n"
                               "\n"
                               "name         : md5\n"
                               "driver       : md5-generic\n"
                               "module       : kernel\n"
                               "priority     : 0\n"
                               "refcnt       : 1\n"
                               "selftest     : passed\n"
                               "type         : shash\n"
                               "blocksize    : 64\n"
                               "digestsize   : 16\n"
                               "\n";
    char *buf = (char *)kmalloc(4096, GFP_KERNEL);
    XT_ASSERT(t, buf);
    XT_EXPECT_STREQ(t, proc_crypto_text(buf, 4096), want);

    // An instance asked for is listed first once built, by its own names.
    crypto_blkcipher *b = crypto_alloc_blkcipher("cbc(des)", 0, 0);
    XT_ASSERT(t, !IS_ERR(b));
    static const char inst[] = "name         : cbc(des)\n"
                               "driver       : cbc(des-generic)\n"
                               "module       : kernel\n"
                               "priority     : 0\n"
                               "refcnt       : 2\n"
                               "selftest     : passed\n"
                               "type         : blkcipher\n"
                               "blocksize    : 8\n"
                               "min keysize  : 8\n"
                               "max keysize  : 8\n"
                               "ivsize       : 8\n"
                               "geniv        : <default>\n"
                               "\n";
    // The test larval goes when the probe that registered the instance has
    // seen the result, which may be after our lookup returned.
    for (int i = 0; i < 100 && strstr(proc_crypto_text(buf, 4096), "larval"); i++)
        msleep(10);
    XT_EXPECT(t, !strncmp(buf, inst, sizeof(inst) - 1));
    // The instance holds des, the rest is as it was.
    static char after[sizeof(want)];
    memcpy(after, want, sizeof(want));
    strstr(strstr(after, "des-generic\n"), "refcnt       : 1")[15] = '2';
    XT_EXPECT_STREQ(t, buf + sizeof(inst) - 1, after);
    crypto_free_blkcipher(b);
    kfree(buf);
}

// An XOR of every byte with 0x5a, as single-block cipher, block cipher,
// AEAD body and generator output; the tests' vectors are made with it.
static void xor5a(u8 *dst, const u8 *src, unsigned int n) {
    for (unsigned int i = 0; i < n; i++)
        dst[i] = src[i] ^ 0x5a;
}

static int toy_setkey(crypto_tfm *tfm, const u8 *key, unsigned int keylen) { return 0; }

// A "des" that is no DES outranks the real one by priority: its test
// through the ecb(des) row fails, it stays untested, and lookups by name
// and by driver name pass it over.
static void wrong_cipher_untested(xtest *t) {
    static crypto_alg bad;
    xt_toy_cipher_init(&bad, "des", "xt-des-wrong", 1000, 8);
    u32 mark = log_mark();
    XT_ASSERT(t, crypto_register_alg(&bad) == 0);
    XT_EXPECT(t, log_contains(mark, "alg: cipher: Test 1 failed on encryption for xt-des-wrong"));
    XT_EXPECT(t, !(bad.cra_flags & CRYPTO_ALG_TESTED));
    crypto_cipher *c = crypto_alloc_cipher("des", 0, 0);
    XT_ASSERT(t, !IS_ERR(c));
    XT_EXPECT_STREQ(t, crypto_tfm_alg_driver_name(crypto_cipher_tfm(c)), "des-generic");
    crypto_free_cipher(c);
    XT_EXPECT(t, IS_ERR(crypto_alloc_cipher("xt-des-wrong", 0, 0)));
    XT_EXPECT_EQ(t, crypto_unregister_alg(&bad), 0);
}

static void alg_test_names(xtest *t) {
    char longname[61];
    memset(longname, 'l', 60);
    longname[60] = 0;
    struct {
        const char *driver, *name;
        u32 type;
        int want;
        const char *log;
    } cases[] = {
        // "ecb(" and ")" around it do not fit 64 bytes.
        { "xt-long", longname, CRYPTO_ALG_TYPE_CIPHER, -ENAMETOOLONG, nullptr },
        { "xt-none", "xt-none", CRYPTO_ALG_TYPE_CIPHER, 0, "alg: No test for xt-none (xt-none)" },
        { "xt-none2", "xt-none", CRYPTO_ALG_TYPE_SHASH, 0, "alg: No test for xt-none (xt-none2)" },
        // Rows of nothing tested pass.
        { "xt-null", "__driver-ecb-aes-aesni", CRYPTO_ALG_TYPE_BLKCIPHER, 0, nullptr },
    };
    for (auto &c : cases) {
        u32 mark = log_mark();
        XT_EXPECT_EQ(t, alg_test(c.driver, c.name, c.type, CRYPTO_ALG_TESTED), c.want);
        if (c.log)
            XT_EXPECT(t, log_contains(mark, c.log));
    }
    // A name whose row exists and whose driver cannot be had.
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, alg_test("xt-missing", "md5", CRYPTO_ALG_TYPE_SHASH, CRYPTO_ALG_TESTED),
                 -ENOENT);
    XT_EXPECT(t, log_contains(mark, "alg: hash: Failed to load transform for xt-missing: -2"));
}

// A block cipher without IV that XORs its list entry by entry; told to,
// it writes one byte past the end of its first entry, and a zero after
// that byte: the check counts non-zero bytes up to the first zero, and the
// page's bytes past the selftest's mark are whatever it held before.
static bool toy_overrun;
static int toy_blk_crypt(blkcipher_call *call, scatterlist *dst, scatterlist *src,
                         unsigned int nbytes) {
    for (scatterlist *sg = dst; sg && nbytes; sg = sg_next(sg)) {
        u8 *p = (u8 *)lowmem_page_address(sg_page(sg)) + sg->offset;
        unsigned int n = sg->length < nbytes ? sg->length : nbytes;
        xor5a(p, p, n);
        if (toy_overrun && sg == dst) {
            p[n] = 0x77;
            p[n + 1] = 0;
        }
        nbytes -= n;
    }
    return 0;
}

static void toy_blkcipher_init(crypto_alg *alg, const char *name) {
    memset(alg, 0, sizeof(*alg));
    alg->cra_flags = CRYPTO_ALG_TYPE_BLKCIPHER;
    alg->cra_blocksize = 1;
    alg->cra_type = &crypto_blkcipher_type;
    strlcpy(alg->cra_name, name, sizeof(alg->cra_name));
    alg->cra_u.blkcipher.setkey = toy_setkey;
    alg->cra_u.blkcipher.encrypt = toy_blk_crypt;
    alg->cra_u.blkcipher.decrypt = toy_blk_crypt;
    alg->cra_u.blkcipher.min_keysize = 1;
    alg->cra_u.blkcipher.max_keysize = 8;
}

static const char xt_plain[] = "sixteen bytes in";
static const char xt_x5a[] = "\x29\x33\x22\x2e\x3f\x3f\x34\x7a\x38\x23\x2e\x3f\x29\x7a\x33\x34";

// A mode that writes one byte past a piece is caught by the chunk check;
// the same mode without the overrun passes whole and chunked vectors.
static void skcipher_overrun_caught(xtest *t) {
    static crypto_alg alg;
    toy_blkcipher_init(&alg, "xt-overrun");
    XT_ASSERT(t, crypto_register_alg(&alg) == 0);
    crypto_ablkcipher *a = crypto_alloc_ablkcipher("xt-overrun", 0, 0);
    XT_ASSERT(t, !IS_ERR(a));
    static const selftest_cipher_vec vecs[] = {
        { .key = "k", .input = xt_plain, .result = xt_x5a, .klen = 1, .ilen = 16, .rlen = 16 },
        { .key = "k", .input = xt_plain, .result = xt_x5a, .tap = { 5, 11 }, .np = 2, .klen = 1,
          .ilen = 16, .rlen = 16 },
    };
    for (int overrun = 0; overrun < 2; overrun++) {
        toy_overrun = overrun;
        u32 mark = log_mark();
        XT_EXPECT_EQ(t, selftest_run_skcipher(a, 1, vecs, ARRAY_SIZE(vecs)), overrun ? -EINVAL : 0);
        XT_EXPECT_EQ(t, log_contains(mark, "alg: skcipher: Result buffer corruption in chunk test 1 "
                                           "on encryption at page 0 for xt-overrun-generic: 1 bytes:"),
                     overrun == 1);
    }
    toy_overrun = false;
    crypto_free_ablkcipher(a);
    XT_EXPECT_EQ(t, crypto_unregister_alg(&alg), 0);
}

// An AEAD without IV: the body XORed, a tag of the associated data's
// byte sum and the body's, one per tag byte; decryption checks the tag
// unless told to accept any.
static bool toy_aead_forgiving;
static unsigned int toy_aead_authsize(crypto_aead *tfm) { return crypto_aead_crt(tfm)->authsize; }

static void toy_aead_tag(aead_request *req, const u8 *plain, unsigned int len, u8 *tag,
                         unsigned int authsize) {
    u8 assoc[64];
    unsigned int alen = req->assoclen < sizeof(assoc) ? req->assoclen : sizeof(assoc);
    scatterwalk_map_and_copy(assoc, req->assoc, 0, alen, 0);
    u8 sum = 0;
    for (unsigned int i = 0; i < alen; i++)
        sum += assoc[i];
    for (unsigned int i = 0; i < len; i++)
        sum += plain[i];
    for (unsigned int i = 0; i < authsize; i++)
        tag[i] = sum + i;
}

static int toy_aead_crypt(aead_request *req, bool enc) {
    unsigned int as = toy_aead_authsize(crypto_aead_reqtfm(req));
    u8 buf[80], tag[16];
    unsigned int len = req->cryptlen;
    if (!enc && len < as)
        return -EINVAL;
    unsigned int body = enc ? len : len - as;
    if (body + as > sizeof(buf))
        return -EINVAL;
    scatterwalk_map_and_copy(buf, req->src, 0, len, 0);
    if (enc) {
        toy_aead_tag(req, buf, body, buf + body, as);
        xor5a(buf, buf, body);
        scatterwalk_map_and_copy(buf, req->dst, 0, body + as, 1);
        return 0;
    }
    xor5a(buf, buf, body);
    toy_aead_tag(req, buf, body, tag, as);
    if (!toy_aead_forgiving && memcmp(buf + body, tag, as))
        return -EBADMSG;
    scatterwalk_map_and_copy(buf, req->dst, 0, body, 1);
    return 0;
}

static int toy_aead_encrypt(aead_request *req) { return toy_aead_crypt(req, true); }
static int toy_aead_decrypt(aead_request *req) { return toy_aead_crypt(req, false); }
static int toy_aead_setkey(crypto_aead *tfm, const u8 *key, unsigned int keylen) {
    return keylen == 4 ? 0 : -EINVAL;
}

static void aead_procedure(xtest *t) {
    static crypto_alg alg;
    memset(&alg, 0, sizeof(alg));
    alg.cra_flags = CRYPTO_ALG_TYPE_AEAD;
    alg.cra_blocksize = 1;
    alg.cra_type = &crypto_aead_type;
    strlcpy(alg.cra_name, "xt-aead", sizeof(alg.cra_name));
    alg.cra_u.aead.setkey = toy_aead_setkey;
    alg.cra_u.aead.encrypt = toy_aead_encrypt;
    alg.cra_u.aead.decrypt = toy_aead_decrypt;
    alg.cra_u.aead.maxauthsize = 16;
    XT_ASSERT(t, crypto_register_alg(&alg) == 0);
    crypto_aead *a = crypto_alloc_aead("xt-aead", 0, 0);
    XT_ASSERT(t, !IS_ERR(a));

    // "sixteen bytes in" with associated data "ad": the byte sum of both is
    // 0x03 (mod 256), so the 4-byte tag is 03 04 05 06.
    static const char ct4[] = "\x29\x33\x22\x2e\x3f\x3f\x34\x7a\x38\x23\x2e\x3f\x29\x7a\x33\x34"
                              "\x03\x04\x05\x06";
    static const char forged[] = "\x29\x33\x22\x2e\x3f\x3f\x34\x7a\x38\x23\x2e\x3f\x29\x7a\x33\x34"
                                 "\x03\x04\x05\x07";
    static const selftest_aead_vec enc[] = {
        { .key = "kkkk", .input = xt_plain, .assoc = "ad", .result = ct4, .klen = 4, .ilen = 16,
          .alen = 2, .rlen = 20 },
        { .key = "kkkk", .input = xt_plain, .assoc = "ad", .result = ct4, .tap = { 7, 9 },
          .atap = { 1, 1 }, .np = 2, .anp = 2, .klen = 4, .ilen = 16, .alen = 2, .rlen = 20 },
        // A key the algorithm refuses, as expected.
        { .key = "kk", .input = xt_plain, .assoc = "ad", .result = ct4, .fail = 1, .klen = 2,
          .ilen = 16, .alen = 2, .rlen = 20 },
    };
    static const selftest_aead_vec dec[] = {
        { .key = "kkkk", .input = ct4, .assoc = "ad", .result = xt_plain, .klen = 4, .ilen = 20,
          .alen = 2, .rlen = 16 },
        { .key = "kkkk", .input = ct4, .assoc = "ad", .result = xt_plain, .tap = { 3, 17 },
          .atap = { 2 }, .np = 2, .anp = 1, .klen = 4, .ilen = 20, .alen = 2, .rlen = 16 },
        { .key = "kkkk", .input = forged, .assoc = "ad", .result = xt_plain, .novrfy = 1,
          .klen = 4, .ilen = 20, .alen = 2, .rlen = 16 },
    };
    XT_EXPECT_EQ(t, selftest_run_aead(a, 1, enc, ARRAY_SIZE(enc)), 0);
    XT_EXPECT_EQ(t, selftest_run_aead(a, 0, dec, ARRAY_SIZE(dec)), 0);
    // Accepting the forged tag fails the test.
    toy_aead_forgiving = true;
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, selftest_run_aead(a, 0, dec, ARRAY_SIZE(dec)), -EBADMSG);
    XT_EXPECT(t, log_contains(mark, "alg: aead: decryption failed on test 2 for xt-aead-generic: ret was 0, "
                                    "expected -EBADMSG"));
    toy_aead_forgiving = false;
    // A wrong expected result.
    static const selftest_aead_vec wrong[] = {
        { .key = "kkkk", .input = xt_plain, .assoc = "ax", .result = ct4, .klen = 4, .ilen = 16,
          .alen = 2, .rlen = 20 },
    };
    mark = log_mark();
    XT_EXPECT_EQ(t, selftest_run_aead(a, 1, wrong, 1), -EINVAL);
    XT_EXPECT(t, log_contains(mark, "alg: aead: Test 1 failed on encryption for xt-aead-generic"));
    crypto_free_aead(a);
    XT_EXPECT_EQ(t, crypto_unregister_alg(&alg), 0);
}

// A compressor that stores its input after a length byte.
static int toy_compress(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
                        unsigned int *dlen) {
    if (slen > 255 || slen + 1 > *dlen)
        return -EINVAL;
    dst[0] = (u8)slen;
    memcpy(dst + 1, src, slen);
    *dlen = slen + 1;
    return 0;
}
static int toy_decompress(crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
                          unsigned int *dlen) {
    if (!slen || src[0] != slen - 1 || slen - 1 > *dlen)
        return -EINVAL;
    memcpy(dst, src + 1, slen - 1);
    *dlen = slen - 1;
    return 0;
}

static void comp_procedure(xtest *t) {
    static crypto_alg alg;
    memset(&alg, 0, sizeof(alg));
    alg.cra_flags = CRYPTO_ALG_TYPE_COMPRESS;
    strlcpy(alg.cra_name, "xt-comp", sizeof(alg.cra_name));
    alg.cra_u.compress.coa_compress = toy_compress;
    alg.cra_u.compress.coa_decompress = toy_decompress;
    XT_ASSERT(t, crypto_register_alg(&alg) == 0);
    crypto_comp *c = crypto_alloc_comp("xt-comp", 0, 0);
    XT_ASSERT(t, !IS_ERR(c));
    static const selftest_comp_vec good_c[] = { { 3, 4, "abc", "\x03" "abc" }, { 0, 1, "", "" } };
    static const selftest_comp_vec good_d[] = { { 4, 3, "\x03" "abc", "abc" } };
    XT_EXPECT_EQ(t, selftest_run_comp(c, good_c, good_d, 2, 1), 0);
    struct {
        selftest_comp_vec c, d;
        int want;
        const char *log;
    } cases[] = {
        { { 3, 5, "abc", "\x03" "abc" }, {}, -EINVAL,
          "alg: comp: Compression test 1 failed for xt-comp-generic: output len = 4" },
        { { 3, 4, "abc", "\x03" "abd" }, {}, -EINVAL, "alg: comp: Compression test 1 failed for xt-comp-generic" },
        { { 0, 1, "", "" }, { 4, 3, "\x07" "abc", "abc" }, -EINVAL,
          "alg: comp: decompression failed on test 1 for xt-comp-generic: ret=22" },
    };
    for (auto &k : cases) {
        u32 mark = log_mark();
        XT_EXPECT_EQ(t, selftest_run_comp(c, &k.c, &k.d, 1, k.d.inlen ? 1 : 0), k.want);
        XT_EXPECT(t, log_contains(mark, k.log));
    }
    crypto_free_comp(c);
    XT_EXPECT_EQ(t, crypto_unregister_alg(&alg), 0);
}

// A generator whose output is its 4-byte seed XORed with 0x5a, repeated,
// advanced by one per draw; told to, it draws one byte short.
static bool toy_rng_short;
static u8 toy_rng_state[4];
static int toy_rng_make(crypto_rng *tfm, u8 *rdata, unsigned int dlen) {
    for (unsigned int i = 0; i < dlen; i++)
        rdata[i] = toy_rng_state[i % 4] ^ 0x5a;
    toy_rng_state[3]++;
    return toy_rng_short ? dlen - 1 : dlen;
}
static int toy_rng_reset(crypto_rng *tfm, u8 *seed, unsigned int slen) {
    memcpy(toy_rng_state, seed, 4);
    return 0;
}

static void rng_procedure(xtest *t) {
    static crypto_alg alg;
    memset(&alg, 0, sizeof(alg));
    alg.cra_flags = CRYPTO_ALG_TYPE_RNG;
    alg.cra_type = &crypto_rng_type;
    strlcpy(alg.cra_name, "xt-rng", sizeof(alg.cra_name));
    alg.cra_u.rng.rng_make_random = toy_rng_make;
    alg.cra_u.rng.rng_reset = toy_rng_reset;
    alg.cra_u.rng.seedsize = 4;
    XT_ASSERT(t, crypto_register_alg(&alg) == 0);
    crypto_rng *r = crypto_alloc_rng("xt-rng", 0, 0);
    XT_ASSERT(t, !IS_ERR(r));
    // Seed V, key, DT = "a", "b", "cd"; the third draw has d + 2 last.
    static const selftest_rng_vec vecs[] = {
        { .key = "b", .dt = "cd", .v = "a", .result = "\x3b\x38\x39\x3c\x3b\x38", .klen = 1,
          .dtlen = 2, .vlen = 1, .rlen = 6, .loops = 3 },
    };
    XT_EXPECT_EQ(t, selftest_run_rng(r, vecs, 1), 0);
    toy_rng_short = true;
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, selftest_run_rng(r, vecs, 1), 5);
    XT_EXPECT(t, log_contains(mark, "alg: cprng: Failed to obtain the correct amount of random "
                                    "data for xt-rng-generic (requested 6, got 5)"));
    toy_rng_short = false;
    crypto_free_rng(r);
    XT_EXPECT_EQ(t, crypto_unregister_alg(&alg), 0);
}

// A stream compressor that passes its input through and ends it with "!";
// decompression drops the "!". Setup takes no parameters.
static int toy_pcomp_setup(crypto_pcomp *tfm, void *params, unsigned int len) {
    return len ? -EINVAL : 0;
}
static int toy_pcomp_init(crypto_pcomp *tfm) { return 0; }
static int toy_pcomp_copy(comp_request *req, bool drop_mark) {
    const u8 *in = (const u8 *)req->next_in;
    u8 *out = (u8 *)req->next_out;
    int n = 0;
    while (req->avail_in && req->avail_out) {
        u8 c = *in++;
        req->avail_in--;
        if (drop_mark && c == '!')
            continue;
        *out++ = c;
        req->avail_out--;
        n++;
    }
    req->next_in = in;
    req->next_out = out;
    return n;
}
static int toy_pcomp_update(crypto_pcomp *tfm, comp_request *req) {
    return toy_pcomp_copy(req, false);
}
static int toy_pcomp_final(crypto_pcomp *tfm, comp_request *req) {
    int n = toy_pcomp_copy(req, false);
    if (req->avail_in || !req->avail_out)
        return -EINVAL;
    *(u8 *)req->next_out = '!';
    req->next_out = (u8 *)req->next_out + 1;
    req->avail_out--;
    return n + 1;
}
static int toy_pdecomp_update(crypto_pcomp *tfm, comp_request *req) {
    return toy_pcomp_copy(req, true);
}

static void pcomp_procedure(xtest *t) {
    static pcomp_algorithm alg;
    memset(&alg, 0, sizeof(alg));
    alg.compress_setup = alg.decompress_setup = toy_pcomp_setup;
    alg.compress_init = alg.decompress_init = toy_pcomp_init;
    alg.compress_update = toy_pcomp_update;
    alg.compress_final = toy_pcomp_final;
    alg.decompress_update = alg.decompress_final = toy_pdecomp_update;
    strlcpy(alg.base.cra_name, "xt-pcomp", sizeof(alg.base.cra_name));
    XT_ASSERT(t, crypto_register_pcomp(&alg) == 0);
    crypto_pcomp *c = crypto_alloc_pcomp("xt-pcomp", 0, 0);
    XT_ASSERT(t, !IS_ERR(c));
    // Half the input into half the room, the rest of the input into no
    // room, then the final call with room.
    static const selftest_pcomp_vec good_c[] = { { nullptr, 0, 6, 7, "abcdef", "abcdef!" },
                                                 { nullptr, 0, 1, 2, "x", "x!" } };
    static const selftest_pcomp_vec good_d[] = { { nullptr, 0, 7, 6, "abcdef!", "abcdef" } };
    XT_EXPECT_EQ(t, selftest_run_pcomp(c, good_c, good_d, 2, 1), 0);
    static const u8 param = 1;
    struct {
        selftest_pcomp_vec v;
        int want;
        const char *log;
    } cases[] = {
        { { nullptr, 0, 6, 7, "abcdef", "abcdeg!" }, -EINVAL,
          "alg: pcomp: Compression test 1 failed for xt-pcomp-generic" },
        { { nullptr, 0, 6, 8, "abcdef", "abcdef!" }, -EINVAL,
          "alg: comp: Compression test 1 failed for xt-pcomp-generic: output len = 7 (expected 8)" },
        { { &param, 1, 6, 7, "abcdef", "abcdef!" }, -EINVAL,
          "alg: pcomp: compression setup failed on test 1 for xt-pcomp-generic: error=-22" },
    };
    for (auto &k : cases) {
        u32 mark = log_mark();
        XT_EXPECT_EQ(t, selftest_run_pcomp(c, &k.v, nullptr, 1, 0), k.want);
        XT_EXPECT(t, log_contains(mark, k.log));
    }
    crypto_free_pcomp(c);
    XT_EXPECT_EQ(t, crypto_unregister_pcomp(&alg), 0);
}

// A name nobody provides asks for its module under the name and the name
// with "-all", and leaves no larval behind.
static void unknown_name_requests(xtest *t) {
    u32 mark = log_mark();
    XT_EXPECT_EQ(t, PTR_ERR(crypto_alloc_base("xt-nobody", 0, 0)), -ENOENT);
    XT_EXPECT(t, log_contains(mark, "xtest-modprobe: -q -- xt-nobody\n"));
    XT_EXPECT(t, log_contains(mark, "xtest-modprobe: -q -- xt-nobody-all\n"));
    char *buf = (char *)kmalloc(4096, GFP_KERNEL);
    XT_ASSERT(t, buf);
    XT_EXPECT(t, !strstr(proc_crypto_text(buf, 4096), "larval"));
    kfree(buf);
}

// Hash records: a descriptor of 512 bytes is the most there is room for.
static int toy_hash_init(shash_work_desc *desc) { return 0; }
static int toy_hash_update(shash_work_desc *desc, const u8 *data, unsigned int len) { return 0; }
static int toy_hash_final(shash_work_desc *desc, u8 *out) {
    memset(out, 0, 4);
    return 0;
}

static void shash_descsize_limit(xtest *t) {
    static shash_algorithm alg;
    for (unsigned int descsize = 512; descsize <= 513; descsize++) {
        memset(&alg, 0, sizeof(alg));
        alg.init = toy_hash_init;
        alg.update = toy_hash_update;
        alg.final = toy_hash_final;
        alg.digestsize = 4;
        alg.descsize = descsize;
        alg.base.cra_blocksize = 1;
        strlcpy(alg.base.cra_name, "xt-hash", sizeof(alg.base.cra_name));
        int err = crypto_register_shash(&alg);
        XT_EXPECT_EQ(t, err, descsize == 512 ? 0 : -EINVAL);
        if (!err)
            XT_EXPECT_EQ(t, crypto_unregister_shash(&alg), 0);
    }
}

// Keys of every wrong length, through each kind the ciphers serve.
static void cipher_key_lengths(xtest *t) {
    static const u8 key[32] = { 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x23, 0x45, 0x67,
                                0x89, 0xab, 0xcd, 0xef, 0x01, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                0x01, 0x23 };
    struct {
        const char *name;
        unsigned int right;
    } algs[] = { { "des", 8 }, { "des3_ede", 24 }, { "cbc(des)", 8 }, { "cbc(des3_ede)", 24 } };
    for (auto &a : algs) {
        crypto_ablkcipher *ab = nullptr;
        crypto_cipher *c = nullptr;
        if (strchr(a.name, '(')) {
            ab = crypto_alloc_ablkcipher(a.name, 0, 0);
            XT_ASSERT(t, !IS_ERR(ab));
        } else {
            c = crypto_alloc_cipher(a.name, 0, 0);
            XT_ASSERT(t, !IS_ERR(c));
        }
        // An asynchronous cipher's key goes to the cipher its generator wraps.
        crypto_tfm *base =
            c ? crypto_cipher_tfm(c) : crypto_ablkcipher_tfm(crypto_ablkcipher_crt(ab)->base);
        for (unsigned int len = 0; len <= sizeof(key); len++) {
            crypto_tfm_clear_flags(base, ~0U);
            int err = c ? crypto_cipher_setkey(c, key, len) : crypto_ablkcipher_setkey(ab, key, len);
            XT_EXPECT_EQ(t, err, len == a.right ? 0 : -EINVAL);
            XT_EXPECT_EQ(t, !!(crypto_tfm_get_flags(base) & CRYPTO_TFM_RES_BAD_KEY_LEN),
                         len != a.right);
        }
        if (c)
            crypto_free_cipher(c);
        else
            crypto_free_ablkcipher(ab);
    }
}

// The block walk refuses hard-interrupt context before it touches data.
static void walk_in_hardirq(xtest *t) {
    crypto_blkcipher *b = xt_cbc_des();
    XT_ASSERT(t, !IS_ERR(b));
    u8 data[16] = {}, iv[8] = {};
    scatterlist sg;
    sg_init_one(&sg, data, 16);
    blkcipher_call call = { b, iv, 0 };
    unsigned long flags;
    local_irq_save(flags);
    __irq_enter_account();
    int err = crypto_blkcipher_encrypt_iv(&call, &sg, &sg, 16);
    // The walk leaves the mode nothing to step over, whatever its state held.
    block_walk_state walk;
    memset(&walk, 0xff, sizeof(walk));
    blkcipher_walk_init(&walk, &sg, &sg, 16);
    int werr = blkcipher_walk_virt(&call, &walk);
    __irq_exit_run_softirqs();
    local_irq_restore(flags);
    XT_EXPECT_EQ(t, err, -EDEADLK);
    XT_EXPECT_EQ(t, werr, -EDEADLK);
    XT_EXPECT_EQ(t, walk.nbytes, 0u);
    static const u8 zero[16] = {};
    XT_EXPECT(t, !memcmp(data, zero, 16));
    crypto_free_blkcipher(b);
}

XTEST_SUITE(crypto_selftest, XTEST_CASE(proc_crypto_fresh), XTEST_CASE(wrong_cipher_untested),
            XTEST_CASE(alg_test_names), XTEST_CASE(skcipher_overrun_caught),
            XTEST_CASE(aead_procedure), XTEST_CASE(comp_procedure), XTEST_CASE(rng_procedure), XTEST_CASE(pcomp_procedure),
            XTEST_CASE(unknown_name_requests),
            XTEST_CASE(shash_descsize_limit), XTEST_CASE(cipher_key_lengths),
            XTEST_CASE(walk_in_hardirq));
