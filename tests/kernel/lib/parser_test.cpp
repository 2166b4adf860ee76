// Option words against pattern tables, and the conversion of what they capture.
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/parser.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

// Checks two stages of option parsing: a whole word is matched against a pattern table, which
// yields a token and the text ranges it captured, and such ranges are then converted to numbers or
// copied out. The token values and the table below drive the first stage. The later cases build
// their ranges by hand through span, so they exercise conversion and copying apart from the
// matcher.
enum { Opt_uid, Opt_mode, Opt_size, Opt_name, Opt_tag, Opt_ratio, Opt_geom, Opt_four, Opt_ro,
       Opt_err };

// The entry with the null pattern ends the table and supplies the token for a word that no pattern
// fits, so it has to stay last.
static const match_table_t tokens = {
    { Opt_uid, "uid=%d" },
    { Opt_mode, "mode=%o" },
    { Opt_size, "size=%x" },
    { Opt_name, "name=%s" },
    { Opt_tag, "tag=%3s" },
    { Opt_ratio, "ratio=%u%%" },
    { Opt_geom, "geom=%u:%u:%u" },
    { Opt_four, "four=%u:%u:%u:%u" },
    { Opt_ro, "ro" },
    { Opt_err, nullptr },
};

static void parser_match_token(xtest *t) {
    static const struct {
        const char *word;
        int token;
        // Unused slots are null, which ends the comparison loop below early.
        const char *args[3];
    } cases[] = {
        { "uid=1000", Opt_uid, { "1000" } },
        { "uid=-5", Opt_uid, { "-5" } },
        { "uid=0x1f", Opt_uid, { "0x1f" } },
        { "uid=", Opt_err, {} },
        { "uid=-", Opt_err, {} },       // a sign alone is no number
        { "uid=10x", Opt_err, {} },     // the number must end the word
        { "uid", Opt_err, {} },
        { "mode=0755", Opt_mode, { "0755" } },
        { "mode=8", Opt_err, {} },
        { "size=0x1F", Opt_size, { "0x1F" } },
        { "size=0x", Opt_err, {} },     // a prefix without a digit is no number
        { "size=0X", Opt_err, {} },
        { "name=foo bar", Opt_name, { "foo bar" } },
        { "name=", Opt_err, {} },
        { "tag=abc", Opt_tag, { "abc" } },
        { "tag=ab", Opt_tag, { "ab" } },
        { "tag=abcd", Opt_err, {} },    // the fourth character is left unmatched
        { "ratio=50%", Opt_ratio, { "50" } },
        { "ratio=50", Opt_err, {} },
        { "geom=1:22:333", Opt_geom, { "1", "22", "333" } },
        { "geom=1:22", Opt_err, {} },
        { "four=1:2:3:4", Opt_err, {} }, // a fourth argument
        { "ro", Opt_ro, {} },
        { "rox", Opt_err, {} },
        { "", Opt_err, {} },
    };
    for (const auto &c : cases) {
        char word[32];
        // The captured ranges point into this copy, so it has to stay alive and unchanged until
        // the arguments have been compared.
        strlcpy(word, c.word, sizeof(word));
        substring_t args[MAX_OPT_ARGS];
        int token = match_token(word, tokens, args);
        if (token != c.token) {
            xtest_fail(t, __FILE__, __LINE__, "\"%s\": token %d, want %d", c.word, token, c.token);
            continue;
        }
        for (int i = 0; i < MAX_OPT_ARGS && c.args[i]; i++) {
            char got[32];
            match_strlcpy(got, &args[i], sizeof(got));
            XT_EXPECT_STREQ(t, got, c.args[i]);
        }
    }
}

// Arguments lie inside a larger text, not terminated of their own.
static substring_t span(char *text, int len) { return { text, text + len }; }

// match_int takes the base from the prefix, so 010 gives 8, and accepts the range of a signed int.
// match_octal and match_hex accept values up to 32 bits: ffffffff succeeds and is stored as -1. On
// -ERANGE the low 32 bits are still stored: 2147483648 is 0x80000000, which reads as INT_MIN, and
// 4294967296 leaves 0.
static void parser_match_numbers(xtest *t) {
    static const struct {
        int (*fn)(substring_t *, int *);
        const char *text;
        int len;
        int ret, value;
    } cases[] = {
        { match_int, "1000,x", 4, 0, 1000 },
        { match_int, "-5", 2, 0, -5 },
        { match_int, "0x10", 4, 0, 16 },
        { match_int, "010", 3, 0, 8 },
        { match_int, "12ab", 4, 0, 12 },
        { match_int, "2147483647", 10, 0, INT_MAX },
        { match_int, "-2147483648", 11, 0, INT_MIN },
        { match_int, "abc", 3, -EINVAL, 0 },
        { match_int, "-", 1, -EINVAL, 0 },
        { match_int, "", 0, -EINVAL, 0 },
        // Too large for an int: out of range, not wrapped to a small id.
        { match_int, "2147483648", 10, -ERANGE, INT_MIN },
        { match_int, "4294967296", 10, -ERANGE, 0 },
        { match_int, "99999999999999999999", 20, -ERANGE, 0x630fffff },
        { match_octal, "755", 3, 0, 0755 },
        { match_octal, "37777777777", 11, 0, -1 },
        { match_octal, "40000000000", 11, -ERANGE, 0 },
        { match_octal, "8", 1, -EINVAL, 0 },
        { match_hex, "ff", 2, 0, 255 },
        { match_hex, "0x1f", 4, 0, 31 },
        { match_hex, "ffffffff", 8, 0, -1 },
        { match_hex, "100000000", 9, -ERANGE, 0 },
        { match_hex, "g", 1, -EINVAL, 0 },
        { match_hex, "0x", 2, -EINVAL, 0 },
        { match_hex, "0X", 2, -EINVAL, 0 },
        { match_hex, "-0x", 3, -EINVAL, 0 },
    };
    for (const auto &c : cases) {
        char text[32];
        strlcpy(text, c.text, sizeof(text));
        substring_t s = span(text, c.len);
        // No row expects 0x1234, so a function that fails without storing a value is caught too.
        int v = 0x1234;
        int ret = c.fn(&s, &v);
        // The value is stored whatever the result.
        if (ret != c.ret || v != c.value)
            xtest_fail(t, __FILE__, __LINE__, "\"%.*s\": %d %d, want %d %d", c.len, c.text, ret, v,
                       c.ret, c.value);
    }
}

static void parser_copies(xtest *t) {
    char text[] = "hello, world";
    substring_t s = span(text, 5);
    char buf[8];
    memset(buf, 'x', sizeof(buf));
    XT_EXPECT_EQ(t, match_strlcpy(buf, &s, sizeof(buf)), (size_t)5);
    XT_EXPECT_STREQ(t, buf, "hello");
    // The result is the length of the range, not of the copy: with room for 3, "he" and a NUL are
    // written and 5 still comes back, which is how a caller can detect the cut.
    XT_EXPECT_EQ(t, match_strlcpy(buf, &s, 3), (size_t)5);
    XT_EXPECT_STREQ(t, buf, "he");
    // buf starts with 'h' at this point, so another byte is planted to show that size 0 writes
    // nothing, not even a NUL.
    buf[0] = 'x';
    XT_EXPECT_EQ(t, match_strlcpy(buf, &s, 0), (size_t)5);
    XT_EXPECT_EQ(t, buf[0], 'x');

    char *dup = match_strdup(&s);
    XT_ASSERT(t, dup);
    XT_EXPECT_STREQ(t, dup, "hello");
    kfree(dup);
    substring_t empty = span(text, 0);
    // An empty range still yields an allocated string holding just the NUL, which has to be freed
    // like the other one.
    dup = match_strdup(&empty);
    XT_ASSERT(t, dup);
    XT_EXPECT_STREQ(t, dup, "");
    kfree(dup);
}

XTEST_SUITE(parser,
            XTEST_CASE(parser_match_token),
            XTEST_CASE(parser_match_numbers),
            XTEST_CASE(parser_copies));
