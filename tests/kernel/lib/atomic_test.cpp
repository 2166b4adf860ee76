// The conditional add of the 32-bit counters: refused exactly at the
// value it must not pass, at the sign and wrap boundaries too.
#include <xumel/atomic.h>
#include <xumel/kernel.h>
#include <tests/kernel/framework/xtest.h>

static void atomic_add_unless_cases(xtest *t) {
    static const struct {
        int start, n, u;
        bool added;
        int after;
    } cases[] = {
        { 0, 1, 0, false, 0 },          // inc_not_zero on 0
        { 1, 1, 0, true, 2 },
        { -1, 1, 0, true, 0 },          // reaches the refused value: allowed
        { 5, -1, 1, true, 4 },
        { 1, -1, 1, false, 1 },
        { 0x7fffffff, 1, 0, true, (int)0x80000000 }, // wraps
        { (int)0x80000000, 3, (int)0x80000000, false, (int)0x80000000 },
    };
    for (const auto &c : cases) {
        atomic_t v = ATOMIC_INIT(c.start);
        bool added = atomic_add_unless(&v, c.n, c.u);
        if (added != c.added || atomic_read(&v) != c.after)
            xtest_fail(t, __FILE__, __LINE__, "%d + %d unless %d: %d, %d", c.start, c.n, c.u,
                       added, atomic_read(&v));
    }
    atomic_t z = ATOMIC_INIT(0), one = ATOMIC_INIT(1);
    XT_EXPECT(t, !atomic_inc_not_zero(&z) && atomic_read(&z) == 0);
    XT_EXPECT(t, atomic_inc_not_zero(&one) && atomic_read(&one) == 2);
}

// Eight values live across the operation take r3-r12, so the compiler's
// next free register is r0, which addi reads as the number 0: a counter
// that kept its old value there was stored as 1 (or -1) whatever it held.
// The values come from memory so that none of them folds to a constant.
static volatile int live_words[7] = { 1, 2, 3, 4, 5, 6, 7 };
static __noinline bool under_pressure(bool inc, atomic_t *v) {
    int a = live_words[0], b = live_words[1], c = live_words[2], d = live_words[3];
    int e = live_words[4], f = live_words[5], g = live_words[6];
    int h = a * b;
    asm volatile("" : "+r"(h));
    bool done = inc ? atomic_inc_not_zero(v) : atomic_dec_unless_one(v);
    asm volatile("" ::"r"(a), "r"(b), "r"(c), "r"(d), "r"(e), "r"(f), "r"(g), "r"(h), "r"(v));
    return done;
}

static void atomic_conditional_under_pressure(xtest *t) {
    atomic_t v = ATOMIC_INIT(5);
    XT_EXPECT(t, under_pressure(true, &v));
    XT_EXPECT_EQ(t, atomic_read(&v), 6);
    XT_EXPECT(t, under_pressure(false, &v));
    XT_EXPECT_EQ(t, atomic_read(&v), 5);
    atomic_set(&v, 1);
    XT_EXPECT(t, !under_pressure(false, &v));
    XT_EXPECT_EQ(t, atomic_read(&v), 1);
    atomic_set(&v, 0);
    XT_EXPECT(t, !under_pressure(true, &v));
    XT_EXPECT_EQ(t, atomic_read(&v), 0);
}

// Lowered only while above the bound, the value found returned, at the
// bounds the page and route counts use and across the sign.
static void atomic_dec_above_cases(xtest *t) {
    static const struct {
        int start, after;
    } above0[] = { { 2, 1 }, { 1, 0 }, { 0, 0 }, { -1, -1 }, { (int)0x80000000, (int)0x80000000 } },
      above1[] = { { 3, 2 }, { 2, 1 }, { 1, 1 }, { 0, 0 }, { 0x7fffffff, 0x7ffffffe } };
    for (const auto &c : above0) {
        atomic_t v = ATOMIC_INIT(c.start);
        int old = atomic_dec_above<0>(&v);
        if (old != c.start || atomic_read(&v) != c.after)
            xtest_fail(t, __FILE__, __LINE__, "%d above 0: %d, %d", c.start, old, atomic_read(&v));
    }
    for (const auto &c : above1) {
        atomic_t v = ATOMIC_INIT(c.start);
        int old = atomic_dec_above<1>(&v);
        if (old != c.start || atomic_read(&v) != c.after)
            xtest_fail(t, __FILE__, __LINE__, "%d above 1: %d, %d", c.start, old, atomic_read(&v));
    }
}

XTEST_SUITE(atomic, XTEST_CASE(atomic_add_unless_cases), XTEST_CASE(atomic_conditional_under_pressure),
            XTEST_CASE(atomic_dec_above_cases));
