// The registry, the manager and the built-in algorithms: lookups and
// registrations, instances built on demand, the kinds' interfaces and
// their edge cases.
#include <crypto/crypto_internal.h>
#include <xumel/crypto_algapi.h>
#include <xumel/fs.h>
#include <xumel/slab.h>
#include <tests/kernel/framework/xtest.h>

#include "crypto_fixture.h"

// Tests the crypto registry, the building of instances from templates, and the hash, cipher, IV
// generator and random number interfaces on top. The cases share global state: the algorithm list
// under crypto_alg_sem, the allocation failure countdown and the default generator. A case that
// registers an algorithm or a template therefore takes it off again, and one that arms the
// countdown sets it back to 0. Algorithm records are static because the list links the records
// themselves. Several cases end by checking that no larval was left in the list.
static void crypto_boot_algorithms(xtest *t) {
    static const char *const names[] = { "stdrng", "des3_ede", "des", "md5" };
    for (const char *n : names) {
        crypto_alg *alg = crypto_alg_lookup(n, 0, 0);
        XT_ASSERT(t, alg);
        XT_EXPECT(t, alg->cra_flags & CRYPTO_ALG_TESTED);
        XT_EXPECT(t, !alg->cra_module);
        // Gives back the reference that the lookup took.
        crypto_mod_put(alg);
    }
    // Newest first.
    const char *order[4];
    int n = 0;
    crypto_alg *q;
    anon_down_read(&crypto_alg_sem);
    list_for_each_entry_reverse(q, &crypto_alg_list, cra_list) {
        // Only the four newest entries count, larvals aside. An algorithm registered later and
        // still listed would push the built-in ones out of order[], so this case has to run before
        // others leave instances behind.
        if (n < 4 && !crypto_is_larval(q))
            order[n++] = q->cra_name;
    }
    anon_up_read(&crypto_alg_sem);
    XT_ASSERT(t, n == 4);
    XT_EXPECT_STREQ(t, order[0], "md5");
    XT_EXPECT_STREQ(t, order[1], "des");
    XT_EXPECT_STREQ(t, order[2], "des3_ede");
    XT_EXPECT_STREQ(t, order[3], "stdrng");
}

static void crypto_register_rules(xtest *t) {
    static crypto_alg a, b, c;
    xt_toy_cipher_init(&a, "xt-toy", "xt-toy-a", 100, 8);
    xt_toy_cipher_init(&b, "xt-toy", "xt-toy-b", 100, 8);
    XT_ASSERT(t, crypto_register_alg(&a) == 0);
    XT_ASSERT(t, crypto_register_alg(&b) == 0);
    // Equal priority: the later wins; a driver name wins over priority.
    crypto_alg *alg = crypto_alg_mod_lookup("xt-toy", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
    XT_ASSERT(t, !IS_ERR(alg));
    // The lookup returns the registered record itself, not a copy, so comparing addresses tells
    // which of the two won.
    XT_EXPECT(t, alg == &b);
    crypto_mod_put(alg);
    alg = crypto_alg_mod_lookup("xt-toy-a", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
    XT_ASSERT(t, !IS_ERR(alg));
    XT_EXPECT(t, alg == &a);
    crypto_mod_put(alg);
    // The same record twice (which leaves it as it was), and a driver
    // name clashing with a name.
    XT_EXPECT_EQ(t, crypto_register_alg(&a), -EEXIST);
    XT_EXPECT(t, a.cra_flags & CRYPTO_ALG_TESTED);
    // The name of c is the driver name of a, and that alone is enough for a refusal.
    xt_toy_cipher_init(&c, "xt-toy-a", "xt-other", 0, 8);
    XT_EXPECT_EQ(t, crypto_register_alg(&c), -EEXIST);
    // Untested ones only when the mask asks about the bit.
    alg = crypto_alg_mod_lookup("xt-toy", 0, CRYPTO_ALG_TESTED);
    // TESTED in the mask with a type of 0 asks for the bit to be clear. Both toys have passed
    // their test, so neither matches.
    XT_EXPECT_EQ(t, PTR_ERR(alg), -ENOENT);
    XT_EXPECT_EQ(t, crypto_unregister_alg(&b), 0);
    XT_EXPECT_EQ(t, crypto_unregister_alg(&a), 0);
    XT_EXPECT_EQ(t, crypto_unregister_alg(&a), -ENOENT);
}

static void crypto_register_invalid(xtest *t) {
    static crypto_alg a;
    struct {
        unsigned int namelen, alignmask, bs;
        int want;
    } cases[] = {
        { 55, 0, 8, 0 }, { 56, 0, 8, -ENAMETOOLONG }, { 8, 6, 8, -EINVAL }, { 8, 0, 513, -EINVAL },
    };
    // With an empty driver name the registry makes one by adding "-generic", 8 characters. A
    // 55-character name gives 63 and fits 64 bytes with its terminator; 56 gives 64 and does not.
    // An alignment mask of 6 has its lowest bit clear, so it is not of the form 2^n - 1.
    for (auto &c : cases) {
        char name[64];
        memset(name, 'n', c.namelen);
        name[c.namelen] = 0;
        xt_toy_cipher_init(&a, name, "", 0, c.bs);
        // Set after the helper, which takes no alignment mask.
        a.cra_alignmask = c.alignmask;
        int err = crypto_register_alg(&a);
        XT_EXPECT_EQ(t, err, c.want);
        if (!err) {
            XT_EXPECT_EQ(t, strlen(a.cra_driver_name), (size_t)c.namelen + 8);
            XT_EXPECT_EQ(t, crypto_unregister_alg(&a), 0);
        }
    }
    // A negative priority is refused as well.
    xt_toy_cipher_init(&a, "xt-neg", "", -1, 8);
    XT_EXPECT_EQ(t, crypto_register_alg(&a), -EINVAL);
}

// No larval may stay behind a lookup of a name nobody provides.
static bool crypto_larval_listed(void) {
    crypto_alg *q;
    bool found = false;
    anon_down_read(&crypto_alg_sem);
    list_for_each_entry(q, &crypto_alg_list, cra_list) found |= crypto_is_larval(q);
    anon_up_read(&crypto_alg_sem);
    return found;
}

static void crypto_unknown_names(xtest *t) {
    static const char *const names[] = { "xt-nothing", "cbc()", "cbc(", "(des)", "nosuch(des)",
                                         "cbc(des", "cbc(des)x" };
    // In order: a plain unknown name, an empty parameter, an open parenthesis with nothing after
    // it, a missing template name, an unknown template, a missing closing parenthesis and text
    // after the closing one. Each must end as not found rather than as a parse error of its own.
    for (const char *n : names) {
        crypto_tfm *tfm = crypto_alloc_base(n, 0, 0);
        XT_EXPECT_EQ(t, PTR_ERR(tfm), -ENOENT);
        // Checked after each name, so that a larval left behind is pinned on the name that caused
        // it.
        XT_EXPECT(t, !crypto_larval_listed());
    }
    XT_EXPECT_EQ(t, crypto_has_alg("xt-nothing", 0, 0), 0);
    // Destroying a null transform must do nothing.
    crypto_destroy_tfm(nullptr, nullptr);
}

static void crypto_instances_on_demand(xtest *t) {
    crypto_blkcipher *b = crypto_alloc_blkcipher("cbc(des3_ede)", 0, 0);
    // Compares the error number first, so that a failure shows its code before the assertion below
    // ends the case.
    XT_EXPECT_EQ(t, IS_ERR(b) ? PTR_ERR(b) : 0, 0);
    XT_ASSERT(t, !IS_ERR(b));
    // The driver name is built from the driver name of the inner algorithm, not from the name that
    // was asked for.
    XT_EXPECT_STREQ(t, crypto_tfm_alg_driver_name(&b->base), "cbc(des3_ede-generic)");
    XT_EXPECT(t, crypto_tfm_alg(&b->base)->cra_flags & CRYPTO_ALG_TESTED);
    crypto_free_blkcipher(b);

    crypto_shash *h = crypto_alloc_shash("hmac(md5)", 0, 0);
    XT_ASSERT(t, !IS_ERR(h));
    XT_EXPECT_STREQ(t, crypto_tfm_alg_driver_name(&h->base), "hmac(md5-generic)");
    crypto_free_shash(h);

    // An asynchronous caller of cbc(des) gets the default generator around it.
    crypto_ablkcipher *a = crypto_alloc_ablkcipher("cbc(des)", 0, 0);
    XT_ASSERT(t, !IS_ERR(a));
    crypto_alg *alg = crypto_tfm_alg(&a->base);
    XT_EXPECT_EQ(t, alg->cra_flags & CRYPTO_ALG_TYPE_MASK, (u32)CRYPTO_ALG_TYPE_GIVCIPHER);
    XT_EXPECT(t, alg->cra_flags & CRYPTO_ALG_ASYNC);
    // The generator's instance keeps the driver name of the cipher it wraps, so the name cannot
    // show the wrapping; the type above and the template's name below do.
    XT_EXPECT_STREQ(t, alg->cra_driver_name, "cbc(des-generic)");
    XT_EXPECT(t, crypto_tfm_alg_instance(&a->base)->tmpl &&
                     !strcmp(crypto_tfm_alg_instance(&a->base)->tmpl->name, "chainiv"));
    crypto_free_ablkcipher(a);
    XT_EXPECT(t, !crypto_larval_listed());
}

static void crypto_template_names(xtest *t) {
    // The manager's parse of parameters, through a template that records them.
    static crypto_tmpl_attr *seen[4];
    // Static, because a member function of a local struct cannot use the automatic variables of
    // the function around it.
    static u32 nums[3];
    static char names[2][64];
    struct rec {
        static int create(crypto_template_desc *tmpl, crypto_tmpl_attr **tb) {
            for (int i = 0; i < 3; i++) {
                // tb[0] is not a parameter, so parameter i sits at tb[i + 1]; a null entry means
                // that it was not given. Numbers and names are copied out here, and later a seen
                // pointer is only compared with null.
                seen[i] = tb[i + 1];
                if (tb[i + 1] && tb[i + 1]->rta_type == CRYPTOA_U32)
                    crypto_attr_u32(tb[i + 1], &nums[i]);
                if (tb[i + 1] && tb[i + 1]->rta_type == CRYPTOA_ALG && i < 2)
                    strlcpy(names[i], crypto_attr_alg_name(tb[i + 1]), 64);
            }
            // Nothing is ever built: the lookup fails with this error, and the case looks only at
            // what was recorded.
            return -ENOENT;
        }
    };
    static crypto_template_desc tmpl = { .create = rec::create, .name = "xtrec" };
    XT_ASSERT(t, crypto_register_template(&tmpl) == 0);
    XT_EXPECT_EQ(t, crypto_register_template(&tmpl), -EEXIST);

    // Numbers are read as in C, with 0x for hexadecimal and a leading 0 for octal: 1, 16 and 8.
    XT_EXPECT_EQ(t, PTR_ERR(crypto_alloc_base("xtrec(1,0x10,010)", 0, 0)), -ENOENT);
    XT_EXPECT_EQ(t, nums[0], 1u);
    XT_EXPECT_EQ(t, nums[1], 16u);
    XT_EXPECT_EQ(t, nums[2], 8u);
    XT_EXPECT(t, !seen[3]);
    // The comma separates parameters and the nested parentheses stay part of the first name. With
    // two parameters, the third entry goes back to null after the call above had filled it.
    XT_EXPECT_EQ(t, PTR_ERR(crypto_alloc_base("xtrec(b(c),d)", 0, 0)), -ENOENT);
    XT_EXPECT_STREQ(t, names[0], "b(c)");
    XT_EXPECT_STREQ(t, names[1], "d");
    XT_EXPECT(t, !seen[2]);
    XT_EXPECT(t, !crypto_larval_listed());
    crypto_unregister_template(&tmpl);
}

static void md5_padding_edges(xtest *t) {
    // Lengths around the padding's extra block; digests of 'a' repeated.
    struct {
        unsigned int len;
        const char *want;
    } cases[] = {
        { 0, "d41d8cd98f00b204e9800998ecf8427e" },  { 55, "ef1772b6dff9a122358552954ad0df65" },
        { 56, "3b0c8ac703f828b04c6c197006d17218" }, { 64, "014842d480b571495a4a0363793f7367" },
    };
    u8 buf[64], out[16];
    memset(buf, 'a', sizeof(buf));
    // The padding takes one byte of 0x80 and 8 bytes of length. 55 + 1 + 8 = 64 still fits one
    // block, 56 spills into a second, 64 is a full block followed by one of padding alone, and 0
    // is padding only.
    for (auto &c : cases) {
        xt_md5(buf, c.len, out);
        XT_EXPECT(t, xt_hex_eq(out, c.want, 16));
    }
}

static void hmac_md5_keys(xtest *t) {
    // RFC 2202 cases 6 (an 80-byte key) and 2; a 100-byte key is digested
    // first, a 64-byte one used as it is.
    crypto_shash *h = crypto_alloc_shash("hmac(md5)", 0, 0);
    XT_ASSERT(t, !IS_ERR(h));
    // The hash keeps its working state behind the descriptor, so the buffer has 256 bytes more
    // than the struct and is aligned for it.
    u8 descbuf[sizeof(shash_work_desc) + 256] __attribute__((aligned(8)));
    shash_work_desc *desc = (shash_work_desc *)descbuf;
    desc->tfm = h;
    desc->flags = 0;
    u8 key[100], out[16], ref[16];
    memset(key, 0xaa, sizeof(key));
    const char *msg = "Test Using Larger Than Block-Size Key - Hash Key First";
    XT_EXPECT_EQ(t, crypto_shash_setkey(h, key, 80), 0);
    XT_EXPECT_EQ(t, crypto_shash_digest(desc, (const u8 *)msg, strlen(msg), out), 0);
    XT_EXPECT(t, xt_hex_eq(out, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd", 16));

    // A key longer than the block equals its digest as key.
    XT_EXPECT_EQ(t, crypto_shash_setkey(h, key, 100), 0);
    XT_EXPECT_EQ(t, crypto_shash_digest(desc, (const u8 *)msg, strlen(msg), out), 0);
    // HMAC replaces a key longer than the 64-byte block by its digest, so setting the 16-byte MD5
    // of the key by hand must give the same result.
    xt_md5(key, 100, ref);
    XT_EXPECT_EQ(t, crypto_shash_setkey(h, ref, 16), 0);
    u8 out2[16];
    XT_EXPECT_EQ(t, crypto_shash_digest(desc, (const u8 *)msg, strlen(msg), out2), 0);
    XT_EXPECT(t, !memcmp(out, out2, 16));
    // A 64-byte key is not digested: it differs from its digest as key.
    XT_EXPECT_EQ(t, crypto_shash_setkey(h, key, 64), 0);
    XT_EXPECT_EQ(t, crypto_shash_digest(desc, (const u8 *)msg, strlen(msg), out), 0);
    xt_md5(key, 64, ref);
    XT_EXPECT_EQ(t, crypto_shash_setkey(h, ref, 16), 0);
    XT_EXPECT_EQ(t, crypto_shash_digest(desc, (const u8 *)msg, strlen(msg), out2), 0);
    // Here the two results must differ, unlike in the check above.
    XT_EXPECT(t, memcmp(out, out2, 16));
    crypto_free_shash(h);
}

static void des_key_checks(xtest *t) {
    // The four weak keys of DES, for which encrypting twice gives the plain text back.
    static const u8 weak[4][8] = {
        { 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01 },
        { 0xfe, 0xfe, 0xfe, 0xfe, 0xfe, 0xfe, 0xfe, 0xfe },
        { 0x1f, 0x1f, 0x1f, 0x1f, 0x0e, 0x0e, 0x0e, 0x0e },
        { 0xe0, 0xe0, 0xe0, 0xe0, 0xf1, 0xf1, 0xf1, 0xf1 },
    };
    crypto_cipher *c = crypto_alloc_cipher("des", 0, 0);
    XT_ASSERT(t, !IS_ERR(c));
    for (auto &k : weak) {
        // Drops the request bit and the result bits of the round before. Without the request bit a
        // weak key is accepted, and with it the same key is refused.
        crypto_cipher_clear_flags(c, ~0U);
        XT_EXPECT_EQ(t, crypto_cipher_setkey(c, k, 8), 0);
        crypto_cipher_set_flags(c, CRYPTO_TFM_REQ_WEAK_KEY);
        XT_EXPECT_EQ(t, crypto_cipher_setkey(c, k, 8), -EINVAL);
        XT_EXPECT(t, crypto_cipher_get_flags(c) & CRYPTO_TFM_RES_WEAK_KEY);
    }
    crypto_cipher_clear_flags(c, ~0U);
    // The weak key check is off again after the clearing, so the length of 7 is the only reason
    // left to refuse.
    XT_EXPECT_EQ(t, crypto_cipher_setkey(c, weak[0], 7), -EINVAL);
    XT_EXPECT(t, crypto_cipher_get_flags(c) & CRYPTO_TFM_RES_BAD_KEY_LEN);
    static const u8 good[8] = { 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef };
    XT_EXPECT_EQ(t, crypto_cipher_setkey(c, good, 8), 0);
    // The flags were not cleared after the failed call, so this also shows that a good setkey
    // wipes the bad length result left by it.
    XT_EXPECT(t, !(crypto_cipher_get_flags(c) & CRYPTO_TFM_RES_MASK));
    crypto_free_cipher(c);

    c = crypto_alloc_cipher("des3_ede", 0, 0);
    XT_ASSERT(t, !IS_ERR(c));
    u8 k3[24];
    // The second and third keys are equal, so their decryption and encryption cancel out and
    // triple DES shrinks to single DES under the first key. That counts as weak although the first
    // key is a good one.
    memcpy(k3, good, 8);
    memcpy(k3 + 8, weak[1], 8);
    memcpy(k3 + 16, weak[1], 8);
    crypto_cipher_clear_flags(c, ~0U);
    XT_EXPECT_EQ(t, crypto_cipher_setkey(c, k3, 24), 0);
    crypto_cipher_set_flags(c, CRYPTO_TFM_REQ_WEAK_KEY);
    XT_EXPECT_EQ(t, crypto_cipher_setkey(c, k3, 24), -EINVAL);
    XT_EXPECT(t, crypto_cipher_get_flags(c) & CRYPTO_TFM_RES_WEAK_KEY);
    crypto_free_cipher(c);
}

static void cbc_refuses_odd_block(xtest *t) {
    static crypto_alg odd;
    xt_toy_cipher_init(&odd, "xt-odd12", "", 0, 12);
    XT_ASSERT(t, crypto_register_alg(&odd) == 0);
    // The registry accepts a block of 12 bytes, but cbc does not build on it, as 12 is not a power
    // of two. The caller sees this as a name that is not found.
    XT_EXPECT_EQ(t, PTR_ERR(crypto_alloc_blkcipher("cbc(xt-odd12)", 0, 0)), -ENOENT);
    XT_EXPECT(t, !crypto_larval_listed());
    XT_EXPECT_EQ(t, crypto_unregister_alg(&odd), 0);
}

static void cbc_walk_split(xtest *t) {
    // 16 bytes as 5 + 11 in two entries: a slow step, then a fast one;
    // in place and out of place give the same as one linear buffer.
    crypto_blkcipher *b = xt_cbc_des();
    XT_ASSERT(t, !IS_ERR(b));
    u8 *mem = (u8 *)kmalloc(256, GFP_KERNEL);
    // One allocation holds four separate areas: lin at 0, split at 64, out at 128, and from 192
    // the buffer for the odd length.
    u8 *lin = mem, *split = mem + 64, *out = mem + 128;
    for (int i = 0; i < 16; i++)
        lin[i] = split[i] = (u8)(i * 7);
    // Encryption writes the chaining value back into the IV, so each run needs a fresh one of
    // zeros.
    u8 iv1[8] = {}, iv2[8] = {};
    scatterlist one, two[2], dst;
    sg_init_one(&one, lin, 16);
    blkcipher_call call = { b, iv1, 0 };
    XT_EXPECT_EQ(t, crypto_blkcipher_encrypt_iv(&call, &one, &one, 16), 0);
    sg_init_table(two, 2);
    sg_set_buf(&two[0], split, 5);
    sg_set_buf(&two[1], split + 5, 11);
    sg_init_one(&dst, out, 16);
    call = { b, iv2, 0 };
    XT_EXPECT_EQ(t, crypto_blkcipher_encrypt_iv(&call, &dst, two, 16), 0);
    XT_EXPECT(t, !memcmp(out, lin, 16));
    XT_EXPECT(t, !memcmp(iv1, iv2, 8));
    // The IV left behind is the last block of cipher text, which lets a following call go on with
    // the chain.
    XT_EXPECT(t, !memcmp(iv1, lin + 8, 8));
    // A length that is no multiple of the block (the whole blocks before
    // the rest are done).
    scatterlist odd;
    u8 ivo[8] = {};
    sg_init_one(&odd, mem + 192, 12);
    call = { b, ivo, 0 };
    // 12 bytes are one block of 8 and 4 left over.
    XT_EXPECT_EQ(t, crypto_blkcipher_encrypt_iv(&call, &odd, &odd, 12), -EINVAL);
    XT_EXPECT(t, call.flags & CRYPTO_TFM_RES_BAD_BLOCK_LEN);
    // In-place and out-of-place decryption agree, IV included.
    u8 ivd1[8] = {}, ivd2[8] = {};
    // Both decryptions start from the same cipher text: the first reads lin and writes to out, the
    // second works in place on this copy.
    memcpy(split, lin, 16);
    call = { b, ivd1, 0 };
    XT_EXPECT_EQ(t, crypto_blkcipher_decrypt_iv(&call, &dst, &one, 16), 0);
    sg_init_one(&one, split, 16);
    call = { b, ivd2, 0 };
    // In place, a block of cipher text is overwritten by its plain text although the next block
    // still needs it for chaining, so the walk has to keep it. Losing it would spoil the second
    // block.
    XT_EXPECT_EQ(t, crypto_blkcipher_decrypt_iv(&call, &one, &one, 16), 0);
    XT_EXPECT(t, !memcmp(out, split, 16));
    XT_EXPECT(t, !memcmp(ivd1, ivd2, 8));
    for (int i = 0; i < 16; i++)
        XT_EXPECT_EQ(t, split[i], (u8)(i * 7));
    kfree(mem);
    crypto_free_blkcipher(b);
}

static void walk_bounce_failure(xtest *t) {
    // A misaligned list needs the bounce page; when it cannot be had the
    // walk fails instead of leaving the data as it was.
    crypto_blkcipher *b = xt_cbc_des();
    XT_ASSERT(t, !IS_ERR(b));
    u8 *mem = (u8 *)kzalloc(64, GFP_KERNEL);
    u8 iv[8] = {};
    scatterlist sg;
    // The offset of 1 is what misaligns the data; an aligned list would not need the page.
    sg_init_one(&sg, mem + 1, 16);
    blkcipher_call call = { b, iv, 0 };
    // Makes the next allocation that heeds the countdown fail, here the one for the bounce page.
    crypto_fail_countdown = 1;
    XT_EXPECT_EQ(t, crypto_blkcipher_encrypt_iv(&call, &sg, &sg, 16), -ENOMEM);
    // Disarmed before the same call is repeated, which must now succeed.
    crypto_fail_countdown = 0;
    XT_EXPECT_EQ(t, crypto_blkcipher_encrypt_iv(&call, &sg, &sg, 16), 0);
    bool changed = false;
    // The list covers bytes 1 to 16, which were zero before, so any other value there shows that
    // the cipher text was copied back from the bounce page.
    for (int i = 1; i < 17; i++)
        changed |= mem[i] != 0;
    XT_EXPECT(t, changed);
    kfree(mem);
    crypto_free_blkcipher(b);
}

static void manager_alloc_failure(xtest *t) {
    // The manager cannot take the probe, then the test: the lookup ends
    // with nothing left behind, the untested algorithm is passed over.
    static crypto_alg toy;
    xt_toy_cipher_init(&toy, "xt-mgr", "", 0, 8);
    XT_ASSERT(t, crypto_register_alg(&toy) == 0);
    crypto_fail_countdown = 1;
    // The failed allocation reaches the caller as a name not found, not as -ENOMEM.
    XT_EXPECT_EQ(t, PTR_ERR(crypto_alloc_blkcipher("cbc(xt-mgr)", 0, 0)), -ENOENT);
    crypto_fail_countdown = 0;
    XT_EXPECT(t, !crypto_larval_listed());
    // The same name works once memory is there, so the earlier failure was not remembered.
    crypto_blkcipher *b = crypto_alloc_blkcipher("cbc(xt-mgr)", 0, 0);
    XT_ASSERT(t, !IS_ERR(b));
    // Freed before toy is unregistered, since the transform runs on it.
    crypto_free_blkcipher(b);
    XT_EXPECT_EQ(t, crypto_unregister_alg(&toy), 0);
}

static void chainiv_chains(xtest *t) {
    // A type of 0 with ASYNC in the mask asks for a synchronous algorithm. The calls below can
    // then return 0 directly and need no completion callback.
    crypto_ablkcipher *a = crypto_alloc_ablkcipher("chainiv(cbc(des))", 0, CRYPTO_ALG_ASYNC);
    XT_ASSERT(t, !IS_ERR(a));
    static const u8 key[8] = { 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef };
    XT_ASSERT(t, crypto_ablkcipher_setkey(a, key, 8) == 0);
    // The cipher's own request data follows the struct, and its size is known only from the
    // transform.
    u8 *req_mem = (u8 *)kzalloc(sizeof(giv_cipher_req) + crypto_ablkcipher_reqsize(a), GFP_KERNEL);
    giv_cipher_req *req = (giv_cipher_req *)req_mem;
    u8 data[16], iv[8], giv1[8], giv2[8];
    memset(data, 0x11, sizeof(data));
    scatterlist sg;
    sg_init_one(&sg, data, 16);
    skcipher_givcrypt_set_tfm(req, a);
    skcipher_givcrypt_set_callback(req, 0, nullptr, nullptr);
    skcipher_givcrypt_set_crypt(req, &sg, &sg, 16, iv);
    skcipher_givcrypt_set_giv(req, giv1, 1);
    XT_EXPECT_EQ(t, crypto_skcipher_givencrypt(req), 0);
    u8 last[8];
    // Saved now, because the second call encrypts data in place and overwrites the block that its
    // IV has to equal.
    memcpy(last, data + 8, 8);
    skcipher_givcrypt_set_giv(req, giv2, 2);
    XT_EXPECT_EQ(t, crypto_skcipher_givencrypt(req), 0);
    XT_EXPECT(t, !memcmp(giv2, last, 8));
    kfree(req_mem);
    crypto_free_ablkcipher(a);
}

static void queue_limits(xtest *t) {
    crypto_req_queue q;
    crypto_init_queue(&q, 100);
    static crypto_async_req reqs[102];
    for (int i = 0; i < 100; i++) {
        reqs[i].flags = 0;
        // For a queue, -EINPROGRESS is the answer for success: the request was taken and will
        // complete later.
        XT_EXPECT_EQ(t, crypto_enqueue_request(&q, &reqs[i]), -EINPROGRESS);
    }
    reqs[100].flags = 0;
    XT_EXPECT_EQ(t, crypto_enqueue_request(&q, &reqs[100]), -EBUSY);
    // The refused request was not queued, so the length stays at the limit.
    XT_EXPECT_EQ(t, q.qlen, 100u);
    reqs[101].flags = CRYPTO_TFM_REQ_MAY_BACKLOG;
    // The same -EBUSY, but this request may wait in the backlog and was queued, as the length of
    // 101 shows. A caller has to know its own flag to tell the two apart.
    XT_EXPECT_EQ(t, crypto_enqueue_request(&q, &reqs[101]), -EBUSY);
    XT_EXPECT_EQ(t, q.qlen, 101u);
    XT_EXPECT(t, crypto_get_backlog(&q) == &reqs[101]);
    // Requests leave in the order they came, so the backlogged one does not overtake the first.
    XT_EXPECT(t, crypto_dequeue_request(&q) == &reqs[0]);

    u8 c8[8] = { 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff };
    // The counter is big-endian: the five 0xff bytes at the end turn to 0 and carry into byte 2,
    // which goes from 0 to 1.
    crypto_inc(c8, 8);
    static const u8 w8[8] = { 0, 0, 1, 0, 0, 0, 0, 0 };
    XT_EXPECT(t, !memcmp(c8, w8, 8));
    u8 c3[3] = { 0xff, 0xff, 0xff };
    // All bytes at 0xff wrap to zero and the last carry is dropped. A length of 3 also covers
    // sizes that are no multiple of a machine word.
    crypto_inc(c3, 3);
    XT_EXPECT(t, !c3[0] && !c3[1] && !c3[2]);
}

static void ahash_matches_shash(xtest *t) {
    crypto_ahash *h = crypto_alloc_ahash("md5", 0, 0);
    XT_ASSERT(t, !IS_ERR(h));
    XT_EXPECT_EQ(t, crypto_ahash_digestsize(h), 16u);
    ahash_op_request *req = ahash_request_alloc(h, GFP_KERNEL);
    u8 *buf = (u8 *)kmalloc(300, GFP_KERNEL);
    for (int i = 0; i < 300; i++)
        buf[i] = (u8)i;
    scatterlist sg[3];
    sg_init_table(sg, 3);
    // The pieces of 2, 100 and 197 bytes join up to bytes 1 to 299 of buf. They start at an odd
    // address and none is a multiple of the 64-byte block, so partial blocks have to be carried
    // from one piece to the next.
    sg_set_buf(&sg[0], buf + 1, 2);
    sg_set_buf(&sg[1], buf + 3, 100);
    sg_set_buf(&sg[2], buf + 103, 197);
    u8 res[20], ref[16];
    ahash_request_set_callback(req, 0, nullptr, nullptr);
    // The result is misaligned too: 16 bytes from offset 1 end at 17, within the 20 of res.
    ahash_request_set_crypt(req, sg, res + 1, 299);
    XT_EXPECT_EQ(t, crypto_ahash_digest(req), 0);
    xt_md5(buf + 1, 299, ref);
    XT_EXPECT(t, !memcmp(res + 1, ref, 16));
    // If the digest went through another buffer on the way, the request must still point at the
    // caller's afterwards.
    XT_EXPECT(t, req->result == res + 1);
    kfree(buf);
    ahash_request_free(req);
    crypto_free_ahash(h);
}

static void default_rng_shared(xtest *t) {
    XT_ASSERT(t, crypto_get_default_rng() == 0);
    crypto_rng *first = crypto_default_rng;
    XT_ASSERT(t, crypto_get_default_rng() == 0);
    // A second user gets the same generator and not a new one; each successful get needs its own
    // put, hence the two at the end.
    XT_EXPECT(t, crypto_default_rng == first);
    u8 buf[16] = {};
    XT_EXPECT_EQ(t, crypto_rng_get_bytes(crypto_default_rng, buf, sizeof(buf)), 0);
    crypto_put_default_rng();
    crypto_put_default_rng();
}

XTEST_SUITE(crypto_api, XTEST_CASE(crypto_boot_algorithms), XTEST_CASE(crypto_register_rules),
            XTEST_CASE(crypto_register_invalid), XTEST_CASE(crypto_unknown_names),
            XTEST_CASE(crypto_instances_on_demand), XTEST_CASE(crypto_template_names),
            XTEST_CASE(md5_padding_edges), XTEST_CASE(hmac_md5_keys), XTEST_CASE(des_key_checks),
            XTEST_CASE(cbc_refuses_odd_block), XTEST_CASE(cbc_walk_split),
            XTEST_CASE(walk_bounce_failure), XTEST_CASE(manager_alloc_failure),
            XTEST_CASE(chainiv_chains), XTEST_CASE(queue_limits), XTEST_CASE(ahash_matches_shash),
            XTEST_CASE(default_rng_shared));
