// The processor's half of tracing: registers by number, the user area, the
// register requests and sets, single step and the data watchpoint; and
// select's argument block.
#include <asm/reg.h>
#include <xumel/elf.h>
#include <xumel/errno.h>
#include <xumel/ptrace.h>
#include <xumel/regset.h>
#include <tests/kernel/framework/xtest.h>
#include "thread_fixture.h"
#include <arch/powerpc/kernel/ptrace_internal.h>
#include <arch/powerpc/kernel/syscalls_internal.h>

#define BAD_USER 0x00003000ul

static task_struct ptask;
static exception_frame pframe;
static thread_stack pstack;

// A stopped task with a full user frame whose word i holds 0x100 + i.
static void ptask_reset(void) {
    memset(&ptask, 0, sizeof(ptask));
    memset(&pframe, 0, sizeof(pframe));
    pstack.info.thread_flags = 0;
    u32 *w = pframe.gpr;
    for (int i = 0; i < 44; i++)
        w[i] = 0x100 + i;
    pframe.msr = MSR_USER;
    pframe.trap = 0xc00;
    ptask.thread.regs = &pframe;
    ptask.kernel_stack = &pstack;
    for (int i = 0; i < 32; i++)
        ptask.thread.fpr[i] = (u64)(0x1000 + i) << 32 | (0x2000 + i);
    ptask.thread.fpscr = 0x3000;
}

static bool single_stepping(void) { return pstack.info.thread_flags & _TIF_SINGLESTEP; }
// Internal debug mode on marks the task: its system calls switch the debug
// control words.
static bool debug_regs_marked(void) { return pstack.info.thread_flags & _TIF_DEBUG_REGS; }

static void ptrace_register_numbers(xtest *t) {
    // Writes: the msr is ignored, the trap word keeps its flags out, the
    // words from dear on are refused.
    static const struct {
        int regno;
        unsigned long value;
        int result;
        int word;    // the frame word that changes, -1 none
        u32 stored;
    } puts[] = {
        { 0, 0xdead, 0, 0, 0xdead },
        { 32, 0x10000004, 0, 32, 0x10000004 },
        { 33, 0x1234, 0, -1, 0 },
        { 39, 7, 0, 39, 7 },
        { 40, 0x7ff, 0, 40, 0x7f0 },
        { 41, 1, -EIO, -1, 0 },
        { 43, 1, -EIO, -1, 0 },
        { -1, 1, -EIO, -1, 0 },
    };
    for (const auto &c : puts) {
        ptask_reset();
        exception_frame before = pframe;
        int r = ptrace_put_reg(&ptask, c.regno, c.value);
        if (c.word >= 0)
            before.gpr[c.word] = c.stored;
        if (r != c.result || memcmp(&before, &pframe, sizeof(pframe)))
            xtest_fail(t, __FILE__, __LINE__, "put %d 0x%lx: %d, msr 0x%x trap 0x%x", c.regno,
                       c.value, r, pframe.msr, pframe.trap);
    }
    // Reads: the msr carries the floating-point exception mode.
    ptask_reset();
    ptask.thread.fpexc_mode = 0x900;
    XT_EXPECT_EQ(t, ptrace_get_reg(&ptask, 33), (unsigned long)(MSR_USER | 0x900));
    XT_EXPECT_EQ(t, ptrace_get_reg(&ptask, 5), 0x105ul);
    XT_EXPECT_EQ(t, ptrace_get_reg(&ptask, 43), 0x100ul + 43);
    XT_EXPECT_EQ(t, ptrace_get_reg(&ptask, 44), (unsigned long)-EIO);
    // A task without a user frame has no registers to give.
    ptask.thread.regs = nullptr;
    XT_EXPECT_EQ(t, ptrace_get_reg(&ptask, 0), (unsigned long)-EIO);
    XT_EXPECT_EQ(t, ptrace_put_reg(&ptask, 0, 1), -EIO);
}

static void ptrace_user_area(xtest *t) {
    static const struct {
        long index;
        u32 want;
    } peeks[] = {
        { 3, 0x103 },
        { 33, MSR_USER },
        { 48, 0x1000 },      // fpr 0, high word
        { 49, 0x2000 },      // fpr 0, low word
        { 48 + 63, 0x201f }, // fpr 31, low word
        { 113, 0x3000 },     // the status, low word
    };
    for (const auto &c : peeks) {
        ptask_reset();
        u32 got = 0;
        long r = arch_ptrace(&ptask, PTRACE_PEEKUSR, c.index * 4, (long)&got);
        if (r != 0 || got != c.want)
            xtest_fail(t, __FILE__, __LINE__, "peek %ld: %ld, 0x%x", c.index, r, got);
    }
    ptask_reset();
    u32 got = 0x5555;
    XT_EXPECT_EQ(t, arch_ptrace(&ptask, PTRACE_PEEKUSR, 114 * 4, (long)&got), -EIO);
    XT_EXPECT_EQ(t, arch_ptrace(&ptask, PTRACE_PEEKUSR, 2, (long)&got), -EIO);
    XT_EXPECT_EQ(t, arch_ptrace(&ptask, PTRACE_POKEUSR, 114 * 4, 0), -EIO);
    XT_EXPECT_EQ(t, arch_ptrace(&ptask, PTRACE_PEEKUSR, 0, (long)BAD_USER), -EFAULT);
    XT_EXPECT_EQ(t, got, 0x5555u);

    XT_EXPECT_EQ(t, arch_ptrace(&ptask, PTRACE_POKEUSR, 40 * 4, 0x7ff), 0);
    XT_EXPECT_EQ(t, pframe.trap, 0x7f0u);
    XT_EXPECT_EQ(t, arch_ptrace(&ptask, PTRACE_POKEUSR, 41 * 4, 1), -EIO);
    XT_EXPECT_EQ(t, arch_ptrace(&ptask, PTRACE_POKEUSR, 50 * 4, 0xabcd), 0);
    XT_EXPECT_EQ(t, ptask.thread.fpr[1], (u64)0xabcd << 32 | 0x2001);
    XT_EXPECT_EQ(t, arch_ptrace(&ptask, PTRACE_POKEUSR, 113 * 4, 0xf0), 0);
    XT_EXPECT_EQ(t, ptask.thread.fpscr, (u64)0xf0);

    ptask.thread.regs = nullptr;
    XT_EXPECT_EQ(t, arch_ptrace(&ptask, PTRACE_PEEKUSR, 0, (long)&got), -EIO);
    XT_EXPECT_EQ(t, arch_ptrace(&ptask, PTRACE_POKEUSR, 0, 0), -EIO);
}

// Room for the largest request and guard words after it.
struct guarded {
    u32 w[76];
    void fill() {
        for (auto &x : w)
            x = 0xeeeeeeee;
    }
    bool untouched_from(unsigned int word) const {
        for (unsigned int i = word; i < 76; i++)
            if (w[i] != 0xeeeeeeee)
                return false;
        return true;
    }
};

static void ptrace_register_requests(xtest *t) {
    // Each get copies exactly its size.
    static const struct {
        long request;
        unsigned int words;
    } gets[] = {
        { PTRACE_GETREGS, 44 },
        { PTRACE_GETFPREGS, 66 },
        { PTRACE_GETEVRREGS, 35 },
        { PPC_PTRACE_GETREGS, 32 },
        { PPC_PTRACE_GETFPREGS, 64 },
    };
    static guarded buf;
    for (const auto &c : gets) {
        ptask_reset();
        buf.fill();
        long r = arch_ptrace(&ptask, c.request, 0, (long)buf.w);
        if (r != 0 || !buf.untouched_from(c.words) || buf.w[0] == 0xeeeeeeee)
            xtest_fail(t, __FILE__, __LINE__, "request %ld: %ld, 0x%x", c.request, r,
                       buf.w[c.words]);
        XT_EXPECT_EQ(t, arch_ptrace(&ptask, c.request, 0, (long)BAD_USER), (long)-EFAULT);
    }

    ptask_reset();
    ptask.thread.fpexc_mode = 0x800;
    buf.fill();
    XT_ASSERT(t, arch_ptrace(&ptask, PTRACE_GETREGS, 0, (long)buf.w) == 0);
    XT_EXPECT_EQ(t, buf.w[5], 0x105u);
    XT_EXPECT_EQ(t, buf.w[33], (u32)(MSR_USER | 0x800));
    XT_EXPECT_EQ(t, buf.w[43], 0x100u + 43);

    // Setting the record: the msr and the words from dear on stay.
    for (unsigned int i = 0; i < 44; i++)
        buf.w[i] = 0x7000 + i;
    XT_ASSERT(t, arch_ptrace(&ptask, PTRACE_SETREGS, 0, (long)buf.w) == 0);
    XT_EXPECT_EQ(t, pframe.gpr[31], 0x7000u + 31);
    XT_EXPECT_EQ(t, pframe.nip, 0x7000u + 32);
    XT_EXPECT_EQ(t, pframe.msr, (u32)MSR_USER);
    XT_EXPECT_EQ(t, pframe.cr, 0x7000u + 38);
    XT_EXPECT_EQ(t, pframe.trap, (0x7000u + 40) & 0xfff0);
    XT_EXPECT_EQ(t, pframe.dear, 0x100u + 41);
    XT_EXPECT_EQ(t, pframe.result, 0x100u + 43);

    // The SPE set: the upper halves, the accumulator as two words, the status.
    ptask_reset();
    for (int i = 0; i < 32; i++)
        buf.w[i] = 0x9000 + i;
    buf.w[32] = 0x11112222;
    buf.w[33] = 0x33334444;
    buf.w[34] = 0x55;
    XT_ASSERT(t, arch_ptrace(&ptask, PTRACE_SETEVRREGS, 0, (long)buf.w) == 0);
    XT_EXPECT_EQ(t, ptask.thread.evr[31], 0x9000u + 31);
    XT_EXPECT_EQ(t, ptask.thread.acc, 0x1111222233334444ull);
    XT_EXPECT_EQ(t, ptask.thread.spefscr, 0x55u);

    // The floating-point registers without the status, and with it.
    ptask_reset();
    for (int i = 0; i < 66; i++)
        buf.w[i] = 0xa000 + i;
    XT_ASSERT(t, arch_ptrace(&ptask, PPC_PTRACE_SETFPREGS, 0, (long)buf.w) == 0);
    XT_EXPECT_EQ(t, ptask.thread.fpr[31], (u64)(0xa000 + 62) << 32 | (0xa000 + 63));
    XT_EXPECT_EQ(t, ptask.thread.fpscr, (u64)0x3000);
    XT_ASSERT(t, arch_ptrace(&ptask, PTRACE_SETFPREGS, 0, (long)buf.w) == 0);
    XT_EXPECT_EQ(t, ptask.thread.fpscr, (u64)(0xa000 + 64) << 32 | (0xa000 + 65));

    // The 32 general registers one by one.
    ptask_reset();
    for (int i = 0; i < 32; i++)
        buf.w[i] = 0xb000 + i;
    XT_ASSERT(t, arch_ptrace(&ptask, PPC_PTRACE_SETREGS, 0, (long)buf.w) == 0);
    XT_EXPECT_EQ(t, pframe.gpr[31], 0xb000u + 31);
    XT_EXPECT_EQ(t, pframe.nip, 0x100u + 32);

    // Requests the processor does not know go to the generic handler.
    XT_EXPECT_EQ(t, arch_ptrace(&ptask, 0x7777, 0, 0), (long)-EIO);
}

static void ptrace_regset_view(xtest *t) {
    ptask_reset();
    const user_regset_view *v = task_user_regset_view(&ptask);
    XT_ASSERT(t, v->n == 3);
    XT_EXPECT(t, strcmp(v->name, "ppc") == 0);
    XT_EXPECT_EQ(t, v->e_machine, (u16)EM_PPC);
    static const struct {
        unsigned int n, size, note;
    } sets[] = { { 48, 4, 1 }, { 33, 8, 2 }, { 35, 4, 0 } };
    for (unsigned int i = 0; i < 3; i++) {
        const user_regset &r = v->regsets[i];
        if (r.n != sets[i].n || r.size != sets[i].size || r.core_note_type != sets[i].note)
            xtest_fail(t, __FILE__, __LINE__, "set %u: %u x %u, note %u", i, r.n, r.size,
                       r.core_note_type);
    }
    // The general set's four words after the record read as 0; a read
    // past the set is refused.
    u32 w[48];
    memset(w, 0xee, sizeof(w));
    XT_ASSERT(t, v->regsets[0].get(&ptask, &v->regsets[0], 0, sizeof(w), w, nullptr) == 0);
    XT_EXPECT_EQ(t, w[43], 0x100u + 43);
    XT_EXPECT_EQ(t, w[44] | w[45] | w[46] | w[47], 0u);
    XT_EXPECT_EQ(t, v->regsets[0].get(&ptask, &v->regsets[0], 4, sizeof(w), w, nullptr), -EIO);
    // A part of the set writes only its words.
    u32 two[2] = { 0xc1, 0xc2 };
    XT_ASSERT(t, v->regsets[0].set(&ptask, &v->regsets[0], 8, 8, two, nullptr) == 0);
    XT_EXPECT_EQ(t, pframe.gpr[1], 0x101u);
    XT_EXPECT_EQ(t, pframe.gpr[2], 0xc1u);
    XT_EXPECT_EQ(t, pframe.gpr[3], 0xc2u);
    XT_EXPECT_EQ(t, pframe.gpr[4], 0x104u);
    // SPE is in use only once the task used it.
    const user_regset &spe = v->regsets[2];
    XT_EXPECT_EQ(t, spe.active(&ptask, &spe), 0);
    ptask.thread.used_spe = 1;
    XT_EXPECT_EQ(t, spe.active(&ptask, &spe), 35);
}

static void ptrace_single_step(xtest *t) {
    ptask_reset();
    ptask.thread.dbcr0 = DBCR0_BT | DBCR0_DAC1R;
    ptrace_step_enable_instruction(&ptask);
    XT_EXPECT_EQ(t, ptask.thread.dbcr0, (unsigned long)(DBCR0_IDM | DBCR0_IC | DBCR0_DAC1R));
    XT_EXPECT(t, (pframe.msr & MSR_DE) && single_stepping() && debug_regs_marked());

    ti_flags_clear(&pstack.info, _TIF_DEBUG_REGS);
    ptrace_step_enable_branch(&ptask);
    XT_EXPECT_EQ(t, ptask.thread.dbcr0, (unsigned long)(DBCR0_IDM | DBCR0_BT));
    XT_EXPECT(t, debug_regs_marked());

    // Without a watchpoint, stepping off takes debug events away.
    ptrace_step_disable(&ptask);
    XT_EXPECT_EQ(t, ptask.thread.dbcr0, 0ul);
    XT_EXPECT(t, !(pframe.msr & MSR_DE) && !single_stepping());

    // With one, they stay for it.
    ptask_reset();
    XT_ASSERT(t, ptrace_debugreg_set(&ptask, 0, 0x1002) == 0);
    ptrace_step_enable_instruction(&ptask);
    ptrace_disable(&ptask);
    XT_EXPECT_EQ(t, ptask.thread.dbcr0, (unsigned long)(DBCR0_IDM | DBCR0_DAC1W));
    XT_EXPECT(t, (pframe.msr & MSR_DE) && !single_stepping());

    // A task without a user frame only gets the flag.
    ptask_reset();
    ptask.thread.regs = nullptr;
    ptrace_step_enable_branch(&ptask);
    XT_EXPECT(t, ptask.thread.dbcr0 == 0 && single_stepping() && !debug_regs_marked());
    ptrace_step_disable(&ptask);
    XT_EXPECT(t, !single_stepping());
}

static void ptrace_watchpoints(xtest *t) {
    // One task through a sequence of requests: each step's result and the
    // watchpoint it leaves.
    static const struct {
        long addr;
        unsigned long value;
        int result;
        unsigned long dabr, dbcr0;
        bool debug_events;
    } steps[] = {
        { 0, 0x1002, 0, 0x1000, DBCR0_IDM | DBCR0_DAC1W, true },
        { 0, 0x2001, 0, 0x2000, DBCR0_IDM | DBCR0_DAC1R, true },
        { 0, 0x3003, 0, 0x3000, DBCR0_IDM | DBCR0_DAC1RW, true },
        // Refused: no access bits, a second register, a kernel address.
        { 0, 0x1004, -EINVAL, 0x3000, DBCR0_IDM | DBCR0_DAC1RW, true },
        { 1, 0x1002, -EINVAL, 0x3000, DBCR0_IDM | DBCR0_DAC1RW, true },
        { 0, 0xc0000002, -EIO, 0x3000, DBCR0_IDM | DBCR0_DAC1RW, true },
        { 0, 0, 0, 0, 0, false },
        { 0, 3, 0, 0, 0, false },
    };
    ptask_reset();
    ptask.thread.dbcr0 = DBCR0_IC; // a step in progress goes with the first watchpoint
    for (const auto &s : steps) {
        long r = arch_ptrace(&ptask, PTRACE_SET_DEBUGREG, s.addr, (long)s.value);
        u32 got = 0x5555;
        long gr = arch_ptrace(&ptask, PTRACE_GET_DEBUGREG, 0, (long)&got);
        // The mark stays once set: only a control word with the mode counts.
        if (r != s.result || ptask.thread.dabr != s.dabr || ptask.thread.dbcr0 != s.dbcr0 ||
            !!(pframe.msr & MSR_DE) != s.debug_events || gr != 0 || got != s.dabr ||
            !debug_regs_marked())
            xtest_fail(t, __FILE__, __LINE__, "0x%lx: %ld, dabr 0x%lx dbcr0 0x%lx msr 0x%x",
                       s.value, r, ptask.thread.dabr, ptask.thread.dbcr0, pframe.msr);
    }
    u32 got;
    XT_EXPECT_EQ(t, arch_ptrace(&ptask, PTRACE_GET_DEBUGREG, 1, (long)&got), (long)-EIO);
    XT_EXPECT_EQ(t, arch_ptrace(&ptask, PTRACE_GET_DEBUGREG, 0, (long)BAD_USER), (long)-EFAULT);
}

static void select_argument_block(xtest *t) {
    // select: n above 4095 is the address of the argument block.
    XT_EXPECT_EQ(t, ppc_select(4096, nullptr, nullptr, nullptr, nullptr), (long)-EFAULT);
    XT_EXPECT_EQ(t, ppc_select((int)BAD_USER, nullptr, nullptr, nullptr, nullptr),
                 (long)-EFAULT);
    timeval zero = {};
    XT_EXPECT(t, ppc_select(4095, nullptr, nullptr, nullptr, &zero) != -EFAULT);
}

XTEST_SUITE(ptrace,
            XTEST_CASE(ptrace_register_numbers),
            XTEST_CASE(ptrace_user_area),
            XTEST_CASE(ptrace_register_requests),
            XTEST_CASE(ptrace_regset_view),
            XTEST_CASE(ptrace_single_step),
            XTEST_CASE(ptrace_watchpoints),
            XTEST_CASE(select_argument_block));
