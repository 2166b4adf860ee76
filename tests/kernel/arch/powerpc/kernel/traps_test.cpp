// The trap handlers: user-mode exceptions become signals with the right
// code and address (frames crafted with the problem-state bit, since no
// user process runs yet), the missing user instructions are emulated, a
// kernel WARN trap reports and continues, and machine checks and debug
// events take their documented paths.
#include <asm/code-patching.h>
#include <asm/cputable.h>
#include <asm/io.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <kernel/panic_internal.h>
#include <xumel/bug.h>
#include <xumel/kernel.h>
#include <xumel/notifier.h>
#include <xumel/panic.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/framework/log_text.h>
#include "trap_frames.h"
#include <kernel/notifier_internal.h>
#include <kernel/signal_internal.h>
#include <arch/powerpc/kernel/traps_internal.h>
#include <arch/powerpc/lib/code_patching_internal.h>

enum : u32 {
    INSN_TW = 0x7fe00008,      // tw 31,0,0: the unconditional trap
    INSN_ILLEGAL = 0x00000000, // primary opcode 0
    INSN_MTMSR = 0x7c000124,   // mtmsr r0
    INSN_MFPVR = 0x7c1f42a6,   // mfpvr with rD in bits 6-10
    INSN_LSWX = 0x7c00042a,
    INSN_LSWI = 0x7c0004aa,
    INSN_STSWX = 0x7c00052a,
    INSN_STSWI = 0x7c0005aa,
};

static constexpr u32 rd(unsigned r) { return r << 21; }
static constexpr u32 ra(unsigned r) { return r << 16; }
static constexpr u32 rb(unsigned r) { return r << 11; }

// The instruction a crafted frame points at.
static u32 insn_slot[4];

static exception_frame program_frame(u32 word, unsigned long esr) {
    insn_slot[0] = word;
    return user_frame((unsigned long)insn_slot, 0x700, esr);
}

static void program_check_user_signals(xtest *t) {
    static const struct {
        const char *name;
        u32 word;
        unsigned long esr;
        u32 msr_set;
        bool fault_nip; // the instruction cannot be fetched
        int sig, code;
    } cases[] = {
        { "trap instruction", INSN_TW, ESR_PTR, 0, false, SIGTRAP, TRAP_BRKPT },
        { "illegal", INSN_ILLEGAL, ESR_PIL, 0, false, SIGILL, ILL_ILLOPC },
        { "privileged", INSN_MTMSR, ESR_PPR, 0, false, SIGILL, ILL_PRVOPC },
        { "emulable but little-endian", INSN_MFPVR | rd(5), ESR_PIL, 0x1, false, SIGILL,
          ILL_ILLOPC },
        { "lswx rT = rA", INSN_LSWX | rd(3) | ra(3) | rb(4), ESR_PIL, 0, false, SIGILL,
          ILL_ILLOPC },
        { "lswx rT = rB", INSN_LSWX | rd(4) | ra(3) | rb(4), ESR_PIL, 0, false, SIGILL,
          ILL_ILLOPC },
        { "fetch fails", INSN_MFPVR, ESR_PIL, 0, true, SIGSEGV, SEGV_MAPERR },
    };
    irq_state_keeper keep;
    take_signals();
    for (const auto &c : cases) {
        exception_frame f = program_frame(c.word, c.esr);
        f.msr |= c.msr_set;
        if (c.fault_nip)
            f.nip = 0x1000; // nothing is mapped there
        unsigned long nip = f.nip;
        program_check_exception(&f);
        raised_signal r = take_signals();
        if (r.sig != c.sig || r.code != c.code || r.addr != nip || r.more || f.nip != nip)
            xtest_fail(t, __FILE__, __LINE__,
                       "%s: signal %d code %#x at %#lx (+%d), nip %#x; want %d %#x at %#lx",
                       c.name, r.sig, r.code, r.addr, r.more, f.nip, c.sig, c.code, nip);
    }
}

// A floating-point enabled exception takes its code from the status word.
static void program_check_fp_codes(xtest *t) {
    static const struct {
        u32 fpscr;
        int code;
    } cases[] = {
        { 0x20000000 | 0x80 | 0x10000000 | 0x40, FPE_FLTINV }, // invalid wins over overflow
        { 0x10000000 | 0x40, FPE_FLTOVF },
        { 0x08000000 | 0x20, FPE_FLTUND },
        { 0x04000000 | 0x10, FPE_FLTDIV },
        { 0x02000000 | 0x08, FPE_FLTRES },
        { 0x04000000, 0 }, // not enabled
    };
    irq_state_keeper keep;
    u64 saved = current->thread.fpscr;
    take_signals();
    for (const auto &c : cases) {
        current->thread.fpscr = c.fpscr;
        exception_frame f = program_frame(INSN_ILLEGAL, ESR_FP);
        program_check_exception(&f);
        raised_signal r = take_signals();
        if (r.sig != SIGFPE || r.code != c.code)
            xtest_fail(t, __FILE__, __LINE__, "fpscr %#x: signal %d code %#x, want SIGFPE %#x",
                       c.fpscr, r.sig, r.code, c.code);
    }
    current->thread.fpscr = saved;
}

// Runs one emulation on a frame prepared by the caller; true when it was
// emulated without a signal and nip moved on.
static bool emulate_ok(exception_frame *f, u32 word) {
    insn_slot[0] = word;
    f->nip = (unsigned long)insn_slot;
    f->esr = ESR_PIL;
    program_check_exception(f);
    raised_signal r = take_signals();
    return !r.sig && f->nip == (unsigned long)insn_slot + 4;
}

static void emulated_instructions(xtest *t) {
    irq_state_keeper keep;
    take_signals();
    exception_frame f = user_frame(0, 0x700);

    XT_EXPECT(t, emulate_ok(&f, INSN_MFPVR | rd(5)));
    XT_EXPECT_EQ(t, f.gpr[5], (u32)mfspr(SPRN_PVR));

    // dcba: nothing to do, nothing changes.
    exception_frame before = f;
    XT_EXPECT(t, emulate_ok(&f, 0x7c0005ec | ra(3) | rb(4)));
    XT_EXPECT(t, !memcmp(f.gpr, before.gpr, sizeof(f.gpr)) && f.cr == before.cr);

    // mcrxr cr2: XER's top four bits into field 2, then cleared there.
    f.cr = 0x12345678;
    f.xer = 0xa000007f;
    XT_EXPECT(t, emulate_ok(&f, 0x7c000400 | (2u << 23)));
    XT_EXPECT_EQ(t, f.cr, 0x12a45678u);
    XT_EXPECT_EQ(t, f.xer, 0x0000007fu);

    // popcntb r4,r3: the bits set in each byte.
    f.gpr[3] = 0xff0f0180;
    XT_EXPECT(t, emulate_ok(&f, 0x7c0000f4 | rd(3) | ra(4)));
    XT_EXPECT_EQ(t, f.gpr[4], 0x08040101u);

    // isel rD,rA,rB,BC: rA (0 for r0) when CR bit BC is set, else rB.
    static const struct {
        unsigned a;
        u32 cr;
        u32 want;
    } isel[] = {
        { 4, 0x20000000, 0x444 }, // BC 2 = CR0[EQ] set
        { 4, 0x00000000, 0x555 },
        { 0, 0x20000000, 0 },
    };
    for (const auto &c : isel) {
        f.gpr[0] = 0x111;
        f.gpr[4] = 0x444;
        f.gpr[5] = 0x555;
        f.cr = c.cr;
        bool ok = emulate_ok(&f, 0x7c00001e | rd(3) | ra(c.a) | rb(5) | (2u << 6));
        if (!ok || f.gpr[3] != c.want)
            xtest_fail(t, __FILE__, __LINE__, "isel rA=r%u cr %#x: r3 %#x, want %#x", c.a, c.cr,
                       f.gpr[3], c.want);
    }

    // The unimplemented-operation reason emulates too.
    insn_slot[0] = INSN_MFPVR | rd(6);
    f.nip = (unsigned long)insn_slot;
    f.esr = ESR_PUO;
    f.gpr[6] = 0;
    program_check_exception(&f);
    XT_EXPECT_EQ(t, f.gpr[6], (u32)mfspr(SPRN_PVR));
    XT_EXPECT_EQ(t, take_signals().sig, 0);
}

static u8 string_src[40], string_dst[40];

static void emulated_string_ops(xtest *t) {
    irq_state_keeper keep;
    take_signals();
    for (unsigned i = 0; i < sizeof(string_src); i++)
        string_src[i] = i;
    exception_frame f = user_frame(0, 0x700);

    // lswi r28,r3,0: 32 bytes over eight registers, r31 continuing in r0.
    f.gpr[3] = (unsigned long)string_src;
    XT_EXPECT(t, emulate_ok(&f, INSN_LSWI | rd(28) | ra(3) | rb(0)));
    static const unsigned order[] = { 28, 29, 30, 31, 0, 1, 2, 3 };
    for (unsigned i = 0; i < 8; i++) {
        u32 want = (4 * i) << 24 | (4 * i + 1) << 16 | (4 * i + 2) << 8 | (4 * i + 3);
        if (f.gpr[order[i]] != want)
            xtest_fail(t, __FILE__, __LINE__, "lswi: r%u = %#x, want %#x", order[i],
                       f.gpr[order[i]], want);
    }

    // lswx r5,r3,r4 with XER count 6: the last register is cleared, then
    // filled from its top byte.
    f.gpr[3] = (unsigned long)string_src;
    f.gpr[4] = 8;
    f.gpr[6] = 0xffffffff;
    f.gpr[7] = 0x77777777;
    f.xer = 0x20000006;
    XT_EXPECT(t, emulate_ok(&f, INSN_LSWX | rd(5) | ra(3) | rb(4)));
    XT_EXPECT_EQ(t, f.gpr[5], 0x08090a0bu);
    XT_EXPECT_EQ(t, f.gpr[6], 0x0c0d0000u);
    XT_EXPECT_EQ(t, f.gpr[7], 0x77777777u);

    // stswi r8,r3,5 and stswx r8,r3,r4 with XER count 3.
    memset(string_dst, 0, sizeof(string_dst));
    f.gpr[3] = (unsigned long)string_dst;
    f.gpr[8] = 0x41424344;
    f.gpr[9] = 0x45464748;
    XT_EXPECT(t, emulate_ok(&f, INSN_STSWI | rd(8) | ra(3) | rb(5)));
    XT_EXPECT_STREQ(t, (const char *)string_dst, "ABCDE");
    f.gpr[4] = 10;
    f.xer = 3;
    XT_EXPECT(t, emulate_ok(&f, INSN_STSWX | rd(8) | ra(3) | rb(4)));
    XT_EXPECT_STREQ(t, (const char *)string_dst + 10, "ABC");
}

// A string load running off the end of a mapped page into an unmapped one:
// SIGSEGV, with the bytes before the fault already in the registers.
static __aligned(4096) u8 string_page[4096];

static void emulated_string_fault(xtest *t) {
    const unsigned long va = 0xf0200000; // the next page stays unmapped
    XT_ASSERT(t, kernel_page_map(va, __pa(string_page), PAGE_KERNEL) == 0);
    string_page[4094] = 0xab;
    string_page[4095] = 0xcd;
    irq_state_keeper keep;
    take_signals();
    exception_frame f = user_frame(0, 0x700);
    f.gpr[3] = va + 4094;
    f.gpr[10] = 0x12345678;
    insn_slot[0] = INSN_LSWI | rd(10) | ra(3) | rb(4);
    f.nip = (unsigned long)insn_slot;
    f.esr = ESR_PIL;
    program_check_exception(&f);
    raised_signal r = take_signals();
    XT_EXPECT_EQ(t, r.sig, SIGSEGV);
    XT_EXPECT_EQ(t, r.code, SEGV_MAPERR);
    XT_EXPECT_EQ(t, f.nip, (u32)(unsigned long)insn_slot);
    XT_EXPECT_EQ(t, f.gpr[10], 0xabcd0000u);
}

// The vector enters with interrupts off; emulation turns them on only when
// the interrupted code had them on.
static void program_check_interrupt_state(xtest *t) {
    irq_state_keeper keep;
    take_signals();
    static const struct {
        u32 msr;
        bool on_after;
    } cases[] = {
        { MSR_USER & ~MSR_EE, false },
        { MSR_USER, true },
    };
    for (const auto &c : cases) {
        local_irq_disable();
        exception_frame f = program_frame(INSN_MFPVR | rd(3), ESR_PIL);
        f.msr = c.msr;
        program_check_exception(&f);
        bool on = !irqs_disabled();
        local_irq_disable();
        if (on != c.on_after)
            xtest_fail(t, __FILE__, __LINE__, "frame msr %#x: interrupts %s after", c.msr,
                       on ? "on" : "off");
        XT_EXPECT_EQ(t, f.gpr[3], (u32)mfspr(SPRN_PVR));
    }
    XT_EXPECT_EQ(t, take_signals().sig, 0);
}

static int stop_breakpoints(notifier_entry *nb, unsigned long event, void *data) {
    return event == DIE_BPT ? NOTIFY_STOP : NOTIFY_DONE;
}
static int debugger_takes_all(exception_frame *regs) { return 1; }

// A trap instruction goes to the die chain and the debugger first.
static void trap_consumers(xtest *t) {
    irq_state_keeper keep;
    take_signals();
    notifier_entry stopper = { .notifier_call = stop_breakpoints };

    register_die_notifier(&stopper);
    exception_frame f = program_frame(INSN_TW, ESR_PTR);
    program_check_exception(&f);
    unregister_die_notifier(&stopper);
    XT_EXPECT_EQ(t, take_signals().sig, 0);

    __debugger_bpt = debugger_takes_all;
    f = program_frame(INSN_TW, ESR_PTR);
    program_check_exception(&f);
    __debugger_bpt = nullptr;
    XT_EXPECT_EQ(t, take_signals().sig, 0);

    f = program_frame(INSN_TW, ESR_PTR);
    program_check_exception(&f);
    XT_EXPECT_EQ(t, take_signals().sig, SIGTRAP);
}

// An emulated instruction under single-stepping owes the step trap itself.
static void emulated_step_while_stepping(xtest *t) {
    irq_state_keeper keep;
    take_signals();
    unsigned long saved = current->thread.dbcr0;
    current->thread.dbcr0 = 0x40000000 | 0x08000000; // IDM, IC
    exception_frame f = program_frame(INSN_MFPVR | rd(7), ESR_PIL);
    program_check_exception(&f);
    raised_signal r = take_signals();
    XT_EXPECT_EQ(t, r.sig, SIGTRAP);
    XT_EXPECT_EQ(t, r.code, TRAP_TRACE);
    XT_EXPECT_EQ(t, r.addr, 0ul);
    XT_EXPECT_EQ(t, current->thread.dbcr0, 0x40000000ul);
    XT_EXPECT_EQ(t, f.gpr[7], (u32)mfspr(SPRN_PVR));
    // Not stepping: no trap.
    f = program_frame(INSN_MFPVR | rd(7), ESR_PIL);
    program_check_exception(&f);
    XT_EXPECT_EQ(t, take_signals().sig, 0);
    current->thread.dbcr0 = saved;
}

static int mchk_status;
static int mchk_hook(exception_frame *regs, int arg) { return mchk_status; }

static void machine_check_user(xtest *t) {
    static const struct {
        bool hook;
        int status;
        int sig;
    } cases[] = {
        { false, 0, SIGBUS },
        { true, 0, SIGBUS },
        { true, 0x9, SIGUSR1 },
        { true, 0x8, 0 },
    };
    irq_state_keeper keep;
    signal_catch_guard caught; // SIGUSR1 would end the task
    take_signals();
    for (const auto &c : cases) {
        qel_mchk = c.hook ? mchk_hook : nullptr;
        mchk_status = c.status;
        exception_frame f = user_frame(0x10000000, 0x204);
        f.msr &= ~MSR_RI;
        machine_check_exception(&f);
        raised_signal r = take_signals();
        bool ok = r.sig == c.sig && (f.msr & MSR_RI) &&
                  (!c.sig || (r.code == BUS_ADRERR && r.addr == 0x10000000));
        if (!ok)
            xtest_fail(t, __FILE__, __LINE__, "hook %d status %#x: signal %d code %#x at %#lx",
                       c.hook, c.status, r.sig, r.code, r.addr);
    }
    qel_mchk = nullptr;
}

// Port accesses as the I/O accessors build them, never executed: the
// access, a sync, and an isync where the machine check arrives, which has
// the exception-table entry. Every entry of the kernel's table names a
// load or store, so the word after the sync is one except while the test
// turns it into the isync.
extern "C" u32 xtest_port_in[], xtest_port_in_after[], xtest_port_out[], xtest_port_out_after[],
    xtest_port_fixup[];
asm(".pushsection .text.xtest_port_access,\"ax\"\n"
    "\t.globl xtest_port_in\nxtest_port_in:\n\tlwzx 3,0,5\n\tsync\n"
    "\t.globl xtest_port_in_after\nxtest_port_in_after:\n\tlwz 0,0(1)\n"
    "\t.globl xtest_port_out\nxtest_port_out:\n\tstwx 3,0,6\n\tsync\n"
    "\t.globl xtest_port_out_after\nxtest_port_out_after:\n\tlwz 0,0(1)\n"
    "\t.globl xtest_port_fixup\nxtest_port_fixup:\n\tblr\n"
    ".popsection\n"
    ".pushsection __ex_table,\"a\"\n\t.balign 4\n"
    "\t.long xtest_port_in_after, xtest_port_fixup\n"
    "\t.long xtest_port_out_after, xtest_port_fixup\n"
    ".popsection\n");


static void machine_check_kernel_recovery(xtest *t) {
    static char log[2048];
    static const struct {
        u32 *at, *access;
        unsigned reg;
        const char *dir;
    } ports[] = {
        { xtest_port_in_after, xtest_port_in, 5, "IN from" },
        { xtest_port_out_after, xtest_port_out, 6, "OUT to" },
    };
    for (const auto &c : ports) {
        exception_frame f = {};
        f.msr = 0; // the state the fix-up looks for
        f.nip = (unsigned long)c.at;
        f.trap = 0x204;
        f.gpr[c.reg] = isa_io_base + 0x3f8;
        u32 word = *c.at;
        code_word_patch(c.at, 0x4c00012c); // isync
        u32 mark = log_mark();
        machine_check_exception(&f);
        code_word_patch(c.at, word);
        log_since(mark, log, sizeof(log));
        char want[64];
        snprintf(want, sizeof(want), "%s bad port 3f8 at %p\n", c.dir, c.access);
        XT_EXPECT(t, strstr(log, "Machine check in kernel mode.\n"));
        XT_EXPECT(t, strstr(log, "Caused by (from MCSR="));
        if (!strstr(log, want))
            xtest_fail(t, __FILE__, __LINE__, "no \"%s\" in \"%s\"", want, log);
        XT_EXPECT_EQ(t, f.nip, (u32)(unsigned long)xtest_port_fixup);
        XT_EXPECT(t, f.msr & MSR_RI);
    }

    // No table entry, but the product's hook says recovered.
    qel_mchk = mchk_hook;
    mchk_status = 0x8;
    exception_frame f = {};
    f.msr = MSR_KERNEL & ~MSR_RI;
    f.nip = (unsigned long)machine_check_kernel_recovery;
    u32 mark = log_mark();
    machine_check_exception(&f);
    qel_mchk = nullptr;
    XT_EXPECT(t, strstr(log_since(mark, log, sizeof(log)), "qel_mchk_ret 0x8\n"));
    XT_EXPECT(t, f.msr & MSR_RI);
}

// The emulator keeps what is written to MCSR, so the decoder can be fed.
static void mcheck_decode_lines(xtest *t) {
    static char log[1024];
    static const struct {
        u32 mcsr;
        const char *text;
    } cases[] = {
        { 0, "Machine check in kernel mode.\nCaused by (from MCSR=0): " },
        { 0x90f00088,
          "Machine check in kernel mode.\nCaused by (from MCSR=90000088): "
          "Machine Check Signal\nData Cache Parity Error\n"
          "Bus - Instruction Address Error\nBus - Read Data Bus Error\n" },
        { 0x6000007f,
          "Machine check in kernel mode.\nCaused by (from MCSR=6000007f): "
          "Instruction Cache Parity Error\nData Cache Push Parity Error\n"
          "Bus - Read Address Error\nBus - Write Address Error\n"
          "Bus - Instruction Data Error\nBus - Read Data Bus Error\n"
          "Bus - Write Data Bus Error\nBus - Instruction Parity Error\n"
          "Bus - Read Parity Error\n" },
    };
    unsigned long saved = mfspr(SPRN_MCSR);
    exception_frame f = {};
    for (const auto &c : cases) {
        mtspr(SPRN_MCSR, c.mcsr);
        u32 mark = log_mark();
        XT_EXPECT_EQ(t, mcheck_decode_e500(&f), 0);
        log_since(mark, log, sizeof(log));
        // The text without the level prefixes the log keeps per line.
        char plain[1024];
        char *o = plain;
        for (const char *p = log; *p; p++) {
            if (p[0] == '<' && p[1] && p[2] == '>' && (p == log || p[-1] == '\n')) {
                p += 2;
                continue;
            }
            *o++ = *p;
        }
        *o = '\0';
        if (strcmp(plain, c.text))
            xtest_fail(t, __FILE__, __LINE__, "MCSR %#x: \"%s\"", c.mcsr, plain);
    }
    mtspr(SPRN_MCSR, saved);
}

static void debug_events_user(xtest *t) {
    irq_state_keeper keep;
    take_signals();
    thread_arch_state *th = &current->thread;
    unsigned long saved = th->dbcr0, saved_dbcr0 = mfspr(SPRN_DBCR0);

    // A branch-taken event continues as one instruction step.
    th->dbcr0 = 0x40000000 | 0x04000000;
    exception_frame f = user_frame(0x10000100, 0x2008);
    bool marked = ti_flags_test(current_thread_info(), _TIF_DEBUG_REGS);
    ti_flags_clear(current_thread_info(), _TIF_DEBUG_REGS);
    trap_debug(&f, 0x04000000);
    XT_EXPECT_EQ(t, th->dbcr0, 0x48000000ul);
    XT_EXPECT(t, (f.msr & MSR_DE) && ti_flags_test(current_thread_info(), _TIF_DEBUG_REGS));
    if (!marked)
        ti_flags_clear(current_thread_info(), _TIF_DEBUG_REGS);
    XT_EXPECT_EQ(t, take_signals().sig, 0);

    // An instruction-complete event ends the step with SIGTRAP at nip.
    th->dbcr0 = 0x48000000;
    f = user_frame(0x10000104, 0x2008);
    f.msr |= MSR_DE;
    trap_debug(&f, 0x08000000);
    raised_signal r = take_signals();
    XT_EXPECT_EQ(t, r.sig, SIGTRAP);
    XT_EXPECT_EQ(t, r.code, TRAP_TRACE);
    XT_EXPECT_EQ(t, r.addr, 0x10000104ul);
    XT_EXPECT_EQ(t, th->dbcr0, 0x40000000ul);
    XT_EXPECT(t, !(f.msr & MSR_DE));

    // A debugger that takes the step leaves the task alone.
    __debugger_sstep = debugger_takes_all;
    th->dbcr0 = 0x48000000;
    f = user_frame(0x10000108, 0x2008);
    trap_debug(&f, 0x08000000);
    __debugger_sstep = nullptr;
    XT_EXPECT_EQ(t, take_signals().sig, 0);

    // A data-address compare: the compare bits and internal debug mode go.
    th->dbcr0 = 0x40000000 | 0x000c0000 | 0x01000000;
    f = user_frame(0x1000010c, 0x2008);
    trap_debug(&f, 0x00080000);
    XT_EXPECT_EQ(t, th->dbcr0, 0x01000000ul);
    r = take_signals();
    XT_EXPECT_EQ(t, r.sig, SIGTRAP);
    XT_EXPECT_EQ(t, r.code, TRAP_HWBKPT);

    // single_step_exception drops the trace bits and reports the step.
    f = user_frame(0x10000110, 0x2008);
    f.msr |= 0x600;
    single_step_exception(&f);
    r = take_signals();
    XT_EXPECT_EQ(t, f.msr & 0x600, 0u);
    XT_EXPECT_EQ(t, r.sig, SIGTRAP);
    XT_EXPECT_EQ(t, r.code, TRAP_TRACE);
    XT_EXPECT_EQ(t, r.addr, 0x10000110ul);
    th->dbcr0 = saved;
    mtspr(SPRN_DBCR0, saved_dbcr0);
}

static void small_handlers(xtest *t) {
    static char log[1024];
    irq_state_keeper keep;
    take_signals();

    // Cache locking by a user program: SIGILL, privileged; other causes: nothing.
    exception_frame f = user_frame(0x10000200, 0x301);
    trap_cache_locking(&f, 0x20000000, ESR_DLK);
    raised_signal r = take_signals();
    XT_EXPECT(t, r.sig == SIGILL && r.code == ILL_PRVOPC && r.addr == 0x10000200);
    trap_cache_locking(&f, 0x20000000, ESR_ST);
    XT_EXPECT_EQ(t, take_signals().sig, 0);

    // An unexpected vector: the report, then SIGTRAP with code and address 0.
    f = user_frame(0x10000300, 0x3100);
    u32 mark = log_mark();
    trap_unknown(&f);
    XT_EXPECT(t, strstr(log_since(mark, log, sizeof(log)),
                        "Bad trap at PC: 10000300, SR: 2d002, vector=3100\n"));
    r = take_signals();
    XT_EXPECT(t, r.sig == SIGTRAP && r.code == 0 && r.addr == 0);

    mark = log_mark();
    trap_doorbell(&f);
    XT_EXPECT_STREQ(t, log_since(mark, log, sizeof(log)),
                    "<4>Received doorbell on non-smp system\n");

    // With "exception-trace" on, an unhandled signal is logged.
    exception_trace = 1;
    f = program_frame(INSN_ILLEGAL, ESR_PIL);
    f.link = 0x10000400;
    mark = log_mark();
    program_check_exception(&f);
    exception_trace = 0;
    char want[128];
    snprintf(want, sizeof(want),
             "<6>%s[%d]: unhandled signal 4 at %08lx nip %08lx lr 10000400 code 30001\n",
             current->cmd_name, current->pid, (unsigned long)insn_slot, (unsigned long)insn_slot);
    log_since(mark, log, sizeof(log));
    if (!strstr(log, want))
        xtest_fail(t, __FILE__, __LINE__, "no \"%s\" in \"%s\"", want, log);
    XT_EXPECT_EQ(t, take_signals().sig, SIGILL);

    // The record a tracer's step trap carries.
    siginfo info;
    memset(&info, 0x5a, sizeof(info));
    f = user_frame(0x10000500, 0x2008);
    ptrace_step_trap_siginfo(current, &f, &info);
    XT_EXPECT(t, info.si_signo == SIGTRAP && info.si_errno == 0 && info.si_code == TRAP_TRACE);
    XT_EXPECT_EQ(t, (unsigned long)info.si_addr, 0x10000500ul);
    XT_EXPECT_EQ(t, info.pad[28], 0);
}

// A real WARN trap in kernel code: the report, the taint, and execution
// going on after the trap with the caller's registers intact.
__noinline static int warn_and_continue(int x) {
    int kept = x * 3;
    WARN_ON(x);
    return kept + 1;
}

static void warn_trap_continues(xtest *t) {
    static char log[4096];
    unsigned long saved_taint = taint_flags;
    taint_flags = 0;
    u32 mark = log_mark();
    int r = warn_and_continue(7);
    log_since(mark, log, sizeof(log));
    XT_EXPECT_EQ(t, r, 22);
    const char *cut = strstr(log, "<0>------------[ cut here ]------------\n");
    const char *badness = strstr(log, "<3>Badness at ");
    XT_EXPECT(t, cut && badness && cut < badness);
    XT_EXPECT(t, strstr(log, " [verbose debug info unavailable]\n"));
    XT_EXPECT(t, !strstr(log, "Oops"));
    XT_EXPECT(t, test_taint(TAINT_WARN));
    taint_flags = saved_taint;
}

XTEST_SUITE(traps,
            XTEST_CASE(program_check_user_signals),
            XTEST_CASE(program_check_fp_codes),
            XTEST_CASE(emulated_instructions),
            XTEST_CASE(emulated_string_ops),
            XTEST_CASE(emulated_string_fault),
            XTEST_CASE(program_check_interrupt_state),
            XTEST_CASE(trap_consumers),
            XTEST_CASE(emulated_step_while_stepping),
            XTEST_CASE(machine_check_user),
            XTEST_CASE(machine_check_kernel_recovery),
            XTEST_CASE(mcheck_decode_lines),
            XTEST_CASE(debug_events_user),
            XTEST_CASE(small_handlers),
            XTEST_CASE(warn_trap_continues));
