// Traps and machine checks: the handlers the exception vectors call for
// every synchronous exception that is not a page fault, a system call, an
// interrupt or the decrementer; the oops report (die); the emulation of the
// user instructions this core lacks; the debugger and machine-check hooks.
#include <asm/cputable.h>
#include <asm/io.h>
#include <asm/machdep.h>
#include <asm/ppc-opcode.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/extable.h>
#include <xumel/irqflags.h>
#include <xumel/kernel.h>
#include <xumel/kexec.h>
#include <xumel/module.h>
#include <xumel/notifier.h>
#include <xumel/panic.h>
#include <xumel/sched.h>
#include <xumel/signal.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>
#include "process_internal.h"
#include "traps_internal.h"

// Clears internal debug mode and both data-compare bits.
#define DBCR0_DAC_CLEAR_MASK 0xbff3ffffu

#define MSR_SINGLESTEP_BITS 0x600 // single step and branch trace
#define PPC_INST_ISYNC 0x4c00012c
#define CR0_SO 0x10000000

// Machine-check hook status bits.
enum : int {
    QEL_MCHK_SIGUSR1 = 0x1, // with RECOVERED: tell the user task
    QEL_MCHK_KILL = 0x2,    // end the current task
    QEL_MCHK_RECOVERED = 0x8,
};

// Machine-check syndrome bits of the e500.
enum : u32 {
    MCSR_MCP = 0x80000000,
    MCSR_ICPERR = 0x40000000,
    MCSR_DCP_PERR = 0x20000000,
    MCSR_DCPERR = 0x10000000,
    MCSR_BUS_IAERR = 0x00000080,
    MCSR_BUS_RAERR = 0x00000040,
    MCSR_BUS_WAERR = 0x00000020,
    MCSR_BUS_IBERR = 0x00000010,
    MCSR_BUS_RBERR = 0x00000008,
    MCSR_BUS_WBERR = 0x00000004,
    MCSR_BUS_IPERR = 0x00000002,
    MCSR_BUS_RPERR = 0x00000001,
    MCSR_E500_MASK = 0xf00000ff,
};

// SPE status bits and the floating-point status bits the codes come from.
enum : u32 {
    SPEFSCR_FOVF = 0x100,
    SPEFSCR_FUNF = 0x200,
    SPEFSCR_FDBZ = 0x400,
    SPEFSCR_FINV = 0x800,
    SPEFSCR_FX_FG = 0x3000,
    FPSCR_VX = 0x20000000,
    FPSCR_OX = 0x10000000,
    FPSCR_UX = 0x08000000,
    FPSCR_ZX = 0x04000000,
    FPSCR_XX = 0x02000000,
    FPSCR_VE = 0x80,
    FPSCR_OE = 0x40,
    FPSCR_UE = 0x20,
    FPSCR_ZE = 0x10,
    FPSCR_XE = 0x08,
};

// The task's floating-point exception-mode bits (set through prctl).
enum : u32 {
    FP_EXC_DIV = 0x010000,
    FP_EXC_OVF = 0x020000,
    FP_EXC_UND = 0x040000,
    FP_EXC_RES = 0x080000,
    FP_EXC_INV = 0x100000,
};

extern "C" {
debugger_hook_t __debugger;
EXPORT_KSYM(__debugger);
debugger_hook_t __debugger_ipi;
EXPORT_KSYM(__debugger_ipi);
debugger_hook_t __debugger_bpt;
EXPORT_KSYM(__debugger_bpt);
debugger_hook_t __debugger_sstep;
EXPORT_KSYM(__debugger_sstep);
debugger_hook_t __debugger_iabr_match;
EXPORT_KSYM(__debugger_iabr_match);
debugger_hook_t __debugger_dabr_match;
EXPORT_KSYM(__debugger_dabr_match);
debugger_hook_t __debugger_fault_handler;
EXPORT_KSYM(__debugger_fault_handler);

// The product's machine-check module: returns the status bits above.
int (*qel_mchk)(exception_frame *regs, int arg);
EXPORT_KSYM(qel_mchk);

// "panic_on_oops" (kernel sysctl) and "exception-trace" (debug sysctl).
int panic_on_oops = 1;
int exception_trace;
}

static int debugger_call(debugger_hook_t hook, exception_frame *regs) {
    return hook ? hook(regs) : 0;
}

// The die lock: serialises reports; a die nested on the owning processor
// does not take it again.
struct die_lock_record {
    spinlock_t lock;
    int owner; // -1: none
    int depth;
};
static die_lock_record die_lock = { __SPIN_LOCK_UNLOCKED(&die_lock.lock), -1, 0 };
static int die_counter;

static int this_cpu(void) { return (int)current_thread_info()->cpu; }

extern "C" int die(const char *str, exception_frame *regs, long err) NO_THREAD_SAFETY_ANALYSIS {
    if (debugger_call(__debugger, regs))
        return 1;
    oops_start();

    unsigned long flags;
    if (die_lock.owner != this_cpu()) {
        if (console_loglevel)
            console_loglevel = 15;
        spin_lock_irqsave(&die_lock.lock, flags);
        die_lock.owner = this_cpu();
        die_lock.depth = 0;
        oops_console_override(1);
    } else {
        flags = mfmsr();
    }
    if (++die_lock.depth >= 3) {
        printk("Recursive die() failure, output suppressed\n");
    } else {
        printk("Oops: %s, sig: %ld [#%d]\n", str, err, ++die_counter);
        printk("%s\n", ppc_md.name ? ppc_md.name : "");
        module_list_print();
        show_regs(regs);
    }
    oops_console_override(0);
    die_lock.owner = -1;
    add_taint(TAINT_DIE);
    spin_unlock_irqrestore(&die_lock.lock, flags);

    if (kexec_crash_on_oops_due(current))
        crash_kexec(regs);
    crash_secondary_reset_mask(regs);

    if (current_thread_info()->preempt_count & PC_IRQ_MASK)
        panic("Fatal exception in interrupt");
    if (panic_on_oops) {
        printk("Ost. panic on oops.\n");
        panic("Fatal exception");
    }
    oops_finish();
    do_exit(err);
}

extern "C" void exception_signal_raise(int signr, exception_frame *regs, int code,
                                       unsigned long addr) {
    if (!user_mode(regs)) {
        if (die("Exception in kernel mode", regs, signr))
            return;
    }
    task_struct *t = current;
    if (exception_trace && signal_is_unhandled(t, signr) && printk_ratelimit())
        printk(KERN_INFO "%s[%d]: unhandled signal %d at %08lx nip %08lx lr %08lx code %x\n",
               t->comm, t->pid, signr, addr, (unsigned long)regs->nip,
               (unsigned long)regs->link, code);

    force_fault_signal(signr, code, addr, t);

    if (t->pid == 1 && signal_handler_is_default(t, signr)) {
        printk(KERN_CRIT "init has generated signal %d but has no handler for it\n", signr);
        do_exit(signr);
    }
}

extern "C" void ptrace_step_trap_siginfo(task_struct *t, exception_frame *regs, siginfo *info) {
    siginfo_fault_fill(info, SIGTRAP, TRAP_TRACE, regs->nip);
}

// An emulated instruction raises no step event of its own.
extern "C" void emulated_step_trap(exception_frame *regs) {
    thread_arch_state *th = &current->thread;
    if (th->dbcr0 & DBCR0_IC) {
        th->dbcr0 &= ~DBCR0_IC;
        exception_signal_raise(SIGTRAP, regs, TRAP_TRACE, 0);
    }
}

extern "C" void machine_shutdown_hook_run(void) {
    if (ppc_md.machine_shutdown)
        ppc_md.machine_shutdown();
}

// Vectors this system never expects.
extern "C" void trap_unknown(exception_frame *regs) {
    printk("Bad trap at PC: %lx, SR: %lx, vector=%lx\n", (unsigned long)regs->nip,
           (unsigned long)regs->msr, (unsigned long)regs->trap);
    exception_signal_raise(SIGTRAP, regs, 0, 0);
}

// Machine checks.

struct mcsr_cause {
    u32 bit;
    const char *text;
};

static constexpr mcsr_cause mcsr_causes[] = {
    { MCSR_MCP, "Machine Check Signal\n" },
    { MCSR_ICPERR, "Instruction Cache Parity Error\n" },
    { MCSR_DCP_PERR, "Data Cache Push Parity Error\n" },
    { MCSR_DCPERR, "Data Cache Parity Error\n" },
    { MCSR_BUS_IAERR, "Bus - Instruction Address Error\n" },
    { MCSR_BUS_RAERR, "Bus - Read Address Error\n" },
    { MCSR_BUS_WAERR, "Bus - Write Address Error\n" },
    { MCSR_BUS_IBERR, "Bus - Instruction Data Error\n" },
    { MCSR_BUS_RBERR, "Bus - Read Data Bus Error\n" },
    { MCSR_BUS_WBERR, "Bus - Write Data Bus Error\n" },
    { MCSR_BUS_IPERR, "Bus - Instruction Parity Error\n" },
    { MCSR_BUS_RPERR, "Bus - Read Parity Error\n" },
};

extern "C" int mcheck_decode_e500(exception_frame *regs) {
    unsigned long reason = mfspr(SPRN_MCSR) & MCSR_E500_MASK;
    printk("Machine check in kernel mode.\n");
    printk("Caused by (from MCSR=%lx): ", reason);
    for (const mcsr_cause &c : mcsr_causes)
        if (reason & c.bit)
            printk(KERN_CONT "%s", c.text);
    return 0;
}

// A machine check on a port access that has an exception-table entry: the
// access is the instruction before the sync or trap that follows it.
static bool mcheck_io_access_fixup(exception_frame *regs) {
    unsigned long msr = regs->msr;
    if ((msr & 0xffff0000) && !(msr & (0x80000 | 0x40000)))
        return false;
    const ex_table_entry *entry = exception_fixup_lookup(regs->nip);
    if (!entry)
        return false;
    const u32 *p = (const u32 *)(unsigned long)regs->nip;
    if (*p == PPC_INST_NOP)
        p -= 2;
    else if (*p == PPC_INST_ISYNC)
        p -= 1;
    if (*p != PPC_INST_SYNC && PPC_OPCODE(*p) != 3)
        return false;
    const u32 *access = p - 1;
    unsigned rb = (*access >> 11) & 0x1f;
    printk(KERN_DEBUG "%s bad port %lx at %p\n", (*access & 0x100) ? "OUT to" : "IN from",
           (unsigned long)regs->gpr[rb] - isa_io_base, access);
    regs->msr |= MSR_RI;
    regs->nip = entry->fixup;
    return true;
}

extern "C" void machine_check_exception(exception_frame *regs) {
    int status = qel_mchk ? qel_mchk(regs, 0) : 0;

    if (user_mode(regs)) {
        regs->msr |= MSR_RI;
        if (!(status & QEL_MCHK_RECOVERED))
            exception_signal_raise(SIGBUS, regs, BUS_ADRERR, regs->nip);
        else if (status & QEL_MCHK_SIGUSR1)
            exception_signal_raise(SIGUSR1, regs, BUS_ADRERR, regs->nip);
        return;
    }

    int recover = 0;
    if (ppc_md.machine_check_exception)
        recover = ppc_md.machine_check_exception(regs);
    else if (cur_cpu_spec && cur_cpu_spec->machine_check)
        recover = cur_cpu_spec->machine_check(regs);
    if (recover > 0)
        return;

    if (debugger_call(__debugger_fault_handler, regs)) {
        regs->msr |= MSR_RI;
        return;
    }
    if (mcheck_io_access_fixup(regs))
        return;
    if (debugger_call(__debugger_fault_handler, regs))
        return;

    if (status) {
        regs->msr |= MSR_RI;
        printk("qel_mchk_ret 0x%x\n", status);
        if (status & QEL_MCHK_KILL)
            do_exit(SIGUSR1);
        if (status & QEL_MCHK_RECOVERED)
            return;
    }

    die("Machine check", regs, SIGBUS);
    if (!(regs->msr & MSR_RI))
        panic("Unrecoverable Machine check");
}

extern "C" void trap_cache_locking(exception_frame *regs, unsigned long address,
                                   unsigned long error_code) {
    if (error_code & (ESR_DLK | ESR_ILK))
        exception_signal_raise(SIGILL, regs, ILL_PRVOPC, regs->nip);
}

// Program checks.

static int fpscr_to_si_code(u32 fpscr) {
    if ((fpscr & FPSCR_VX) && (fpscr & FPSCR_VE))
        return FPE_FLTINV;
    if ((fpscr & FPSCR_OX) && (fpscr & FPSCR_OE))
        return FPE_FLTOVF;
    if ((fpscr & FPSCR_UX) && (fpscr & FPSCR_UE))
        return FPE_FLTUND;
    if ((fpscr & FPSCR_ZX) && (fpscr & FPSCR_ZE))
        return FPE_FLTDIV;
    if ((fpscr & FPSCR_XX) && (fpscr & FPSCR_XE))
        return FPE_FLTRES;
    return 0;
}

// Instruction fields, bit 0 being the most significant.
static unsigned insn_rd(u32 w) { return (w >> 21) & 0x1f; }
static unsigned insn_ra(u32 w) { return (w >> 16) & 0x1f; }
static unsigned insn_rb(u32 w) { return (w >> 11) & 0x1f; }

enum : u32 {
    INST_MFSPR_PVR = 0x7c1f42a6,
    INST_MFSPR_PVR_MASK = 0xfc1fffff,
    INST_DCBA = 0x7c0005ec,
    INST_DCBA_MASK = 0xfc0007fe,
    INST_MCRXR = 0x7c000400,
    INST_MCRXR_MASK = 0xfc0007fe,
    INST_STRING = 0x7c00042a,
    INST_STRING_MASK = 0xfc00067e,
    INST_STRING_GEN_MASK = 0xfc0007fe,
    INST_LSWX = 0x7c00042a,
    INST_LSWI = 0x7c0004aa,
    INST_STSWX = 0x7c00052a,
    INST_STSWI = 0x7c0005aa,
    INST_POPCNTB = 0x7c0000f4,
    INST_POPCNTB_MASK = 0xfc0007fe,
    INST_ISEL = 0x7c00001e,
    INST_ISEL_MASK = 0xfc00003e,
};

// Bytes move one at a time, most significant byte of a register first; a
// load clears each register before its first byte. Bytes already moved stay
// moved when an access fails.
static int emulate_string_op(exception_frame *regs, u32 word) {
    u32 op = word & INST_STRING_GEN_MASK;
    unsigned rt = insn_rd(word), ra = insn_ra(word), rb = insn_rb(word);
    unsigned long ea = ra ? regs->gpr[ra] : 0;
    unsigned count;

    switch (op) {
    case INST_LSWX:
        if (rt == ra || rt == rb)
            return -EINVAL;
        [[fallthrough]];
    case INST_STSWX:
        ea += regs->gpr[rb];
        count = regs->xer & 0x7f;
        break;
    case INST_LSWI:
    case INST_STSWI:
        count = rb ? rb : 32;
        break;
    default:
        return -EINVAL;
    }
    bool load = op == INST_LSWX || op == INST_LSWI;

    unsigned reg = rt, pos = 0;
    for (; count; count--, ea++) {
        unsigned shift = 24 - 8 * pos;
        if (load) {
            u8 byte;
            if (pos == 0)
                regs->gpr[reg] = 0;
            if (get_user(byte, (const u8 *)ea))
                return -EFAULT;
            regs->gpr[reg] |= (u32)byte << shift;
        } else {
            if (put_user((u8)(regs->gpr[reg] >> shift), (u8 *)ea))
                return -EFAULT;
        }
        if (++pos == 4) {
            pos = 0;
            reg = (reg + 1) & 0x1f;
        }
    }
    return 0;
}

static u32 popcount_bytes(u32 v) {
    u32 r = 0;
    for (int i = 0; i < 4; i++) {
        u8 b = v >> (8 * i);
        r |= (u32)__builtin_popcount(b) << (8 * i);
    }
    return r;
}

// The user instructions this core does not implement but programs use.
extern "C" int emulate_instruction(exception_frame *regs) {
    if (!frame_is_full(regs))
        printk(KERN_CRIT "%s: partial register set\n", "emulate_instruction");

    u32 word;
    if (get_user(word, (const u32 *)(unsigned long)regs->nip))
        return -EFAULT;

    if ((word & INST_MFSPR_PVR_MASK) == INST_MFSPR_PVR) {
        regs->gpr[insn_rd(word)] = mfspr(SPRN_PVR);
        return 0;
    }
    if ((word & INST_DCBA_MASK) == INST_DCBA)
        return 0;
    if ((word & INST_MCRXR_MASK) == INST_MCRXR) {
        unsigned shift = 4 * ((word >> 23) & 7);
        u32 mask = 0xf0000000u >> shift;
        regs->cr = (regs->cr & ~mask) | ((regs->xer >> shift) & mask);
        regs->xer &= ~0xf0000000u;
        return 0;
    }
    if ((word & INST_STRING_MASK) == INST_STRING)
        return emulate_string_op(regs, word);
    if ((word & INST_POPCNTB_MASK) == INST_POPCNTB) {
        regs->gpr[insn_ra(word)] = popcount_bytes(regs->gpr[insn_rd(word)]);
        return 0;
    }
    if ((word & INST_ISEL_MASK) == INST_ISEL) {
        unsigned ra = insn_ra(word), bc = (word >> 6) & 0x1f;
        u32 a = ra ? regs->gpr[ra] : 0;
        regs->gpr[insn_rd(word)] = (regs->cr >> (31 - bc)) & 1 ? a : regs->gpr[insn_rb(word)];
        return 0;
    }
    return -EINVAL;
}

extern "C" void program_check_exception(exception_frame *regs) {
    unsigned long reason = regs->esr;

    if (reason & ESR_FP) {
        flush_fp_to_thread(current);
        exception_signal_raise(SIGFPE, regs, fpscr_to_si_code((u32)current->thread.fpscr),
                               regs->nip);
        return;
    }
    if (reason & ESR_PTR) {
        if (die_chain_notify(DIE_BPT, "breakpoint", regs, 5, 5, SIGTRAP) == NOTIFY_STOP)
            return;
        if (debugger_call(__debugger_bpt, regs))
            return;
        if (!user_mode(regs) && bug_trap_report(regs->nip, regs) == BUG_TRAP_TYPE_WARN) {
            regs->nip += 4;
            return;
        }
        exception_signal_raise(SIGTRAP, regs, TRAP_BRKPT, regs->nip);
        return;
    }

    // The vector leaves interrupts off; they come back on only where the
    // interrupted code had them on.
    if (regs->msr & MSR_EE)
        local_irq_enable();

    int err = fpu_emulate(regs);
    switch (err) {
    case 0:
        emulated_step_trap(regs);
        return;
    case 1:
        exception_signal_raise(SIGFPE, regs, fpscr_to_si_code((u32)current->thread.fpscr),
                               regs->nip);
        return;
    case -EFAULT:
        exception_signal_raise(SIGSEGV, regs, SEGV_MAPERR, regs->nip);
        return;
    }

    if ((reason & (ESR_PIL | ESR_PPR | ESR_PUO)) && user_mode(regs) && !(regs->msr & 0x1)) {
        err = emulate_instruction(regs);
        if (err == 0) {
            regs->nip += 4;
            emulated_step_trap(regs);
            return;
        }
        if (err == -EFAULT) {
            exception_signal_raise(SIGSEGV, regs, SEGV_MAPERR, regs->nip);
            return;
        }
    }
    exception_signal_raise(SIGILL, regs, (reason & ESR_PPR) ? ILL_PRVOPC : ILL_ILLOPC,
                           regs->nip);
}

// Debug events.

static void single_step_report(exception_frame *regs) {
    if (die_chain_notify(DIE_SSTEP, "single_step", regs, 5, 5, SIGTRAP) == NOTIFY_STOP)
        return;
    if (debugger_call(__debugger_sstep, regs))
        return;
    if (user_mode(regs))
        current->thread.dbcr0 &= ~DBCR0_IC;
    exception_signal_raise(SIGTRAP, regs, TRAP_TRACE, regs->nip);
}

extern "C" void single_step_exception(exception_frame *regs) {
    regs->msr &= ~MSR_SINGLESTEP_BITS;
    if (die_chain_notify(DIE_SSTEP, "single_step", regs, 5, 5, SIGTRAP) == NOTIFY_STOP)
        return;
    if (debugger_call(__debugger_sstep, regs))
        return;
    exception_signal_raise(SIGTRAP, regs, TRAP_TRACE, regs->nip);
}
EXPORT_KSYM(single_step_exception);

extern "C" void trap_debug(exception_frame *regs, unsigned long debug_status) {
    thread_arch_state *th = &current->thread;

    if (debug_status & DBSR_BT) {
        regs->msr &= ~MSR_DE;
        mtspr(SPRN_DBCR0, mfspr(SPRN_DBCR0) & ~DBCR0_BT);
        mtspr(SPRN_DBSR, DBSR_BT);
        if (user_mode(regs)) {
            // The branch step goes on as one instruction step.
            th->dbcr0 &= ~DBCR0_BT;
            th->dbcr0 |= DBCR0_IDM | DBCR0_IC;
            thread_debug_regs_mark(current);
            regs->msr |= MSR_DE;
            return;
        }
        if (die_chain_notify(DIE_SSTEP, "block_step", regs, 5, 5, SIGTRAP) == NOTIFY_STOP)
            return;
        debugger_call(__debugger_sstep, regs);
    } else if (debug_status & DBSR_IC) {
        regs->msr &= ~MSR_DE;
        mtspr(SPRN_DBCR0, mfspr(SPRN_DBCR0) & ~DBCR0_IC);
        mtspr(SPRN_DBSR, DBSR_IC);
        single_step_report(regs);
    } else if (debug_status & (DBSR_DAC1R | DBSR_DAC1W)) {
        regs->msr &= ~MSR_DE;
        if (user_mode(regs)) {
            th->dbcr0 &= DBCR0_DAC_CLEAR_MASK;
        } else {
            mtspr(SPRN_DBCR0, mfspr(SPRN_DBCR0) & DBCR0_DAC_CLEAR_MASK);
            mtspr(SPRN_DBSR, DBSR_DAC1R | DBSR_DAC1W);
        }
        data_breakpoint_hit(regs, mfspr(SPRN_DAC1), debug_status);
    }
}

// SPE floating-point exceptions.

static int spe_si_code(const thread_arch_state *th) {
    u32 spefscr = th->spefscr, mode = th->fpexc_mode;
    if ((spefscr & SPEFSCR_FOVF) && (mode & FP_EXC_OVF))
        return FPE_FLTOVF;
    if ((spefscr & SPEFSCR_FUNF) && (mode & FP_EXC_UND))
        return FPE_FLTUND;
    if ((spefscr & SPEFSCR_FDBZ) && (mode & FP_EXC_DIV))
        return FPE_FLTDIV;
    if ((spefscr & SPEFSCR_FINV) && (mode & FP_EXC_INV))
        return FPE_FLTINV;
    if ((spefscr & SPEFSCR_FX_FG) && (mode & FP_EXC_RES))
        return FPE_FLTRES;
    return 0;
}

// Finishes an emulated instruction: steps past it, or raises what its
// emulation found (SIGFPE with fpe_code for an exception).
static void spe_emulated(exception_frame *regs, int err, int fpe_code) {
    if (err == 0) {
        regs->nip += 4;
        emulated_step_trap(regs);
    } else if (err == -EFAULT) {
        exception_signal_raise(SIGSEGV, regs, SEGV_ACCERR, regs->nip);
    } else if (err == -EINVAL) {
        printk(KERN_ERR "unrecognized spe instruction in %s at %lx\n", current->comm,
               (unsigned long)regs->nip);
    } else {
        exception_signal_raise(SIGFPE, regs, fpe_code, regs->nip);
    }
}

extern "C" void trap_spe_data(exception_frame *regs) {
    if (regs->msr & MSR_SPE)
        giveup_spe(current);
    int code = spe_si_code(&current->thread);
    spe_emulated(regs, spe_fp_emulate(regs), code);
}

// The round exception is taken after the instruction completed.
extern "C" void trap_spe_round(exception_frame *regs) {
    if (regs->msr & MSR_SPE)
        giveup_spe(current);
    regs->nip -= 4;
    spe_emulated(regs, spe_round_fix(regs), 0);
}

extern "C" void trap_doorbell(exception_frame *regs) {
    printk(KERN_WARNING "Received doorbell on non-smp system\n");
}

extern "C" __noreturn void trap_kernel_stack_overflow(exception_frame *regs) {
    printk(KERN_CRIT "Kernel stack overflow in process %p, r1=%lx\n", current,
           (unsigned long)regs->gpr[1]);
    debugger_call(__debugger, regs);
    show_regs(regs);
    panic("kernel stack overflow");
}

extern "C" void trap_nonrecoverable(exception_frame *regs) {
    printk(KERN_ERR "Non-recoverable exception at PC=%lx MSR=%lx\n", (unsigned long)regs->nip,
           (unsigned long)regs->msr);
    debugger_call(__debugger, regs);
    die("nonrecoverable exception", regs, SIGKILL);
}

// Handlers of exceptions that no vector of this core raises.

extern "C" void trap_thermal_assist(exception_frame *regs) {
    printk("TAU trap at PC: %lx, MSR: %lx, vector=%lx    %s\n", (unsigned long)regs->nip,
           (unsigned long)regs->msr, (unsigned long)regs->trap, taint_flags_format());
}

extern "C" void syscall_trace_print(exception_frame *regs) {
    printk("Task: %p(%d), PC: %08lX/%08lX, Syscall: %3ld, Result: %s%ld    %s\n", current,
           current->pid, (unsigned long)regs->nip, (unsigned long)regs->link,
           (long)regs->gpr[0], (regs->cr & CR0_SO) ? "Error=" : "", (long)regs->gpr[3],
           taint_flags_format());
}

extern "C" void trap_bad_kernel_stack(exception_frame *regs) {
    printk(KERN_EMERG "Bad kernel stack pointer %lx at %lx\n", (unsigned long)regs->gpr[1],
           (unsigned long)regs->nip);
    die("Bad kernel stack pointer", regs, SIGABRT);
}

extern "C" void trap_unrecoverable(exception_frame *regs) {
    printk(KERN_EMERG "Unrecoverable exception %lx at %lx\n", (unsigned long)regs->trap,
           (unsigned long)regs->nip);
    die("Unrecoverable exception", regs, SIGABRT);
}

extern "C" void trap_fp_unavailable_in_kernel(exception_frame *regs) {
    printk(KERN_EMERG "Unrecoverable FP Unavailable Exception %lx at %lx\n",
           (unsigned long)regs->trap, (unsigned long)regs->nip);
    die("Unrecoverable FP Unavailable Exception", regs, SIGABRT);
}

extern "C" void trap_system_management(exception_frame *regs) {
    die("System Management Interrupt", regs, SIGABRT);
}

extern "C" void trap_run_mode(exception_frame *regs) {
    exception_signal_raise(SIGTRAP, regs, 0, 0);
}

extern "C" void trap_iabr_match(exception_frame *regs) {
    if (die_chain_notify(DIE_IABR_MATCH, "iabr_match", regs, 5, 5, SIGTRAP) == NOTIFY_STOP)
        return;
    if (debugger_call(__debugger_iabr_match, regs))
        return;
    exception_signal_raise(SIGTRAP, regs, TRAP_BRKPT, regs->nip);
}

static void unit_unavailable(exception_frame *regs, const char *what) {
    if (user_mode(regs)) {
        exception_signal_raise(SIGILL, regs, ILL_ILLOPC, regs->nip);
        return;
    }
    char msg[64];
    snprintf(msg, sizeof(msg), "Unrecoverable %s Unavailable Exception", what);
    printk(KERN_EMERG "%s %lx at %lx\n", msg, (unsigned long)regs->trap,
           (unsigned long)regs->nip);
    die(msg, regs, SIGABRT);
}

extern "C" void trap_vsx_unavailable(exception_frame *regs) { unit_unavailable(regs, "VSX"); }

extern "C" void trap_vector_unavailable(exception_frame *regs) {
    unit_unavailable(regs, "VMX/Altivec");
}

// Stand-ins for the emulator, which is not built yet: nothing is emulated.
// Each is weak, so the real one replaces it where it lands.
extern "C" __weak int fpu_emulate(exception_frame *regs) { return -ENOSYS; }
extern "C" __weak int spe_fp_emulate(exception_frame *regs) { return -ENOSYS; }
extern "C" __weak int spe_round_fix(exception_frame *regs) { return -ENOSYS; }

extern "C" {
__weak unsigned long isa_io_base;
}
