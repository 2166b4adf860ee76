// Bit operations and bitmaps: single bits and bit numbers, searches,
// whole-map logic and shifts, regions, remapping, and the text forms.
#include <asm/uaccess.h>
#include <xumel/bitmap.h>
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/sched.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

// Checks single-bit operations, then searches, logic, shifts, regions and text conversion of
// bitmaps held in 32-bit words, where bit n is bit n % 32 of word n / 32. Most cases walk a table
// of inputs and hand-worked results; the others run a sequence in which a call works on the map
// the previous one left, so the order of those lines matters. Many sizes, such as 33 or 40, end
// inside a word, and the bits above them hold junk on purpose, to show whether a function reads or
// writes past its size.
static void bitops_bit_numbers(xtest *t) {
    static const struct {
        u32 x;
        int ffs, fls;
        unsigned long ffz;
        unsigned int weight;
    } cases[] = {
        { 0, 0, 0, 0, 0 },
        { 1, 1, 1, 1, 1 },
        { 0x80000000, 32, 32, 0, 1 },
        { 0x00f0, 5, 8, 0, 4 },
        { 0xffffffff, 1, 32, 32, 32 },
        { 0x7fffffff, 1, 31, 31, 31 },
        { 0xaaaaaaaa, 2, 32, 0, 16 },
        { 0x00010001, 1, 17, 1, 2 },
    };
    // ffs and fls count from 1 and keep 0 for "no bit": 0x00f0 has bits 4 to 7, so they give 5 and
    // 8. ffz counts from 0 and gives 32 when no bit is clear.
    for (const auto &c : cases) {
        XT_EXPECT_EQ(t, ffs((int)c.x), c.ffs);
        XT_EXPECT_EQ(t, fls(c.x), c.fls);
        XT_EXPECT_EQ(t, ffz(c.x), c.ffz);
        XT_EXPECT_EQ(t, hweight32(c.x), c.weight);
        // __ffs and __fls count from 0 and have no result to spare for an empty word, so zero is
        // not passed to them.
        if (c.x) {
            XT_EXPECT_EQ(t, __ffs(c.x), (unsigned long)c.ffs - 1);
            XT_EXPECT_EQ(t, __fls(c.x), (unsigned long)c.fls - 1);
        }
    }
    XT_EXPECT_EQ(t, hweight16(0xffff), 16u);
    XT_EXPECT_EQ(t, hweight16(0x8001), 2u);
    XT_EXPECT_EQ(t, hweight8(0xff), 8u);
    XT_EXPECT_EQ(t, hweight8(0x5a), 4u);
    // Both halves have to be counted: 32 from the high word and 1 from the low.
    XT_EXPECT_EQ(t, hweight64(0xffffffff00000001ull), 33ul);
    XT_EXPECT_EQ(t, fls64(0), 0);
    // The high word decides when it is not zero: bit 40 is bit 8 there, so 32 + 9 = 41. The value
    // 3 below has an empty high word and falls back to the low one.
    XT_EXPECT_EQ(t, fls64(1ull << 40), 41);
    XT_EXPECT_EQ(t, fls64(3), 2);
}

// The atomic and the plain forms agree, across word boundaries.
static void bitops_set_clear_test(xtest *t) {
    unsigned long map[2] = { 0, 0 };
    XT_EXPECT_EQ(t, test_and_set_bit(33, map), 0);
    XT_EXPECT_EQ(t, test_and_set_bit(33, map), 1);
    // Bit 33 is bit 1 of the second word, hence 2, and setting it a second time changed nothing.
    XT_EXPECT_EQ(t, map[1], 2ul);
    set_bit(0, map);
    set_bit(31, map);
    XT_EXPECT_EQ(t, map[0], 0x80000001ul);
    clear_bit(0, map);
    XT_EXPECT_EQ(t, map[0], 0x80000000ul);
    // Bit 63 is the top bit of the second word; the 2 left there by bit 33 has to survive the
    // flip.
    change_bit(63, map);
    XT_EXPECT_EQ(t, map[1], 0x80000002ul);
    XT_EXPECT_EQ(t, test_and_clear_bit(63, map), 1);
    XT_EXPECT_EQ(t, test_and_clear_bit(63, map), 0);
    // The change returns the old value, so two in a row report 0 and then 1 and leave bit 40 as it
    // began.
    XT_EXPECT_EQ(t, test_and_change_bit(40, map), 0);
    XT_EXPECT_EQ(t, test_bit(40, map), 1);
    XT_EXPECT_EQ(t, test_and_change_bit(40, map), 1);
    XT_EXPECT_EQ(t, test_bit(40, map), 0);

    // A fresh map for the plain forms, so that nothing left by the atomic ones can hide a wrong
    // result.
    unsigned long p[2] = { 0, 0 };
    __set_bit(35, p);
    XT_EXPECT_EQ(t, p[1], 8ul);
    XT_EXPECT_EQ(t, __test_and_set_bit(35, p), 1);
    XT_EXPECT_EQ(t, __test_and_clear_bit(35, p), 1);
    XT_EXPECT_EQ(t, __test_and_change_bit(2, p), 0);
    XT_EXPECT_EQ(t, p[0], 4ul);
    // The change clears the bit that __test_and_change_bit set, and the clear then meets a bit
    // already clear, which must stay so.
    __change_bit(2, p);
    __clear_bit(2, p);
    XT_EXPECT_EQ(t, p[0] | p[1], 0ul);
}

// A bit known at build time, cleared and set by the instruction's own
// constant: the clear takes that bit alone off either word, and the set
// finds it clear, then set, across each half of a word.
template <int N> static void bitops_constant_bit(xtest *t) {
    // Starting from all ones shows a clear that takes off more than its own bit. N must be 0 to
    // 63, since it also picks the word. For N = 47 that is word 1, bit 15, and the word left is
    // 0xffff7fff.
    unsigned long map[2] = { ~0ul, ~0ul };
    clear_bit(N, map);
    XT_EXPECT_EQ(t, map[N / 32], ~(1ul << (N % 32)));
    // 1 - N / 32 is the index of the other word, which has to stay untouched.
    XT_EXPECT_EQ(t, map[1 - N / 32], ~0ul);
    XT_EXPECT_EQ(t, test_and_set_bit(N, map), 0);
    XT_EXPECT_EQ(t, test_and_set_bit(N, map), 1);
    XT_EXPECT_EQ(t, map[N / 32], ~0ul);
}

// Bits 0, 15, 16 and 31 are the ends of the two 16-bit halves of a word, and 32, 47, 48 and 63 are
// the same places in the second word. Each needs its own instantiation because N is a template
// argument.
static void bitops_constant_bits(xtest *t) {
    bitops_constant_bit<0>(t);
    bitops_constant_bit<1>(t);
    bitops_constant_bit<15>(t);
    bitops_constant_bit<16>(t);
    bitops_constant_bit<30>(t);
    bitops_constant_bit<31>(t);
    bitops_constant_bit<32>(t);
    bitops_constant_bit<47>(t);
    bitops_constant_bit<48>(t);
    bitops_constant_bit<63>(t);
}

// Searches over maps whose last word carries junk above the size.
static void bitmap_search(xtest *t) {
    // A search that finds nothing returns the size, so callers compare the result with the size
    // and not with -1. In the fourth row 0xffffff80 has its lowest bit at 7, so the next set bit
    // from offset 1 is 32 + 7 = 39.
    static const struct {
        unsigned long map[3];
        unsigned long size, offset;
        unsigned long next, next_zero;
    } cases[] = {
        { { 0, 0, 0 }, 40, 0, 40, 0 },          // empty: exactly the size, not 64
        { { 0, 0, 0 }, 40, 40, 40, 40 },        // offset at the size
        { { 0, 0, 0 }, 40, 1000, 40, 40 },      // offset beyond
        { { 1, 0xffffff80, 0 }, 40, 1, 39, 1 }, // bits 0, 39 and junk above 40
        { { 1, 0xffffff80, 0 }, 40, 39, 39, 40 },
        { { 0, 0x00ff0000, 0 }, 40, 0, 40, 0 },  // junk set apart from the size
        { { ~0ul, 0x0000ffff, 0 }, 40, 33, 33, 40 }, // junk clear apart from the size
        { { ~0ul, ~0ul, 0 }, 64, 0, 0, 64 },
        { { ~0ul, ~0ul, 0 }, 65, 10, 10, 64 },
        { { 0, 0, 1 }, 65, 0, 64, 0 },
        { { 0, 0, 1 }, 64, 0, 64, 0 },           // bit 64 lies outside
        { { 0xfffffff0, 0, 0 }, 96, 3, 4, 3 },
        { { 0x0f, 0, 0 }, 96, 2, 2, 4 },
        { { 0, 0x10000, 0 }, 96, 17, 48, 17 },
        { { 0x1, 0, 0 }, 1, 0, 0, 1 },
    };
    for (const auto &c : cases) {
        unsigned long nb = find_next_bit(c.map, c.size, c.offset);
        unsigned long nz = find_next_zero_bit(c.map, c.size, c.offset);
        if (nb != c.next || nz != c.next_zero)
            xtest_fail(t, __FILE__, __LINE__, "map %lx %lx %lx size %lu offset %lu: next %lu zero %lu",
                       c.map[0], c.map[1], c.map[2], c.size, c.offset, nb, nz);
    }
    // Here too the size stands for "none". 0xff00 in the second word is bits 40 to 47: with size
    // 40 they are ignored and bit 0 is the last, with size 48 the answer is 47. In the final row
    // the one set bit, 31, lies just outside a size of 31.
    static const struct {
        unsigned long map[2];
        unsigned long size, last;
    } last_cases[] = {
        { { 0, 0 }, 64, 64 },       { { 1, 0 }, 64, 0 },           { { 0, 0x80000000 }, 64, 63 },
        { { 1, 0xff00 }, 40, 0 },   { { 1, 0xff00 }, 48, 47 },     { { 0, 0 }, 0, 0 },
        { { 0x80000000, 0 }, 31, 31 },
    };
    for (const auto &c : last_cases)
        XT_EXPECT_EQ(t, find_last_bit(c.map, c.size), c.last);
    unsigned long m[2] = { 0x10, 0x1 };
    XT_EXPECT_EQ(t, find_first_bit(m, 64), 4ul);
    XT_EXPECT_EQ(t, find_first_zero_bit(m, 64), 0ul);
    // The sum shows a bit that is skipped or visited twice: bits 4 and 32 give 36.
    unsigned long seen = 0, b;
    for_each_set_bit(b, m, 64ul)
        seen += b;
    XT_EXPECT_EQ(t, seen, 4ul + 32);
}

// Little-endian maps: bit i is bit i % 8 of byte i / 8, whatever the word order.
static void bitmap_search_le(xtest *t) {
    // Filling the bytes fixes the bits on any byte order, while the words give the pointer type
    // the search takes. Set are bit 8 (byte 1), 31 (byte 3), 33 (byte 4) and 40 to 63.
    union {
        u8 bytes[8];
        unsigned long words[2];
    } m = { { 0x00, 0x01, 0x00, 0x80, 0x02, 0xff, 0xff, 0xff } };
    // Size 34 and size 33 both give 33 from offset 32, for different reasons: in the first, bit 33
    // is found; in the second it lies outside and 33 is the size, meaning none.
    static const struct {
        unsigned long size, offset, next, next_zero;
    } cases[] = {
        { 64, 0, 8, 0 },  { 64, 9, 31, 9 },  { 64, 32, 33, 32 }, { 34, 32, 33, 32 },
        { 33, 32, 33, 32 }, { 64, 40, 40, 64 }, { 64, 34, 40, 34 }, { 40, 34, 40, 34 },
        { 8, 0, 8, 0 },
    };
    for (const auto &c : cases) {
        unsigned long nb = generic_find_next_le_bit(m.words, c.size, c.offset);
        unsigned long nz = generic_find_next_zero_le_bit(m.words, c.size, c.offset);
        if (nb != c.next || nz != c.next_zero)
            xtest_fail(t, __FILE__, __LINE__, "size %lu offset %lu: next %lu zero %lu, want %lu %lu",
                       c.size, c.offset, nb, nz, c.next, c.next_zero);
    }
}

// Junk above the size is ignored when read; complement writes zeros there.
static void bitmap_logic(xtest *t) {
    unsigned long a[2] = { 0x0000000f, 0xffffff00 }; // bits 0-3, junk above 40
    unsigned long b[2] = { 0x00000003, 0x00000000 };
    unsigned long full[2] = { ~0ul, 0xff };
    unsigned long d[2];

    // The low 8 bits of 0xffffff00 are clear, so the map is empty although the word is not.
    XT_EXPECT_EQ(t, bitmap_empty(a + 1, 8), 1);
    XT_EXPECT_EQ(t, bitmap_empty(a, 40), 0);
    XT_EXPECT_EQ(t, bitmap_full(full, 40), 1);
    XT_EXPECT_EQ(t, bitmap_full(full, 41), 0);
    // A map of no bits counts as full, as it has no clear bit.
    XT_EXPECT_EQ(t, bitmap_full(full, 0), 1);
    XT_EXPECT_EQ(t, bitmap_equal(a, b, 40), 0);
    unsigned long a2[2] = { 0x0000000f, 0x00000000 };
    XT_EXPECT_EQ(t, bitmap_equal(a, a2, 40), 1);
    // The maps first differ at bit 40, which a size of 41 takes in and 40 leaves out.
    XT_EXPECT_EQ(t, bitmap_equal(a, a2, 41), 0);
    XT_EXPECT_EQ(t, bitmap_weight(a, 40), 4);
    // At 64 bits the former junk counts: 4 + 24 = 28.
    XT_EXPECT_EQ(t, bitmap_weight(a, 64), 28);
    XT_EXPECT_EQ(t, bitmap_subset(b, a, 40), 1);
    XT_EXPECT_EQ(t, bitmap_subset(a, b, 40), 0);
    XT_EXPECT_EQ(t, bitmap_subset(a, a2, 40), 1);
    XT_EXPECT_EQ(t, bitmap_intersects(a, b, 40), 1);
    // Only bits from 40 up are set, so what this map shares with a depends on whether the size
    // reaches bit 40.
    unsigned long hi[2] = { 0, 0xffffff00 };
    XT_EXPECT_EQ(t, bitmap_intersects(hi, a, 40), 0);
    XT_EXPECT_EQ(t, bitmap_intersects(hi, a, 41), 1);

    // Bits 32 to 39 were clear and become 0xff; the rest of that word is written as zero, not as
    // the complement of the junk.
    bitmap_complement(d, a, 40);
    XT_EXPECT_EQ(t, d[0], 0xfffffff0ul);
    XT_EXPECT_EQ(t, d[1], 0xfful);
    // The and and andnot forms also return whether any bit within the size is left, so a caller
    // need not test the result for emptiness.
    XT_EXPECT_EQ(t, bitmap_and(d, a, b, 40), 1);
    XT_EXPECT_EQ(t, d[0], 3ul);
    XT_EXPECT_EQ(t, bitmap_and(d, hi, a, 40), 0); // only junk in common
    XT_EXPECT_EQ(t, bitmap_andnot(d, a, b, 40), 1);
    XT_EXPECT_EQ(t, d[0], 0xcul);
    XT_EXPECT_EQ(t, bitmap_andnot(d, b, a, 40), 0);
    bitmap_or(d, a2, hi, 64);
    XT_EXPECT_EQ(t, d[0], 0xful);
    XT_EXPECT_EQ(t, d[1], 0xffffff00ul);
    bitmap_xor(d, a, b, 64);
    XT_EXPECT_EQ(t, d[0], 0xcul);

    // The third word is a guard: neither the fill nor the zero below may reach it. The fill does
    // replace the whole second word, leaving 0xff with zeros above bit 39.
    unsigned long z[3] = { 1, 2, 3 };
    bitmap_fill(z, 40);
    XT_EXPECT_EQ(t, z[0], ~0ul);
    XT_EXPECT_EQ(t, z[1], 0xfful);
    XT_EXPECT_EQ(t, z[2], 3ul);
    bitmap_zero(z, 64);
    XT_EXPECT_EQ(t, z[0] | z[1], 0ul);
    XT_EXPECT_EQ(t, z[2], 3ul);
}

static void bitmap_shifts(xtest *t) {
    // Bits move across words as in one long number. Right by 33, {1, 2, 3} has bits 33, 64 and 65
    // land on 0, 31 and 32, giving {0x80000001, 1, 0}. Left by 63, bits 0 and 1 land on 63 and 64.
    // A shift of the size or more leaves zeros.
    static const struct {
        bool left;
        int shift, bits;
        unsigned long src[3], want[3];
    } cases[] = {
        { false, 4, 96, { 0xf0, 0x1, 0 }, { 0x1000000f, 0, 0 } },
        { false, 32, 96, { 1, 2, 3 }, { 2, 3, 0 } },
        { false, 33, 96, { 1, 2, 3 }, { 0x80000001, 1, 0 } },
        { false, 96, 96, { ~0ul, ~0ul, ~0ul }, { 0, 0, 0 } },
        { false, 200, 96, { ~0ul, ~0ul, ~0ul }, { 0, 0, 0 } },
        { false, 0, 96, { 1, 2, 3 }, { 1, 2, 3 } },
        // Source bits above the size are masked before shifting down.
        { false, 4, 40, { 0, 0xfffff0f3, 0 }, { 0x30000000, 0xf, 0 } },
        { true, 4, 96, { 0xf0000001, 0, 0 }, { 0x10, 0xf, 0 } },
        { true, 32, 96, { 1, 2, 3 }, { 0, 1, 2 } },
        { true, 63, 96, { 3, 0, 0 }, { 0, 0x80000000, 1 } },
        { true, 96, 96, { ~0ul, ~0ul, ~0ul }, { 0, 0, 0 } },
        // Bits shifted past the size are dropped from the top word.
        { true, 8, 40, { 0xff000001, 0xff, 0 }, { 0x100, 0xff, 0 } },
        { true, 0, 40, { 1, 0xffffffff, 0 }, { 1, 0xff, 0 } },
    };
    for (const auto &c : cases) {
        // The junk in d shows a word that the shift fails to write.
        unsigned long d[3] = { 0xdead, 0xbeef, 0 };
        // The same shift is run with source and destination one map. That works only if words are
        // written in an order that never overwrites one still to be read: upwards for a right
        // shift, downwards for a left one.
        unsigned long inplace[3] = { c.src[0], c.src[1], c.src[2] };
        if (c.left) {
            bitmap_shift_left(d, c.src, c.shift, c.bits);
            bitmap_shift_left(inplace, inplace, c.shift, c.bits);
        } else {
            bitmap_shift_right(d, c.src, c.shift, c.bits);
            bitmap_shift_right(inplace, inplace, c.shift, c.bits);
        }
        int words = BITS_TO_LONGS(c.bits);
        for (int i = 0; i < words; i++) {
            // Whole words are compared, so the bits above the size in the last word must match
            // too; the wanted values have zeros there.
            if (d[i] != c.want[i] || inplace[i] != c.want[i])
                xtest_fail(t, __FILE__, __LINE__, "%s %d of %d bits, word %d: %lx in place %lx, want %lx",
                           c.left ? "left" : "right", c.shift, c.bits, i, d[i], inplace[i],
                           c.want[i]);
        }
    }
}

// A region of order n is 2^n bits and starts at a multiple of its length. Finding one also marks
// it busy, so each call below depends on the ones before it.
static void bitmap_regions(xtest *t) {
    // Order 1 on 5 bits: positions 0 and 2 only; 4 would end beyond the map.
    unsigned long m[4] = { 0, 0, 0, 0 };
    XT_EXPECT_EQ(t, bitmap_find_free_region(m, 5, 1), 0);
    XT_EXPECT_EQ(t, bitmap_find_free_region(m, 5, 1), 2);
    XT_EXPECT_EQ(t, bitmap_find_free_region(m, 5, 1), -ENOMEM);
    XT_EXPECT_EQ(t, m[0], 0xful);
    bitmap_release_region(m, 0, 1);
    XT_EXPECT_EQ(t, m[0], 0xcul);
    XT_EXPECT_EQ(t, bitmap_find_free_region(m, 5, 0), 0);
    XT_EXPECT_EQ(t, bitmap_find_free_region(m, 5, 0), 1);
    // Bits 2 and 3 are still held by the order 1 region, so after 0 and 1 the next single free bit
    // is 4.
    XT_EXPECT_EQ(t, bitmap_find_free_region(m, 5, 0), 4);
    XT_EXPECT_EQ(t, bitmap_find_free_region(m, 5, 0), -ENOMEM);

    // A region is busy when any of its bits is set.
    unsigned long r[4] = { 0x100, 0, 0, 0 };
    // Order 2 at position 8 covers bits 8 to 11, and bit 8 is already set. The refused call must
    // leave the map alone, as the value checked two lines on shows.
    XT_EXPECT_EQ(t, bitmap_allocate_region(r, 8, 2), -EBUSY);
    XT_EXPECT_EQ(t, bitmap_allocate_region(r, 4, 2), 0);
    XT_EXPECT_EQ(t, r[0], 0x1f0ul);
    // Eight-bit regions at 0 and 8 are spoilt by bits 4 to 7 and bit 8, so 16 is the first free
    // one and adds 0xff0000.
    XT_EXPECT_EQ(t, bitmap_find_free_region(r, 128, 3), 16);
    XT_EXPECT_EQ(t, r[0], 0xff01f0ul);

    // Regions of more than a word span whole words.
    XT_EXPECT_EQ(t, bitmap_find_free_region(r, 128, 6), 64);
    // Order 6 is 64 bits, two whole words. The region at 0 is spoilt by the bits in the first
    // word, which leaves 64 as the only other place in 128 bits.
    XT_EXPECT_EQ(t, r[2], ~0ul);
    XT_EXPECT_EQ(t, r[3], ~0ul);
    XT_EXPECT_EQ(t, bitmap_find_free_region(r, 128, 6), -ENOMEM);
    bitmap_release_region(r, 64, 6);
    XT_EXPECT_EQ(t, r[2] | r[3], 0ul);
    // Order 5 is exactly one word; the second word has been free throughout.
    XT_EXPECT_EQ(t, bitmap_allocate_region(r, 32, 5), 0);
    XT_EXPECT_EQ(t, r[1], ~0ul);
}

static void bitmap_remapping(xtest *t) {
    unsigned long oldm[1] = { 0xf0 };         // 4-7
    unsigned long newm[1] = { 0xb000 };       // 12, 13, 15
    unsigned long none[1] = { 0 };
    static const struct {
        int oldbit, want;
    } cases[] = {
        { 4, 12 }, { 5, 13 }, { 6, 15 }, { 7, 12 }, // ordinal mod weight
        { 3, 3 },  { 20, 20 }, { -1, -1 },          // not in old: unchanged
    };
    for (const auto &c : cases)
        XT_EXPECT_EQ(t, bitmap_bitremap(c.oldbit, oldm, newm, 32), c.want);
    // With no bit in the new map there is nowhere to go, so the position is returned as it came.
    XT_EXPECT_EQ(t, bitmap_bitremap(5, oldm, none, 32), 5);

    // Bit 5 has ordinal 1 in old and goes to 13; bit 7 has ordinal 3, taken modulo 3 as 0, and
    // goes to 12. The ones preset in dst must be gone afterwards.
    unsigned long src[1] = { 0x1a0 }, dst[1] = { 0xffff };   // 5, 7, 8
    bitmap_remap(dst, src, oldm, newm, 32);
    XT_EXPECT_EQ(t, dst[0], 0x3100ul);                          // 13, 12 and 8 kept
    bitmap_remap(dst, src, oldm, none, 32);
    XT_EXPECT_EQ(t, dst[0], src[0]);
    // With source and destination the same map, the call changes nothing: a remap would have moved
    // bit 4 to 12. Callers need a separate destination.
    unsigned long same[1] = { 0x10 };
    bitmap_remap(same, same, oldm, newm, 32);
    XT_EXPECT_EQ(t, same[0], 0x10ul);

    unsigned long orig[1] = { 0x5 }, rel[1] = { 0x2a }, out[1] = { ~0ul }; // rel: 1, 3, 5
    bitmap_onto(out, orig, rel, 32);
    XT_EXPECT_EQ(t, out[0], 0x22ul); // m = 0 and 2 → 1 and 5
    // The same holds for bitmap_onto: in place, the map stays as it was.
    bitmap_onto(orig, orig, rel, 32);
    XT_EXPECT_EQ(t, orig[0], 0x5ul);

    // Folding takes each bit modulo the given size: 0 and 32 land on 0, 9 and 17 on 1, which gives
    // 3.
    unsigned long big[2] = { 0x20201, 0x1 }, f[2] = { ~0ul, ~0ul }; // 0, 9, 17, 32
    bitmap_fold(f, big, 8, 64);
    XT_EXPECT_EQ(t, f[0], 0x3ul);
    XT_EXPECT_EQ(t, f[1], 0ul);
    // A fold size of zero has no positions to fold onto and must give an empty map.
    bitmap_fold(f, big, 0, 64);
    XT_EXPECT_EQ(t, f[0] | f[1], 0ul);
}

// The copy holds ceil(n / 8) bytes in little-endian order and no more.
static void bitmap_little_endian_copy(xtest *t) {
    unsigned long src[2] = { 0x00000101, 0xffffff80 }; // bits 0, 8, 39; junk above 40
    u8 dst[8];
    // The filler shows how far the copy writes: 40 bits are 5 bytes, so the last three must still
    // be 0xee.
    memset(dst, 0xee, sizeof(dst));
    bitmap_copy_le(dst, src, 40);
    static const u8 want[8] = { 0x01, 0x01, 0x00, 0x00, 0x80, 0xee, 0xee, 0xee };
    XT_EXPECT_EQ(t, memcmp(dst, want, sizeof(want)), 0);
    memset(dst, 0xee, sizeof(dst));
    bitmap_copy_le(dst, src, 64);
    static const u8 want64[8] = { 0x01, 0x01, 0x00, 0x00, 0x80, 0xff, 0xff, 0xff };
    XT_EXPECT_EQ(t, memcmp(dst, want64, sizeof(want64)), 0);
}

static void bitmap_print(xtest *t) {
    // Hex has ceil(bits / 4) digits, so 9 bits print as "055", with a comma between 32-bit chunks
    // and the highest chunk first. The list form joins runs across words, as in "31-32".
    static const struct {
        unsigned long map[2];
        int bits;
        const char *hex, *list;
    } cases[] = {
        { { 1, 0x80 }, 40, "80,00000001", "0,39" },
        { { 0x8f, 0 }, 8, "8f", "0-3,7" },
        { { 0, 0 }, 32, "00000000", "" },
        { { ~0ul, ~0ul }, 64, "ffffffff,ffffffff", "0-63" },
        { { 0xf2, 0 }, 4, "2", "1" },                     // junk above 4 not shown
        { { 0, 1 }, 33, "1,00000000", "32" },
        { { 0x80000001, 1 }, 34, "1,80000001", "0,31-32" },
        { { 0x55, 0 }, 9, "055", "0,2,4,6" },
        { { 0, 0 }, 0, "", "" },
    };
    for (const auto &c : cases) {
        char buf[64];
        // A buffer full of 'x' shows a missing terminator, above all where the text is empty.
        memset(buf, 'x', sizeof(buf));
        int n = bitmap_scnprintf(buf, sizeof(buf), c.map, c.bits);
        XT_EXPECT_STREQ(t, buf, c.hex);
        XT_EXPECT_EQ(t, n, (int)strlen(c.hex));
        memset(buf, 'x', sizeof(buf));
        n = bitmap_scnlistprintf(buf, sizeof(buf), c.map, c.bits);
        XT_EXPECT_STREQ(t, buf, c.list);
        XT_EXPECT_EQ(t, n, (int)strlen(c.list));
    }

    // Bounded by the buffer: the count is of what was written.
    unsigned long m[2] = { 1, 0x80 };
    // Room for four characters and the NUL: "80,00000001" is cut to "80,0" and "1,3,5,7,9" to
    // "1,3,", even in the middle of an item.
    char small[5];
    XT_EXPECT_EQ(t, bitmap_scnprintf(small, sizeof(small), m, 40), 4);
    XT_EXPECT_STREQ(t, small, "80,0");
    unsigned long l[1] = { 0x2aa };
    XT_EXPECT_EQ(t, bitmap_scnlistprintf(small, sizeof(small), l, 32), 4);
    XT_EXPECT_STREQ(t, small, "1,3,");
    // With a buffer size of 0 not even the NUL may be written.
    small[0] = 'x';
    XT_EXPECT_EQ(t, bitmap_scnlistprintf(small, 0, l, 32), 0);
    XT_EXPECT_EQ(t, small[0], 'x');
}

static void bitmap_parse_hex(xtest *t) {
    // Chunks between commas are 32 bits each, the highest first. Overflow goes by the value and
    // not by the count of digits: "5,0" puts its top bit at 32 + 2 = 34, so it needs 35 bits and
    // fails with 34.
    static const struct {
        const char *text;
        int len; // -1: the whole text
        int bits;
        int ret;
        unsigned long want[2];
    } cases[] = {
        { "1,00000000", -1, 33, 0, { 0, 1 } },
        { "1,00000000", -1, 32, -EOVERFLOW, {} },
        { "  ff", -1, 32, 0, { 0xff, 0 } },
        { "ff  ", -1, 32, 0, { 0xff, 0 } },
        { "ff\n", -1, 32, 0, { 0xff, 0 } },
        { "f f", -1, 32, -EINVAL, {} },
        { "ff ,1", -1, 64, -EINVAL, {} },
        { "0,0,5", -1, 32, 0, { 5, 0 } },        // leading zero chunks skipped
        { "0,0,5", -1, 3, 0, { 5, 0 } },
        { "5,0", -1, 64, 0, { 0, 5 } },
        { "5,0", -1, 34, -EOVERFLOW, {} },
        { "ffffffff", -1, 32, 0, { ~0ul, 0 } },
        { "000000001", -1, 32, 0, { 1, 0 } },     // leading zeros are no overflow
        { "123456789", -1, 64, -EOVERFLOW, {} },   // nine significant digits
        { "ff", -1, 7, -EOVERFLOW, {} },
        { "7f", -1, 7, 0, { 0x7f, 0 } },
        { "DeadBeef", -1, 32, 0, { 0xdeadbeef, 0 } },
        { "", -1, 32, -EINVAL, {} },
        { ",5", -1, 32, -EINVAL, {} },
        { "5,", -1, 64, 0, { 5, 0 } },            // a final ',' with the length used up
        { "g", -1, 32, -EINVAL, {} },
        { "0x5", -1, 32, -EINVAL, {} },
        { "ffzz", 2, 32, 0, { 0xff, 0 } },         // the length ends the text
        { "12,34", 2, 64, 0, { 0x12, 0 } },
        { "1,2,3", -1, 64, -EOVERFLOW, {} },      // a third word does not fit
    };
    for (const auto &c : cases) {
        unsigned long m[2] = { 0xa5a5, 0x5a5a };
        unsigned int len = c.len < 0 ? strlen(c.text) : c.len;
        int ret = bitmap_parse(c.text, len, m, c.bits);
        // The map is compared only after a successful parse, so its contents after an error are
        // left open. The second word is checked only above 32 bits, as a smaller map has just one.
        if (ret != c.ret || (!ret && (m[0] != c.want[0] || (c.bits > 32 && m[1] != c.want[1]))))
            xtest_fail(t, __FILE__, __LINE__, "\"%s\" into %d bits: %d %lx %lx, want %d %lx %lx",
                       c.text, c.bits, ret, m[0], m[1], c.ret, c.want[0], c.want[1]);
    }
    // The text may end at a NUL before its length.
    unsigned long m[1];
    // The length of 4 covers the ",7" behind the NUL, so reading on would give two chunks and not
    // 5.
    XT_EXPECT_EQ(t, bitmap_parse("5\0,7", 4, m, 32), 0);
    XT_EXPECT_EQ(t, m[0], 5ul);
}

// From user memory: a range outside the task's address space is -EFAULT.
static void bitmap_parse_from_user(xtest *t) {
    static const char text[] = "3,00000001";
    unsigned long m[2];
    // The limit belongs to the running task and has to be put back at the end, or later user
    // copies in this task would be checked against the wrong one.
    unsigned long saved = current->thread.addr_limit;
    // The text is kernel data, so it passes as a user pointer only while the limit is raised.
    current->thread.addr_limit = KERNEL_ADDR_LIMIT;
    XT_EXPECT_EQ(t, bitmap_parse_user(text, sizeof(text) - 1, m, 64), 0);
    XT_EXPECT_EQ(t, m[0], 1ul);
    XT_EXPECT_EQ(t, m[1], 3ul);
    current->thread.addr_limit = USER_ADDR_LIMIT;
    XT_EXPECT_EQ(t, bitmap_parse_user(text, sizeof(text) - 1, m, 64), -EFAULT);
    // The range starts 3 bytes below the limit and is 8 long: its start is valid and its end is
    // not.
    XT_EXPECT_EQ(t, bitmap_parse_user((const char *)(USER_ADDR_LIMIT - 3), 8, m, 64), -EFAULT);
    current->thread.addr_limit = saved;
}

static void bitmap_parse_list(xtest *t) {
    // Ranges include both ends: "31-33,1" sets bits 1 and 31 in the first word, 32 and 33 in the
    // second. A well-formed number beyond the map gives -ERANGE, while bad syntax or a reversed
    // range gives -EINVAL.
    static const struct {
        const char *text;
        int bits;
        int ret;
        unsigned long want[2];
    } cases[] = {
        { "2,4-5\n", 64, 0, { 0x34, 0 } },
        { "0-63", 64, 0, { ~0ul, ~0ul } },
        { "0-64", 64, -ERANGE, {} },
        { "64", 64, -ERANGE, {} },
        { "3-1", 64, -EINVAL, {} },
        { "3-3", 64, 0, { 8, 0 } },
        { "31-33,1", 64, 0, { 0x80000002, 3 } },
        { "5,", 64, 0, { 0x20, 0 } },
        { "1,,2", 64, -EINVAL, {} },
        { "", 64, -EINVAL, {} },
        { "-1", 64, -EINVAL, {} },
        { "1-", 64, -EINVAL, {} },
        { "1-x", 64, -EINVAL, {} },
        { "1 2", 64, -EINVAL, {} },
        { "1x", 64, -EINVAL, {} },
        { "0x1", 64, -EINVAL, {} },
        { "010", 64, 0, { 0x400, 0 } }, // decimal, not octal
        // Numbers too large for any map are out of range rather than wrapped.
        { "4294967297", 64, -ERANGE, {} },
        { "0-4294967296", 64, -ERANGE, {} },
        { "99999999999999999999999", 64, -ERANGE, {} },
        { "18446744073709551617", 64, -ERANGE, {} }, // 2^64 + 1 would wrap to 1
    };
    for (const auto &c : cases) {
        // The junk has to be cleared by the parser, which would otherwise leave stray bits beside
        // those listed. Each row uses 64 bits, so both words can be compared.
        unsigned long m[2] = { 0xa5a5, 0x5a5a };
        int ret = bitmap_parselist(c.text, m, c.bits);
        if (ret != c.ret || (!ret && (m[0] != c.want[0] || m[1] != c.want[1])))
            xtest_fail(t, __FILE__, __LINE__, "\"%s\": %d %lx %lx, want %d %lx %lx", c.text, ret,
                       m[0], m[1], c.ret, c.want[0], c.want[1]);
    }
}

// What one form prints the other reads back.
static void bitmap_round_trip(xtest *t) {
    // The ten bits of 0x3ff are 64 to 73, so 74 bits end exactly at the last set one. The map also
    // has a run across a word boundary, 31 to 32, which the list must join and split again.
    unsigned long m[3] = { 0x8000f00f, 0x1, 0x3ff };
    unsigned long back[3];
    char buf[64];
    bitmap_scnlistprintf(buf, sizeof(buf), m, 74);
    XT_EXPECT_STREQ(t, buf, "0-3,12-15,31-32,64-73");
    XT_EXPECT_EQ(t, bitmap_parselist(buf, back, 74), 0);
    XT_EXPECT_EQ(t, bitmap_equal(m, back, 74), 1);
    // The 10 bits in the top chunk take 3 digits, and the inner zeros of "00000001" must be
    // printed, or the chunks would read back wrongly.
    bitmap_scnprintf(buf, sizeof(buf), m, 74);
    XT_EXPECT_STREQ(t, buf, "3ff,00000001,8000f00f");
    XT_EXPECT_EQ(t, bitmap_parse(buf, strlen(buf), back, 74), 0);
    XT_EXPECT_EQ(t, bitmap_equal(m, back, 74), 1);
}

XTEST_SUITE(bitmap,
            XTEST_CASE(bitops_bit_numbers),
            XTEST_CASE(bitops_set_clear_test),
            XTEST_CASE(bitops_constant_bits),
            XTEST_CASE(bitmap_search),
            XTEST_CASE(bitmap_search_le),
            XTEST_CASE(bitmap_logic),
            XTEST_CASE(bitmap_shifts),
            XTEST_CASE(bitmap_regions),
            XTEST_CASE(bitmap_remapping),
            XTEST_CASE(bitmap_little_endian_copy),
            XTEST_CASE(bitmap_print),
            XTEST_CASE(bitmap_parse_hex),
            XTEST_CASE(bitmap_parse_from_user),
            XTEST_CASE(bitmap_parse_list),
            XTEST_CASE(bitmap_round_trip));
