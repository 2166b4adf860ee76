// User-memory access: copies of every size and alignment, the range checks
// against the task's address limit, and the exception-table entries of the
// routines. Suite "uaccess_fault" maps one page of user memory and checks
// what each routine returns and leaves behind when an access faults.
#include <asm/cache.h>
#include <asm/checksum.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/uaccess.h>
#include <arch/powerpc/lib/uaccess_internal.h>
#include <xumel/extable.h>
#include <xumel/kernel.h>
#include <xumel/sched.h>
#include <xumel/sections.h>
#include <xumel/string.h>
#include <xumel/vmalloc.h>
#include <tests/kernel/framework/xtest.h>


static const u8 GUARD = 0xa5;

// The task's address limit for the length of a scope.
struct addr_limit_guard {
    unsigned long saved;
    explicit addr_limit_guard(unsigned long limit) : saved(current->thread.addr_limit) {
        current->thread.addr_limit = limit;
    }
    ~addr_limit_guard() { current->thread.addr_limit = saved; }
};

static void fill_pattern(u8 *p, size_t n, u8 seed) {
    for (size_t i = 0; i < n; i++)
        p[i] = (u8)(seed + i * 13 + (i >> 8));
}

static bool all_bytes(const u8 *p, size_t n, u8 v) {
    for (size_t i = 0; i < n; i++) {
        if (p[i] != v)
            return false;
    }
    return true;
}

static u8 copy_src[4200] __aligned(32);
static u8 copy_dst[4200 + 64] __aligned(32);

// Every destination offset within a line, several source alignments and
// every length up to seven lines, then a few long copies: the head, line,
// word and byte loops all run, and the line zeroing never reaches past the
// destination.
static void uaccess_copy_sizes_alignments(xtest *t) {
    static const size_t dst_offs[] = { 0, 1, 2, 3, 4, 5, 13, 28, 31 };
    static const size_t long_lens[] = { 252, 255, 256, 508, 1000, 3620, 4092, 4096, 4100 };
    addr_limit_guard g(KERNEL_ADDR_LIMIT);
    fill_pattern(copy_src, sizeof(copy_src), 1);
    for (size_t doff : dst_offs) {
        for (size_t soff = 0; soff < 4; soff++) {
            // Every length to 260: each of the short copies' table entries.
            for (size_t n = 0; n < 260 + ARRAY_SIZE(long_lens); n++) {
                size_t len = n < 260 ? n : long_lens[n - 260];
                if (soff + len > sizeof(copy_src))
                    continue;
                memset(copy_dst, GUARD, sizeof(copy_dst));
                unsigned long left = __copy_tofrom_user(copy_dst + doff, copy_src + soff, len);
                bool ok = left == 0 && all_bytes(copy_dst, doff, GUARD) &&
                          !memcmp(copy_dst + doff, copy_src + soff, len) &&
                          all_bytes(copy_dst + doff + len, sizeof(copy_dst) - doff - len, GUARD);
                if (!ok) {
                    xtest_fail(t, __FILE__, __LINE__, "copy of %u bytes, src +%u, dst +%u: left %lu",
                               (unsigned)len, (unsigned)soff, (unsigned)doff, left);
                    return;
                }
            }
        }
    }
}

// The checked entry points between kernel buffers with the kernel limit.
static void uaccess_checked_copies(xtest *t) {
    addr_limit_guard g(KERNEL_ADDR_LIMIT);
    u8 a[70], b[70];
    fill_pattern(a, sizeof(a), 7);
    memset(b, 0, sizeof(b));
    XT_EXPECT_EQ(t, copy_to_user(b + 1, a, 67), 0ul);
    XT_EXPECT(t, !memcmp(b + 1, a, 67) && b[0] == 0 && b[68] == 0);
    memset(b, 0, sizeof(b));
    XT_EXPECT_EQ(t, copy_from_user(b, a + 3, 64), 0ul);
    XT_EXPECT(t, !memcmp(b, a + 3, 64) && b[64] == 0);
}

// access_ok against explicit limits: the last byte, ranges that cross the
// limit or wrap around the address space, and empty ranges.
static void uaccess_access_ok_ranges(xtest *t) {
    static const struct {
        unsigned long addr, size, limit;
        bool ok;
    } cases[] = {
        { 0, 0, USER_ADDR_LIMIT, true },
        { 0x10000000, 4096, USER_ADDR_LIMIT, true },
        { 0xbfffffff, 1, USER_ADDR_LIMIT, true },
        { 0xbfffff00, 0x100, USER_ADDR_LIMIT, true },
        { 0xbfffff00, 0x101, USER_ADDR_LIMIT, false }, // straddles the limit
        { 0xbfffffff, 2, USER_ADDR_LIMIT, false },
        { 0xc0000000, 0, USER_ADDR_LIMIT, false },     // empty, but above the limit
        { 0xc0000000, 1, USER_ADDR_LIMIT, false },
        { 0x10, 0xfffffff8, USER_ADDR_LIMIT, false },  // wraps to low addresses
        { 0xfffffff0, 0x10, KERNEL_ADDR_LIMIT, true },
        { 0xfffffff0, 0x11, KERNEL_ADDR_LIMIT, false }, // past the top
        { 1, 0xffffffff, KERNEL_ADDR_LIMIT, true },      // up to the last byte
        { 2, 0xffffffff, KERNEL_ADDR_LIMIT, false },
    };
    for (auto &c : cases) {
        addr_limit_guard g(c.limit);
        if (access_ok((const void *)c.addr, c.size) != c.ok)
            xtest_fail(t, __FILE__, __LINE__, "access_ok(0x%lx, 0x%lx) with limit 0x%lx: want %d",
                       c.addr, c.size, c.limit, c.ok);
    }
}

// With the user limit, kernel buffers are refused by every entry point
// before any byte moves; the reading ones hand back zeros.
static void uaccess_kernel_pointers_refused(xtest *t) {
    static u8 kbuf[64];
    static const char kstr[] = "kernel secret";
    u8 dst[64];
    fill_pattern(kbuf, sizeof(kbuf), 3);
    u8 before[64];
    memcpy(before, kbuf, sizeof(kbuf));
    addr_limit_guard g(USER_ADDR_LIMIT);

    XT_EXPECT_EQ(t, copy_to_user(kbuf, dst, sizeof(kbuf)), sizeof(kbuf));
    memset(dst, GUARD, sizeof(dst));
    XT_EXPECT_EQ(t, copy_from_user(dst, kbuf, 40), 40ul);
    XT_EXPECT(t, all_bytes(dst, 40, 0) && all_bytes(dst + 40, 24, GUARD));
    XT_EXPECT_EQ(t, clear_user(kbuf, 16), 16ul);

    u32 x = 0x1234;
    XT_EXPECT_EQ(t, get_user(x, (const u32 *)kbuf), -EFAULT);
    XT_EXPECT_EQ(t, x, 0u);
    XT_EXPECT_EQ(t, put_user(0xdeadbeefu, (u32 *)kbuf), -EFAULT);
    XT_EXPECT(t, !memcmp(before, kbuf, sizeof(kbuf)));

    char sdst[32];
    XT_EXPECT_EQ(t, strncpy_from_user(sdst, kstr, sizeof(sdst)), (long)-EFAULT);
    XT_EXPECT_EQ(t, strnlen_user(kstr, 32), 0ul);

    // A range that starts below the limit and ends above it.
    memset(dst, GUARD, sizeof(dst));
    XT_EXPECT_EQ(t, copy_from_user(dst, (const void *)0xbffffff0, 0x20), 0x20ul);
    XT_EXPECT(t, all_bytes(dst, 0x20, 0));
    XT_EXPECT_EQ(t, get_user(x, (const u32 *)0xbffffffe), -EFAULT);
}

// Every width, sign extension into a wider variable and truncation on store.
static void uaccess_get_put_widths(xtest *t) {
    addr_limit_guard g(KERNEL_ADDR_LIMIT);
    static u8 b8 = 0xfe;
    static s8 sb8 = -5;
    static u16 b16 = 0xbeef;
    static u32 b32 = 0xcafef00d;
    static u64 b64 = 0x0123456789abcdefull;
    static int *bptr = nullptr;
    int i = 0;
    u64 w = 0;
    XT_EXPECT_EQ(t, get_user(i, &b8), 0);
    XT_EXPECT_EQ(t, i, 0xfe);
    XT_EXPECT_EQ(t, get_user(i, &sb8), 0);
    XT_EXPECT_EQ(t, i, -5);
    XT_EXPECT_EQ(t, get_user(i, &b16), 0);
    XT_EXPECT_EQ(t, i, 0xbeef);
    XT_EXPECT_EQ(t, get_user(w, &b32), 0);
    XT_EXPECT_EQ(t, w, 0xcafef00dull);
    XT_EXPECT_EQ(t, get_user(w, &b64), 0);
    XT_EXPECT_EQ(t, w, 0x0123456789abcdefull);

    XT_EXPECT_EQ(t, put_user(0x1ab, &b8), 0);
    XT_EXPECT_EQ(t, b8, 0xab);
    XT_EXPECT_EQ(t, put_user(0x12345, &b16), 0);
    XT_EXPECT_EQ(t, b16, 0x2345);
    XT_EXPECT_EQ(t, __put_user(0x55aa55aau, &b32), 0);
    XT_EXPECT_EQ(t, b32, 0x55aa55aau);
    XT_EXPECT_EQ(t, put_user(0xfedcba9876543210ull, &b64), 0);
    XT_EXPECT_EQ(t, b64, 0xfedcba9876543210ull);

    int target = 7;
    XT_EXPECT_EQ(t, put_user(&target, &bptr), 0);
    int *got = nullptr;
    XT_EXPECT_EQ(t, __get_user(got, &bptr), 0);
    XT_EXPECT(t, got == &target);
}

// Every length up to a few cache lines at every offset within a line and
// then some: the head word, the words up to a line, the whole lines, the
// aligned words and the bytes, and nothing outside the range.
static void uaccess_clear_sizes(xtest *t) {
    addr_limit_guard g(KERNEL_ADDR_LIMIT);
    alignas(L1_CACHE_BYTES) u8 buf[208];
    for (size_t off = 0; off < L1_CACHE_BYTES + 4; off++) {
        for (size_t len = 0; len < 164; len++) {
            memset(buf, GUARD, sizeof(buf));
            unsigned long left = clear_user(buf + off, len);
            if (left || !all_bytes(buf, off, GUARD) || !all_bytes(buf + off, len, 0) ||
                !all_bytes(buf + off + len, sizeof(buf) - off - len, GUARD)) {
                xtest_fail(t, __FILE__, __LINE__, "clear of %u at +%u: left %lu", (unsigned)len,
                           (unsigned)off, left);
                return;
            }
        }
    }
}

static void uaccess_strncpy_from_user(xtest *t) {
    static const struct {
        const char *src;
        long count;
        long result;
        size_t copied; // bytes stored, the NUL included when it was reached
    } cases[] = {
        { "hello", 10, 5, 6 }, { "hello", 6, 5, 6 }, { "hello", 5, 5, 5 },
        { "hello", 3, 3, 3 },  { "hello", 0, 0, 0 }, { "", 4, 0, 1 },
    };
    addr_limit_guard g(KERNEL_ADDR_LIMIT);
    for (auto &c : cases) {
        char dst[16];
        memset(dst, GUARD, sizeof(dst));
        long r = strncpy_from_user(dst, c.src, c.count);
        if (r != c.result || memcmp(dst, c.src, c.copied) ||
            !all_bytes((const u8 *)dst + c.copied, sizeof(dst) - c.copied, GUARD))
            xtest_fail(t, __FILE__, __LINE__, "\"%s\" count %ld: got %ld", c.src, c.count, r);
    }
}

// Each start within a word, the destination at each offset of its own, the
// NUL at each place of the words after it, and the count ending past the
// NUL, at it, or before it: the bytes past the NUL or the count are never
// stored.
static void uaccess_strncpy_words(xtest *t) {
    addr_limit_guard g(KERNEL_ADDR_LIMIT);
    alignas(8) static char src[24];
    alignas(8) char dst[24];
    for (unsigned long off = 0; off < 4; off++) {
        for (unsigned long len = 0; len < 12; len++) {
            memset(src, 'a', sizeof(src));
            for (unsigned long i = 0; i < len; i++)
                src[off + i] = (char)('b' + i);
            src[off + len] = 0;
            const struct {
                long count, result;
                size_t copied;
            } runs[] = {
                { (long)len + 5, (long)len, len + 1 }, // the NUL reached
                { (long)len + 1, (long)len, len + 1 }, // the count ends at the NUL
                { (long)len, (long)len, len },         // the count ends before it
                { len ? (long)len - 1 : 0, len ? (long)len - 1 : 0, len ? len - 1 : 0 },
            };
            for (unsigned long doff = 0; doff < 4; doff++) {
                for (auto &r : runs) {
                    memset(dst, GUARD, sizeof(dst));
                    long got = strncpy_from_user(dst + doff, src + off, r.count);
                    if (got != r.result || !all_bytes((const u8 *)dst, doff, GUARD) ||
                        memcmp(dst + doff, src + off, r.copied) ||
                        !all_bytes((const u8 *)dst + doff + r.copied,
                                   sizeof(dst) - doff - r.copied, GUARD))
                        xtest_fail(t, __FILE__, __LINE__,
                                   "src +%lu dst +%lu len %lu count %ld: got %ld", off, doff,
                                   len, r.count, got);
                }
            }
        }
    }
}

// A string may not be read past the address limit: when its NUL (or the
// count) lies beyond the limit the copy is refused, not cut short.
static void uaccess_strncpy_stops_at_limit(xtest *t) {
    static const char str[] = "hello";
    unsigned long s = (unsigned long)str;
    char dst[16];
    {
        addr_limit_guard g(s + 4); // the NUL lies just past the limit
        XT_EXPECT_EQ(t, strncpy_from_user(dst, str, 10), (long)-EFAULT);
        XT_EXPECT_EQ(t, strncpy_from_user(dst, str, 5), 5l); // the count ends at the limit
        XT_EXPECT_EQ(t, strnlen_user(str, 10), 0ul);
        XT_EXPECT_EQ(t, strnlen_user(str, 4), 5ul);
    }
    {
        addr_limit_guard g(s + 5);
        memset(dst, GUARD, sizeof(dst));
        XT_EXPECT_EQ(t, strncpy_from_user(dst, str, 10), 5l);
        XT_EXPECT_STREQ(t, dst, "hello");
        XT_EXPECT_EQ(t, strnlen_user(str, 10), 6ul);
    }
}

static void uaccess_strnlen_user(xtest *t) {
    static const char str[] = "hello";
    unsigned long s = (unsigned long)str;
    static const struct {
        unsigned long n;
        long top; // from the string's start
        unsigned long result;
    } cases[] = {
        { 10, 0x10000, 6 }, { 3, 0x10000, 4 }, { 5, 0x10000, 6 }, { 6, 0x10000, 6 },
        { 0, 0x10000, 1 },  { 10, 5, 6 },      { 10, 4, 0 },      { 10, 0, 0 },
        { 1, 0, 2 },        { 10, -1, 0 }, // the string starts above top
        { ~0UL, 0x10000, 6 }, { ~0UL, 4, 0 }, // no count to bound the scan: top does
    };
    for (auto &c : cases) {
        unsigned long r = __strnlen_user(str, c.n, s + c.top);
        if (r != c.result)
            xtest_fail(t, __FILE__, __LINE__, "n %lu top +%ld: got %lu, want %lu", c.n, c.top,
                       r, c.result);
        // The entry for a nonzero count answers the same.
        if (c.n && (r = __strnlen_user_nz(str, c.n, s + c.top)) != c.result)
            xtest_fail(t, __FILE__, __LINE__, "nz: n %lu top +%ld: got %lu, want %lu", c.n,
                       c.top, r, c.result);
    }
    // The scan goes by words: each start within a word, with the NUL at
    // each place of the words after it, and the count or the top ending
    // before the NUL or at it.
    alignas(8) static char buf[24];
    for (unsigned long off = 0; off < 4; off++) {
        for (unsigned long len = 0; len < 12; len++) {
            memset(buf, 'a', sizeof(buf));
            buf[off + len] = 0;
            const char *p = buf + off;
            unsigned long a = (unsigned long)p;
            const struct {
                unsigned long n, top, result;
            } runs[] = {
                { len + 5, a + 0x10000, len + 1 }, // NUL found
                { len + 5, a + len, len + 1 },     // NUL at top
                { len, a + 0x10000, len + 1 },     // the count ends before the NUL
                { len ? len - 1 : 0, a + 0x10000, len ? len : 1 },
                { len + 5, a + len - 1, 0 },       // NUL past top
            };
            for (auto &r : runs) {
                unsigned long got = __strnlen_user(p, r.n, r.top);
                if (got != r.result)
                    xtest_fail(t, __FILE__, __LINE__, "+%lu len %lu n %lu top +%ld: got %lu, want %lu",
                               off, len, r.n, (long)(r.top - a), got, r.result);
                if (r.n && (got = __strnlen_user_nz(p, r.n, r.top)) != r.result)
                    xtest_fail(t, __FILE__, __LINE__, "nz: +%lu len %lu n %lu top +%ld: got %lu",
                               off, len, r.n, (long)(r.top - a), got);
            }
        }
    }
    addr_limit_guard g(KERNEL_ADDR_LIMIT);
    XT_EXPECT_EQ(t, strnlen_user(str, 10), 6ul);
    XT_EXPECT_EQ(t, strnlen_user(str, 3), 4ul);
}

// The string measured and copied below end when it fits in room: each
// start within a word, each length through the byte and the word copies
// (the last word overlapping), room at the length and one short of it, top
// at the NUL and one short of it.
static void uaccess_strcopy_below(xtest *t) {
    alignas(8) static char src[24];
    alignas(8) static char dst[40];
    const unsigned long at = 28; // end's offset in dst
    for (unsigned long off = 0; off < 4; off++) {
        for (unsigned long len = 0; len < 12; len++) {
            for (unsigned long i = 0; i < sizeof(src); i++)
                src[i] = (char)('a' + i);
            src[off + len] = 0;
            const char *p = src + off;
            unsigned long a = (unsigned long)p;
            const struct {
                unsigned long room, top, result;
                bool copied;
            } runs[] = {
                { len + 1, a + 0x10000, len + 1, true },
                { len + 20, a + len, len + 1, true }, // NUL at top
                { len, a + 0x10000, len + 1, false },  // no room: measured only
                { len + 1, a + len - 1, 0, false },   // NUL past top
                { len + 1, a - 1, 0, false },         // starts above top
            };
            for (auto &r : runs) {
                memset(dst, GUARD, sizeof(dst));
                unsigned long got = __strcopy_user_below(dst + at, p, r.room, r.top);
                const u8 *d = (const u8 *)dst;
                bool ok = got == r.result &&
                          (r.copied ? all_bytes(d, at - len - 1, GUARD) &&
                                          memcmp(dst + at - len - 1, p, len + 1) == 0 &&
                                          all_bytes(d + at, sizeof(dst) - at, GUARD)
                                    : all_bytes(d, sizeof(dst), GUARD));
                if (!ok)
                    xtest_fail(t, __FILE__, __LINE__, "+%lu len %lu room %lu top +%ld: got %lu",
                               off, len, r.room, (long)(r.top - a), got);
            }
        }
    }
    // No NUL within 131072 bytes: n + 1, as __strnlen_user answers.
    static char big[131080];
    memset(big, 'x', sizeof(big));
    big[sizeof(big) - 1] = 0;
    XT_EXPECT_EQ(t, __strcopy_user_below(dst + at, big, 8, ~0UL), 131073ul);
    XT_EXPECT_EQ(t, __strcopy_user_below(dst + at, big, 8, (unsigned long)big + 131071), 131073ul);
    XT_EXPECT_EQ(t, __strcopy_user_below(dst + at, big, 8, (unsigned long)big + 131070), 0ul);
}

// A vector's strings copied one below the other from the end, the last
// first, while each fits the room left: the strings left, the first of
// them untouched, and the bytes the copied ones took. It stops before a
// string that does not fit, runs past top or has no NUL in 131072 bytes,
// before an entry past top - 3, and while the flags ask for a stop.
static void uaccess_strings_copy_below(xtest *t) {
    alignas(8) static char dst[64];
    // The vector below its strings, the strings one after another.
    alignas(8) static struct {
        const char *vec[3];
        char strs[3][12];
    } v = { { v.strs[0], v.strs[1], v.strs[2] }, { "", "abcdefgh", "xyz" } };
    const unsigned long at = 48; // end's offset in dst
    volatile u32 flags = 0;
    const struct {
        const char *what;
        unsigned long count, room, top; // top from the last string
        u32 flags;
        unsigned long left, used;
    } cases[] = {
        { "all three", 3, 64, 0x10000, 0, 0, 1 + 9 + 4 },
        { "none asked", 0, 64, 0x10000, 0, 0, 0 },
        { "the last alone", 3, 4, 0x10000, 0, 2, 4 },
        { "the last two, room to the byte", 3, 13, 0x10000, 0, 1, 13 },
        { "no room for the last", 3, 3, 0x10000, 0, 3, 0 },
        { "the last runs past top", 3, 64, 2, 0, 3, 0 },
        { "the last's NUL at top", 3, 64, 3, 0, 0, 14 },
        { "a stop asked", 3, 64, 0x10000, 1, 3, 0 },
    };
    for (auto &c : cases) {
        memset(dst, GUARD, sizeof(dst));
        flags = c.flags;
        unsigned long used = 99;
        unsigned long left = __strings_copy_user_below(
            dst + at, v.vec, c.count, c.room, (unsigned long)v.strs[2] + c.top, &flags, 1, &used);
        XT_CASE_EQ(t, c.what, left, c.left);
        XT_CASE_EQ(t, c.what, used, c.used);
        // The copied strings below the end, the last first, and nothing else.
        unsigned long pos = at;
        for (unsigned long i = c.count; i > c.left; i--) {
            unsigned long len = strlen(v.vec[i - 1]) + 1;
            pos -= len;
            XT_CASE_EQ(t, c.what, memcmp(dst + pos, v.vec[i - 1], len), 0);
        }
        XT_CASE_EQ(t, c.what, all_bytes((const u8 *)dst, pos, GUARD), true);
        XT_CASE_EQ(t, c.what, all_bytes((const u8 *)dst + at, sizeof(dst) - at, GUARD), true);
    }
    flags = 0;
    // An entry at top - 3 is read, one past it is not, as __get_user
    // bounds them.
    alignas(8) static struct {
        char s[4];
        const char *vec[1];
    } w = { "ab", { w.s } };
    unsigned long used = 99, e = (unsigned long)&w.vec[0];
    XT_EXPECT_EQ(t, __strings_copy_user_below(dst + at, w.vec, 1, 64, e + 2, &flags, 1, &used), 1ul);
    XT_EXPECT_EQ(t, used, 0ul);
    XT_EXPECT_EQ(t, __strings_copy_user_below(dst + at, w.vec, 1, 64, e + 3, &flags, 1, &used), 0ul);
    XT_EXPECT_EQ(t, used, 3ul);
    // No NUL within 131072 bytes: left to the caller.
    static char big[131080];
    memset(big, 'x', sizeof(big));
    big[sizeof(big) - 1] = 0;
    static const char *bvec[1] = { big };
    XT_EXPECT_EQ(t, __strings_copy_user_below(dst + at, bvec, 1, 8, ~0UL, &flags, 1, &used), 1ul);
    XT_EXPECT_EQ(t, used, 0ul);
}

// The pointers of strings laid one after another (the empty string has its
// NUL), each measured as __strnlen_user measures it with the bound 131072:
// the address past the last, 0 for a string running past top or the bound,
// the vector stored up to the failing string and nothing after it.
static void uaccess_strings_point_user(xtest *t) {
    alignas(8) static char buf[32];
    const unsigned long GUARD_WORD = 0x5a5a5a5a;
    // Two strings of each length from each start within a word: "a..a" then
    // "bbb", the pointers and the end against __strnlen_user's lengths.
    for (unsigned long off = 0; off < 4; off++) {
        for (unsigned long len = 0; len < 12; len++) {
            memset(buf, 'a', sizeof(buf));
            buf[off + len] = 0;
            memcpy(buf + off + len + 1, "bbb", 4);
            unsigned long a = (unsigned long)buf + off, end = a + len + 5;
            const struct {
                unsigned long count, top, result;
            } runs[] = {
                { 0, end, a },            // no strings: the start
                { 2, end + 0x100, end },
                { 2, end - 1, end },      // the last NUL at top
                { 2, end - 2, 0 },        // the last NUL past top
                { 1, a + len, a + len + 1 },
                { 1, a + len - 1, 0 },    // for len 0, the string above top
            };
            for (auto &r : runs) {
                unsigned long vec[3] = { GUARD_WORD, GUARD_WORD, GUARD_WORD };
                unsigned long got = __strings_point_user(vec, a, r.count, r.top);
                bool ok = got == r.result;
                for (unsigned long i = 0; i < 3; i++) {
                    unsigned long want = GUARD_WORD; // each pointer stored before its scan
                    if (i < r.count)
                        want = i ? a + len + 1 : a;
                    ok = ok && vec[i] == want;
                }
                if (!ok)
                    xtest_fail(t, __FILE__, __LINE__,
                               "+%lu len %lu count %lu top +%ld: got %lx, want %lx", off, len,
                               r.count, (long)(r.top - a), got, r.result);
            }
        }
    }
    // The bound: a string of 131072 bytes with its NUL passes, one more
    // fails; the string starting above top fails.
    const unsigned long n = 131072;
    char *big = (char *)vmalloc(n + 8);
    XT_ASSERT(t, big);
    memset(big, 'c', n + 8);
    unsigned long b = (unsigned long)big, vec[1];
    big[n - 1] = 0;
    XT_EXPECT_EQ(t, __strings_point_user(vec, b, 1, b + n + 7), b + n);
    big[n - 1] = 'c';
    big[n] = 0;
    XT_EXPECT_EQ(t, __strings_point_user(vec, b, 1, b + n + 7), 0ul);
    XT_EXPECT_EQ(t, __strings_point_user(vec, b, 1, b - 1), 0ul);
    vfree(big);
}

// Loads and stores by primary opcode, and the indexed forms of opcode 31
// (dcbz counts as a store; the prefetch dcbt does not).
static bool insn_accesses_memory(unsigned int insn) {
    unsigned int op = insn >> 26;
    if (op >= 32 && op <= 47)
        return true;
    if (op != 31)
        return false;
    switch ((insn >> 1) & 0x3ff) {
    case 23: case 55: case 87: case 119: case 279: case 311: case 343: case 375:
    case 534: case 790:                                             // loads
    case 151: case 183: case 215: case 247: case 407: case 439: case 662: case 918:
    case 1014:                                                      // stores, dcbz
        return true;
    }
    return false;
}

// A displacement-form access based on r1: the routine's own stack frame.
static bool on_stack(unsigned int insn) {
    unsigned int op = insn >> 26;
    return op >= 32 && op <= 47 && ((insn >> 16) & 31) == 1;
}

static const ex_table_entry *extable_find(unsigned long insn) {
    for (const ex_table_entry *e = __start___ex_table; e < __stop___ex_table; e++) {
        if (e->insn == insn)
            return e;
    }
    return nullptr;
}

// Every entry names an instruction of kernel text and continues in kernel
// text (machine-check fix-ups name the synchronising instruction after an
// access, so not every entry is a load or store); in the copy routines each
// entry is a load or store, its fix-up lies in the routine itself, and every
// access to user memory (all but the stack frame's) there has its entry.
static void uaccess_extable_entries(xtest *t) {
    static const struct {
        const char *name;
        const void *start, *end;
        bool all_user; // every load and store touches user memory
    } routines[] = {
        { "__copy_tofrom_user", (const void *)__copy_tofrom_user, __copy_tofrom_user_end, true },
        { "__clear_user", (const void *)__clear_user, __clear_user_end, true },
        { "__strncpy_from_user", (const void *)__strncpy_from_user, __strncpy_from_user_end,
          false },
        { "__strnlen_user", (const void *)__strnlen_user, __strnlen_user_end, true },
        { "__strings_point_user", (const void *)__strings_point_user, __strings_point_user_end,
          true },
        { "__strcopy_user_below", (const void *)__strcopy_user_below, __strcopy_user_below_end,
          false },
        { "__strings_copy_user_below", (const void *)__strings_copy_user_below,
          __strings_copy_user_below_end, false },
        { "csum_partial_copy_generic", (const void *)csum_partial_copy_generic,
          csum_partial_copy_generic_end, false },
    };
    XT_ASSERT(t, +__stop___ex_table > +__start___ex_table);
    for (const ex_table_entry *e = __start___ex_table; e < __stop___ex_table; e++) {
        if (e->insn < (unsigned long)_stext || e->insn >= (unsigned long)_etext ||
            e->fixup < (unsigned long)_stext || e->fixup >= (unsigned long)_etext) {
            xtest_fail(t, __FILE__, __LINE__, "entry %lx -> %lx", e->insn, e->fixup);
            return;
        }
    }
    for (auto &r : routines) {
        unsigned long start = (unsigned long)r.start, end = (unsigned long)r.end;
        int entries = 0;
        for (const ex_table_entry *e = __start___ex_table; e < __stop___ex_table; e++) {
            if (e->insn < start || e->insn >= end)
                continue;
            entries++;
            if (!insn_accesses_memory(*(const unsigned int *)e->insn))
                xtest_fail(t, __FILE__, __LINE__, "%s: entry %lx is no load or store", r.name,
                           e->insn);
            if (e->fixup < start || e->fixup >= end)
                xtest_fail(t, __FILE__, __LINE__, "%s: fix-up %lx of %lx outside", r.name,
                           e->fixup, e->insn);
        }
        XT_EXPECT(t, entries > 0);
        if (!r.all_user)
            continue;
        for (const unsigned int *p = (const unsigned int *)start; p < r.end; p++) {
            if (insn_accesses_memory(*p) && !on_stack(*p) && !extable_find((unsigned long)p))
                xtest_fail(t, __FILE__, __LINE__, "%s+0x%lx: access without entry", r.name,
                           (unsigned long)p - start);
        }
    }
}

XTEST_SUITE(uaccess, XTEST_CASE(uaccess_copy_sizes_alignments),
            XTEST_CASE(uaccess_checked_copies), XTEST_CASE(uaccess_access_ok_ranges),
            XTEST_CASE(uaccess_kernel_pointers_refused), XTEST_CASE(uaccess_get_put_widths),
            XTEST_CASE(uaccess_clear_sizes), XTEST_CASE(uaccess_strncpy_from_user),
            XTEST_CASE(uaccess_strncpy_words), XTEST_CASE(uaccess_strncpy_stops_at_limit), XTEST_CASE(uaccess_strnlen_user), XTEST_CASE(uaccess_strcopy_below),
            XTEST_CASE(uaccess_strings_copy_below),
            XTEST_CASE(uaccess_strings_point_user), XTEST_CASE(uaccess_extable_entries));

// Faults. One page of user memory at USER_PAGE is mapped for the running
// task through a page directory of the test's own; the page after it (and
// everything else below the kernel) faults, and the page-fault entry resumes
// at the exception-table fix-ups.
//
// Still to come with the address-space code: faults that are resolved
// (a page brought in on demand) rather than refused.

static const unsigned long USER_PAGE = 0x10000000;

static pgd_t fault_dir[PTRS_PER_PGD] __aligned(PAGE_SIZE);
static pte_t fault_table[PTRS_PER_PTE] __aligned(PAGE_SIZE);
static u8 fault_page[PAGE_SIZE] __aligned(PAGE_SIZE);

static void tlb_forget(unsigned long va) {
    asm volatile("tlbivax 0,%0\n\ttlbsync\n\tmsync\n\tisync" ::"r"(va & PAGE_MASK) : "memory");
}

struct user_page_mapping {
    void *saved_pgdir;
    addr_limit_guard limit{ USER_ADDR_LIMIT };

    user_page_mapping() : saved_pgdir(current->thread.pgdir) {
        memset(fault_dir, 0, sizeof(fault_dir));
        memset(fault_table, 0, sizeof(fault_table));
        fault_dir[pgd_index(USER_PAGE)] = (pgd_t)fault_table;
        pte_store(&fault_table[pte_index(USER_PAGE)],
                  pfn_pte(__pa(fault_page) >> PAGE_SHIFT, PAGE_KERNEL));
        current->thread.pgdir = fault_dir;
        tlb_forget(USER_PAGE);
    }
    ~user_page_mapping() {
        current->thread.pgdir = saved_pgdir;
        tlb_forget(USER_PAGE);
    }
    // The user address `back` bytes before the end of the page.
    static u8 *tail(unsigned long back) { return (u8 *)(USER_PAGE + PAGE_SIZE - back); }
};

static u8 fault_buf[PAGE_SIZE + 64] __aligned(32);

// Reading: the bytes before the faulting one arrive, the rest of the
// destination is zero, and the count is the bytes not copied, whatever the
// loop the fault hit.
static void uaccess_fault_copy_from(xtest *t) {
    static const struct {
        unsigned long readable, n, dst_off;
    } cases[] = {
        { 100, 4096, 0 }, // faults inside a line
        { 96, 4096, 0 },  // a page from a word-aligned source: its rounds
        { 0, 64, 0 },     { 1, 40, 3 },    { 3, 4, 1 },     { 2, 7, 0 },  { 31, 200, 0 },
        { 33, 200, 5 },   { 250, 1000, 2 }, { 4095, 4096, 0 }, { 130, 131, 30 },
        { 64, 64, 0 }, // ends at the page's end: no fault
        { 5, 6, 0 },  // the last bytes' word faults after a whole one
        { 9, 11, 2 },
        // up to 64 bytes of aligned words, one load-multiple: the fault
        // sends them back to the word loop
        { 20, 48, 0 }, { 60, 64, 4 }, { 0, 4, 0 },
        // 65 to 128 of them, two: the fault in the first or the second
        { 40, 104, 0 }, { 64, 128, 0 }, { 100, 104, 8 }, { 0, 128, 0 },
    };
    user_page_mapping m;
    fill_pattern(fault_page, sizeof(fault_page), 9);
    for (auto &c : cases) {
        u8 *src = m.tail(c.readable);
        memset(fault_buf, GUARD, sizeof(fault_buf));
        unsigned long left = copy_from_user(fault_buf + c.dst_off, src, c.n);
        u8 *d = fault_buf + c.dst_off;
        if (left != c.n - c.readable || memcmp(d, src, c.readable) ||
            !all_bytes(d + c.readable, c.n - c.readable, 0) ||
            !all_bytes(fault_buf, c.dst_off, GUARD) ||
            !all_bytes(d + c.n, sizeof(fault_buf) - c.dst_off - c.n, GUARD))
            xtest_fail(t, __FILE__, __LINE__, "%lu readable of %lu at dst +%lu: left %lu",
                       c.readable, c.n, c.dst_off, left);
    }
    memset(fault_buf, GUARD, 64);
    XT_EXPECT_EQ(t, copy_from_user(fault_buf, (const void *)(USER_PAGE + 2 * PAGE_SIZE), 64), 64ul);
    XT_EXPECT(t, all_bytes(fault_buf, 64, 0));
}

// Writing: a store fault returns at once, and the count is exact: word
// stores are aligned by then, or too few to reach the next line boundary,
// where every page ends.
static void uaccess_fault_copy_to(xtest *t) {
    static const struct {
        unsigned long writable, n, src_off;
        unsigned long left;
    } cases[] = {
        { 100, 4096, 0, 3996 }, { 0, 64, 1, 64 },   { 32, 100, 0, 68 }, { 36, 100, 3, 64 },
        { 96, 4096, 0, 4000 }, { 544, 4096, 4, 3552 }, // a page to a line: its rounds,
        { 2080, 4096, 0, 2016 }, { 3616, 4096, 4, 480 }, // a middle one and the last
        { 4, 37, 0, 33 },       { 1, 40, 2, 39 },   { 64, 64, 0, 0 },
        { 2, 3, 0, 1 }, { 6, 8, 0, 2 },
        // short aligned copies, one store-multiple
        { 24, 40, 0, 16 }, { 4, 64, 0, 60 }, { 0, 8, 0, 8 },
        // 65 to 128 bytes, two store-multiples
        { 40, 104, 0, 64 }, { 64, 128, 0, 64 }, { 100, 104, 4, 4 }, { 0, 128, 0, 128 },
    };
    user_page_mapping m;
    fill_pattern(fault_buf, sizeof(fault_buf), 5);
    for (auto &c : cases) {
        memset(fault_page, GUARD, sizeof(fault_page));
        u8 *dst = m.tail(c.writable);
        unsigned long left = copy_to_user(dst, fault_buf + c.src_off, c.n);
        unsigned long done = c.n - c.left;
        if (left != c.left || memcmp(fault_page + PAGE_SIZE - c.writable, fault_buf + c.src_off, done) ||
            !all_bytes(fault_page + PAGE_SIZE - c.writable + done, c.writable - done, GUARD))
            xtest_fail(t, __FILE__, __LINE__, "%lu writable of %lu: left %lu, want %lu",
                       c.writable, c.n, left, c.left);
    }
}

// One copy of n bytes that meets the page's end after at of them, with a
// head of head bytes before the destination's line boundary: writing, from
// fault_buf at an offset of the head's in a word XOR src_xor; reading, into
// fault_buf at that line offset. The count left must be exact, the bytes
// before the fault must arrive and, reading, the rest of the destination be
// zero, with the guard bytes around it untouched.
static bool fault_copy_checked(user_page_mapping &m, bool to_user, unsigned head, unsigned long at,
                               unsigned long n, unsigned src_xor, int seed, unsigned long *left) {
    if (to_user) {
        const u8 *src = fault_buf + (((0u - head) & 3) ^ src_xor);
        fill_pattern(fault_buf, sizeof(fault_buf), seed);
        memset(fault_page, GUARD, sizeof(fault_page));
        *left = copy_to_user(m.tail(at), src, n);
        return *left == n - at && !memcmp(m.tail(at), src, at) &&
               all_bytes(fault_page, PAGE_SIZE - at, GUARD);
    }
    size_t dst_off = (32 - head) & 31;
    u8 *d = fault_buf + dst_off;
    fill_pattern(fault_page, sizeof(fault_page), seed);
    memset(fault_buf, GUARD, sizeof(fault_buf));
    *left = copy_from_user(d, m.tail(at), n);
    return *left == n - at && !memcmp(d, m.tail(at), at) && all_bytes(d + at, n - at, 0) &&
           all_bytes(fault_buf, dst_off, GUARD) && all_bytes(d + n, sizeof(fault_buf) - dst_off - n, GUARD);
}

// Long copies with both ends word-aligned alike move sixteen lines a round,
// then eight, then two (16 words) a round, after a head up to the
// destination's line boundary. The page ends at a given word of a given pair
// of lines (a round below counts 64 bytes: eight of them make a sixteen-line
// round and four an eight-line one, which a fault sends back to its start):
// reading, that can be any word; writing,
// the destination is line-aligned by then, so only the first or the middle
// word. The bytes before the fault arrive, the count is exact, and a read
// zeroes the rest of the destination.
static void uaccess_fault_copy_rounds(xtest *t) {
    static const struct {
        bool to_user;
        unsigned head, round, word; // the fault: head + 64 * round + 4 * word bytes in
        unsigned extra;             // bytes asked for beyond it
    } cases[] = {
        { false, 0, 0, 0, 200 },  { false, 0, 0, 7, 64 },   { false, 0, 0, 15, 300 },
        { false, 4, 1, 8, 129 },  { false, 1, 1, 0, 70 },   { false, 3, 2, 7, 65 },
        { false, 28, 5, 14, 1000 }, { false, 0, 3, 1, 64 },
        { false, 12, 2, 15, 3 }, // too few after it for its round: the line loop faults
        { true, 0, 0, 0, 64 },    { true, 0, 0, 8, 100 },   { true, 4, 1, 0, 64 },
        { true, 20, 2, 8, 200 },  { true, 3, 3, 8, 32 },    { true, 31, 0, 8, 40 },
        { true, 0, 60, 8, 1000 },
        // in the eight-line rounds, past their first pair
        { false, 0, 6, 9, 300 },  { false, 8, 7, 15, 256 }, { true, 0, 6, 8, 300 },
        { true, 12, 11, 0, 512 },
    };
    user_page_mapping m;
    for (auto &c : cases) {
        unsigned long at = c.head + 64 * c.round + 4 * c.word, n = at + c.extra, left;
        bool ok = fault_copy_checked(m, c.to_user, c.head, at, n, 0, c.to_user ? 6 : 8, &left);
        if (!ok)
            xtest_fail(t, __FILE__, __LINE__, "%s, head %u, round %u, word %u, %lu bytes: left %lu",
                       c.to_user ? "to user" : "from user", c.head, c.round, c.word, n, left);
    }
}

// Whole words between word-aligned ends, from 65 bytes to a page: rounds of
// 256 bytes, then the rest through one table entry for its count of words:
// the words past its 64-byte pairs first, then the pairs at 128, 64, 0. The
// page ends at a given byte: in a round, in each pair of the entry, in the
// words after them; both ways the count is exact, and a read zeroes the
// rest of the destination.
static void uaccess_fault_copy_words(xtest *t) {
    static const struct {
        bool to_user;
        unsigned long n, at;
    } cases[] = {
        // 1000: three rounds, three pairs at 768 + 128, 64, 0, 40 bytes
        { false, 1000, 0 },   { false, 1000, 100 }, { false, 1000, 508 }, { false, 1000, 800 },
        { false, 1000, 900 }, { false, 1000, 836 }, { false, 1000, 980 },
        { true, 1000, 0 },    { true, 1000, 252 },  { true, 1000, 768 },  { true, 1000, 896 },
        { true, 1000, 832 },  { true, 1000, 996 },
        // 200: no round, three pairs and the 8 bytes after them
        { false, 200, 4 }, { false, 200, 132 }, { false, 200, 196 }, { true, 200, 128 },
        { true, 200, 64 }, { true, 200, 192 },
        // the last page's worth: fifteen rounds, three pairs, 60 bytes
        { false, 4092, 3900 }, { false, 4092, 4088 }, { true, 4092, 3840 }, { true, 4092, 4080 },
    };
    user_page_mapping m;
    for (auto &c : cases) {
        unsigned long left;
        bool ok = fault_copy_checked(m, c.to_user, 0, c.at, c.n, 0, c.to_user ? 2 : 7, &left);
        if (!ok)
            xtest_fail(t, __FILE__, __LINE__, "%s, %lu bytes, fault at %lu: left %lu",
                       c.to_user ? "to user" : "from user", c.n, c.at, left);
    }
}

// Long copies whose ends are aligned unalike: after the head the
// destination is line-aligned and the source is not word-aligned, and the
// lines move eight a round in two halves of four, then four, two and one,
// then the last one or four without prefetching. Reading, the page ends
// inside a word at the given byte; writing, at a line boundary, so at any
// line of a round. The bytes before the fault arrive, the count is exact,
// and a read zeroes the rest of the destination.
static void uaccess_fault_copy_unaligned(xtest *t) {
    static const struct {
        bool to_user;
        unsigned head, at;  // the fault: head + at bytes in
        unsigned extra;     // bytes asked for beyond it
    } cases[] = {
        // two lines: one, then the last
        { false, 0, 2, 62 },   { false, 0, 33, 31 },
        // three: two, then the last
        { false, 5, 30, 66 },  { false, 5, 94, 2 },
        // five: one, then a round of the last four
        { false, 3, 17, 148 }, { false, 3, 70, 95 },  { false, 3, 150, 15 },
        // a segment's worth: in the rounds, the last lines, the words after
        { false, 0, 1001, 447 }, { false, 0, 1415, 33 }, { false, 0, 1443, 5 },
        // 22 lines: two rounds, two lines, the last four
        { false, 28, 205, 500 }, { false, 28, 525, 180 }, { false, 28, 649, 56 },
        // 16 lines: a round's first and second half, the four after it
        { false, 0, 100, 420 }, { false, 0, 170, 350 }, { false, 0, 300, 220 },
        { true, 0, 192, 328 }, { true, 0, 288, 232 },
        { true, 0, 0, 64 },    { true, 0, 32, 64 },   { true, 4, 0, 200 },   { true, 4, 32, 136 },
        { true, 4, 64, 104 },  { true, 31, 640, 1000 }, { true, 0, 1376, 40 },
        { true, 0, 1408, 8 },  { true, 0, 544, 160 },
        // 256 bytes or more: the head's first 32 bytes as eight words,
        // the fault before the line boundary or past it among them
        { false, 3, 17, 400 }, { false, 20, 5, 400 }, { false, 3, 26, 400 },
        { true, 4, 0, 400 },   { true, 12, 0, 400 },  { true, 31, 0, 400 },
    };
    user_page_mapping m;
    for (auto &c : cases) {
        unsigned long at = c.head + c.at, n = at + c.extra, left;
        // Writing, the destination ends at the page's end: its offset in a
        // word is the head's; the source's differs by 2.
        bool ok = fault_copy_checked(m, c.to_user, c.head, at, n, 2, c.to_user ? 4 : 3, &left);
        if (!ok)
            xtest_fail(t, __FILE__, __LINE__, "%s, head %u, fault at %u, %lu bytes: left %lu",
                       c.to_user ? "to user" : "from user", c.head, c.at, n, left);
    }
}

static void uaccess_fault_get_put(xtest *t) {
    user_page_mapping m;
    memset(fault_page, 0x11, sizeof(fault_page));
    u32 x = 0x5555;
    u64 w = 0x5555;
    XT_EXPECT_EQ(t, get_user(x, (const u32 *)(USER_PAGE + PAGE_SIZE)), -EFAULT);
    XT_EXPECT_EQ(t, x, 0u);
    XT_EXPECT_EQ(t, get_user(x, (const u32 *)m.tail(4)), 0);
    XT_EXPECT_EQ(t, x, 0x11111111u);
    // Eight bytes whose second word faults: nothing is kept.
    XT_EXPECT_EQ(t, get_user(w, (const u64 *)m.tail(4)), -EFAULT);
    XT_EXPECT_EQ(t, w, 0ull);
    XT_EXPECT_EQ(t, put_user(7u, (u32 *)(USER_PAGE + PAGE_SIZE)), -EFAULT);
    XT_EXPECT_EQ(t, put_user((u16)0xabcd, (u16 *)m.tail(2)), 0);
    XT_EXPECT_EQ(t, fault_page[PAGE_SIZE - 2], 0xab);
    XT_EXPECT_EQ(t, put_user(0x0102030405060708ull, (u64 *)m.tail(4)), -EFAULT);
}

// The strings' pointers: a string running into the unmapped page fails as
// a load fault (0), a vector there as a store fault (1), its stores before
// the fault done.
static void uaccess_fault_strings_point(xtest *t) {
    user_page_mapping m;
    u8 *tail = user_page_mapping::tail(8);
    memcpy(tail, "ab\0cdefg", 8); // "cdefg" runs into the next page
    unsigned long a = (unsigned long)tail, vec[2] = { 0, 0 };
    XT_EXPECT_EQ(t, __strings_point_user(vec, a, 2, USER_ADDR_LIMIT), 0ul);
    XT_EXPECT(t, vec[0] == a && vec[1] == a + 3);
    XT_EXPECT_EQ(t, __strings_point_user(vec, a, 1, USER_ADDR_LIMIT), a + 3);
    unsigned long *uvec = (unsigned long *)user_page_mapping::tail(4);
    static const char k[] = "x\0y";
    {
        addr_limit_guard g(KERNEL_ADDR_LIMIT);
        unsigned long ks = (unsigned long)k;
        XT_EXPECT_EQ(t, __strings_point_user(uvec, ks, 2, KERNEL_ADDR_LIMIT), 1ul);
    }
    XT_EXPECT_EQ(t, *uvec, (unsigned long)k);
}

static void uaccess_fault_clear(xtest *t) {
    static const struct {
        unsigned long writable, n, left;
    } cases[] = {
        { 100, 200, 100 }, { 0, 8, 8 },
        { 2, 8, 8 }, // the head word crosses the end
        { 7, 7, 0 }, { 9, 20, 11 }, { 3, 3, 0 },
        { 70, 150, 80 }, // head, a word to the line, two lines, then the fault
    };
    user_page_mapping m;
    for (auto &c : cases) {
        memset(fault_page, GUARD, sizeof(fault_page));
        unsigned long left = clear_user(m.tail(c.writable), c.n);
        unsigned long done = c.n - c.left;
        const u8 *p = fault_page + PAGE_SIZE - c.writable;
        if (left != c.left || !all_bytes(p, done, 0))
            xtest_fail(t, __FILE__, __LINE__, "%lu writable of %lu: left %lu, want %lu",
                       c.writable, c.n, left, c.left);
    }
}

// A vector's strings: a string running into the unmapped page, or an entry
// there, is left to the caller with nothing of it counted; the strings
// after it in the copy's order are done.
static void uaccess_fault_strings_copy(xtest *t) {
    user_page_mapping m;
    volatile u32 flags = 0;
    char out[32];
    unsigned long used = 99;
    // The strings' vector at the page's start: "ok" and then "abc" with
    // no NUL before the page's end.
    u8 *page = m.tail(PAGE_SIZE);
    unsigned long *vec = (unsigned long *)page;
    memcpy(page + 16, "ok", 3);
    memcpy(m.tail(3), "abc", 3);
    vec[0] = (unsigned long)m.tail(3);
    vec[1] = (unsigned long)(page + 16);
    XT_EXPECT_EQ(t, __strings_copy_user_below(out + 32, (const char *const *)vec, 2, 32,
                                              USER_ADDR_LIMIT, &flags, 1, &used), 1ul);
    XT_EXPECT_EQ(t, used, 3ul);
    XT_EXPECT(t, memcmp(out + 29, "ok", 3) == 0);
    // A string ending at the page's last byte is copied.
    memcpy(m.tail(3), "ab", 3);
    XT_EXPECT_EQ(t, __strings_copy_user_below(out + 32, (const char *const *)vec, 2, 32,
                                              USER_ADDR_LIMIT, &flags, 1, &used), 0ul);
    XT_EXPECT_EQ(t, used, 6ul);
    XT_EXPECT(t, memcmp(out + 26, "ab", 3) == 0);
    // An entry in the unmapped page: the string before it in the vector is
    // not reached.
    const char *const *uvec = (const char *const *)m.tail(4);
    *(unsigned long *)m.tail(4) = (unsigned long)(page + 16);
    XT_EXPECT_EQ(t, __strings_copy_user_below(out + 32, uvec, 2, 32, USER_ADDR_LIMIT, &flags, 1,
                                              &used), 2ul);
    XT_EXPECT_EQ(t, used, 0ul);
}

static void uaccess_fault_strings(xtest *t) {
    user_page_mapping m;
    char dst[16];
    memcpy(m.tail(3), "abc", 3); // no NUL before the end of the page
    XT_EXPECT_EQ(t, strncpy_from_user(dst, (const char *)m.tail(3), 16), (long)-EFAULT);
    XT_EXPECT_EQ(t, strncpy_from_user(dst, (const char *)m.tail(3), 3), 3l);
    XT_EXPECT_EQ(t, strnlen_user((const char *)m.tail(3), 16), 0ul);
    XT_EXPECT_EQ(t, strnlen_user((const char *)m.tail(3), 2), 3ul);
    char out[16];
    XT_EXPECT_EQ(t, __strcopy_user_below(out + 16, (const char *)m.tail(3), 16, ~0UL), 0ul);
    // Strings ending at the page's last byte: the copies load nothing past it.
    memcpy(m.tail(3), "ab", 3);
    XT_EXPECT_EQ(t, __strcopy_user_below(out + 16, (const char *)m.tail(3), 16, ~0UL), 3ul);
    XT_EXPECT(t, memcmp(out + 13, "ab", 3) == 0);
    memcpy(m.tail(7), "abcdef", 7);
    XT_EXPECT_EQ(t, __strcopy_user_below(out + 16, (const char *)m.tail(7), 16, ~0UL), 7ul);
    XT_EXPECT(t, memcmp(out + 9, "abcdef", 7) == 0);
    memcpy(m.tail(3), "ab", 3);
    XT_EXPECT_EQ(t, strncpy_from_user(dst, (const char *)m.tail(3), 16), 2l);
    XT_EXPECT_STREQ(t, dst, "ab");
    XT_EXPECT_EQ(t, strnlen_user((const char *)m.tail(3), 16), 3ul);
    XT_EXPECT_EQ(t, strnlen_user((const char *)(USER_PAGE + PAGE_SIZE), 16), 0ul);
    // Whole words up to the page's end: without a NUL the load of the next
    // page's first word faults; a NUL in the last word ends the copy there.
    memcpy(m.tail(8), "abcdefgh", 8);
    XT_EXPECT_EQ(t, strncpy_from_user(dst, (const char *)m.tail(8), 16), (long)-EFAULT);
    XT_EXPECT_EQ(t, strncpy_from_user(dst, (const char *)m.tail(8), 8), 8l);
    XT_EXPECT_EQ(t, strncpy_from_user(dst, (const char *)m.tail(7), 8), (long)-EFAULT);
    XT_EXPECT_EQ(t, strncpy_from_user(dst, (const char *)m.tail(7), 7), 7l);
    memcpy(m.tail(8), "abcdefg", 8);
    XT_EXPECT_EQ(t, strncpy_from_user(dst, (const char *)m.tail(8), 16), 7l);
    XT_EXPECT_STREQ(t, dst, "abcdefg");
}

// dst[0, k) is a copy of src for some k <= readable, and dst[k, n) is zero.
static bool prefix_then_zero(const u8 *dst, const u8 *src, size_t readable, size_t n) {
    size_t k = 0;
    while (k < readable && dst[k] == src[k])
        k++;
    return all_bytes(dst + k, n - k, 0);
}

// Checksum copies that fault: the error goes to the side that faulted, and
// a read fault leaves the rest of the destination zero.
static void uaccess_fault_csum_copy(xtest *t) {
    user_page_mapping m;
    fill_pattern(fault_page, sizeof(fault_page), 2);
    int src_err = 1, dst_err = 1;
    u8 dst[40];
    memset(dst, GUARD, sizeof(dst));
    csum_partial_copy_generic(m.tail(10), dst, 30, 0, &src_err, &dst_err);
    XT_EXPECT_EQ(t, src_err, -EFAULT);
    XT_EXPECT_EQ(t, dst_err, 1);
    XT_EXPECT(t, prefix_then_zero(dst, m.tail(10), 10, 30) && all_bytes(dst + 30, 10, GUARD));

    src_err = dst_err = 1;
    u8 src[30];
    fill_pattern(src, sizeof(src), 4);
    csum_partial_copy_generic(src, m.tail(10), 30, 0, &src_err, &dst_err);
    XT_EXPECT_EQ(t, src_err, 1);
    XT_EXPECT_EQ(t, dst_err, -EFAULT);
    // Without error pointers the fault only ends the copy.
    csum_partial_copy_generic(m.tail(2), dst, 8, 0, nullptr, nullptr);
}

XTEST_SUITE(uaccess_fault, XTEST_CASE(uaccess_fault_copy_from), XTEST_CASE(uaccess_fault_copy_to),
            XTEST_CASE(uaccess_fault_copy_rounds), XTEST_CASE(uaccess_fault_copy_words),
            XTEST_CASE(uaccess_fault_copy_unaligned),
            XTEST_CASE(uaccess_fault_get_put), XTEST_CASE(uaccess_fault_clear),
            XTEST_CASE(uaccess_fault_strings), XTEST_CASE(uaccess_fault_strings_point),
            XTEST_CASE(uaccess_fault_strings_copy),
            XTEST_CASE(uaccess_fault_csum_copy));
