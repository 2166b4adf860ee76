// Page flags changed by code that runs with interrupts on, against an
// interrupt that changes another bit of the same word in between (a
// write-back's end clears the write-back bit from its completion): the
// code under test is stepped one instruction at a time, and at step k,
// the first one from k on where interrupts are on, the step handler
// clears the write-back bit as the completion would. Every k is tried
// until the code returns before its k-th step; a plain update whose load
// and store straddle the clear stores the bit back.
//
// A reservation does not survive a step (the exception return cancels
// it), so each atomic sequence runs unstepped: a trap placed after its
// branch back hands the stepping back.
#include <asm/reg.h>
#include <asm/traps.h>
#include <xumel/gfp.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/pagemap.h>
#include <xumel/swap.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/kernel/task_fixture.h>
#include <arch/powerpc/lib/code_patching_internal.h>
#include <mm/swap_internal.h>

static struct {
    int target;        // the step the completion comes at, or after
    int steps;         // steps taken
    bool fired;        // the completion ran
    bool lost;         // a reservation not followed by its branch back
    bool done;         // the stepped code returned: no more steps
    page *p;
    u32 *trap_at;      // the trap after an atomic sequence, or null
    u32 saved;         // the word it replaced
} st;

static bool is_lwarx(u32 w) { return (w >> 26) == 31 && ((w >> 1) & 0x3ff) == 20; }
static bool is_stwcx(u32 w) { return (w >> 26) == 31 && ((w >> 1) & 0x3ff) == 150; }
static bool is_bc(u32 w) { return (w >> 26) == 16; }

static void step_arm(exception_frame *regs) {
    regs->msr |= MSR_DE;
    mtspr(SPRN_DBCR0, mfspr(SPRN_DBCR0) | DBCR0_IDM | DBCR0_IC);
}

static int on_step(exception_frame *regs) {
    if (st.done)
        return 1;
    st.steps++;
    if (!st.fired && st.steps >= st.target && (regs->msr & MSR_EE)) {
        st.fired = true;
        clear_bit(pgf_writeback, &st.p->flags); // as a write-back's end does
        return 1;
    }
    u32 *pc = (u32 *)regs->nip;
    if (is_lwarx(pc[0])) {
        for (int j = 1; j < 8; j++) {
            if (!is_stwcx(pc[j]))
                continue;
            if (!is_bc(pc[j + 1]))
                break;
            st.trap_at = &pc[j + 2];
            st.saved = *st.trap_at;
            code_word_patch(st.trap_at, 0x7fe00008); // trap
            return 1;
        }
        st.lost = true;
        return 1;
    }
    step_arm(regs);
    return 1;
}

static int on_trap(exception_frame *regs) {
    if (!st.trap_at || regs->nip != (unsigned long)st.trap_at)
        return 0;
    code_word_patch(st.trap_at, st.saved);
    st.trap_at = nullptr;
    step_arm(regs);
    return 1;
}

// Runs fn stepped with the completion at step k; true when it came.
template <typename F> static bool run_stepped(int k, page *p, F &&fn) {
    st.target = k;
    st.steps = 0;
    st.fired = false;
    st.p = p;
    st.trap_at = nullptr;
    st.done = false;
    unsigned long dbcr0 = mfspr(SPRN_DBCR0);
    __debugger_sstep = on_step;
    __debugger_bpt = on_trap;
    mtspr(SPRN_DBSR, 0xffffffff);
    mtspr(SPRN_DBCR0, dbcr0 | DBCR0_IDM | DBCR0_IC);
    isync();
    mtmsr(mfmsr() | MSR_DE);
    fn();
    WRITE_ONCE(st.done, true);
    mtmsr(mfmsr() & ~MSR_DE);
    mtspr(SPRN_DBCR0, dbcr0);
    mtspr(SPRN_DBSR, 0xffffffff);
    isync();
    if (st.trap_at) // never reached: the code took another way
        code_word_patch(st.trap_at, st.saved);
    __debugger_sstep = nullptr;
    __debugger_bpt = nullptr;
    return st.fired;
}

// One putback of a fresh isolated page under write-back with the
// completion at step k: whether it came, and whether the write-back bit
// was stored back after it.
static bool putback_trial(xtest *t, const char *what, unsigned long set, int k, bool *came) {
    page *p = alloc_page(GFP_KERNEL);
    if (!p) {
        xtest_fail(t, __FILE__, __LINE__, "no page");
        return false;
    }
    get_page(p); // ours; lru_page_putback drops the isolation's
    __atomic_or_bits(set | BIT_MASK(pgf_writeback), &p->flags);
    lru_drain_this_cpu();
    st.lost = false;
    *came = run_stepped(k, p, [p] { lru_page_putback(p); });
    bool stuck = *came && page_flag(p, pgf_writeback);
    unsigned long flags = p->flags;
    clear_bit(pgf_writeback, &p->flags);
    lru_drain_this_cpu();
    put_page(p);
    if (st.lost)
        xtest_fail(t, __FILE__, __LINE__, "%s: a reservation at step %d not followed", what,
                   st.steps);
    if (stuck)
        xtest_fail(t, __FILE__, __LINE__,
                   "%s: write-back bit stored back, completion at step %d, flags %lx", what, k,
                   flags);
    return !stuck && !st.lost;
}

// An isolated page under write-back put back on its list, as reclaim and
// munlock do: the active and unevictable bits go, and the write-back bit
// its completion cleared meanwhile stays clear, wherever the completion
// comes.
static void putback_keeps_writeback_end(xtest *t) {
    run_in_thread([&]() {
        struct {
            const char *what;
            unsigned long set;
        } cases[] = {
            { "active", BIT_MASK(pgf_active) },
            { "unevictable", BIT_MASK(pgf_unevictable) },
            { "inactive", 0 },
        };
        for (auto &c : cases) {
            // The steps of a whole putback, then a completion at each.
            bool came;
            if (!putback_trial(t, c.what, c.set, 1 << 30, &came))
                return;
            const int total = st.steps;
            if (total < 20 || came)
                xtest_fail(t, __FILE__, __LINE__, "%s: %d steps in a putback", c.what, total);
            int missed = 0;
            for (int k = 1; k <= total; k++) {
                if (!putback_trial(t, c.what, c.set, k, &came))
                    break;
                missed += !came;
            }
            // A step lost to a real interrupt's entry may end a trial early.
            if (missed > total / 8)
                xtest_fail(t, __FILE__, __LINE__, "%s: %d of %d completions never came", c.what,
                           missed, total);
        }
    });
}

XTEST_SUITE(mm_flag_irq, XTEST_CASE(putback_keeps_writeback_end));
