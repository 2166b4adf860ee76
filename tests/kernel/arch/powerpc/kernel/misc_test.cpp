// The architecture's arithmetic and address helpers.
#include <arch/powerpc/kernel/setup_internal.h>
#include <asm/misc.h>
#include <tests/kernel/framework/xtest.h>
#include <arch/powerpc/kernel/misc_internal.h>

// Checks that mul_high64 gives the upper half of a 128-bit product, and that the address helpers
// change nothing when the image runs where it was linked.
static void helpers_mul_high64(xtest *t) {
    static const struct {
        u64 a, b, want;
    } cases[] = {
        { 0, 0xffffffffffffffffull, 0 },
        { 0xffffffffull, 0xffffffffull, 0 },
        { 1ull << 32, 1ull << 32, 1 },
        { 0xffffffffffffffffull, 2, 1 },
        { 0xffffffffffffffffull, 0xffffffffffffffffull, 0xfffffffffffffffeull },
        { 0x1ffffffffull, 0x1ffffffffull, 3 }, // carries out of the middle sum
        { 0x123456789abcdef0ull, 0xfedcba9876543210ull, 0x121fa00ad77d7422ull },
    };
    // Both operand orders must agree. For the carry case, (2^33 - 1)^2 is just under 4 * 2^64, so
    // the upper half is 3.
    for (const auto &c : cases) {
        XT_EXPECT_EQ(t, mul_high64(c.a, c.b), c.want);
        XT_EXPECT_EQ(t, mul_high64(c.b, c.a), c.want);
    }
}

// The board loads the image at its link address.
static void helpers_image_addresses(xtest *t) {
    unsigned long here = (unsigned long)&mul_high64;
    XT_EXPECT_EQ(t, image_unrelocate_address(here), here);
    XT_EXPECT_EQ(t, image_unrelocate_address(0), 0ul);
    // Unary plus turns the tables into pointers, so their addresses are compared; the walk must
    // then cope with zero entries.
    XT_EXPECT(t, +empty_table_start == +empty_table_end);
    empty_table_walk();
}

XTEST_SUITE(arch_helpers, XTEST_CASE(helpers_mul_high64), XTEST_CASE(helpers_image_addresses));
