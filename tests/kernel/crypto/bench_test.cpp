// The cipher and the keyed hash that IPsec's ESP will run on every packet:
// cbc(des3_ede) encryption and hmac(md5), each over a 1400-byte payload in
// one buffer, in instructions per byte.
//
// Floor 176 for cbc(des3_ede), from its 48 rounds per 8-byte block. A round
// mixes the 48-bit subkey into the expanded half as two word XORs with two
// subkey loads 4, forms each of the eight S-box indices with one
// rotate-and-mask that also scales it to a table offset 8, loads the
// eight S-box words with the permutation folded in 8 and XORs them into
// the other half 8: 28, so 1344 a block. The initial and final
// permutations are five exchanges of bit groups each, a shift, an XOR, an
// AND, an XOR, a shift and an XOR per exchange 60 (those between the
// three stages cancel). The chaining loads the block's two words, XORs in
// the previous ciphertext kept in registers and stores the result 6, and
// the loop steps 2: 1412 a block, 176.5 a byte (1412 / 8 = 176).
//
// Floor 9 for hmac(md5), from MD5's 64 steps per 64-byte block: a step adds
// the message word 1 and the 32-bit constant 2 (no immediate holds it),
// computes its round function (and with and-complement as two added parts,
// or two XORs, or or-complement and XOR: 3 with its add in rounds 1 and 2,
// 2 with its add in rounds 3 and 4... counted with the add: 4, 4, 3, 3),
// rotates 1 and adds the next word 1: 9, 9, 8, 8, so 544 a block, with
// the sixteen byte-reversed loads of the message words and the four state
// additions: 564. The keyed pads' states are computed once at setkey, so a
// 1400-byte message costs 21 inner blocks of data, 2 for its 56-byte tail
// with the padding, and 1 outer block for the inner digest: 24 blocks,
// 13536 instructions, 9.7 a byte (24 x 564 / 1400 = 9).
#include <asm/time.h>
#include <xumel/crypto_hash.h>
#include <xumel/scatterlist.h>
#include <xumel/slab.h>
#include <tests/kernel/framework/xtest.h>

#include "crypto_fixture.h"

static const unsigned int PAYLOAD = 1400;
static const int ROUNDS = 64;

static void cbc_des3_ede_bench(xtest *t) {
    crypto_blkcipher *b = crypto_alloc_blkcipher("cbc(des3_ede)", 0, 0);
    XT_ASSERT(t, !IS_ERR(b));
    u8 key[24];
    for (unsigned int i = 0; i < sizeof(key); i++)
        key[i] = (u8)(i * 37 + 1);
    XT_ASSERT(t, crypto_blkcipher_setkey(b, key, sizeof(key)) == 0);
    u8 *buf = (u8 *)kzalloc(PAYLOAD, GFP_KERNEL);
    XT_ASSERT(t, buf);
    scatterlist sg;
    sg_init_one(&sg, buf, PAYLOAD);
    u8 iv[8] = {};
    blkcipher_call call = { b, iv, 0 };
    int err = crypto_blkcipher_encrypt_iv(&call, &sg, &sg, PAYLOAD);
    u64 t0 = get_tb();
    for (int i = 0; i < ROUNDS; i++)
        err |= crypto_blkcipher_encrypt_iv(&call, &sg, &sg, PAYLOAD);
    u64 t1 = get_tb();
    XT_EXPECT_EQ(t, err, 0);
    xtest_bench("cbc(des3_ede) encryption of 1400 bytes, per byte", t1 - t0, ROUNDS * PAYLOAD, 176);
    kfree(buf);
    crypto_free_blkcipher(b);
}

static void hmac_md5_bench(xtest *t) {
    crypto_shash *h = crypto_alloc_shash("hmac(md5)", 0, 0);
    XT_ASSERT(t, !IS_ERR(h));
    u8 key[16];
    for (unsigned int i = 0; i < sizeof(key); i++)
        key[i] = (u8)(i * 11 + 3);
    XT_ASSERT(t, crypto_shash_setkey(h, key, sizeof(key)) == 0);
    u8 *buf = (u8 *)kzalloc(PAYLOAD, GFP_KERNEL);
    XT_ASSERT(t, buf);
    xt_hash_desc d;
    shash_work_desc *desc = d.get(h);
    u8 out[16];
    int err = crypto_shash_digest(desc, buf, PAYLOAD, out);
    u64 t0 = get_tb();
    for (int i = 0; i < ROUNDS; i++)
        err |= crypto_shash_digest(desc, buf, PAYLOAD, out);
    u64 t1 = get_tb();
    XT_EXPECT_EQ(t, err, 0);
    xtest_bench("hmac(md5) of 1400 bytes, per byte", t1 - t0, ROUNDS * PAYLOAD, 9);
    kfree(buf);
    crypto_free_shash(h);
}

XTEST_SUITE(crypto_bench, XTEST_CASE(cbc_des3_ede_bench), XTEST_CASE(hmac_md5_bench));
