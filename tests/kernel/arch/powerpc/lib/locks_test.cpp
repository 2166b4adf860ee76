// Keeping calls keep every register but LR: the inline lock path's caller
// keeps values in volatile registers across them. A wrapped target that
// changes every one of them, then the checking layer's two entries on a
// free lock (taken) and on the held one (freed). The generic entry keeps
// all of them but r3 and r4, which carry the result, and passes four
// arguments; its r3-keeping twin changes r4 alone, the result's register.
#include <asm/keeping_call.h>
#include <xumel/spinlock.h>
#include <tests/kernel/framework/xtest.h>

extern "C" {
u32 keeping_call_check(raw_spinlock *lock, void (*entry)(void));
void spinlock_debug_lock_keeping(void);
void spinlock_debug_unlock_keeping(void);
void keeping_clobber_all_kept(void);
void keeping_entry_clobber_all(void);
void keeping_r3_entry_clobber_all(void);
}

static u64 keeping_args(u32 a, u32 b, u32 c, u32 d) { return ((u64)(a - b) << 32) | (c ^ d); }
static u32 keeping_sum(u32 a, u32 b) { return a + b; }
static u32 keeping_seen;
static void keeping_note(u32 v) { keeping_seen = v; }

static void lock_keeping_calls(xtest *t) {
    static DEFINE_SPINLOCK(l);
    XT_EXPECT_EQ(t, keeping_call_check(&l, keeping_clobber_all_kept), 0u);
    XT_EXPECT_EQ(t, keeping_call_check(&l, spinlock_debug_lock_keeping), 0u);
    XT_EXPECT(t, spin_is_locked(&l) && l.owner == current);
    XT_EXPECT_EQ(t, keeping_call_check(&l, spinlock_debug_unlock_keeping), 0u);
    XT_EXPECT(t, !spin_is_locked(&l) && l.owner == SPINLOCK_OWNER_INIT);
}

static void keeping_call_generic(xtest *t) {
    static DEFINE_SPINLOCK(l);
    // r3, r4: the target's -1s; r12: the target's address, not the pattern.
    XT_EXPECT_EQ(t, keeping_call_check(&l, keeping_entry_clobber_all),
                 (1u << 3) | (1u << 4) | (1u << 12));
    XT_EXPECT_EQ(t, keeping_call(keeping_args, 9u, 2u, 0xf0u, 0x0fu), (7ull << 32) | 0xff);
    keeping_call(keeping_note, 0x12345678u);
    XT_EXPECT_EQ(t, keeping_seen, 0x12345678u);
}

static void keeping_call_r3_kept(xtest *t) {
    static DEFINE_SPINLOCK(l);
    XT_EXPECT_EQ(t, keeping_call_check(&l, keeping_r3_entry_clobber_all),
                 (1u << 4) | (1u << 12));
    XT_EXPECT_EQ(t, keeping_call_r3(keeping_sum, 40u, 2u), 42u);
    keeping_call_r3(keeping_note, 0x9abcdef0u);
    XT_EXPECT_EQ(t, keeping_seen, 0x9abcdef0u);
    keeping_seen = 7;
    XT_EXPECT_EQ(t, keeping_call_r3(+[]() -> u32 { return keeping_seen * 6; }), 42u);
}

XTEST_SUITE(lock_keeping, XTEST_CASE(lock_keeping_calls), XTEST_CASE(keeping_call_generic),
            XTEST_CASE(keeping_call_r3_kept));
