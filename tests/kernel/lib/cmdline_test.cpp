// Tests of number and option parsing: the integer parsers with base
// detection and their strict forms, memparse, integer lists, sscanf and the
// splitting of commands into words.
#include <xumel/cmdline.h>
#include <xumel/errno.h>
#include <xumel/gfp.h>
#include <xumel/kernel.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

// Feeds short strings to the number, option-list, sscanf and word-splitting parsers and checks
// both the result and, where the parser reports it, the place where it stopped. Many tests walk a
// table and report a mismatch through xtest_fail with the input text, so a failing row identifies
// itself; single calls use the XT_EXPECT macros. Outputs are often preset to a value the call
// should not produce, which tells a stored result from an untouched one. The expected numbers rely
// on a 32-bit long and a 64-bit long long. The tests share no variables, so each can be changed
// alone.
static void cmdline_strtoul_bases(xtest *t) {
    static const struct {
        const char *text;
        unsigned int base;
        unsigned long long want;
        // With base 0 a "0x" counts as a prefix only when a hex digit follows: "0xg" parses just
        // the "0" and ends at 1. With base 16 given, the prefix is skipped regardless, so the same
        // text ends at 2. "089" turns octal on its leading 0 and stops at the 8, which is no octal
        // digit. Leading blanks are not skipped: " 1" ends at 0.
        int end; // offset where parsing stopped
    } cases[] = {
        { "0x1f", 0, 31, 4 },   { "0X1F", 0, 31, 4 },  { "017", 0, 15, 3 },
        { "0x", 0, 0, 1 },      { "0xg", 0, 0, 1 },    { "19", 0, 19, 2 },
        { "0", 0, 0, 1 },       { "089", 0, 0, 1 },    { "", 0, 0, 0 },
        { "0xg", 16, 0, 2 },    { "ff", 16, 255, 2 },  { "0x7fz", 16, 127, 4 },
        { "12ab", 10, 12, 2 },  { "777", 8, 511, 3 },  { "102", 2, 2, 2 },
        { " 1", 10, 0, 0 },     { "1z", 36, 1, 1 },
        { "0xffffffffff", 0, 0xffffffffffull, 12 },
    };
    for (const auto &c : cases) {
        char *end;
        unsigned long long v = simple_strtoull(c.text, &end, c.base);
        if (v != c.want || end - c.text != c.end)
            xtest_fail(t, __FILE__, __LINE__, "\"%s\" base %u: %llu end %d, want %llu end %d",
                       c.text, c.base, v, (int)(end - c.text), c.want, c.end);
    }
    // The text holds 40 one bits; the result keeps the low 32. The end pointer may be null.
    XT_EXPECT_EQ(t, simple_strtoul("0xffffffffff", nullptr, 0), 0xfffffffful);
}

// The minus sign comes before base detection, so "-0x10" is still read as hex and gives -16.
static void cmdline_strtol_signs(xtest *t) {
    char *end;
    XT_EXPECT_EQ(t, simple_strtol("-12x", &end, 0), -12l);
    XT_EXPECT_EQ(t, *end, 'x');
    XT_EXPECT_EQ(t, simple_strtol("-0x10", nullptr, 0), -16l);
    XT_EXPECT_EQ(t, simple_strtol("42", nullptr, 10), 42l);
    // The magnitude is 2^32, whose low 32 bits are zero: negating in a 32-bit long would give 0
    // here.
    XT_EXPECT_EQ(t, simple_strtoll("-0x100000000", nullptr, 0), -0x100000000ll);
    XT_EXPECT_EQ(t, simple_strtoll("9", nullptr, 10), 9ll);
}

// A sign without digits is no number: the end stays at the start.
static void cmdline_strtol_no_digits(xtest *t) {
    // "--5" allows for one sign only, and "- 5" shows that no blank is skipped between sign and
    // digits.
    static const char *const texts[] = { "-", "-x", "--5", "- 5", "" };
    for (const char *text : texts) {
        char *end = nullptr;
        XT_EXPECT_EQ(t, simple_strtol(text, &end, 0), 0l);
        XT_EXPECT(t, end == text);
        // Cleared again so that the pointer left by simple_strtol cannot satisfy the check on
        // simple_strtoll.
        end = nullptr;
        XT_EXPECT_EQ(t, simple_strtoll(text, &end, 10), 0ll);
        XT_EXPECT(t, end == text);
    }
    // The simple forms do not detect overflow: the value wraps.
    XT_EXPECT_EQ(t, simple_strtoul("4294967297", nullptr, 10), 1ul);
    // Both texts are one above a power of two, 2^32 + 1 and 2^64 + 1, so what remains after
    // wrapping is 1.
    XT_EXPECT_EQ(t, simple_strtoull("18446744073709551617", nullptr, 10), 1ull);
}

// The number is read with base detection, then at most one suffix letter scales it by a power of
// 1024: "0x10k" is 16 << 10 = 16384. The end lies past the suffix, so "2KB" stops at the B. A lone
// "K" is consumed too and gives 0. "8G" is 2^33 and needs the 64-bit result.
static void cmdline_memparse_suffixes(xtest *t) {
    static const struct {
        const char *text;
        unsigned long long want;
        int end;
    } cases[] = {
        { "64K", 65536, 3 },       { "64k", 65536, 3 },         { "1g", 1ull << 30, 2 },
        { "3M", 3ull << 20, 2 },   { "12x", 12, 2 },            { "100000", 100000, 6 },
        { "0x10k", 16384, 5 },     { "8G", 8ull << 30, 2 },     { "K", 0, 1 },
        { "2KB", 2048, 2 },
    };
    for (const auto &c : cases) {
        char *end;
        unsigned long long v = memparse(c.text, &end);
        if (v != c.want || end - c.text != c.end)
            xtest_fail(t, __FILE__, __LINE__, "\"%s\": %llu end %d, want %llu end %d", c.text, v,
                       (int)(end - c.text), c.want, c.end);
    }
    XT_EXPECT_EQ(t, memparse("2K", nullptr), 2048ull);
}

// The strict forms take the whole text or reject it; a single final newline is the one extra
// allowed. Malformed text gives -EINVAL and a well-formed number that does not fit gives -ERANGE.
// Bad syntax wins over size: the twenty nines followed by "x" give -EINVAL.
static void cmdline_strict(xtest *t) {
    static const struct {
        const char *text;
        unsigned int base;
        int ret;
        unsigned long long value;
    } ucases[] = {
        { "42", 10, 0, 42 },
        { "42\n", 10, 0, 42 },
        { "42 ", 10, -EINVAL, 0 },
        { "42\n\n", 10, -EINVAL, 0 },
        { "42x", 10, -EINVAL, 0 },
        { " 42", 10, -EINVAL, 0 },
        { "", 10, -EINVAL, 0 },
        { "\n", 10, -EINVAL, 0 },
        { "-1", 10, -EINVAL, 0 },
        { "0x1f", 0, 0, 31 },
        { "0x1f", 16, 0, 31 },
        // A prefix with no digit after it is no number.
        { "0x", 16, -EINVAL, 0 },
        { "0X\n", 16, -EINVAL, 0 },
        { "0x", 0, -EINVAL, 0 },
        { "1F", 16, 0, 31 },
        { "017", 0, 0, 15 },
        { "019", 0, -EINVAL, 0 },
        { "4294967295", 10, 0, 4294967295ull },
        { "0xffffffff", 0, 0, 4294967295ull },
        // Too large for the result: out of range, nothing stored.
        { "4294967296", 10, -ERANGE, 0 },
        { "0x100000000\n", 0, -ERANGE, 0 },
        { "99999999999999999999", 10, -ERANGE, 0 },
        { "99999999999999999999x", 10, -EINVAL, 0 },
    };
    for (const auto &c : ucases) {
        // No row expects 123, so a failing row passes only if the call itself writes the 0.
        unsigned long v = 123;
        int ret = strict_strtoul(c.text, c.base, &v);
        if (ret != c.ret || v != c.value)
            xtest_fail(t, __FILE__, __LINE__, "strict_strtoul(\"%s\", %u): %d %lu, want %d %llu",
                       c.text, c.base, ret, v, c.ret, c.value);
    }

    // The negative range reaches one further than the positive: 2147483648 is accepted only with a
    // minus. 4294967295 would fit 32 bits unsigned but must not turn into -1.
    static const struct {
        const char *text;
        int ret;
        long value;
    } lcases[] = {
        { "-42", 0, -42 },
        { "-42\n", 0, -42 },
        { "2147483647", 0, LONG_MAX },
        { "-2147483648", 0, LONG_MIN },
        { "2147483648", -ERANGE, 0 },
        { "-2147483649", -ERANGE, 0 },
        { "4294967295", -ERANGE, 0 },
        { "-", -EINVAL, 0 },
        { "--1", -EINVAL, 0 },
        { "-\n", -EINVAL, 0 },
        { "+1", -EINVAL, 0 },
    };
    for (const auto &c : lcases) {
        long v = 123;
        int ret = strict_strtol(c.text, 0, &v);
        if (ret != c.ret || v != c.value)
            xtest_fail(t, __FILE__, __LINE__, "strict_strtol(\"%s\"): %d %ld, want %d %ld",
                       c.text, ret, v, c.ret, c.value);
    }

    unsigned long long ull = 1;
    XT_EXPECT_EQ(t, strict_strtoull("18446744073709551615", 10, &ull), 0);
    XT_EXPECT_EQ(t, ull, ULLONG_MAX);
    XT_EXPECT_EQ(t, strict_strtoull("0xffffffffffffffff\n", 0, &ull), 0);
    XT_EXPECT_EQ(t, ull, ULLONG_MAX);
    XT_EXPECT_EQ(t, strict_strtoull("18446744073709551616", 10, &ull), -ERANGE);
    // The variable still held ULLONG_MAX from the call before, so the zero was written by the
    // failing call.
    XT_EXPECT_EQ(t, ull, 0ull);
    XT_EXPECT_EQ(t, strict_strtoull("", 10, &ull), -EINVAL);

    // The same limits at 64 bits: LLONG_MIN and LLONG_MAX pass, and one step beyond either gives
    // -ERANGE.
    long long ll = 1;
    XT_EXPECT_EQ(t, strict_strtoll("-9223372036854775808", 10, &ll), 0);
    XT_EXPECT_EQ(t, ll, LLONG_MIN);
    XT_EXPECT_EQ(t, strict_strtoll("9223372036854775807", 10, &ll), 0);
    XT_EXPECT_EQ(t, ll, LLONG_MAX);
    XT_EXPECT_EQ(t, strict_strtoll("9223372036854775808", 10, &ll), -ERANGE);
    XT_EXPECT_EQ(t, ll, 0ll);
    XT_EXPECT_EQ(t, strict_strtoll("-9223372036854775809", 10, &ll), -ERANGE);
    XT_EXPECT_EQ(t, strict_strtoll("-0x10", 0, &ll), 0);
    XT_EXPECT_EQ(t, ll, -16ll);
    // The prefix rule holds after a sign as well. The -16 from the previous call is replaced by 0.
    XT_EXPECT_EQ(t, strict_strtoll("-0X", 16, &ll), -EINVAL);
    XT_EXPECT_EQ(t, ll, 0ll);
    long l = 1;
    XT_EXPECT_EQ(t, strict_strtol("-0x", 16, &l), -EINVAL);
    XT_EXPECT_EQ(t, l, 0l);
    XT_EXPECT_EQ(t, strict_strtoull("0x", 16, &ull), -EINVAL);
}

// The return value tells what followed the number: 0 for no number, 1 for a number alone, 2 for a
// number and a comma, 3 for a number and a hyphen. The comma is consumed, so "42,7" leaves the
// cursor at 3, on the 7; the hyphen is not, so "3-5" leaves it at 1 and the caller can see the
// range.
static void cmdline_get_option(xtest *t) {
    static const struct {
        const char *text;
        int ret, value;
        int rest; // offset of the cursor afterwards
    } cases[] = {
        { "42", 1, 42, 2 },      { "42,7", 2, 42, 3 },   { "3-5", 3, 3, 1 },
        { "-3,1", 2, -3, 3 },    { "0x10 x", 1, 16, 4 }, { "", 0, -1, 0 },
        { "x", 0, -1, 0 },       { ",1", 0, -1, 0 },     { "-", 0, -1, 0 },
    };
    for (const auto &c : cases) {
        char *cur = (char *)c.text;
        int v = -1;
        int ret = get_option(&cur, &v);
        // The value is stored whenever a parse was tried; compare it only for numbers.
        if (ret != c.ret || (ret && v != c.value) || cur - c.text != c.rest)
            xtest_fail(t, __FILE__, __LINE__, "\"%s\": %d %d rest %d, want %d %d rest %d", c.text,
                       ret, v, (int)(cur - c.text), c.ret, c.value, c.rest);
    }
    // A cursor that is itself null reads as no option.
    char *none = nullptr;
    int v;
    XT_EXPECT_EQ(t, get_option(&none, &v), 0);
}

// Element 0 receives the count and the values follow, so an array of n holds at most n - 1 of
// them. "1-100" into 4 stores 1, 2, 3 and stops at offset 2, on the range's upper bound. "5-3,1"
// also stops at 2 with nothing stored, and the 1 after the comma is never reached. With n = 1
// there is room for the count only, and no text is consumed.
static void cmdline_get_options(xtest *t) {
    static const struct {
        const char *text;
        int n;
        int count;
        int values[8];
        int rest;
    } cases[] = {
        { "1,3-5,9", 10, 5, { 1, 3, 4, 5, 9 }, 7 },
        { "7", 10, 1, { 7 }, 1 },
        { "", 10, 0, {}, 0 },
        { "1,x", 10, 1, { 1 }, 2 },
        { "4-4", 10, 1, { 4 }, 3 },
        { "0-2,-1", 10, 4, { 0, 1, 2, -1 }, 6 },
        { "0x10,010", 10, 2, { 16, 8 }, 8 },
        { "5-3,1", 10, 0, {}, 2 },            // a range ending below its start
        { "1,2,3", 3, 2, { 1, 2 }, 4 },       // the array is full
        { "1-100", 4, 3, { 1, 2, 3 }, 2 },    // a range is cut at the array's end
        { "1,2", 1, 0, {}, 0 },
    };
    for (const auto &c : cases) {
        // Larger than the largest n in the table, 10, so every row leaves elements past its end
        // that must keep the fill pattern.
        int ints[12];
        for (int &i : ints)
            i = 0x5a5a;
        const char *rest = get_options(c.text, c.n, ints);
        bool ok = ints[0] == c.count && rest - c.text == c.rest;
        for (int i = 0; i < c.count && ok; i++)
            ok = ints[i + 1] == c.values[i];
        // Nothing is written at or past element n.
        for (int i = c.n; i < 12 && ok; i++)
            ok = ints[i] == 0x5a5a;
        if (!ok)
            xtest_fail(t, __FILE__, __LINE__, "\"%s\" into %d: count %d rest %d (%d %d %d %d)",
                       c.text, c.n, ints[0], (int)(rest - c.text), ints[1], ints[2], ints[3],
                       ints[4]);
    }
}

// The return value counts stored conversions; %n, %% and a suppressed %*s add nothing to it.
static void cmdline_sscanf(xtest *t) {
    int a = -1, b = -1, n = -1;
    XT_EXPECT_EQ(t, sscanf("12 34", "%d %d", &a, &b), 2);
    XT_EXPECT(t, a == 12 && b == 34);
    // Reset because the first call left 34 here; the next one runs out of input before the second
    // %d.
    b = -1;
    XT_EXPECT_EQ(t, sscanf("12", "%d %d", &a, &b), 1);
    XT_EXPECT_EQ(t, b, -1);
    XT_EXPECT_EQ(t, sscanf("  -7,0x1f", "%d,%i", &a, &b), 2);
    XT_EXPECT(t, a == -7 && b == 31);
    XT_EXPECT_EQ(t, sscanf("x5", "y%d", &a), 0);
    unsigned int u;
    // %u takes no minus sign, and in the next call 9 is no octal digit: both fail without a
    // conversion.
    XT_EXPECT_EQ(t, sscanf("-5", "%u", &u), 0);
    XT_EXPECT_EQ(t, sscanf("9", "%o", &u), 0);
    XT_EXPECT_EQ(t, sscanf("5%", "%d%%", &a), 1);
    // %*s consumes the word but takes no argument, so &b belongs to the last %d.
    XT_EXPECT_EQ(t, sscanf("1 skip 2", "%d %*s %d", &a, &b), 2);
    XT_EXPECT(t, a == 1 && b == 2);

    // %n stores the characters consumed, also right after the input ran out.
    XT_EXPECT_EQ(t, sscanf("12 ab", "%d %n", &a, &n), 1);
    // The blank in the format consumed the blank in the input: "12 " is 3 characters.
    XT_EXPECT_EQ(t, n, 3);
    n = -1;
    XT_EXPECT_EQ(t, sscanf("12", "%d%n", &a, &n), 1);
    XT_EXPECT_EQ(t, n, 2);

    unsigned int x, o;
    XT_EXPECT_EQ(t, sscanf("ff:17", "%x:%o", &x, &o), 2);
    XT_EXPECT(t, x == 255 && o == 15);
    XT_EXPECT_EQ(t, sscanf("0XAB", "%X", &x), 1);
    XT_EXPECT_EQ(t, x, 0xabu);

    // The qualifiers choose the width stored.
    struct {
        // The guard sits directly after the char, so a %hhd storing more than one byte would
        // overwrite it.
        signed char c;
        signed char guard;
        short h;
        long long ll;
        unsigned long long ull;
        size_t z;
    } v = { 0, 0x11, 0, 0, 0, 0 };
    XT_EXPECT_EQ(t, sscanf("300 70000 -9000000000 18446744073709551615 77", "%hhd %hd %lld %llu %zu",
                           &v.c, &v.h, &v.ll, &v.ull, &v.z),
                 5);
    // Narrow stores keep the low bits: 300 - 256 = 44 here, and 70000 - 65536 = 4464 for the
    // short.
    XT_EXPECT_EQ(t, v.c, (signed char)44);
    XT_EXPECT_EQ(t, v.guard, (signed char)0x11);
    XT_EXPECT_EQ(t, v.h, (short)4464);
    XT_EXPECT_EQ(t, v.ll, -9000000000ll);
    XT_EXPECT_EQ(t, v.ull, ULLONG_MAX);
    XT_EXPECT_EQ(t, v.z, (size_t)77);

    // The final 'z' shows that %3c, unlike %3s, appends no terminator.
    char s1[8], s2[8], c3[4] = { 0, 0, 0, 'z' };
    XT_EXPECT_EQ(t, sscanf("hello   world", "%s %s", s1, s2), 2);
    XT_EXPECT_STREQ(t, s1, "hello");
    XT_EXPECT_STREQ(t, s2, "world");
    XT_EXPECT_EQ(t, sscanf("abcdef", "%3s%s", s1, s2), 2);
    XT_EXPECT_STREQ(t, s1, "abc");
    XT_EXPECT_STREQ(t, s2, "def");
    XT_EXPECT_EQ(t, sscanf("abcdef", "%3c", c3), 1);
    XT_EXPECT(t, c3[0] == 'a' && c3[2] == 'c' && c3[3] == 'z');
    XT_EXPECT_EQ(t, sscanf("ab", "%5c", c3), 1); // stops at the end of the input
    // Only two characters were available; c3[2] is still the 'c' of the call before.
    XT_EXPECT(t, c3[0] == 'a' && c3[1] == 'b' && c3[2] == 'c');
    XT_EXPECT_EQ(t, sscanf("", "%d", &a), 0);
}

// Where scanning stops early, a trailing %n is stored only after the input
// ran out, and only through its own argument: the char of a failed %hhd and
// its neighbours keep their bytes.
static void cmdline_sscanf_stops(xtest *t) {
    static const struct {
        const char *input, *format;
        int ret, n; // n: -1 when %n must stay unstored
    } cases[] = {
        { " x", "%hhd%n", 0, -1 },  // the conversion fails
        { " ", "%hhd%n", 0, -1 },   // the input runs out inside it
        { "-", "%hhd%n", 0, -1 },
        { "7 ", "%hhd %n", 1, 2 },  // the input ran out: %n follows
        { "7", "%hhd%n", 1, 1 },
    };
    for (const auto &c : cases) {
        // The bytes around c catch a store that is too wide or goes to the wrong argument. With no
        // conversion, c itself must keep 0x22 and n its -1.
        struct {
            signed char before;
            signed char c;
            signed char after[2];
            int n;
        } v = { 0x11, 0x22, { 0x33, 0x44 }, -1 };
        int ret = sscanf(c.input, c.format, &v.c, &v.n);
        bool kept = v.before == 0x11 && v.after[0] == 0x33 && v.after[1] == 0x44;
        if (ret != c.ret || v.n != c.n || !kept || (!c.ret && v.c != 0x22))
            xtest_fail(t, __FILE__, __LINE__,
                       "sscanf(\"%s\", \"%s\"): %d n %d c %#x neighbours %#x %#x %#x; want %d n %d",
                       c.input, c.format, ret, v.n, (u8)v.c, (u8)v.before, (u8)v.after[0],
                       (u8)v.after[1], c.ret, c.n);
    }
    int n = -1; // a literal mismatches
    XT_EXPECT_EQ(t, sscanf("ab", "ac%n", &n), 0);
    // The a matched before the mismatch, yet no position is stored.
    XT_EXPECT_EQ(t, n, -1);

    // A signed size converts like %d into the size-wide slot.
    size_t z = 1;
    // A second conversion after %zd shows that the argument list stays in step.
    int d = 1;
    XT_EXPECT_EQ(t, sscanf("-5 7", "%zd %d", &z, &d), 2);
    // size_t is unsigned, so the value is read back through a long to compare the sign.
    XT_EXPECT_EQ(t, (long)z, -5l);
    XT_EXPECT_EQ(t, d, 7);
    XT_EXPECT_EQ(t, sscanf("-0x10", "%zi", &z), 1);
    XT_EXPECT_EQ(t, (long)z, -16l);
}

// Blanks, tabs and newlines separate words, and runs of them or ones at either end produce no
// empty words. The vector ends with a null pointer, and each one obtained is handed to argv_free
// before the variable is reused.
static void cmdline_argv_split(xtest *t) {
    int argc = -1;
    char **argv = argv_split(GFP_KERNEL, "  /sbin/init\t-s  single \n", &argc);
    XT_ASSERT(t, argv);
    XT_EXPECT_EQ(t, argc, 3);
    XT_EXPECT_STREQ(t, argv[0], "/sbin/init");
    XT_EXPECT_STREQ(t, argv[1], "-s");
    XT_EXPECT_STREQ(t, argv[2], "single");
    XT_EXPECT(t, argv[3] == nullptr);
    argv_free(argv);

    // Text without words still yields a vector, holding just the null terminator, and it has to be
    // freed like the others.
    argv = argv_split(GFP_KERNEL, " \t ", &argc);
    XT_ASSERT(t, argv);
    XT_EXPECT_EQ(t, argc, 0);
    XT_EXPECT(t, argv[0] == nullptr);
    argv_free(argv);

    // The count pointer is optional; without it the null entry marks the end.
    argv = argv_split(GFP_KERNEL, "one", nullptr);
    XT_ASSERT(t, argv);
    XT_EXPECT_STREQ(t, argv[0], "one");
    XT_EXPECT(t, argv[1] == nullptr);
    argv_free(argv);
}

// The test functions are static and referenced nowhere else, so a new one has to be added to this
// list.
XTEST_SUITE(cmdline,
            XTEST_CASE(cmdline_strtoul_bases),
            XTEST_CASE(cmdline_strtol_signs),
            XTEST_CASE(cmdline_strtol_no_digits),
            XTEST_CASE(cmdline_memparse_suffixes),
            XTEST_CASE(cmdline_strict),
            XTEST_CASE(cmdline_get_option),
            XTEST_CASE(cmdline_get_options),
            XTEST_CASE(cmdline_sscanf),
            XTEST_CASE(cmdline_sscanf_stops),
            XTEST_CASE(cmdline_argv_split));
