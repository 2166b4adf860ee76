// The character-set registry, the built-in sets and the UTF-8/16/32 conversions.
#include <tests/kernel/framework/xtest.h>
#include <xumel/errno.h>
#include <xumel/nls.h>
#include <xumel/string.h>

// Checks the conversions by their results and error returns: single UTF-8 sequences in both
// directions, whole UTF-16 strings in both directions, then the tables of the built-in sets. Only
// the last case holds anything beyond its locals: the sets it gets from load_nls, which it hands
// back with unload_nls.
static void nls_utf8_decode_cases(xtest *t) {
    static const struct {
        u8 bytes[4];
        int len;
        // Bytes consumed, or -1 for a refused sequence, in which case value is not compared. For
        // C3 A9 it is 2, and the value is (0x03 << 6) | 0x29 = 0xE9.
        int used;
        u32 value;
    } cases[] = {
        {{0x41}, 1, 1, 0x41},
        {{0xC3, 0xA9}, 2, 2, 0xE9},
        {{0xF0, 0x9F, 0x98, 0x80}, 4, 4, 0x1F600},
        {{0xC0, 0x80}, 2, -1, 0},            // over-long 0
        {{0xED, 0xA0, 0x80}, 3, -1, 0},      // a surrogate
        {{0xF4, 0x90, 0x80, 0x80}, 4, -1, 0}, // above 0x10FFFF
        {{0xC3}, 1, -1, 0},                  // cut short
        {{0xC3, 0x41}, 2, -1, 0},            // no continuation byte
    };
    for (auto &c : cases) {
        u32 v = 0;
        XT_EXPECT_EQ(t, utf8_to_utf32(c.bytes, c.len, &v), c.used);
        if (c.used > 0)
            XT_EXPECT_EQ(t, v, c.value);
    }
    u8 out[4];
    XT_EXPECT_EQ(t, utf32_to_utf8(0xD800, out, 4), -1);
    XT_EXPECT_EQ(t, utf32_to_utf8(0x110000, out, 4), -1);
    XT_EXPECT_EQ(t, utf32_to_utf8(0xE9, nullptr, 4), 0);
    XT_EXPECT_EQ(t, utf32_to_utf8(0xE9, out, 1), -1);
    XT_EXPECT_EQ(t, utf32_to_utf8(0x20AC, out, 4), 3);
    XT_EXPECT(t, out[0] == 0xE2 && out[1] == 0x82 && out[2] == 0xAC);
}

static void nls_utf16_cases(xtest *t) {
    u8 out[8];
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, four bytes in UTF-8.
    const u16 pair[] = {0xD83D, 0xDE00};
    XT_EXPECT_EQ(t, utf16s_to_utf8s(pair, 2, UTF16_HOST_ENDIAN, out, 8), 4);
    XT_EXPECT(t, !memcmp(out, "\xF0\x9F\x98\x80", 4));
    // A character that does not fit whole is left out, not cut.
    XT_EXPECT_EQ(t, utf16s_to_utf8s(pair, 2, UTF16_HOST_ENDIAN, out, 3), 0);
    const u16 lone[] = {0xDE00};
    XT_EXPECT_EQ(t, utf16s_to_utf8s(lone, 1, UTF16_HOST_ENDIAN, out, 8), 0);
    // The expected bytes assume a big-endian host, where little-endian units are swapped: 0x4100
    // becomes 0x41 and 0xE900 becomes 0xE9, giving 1 + 2 bytes.
    const u16 le[] = {0x4100, 0xE900};
    XT_EXPECT_EQ(t, utf16s_to_utf8s(le, 2, UTF16_LITTLE_ENDIAN, out, 8), 3);
    XT_EXPECT(t, !memcmp(out, "A\xC3\xA9", 3));
    u16 units[4];
    // The literal is split so that the "a" is not read as a further digit of the \x80 escape.
    XT_EXPECT_EQ(t, utf8s_to_utf16s((const u8 *)"\xF0\x9F\x98\x80" "a", 5, units), 3);
    XT_EXPECT(t, units[0] == 0xD83D && units[1] == 0xDE00 && units[2] == 'a');
    XT_EXPECT_EQ(t, utf8s_to_utf16s((const u8 *)"\xC0\x80", 2, units), -EINVAL);
}

static void nls_builtin_sets(xtest *t) {
    nls_codepage *ascii = load_nls("ascii"), *latin1 = load_nls("iso8859-1"),
                 *cp437 = load_nls("cp437");
    XT_ASSERT(t, ascii && latin1 && cp437);
    XT_EXPECT(t, load_nls("koi8-r") == nullptr);
    XT_EXPECT(t, load_nls_default() == latin1);
    u8 e9 = 0xE9, out;
    u16 u;
    XT_EXPECT_EQ(t, ascii->cp_to_unicode(&e9, 1, &u), -EINVAL);
    XT_EXPECT_EQ(t, ascii->cp_from_unicode(0xE9, &out, 1), -EINVAL);
    XT_EXPECT_EQ(t, latin1->cp_to_unicode(&e9, 1, &u), 1);
    XT_EXPECT_EQ(t, u, 0xE9);
    XT_EXPECT_EQ(t, nls_toupper(latin1, 0xE9), 0xC9);
    // A zero in the case table means no counterpart in the set: the capital of 0xFF is U+0178,
    // outside latin1.
    XT_EXPECT_EQ(t, latin1->cp_upper[0xFF], 0);
    XT_EXPECT_EQ(t, latin1->cp_from_unicode(0x20AC, &out, 1), -EINVAL);
    // Lack of room has its own error, apart from the -EINVAL of a character the set lacks.
    XT_EXPECT_EQ(t, latin1->cp_from_unicode(0x41, &out, 0), -ENAMETOOLONG);
    XT_EXPECT_EQ(t, cp437->cp_from_unicode(0xE9, &out, 1), 1);
    XT_EXPECT_EQ(t, out, 0x82);
    XT_EXPECT_EQ(t, cp437->cp_from_unicode(0x2592, &out, 1), 1);
    XT_EXPECT_EQ(t, out, 0xB1);
    XT_EXPECT_EQ(t, nls_toupper(cp437, 0x82), 0x90);
    XT_EXPECT_EQ(t, nls_tolower(cp437, 0x9A), 0x81);
    XT_EXPECT_EQ(t, cp437->cp_upper[0x83], 0);
    XT_EXPECT_EQ(t, register_nls(cp437), -EBUSY);
    unload_nls(ascii);
    unload_nls(latin1);
    unload_nls(cp437);
}

XTEST_SUITE(nls, XTEST_CASE(nls_utf8_decode_cases), XTEST_CASE(nls_utf16_cases),
            XTEST_CASE(nls_builtin_sets));
