// Checksums, hash transforms and the pseudo-random generator against
// published test values.
#include <lib/random32_internal.h>
#include <xumel/bitrev.h>
#include <xumel/crc-t10dif.h>
#include <xumel/crc32.h>
#include <xumel/cryptohash.h>
#include <xumel/kernel.h>
#include <xumel/random.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

static const unsigned char check_text[] = "123456789";
static const unsigned char fox[] = "The quick brown fox jumps over the lazy dog";

static void checksum_crc32(xtest *t) {
    XT_EXPECT_EQ(t, crc32_le(~0u, check_text, 9) ^ ~0u, 0xcbf43926u);
    XT_EXPECT_EQ(t, crc32_be(~0u, check_text, 9) ^ ~0u, 0xfc891918u);
    XT_EXPECT_EQ(t, crc32_le(~0u, fox, sizeof(fox) - 1) ^ ~0u, 0x414fa339u);
    // No inversion inside: a zero seed over zero bytes stays zero.
    XT_EXPECT_EQ(t, crc32_le(0, check_text, 0), 0u);
    XT_EXPECT_EQ(t, crc32_be(0x12345678, check_text, 0), 0x12345678u);
    XT_EXPECT_EQ(t, crc32_le(0, (const unsigned char *)"\0\0\0\0", 4), 0u);
}

// Every start alignment and every split point gives the same result.
static void checksum_crc32_alignment(xtest *t) {
    const size_t n = sizeof(fox) - 1;
    const u32 le = crc32_le(~0u, fox, n), be = crc32_be(~0u, fox, n);
    static unsigned char buf[64 + 4] __aligned(4);
    for (int off = 0; off < 4; off++) {
        memcpy(buf + off, fox, n);
        if (crc32_le(~0u, buf + off, n) != le || crc32_be(~0u, buf + off, n) != be)
            xtest_fail(t, __FILE__, __LINE__, "offset %d differs", off);
    }
    for (size_t split = 0; split <= n; split++) {
        u32 l = crc32_le(crc32_le(~0u, fox, split), fox + split, n - split);
        u32 b = crc32_be(crc32_be(~0u, fox, split), fox + split, n - split);
        if (l != le || b != be)
            xtest_fail(t, __FILE__, __LINE__, "split at %u differs", (unsigned)split);
    }
}

// The in-line word form gives crc32_le's result for every whole-word length
// and seed, the fixed records' lengths among them.
static void checksum_crc32_words(xtest *t) {
    static u32 words[11] __aligned(4);
    memcpy(words, fox, sizeof(words));
    static const u32 seeds[] = {0, ~0u, 0x12345678};
    for (u32 seed : seeds)
        for (unsigned n = 0; n <= 11; n++)
            if (crc32_le_words(seed, words, n) != crc32_le(seed, (const unsigned char *)words, n * 4))
                xtest_fail(t, __FILE__, __LINE__, "%u words from %08x differ", n, seed);
}

// Both forms a bit at a time, straight from their polynomials.
static u32 crc32_le_bits(u32 crc, const unsigned char *p, size_t len) {
    while (len--) {
        crc ^= *p++;
        for (int j = 0; j < 8; j++)
            crc = (crc >> 1) ^ ((crc & 1) ? 0xedb88320u : 0);
    }
    return crc;
}

static u32 crc32_be_bits(u32 crc, const unsigned char *p, size_t len) {
    while (len--) {
        crc ^= (u32)*p++ << 24;
        for (int j = 0; j < 8; j++)
            crc = (crc << 1) ^ ((crc & 0x80000000u) ? 0x04c11db7u : 0);
    }
    return crc;
}

// The word steps look a word's four bytes up in four tables: every length
// of a word or two and a tail, from every start alignment, and a long
// buffer, give the bit-at-a-time result.
static void checksum_crc32_slices(xtest *t) {
    static unsigned char buf[4096 + 16] __aligned(4);
    u32 x = 0x2545f491;
    for (auto &b : buf) {
        x = x * 1103515245u + 12345u;
        b = (unsigned char)(x >> 23);
    }
    static const u32 seeds[] = {0, ~0u, 0x80000001u};
    static const struct {
        size_t off, len;
    } cases[] = {
        {0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {0, 7}, {0, 8}, {0, 9},
        {1, 0}, {1, 1}, {1, 3}, {1, 4}, {1, 7}, {1, 9},
        {2, 2}, {2, 5}, {2, 6}, {2, 9}, {3, 1}, {3, 4}, {3, 8}, {3, 9},
        {0, 4096}, {1, 4096 + 3}, {3, 4096 + 9},
    };
    for (u32 seed : seeds)
        for (const auto &c : cases) {
            const unsigned char *p = buf + c.off;
            if (crc32_le(seed, p, c.len) != crc32_le_bits(seed, p, c.len))
                xtest_fail(t, __FILE__, __LINE__, "le %u bytes at +%u from %08x", (unsigned)c.len,
                           (unsigned)c.off, seed);
            if (crc32_be(seed, p, c.len) != crc32_be_bits(seed, p, c.len))
                xtest_fail(t, __FILE__, __LINE__, "be %u bytes at +%u from %08x", (unsigned)c.len,
                           (unsigned)c.off, seed);
        }
    // The in-line word form and the jffs2 record sizes through it.
    const u32 *w = (const u32 *)buf;
    XT_EXPECT_EQ(t, crc32_le_words_n<2>(0, w), crc32_le_bits(0, buf, 8));
    XT_EXPECT_EQ(t, crc32_le_words_n<8>(0, w), crc32_le_bits(0, buf, 32));
    XT_EXPECT_EQ(t, crc32_le_words_n<15>(~0u, w), crc32_le_bits(~0u, buf, 60));
    // A byte with its top bit set in each place of a word.
    static const unsigned char high[] = {0x80, 0,    0, 0, 0, 0x80, 0, 0,
                                         0,    0, 0x80, 0, 0, 0,    0, 0x80};
    static unsigned char hb[sizeof(high)] __aligned(4);
    memcpy(hb, high, sizeof(hb));
    XT_EXPECT_EQ(t, crc32_le(0, hb, sizeof(hb)), crc32_le_bits(0, hb, sizeof(hb)));
    XT_EXPECT_EQ(t, crc32_be(0, hb, sizeof(hb)), crc32_be_bits(0, hb, sizeof(hb)));
}

static void checksum_t10dif_bitrev(xtest *t) {
    XT_EXPECT_EQ(t, crc_t10dif(check_text, 9), 0xd0db);
    XT_EXPECT_EQ(t, crc_t10dif(check_text, 0), 0);

    static const struct {
        u32 x, rev32;
        u16 rev16;
    } cases[] = {
        { 0x00000001, 0x80000000, 0x8000 }, { 0x80000000, 0x00000001, 0x0000 },
        { 0x12345678, 0x1e6a2c48, 0x1e6a }, { 0xffff0000, 0x0000ffff, 0x0000 },
        { 0x0000f00f, 0xf00f0000, 0xf00f }, { 0, 0, 0 },
    };
    for (const auto &c : cases) {
        XT_EXPECT_EQ(t, bitrev32(c.x), c.rev32);
        XT_EXPECT_EQ(t, bitrev16((u16)c.x), c.rev16);
    }
    XT_EXPECT_EQ(t, bitrev8(0x01), 0x80);
    XT_EXPECT_EQ(t, bitrev8(0xc4), 0x23);
}

// Standard MD5 of a message short enough for one block: the words are
// loaded little-endian, the bit length goes little-endian at the end.
static void md5_one_block(const char *msg, u32 hash[4]) {
    u8 block[64] = {};
    size_t len = strlen(msg);
    memcpy(block, msg, len);
    block[len] = 0x80;
    block[56] = (u8)(len * 8);
    u32 in[16];
    for (int i = 0; i < 16; i++)
        in[i] = block[4 * i] | block[4 * i + 1] << 8 | block[4 * i + 2] << 16 |
                (u32)block[4 * i + 3] << 24;
    hash[0] = 0x67452301;
    hash[1] = 0xefcdab89;
    hash[2] = 0x98badcfe;
    hash[3] = 0x10325476;
    md5_transform(hash, in);
}

static void hash_md5(xtest *t) {
    static const struct {
        const char *msg;
        u32 digest[4]; // d41d8cd9..., 90015098... read as little-endian words
    } cases[] = {
        { "", { 0xd98c1dd4, 0x04b2008f, 0x980980e9, 0x7e42f8ec } },
        { "abc", { 0x98500190, 0xb04fd23c, 0x7d3f96d6, 0x727fe128 } },
    };
    for (const auto &c : cases) {
        u32 h[4];
        md5_one_block(c.msg, h);
        for (int i = 0; i < 4; i++)
            if (h[i] != c.digest[i])
                xtest_fail(t, __FILE__, __LINE__, "md5(\"%s\") word %d: %08x", c.msg, i, h[i]);
    }
}

static void hash_sha1(xtest *t) {
    u32 digest[SHA_DIGEST_WORDS], W[SHA_WORKSPACE_WORDS];

    char block[64] = { 'a', 'b', 'c', (char)0x80 };
    block[63] = 24;
    sha1_state_init(digest);
    XT_EXPECT_EQ(t, digest[4], 0xc3d2e1f0u);
    sha_transform(digest, block, W);
    static const u32 abc[5] = { 0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c, 0x9cd0d89d };
    XT_EXPECT_EQ(t, memcmp(digest, abc, sizeof(abc)), 0);
    XT_EXPECT_EQ(t, W[0], 0x61626380u);
    XT_EXPECT_EQ(t, W[15], 24u);
    // The workspace holds the whole expansion.
    XT_EXPECT_EQ(t, W[16], 0xc2c4c700u);
    XT_EXPECT_EQ(t, W[79], 0x822e0879u);

    // Two blocks: the 448-bit message fills the first after padding starts.
    static const char msg[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    char b1[64] = {}, b2[64] = {};
    memcpy(b1, msg, 56);
    b1[56] = (char)0x80;
    b2[62] = 0x01; // 448 bits
    b2[63] = (char)0xc0;
    sha1_state_init(digest);
    sha_transform(digest, b1, W);
    sha_transform(digest, b2, W);
    static const u32 two[5] = { 0x84983e44, 0x1c3bd26e, 0xbaae4aa1, 0xf95129e5, 0xe54670f1 };
    XT_EXPECT_EQ(t, memcmp(digest, two, sizeof(two)), 0);

    // The same two blocks with the digest right after the workspace, and
    // nothing past the digest touched.
    struct {
        u32 W[SHA_WORKSPACE_WORDS], digest[SHA_DIGEST_WORDS], guard;
    } after;
    after.guard = 0x5a5a5a5au;
    sha1_state_init(after.digest);
    sha_transform_after(after.W, b1);
    XT_EXPECT_EQ(t, after.W[0], 0x61626364u);
    sha_transform_after(after.W, b2);
    XT_EXPECT_EQ(t, memcmp(after.digest, two, sizeof(two)), 0);
    XT_EXPECT_EQ(t, after.W[15], 0x1c0u);
    XT_EXPECT_EQ(t, after.guard, 0x5a5a5a5au);

    // The block need not be word aligned.
    static char unaligned[65];
    memcpy(unaligned + 1, block, 64);
    sha1_state_init(digest);
    sha_transform(digest, unaligned + 1, W);
    XT_EXPECT_EQ(t, memcmp(digest, abc, sizeof(abc)), 0);
}

static void hash_half_md4(xtest *t) {
    static const struct {
        u32 in[8];
        u32 out[4];
    } cases[] = {
        { {}, { 0x82f2dd89, 0x5b0aa4be, 0x93460cd8, 0x654990b0 } },
        { { 0x01234567, 0x89abcdef, 0xdeadbeef, 0x00000001, 0xfedcba98, 0x76543210, 0x12345678,
            0x80000000 },
          { 0xda5520f0, 0x5a6fe35b, 0x30b31fe7, 0xb97e2500 } },
    };
    for (const auto &c : cases) {
        u32 buf[4] = { 0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476 };
        u32 ret = half_md4_transform(buf, c.in);
        XT_EXPECT_EQ(t, ret, c.out[1]);
        XT_EXPECT_EQ(t, memcmp(buf, c.out, sizeof(buf)), 0);
    }
}

static void random32_generator(xtest *t) {
    rnd_state s = { 0x12345678, 0x9abcdef0, 0x0fedcba9 };
    XT_EXPECT_EQ(t, prandom32(&s), 0x79e46c15u);
    XT_EXPECT_EQ(t, prandom32(&s), 0xe50aa6b0u);
    XT_EXPECT_EQ(t, prandom32(&s), 0x9d2589c9u);
    XT_EXPECT_EQ(t, s.s1, 0x1f6e08fdu);
    XT_EXPECT_EQ(t, s.s2, 0xcdef7827u);
    XT_EXPECT_EQ(t, s.s3, 0x4fa4f913u);

    // The shared state steps the same way.
    rnd_state saved = random32_state;
    random32_state = { 0x12345678, 0x9abcdef0, 0x0fedcba9 };
    XT_EXPECT_EQ(t, random32(), 0x79e46c15u);
    XT_EXPECT_EQ(t, random32(), 0xe50aa6b0u);

    random32_state.s1 = 0x5555aaaa;
    srandom32(0x5555aaaa);
    XT_EXPECT_EQ(t, random32_state.s1, 1u);
    srandom32(0x0f0f0000);
    XT_EXPECT_EQ(t, random32_state.s1, 0x0f0f0001u);
    random32_state = saved;
}

XTEST_SUITE(crc_hash, XTEST_CASE(checksum_crc32), XTEST_CASE(checksum_crc32_alignment),
            XTEST_CASE(checksum_crc32_words), XTEST_CASE(checksum_crc32_slices),
            XTEST_CASE(checksum_t10dif_bitrev), XTEST_CASE(hash_md5), XTEST_CASE(hash_sha1),
            XTEST_CASE(hash_half_md4), XTEST_CASE(random32_generator));
