// Device-memory block helpers, string I/O at one address and the port
// accessors, run against ordinary memory standing in for a device.
#include <asm/io.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>
#include <arch/powerpc/kernel/io_block_internal.h>

namespace {

// Writes 'B' or 'W' per access, in order.
struct trace_mover {
    // Holds 31 letters and the terminator. put() drops further accesses without a sign, so an
    // expected string has to stay shorter than that; the longest one in the table is six.
    char log[32];
    int n = 0;
    void put(char c) {
        if (n < 31)
            log[n++] = c;
        log[n] = 0;
    }
    void byte(unsigned long, unsigned long) { put('B'); }
    // Or-ing the addresses catches a misaligned word on either side: 0x1000 | 0x2001 has low bits
    // 1 and logs '?'. No expected string contains '?', so such an access fails the comparison.
    void word(unsigned long d, unsigned long s) { put((d | s) & 3 ? '?' : 'W'); }
    // The one-address overloads serve io_set_split, the two-address ones io_copy_split.
    void byte(unsigned long) { put('B'); }
    void word(unsigned long d) { put(d & 3 ? '?' : 'W'); }
};

} // namespace

// The addresses are plain numbers that trace_mover only inspects, so no memory is touched. Copying
// 9 bytes from 0x2001 to 0x1001 takes three bytes to reach alignment, one word while more than
// four remain, then two bytes: "BBBWBB". A fill does use a word for its last four bytes, hence "W"
// against "BBBB" for n = 4.
static void io_block_access_order(xtest *t) {
    static const struct {
        bool fill;
        unsigned long dst, src, n;
        const char *want;
    } cases[] = {
        { false, 0x1000, 0x2000, 8, "WBBBB" }, // the last four go bytewise
        { false, 0x1000, 0x2000, 5, "WB" },
        { false, 0x1000, 0x2000, 4, "BBBB" },
        { false, 0x1001, 0x2001, 9, "BBBWBB" },
        { false, 0x1000, 0x2001, 6, "BBBBBB" }, // never both aligned
        { false, 0x1000, 0x2000, 0, "" },
        { true, 0x1002, 0, 7, "BBWB" },
        { true, 0x1000, 0, 4, "W" },
        { true, 0x1000, 0, 9, "WWB" },
        { true, 0x1001, 0, 3, "BBB" },
    };
    for (const auto &c : cases) {
        trace_mover m;
        // With n = 0 put() does not run, and the log would be compared without a terminator.
        m.log[0] = 0;
        if (c.fill)
            io_set_split(c.dst, c.n, m);
        else
            io_copy_split(c.dst, c.src, c.n, m);
        XT_EXPECT_STREQ(t, m.log, c.want);
    }
}

// Every alignment and short length: the bytes land where they belong and
// nothing around them is touched.
static void io_block_copies_data(xtest *t) {
    // The largest write ends at offset 3 + 4 + 13 = 20, so at least four guard bytes lie in front
    // and twelve behind. The alignment of 4 makes so and d the real misalignments.
    alignas(4) u8 src[32], dst[32], want[32];
    for (unsigned i = 0; i < sizeof(src); i++)
        src[i] = (u8)(0xa0 + i);
    int bad = 0;
    for (unsigned so = 0; so < 4; so++)
        for (unsigned d = 0; d < 4; d++)
            for (unsigned n = 0; n <= 13; n++) {
                for (int dir = 0; dir < 3; dir++) {
                    // Source bytes run from 0xa0 to 0xbf and the fill value is 0xc3, so a byte
                    // left at 0x5a was not written. Comparing the whole buffer checks the guard
                    // bytes too.
                    memset(dst, 0x5a, sizeof(dst));
                    memset(want, 0x5a, sizeof(want));
                    if (dir == 0) {
                        _memcpy_fromio(dst + d + 4, src + so, n);
                        memcpy(want + d + 4, src + so, n);
                    } else if (dir == 1) {
                        _memcpy_toio(dst + d + 4, src + so, n);
                        memcpy(want + d + 4, src + so, n);
                    } else {
                        _memset_io(dst + d + 4, 0xc3, n);
                        memset(want + d + 4, 0xc3, n);
                    }
                    if (memcmp(dst, want, sizeof(dst)))
                        bad++;
                }
            }
    XT_EXPECT_EQ(t, bad, 0);
}

static void io_string_fixed_address(xtest *t) {
    alignas(4) u8 reg[4] = { 0x12, 0x34, 0x56, 0x78 };
    u16 w[4] = { 0, 0, 0, 0xeeee };
    // The count is in elements: three reads of the same two bytes fill w[0] to w[2], and w[3]
    // shows that a fourth did not happen.
    _insw_ns((const volatile u16 *)reg, w, 3);
    XT_EXPECT_EQ(t, w[0], 0x1234); // not swapped
    XT_EXPECT_EQ(t, w[2], 0x1234);
    XT_EXPECT_EQ(t, w[3], 0xeeee);

    u8 b[3] = { 0, 0, 0 };
    _insb(reg + 1, b, 2);
    XT_EXPECT(t, b[0] == 0x34 && b[1] == 0x34 && b[2] == 0);

    const u32 out[3] = { 0x01020304, 0x05060708, 0x0a0b0c0d };
    alignas(4) u32 slot[2] = { 0, 0xdeadbeef };
    _outsl_ns((volatile u32 *)slot, out, 3);
    XT_EXPECT_EQ(t, slot[0], 0x0a0b0c0du); // each element went to the same place
    XT_EXPECT_EQ(t, slot[1], 0xdeadbeefu);

    u32 l[2] = { 7, 7 };
    // A zero or negative count must move nothing; taken as unsigned, -1 would run far past these
    // small arrays.
    static const long counts[] = { 0, -1 };
    for (long count : counts) {
        _insl_ns((const volatile u32 *)reg, l, count);
        _outsw_ns((volatile u16 *)slot, out, count);
        _outsb((volatile u8 *)slot, out, count);
    }
    XT_EXPECT(t, l[0] == 7 && l[1] == 7);
    XT_EXPECT_EQ(t, slot[0], 0x0a0b0c0du);
}

// Ports are little-endian at isa_io_base + port; a memory window stands in
// for the bridge's I/O space.
static void io_port_accessors(xtest *t) {
    alignas(4) u8 space[16];
    memset(space, 0, sizeof(space));
    unsigned long saved = isa_io_base;
    // From here port p is space[p]. The old base has to come back before the array goes out of
    // scope.
    isa_io_base = (unsigned long)space;

    outb(0x5a, 1);
    outw(0x1234, 2);
    outl(0x89abcdef, 4);
    u8 want[8] = { 0, 0x5a, 0x34, 0x12, 0xef, 0xcd, 0xab, 0x89 };
    XT_EXPECT(t, memcmp(space, want, sizeof(want)) == 0);
    XT_EXPECT_EQ(t, inb(1), 0x5a);
    XT_EXPECT_EQ(t, inw(2), 0x1234);
    XT_EXPECT_EQ(t, inl(4), 0x89abcdefu);

    u16 buf[2] = { 0x0102, 0x0304 };
    // The string forms keep memory order, unlike outw: the last element 0x0304 stays as 03 04.
    // Likewise insw reads the bytes 34 12 as 0x3412 where inw gives 0x1234.
    outsw(8, buf, 2);
    XT_EXPECT(t, space[8] == 0x03 && space[9] == 0x04);
    u16 in[2];
    insw(2, in, 2);
    XT_EXPECT(t, in[0] == 0x3412 && in[1] == 0x3412);
    XT_EXPECT(t, ioport_map(6, 2) == (void *)(space + 6));

    isa_io_base = saved;
}

XTEST_SUITE(io_access, XTEST_CASE(io_block_access_order), XTEST_CASE(io_block_copies_data),
            XTEST_CASE(io_string_fixed_address), XTEST_CASE(io_port_accessors));
