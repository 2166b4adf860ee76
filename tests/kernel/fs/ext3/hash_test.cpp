// Directory name hashes against the values debugfs's dx_hash gives for the
// same names: the three hashes, bytes taken signed and unsigned, names of
// one and of several rounds, with and without a seed.
#include <fs/ext3/ext3_internal.h>
#include <tests/kernel/framework/xtest.h>
#include <xumel/kernel.h>
#include <xumel/string.h>

struct hash_case {
    int version;
    const char *name;
    bool seeded;
    u32 hash, minor;
};

static const char long_name[] = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGH";
static const char high_name[] = "\xe9t\xe9\xff\x80" "abcdefghijklmnopq";

static const hash_case hash_cases[] = {
    {0, "abc", false, 0x75afd992, 0},
    {0, long_name, false, 0xac36d6e0, 0},
    {0, high_name, false, 0x8435cb7e, 0},
    {1, "abc", false, 0xd196a868, 0xc420eb28},
    {1, long_name, false, 0xbb144a76, 0x630d8be9},
    {1, high_name, false, 0xed8c1858, 0xe8d39cef},
    {2, "abc", false, 0xb1435ec4, 0x3f7eaa0e},
    {2, long_name, false, 0x8ada2f52, 0xdb4c1bb9},
    {2, high_name, false, 0x4d50a7f0, 0x1ce8f70e},
    {3, high_name, false, 0x93b2ce64, 0},
    {4, long_name, false, 0xbb144a76, 0x630d8be9},
    {4, high_name, false, 0xe1551994, 0x398eaede},
    {5, high_name, false, 0x6d34d482, 0x0f95b44e},
    {1, "abc", true, 0xb4687992, 0x89765b8b},
    {1, long_name, true, 0x88a96084, 0x32e391e5},
};

// The seed 0b7e1d4c-2a3f-4e5d-8c6b-9a0f1e2d3c4b as the superblock keeps it.
static u32 seed_words[4] = {0x4c1d7e0b, 0x5d4e3f2a, 0x0f9a6b8c, 0x4b3c2d1e};

static void hash_known_answers(xtest *t) {
    for (const hash_case &c : hash_cases) {
        dir_hash_request h = {};
        h.hash_version = c.version;
        h.seed = c.seeded ? seed_words : nullptr;
        XT_EXPECT_EQ(t, ext3_name_hash(c.name, (int)strlen(c.name), &h), 0);
        if (h.hash != c.hash || h.minor_hash != c.minor)
            xtest_fail(t, __FILE__, __LINE__, "version %d, \"%s\": %#x/%#x, want %#x/%#x", c.version, c.name, h.hash, h.minor_hash, c.hash,
                    c.minor);
    }
}

// Half-MD4 names of up to 32 bytes at a word-aligned address are packed a
// word at a time: each length's last word, the longest such name and high
// bytes in the first and the last word, signed and unsigned, give what the
// same name one byte off alignment gives, which is packed a byte at a time;
// the names debugfs's dx_hash knows give its values.
struct aligned_case {
    const char *name;
    u32 hash, minor; // debugfs's, signed and unseeded; 0 none known
};
static const aligned_case aligned_cases[] = {
    {"a", 0xd5fa7d7a, 0xacb48187},
    {"abcd", 0xad7557a8, 0xb1da437c},
    {"f00042", 0xb47239f0, 0xd6e88bb7},
    {"abcdefg", 0x86cdf23e, 0xfe537134},
    {"ab", 0, 0},
    {"abc", 0, 0},
    {"abcde", 0, 0},
    {"abcdefgh", 0, 0},
    {"abc\xe9", 0, 0},
    {"abcdefghijklmnopqrstuvwxyz012345", 0x19643b1a, 0xdde3a0bf},
    {"abcdefghijklmnopqrstuvwxyz0123456", 0, 0},
    {"abcde\xe9", 0, 0},
    {"\xe9t\xe9\xff\x80", 0, 0},
    {"abcdefghijklmnopqrstuvwxyz01234\x80", 0, 0},
};

static void hash_aligned_names(xtest *t) {
    static char at[2][40] __attribute__((aligned(4)));
    for (const aligned_case &c : aligned_cases) {
        int len = (int)strlen(c.name);
        for (int version = DX_HASH_HALF_MD4; version <= DX_HASH_HALF_MD4_UNSIGNED; version += 3) {
            for (int seeded = 0; seeded < 2; seeded++) {
                dir_hash_request h[2] = {};
                for (int k = 0; k < 2; k++) {
                    memcpy(at[k] + k, c.name, (size_t)len + 1);
                    h[k].hash_version = version;
                    h[k].seed = seeded ? seed_words : nullptr;
                    XT_EXPECT_EQ(t, ext3_name_hash(at[k] + k, len, &h[k]), 0);
                }
                if (h[0].hash != h[1].hash || h[0].minor_hash != h[1].minor_hash)
                    xtest_fail(t, __FILE__, __LINE__, "version %d, %d bytes: aligned %#x/%#x, unaligned %#x/%#x",
                               version, len, h[0].hash, h[0].minor_hash, h[1].hash, h[1].minor_hash);
                if (c.hash && version == DX_HASH_HALF_MD4 && !seeded &&
                    (h[0].hash != c.hash || h[0].minor_hash != c.minor))
                    xtest_fail(t, __FILE__, __LINE__, "%d bytes: %#x/%#x, want %#x/%#x", len, h[0].hash,
                               h[0].minor_hash, c.hash, c.minor);
            }
        }
    }
}

// An unknown version answers -1 with hash 0; an all-zero seed is no seed;
// the end position's hash is never handed out.
static void hash_edges(xtest *t) {
    dir_hash_request h = {};
    h.hash_version = 6;
    h.hash = 5;
    XT_EXPECT_EQ(t, ext3_name_hash("abc", 3, &h), -1);
    XT_EXPECT_EQ(t, h.hash, 0u);
    u32 zero[4] = {};
    dir_hash_request a = {}, b = {};
    a.hash_version = b.hash_version = 1;
    b.seed = zero;
    ext3_name_hash("abc", 3, &a);
    ext3_name_hash("abc", 3, &b);
    XT_EXPECT_EQ(t, a.hash, b.hash);
    // Every hash is even.
    char name[8];
    bool odd = false;
    for (int i = 0; i < 2000; i++) {
        snprintf(name, sizeof(name), "%d", i);
        dir_hash_request r = {};
        r.hash_version = i % 3;
        ext3_name_hash(name, (int)strlen(name), &r);
        odd |= (r.hash & 1) || r.hash == 0xFFFFFFFE;
    }
    XT_EXPECT(t, !odd);
}

XTEST_SUITE(ext3_hash, XTEST_CASE(hash_known_answers), XTEST_CASE(hash_aligned_names), XTEST_CASE(hash_edges));
