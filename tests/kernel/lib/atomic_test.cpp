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

XTEST_SUITE(atomic, XTEST_CASE(atomic_add_unless_cases));
