// The per-task controls: floating-point exception mode, endianness and
// unaligned access through prctl, and data breakpoints (set, and the hit
// that ends in SIGTRAP unless the die chain claims it).
#include <asm/cputable.h>
#include <asm/machdep.h>
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/notifier.h>
#include <xumel/signal.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/framework/signals.h>
#include "thread_fixture.h"
#include <kernel/notifier_internal.h>
#include <arch/powerpc/kernel/process_internal.h>


// Drives the per-task controls on a made-up task, ptask, whose user registers are pframe, so modes
// can be set without touching the running task. Breakpoint and exec cases instead act on the real
// debug registers and on current, and must put back what they change. Shared state such as CPU
// features, address limit and hooks is saved first and restored, mostly before the results are
// checked.
static task_struct ptask;
static exception_frame pframe;

// Clears both objects so that no case inherits state from the one before, then links them.
static void prctl_task_reset(u32 msr) {
    memset(&ptask, 0, sizeof(ptask));
    memset(&pframe, 0, sizeof(pframe));
    pframe.msr = msr;
    ptask.thread.regs = &pframe;
}

static void prctl_fp_exception_modes(xtest *t) {
    // Modes 1 and 2 store 0x100 and 0x800, and mode 3 stores both, 0x900. In the last row 0x1fff81
    // goes in and 0x1f0080 is kept: the bits of 0xff01 are dropped.
    static const struct {
        unsigned int val;
        int result;
        u32 stored;
        unsigned int read_back;
    } cases[] = {
        { 0, 0, 0, 0 },
        { 1, 0, 0x100, 1 },
        { 2, 0, 0x800, 2 },
        { 3, 0, 0x900, 3 },
        { 4, -EINVAL, 0xdead, 0 },
        { 0x80, 0, 0x80, 0x80 },
        { 0x80 | 0x1f0000 | 0xff01, 0, 0x1f0080, 0x1f0080 },
    };
    for (const auto &c : cases) {
        // With floating point on in the user state the mode bits follow.
        prctl_task_reset(MSR_USER | MSR_FP | MSR_FE0);
        // A marker: the refused mode 4 must leave it in place.
        ptask.thread.fpexc_mode = 0xdead;
        int r = prctl_fp_exception_mode_set(&ptask, c.val);
        unsigned int got = 0x5555;
        int gr = prctl_fp_exception_mode_get(&ptask, (unsigned long)&got);
        if (r != c.result || ptask.thread.fpexc_mode != c.stored ||
            (r == 0 && (gr != 0 || got != c.read_back)))
            xtest_fail(t, __FILE__, __LINE__, "mode 0x%x: %d, stored 0x%x, read %d 0x%x", c.val, r,
                       ptask.thread.fpexc_mode, gr, got);
        // MSR_FE0 is set beforehand, so mode 0 has a bit to clear. Modes 0 to 3 replace the mode
        // bits with the stored value; the refused and the 0x80 modes leave the msr alone.
        u32 want_msr = MSR_USER | MSR_FP | MSR_FE0;
        if (r == 0 && c.val <= 3)
            want_msr = MSR_USER | MSR_FP | c.stored;
        if (pframe.msr != want_msr)
            xtest_fail(t, __FILE__, __LINE__, "mode 0x%x: user msr 0x%x", c.val, pframe.msr);
    }
    // Without floating point in the user state the msr is left alone.
    prctl_task_reset(MSR_USER);
    XT_EXPECT_EQ(t, prctl_fp_exception_mode_set(&ptask, 3), 0);
    XT_EXPECT_EQ(t, pframe.msr, (u32)MSR_USER);

    // The software-enable modes need the SPE feature, both ways.
    u32 features = cur_cpu_spec->cpu_features;
    cur_cpu_spec->cpu_features &= ~CPU_FTR_SPE;
    prctl_task_reset(MSR_USER);
    int no_spe_set = prctl_fp_exception_mode_set(&ptask, 0x80);
    // Planted by hand, since the setter has just refused it; otherwise the getter would not meet a
    // software mode.
    ptask.thread.fpexc_mode = 0x80;
    unsigned int got;
    int no_spe_get = prctl_fp_exception_mode_get(&ptask, (unsigned long)&got);
    cur_cpu_spec->cpu_features = features;
    XT_EXPECT_EQ(t, no_spe_set, -EINVAL);
    XT_EXPECT_EQ(t, no_spe_get, -EINVAL);
}

// The getters write through the caller's address limit.
static void prctl_get_checks_address(xtest *t) {
    prctl_task_reset(MSR_USER);
    ptask.thread.align_ctl = 2;
    unsigned int got = 0;
    XT_EXPECT_EQ(t, prctl_unaligned_mode_get(&ptask, (unsigned long)&got), 0);
    XT_EXPECT_EQ(t, got, 2u);
    unsigned long limit = current->thread.addr_limit;
    // The address of got is a kernel one, so under the user limit the same call that succeeded
    // above must fail.
    current->thread.addr_limit = USER_ADDR_LIMIT;
    int r1 = prctl_unaligned_mode_get(&ptask, (unsigned long)&got);
    int r2 = prctl_fp_exception_mode_get(&ptask, (unsigned long)&got);
    // Starts below the limit, but a four-byte write would run two bytes past it; the whole range
    // has to be checked.
    int r3 = prctl_unaligned_mode_get(&ptask, USER_ADDR_LIMIT - 2);
    current->thread.addr_limit = limit;
    XT_EXPECT_EQ(t, r1, -EFAULT);
    XT_EXPECT_EQ(t, r2, -EFAULT);
    XT_EXPECT_EQ(t, r3, -EFAULT);
    XT_EXPECT_EQ(t, prctl_unaligned_mode_set(&ptask, 1), 0);
    XT_EXPECT_EQ(t, ptask.thread.align_ctl, 1u);
}

static void prctl_endian(xtest *t) {
    static const struct {
        unsigned int mode;
        bool frame;
        int result;
        u32 msr;
    } cases[] = {
        { 0, true, 0, MSR_USER },
        { 1, true, -EINVAL, MSR_USER | 1 },
        { 2, true, -EINVAL, MSR_USER | 1 },
        { 0, false, -EINVAL, MSR_USER | 1 },
    };
    for (const auto &c : cases) {
        // Starts with the low msr bit set, so mode 0 shows by clearing it and a refusal by leaving
        // it.
        prctl_task_reset(MSR_USER | 1);
        if (!c.frame)
            ptask.thread.regs = nullptr;
        int r = prctl_endian_set(&ptask, c.mode);
        if (r != c.result || pframe.msr != c.msr)
            xtest_fail(t, __FILE__, __LINE__, "mode %u: %d, msr 0x%x", c.mode, r, pframe.msr);
    }
    unsigned int got;
    // The last row left ptask without a frame, and the getter depends on that here; reordering the
    // rows would change this check.
    XT_EXPECT_EQ(t, prctl_endian_get(&ptask, (unsigned long)&got), -EINVAL);
}

static unsigned long hook_dabr;
static int hook_calls;
static int dabr_hook(unsigned long dabr) {
    hook_dabr = dabr;
    hook_calls++;
    // A distinctive result, which data_breakpoint_set must pass back.
    return 3;
}

static void breakpoint_set(xtest *t) {
    auto saved_hook = ppc_md.set_dabr;
    // Without a hook the address goes straight to the register.
    ppc_md.set_dabr = nullptr;
    XT_EXPECT_EQ(t, data_breakpoint_set(0xc0100008), 0);
    XT_EXPECT_EQ(t, mfspr(SPRN_DAC1), 0xc0100008ul);
    ppc_md.set_dabr = dabr_hook;
    XT_EXPECT_EQ(t, data_breakpoint_set(0xc0200000), 3);
    XT_EXPECT_EQ(t, hook_dabr, 0xc0200000ul);
    XT_EXPECT_EQ(t, mfspr(SPRN_DAC1), 0xc0100008ul); // the hook, not the register
    ppc_md.set_dabr = saved_hook;
    data_breakpoint_set(0);
    XT_EXPECT_EQ(t, mfspr(SPRN_DAC1), 0ul);
}

static int claim_dabr(notifier_entry *nb, unsigned long event, void *data) {
    return event == DIE_DABR_MATCH ? NOTIFY_STOP : NOTIFY_DONE;
}

static void breakpoint_hit(xtest *t) {
    exception_frame f = {};
    f.msr = MSR_USER;
    f.trap = 0x2002;
    unsigned long dbcr0 = mfspr(SPRN_DBCR0);
    siginfo info;

    // Claimed by the die chain: nothing else happens.
    notifier_entry nb = { claim_dabr, nullptr, 0 };
    // The entry lives on this stack, so it must be unregistered before the function returns, and
    // before the unclaimed hit below.
    register_die_notifier(&nb);
    data_breakpoint_set(0x10002000);
    data_breakpoint_hit(&f, 0x10002004, 0x00800000);
    unregister_die_notifier(&nb);
    XT_EXPECT_EQ(t, mfspr(SPRN_DAC1), 0x10002000ul);
    XT_EXPECT_EQ(t, take_signal(current, &info), 0);

    // Unclaimed: the compare bits and internal debug mode go, the
    // breakpoint is cleared and the task gets SIGTRAP at the address.
    mtspr(SPRN_DBCR0, dbcr0 | 0x000c0000);
    data_breakpoint_hit(&f, 0x10002004, 0x00800000);
    unsigned long after = mfspr(SPRN_DBCR0);
    mtspr(SPRN_DBCR0, dbcr0);
    // Writing ones clears the debug status bits.
    mtspr(SPRN_DBSR, ~0ul);
    XT_EXPECT_EQ(t, after & 0x400c0000, 0ul);
    XT_EXPECT_EQ(t, mfspr(SPRN_DAC1), 0ul);
    XT_ASSERT(t, take_signal(current, &info) == SIGTRAP);
    XT_EXPECT_EQ(t, info.si_code, 0x30004);
    // The signal reports the address accessed, 0x10002004, not the breakpoint's 0x10002000.
    XT_EXPECT(t, info.si_addr == (void *)0x10002004);
}

// Exec drops the lazy SPE ownership and the data breakpoint with its
// compare bits; the task's other debug settings stay.
static void exec_forgets_state(xtest *t) {
    task_struct *me = current;
    // The flush works on current, so the whole thread state is copied and put back before any
    // check.
    thread_arch_state saved = me->thread;
    task_struct *owner = spe_owner_task;
    spe_owner_task = me;
    me->thread.dabr = 0x10003000;
    me->thread.dbcr0 = 0x400c0000 | 0x08000000;
    data_breakpoint_set(me->thread.dabr);
    thread_flush_on_exec();
    unsigned long dabr = me->thread.dabr, dbcr0 = me->thread.dbcr0;
    task_struct *owner_after = spe_owner_task;
    me->thread = saved;
    spe_owner_task = owner;
    XT_EXPECT(t, owner_after == nullptr);
    XT_EXPECT_EQ(t, dabr, 0ul);
    XT_EXPECT_EQ(t, mfspr(SPRN_DAC1), 0ul);
    // From 0x480c0000 only the compare bits 0x000c0000 go. Unlike a breakpoint hit, exec keeps
    // 0x40000000.
    XT_EXPECT_EQ(t, dbcr0, 0x48000000ul);
    // Only the current task is forgotten.
    spe_owner_task = &ptask;
    // The owner is now ptask, not current, so the discard must leave it.
    lazy_state_discard();
    XT_EXPECT(t, spe_owner_task == &ptask);
    spe_owner_task = owner;
}

XTEST_SUITE(thread_prctl,
            XTEST_CASE(prctl_fp_exception_modes),
            XTEST_CASE(prctl_get_checks_address),
            XTEST_CASE(prctl_endian),
            XTEST_CASE(breakpoint_set),
            XTEST_CASE(breakpoint_hit),
            XTEST_CASE(exec_forgets_state));
