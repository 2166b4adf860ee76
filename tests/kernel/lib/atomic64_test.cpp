// Tests of the 64-bit atomics: every operation over the word and sign
// boundaries, add_unless both ways, counters that share a hashed lock, and
// the interrupt state and lock checking left as they were.
#include <xumel/atomic64.h>
#include <xumel/irqflags.h>
#include <xumel/kernel.h>
#include <xumel/panic.h>
#include <xumel/printk.h>
#include <tests/kernel/framework/xtest.h>

static constexpr s64 S64_MAX = 0x7fffffffffffffffll;
static constexpr s64 S64_MIN = -S64_MAX - 1;

enum a64_op { op_add, op_sub, op_add_return, op_sub_return, op_dec_if_positive, op_xchg,
              op_cmpxchg, op_add_unless, op_inc_not_zero, op_inc_return, op_dec_return };

static void atomic64_operations(xtest *t) {
    static const struct {
        a64_op op;
        s64 start, a, b;
        s64 ret, after; // ret is ignored for the operations without a result
    } cases[] = {
        // Carries and borrows across the two words.
        { op_add, 0xffffffffll, 1, 0, 0, 0x100000000ll },
        { op_sub, 0x100000000ll, 1, 0, 0, 0xffffffffll },
        { op_add, -1, 1, 0, 0, 0 },
        { op_sub, 0, 1, 0, 0, -1 },
        { op_add_return, 0x7fffffffll, 1, 0, 0x80000000ll, 0x80000000ll },
        { op_add_return, S64_MAX, 1, 0, S64_MIN, S64_MIN }, // wraps
        { op_sub_return, S64_MIN, 1, 0, S64_MAX, S64_MAX },
        { op_sub_return, 5, -0x100000000ll, 0, 0x100000005ll, 0x100000005ll },
        { op_inc_return, -1, 0, 0, 0, 0 },
        { op_dec_return, 0x100000000ll, 0, 0, 0xffffffffll, 0xffffffffll },
        // Stored only when the result is not negative.
        { op_dec_if_positive, 0, 0, 0, -1, 0 },
        { op_dec_if_positive, 1, 0, 0, 0, 0 },
        { op_dec_if_positive, 0x100000000ll, 0, 0, 0xffffffffll, 0xffffffffll },
        { op_dec_if_positive, -5, 0, 0, -6, -5 },
        { op_xchg, 0x123456789ll, -2, 0, 0x123456789ll, -2 },
        // The whole 64 bits are compared: a match of one word is no match.
        { op_cmpxchg, 0x100000001ll, 0x100000001ll, 7, 0x100000001ll, 7 },
        { op_cmpxchg, 0x100000001ll, 0x000000001ll, 7, 0x100000001ll, 0x100000001ll },
        { op_cmpxchg, 0x100000001ll, 0x200000001ll, 7, 0x100000001ll, 0x100000001ll },
        // 1 when it added, 0 when the value was the excluded one.
        { op_add_unless, 10, 5, 0, 1, 15 },
        { op_add_unless, 10, 5, 10, 0, 10 },
        { op_add_unless, 0x100000000ll, 1, 0, 1, 0x100000001ll },
        { op_add_unless, 0x100000000ll, 1, 0x100000000ll, 0, 0x100000000ll },
        { op_add_unless, S64_MAX, 1, S64_MIN, 1, S64_MIN },
        { op_inc_not_zero, 0, 0, 0, 0, 0 },
        { op_inc_not_zero, 0x100000000ll, 0, 0, 1, 0x100000001ll },
        { op_inc_not_zero, -1, 0, 0, 1, 0 },
    };
    int debugging = lock_debug_enabled;
    for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
        const auto &c = cases[i];
        static atomic64 v;
        atomic64_set(&v, c.start);
        s64 ret = 0;
        bool irq_before = irqs_disabled();
        switch (c.op) {
        case op_add: atomic64_add(c.a, &v); break;
        case op_sub: atomic64_sub(c.a, &v); break;
        case op_add_return: ret = atomic64_add_return(c.a, &v); break;
        case op_sub_return: ret = atomic64_sub_return(c.a, &v); break;
        case op_inc_return: ret = atomic64_inc_return(&v); break;
        case op_dec_return: ret = atomic64_dec_return(&v); break;
        case op_dec_if_positive: ret = atomic64_dec_if_positive(&v); break;
        case op_xchg: ret = atomic64_xchg(&v, c.a); break;
        case op_cmpxchg: ret = atomic64_cmpxchg(&v, c.a, c.b); break;
        case op_add_unless: ret = atomic64_add_unless(&v, c.a, c.b); break;
        case op_inc_not_zero: ret = atomic64_inc_not_zero(&v); break;
        }
        XT_EXPECT_EQ(t, atomic64_read(&v), c.after);
        if (c.op != op_add && c.op != op_sub)
            XT_EXPECT_EQ(t, ret, c.ret);
        XT_EXPECT_EQ(t, irqs_disabled(), irq_before);
        if (t->failures) {
            printk(KERN_ERR "xtest: ... in case %u\n", i);
            return;
        }
    }
    // The hashed locks were taken and released cleanly.
    XT_EXPECT_EQ(t, lock_debug_enabled, debugging);
}

// Counters 512 bytes apart inside one 4 KB block hash to the same lock;
// each keeps its own value, and an operation with interrupts already off
// leaves them off.
static void atomic64_shared_lock(xtest *t) {
    alignas(4096) static atomic64 block[65];
    atomic64 *a = &block[0], *b = &block[64];
    atomic64_set(a, 1);
    atomic64_set(b, 0x100000000ll);
    for (int i = 0; i < 100; i++) {
        atomic64_inc(a);
        atomic64_add(-2, b);
    }
    unsigned long flags;
    local_irq_save(flags);
    atomic64_dec(a);
    bool still_off = irqs_disabled();
    local_irq_restore(flags);
    XT_EXPECT_EQ(t, atomic64_read(a), 100);
    XT_EXPECT_EQ(t, atomic64_read(b), 0x100000000ll - 200);
    XT_EXPECT(t, still_off);

    static atomic64 init = ATOMIC64_INIT(-0x7654321012345ll);
    XT_EXPECT_EQ(t, atomic64_read(&init), -0x7654321012345ll);
}

XTEST_SUITE(atomic64,
            XTEST_CASE(atomic64_operations),
            XTEST_CASE(atomic64_shared_lock));
