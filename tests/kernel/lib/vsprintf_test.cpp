// Text formatting: conversions, flags and qualifiers, bounded output,
// the pointer extensions, hex dump rows, sizes and the allocating forms.
#include <xumel/errno.h>
#include <xumel/ioport.h>
#include <xumel/kallsyms.h>
#include <xumel/kernel.h>
#include <xumel/printk.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

// Every check formats into a buffer with a guard pattern behind the given
// size, so that a store past the end shows up.
static const u8 GUARD = 0xa5;

static bool guard_intact(const char *p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if ((u8)p[i] != GUARD)
            return false;
    }
    return true;
}

static void check_fmtv(xtest *t, int line, const char *want, const char *fmt, va_list ap) {
    char buf[160];
    const size_t size = 128;
    memset(buf, GUARD, sizeof(buf));
    int n = vsnprintf(buf, size, fmt, ap);
    bool ok = guard_intact(buf + size, sizeof(buf) - size) && buf[size - 1] == (char)GUARD;
    if (!ok || strcmp(buf, want) || n != (int)strlen(want))
        xtest_fail(t, __FILE__, line, "format \"%s\": got \"%s\" (%d)%s, want \"%s\"", fmt, buf, n,
                   ok ? "" : " past the text", want);
}

__printf(4, 5) static void check_fmt(xtest *t, int line, const char *want, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    check_fmtv(t, line, want, fmt, ap);
    va_end(ap);
}

// For formats the compiler's checker would refuse: unknown conversions and
// the system's own qualifiers and extensions.
static void check_raw(xtest *t, int line, const char *want, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    check_fmtv(t, line, want, fmt, ap);
    va_end(ap);
}

#define FMT(want, ...) check_fmt(t, __LINE__, want, __VA_ARGS__)
#define RAW(want, ...) check_raw(t, __LINE__, want, __VA_ARGS__)

static void vsprintf_integers(xtest *t) {
    FMT("0 -42 42 7", "%d %d %i %u", 0, -42, 42, 7u);
    FMT("-2147483648 2147483647 4294967295", "%d %d %u", INT_MIN, INT_MAX, UINT_MAX);
    FMT("ffffffff", "%x", -1);
    FMT("17 ff FF 0", "%o %x %X %x", 15, 255, 255, 0);
    FMT("017 0xff 0XFF 0x0 00", "%#o %#x %#X %#x %#o", 15, 255, 255, 0, 0);
    FMT("+5 -5  5 +0", "%+d %+d % d %+d", 5, -5, 5, 0);
    RAW("+5", "%+ d", 5);
    RAW("4294967295", "%+u", UINT_MAX);
    // Digits in groups of five: zeros inside and at the group boundaries.
    FMT("99999 100000 100001 4294967296", "%u %u %u %llu", 99999u, 100000u, 100001u, 1ULL << 32);
    FMT("10000000000000000005", "%llu", 10000000000000000005ULL);
    FMT("1234567890123456789", "%lld", 1234567890123456789LL);
    FMT("-9223372036854775808 9223372036854775807", "%lld %lld", LLONG_MIN, LLONG_MAX);
    FMT("18446744073709551615 ffffffffffffffff", "%llu %llx", ULLONG_MAX, ULLONG_MAX);
    FMT("1777777777777777777777", "%llo", ULLONG_MAX);
    FMT("-2147483648 4294967295 -1", "%ld %lu %li", LONG_MIN, ULONG_MAX, -1L);
}

static void vsprintf_qualifiers(xtest *t) {
    // hh and h: sign-extended for signed conversions, zero-extended otherwise.
    RAW("-1 255 ff 127", "%hhd %hhu %hhx %hhd", 0xff, 0x1ff, -1, 0x17f);
    RAW("-32768 65535 0 ffff", "%hd %hu %hu %hx", 0x18000, 0xffff, 0x10000, -1);
    RAW("-5 18446744073709551611", "%Ld %Lu", -5LL, -5LL);
    // z, Z and t are 32 bits: signed conversions sign-extend, the others not.
    FMT("4294967295 -1 ffffffff", "%zu %zd %zx", (size_t)-1, (ssize_t)-1, (size_t)-1);
    RAW("4294967295 -1", "%Zu %Zd", (size_t)-1, (ssize_t)-1);
    FMT("-2 4294967295 ffffffff", "%td %tu %tx", (ptrdiff_t)-2, (ptrdiff_t)-1, (ptrdiff_t)-1);
    // A 64-bit argument after a 32-bit one is taken from its aligned slot.
    FMT("1 2 3", "%d %lld %d", 1, 2LL, 3);
}

static void vsprintf_width_precision(xtest *t) {
    FMT("-0042|-42  |  -42", "%05d|%-5d|%5d", -42, -42, -42);
    FMT("00042|  -00042|00a     |", "%.5d|%8.5d|%-8.3x|", 42, -42, 10);
    FMT("0x0000ff|    0xff|0xff    |", "%#08x|%#8x|%-#8x|", 255, 255, 255);
    FMT("+0042|+42  ", "%+05d|%-+5d", 42, 42);
    FMT("0", "%.0d", 0);
    FMT("12345", "%3d", 12345);
    // Left-justify overrides zero-pad.
    RAW("42   |", "%-05d|", 42);
    // Width and precision from the argument list; a negative width
    // left-justifies, a negative precision counts as 0.
    FMT("   42|42   |0007|7", "%*d|%*d|%.*d|%.*d", 5, 42, -5, 42, 4, 7, -1, 7);
    FMT("  007", "%*.*d", 5, 3, 7);
}

static void vsprintf_chars_strings(xtest *t) {
    FMT("a|  a|a  |", "%c|%3c|%-3c|", 'a', 'a', 'a');
    FMT("A", "%c", 0x141);
    FMT("abc|  abc|abc  |ab", "%s|%5s|%-5s|%.2s", "abc", "abc", "abc", "abc");
    FMT("abc|   ab", "%.3s|%5.2s", "abcdef", "abcdef");
    FMT("<NULL>|<NULL>|<N", "%s|%s|%.2s", (const char *)nullptr, (const char *)0x10,
        (const char *)nullptr);
    FMT("<NULL>", "%s", (const char *)4095);
    FMT("%|100%", "%%|100%%");
    // A '.' followed by no digits leaves the precision unset.
    RAW("abcdef", "%.s", "abcdef");
    RAW("%", "%5%");
}

static void vsprintf_unknown_conversions(xtest *t) {
    RAW("%k", "%k");
    RAW("%k", "%-08lk");
    RAW("%y5", "%y%d", 5);
    RAW("%jd", "%jd");
    RAW("ab%", "ab%");
    RAW("ab%", "ab%-");
    RAW("%w %w", "%w %w");
}

static void vsprintf_count_store(xtest *t) {
    int n = -1;
    FMT("abc", "abc%n", &n);
    XT_EXPECT_EQ(t, n, 3);

    // Counting goes on past the end of the buffer.
    char buf[4];
    XT_EXPECT_EQ(t, snprintf(buf, sizeof(buf), "abcdef%n", &n), 6);
    XT_EXPECT_EQ(t, n, 6);

    // A short target gets only its own bytes.
    signed char small[4] = { 0x55, 0x55, 0x55, 0x55 };
    short half[2] = { 0x5555, 0x5555 };
    long long wide = -1;
    FMT("12345", "12%hhn345%hn%lln", &small[0], &half[0], &wide);
    XT_EXPECT_EQ(t, small[0], 2);
    XT_EXPECT_EQ(t, small[1], 0x55);
    XT_EXPECT_EQ(t, half[0], 5);
    XT_EXPECT_EQ(t, half[1], 0x5555);
    XT_EXPECT_EQ(t, wide, 5LL);
}

// Size, truncation and return values, with a guard behind every buffer.
static void vsprintf_bounds(xtest *t) {
    static const struct {
        size_t size;
        const char *stored;
        int scn;
    } cases[] = {
        { 4, "012", 3 },
        { 1, "", 0 },
        { 10, "012345678", 9 },
        { 11, "0123456789", 10 },
        { 12, "0123456789", 10 },
    };
    for (auto &c : cases) {
        char buf[32];
        memset(buf, GUARD, sizeof(buf));
        XT_EXPECT_EQ(t, snprintf(buf, c.size, "%s", "0123456789"), 10);
        XT_EXPECT_STREQ(t, buf, c.stored);
        XT_EXPECT(t, guard_intact(buf + c.size, sizeof(buf) - c.size));
        memset(buf, GUARD, sizeof(buf));
        XT_EXPECT_EQ(t, scnprintf(buf, c.size, "%s", "0123456789"), c.scn);
        XT_EXPECT_STREQ(t, buf, c.stored);
        XT_EXPECT(t, guard_intact(buf + c.size, sizeof(buf) - c.size));
    }

    // Size 0 stores nothing, not even a terminator.
    char buf[16];
    memset(buf, GUARD, sizeof(buf));
    XT_EXPECT_EQ(t, snprintf(buf, 0, "%d", 12345), 5);
    XT_EXPECT_EQ(t, scnprintf(buf, 0, "%d", 12345), 0);
    XT_EXPECT_EQ(t, snprintf(nullptr, 0, "%s%d", "ab", 1), 3);
    XT_EXPECT(t, guard_intact(buf, sizeof(buf)));

    // sprintf's bound runs past the top of the address space from any
    // kernel address: it is cut at the last address.
    XT_EXPECT_EQ(t, sprintf(buf, "%s-%u", "x", 42u), 4);
    XT_EXPECT_STREQ(t, buf, "x-42");
}

// A size that is negative as a signed number is refused with a warning,
// given once, and nothing is stored. Its own suite: the warning traps.
static void vsprintf_negative_size(xtest *t) {
    char buf[16];
    memset(buf, GUARD, sizeof(buf));
    XT_EXPECT_EQ(t, snprintf(buf, (size_t)-1, "%d", 1), 0);
    XT_EXPECT_EQ(t, snprintf(buf, 0x80000000u, "%d", 1), 0);
    XT_EXPECT_EQ(t, scnprintf(buf, (size_t)-8, "%d", 1), 0);
    XT_EXPECT(t, guard_intact(buf, sizeof(buf)));
    XT_EXPECT_EQ(t, snprintf(buf, 0x7fffffff, "%d", 1), 1);
    XT_EXPECT_STREQ(t, buf, "1");
}

// Widths and precisions far beyond the buffer: counted, never stored.
static void vsprintf_huge_widths(xtest *t) {
    static const struct {
        const char *fmt;
        int ret;
        const char *stored;
    } cases[] = {
        { "%100000d", 100000, "       " },
        { "%-100000d|", 100001, "1      " },
        { "%.100000d", 100000, "0000000" },
        { "%100000s", 100000, "       " },
        { "%.100000s", 1, "1" },
        { "%100000c", 100000, "       " },
        { "%2147483647d", INT_MAX, "       " },
        { "%99999999999d", INT_MAX, "       " },
        { "%.99999999999d", INT_MAX, "0000000" },
        { "%2147483647d%2147483647d", INT_MAX, "       " },
        { "%-2147483647s|", INT_MAX, "1      " },
    };
    for (auto &c : cases) {
        char buf[16];
        memset(buf, GUARD, sizeof(buf));
        // Every format takes at most two arguments, all of one 32-bit slot.
        int n = strchr(c.fmt, 's') ? snprintf(buf, 8, c.fmt, "1") : strchr(c.fmt, 'c')
                    ? snprintf(buf, 8, c.fmt, ' ') : snprintf(buf, 8, c.fmt, 1, 1);
        XT_EXPECT_EQ(t, n, c.ret);
        XT_EXPECT_STREQ(t, buf, c.stored);
        XT_EXPECT(t, guard_intact(buf + 8, sizeof(buf) - 8));
    }

    // Width INT_MIN from the argument list: left-justified at INT_MAX.
    char buf[16];
    memset(buf, GUARD, sizeof(buf));
    XT_EXPECT_EQ(t, snprintf(buf, 8, "%*d", INT_MIN, 1), INT_MAX);
    XT_EXPECT_STREQ(t, buf, "1      ");
    XT_EXPECT(t, guard_intact(buf + 8, sizeof(buf) - 8));
    memset(buf, GUARD, sizeof(buf));
    XT_EXPECT_EQ(t, snprintf(buf, 8, "%100000p", (void *)0x1234), 100000);
    XT_EXPECT_STREQ(t, buf, "       ");
    XT_EXPECT(t, guard_intact(buf + 8, sizeof(buf) - 8));
}

static void vsprintf_pointers(xtest *t) {
    void *p = (void *)0x1234;
    FMT("00001234|c0001000", "%p|%p", p, (void *)0xc0001000);
    FMT("    1234|1234    |", "%*p|%-8p|", 8, p, p);
    RAW("(null)|    (null)|(nu", "%p|%10p|%.3p", nullptr, nullptr, nullptr);
    // Letters and digits after the 'p' belong to the conversion.
    FMT("00001234-", "%pabc123-", p);
    FMT("00001234 00001234", "%pX %pI", p, p);
    FMT("(null) (null) (null)", "%pI4 %pM %pR", nullptr, nullptr, nullptr);
}

// Code addresses: 'S' and 'F' as the symbol lookup writes them, 's' and 'f'
// the name alone, an address in no symbol as itself; laid out like strings.
static void vsprintf_symbols(xtest *t) {
    void *p = (char *)&printk + 4;
    char sym[KSYM_SYMBOL_LEN], want[2 * KSYM_SYMBOL_LEN];
    sprint_symbol(sym, (unsigned long)p);
    XT_ASSERT(t, !strncmp(sym, "printk+0x4/0x", 13));
    snprintf(want, sizeof(want), "%s %s printk printk", sym, sym);
    FMT(want, "%pS %pF %ps %pf", p, p, p, p);
    FMT("0x10 0x10 0x10 0x10", "%pS %pF %ps %pf", (void *)0x10, (void *)0x10, (void *)0x10,
        (void *)0x10);
    RAW("    printk|printk    |pri|(null)", "%10ps|%-10pf|%.3ps|%pS", p, p, p, nullptr);
    snprintf(want, sizeof(want), "%40s|", sym);
    FMT(want, "%40pS|", p);
}

static void vsprintf_addresses(xtest *t) {
    static const u8 v4[4] = { 192, 168, 1, 10 };
    static const u8 v4zero[4] = { 0, 0, 0, 0 };
    FMT("192.168.1.10 192.168.001.010 0.0.0.0 000.000.000.000", "%pI4 %pi4 %pI4 %pi4", v4, v4,
        v4zero, v4zero);
    RAW("   192.168.1.10|192.168.1.10   |192.1", "%15pI4|%-15pI4|%.5pI4", v4, v4, v4);

    static const u8 mac[6] = { 0x00, 0x1b, 0x21, 0x3a, 0x4f, 0xe5 };
    FMT("00:1b:21:3a:4f:e5 001b213a4fe5", "%pM %pm", mac, mac);

    static const u8 v6[16] = { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
    FMT("2001:0db8:0000:0000:0000:0000:0000:0001", "%pI6", v6);
    FMT("20010db8000000000000000000000001", "%pi6", v6);
}

static void vsprintf_ipv6_compressed(xtest *t) {
    static const struct {
        u16 group[8];
        const char *text;
    } cases[] = {
        { { 0, 0, 0, 0, 0, 0, 0, 1 }, "::1" },
        { { 0, 0, 0, 0, 0, 0, 0, 0 }, "::" },
        { { 0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304 }, "::ffff:1.2.3.4" },
        { { 0x2001, 0xdb8, 0, 0, 0, 0, 0, 1 }, "2001:db8::1" },
        { { 0xfe80, 0, 0, 0, 0, 0, 0, 0 }, "fe80::" },
        { { 1, 2, 3, 4, 5, 6, 7, 8 }, "1:2:3:4:5:6:7:8" },
        // A single zero group stays; the first of two equal runs wins.
        { { 1, 0, 2, 3, 4, 5, 6, 7 }, "1:0:2:3:4:5:6:7" },
        { { 0x2001, 0xdb8, 0, 0, 1, 0, 0, 1 }, "2001:db8::1:0:0:1" },
        { { 0x2001, 0xdb8, 0, 1, 0, 0, 0, 1 }, "2001:db8:0:1::1" },
        { { 0x2001, 0, 0, 1, 0, 0, 0, 0 }, "2001:0:0:1::" },
        { { 0xabcd, 0x0ef0, 0x0012, 0x0003, 0, 0, 0, 0x1000 }, "abcd:ef0:12:3::1000" },
        // ISATAP, both forms, end in a dotted IPv4 address.
        { { 0xfe80, 0, 0, 0, 0, 0x5efe, 0xc0a8, 0x0101 }, "fe80::5efe:192.168.1.1" },
        { { 0xfe80, 0, 0, 0, 0x0200, 0x5efe, 0x0a00, 0x0001 }, "fe80::200:5efe:10.0.0.1" },
        // Mapped only behind 80 zero bits; otherwise all hexadecimal.
        { { 0, 0, 0, 1, 0, 0xffff, 0x0102, 0x0304 }, "::1:0:ffff:102:304" },
    };
    for (auto &c : cases) {
        u8 addr[16];
        for (int i = 0; i < 8; i++) {
            addr[2 * i] = c.group[i] >> 8;
            addr[2 * i + 1] = c.group[i] & 0xff;
        }
        FMT(c.text, "%pI6c", addr);
    }
    static const u8 loopback[16] = { [15] = 1 };
    FMT("  ::1|::1  |", "%5pI6c|%-5pI6c|", loopback, loopback);
}

static void vsprintf_resources(xtest *t) {
    static const struct {
        resource res;
        const char *text;
    } cases[] = {
        { { 0x1000, 0x1fff, "ram", RESOURCE_MEM }, "[0x001000-0x001fff]" },
        { { 0xfe0000000ULL, 0xfe00fffffULL, "ccsr", RESOURCE_MEM }, "[0xfe0000000-0xfe00fffff]" },
        { { 0x3f8, 0x3ff, "serial", RESOURCE_IO }, "[0x3f8-0x3ff]" },
        { { 0x1, 0x2, "io", RESOURCE_IO }, "[0x01-0x02]" },
        { { 0, 0xff, "other", 0 }, "[0x0-0xff]" },
        { { 0, ~0ULL, "all", RESOURCE_MEM }, "[0x000000-0xffffffffffffffff]" },
    };
    for (auto &c : cases)
        FMT(c.text, "%pR", &c.res);
    FMT("       [0x3f8-0x3ff]", "%20pR", &cases[2].res);
}

// A full row of text, a NUL, DEL and a high byte, then four more bytes.
static const u8 dump_data[20] = { 'H', 'e', 'l', 'l', 'o', ',', ' ', 'w', 'o', 'r',
                                  'l', 'd', '!', 0x00, 0x7f, 0x80, 'A', 'B', 'C', 'D' };

static void vsprintf_hex_dump_rows(xtest *t) {
    static const struct {
        size_t offset, len;
        int rowsize, groupsize;
        bool ascii;
        const char *row;
    } cases[] = {
        { 0, 16, 16, 1, true, "48 65 6c 6c 6f 2c 20 77 6f 72 6c 64 21 00 7f 80  Hello, world!..." },
        { 0, 16, 16, 2, true, "4865 6c6c 6f2c 2077 6f72 6c64 2100 7f80  Hello, world!..." },
        { 0, 16, 16, 4, true, "48656c6c 6f2c2077 6f726c64 21007f80  Hello, world!..." },
        { 0, 16, 16, 8, true, "48656c6c6f2c2077 6f726c6421007f80  Hello, world!..." },
        { 0, 16, 16, 1, false, "48 65 6c 6c 6f 2c 20 77 6f 72 6c 64 21 00 7f 80" },
        { 0, 16, 16, 4, false, "48656c6c 6f2c2077 6f726c64 21007f80" },
        // The length is cut to the row; an unknown row size is 16.
        { 0, 20, 16, 4, false, "48656c6c 6f2c2077 6f726c64 21007f80" },
        { 0, 20, 20, 4, false, "48656c6c 6f2c2077 6f726c64 21007f80" },
        // A short last row keeps the text column of the full rows.
        { 16, 4, 16, 4, true, "41424344                             ABCD" },
        { 16, 4, 16, 2, true, "4142 4344                                ABCD" },
        { 16, 4, 16, 1, true, "41 42 43 44                                      ABCD" },
        // Group sizes that do not divide the length, or are not 2, 4 or 8, act as 1.
        { 16, 4, 16, 8, false, "41 42 43 44" },
        { 16, 3, 16, 2, false, "41 42 43" },
        { 16, 4, 16, 3, false, "41 42 43 44" },
        { 16, 4, 16, 0, false, "41 42 43 44" },
        { 0, 20, 32, 4, false, "48656c6c 6f2c2077 6f726c64 21007f80 41424344" },
        { 0, 0, 16, 1, true, "" },
    };
    for (auto &c : cases) {
        char line[200];
        hex_dump_to_buffer(dump_data + c.offset, c.len, c.rowsize, c.groupsize, line, sizeof(line), c.ascii);
        if (strcmp(line, c.row))
            xtest_fail(t, __FILE__, __LINE__, "row %u+%u/%d/%d: got \"%s\", want \"%s\"",
                       (unsigned)c.offset, (unsigned)c.len, c.rowsize, c.groupsize, line, c.row);
    }

    // 32-byte rows put the text column after room for 32 bytes.
    char line[200];
    hex_dump_to_buffer(dump_data, 20, 32, 1, line, sizeof(line), true);
    XT_EXPECT_EQ(t, strlen(line), 97u + 20);
    XT_EXPECT_EQ(t, line[96], ' ');
    XT_EXPECT_EQ(t, line[97], 'H');
}

// A line buffer too small for the row: cut, terminated, nothing behind it.
static void vsprintf_hex_dump_small_buffer(xtest *t) {
    static const u8 data[16] = { 0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                                 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h' };
    for (int group = 1; group <= 8; group *= 2) {
        for (size_t size = 1; size <= 60; size++) {
            char line[80];
            char full[200];
            memset(line, GUARD, sizeof(line));
            hex_dump_to_buffer(data, sizeof(data), 16, group, line, size, true);
            hex_dump_to_buffer(data, sizeof(data), 16, group, full, sizeof(full), true);
            size_t len = strnlen(line, size);
            XT_ASSERT(t, len < size);
            XT_EXPECT(t, len == size - 1 || len == strlen(full));
            XT_EXPECT(t, !strncmp(line, full, len));
            XT_EXPECT(t, guard_intact(line + size, sizeof(line) - size));
        }
    }
    char untouched = GUARD;
    hex_dump_to_buffer(data, sizeof(data), 16, 1, &untouched, 0, true);
    XT_EXPECT_EQ(t, (u8)untouched, GUARD);
}

// The rows go to the console; lib_vsprintf matches them there.
static void vsprintf_print_hex_dump(xtest *t) {
    print_hex_dump(KERN_INFO, "xtest-dump: ", DUMP_PREFIX_OFFSET, 16, 1, dump_data, sizeof(dump_data), true);
    print_hex_dump(KERN_INFO, "xtest-dump-addr: ", DUMP_PREFIX_ADDRESS, 32, 4, dump_data, 8, false);
    print_hex_dump(KERN_INFO, "xtest-dump-none: ", DUMP_PREFIX_NONE, 16, 2, dump_data, 4, true);
}

static void vsprintf_string_get_size(xtest *t) {
    static const struct {
        u64 size;
        int units;
        const char *text;
    } cases[] = {
        { 1500000, STRING_UNITS_10, "1.50 MB" },
        { 1023, STRING_UNITS_2, "1023 B" },
        { 1024, STRING_UNITS_2, "1.00 KiB" },
        { 1536, STRING_UNITS_2, "1.50 KiB" },
        { 0, STRING_UNITS_10, "0 B" },
        { 5, STRING_UNITS_10, "5.00 B" },
        { 999, STRING_UNITS_10, "999 B" },
        { 1000, STRING_UNITS_10, "1.00 kB" },
        { 12345678, STRING_UNITS_10, "12.3 MB" },
        { 123456789, STRING_UNITS_10, "123 MB" },
        { 999999, STRING_UNITS_10, "999 kB" },
        { 80026361856ULL, STRING_UNITS_10, "80.0 GB" },
        { 80026361856ULL, STRING_UNITS_2, "74.5 GiB" },
        { ULLONG_MAX, STRING_UNITS_10, "18.4 EB" },
        { ULLONG_MAX, STRING_UNITS_2, "15.9 EiB" },
    };
    for (auto &c : cases) {
        char buf[16];
        XT_EXPECT_EQ(t, string_get_size(c.size, c.units, buf, sizeof(buf)), 0);
        XT_EXPECT_STREQ(t, buf, c.text);
    }

    // The disk driver's 10-byte buffers; a shorter one cuts the text.
    char buf[16];
    memset(buf, GUARD, sizeof(buf));
    string_get_size(80026361856ULL, STRING_UNITS_2, buf, 5);
    XT_EXPECT_STREQ(t, buf, "74.5");
    XT_EXPECT(t, guard_intact(buf + 5, sizeof(buf) - 5));
    XT_EXPECT_EQ(t, string_get_size(1, 2, buf, sizeof(buf)), -EINVAL);
    XT_EXPECT_STREQ(t, buf, "");
}

static void vsprintf_kasprintf(xtest *t) {
    char *p = kasprintf(GFP_KERNEL, "%s-%d:%pI4", "eth", 3, "\x0a\x00\x00\x01");
    XT_ASSERT(t, p);
    XT_EXPECT_STREQ(t, p, "eth-3:10.0.0.1");
    XT_EXPECT(t, ksize(p) >= strlen(p) + 1);
    kfree(p);

    p = kasprintf(GFP_ATOMIC, "%s", "");
    XT_ASSERT(t, p);
    XT_EXPECT_STREQ(t, p, "");
    kfree(p);

    // Longer than any fixed buffer here; the arguments are used twice.
    p = kasprintf(GFP_KERNEL, "%300d|%s", 7, "end");
    XT_ASSERT(t, p);
    XT_EXPECT_EQ(t, strlen(p), 304u);
    XT_EXPECT_STREQ(t, p + 299, "7|end");
    kfree(p);
}

XTEST_SUITE(vsprintf,
            XTEST_CASE(vsprintf_integers),
            XTEST_CASE(vsprintf_qualifiers),
            XTEST_CASE(vsprintf_width_precision),
            XTEST_CASE(vsprintf_chars_strings),
            XTEST_CASE(vsprintf_unknown_conversions),
            XTEST_CASE(vsprintf_count_store),
            XTEST_CASE(vsprintf_bounds),
            XTEST_CASE(vsprintf_huge_widths),
            XTEST_CASE(vsprintf_pointers),
            XTEST_CASE(vsprintf_symbols),
            XTEST_CASE(vsprintf_addresses),
            XTEST_CASE(vsprintf_ipv6_compressed),
            XTEST_CASE(vsprintf_resources),
            XTEST_CASE(vsprintf_hex_dump_rows),
            XTEST_CASE(vsprintf_hex_dump_small_buffer),
            XTEST_CASE(vsprintf_print_hex_dump),
            XTEST_CASE(vsprintf_string_get_size),
            XTEST_CASE(vsprintf_kasprintf));

XTEST_SUITE(vsprintf_warn, XTEST_CASE(vsprintf_negative_size));
