// Memory and string primitives and the character classes: boundaries,
// overlap, truncation and the bytes around each result.
#include <xumel/ctype.h>
#include <xumel/kernel.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

// Compares the memory, string and character class functions with known results and with simple
// reference loops. The writing tests first fill the target with this byte, run one function and
// then look for the byte before and after the result, so a write outside the range shows up. The
// expected values sit in tables where many inputs share the same steps. Most checks also cover an
// empty input or a limit that falls exactly on the end of the data.
static const u8 GUARD = 0x5a;

// An empty range counts as matching, which the callers need when the result starts at offset 0.
static bool all_bytes(const u8 *p, size_t n, u8 v) {
    for (size_t i = 0; i < n; i++) {
        if (p[i] != v)
            return false;
    }
    return true;
}

// Every offset in a cache line and every length up to a few lines, so that
// the heads, the unrolled rounds, the whole-line zeroing (a zero fill from
// four lines on) and each tail run, with source and destination alike
// aligned and not, and the bytes around each result untouched.
static void string_memcpy_memset(xtest *t) {
    // Offset and length together stay within 168, which leaves at least eight guard bytes behind
    // the target and room for a source offset of up to 7.
    const size_t room = 176;
    for (size_t off = 0; off < 32; off++) {
        // The second source offset is odd where off is even and the other way round, for example 7
        // for 0 and 4 for 3, so source and target are never aligned alike in that round.
        const size_t soffs[] = { off, 7 - off % 8 };
        for (size_t soff : soffs) {
            for (size_t len = 0; len + off <= room - 8; len++) {
                // The arrays start on a 32-byte boundary, so that off is the true position in a
                // line.
                alignas(32) u8 src[room], dst[room];
                for (size_t i = 0; i < sizeof(src); i++)
                    src[i] = (u8)(i * 7 + 1);
                memset(dst, GUARD, sizeof(dst));
                XT_ASSERT(t, memcpy(dst + off, src + soff, len) == dst + off);
                XT_EXPECT(t, all_bytes(dst, off, GUARD));
                XT_EXPECT(t, !memcmp(dst + off, src + soff, len));
                XT_EXPECT(t, all_bytes(dst + off + len, sizeof(dst) - off - len, GUARD));

                // Only the low byte of the fill value counts, so 0x1c3 must store 0xc3. Zero has
                // its own entry because it can take the whole-line path.
                const int fills[] = { 0x1c3, 0 };
                for (int c : fills) {
                    memset(dst, GUARD, sizeof(dst));
                    XT_ASSERT(t, memset(dst + off, c, len) == dst + off);
                    XT_EXPECT(t, all_bytes(dst, off, GUARD));
                    XT_EXPECT(t, all_bytes(dst + off, len, (u8)c));
                    XT_EXPECT(t, all_bytes(dst + off + len, sizeof(dst) - off - len, GUARD));
                }
            }
        }
    }
}

// Long copies: a whole page, the 1024-byte and 256-byte rounds, the
// 64-byte ones after them and every smaller step of the tail, with both
// ends word-aligned or aligned alike.
static void string_memcpy_long(xtest *t) {
    // Lengths sit on and beside the round sizes: 1344 is 1024 + 256 + 64, one round of each with
    // no tail, while 831 is 3 * 256 + 63 and leaves the longest tail below 64.
    static const size_t lens[] = { 255,  256,  257,  319,  320,  511,  512,  831,
                                   1023, 1024, 1025, 1344, 3071, 4095, 4096, 4097 };
    static const size_t offs[] = { 0, 3, 4, 29 };
    // Static, as two buffers of more than a page each are too much for a kernel stack.
    alignas(32) static u8 src[4096 + 64], dst[4096 + 64];
    for (size_t i = 0; i < sizeof(src); i++)
        src[i] = (u8)(i * 13 + 5);
    for (size_t off : offs) {
        for (size_t len : lens) {
            // Keeps at least eight guard bytes after the result.
            if (off + len > sizeof(dst) - 8)
                continue;
            memset(dst, GUARD, sizeof(dst));
            XT_ASSERT(t, memcpy(dst + off, src + off, len) == dst + off);
            XT_EXPECT(t, all_bytes(dst, off, GUARD));
            XT_EXPECT(t, !memcmp(dst + off, src + off, len));
            XT_EXPECT(t, all_bytes(dst + off + len, sizeof(dst) - off - len, GUARD));
        }
    }
}

// Overlapping moves in both directions, against a byte-wise reference.
static void string_memmove_overlap(xtest *t) {
    for (int shift = -9; shift <= 9; shift++) {
        for (size_t len = 0; len < 20; len++) {
            u8 area[48], want[48];
            for (size_t i = 0; i < sizeof(area); i++)
                area[i] = want[i] = (u8)(i + 1);
            // With shifts of -9 to 9 the target starts between 3 and 21 and ends by 40, so it
            // stays inside the 48 bytes.
            size_t src = 12, dst = 12 + shift;
            u8 tmp[48];
            // The reference goes through a separate buffer, so overlap can't affect it.
            for (size_t i = 0; i < len; i++)
                tmp[i] = want[src + i];
            for (size_t i = 0; i < len; i++)
                want[dst + i] = tmp[i];
            XT_ASSERT(t, memmove(area + dst, area + src, len) == area + dst);
            // The whole area is compared, which also covers the bytes that the move must leave
            // alone.
            XT_EXPECT(t, !memcmp(area, want, sizeof(area)));
        }
    }
}

static void string_memory_search(xtest *t) {
    // The arrays differ at 0x80 against 0x7f: compared as signed bytes, the order would come out
    // reversed.
    static const u8 a[] = { 1, 2, 3, 0x80, 5 };
    static const u8 b[] = { 1, 2, 3, 0x7f, 5 };
    XT_EXPECT(t, memcmp(a, b, 5) > 0);
    XT_EXPECT(t, memcmp(b, a, 5) < 0);
    XT_EXPECT_EQ(t, memcmp(a, b, 3), 0);
    XT_EXPECT_EQ(t, memcmp(a, b, 0), 0);

    XT_EXPECT(t, memchr(a, 0x80, 5) == a + 3);
    // The value searched for is cut to a byte, so 0x180 finds 0x80.
    XT_EXPECT(t, memchr(a, 0x180, 5) == a + 3);
    // The 5 sits at index 4, just outside the four bytes searched.
    XT_EXPECT(t, memchr(a, 5, 4) == nullptr);
    u8 c[5] = { 1, 2, 3, 4, 5 };
    XT_EXPECT(t, memscan(c, 3, 5) == c + 2);
    // On a miss memscan returns the end of the range, where memchr returns null.
    XT_EXPECT(t, memscan(c, 9, 5) == c + 5);
    XT_EXPECT(t, memscan(c, 1, 0) == c);
}

static void string_lengths_compare(xtest *t) {
    XT_EXPECT_EQ(t, strlen(""), 0u);
    XT_EXPECT_EQ(t, strlen("abc"), 3u);
    XT_EXPECT_EQ(t, strnlen("abc", 2), 2u);
    XT_EXPECT_EQ(t, strnlen("abc", 10), 3u);
    XT_EXPECT_EQ(t, strnlen("abc", 0), 0u);

    // n bounds only the two counted comparisons: "abc" and "abd" differ in full but are equal over
    // two characters.
    static const struct {
        const char *a, *b;
        size_t n;
        int cmp, ncmp, casecmp, ncasecmp;
    } cases[] = {
        { "abc", "abc", 3, 0, 0, 0, 0 },
        { "abc", "abd", 2, -1, 0, -1, 0 },
        { "abc", "ab", 2, 1, 0, 1, 0 },
        { "", "a", 1, -1, -1, -1, -1 },
        { "ABC", "abc", 3, -1, -1, 0, 0 },
        { "Hello", "hELP", 3, -1, -1, -1, 0 },
        // Bytes above 0x7f compare as unsigned.
        { "\x80", "a", 1, 1, 1, 1, 1 },
        { "abc", "xyz", 0, -1, 0, -1, 0 },
    };
    // The comparisons promise a sign and no particular value, so results are reduced to -1, 0 or 1
    // first.
    auto sgn = [](int v) { return v < 0 ? -1 : v > 0; };
    for (auto &c : cases) {
        XT_EXPECT_EQ(t, sgn(strcmp(c.a, c.b)), c.cmp);
        // Swapping the arguments must turn the sign round.
        XT_EXPECT_EQ(t, sgn(strcmp(c.b, c.a)), -c.cmp);
        XT_EXPECT_EQ(t, sgn(strncmp(c.a, c.b, c.n)), c.ncmp);
        XT_EXPECT_EQ(t, sgn(strcasecmp(c.a, c.b)), c.casecmp);
        XT_EXPECT_EQ(t, sgn(strncasecmp(c.a, c.b, c.n)), c.ncasecmp);
        XT_EXPECT_EQ(t, sgn(strnicmp(c.a, c.b, c.n)), c.ncasecmp);
    }
}

static void string_copy_concat(xtest *t) {
    char buf[16];
    memset(buf, GUARD, sizeof(buf));
    XT_EXPECT(t, strcpy(buf, "abc") == buf);
    XT_EXPECT_STREQ(t, buf, "abc");
    // The terminator is at index 3, so index 4 is the first byte that strcpy must not touch.
    XT_EXPECT_EQ(t, (u8)buf[4], GUARD);

    // strncpy pads to n with zero bytes and leaves a long copy unterminated.
    memset(buf, GUARD, sizeof(buf));
    strncpy(buf, "ab", 6);
    XT_EXPECT(t, !memcmp(buf, "ab\0\0\0\0", 6));
    XT_EXPECT_EQ(t, (u8)buf[6], GUARD);
    memset(buf, GUARD, sizeof(buf));
    strncpy(buf, "abcdef", 4);
    XT_EXPECT(t, !memcmp(buf, "abcd", 4));
    XT_EXPECT_EQ(t, (u8)buf[4], GUARD);

    memset(buf, GUARD, sizeof(buf));
    strcpy(buf, "ab");
    XT_EXPECT(t, strcat(buf, "cd") == buf);
    XT_EXPECT_STREQ(t, buf, "abcd");
    // The limit counts characters taken from the source, not the size of the buffer: two are added
    // and the terminator goes to index 6, which leaves index 7 untouched.
    XT_EXPECT(t, strncat(buf, "efgh", 2) == buf);
    XT_EXPECT_STREQ(t, buf, "abcdef");
    XT_EXPECT_EQ(t, (u8)buf[7], GUARD);
    strncat(buf, "", 3);
    XT_EXPECT_STREQ(t, buf, "abcdef");
}

// The bounded copies return the length they wanted, stay within size and
// always terminate.
static void string_strlcpy_strlcat(xtest *t) {
    static const struct {
        const char *src;
        size_t size;
        const char *stored;
    } copies[] = {
        { "hello", 16, "hello" },
        { "hello", 6, "hello" },
        { "hello", 5, "hell" },
        { "hello", 1, "" },
        { "", 4, "" },
    };
    for (auto &c : copies) {
        char buf[16];
        memset(buf, GUARD, sizeof(buf));
        // A result not below size tells the caller that the copy was cut: "hello" returns 5, which
        // fits in size 6 but is cut to "hell" in size 5.
        XT_EXPECT_EQ(t, strlcpy(buf, c.src, c.size), strlen(c.src));
        XT_EXPECT_STREQ(t, buf, c.stored);
        XT_EXPECT(t, all_bytes((u8 *)buf + c.size, sizeof(buf) - c.size, GUARD));
    }
    char buf[16];
    memset(buf, GUARD, sizeof(buf));
    // With size 0 there is no room even for a terminator, so nothing may be written, yet the
    // wanted length is still returned.
    XT_EXPECT_EQ(t, strlcpy(buf, "hello", 0), 5u);
    XT_EXPECT(t, all_bytes((u8 *)buf, sizeof(buf), GUARD));

    // ret is the length of both strings together, whatever fits: "ab" and "cdef" in size 5 store
    // "abcd" and return 6.
    static const struct {
        const char *dst, *src;
        size_t size;
        size_t ret;
        const char *stored;
    } cats[] = {
        { "ab", "cd", 16, 4, "abcd" },
        { "ab", "cd", 5, 4, "abcd" },
        { "ab", "cdef", 5, 6, "abcd" },
        { "ab", "cd", 3, 4, "ab" },
        { "", "xyz", 2, 3, "x" },
    };
    for (auto &c : cats) {
        memset(buf, GUARD, sizeof(buf));
        strcpy(buf, c.dst);
        XT_EXPECT_EQ(t, strlcat(buf, c.src, c.size), c.ret);
        XT_EXPECT_STREQ(t, buf, c.stored);
        XT_EXPECT(t, all_bytes((u8 *)buf + c.size, sizeof(buf) - c.size, GUARD));
    }
    // A destination with no terminator within size is left as it is.
    memset(buf, 'x', 4);
    buf[4] = GUARD;
    // The scan for the end stops at size, so the result is 4 + 2 = 6, the size plus the length of
    // the source.
    XT_EXPECT_EQ(t, strlcat(buf, "ab", 4), 6u);
    XT_EXPECT(t, !memcmp(buf, "xxxx", 4));
    XT_EXPECT_EQ(t, (u8)buf[4], GUARD);
}

static void string_search(xtest *t) {
    const char *s = "a/b/c";
    XT_EXPECT(t, strchr(s, '/') == s + 1);
    // The terminator belongs to the string for this search and is found at index 5.
    XT_EXPECT(t, strchr(s, '\0') == s + 5);
    XT_EXPECT(t, strchr(s, 'x') == nullptr);
    XT_EXPECT(t, strrchr(s, '/') == s + 3);
    XT_EXPECT(t, strrchr(s, 'a') == s);
    XT_EXPECT(t, strrchr(s, '\0') == s + 5);
    XT_EXPECT(t, strrchr(s, 'x') == nullptr);
    // The count covers the characters looked at: three reach the 'b' at index 2, two do not.
    XT_EXPECT(t, strnchr(s, 3, 'b') == s + 2);
    XT_EXPECT(t, strnchr(s, 2, 'b') == nullptr);
    // A count larger than the string must still stop at the terminator.
    XT_EXPECT(t, strnchr(s, 100, 'x') == nullptr);

    const char *h = "abcabd";
    // The first attempt matches "ab" and fails on the third character, so the search has to start
    // again inside the text.
    XT_EXPECT(t, strstr(h, "abd") == h + 3);
    XT_EXPECT(t, strstr(h, "abc") == h);
    XT_EXPECT(t, strstr(h, "") == h);
    XT_EXPECT(t, strstr(h, "abdx") == nullptr);
    XT_EXPECT(t, strstr("ab", "abc") == nullptr);
    XT_EXPECT(t, strstr("", "a") == nullptr);

    XT_EXPECT_EQ(t, strspn("  \tab", " \t"), 3u);
    XT_EXPECT_EQ(t, strspn("ab", ""), 0u);
    XT_EXPECT_EQ(t, strcspn("ab,c", ",;"), 2u);
    XT_EXPECT_EQ(t, strcspn("abc", ",;"), 3u);
    // The earliest match in the text counts, not the order of the set: 'c' at index 2 comes before
    // 'd' at 5.
    XT_EXPECT(t, strpbrk(h, "dc") == h + 2);
    XT_EXPECT(t, strpbrk(h, "xyz") == nullptr);
}

static void string_strsep(xtest *t) {
    // A writable array is needed, since strsep puts a terminator over each delimiter it finds.
    char text[] = "a,b,,c;d";
    char *p = text;
    // The two commas in a row give an empty token instead of being skipped as one.
    static const char *const want[] = { "a", "b", "", "c", "d" };
    for (const char *w : want) {
        char *tok = strsep(&p, ",;");
        XT_ASSERT(t, tok);
        XT_EXPECT_STREQ(t, tok, w);
    }
    // After the last token p becomes null, and a further call has to accept that and return null.
    XT_EXPECT(t, p == nullptr);
    XT_EXPECT(t, strsep(&p, ",") == nullptr);

    char empty[] = "";
    p = empty;
    // An empty string still yields one empty token before the end is reported.
    XT_EXPECT(t, strsep(&p, ",") == empty);
    XT_EXPECT(t, p == nullptr);
}

static void string_trim(xtest *t) {
    static const struct {
        const char *in, *out;
    } cases[] = {
        { "  ab c \t\n", "ab c" },
        { "abc", "abc" },
        { "   ", "" },
        { "", "" },
        { "\v\fx\r", "x" },
    };
    for (auto &c : cases) {
        // Trimming cuts the tail in place, so each call works on a fresh copy of the literal.
        char buf[16];
        strlcpy(buf, c.in, sizeof(buf));
        XT_EXPECT_STREQ(t, strim(buf), c.out);
        strlcpy(buf, c.in, sizeof(buf));
        XT_EXPECT_STREQ(t, strstrip(buf), c.out);
    }
    const char *s = " \t x ";
    XT_EXPECT(t, skip_spaces(s) == s + 3);
    XT_EXPECT(t, skip_spaces("") != nullptr);
}

static void string_ctype_classes(xtest *t) {
    int digits = 0, spaces = 0, upper = 0, lower = 0, xdigits = 0, print = 0;
    for (int c = 0; c < 128; c++) {
        // Adding up the results counts members only if the tests return exactly 0 or 1, so this
        // checks that as well.
        digits += isdigit(c);
        spaces += isspace(c);
        upper += isupper(c);
        lower += islower(c);
        xdigits += isxdigit(c);
        print += isprint(c);
        XT_EXPECT_EQ(t, isalnum(c), isalpha(c) || isdigit(c));
        XT_EXPECT_EQ(t, isgraph(c), isprint(c) && c != ' ');
        XT_EXPECT_EQ(t, iscntrl(c), c < 0x20 || c == 0x7f);
        XT_EXPECT_EQ(t, ispunct(c), isgraph(c) && !isalnum(c));
    }
    XT_EXPECT_EQ(t, digits, 10);
    XT_EXPECT_EQ(t, spaces, 6);
    XT_EXPECT_EQ(t, upper, 26);
    XT_EXPECT_EQ(t, lower, 26);
    // Ten digits and six letters in each case make 22.
    XT_EXPECT_EQ(t, xdigits, 22);
    // The printable range runs from the space, 0x20, to 0x7e, which is 95 characters.
    XT_EXPECT_EQ(t, print, 95);
    for (const char *s = " \t\n\v\f\r"; *s; s++)
        XT_EXPECT(t, isspace(*s));
    XT_EXPECT_EQ(t, tolower('Q'), 'q');
    XT_EXPECT_EQ(t, toupper('q'), 'Q');
    XT_EXPECT_EQ(t, toupper('1'), '1');

    // The upper half classifies Latin-1.
    XT_EXPECT(t, isupper(0xc0) && isupper(0xde) && !isalpha(0xd7));
    // 0xd7 and 0xf7 are the multiplication and division signs, which sit in the middle of the
    // letter ranges and must be left out.
    XT_EXPECT(t, islower(0xe9) && islower(0xdf) && !isalpha(0xf7));
    XT_EXPECT(t, isspace(0xa0) && iscntrl(0x85) && ispunct(0xa9));
    XT_EXPECT(t, !isascii(0xe9));
    XT_EXPECT_EQ(t, toupper(0xe9), 0xc9);
    XT_EXPECT_EQ(t, tolower(0xc9), 0xe9);
    // Neither 0xdf nor 0xff has a capital in Latin-1, so they must come back unchanged instead of
    // being moved by the usual 0x20.
    XT_EXPECT_EQ(t, toupper(0xdf), 0xdf);
    XT_EXPECT_EQ(t, toupper(0xff), 0xff);
    // Where char is signed this argument arrives as a negative number, so the class lookup has to
    // reduce it to a byte first.
    XT_EXPECT_EQ(t, isalpha((char)0xe9), true);
}

XTEST_SUITE(string,
            XTEST_CASE(string_memcpy_memset),
            XTEST_CASE(string_memcpy_long),
            XTEST_CASE(string_memmove_overlap),
            XTEST_CASE(string_memory_search),
            XTEST_CASE(string_lengths_compare),
            XTEST_CASE(string_copy_concat),
            XTEST_CASE(string_strlcpy_strlcat),
            XTEST_CASE(string_search),
            XTEST_CASE(string_strsep),
            XTEST_CASE(string_trim),
            XTEST_CASE(string_ctype_classes));
