// 64-bit division: do_div and the helpers, and the calls the compiler makes
// for '/' and '%' on 64-bit values.
#include <xumel/kernel.h>
#include <xumel/math64.h>
#include <tests/kernel/framework/xtest.h>

static void div64_unsigned(xtest *t) {
    static const struct {
        u64 n, d, q, r;
    } cases[] = {
        { 10, 3, 3, 1 },
        { 5, 7, 0, 5 },
        { 0, 9, 0, 0 },
        { 0xffffffff, 0xffffffff, 1, 0 },
        { 1ULL << 32, 3, 0x55555555, 1 },
        { ULLONG_MAX, 1, ULLONG_MAX, 0 },
        { ULLONG_MAX, 10, 1844674407370955161ULL, 5 },
        { ULLONG_MAX, 100000, 184467440737095ULL, 51615 },
        { ULLONG_MAX, 0xffffffff, 0x100000001ULL, 0 },
        { 1ULL << 63, 3, 0x2aaaaaaaaaaaaaaaULL, 2 },
        { 0x123456789abcdef0ULL, 1ULL << 32, 0x12345678, 0x9abcdef0 },
        { 0x123456789abcdef0ULL, 0x123456789abcdef1ULL, 0, 0x123456789abcdef0ULL },
        { ULLONG_MAX, 0x8000000000000000ULL, 1, 0x7fffffffffffffffULL },
        { 0xfedcba9876543210ULL, 0x100000001ULL, 0xfedcba97, 0x77777779 },
    };
    for (auto &c : cases) {
        // volatile keeps the compiler from folding the division away.
        volatile u64 n = c.n, d = c.d;
        XT_EXPECT_EQ(t, n / d, c.q);
        XT_EXPECT_EQ(t, n % d, c.r);
        XT_EXPECT_EQ(t, div64_u64(n, d), c.q);
        if (c.d >> 32)
            continue;
        u64 v = c.n;
        XT_EXPECT_EQ(t, do_div(v, (u32)c.d), (u32)c.r);
        XT_EXPECT_EQ(t, v, c.q);
        u32 rem;
        XT_EXPECT_EQ(t, div_u64_rem(c.n, (u32)c.d, &rem), c.q);
        XT_EXPECT_EQ(t, rem, (u32)c.r);
        XT_EXPECT_EQ(t, div_u64(c.n, (u32)c.d), c.q);
    }
}

// Signed division truncates toward zero; the remainder has the dividend's sign.
static void div64_signed(xtest *t) {
    static const struct {
        s64 n, d, q, r;
    } cases[] = {
        { 7, 2, 3, 1 },
        { -7, 2, -3, -1 },
        { 7, -2, -3, 1 },
        { -7, -2, 3, -1 },
        { LLONG_MIN, 1, LLONG_MIN, 0 },
        { LLONG_MIN, 2, LLONG_MIN / 2, 0 },
        { LLONG_MAX, -1, -LLONG_MAX, 0 },
        { -10000000000LL, 3, -3333333333LL, -1 },
    };
    for (auto &c : cases) {
        volatile s64 n = c.n, d = c.d;
        XT_EXPECT_EQ(t, n / d, c.q);
        XT_EXPECT_EQ(t, n % d, c.r);
    }
}

XTEST_SUITE(div64, XTEST_CASE(div64_unsigned), XTEST_CASE(div64_signed));
