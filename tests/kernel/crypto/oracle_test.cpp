// The built-in algorithms against the host's results: every case of the
// table that tests/tools/crypto_oracle.py wrote (/crypto-oracle.bin of the
// boot's archive) runs through the synchronous and asynchronous interfaces,
// in place and out of place, over scatter lists cut at odd offsets whose
// pieces start at odd addresses. MD5 comes first: the cipher results are
// compared as the MD5 of their output.
#include <crypto/testmgr_internal.h>
#include <xumel/binfmts.h>
#include <xumel/bug.h>
#include <xumel/err.h>
#include <xumel/fs.h>
#include <xumel/gfp.h>
#include <xumel/jiffies.h>
#include <xumel/printk.h>
#include <xumel/mm.h>
#include <xumel/namei.h>
#include <xumel/scatterlist.h>
#include <xumel/string.h>
#include <xumel/vmalloc.h>
#include <tests/kernel/framework/xtest.h>

#include "crypto_fixture.h"

namespace {

// The generator the host script shares (its header describes it).
struct oracle_stream {
    u64 s;
    static u64 mix64(u64 z) {
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Each case and lane gets its own stream: lane 0 draws the case's data, lane 1 its offsets and
    // cuts, so a change to the layouts leaves the data, and with it the stored results, as they
    // were. Case 3, lane 1 is number 3 * 256 + 1 = 769, so lanes must stay below 256.
    oracle_stream(u64 seed, u32 index, u32 lane) {
        s = mix64(seed + (u64)(index * 256 + lane) * 0x9e3779b97f4a7c15ULL);
        // The shifts and XORs of next() would keep a zero state at zero for ever.
        if (!s)
            s = 1;
    }
    u64 next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    u32 below(u32 n) { return (u32)(next() >> 32) % n; }
    // Writes each draw from its top byte down and drops what is left of the last one, so 10 bytes
    // use two draws and the next call starts on a fresh one. The data match the host's only if
    // both sides ask for the same lengths in the same order.
    void bytes(u8 *p, unsigned int n) {
        while (n) {
            u64 v = next();
            for (int i = 56; i >= 0 && n; i -= 8, n--)
                *p++ = (u8)(v >> i);
        }
    }
};

// With 4096-byte pages the highest offset, 4095, plus this length ends at 8191, inside a two-page
// region of 8192.
constexpr unsigned int ORACLE_MAX_LEN = 4096;
constexpr unsigned int ORACLE_PIECES = 4;

struct oracle_table {
    u64 seed;
    u32 cases, algs;
    const char *names;   // algs fields of 32 bytes
    const u8 *results;   // cases x algs x 16 bytes
    u8 *mem;
};

struct oracle_case {
    u8 keys[128];
    u32 klen;
    u8 iv[8];
    u32 len;
    u8 data[ORACLE_MAX_LEN];
};

// A list of up to four pieces, each at an odd offset of a region of its
// own (two pages, so that a piece may cross a page).
struct oracle_layout {
    unsigned int n;
    unsigned int len[ORACLE_PIECES];
    unsigned int off[ORACLE_PIECES];
    scatterlist sg[ORACLE_PIECES];
};

// One instance serves all the suites: c holds the case at hand, region[0] and region[1] are the
// two sides that buffers are placed in, and out is the linear copy a scattered result is gathered
// into. Each case overwrites the one before.
struct oracle_state {
    oracle_table table;
    oracle_case c;
    u8 *region[2][ORACLE_PIECES];
    u8 out[ORACLE_MAX_LEN + 8];
    int failures;
};

// Null until a load succeeds, so it may be used only after oracle_load() has answered true; the
// suites touch it inside the function they hand to oracle_run().
oracle_state *oracle;

u32 load_be32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

bool oracle_load(xtest *t) {
    if (oracle)
        return true;
    oracle_state *o = (oracle_state *)vmalloc(sizeof(*o));
    XT_EXPECT(t, o);
    if (!o)
        return false;
    memset(o, 0, sizeof(*o));
    file *f = filp_open("/crypto-oracle.bin", O_RDONLY, 0);
    if (IS_ERR(f)) {
        xtest_fail(t, __FILE__, __LINE__, "no oracle table: %ld", PTR_ERR(f));
        vfree(o);
        return false;
    }
    loff_t size = i_size_read(file_inode(f));
    o->table.mem = (u8 *)vmalloc(size);
    // A failed allocation, a failed read and a short read all end in the one check below. It tests
    // n first, so the header is looked at only once the whole file is in memory, and m may be null
    // until then.
    int n = o->table.mem ? kernel_read(f, 0, (char *)o->table.mem, size) : -ENOMEM;
    filp_close(f, nullptr);
    const u8 *m = o->table.mem;
    if (n != size || n < 24 || memcmp(m, "XCOR", 4) || load_be32(m + 4) != 1) {
        xtest_fail(t, __FILE__, __LINE__, "bad oracle table (%d of %lld bytes)", n, size);
        vfree(o->table.mem);
        vfree(o);
        return false;
    }
    o->table.seed = (u64)load_be32(m + 8) << 32 | load_be32(m + 12);
    o->table.cases = load_be32(m + 16);
    o->table.algs = load_be32(m + 20);
    o->table.names = (const char *)m + 24;
    o->table.results = m + 24 + 32 * o->table.algs;
    // Each algorithm takes a 32-byte name and 16 bytes a case: 6 algorithms and 100 cases make 24
    // + 6 * (32 + 1600) = 9816 bytes.
    XT_EXPECT_EQ(t, (loff_t)(24 + o->table.algs * (32 + 16 * o->table.cases)), size);
    for (auto &side : o->region)
        for (auto &r : side) {
            r = (u8 *)__get_free_pages(GFP_KERNEL, 1);
            BUG_ON(!r);
        }
    // Set last, so a load that failed leaves it null and the next suite tries again.
    oracle = o;
    return true;
}

// The column of alg in the table, or -1.
int oracle_column(const char *alg) {
    for (u32 a = 0; a < oracle->table.algs; a++)
        if (!strcmp(oracle->table.names + 32 * a, alg))
            return a;
    return -1;
}

// The results go case by case, one 16-byte entry per algorithm: with 6 algorithms, case 2 and
// column 3 are at byte (2 * 6 + 3) * 16 = 240.
const u8 *oracle_expected(u32 index, int column) {
    return oracle->table.results + (index * oracle->table.algs + column) * 16;
}

void oracle_draw_case(u32 index) {
    oracle_case *c = &oracle->c;
    oracle_stream r(oracle->table.seed, index, 0);
    u64 v = r.next();
    // One draw gives both lengths: the upper half a data length of 0 to 4096, the lower half a key
    // length of 0 to 128. Empty messages, empty keys and keys longer than MD5's 64-byte block,
    // which HMAC hashes first, can thus occur.
    c->len = (u32)(v >> 32) % (ORACLE_MAX_LEN + 1);
    c->klen = (u32)v % 129;
    r.bytes(c->keys, sizeof(c->keys));
    r.bytes(c->iv, sizeof(c->iv));
    r.bytes(c->data, c->len);
}

// Cuts len bytes into pieces at odd offsets (each piece non-empty unless len
// is 0) and places them in the regions of one side.
void oracle_draw_layout(oracle_stream &r, unsigned int len, int side, oracle_layout *l) {
    unsigned int cuts[ORACLE_PIECES + 1];
    unsigned int n = 1;
    cuts[0] = 0;
    unsigned int want = 1 + r.below(ORACLE_PIECES);
    for (unsigned int i = 1; i < want && len > 1; i++) {
        // The cut is forced odd, which can lift it to len when len is odd: for 9, a value of 8
        // becomes 9 and is dropped, since it would leave an empty last piece. Dropped cuts are not
        // redrawn, so a list may have fewer pieces than want.
        unsigned int c = (1 + r.below(len - 1)) | 1;
        if (c >= len)
            continue;
        // Insertion into the sorted cuts. With len 100 and cuts 0 and 41, a new 17 stops at j = 1,
        // moves 41 up and gives 0, 17, 41; closing with 100 makes pieces of 17, 24 and 59 bytes.
        // cuts[0] = 0 ends the search, as c is at least 1.
        unsigned int j = n;
        while (j > 1 && cuts[j - 1] > c)
            j--;
        if (cuts[j - 1] == c)
            continue;
        memmove(&cuts[j + 1], &cuts[j], (n - j) * sizeof(cuts[0]));
        cuts[j] = c;
        n++;
    }
    // The closing cut needs the fifth slot when there are four pieces; for len 0 it leaves one
    // piece of 0 bytes.
    cuts[n] = len;
    l->n = n;
    // Done afresh for every layout because it marks entry n - 1 as the end of the list, and n
    // changes from case to case.
    sg_init_table(l->sg, n);
    for (unsigned int i = 0; i < n; i++) {
        l->len[i] = cuts[i + 1] - cuts[i];
        l->off[i] = r.below(PAGE_SIZE) | 1;
        sg_set_buf(&l->sg[i], oracle->region[side][i] + l->off[i], l->len[i]);
    }
}

u8 *oracle_piece(const oracle_layout *l, int side, unsigned int i) {
    return oracle->region[side][i] + l->off[i];
}

void oracle_scatter(const oracle_layout *l, int side, const u8 *data) {
    for (unsigned int i = 0; i < l->n; data += l->len[i], i++)
        memcpy(oracle_piece(l, side, i), data, l->len[i]);
}

void oracle_gather(const oracle_layout *l, int side, u8 *out) {
    for (unsigned int i = 0; i < l->n; out += l->len[i], i++)
        memcpy(out, oracle_piece(l, side, i), l->len[i]);
}

// Reports a mismatch; false once a suite has seen enough of them.
bool oracle_check(xtest *t, bool ok, const char *alg, u32 index, const char *what) {
    if (ok)
        return true;
    xtest_fail(t, __FILE__, __LINE__, "%s: case %u (%u bytes): %s", alg, index, oracle->c.len, what);
    // Failures one to nine still answer true, so the case goes on to its next check; the tenth
    // answers false and ends the run for this algorithm.
    return ++oracle->failures < 10;
}

// The table keeps 16 bytes per case, so a cipher's output, up to 4096 bytes, is compared through
// its digest.
bool oracle_md5_is(const u8 *data, unsigned int len, const u8 *want) {
    u8 md[16];
    xt_md5(data, len, md);
    return !memcmp(md, want, 16);
}

// Runs f(index, expected) over every case; f answers false to stop.
template <typename F> void oracle_run(xtest *t, const char *alg, F f) {
    if (!oracle_load(t))
        return;
    int column = oracle_column(alg);
    XT_ASSERT(t, column >= 0);
    oracle->failures = 0;
    unsigned long start = jiffies;
    for (u32 i = 0; i < oracle->table.cases; i++) {
        oracle_draw_case(i);
        if (!f(i, oracle_expected(i, column)))
            return;
    }
    printk(KERN_INFO "oracle: %s: %u cases in %lu ms\n", alg, oracle->table.cases,
           (jiffies - start) * 1000 / HZ);
}

// Hashes: a digest of a linear copy at an odd address and init, update by
// pieces and final (synchronous); a digest over a split list (asynchronous).
void oracle_hash(xtest *t, const char *alg, bool keyed) {
    crypto_shash *s = crypto_alloc_shash(alg, 0, 0);
    XT_ASSERT(t, !IS_ERR(s));
    crypto_ahash *a = crypto_alloc_ahash(alg, 0, 0);
    XT_ASSERT(t, !IS_ERR(a));
    ahash_op_request *req = ahash_request_alloc(a, GFP_KERNEL);
    XT_ASSERT(t, req);
    selftest_result wait;
    init_completion(&wait.done);
    // One request and one completion serve every case, so each asynchronous call must have ended
    // before the next is set up.
    ahash_request_set_callback(req, CRYPTO_TFM_REQ_MAY_BACKLOG, selftest_done, &wait);
    oracle_layout *l = (oracle_layout *)kmalloc(sizeof(*l), GFP_KERNEL);
    XT_ASSERT(t, l);

    oracle_run(t, alg, [&](u32 i, const u8 *want) {
        oracle_case *c = &oracle->c;
        oracle_stream r(oracle->table.seed, i, 1);
        u8 md[16], amd[17];
        if (keyed) {
            if (!oracle_check(t, !crypto_shash_setkey(s, c->keys, c->klen) &&
                                     !crypto_ahash_setkey(a, c->keys, c->klen),
                              alg, i, "setkey"))
                return false;
        }
        xt_hash_desc d;
        u8 *lin = oracle->region[0][0] + (r.below(PAGE_SIZE) | 1);
        memcpy(lin, c->data, c->len);
        int err = crypto_shash_digest(d.get(s), lin, c->len, md);
        if (!oracle_check(t, !err && !memcmp(md, want, 16), alg, i, "synchronous digest"))
            return false;

        oracle_draw_layout(r, c->len, 1, l);
        oracle_scatter(l, 1, c->data);
        shash_work_desc *desc = d.get(s);
        err = crypto_shash_init(desc);
        for (unsigned int k = 0; k < l->n && !err; k++)
            err = crypto_shash_update(desc, oracle_piece(l, 1, k), l->len[k]);
        // md may still hold the right digest from the step above, so err has to be checked along
        // with it: a failed update skips the final and leaves md as it was.
        err = err ?: crypto_shash_final(desc, md);
        if (!oracle_check(t, !err && !memcmp(md, want, 16), alg, i, "synchronous pieces"))
            return false;

        // Into a result at an odd address.
        ahash_request_set_crypt(req, l->sg, amd + 1, c->len);
        err = selftest_wait(crypto_ahash_digest(req), &wait);
        return oracle_check(t, !err && !memcmp(amd + 1, want, 16), alg, i, "asynchronous digest");
    });
    kfree(l);
    ahash_request_free(req);
    crypto_free_ahash(a);
    crypto_free_shash(s);
}

void oracle_md5(xtest *t) { oracle_hash(t, "md5", false); }
void oracle_hmac_md5(xtest *t) { oracle_hash(t, "hmac(md5)", true); }

// Single-block ciphers: block by block out of place, from and to odd
// addresses, then back in place.
void oracle_cipher(xtest *t, const char *alg, unsigned int keylen) {
    crypto_cipher *tfm = crypto_alloc_cipher(alg, 0, 0);
    XT_ASSERT(t, !IS_ERR(tfm));
    oracle_run(t, alg, [&](u32 i, const u8 *want) {
        oracle_case *c = &oracle->c;
        oracle_stream r(oracle->table.seed, i, 1);
        // Only whole 8-byte blocks are encrypted: 1403 bytes become 1400, and fewer than 8 become
        // none, when the digest compared is that of an empty message.
        unsigned int len = c->len & ~7u;
        u8 *src = oracle->region[0][0] + (r.below(PAGE_SIZE) | 1);
        u8 *dst = oracle->region[1][0] + (r.below(PAGE_SIZE) | 1);
        memcpy(src, c->data, len);
        if (!oracle_check(t, !crypto_cipher_setkey(tfm, c->keys, keylen), alg, i, "setkey"))
            return false;
        for (unsigned int k = 0; k < len; k += 8)
            crypto_cipher_encrypt_one(tfm, dst + k, src + k);
        if (!oracle_check(t, oracle_md5_is(dst, len, want), alg, i, "encryption"))
            return false;
        for (unsigned int k = 0; k < len; k += 8)
            crypto_cipher_decrypt_one(tfm, dst + k, dst + k);
        return oracle_check(t, !memcmp(dst, c->data, len), alg, i, "decryption");
    });
    crypto_free_cipher(tfm);
}

void oracle_des(xtest *t) { oracle_cipher(t, "des", 8); }
void oracle_des3_ede(xtest *t) { oracle_cipher(t, "des3_ede", 24); }

// The MD5 of a list's pieces.
bool oracle_list_md5_is(const oracle_layout *l, int side, unsigned int len, const u8 *want) {
    // Leaves the linear copy in oracle->out, where oracle_cbc() goes on to read the last
    // ciphertext block.
    oracle_gather(l, side, oracle->out);
    return oracle_md5_is(oracle->out, len, want);
}

// CBC: synchronously out of place, then back in place; asynchronously in
// place, then back out of place. The IV, at an odd address, ends as the
// last ciphertext block each time.
void oracle_cbc(xtest *t, const char *alg, unsigned int keylen) {
    crypto_blkcipher *b = crypto_alloc_blkcipher(alg, 0, 0);
    XT_ASSERT(t, !IS_ERR(b));
    crypto_ablkcipher *a = crypto_alloc_ablkcipher(alg, 0, 0);
    XT_ASSERT(t, !IS_ERR(a));
    async_cipher_req *req = ablkcipher_request_alloc(a, GFP_KERNEL);
    XT_ASSERT(t, req);
    selftest_result wait;
    init_completion(&wait.done);
    ablkcipher_request_set_callback(req, CRYPTO_TFM_REQ_MAY_BACKLOG, selftest_done, &wait);
    oracle_layout *l = (oracle_layout *)kmalloc(2 * sizeof(*l), GFP_KERNEL);
    XT_ASSERT(t, l);
    oracle_layout *in = &l[0], *out = &l[1];

    oracle_run(t, alg, [&](u32 i, const u8 *want) {
        oracle_case *c = &oracle->c;
        oracle_stream r(oracle->table.seed, i, 1);
        unsigned int len = c->len & ~7u;
        u8 ivbuf[9], *iv = ivbuf + 1;
        if (!oracle_check(t, !crypto_blkcipher_setkey(b, c->keys, keylen) &&
                                 !crypto_ablkcipher_setkey(a, c->keys, keylen),
                          alg, i, "setkey"))
            return false;
        // The IV a pass leaves: the last ciphertext block, or the first IV.
        auto iv_is_last = [&](const u8 *cipher) {
            // After 1400 bytes this is bytes 1392 to 1399 of the ciphertext; with no blocks there
            // is nothing to chain and the first IV must remain.
            return !memcmp(iv, len ? cipher + len - 8 : c->iv, 8);
        };

        oracle_draw_layout(r, len, 0, in);
        oracle_draw_layout(r, len, 1, out);
        oracle_scatter(in, 0, c->data);
        memcpy(iv, c->iv, 8);
        blkcipher_call call = { b, iv, 0 };
        int err = crypto_blkcipher_encrypt_iv(&call, out->sg, in->sg, len);
        if (!oracle_check(t, !err && oracle_list_md5_is(out, 1, len, want), alg, i,
                          "synchronous encryption"))
            return false;
        if (!oracle_check(t, iv_is_last(oracle->out), alg, i, "IV after encryption"))
            return false;
        u8 last[8];
        // CBC decryption also ends with the last ciphertext block as its chaining value, so both
        // decryptions below are held to this copy. In place, plaintext overwrites that block, so
        // it can't be read from the list afterwards. iv itself goes back to the case's IV, where
        // decryption has to start.
        memcpy(last, iv, 8);
        memcpy(iv, c->iv, 8);
        call = { b, iv, 0 };
        err = crypto_blkcipher_decrypt_iv(&call, out->sg, out->sg, len);
        oracle_gather(out, 1, oracle->out);
        if (!oracle_check(t, !err && !memcmp(oracle->out, c->data, len) && !memcmp(iv, last, 8),
                          alg, i, "synchronous decryption in place"))
            return false;

        oracle_draw_layout(r, len, 0, in);
        oracle_draw_layout(r, len, 1, out);
        oracle_scatter(in, 0, c->data);
        memcpy(iv, c->iv, 8);
        ablkcipher_request_set_crypt(req, in->sg, in->sg, len, iv);
        err = selftest_wait(crypto_ablkcipher_encrypt(req), &wait);
        if (!oracle_check(t, !err && oracle_list_md5_is(in, 0, len, want), alg, i,
                          "asynchronous encryption in place"))
            return false;
        memcpy(iv, c->iv, 8);
        // in now holds the ciphertext of the in-place pass. out has cuts of its own, so source and
        // destination pieces need not end together, and as cuts are odd, a block can straddle two
        // pieces on either side.
        ablkcipher_request_set_crypt(req, in->sg, out->sg, len, iv);
        err = selftest_wait(crypto_ablkcipher_decrypt(req), &wait);
        oracle_gather(out, 1, oracle->out);
        return oracle_check(t, !err && !memcmp(oracle->out, c->data, len) && !memcmp(iv, last, 8),
                            alg, i, "asynchronous decryption");
    });
    kfree(l);
    ablkcipher_request_free(req);
    crypto_free_ablkcipher(a);
    crypto_free_blkcipher(b);
}

void oracle_cbc_des(xtest *t) { oracle_cbc(t, "cbc(des)", 8); }
void oracle_cbc_des3_ede(xtest *t) { oracle_cbc(t, "cbc(des3_ede)", 24); }

} // namespace

XTEST_SUITE(crypto_oracle, XTEST_CASE(oracle_md5), XTEST_CASE(oracle_hmac_md5),
            XTEST_CASE(oracle_des), XTEST_CASE(oracle_des3_ede), XTEST_CASE(oracle_cbc_des),
            XTEST_CASE(oracle_cbc_des3_ede));
