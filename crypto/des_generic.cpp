// DES and triple DES in the EDE form (FIPS 46-3). The rounds look up eight
// tables that fold each S-box into the P permutation; the halves are kept
// rotated right by one bit so that the expansion is two word XORs.
#include "crypto_internal.h"

// Registers two block ciphers, "des" and "des3_ede", that share one key schedule and one round
// loop. Setting a key expands each 8 bytes of it into 32 words in the transform's context; the
// block functions only read those words, so a key must be set before the first block. A block is
// loaded big-endian, permuted, run through the rounds and permuted back. The round tables are
// computed at compile time from the S-boxes and the P permutation.
#define DES_KEY_SIZE 8
#define DES_EXPKEY_WORDS 32
#define DES_BLOCK_SIZE 8
#define DES3_EDE_KEY_SIZE (3 * DES_KEY_SIZE)
#define DES3_EDE_EXPKEY_WORDS (3 * DES_EXPKEY_WORDS)

struct des_ctx {
    u32 expkey[DES_EXPKEY_WORDS];
};
struct des3_ede_ctx {
    u32 expkey[DES3_EDE_EXPKEY_WORDS];
};
static_assert(sizeof(des_ctx) == 128 && sizeof(des3_ede_ctx) == 384);

namespace {

constexpr u8 des_sbox[8][64] = {
    { 14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7, 0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11,
      9, 5, 3, 8, 4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0, 15, 12, 8, 2, 4, 9, 1, 7, 5,
      11, 3, 14, 10, 0, 6, 13 },
    { 15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10, 3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10,
      6, 9, 11, 5, 0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15, 13, 8, 10, 1, 3, 15, 4, 2,
      11, 6, 7, 12, 0, 5, 14, 9 },
    { 10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8, 13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12,
      11, 15, 1, 13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7, 1, 10, 13, 0, 6, 9, 8, 7, 4,
      15, 14, 3, 11, 5, 2, 12 },
    { 7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15, 13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1,
      10, 14, 9, 10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4, 3, 15, 0, 6, 10, 1, 13, 8, 9,
      4, 5, 11, 12, 7, 2, 14 },
    { 2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9, 14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10,
      3, 9, 8, 6, 4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14, 11, 8, 12, 7, 1, 14, 2, 13, 6,
      15, 0, 9, 10, 4, 5, 3 },
    { 12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11, 10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14,
      0, 11, 3, 8, 9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6, 4, 3, 2, 12, 9, 5, 15, 10,
      11, 14, 1, 7, 6, 0, 8, 13 },
    { 4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1, 13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12,
      2, 15, 8, 6, 1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2, 6, 11, 13, 8, 1, 4, 10, 7, 9,
      5, 0, 15, 14, 2, 3, 12 },
    { 13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7, 1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11,
      0, 14, 9, 2, 7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8, 2, 1, 14, 7, 4, 10, 8, 13,
      15, 12, 9, 0, 3, 5, 6, 11 },
};

// Bit tables number bits from 1 at the most significant end.
constexpr u8 des_p[32] = { 16, 7, 20, 21, 29, 12, 28, 17, 1, 15, 23, 26, 5, 18, 31, 10,
                           2, 8, 24, 14, 32, 27, 3, 9, 19, 13, 30, 6, 22, 11, 4, 25 };
// No entry is a multiple of 8, so the lowest bit of each key byte, the parity bit, has no effect
// on the schedule.
constexpr u8 des_pc1[56] = { 57, 49, 41, 33, 25, 17, 9, 1, 58, 50, 42, 34, 26, 18,
                             10, 2, 59, 51, 43, 35, 27, 19, 11, 3, 60, 52, 44, 36,
                             63, 55, 47, 39, 31, 23, 15, 7, 62, 54, 46, 38, 30, 22,
                             14, 6, 61, 53, 45, 37, 29, 21, 13, 5, 28, 20, 12, 4 };
constexpr u8 des_pc2[48] = { 14, 17, 11, 24, 1, 5, 3, 28, 15, 6, 21, 10, 23, 19, 12, 4,
                             26, 8, 16, 7, 27, 20, 13, 2, 41, 52, 31, 37, 47, 55, 30, 40,
                             51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32 };
constexpr u8 des_shifts[16] = { 1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1 };

// Collects the output from its top bit down, fetching input bit tab[i] for each place. inbits must
// be the true width of v, as positions count from its top: entry 57 of a 64-bit key is reached by
// a shift of 7.
constexpr u64 des_permute(u64 v, const u8 *tab, unsigned int outbits, unsigned int inbits) {
    u64 r = 0;
    for (unsigned int i = 0; i < outbits; i++)
        r = (r << 1) | ((v >> (inbits - tab[i])) & 1);
    return r;
}

// n must lie between 1 and 31; at 0 the left shift would be by the full word width.
constexpr u32 ror32c(u32 x, unsigned int n) { return (x >> n) | (x << (32 - n)); }

struct des_sp_tables {
    u32 sp[8][64];
    constexpr des_sp_tables() : sp() {
        for (int k = 0; k < 8; k++) {
            for (int v = 0; v < 64; v++) {
                // The outer two of the six bits pick the row and the inner four the column: v = 27
                // (011011) gives row 1, column 13, which holds 5 in the first box.
                int row = ((v >> 4) & 2) | (v & 1);
                int col = (v >> 1) & 15;
                // The four bits are put in box k's place before P is applied. For that 5 in box 0
                // the word is 0x50000000, P makes it 0x00008002 and the rotation stores
                // 0x00004001. Different boxes fill different bits, so XORing eight entries joins
                // them into one result.
                u32 s = (u32)des_sbox[k][row * 16 + col] << (28 - 4 * k);
                sp[k][v] = ror32c((u32)des_permute(s, des_p, 32, 32), 1);
            }
        }
    }
};
constexpr des_sp_tables des_sp;

inline u32 ror32(u32 x, unsigned int n) { return (x >> n) | (x << (32 - n)); }

inline u32 des_load_be(const u8 *p) {
    return ((u32)p[0] << 24) | ((u32)p[1] << 16) | ((u32)p[2] << 8) | p[3];
}
inline void des_store_be(u8 *p, u32 v) {
    p[0] = v >> 24;
    p[1] = v >> 16;
    p[2] = v >> 8;
    p[3] = v;
}

// The initial permutation as five exchanges of bit groups between the
// halves; the final permutation runs them backwards.
inline void des_ip(u32 &l, u32 &r) {
    // In each exchange w holds the bits in which the two groups differ, and XORing it into both
    // halves swaps them. With the bytes 0xa0 in l and 0x05 in r, the first step has w = 0x0f and
    // leaves 0x50 and 0x0a.
    u32 w;
    w = ((l >> 4) ^ r) & 0x0f0f0f0f; r ^= w; l ^= w << 4;
    w = ((l >> 16) ^ r) & 0x0000ffff; r ^= w; l ^= w << 16;
    w = ((r >> 2) ^ l) & 0x33333333; l ^= w; r ^= w << 2;
    w = ((r >> 8) ^ l) & 0x00ff00ff; l ^= w; r ^= w << 8;
    w = ((l >> 1) ^ r) & 0x55555555; r ^= w; l ^= w << 1;
    // From here to des_fp both halves stay rotated, matching the rotation built into the table
    // entries.
    l = ror32(l, 1);
    r = ror32(r, 1);
}

inline void des_fp(u32 &l, u32 &r) {
    u32 w;
    // Rotating right by 31 is rotating left by one, which undoes the last step of des_ip. This has
    // to come before the exchanges, whose masks expect unrotated halves.
    l = ror32(l, 31);
    r = ror32(r, 31);
    w = ((l >> 1) ^ r) & 0x55555555; r ^= w; l ^= w << 1;
    w = ((r >> 8) ^ l) & 0x00ff00ff; l ^= w; r ^= w << 8;
    w = ((r >> 2) ^ l) & 0x33333333; l ^= w; r ^= w << 2;
    w = ((l >> 16) ^ r) & 0x0000ffff; r ^= w; l ^= w << 16;
    w = ((l >> 4) ^ r) & 0x0f0f0f0f; r ^= w; l ^= w << 4;
}

// The eight table bases, each in a register of its own so that a lookup is
// one indexed load (left to itself the compiler adds every index to one
// base and loads at an offset from the sum).
struct des_sp_bases {
    const u32 *s[8];
    // The empty asm claims to modify each pointer, so the compiler can no longer derive it from
    // the address of des_sp.
    __attribute__((always_inline)) des_sp_bases() {
        for (int i = 0; i < 8; i++) {
            s[i] = des_sp.sp[i];
            asm("" : "+r"(s[i]));
        }
    }
};

__attribute__((always_inline)) inline u32 des_f(u32 r, const u32 *k, const des_sp_bases &b) {
    // Thanks to the rotation, the six input bits of boxes 0, 2, 4 and 6 already lie at bits 26,
    // 18, 10 and 2. Neighbouring groups share two bits, which is why the odd boxes need a word of
    // their own.
    u32 w = r ^ k[0];
    u32 f = b.s[0][(w >> 26) & 63] ^ b.s[2][(w >> 18) & 63] ^ b.s[4][(w >> 10) & 63] ^
            b.s[6][(w >> 2) & 63];
    // Four more places bring the groups of boxes 7, 1, 3 and 5 to the same shifts; k[1] is packed
    // in that order by des_ekey.
    w = ror32(r, 4) ^ k[1];
    return f ^ b.s[7][(w >> 26) & 63] ^ b.s[1][(w >> 18) & 63] ^ b.s[3][(w >> 10) & 63] ^
           b.s[5][(w >> 2) & 63];
}

// Sixteen rounds with the schedule in order (step 2) or backwards (step -2);
// the halves come back exchanged, as the final permutation wants them.
__attribute__((always_inline)) inline void des_rounds(u32 &l, u32 &r, const u32 *k, int step,
                                                      const des_sp_bases &b) {
    // Each pass does two rounds with the halves in alternating roles, which saves the swap after
    // every round. Step counts words, two per round.
    for (int i = 0; i < 16; i += 2) {
        l ^= des_f(r, k, b);
        k += step;
        r ^= des_f(l, k, b);
        k += step;
    }
    u32 t = l;
    l = r;
    r = t;
}

void des_crypt(const u32 *expkey, u8 *dst, const u8 *src, bool decrypt) {
    des_sp_bases b;
    // Both halves are read before anything is stored, so dst and src may be the same block.
    u32 l = des_load_be(src), r = des_load_be(src + 4);
    des_ip(l, r);
    if (decrypt)
        des_rounds(l, r, expkey + 30, -2, b);
    else
        des_rounds(l, r, expkey, 2, b);
    des_fp(l, r);
    des_store_be(dst, l);
    des_store_be(dst + 4, r);
}

// Encrypt with schedule a, decrypt with b, encrypt with c (decryption passes
// them in the other order); the permutations between the stages cancel.
// The stages share one loop, so that it is emitted once.
void des3_crypt(const u32 *a, const u32 *b, const u32 *c, u8 *dst, const u8 *src, bool decrypt) {
    des_sp_bases sb;
    u32 l = des_load_be(src), r = des_load_be(src + 4);
    des_ip(l, r);
    const u32 *ks[3] = { a, b, c };
    for (int i = 0; i < 3; i++) {
        // The middle stage runs opposite to the outer two: encryption gives forwards, backwards,
        // forwards, and decryption gives backwards, forwards, backwards. A backwards stage starts
        // at word 30, the last round's pair.
        bool back = (i == 1) != decrypt;
        // The exchange at the end of des_rounds is needed between stages too: it leaves the halves
        // as the next stage would get them after a final and an initial permutation.
        des_rounds(l, r, back ? ks[i] + 30 : ks[i], back ? -2 : 2, sb);
    }
    des_fp(l, r);
    des_store_be(dst, l);
    des_store_be(dst + 4, r);
}

} // namespace

// The schedule of an 8-byte key: per round two words holding the eight
// 6-bit subkey groups where the rounds XOR them. 0 for a weak key.
extern "C" unsigned long des_ekey(u32 *pe, const u8 *k) {
    u64 key = ((u64)des_load_be(k) << 32) | des_load_be(k + 4);
    u64 cd = des_permute(key, des_pc1, 56, 64);
    u32 c = cd >> 28, d = cd & 0xfffffff;
    // A half of all zeros or all ones is unchanged by rotation, so all sixteen round keys come out
    // equal and encrypting twice returns the input. Four combinations of halves qualify. The
    // schedule is still written in full for them; the caller decides whether to refuse the key.
    bool weak = (c == 0 || c == 0xfffffff) && (d == 0 || d == 0xfffffff);
    for (int i = 0; i < 16; i++) {
        unsigned int s = des_shifts[i];
        // Rotates within 28 bits; the mask drops what the left shift pushes above them. The shifts
        // add up to 28, so after the last round both halves are back where they began.
        c = ((c << s) | (c >> (28 - s))) & 0xfffffff;
        d = ((d << s) | (d >> (28 - s))) & 0xfffffff;
        // The halves are joined again because the table numbers its input bits 1 to 56 across
        // both, C in front.
        u64 k48 = des_permute(((u64)c << 28) | d, des_pc2, 48, 56);
        u32 g[8];
        for (int j = 0; j < 8; j++)
            g[j] = (k48 >> (42 - 6 * j)) & 63;
        // Even groups go into the first word and odd ones into the second, group 7 leading, to
        // match the two lookups in des_f. The two low bits of every byte stay zero.
        pe[2 * i] = g[0] << 26 | g[2] << 18 | g[4] << 10 | g[6] << 2;
        pe[2 * i + 1] = g[7] << 26 | g[1] << 18 | g[3] << 10 | g[5] << 2;
    }
    return !weak;
}
EXPORT_KSYM_GPL(des_ekey);

static int des_setkey(crypto_tfm *tfm, const u8 *key, unsigned int keylen) {
    des_ctx *dctx = (des_ctx *)crypto_tfm_ctx(tfm);
    u32 tmp[DES_EXPKEY_WORDS];
    // Expanding into a local copy leaves the previous key in the context untouched if this one is
    // refused. The length needs no check here: minimum and maximum are both 8, and cipher_set_key
    // enforces them.
    unsigned long ret = des_ekey(tmp, key);
    // Weak keys are refused only when the transform asks for it through the request flag;
    // otherwise they are installed like the rest.
    if (unlikely(ret == 0) && (tfm->crt_flags & CRYPTO_TFM_REQ_WEAK_KEY)) {
        tfm->crt_flags |= CRYPTO_TFM_RES_WEAK_KEY;
        memset(tmp, 0, sizeof(tmp));
        return -EINVAL;
    }
    memcpy(dctx->expkey, tmp, sizeof(dctx->expkey));
    memset(tmp, 0, sizeof(tmp));
    return 0;
}

static void des_encrypt(crypto_tfm *tfm, u8 *dst, const u8 *src) {
    des_crypt(((des_ctx *)crypto_tfm_ctx(tfm))->expkey, dst, src, false);
}

static void des_decrypt(crypto_tfm *tfm, u8 *dst, const u8 *src) {
    des_crypt(((des_ctx *)crypto_tfm_ctx(tfm))->expkey, dst, src, true);
}

// Key 2 equal to key 1 or to key 3 makes the cipher single DES.
static int des3_ede_setkey(crypto_tfm *tfm, const u8 *key, unsigned int keylen) {
    des3_ede_ctx *dctx = (des3_ede_ctx *)crypto_tfm_ctx(tfm);
    // Tested before the context is written, so a refused key leaves the old schedules in place.
    // Equal neighbours matter because an encryption and a decryption under the same key cancel,
    // leaving one stage.
    if ((!memcmp(key, key + DES_KEY_SIZE, DES_KEY_SIZE) ||
         !memcmp(key + DES_KEY_SIZE, key + 2 * DES_KEY_SIZE, DES_KEY_SIZE)) &&
        (tfm->crt_flags & CRYPTO_TFM_REQ_WEAK_KEY)) {
        tfm->crt_flags |= CRYPTO_TFM_RES_WEAK_KEY;
        return -EINVAL;
    }
    // The three schedules lie back to back at words 0, 32 and 64, where the encrypt and decrypt
    // functions look for them.
    u32 *e = dctx->expkey;
    des_ekey(e, key);
    des_ekey(e + DES_EXPKEY_WORDS, key + DES_KEY_SIZE);
    des_ekey(e + 2 * DES_EXPKEY_WORDS, key + 2 * DES_KEY_SIZE);
    return 0;
}

static void des3_ede_encrypt(crypto_tfm *tfm, u8 *dst, const u8 *src) {
    const u32 *e = ((des3_ede_ctx *)crypto_tfm_ctx(tfm))->expkey;
    des3_crypt(e, e + DES_EXPKEY_WORDS, e + 2 * DES_EXPKEY_WORDS, dst, src, false);
}

static void des3_ede_decrypt(crypto_tfm *tfm, u8 *dst, const u8 *src) {
    const u32 *e = ((des3_ede_ctx *)crypto_tfm_ctx(tfm))->expkey;
    // Undoing the stages means starting from the last key, so the schedules are passed in the
    // order 3, 2, 1 and the flag reverses each direction.
    des3_crypt(e + 2 * DES_EXPKEY_WORDS, e + DES_EXPKEY_WORDS, e, dst, src, true);
}

// The non-zero alignment mask makes crypto_cipher_bind install the wrappers that test addresses,
// so blocks and keys off a 4-byte boundary are copied first.
static crypto_alg des_alg = {
    .cra_flags = CRYPTO_ALG_TYPE_CIPHER,
    .cra_blocksize = DES_BLOCK_SIZE,
    .cra_ctxsize = sizeof(des_ctx),
    .cra_alignmask = 3,
    .cra_name = "des",
    .cra_u = { .cipher = {
        .cia_min_keysize = DES_KEY_SIZE,
        .cia_max_keysize = DES_KEY_SIZE,
        .cia_setkey = des_setkey,
        .cia_encrypt = des_encrypt,
        .cia_decrypt = des_decrypt,
    } },
};

// Equal size limits admit 24-byte keys only, so the setkey function can read three full keys
// without looking at the length.
static crypto_alg des3_ede_alg = {
    .cra_flags = CRYPTO_ALG_TYPE_CIPHER,
    .cra_blocksize = DES_BLOCK_SIZE,
    .cra_ctxsize = sizeof(des3_ede_ctx),
    .cra_alignmask = 3,
    .cra_name = "des3_ede",
    .cra_u = { .cipher = {
        .cia_min_keysize = DES3_EDE_KEY_SIZE,
        .cia_max_keysize = DES3_EDE_KEY_SIZE,
        .cia_setkey = des3_ede_setkey,
        .cia_encrypt = des3_ede_encrypt,
        .cia_decrypt = des3_ede_decrypt,
    } },
};

static int __init des_generic_mod_init(void) {
    int ret = crypto_register_alg(&des_alg);
    if (ret < 0)
        return ret;
    ret = crypto_register_alg(&des3_ede_alg);
    // Both ciphers are registered or neither: if the second fails, the first is withdrawn and the
    // error returned.
    if (ret < 0)
        crypto_unregister_alg(&des_alg);
    return ret;
}
crypto_initcall(des_generic_mod_init, CRYPTO_RANK_DES);
