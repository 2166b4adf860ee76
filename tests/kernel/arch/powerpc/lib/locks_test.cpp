// Keeping calls keep every register but LR: the inline lock path's caller
// keeps values in volatile registers across them. A wrapped target that
// changes every one of them, then the checking layer's two entries on a
// free lock (taken) and on the held one (freed).
#include <xumel/spinlock.h>
#include <xumel/xtest.h>

extern "C" {
u32 keeping_call_check(raw_spinlock *lock, void (*entry)(void));
void spinlock_debug_lock_keeping(void);
void spinlock_debug_unlock_keeping(void);
void keeping_clobber_all_kept(void);
}

static void lock_keeping_calls(xtest *t) {
    static DEFINE_SPINLOCK(l);
    XT_EXPECT_EQ(t, keeping_call_check(&l, keeping_clobber_all_kept), 0u);
    XT_EXPECT_EQ(t, keeping_call_check(&l, spinlock_debug_lock_keeping), 0u);
    XT_EXPECT(t, spin_is_locked(&l) && l.owner == current);
    XT_EXPECT_EQ(t, keeping_call_check(&l, spinlock_debug_unlock_keeping), 0u);
    XT_EXPECT(t, !spin_is_locked(&l) && l.owner == SPINLOCK_OWNER_INIT);
}

XTEST_SUITE(lock_keeping, XTEST_CASE(lock_keeping_calls));
