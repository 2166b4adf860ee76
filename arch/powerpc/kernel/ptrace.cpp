// The processor's half of tracing: a stopped task's registers by number
// and as register sets, single-step and data-breakpoint control, the
// register requests, and the system-call path's trace hooks.
#include <asm/ptrace.h>
#include <asm/processor.h>
#include <asm/reg.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <xumel/elf.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/printk.h>
#include <xumel/ptrace.h>
#include <xumel/regset.h>
#include <xumel/sched_signal.h>
#include <xumel/seccomp.h>
#include <xumel/signal.h>
#include <xumel/string.h>
#include "process_internal.h"
#include "ptrace_internal.h"
#include "traps_internal.h"

// Word numbers of the register record; the user area goes on with the
// floating-point registers and status as 66 words.
enum {
    PT_MSR = 33,
    PT_TRAP = 40,
    PT_DAR = 41,
    PT_RESULT = 43,
    PT_REGS_WORDS = 44, // the register record
    PT_GPR_SET_WORDS = 48,
    PT_FPR0 = 48,
    PT_FPSCR_END = 113,
};

static_assert(offsetof(exception_frame, result) - offsetof(exception_frame, gpr) ==
              PT_RESULT * 4);
static_assert(offsetof(thread_arch_state, fpscr) ==
              offsetof(thread_arch_state, fpr) + sizeof(((thread_arch_state *)0)->fpr));

static u32 *frame_words(exception_frame *regs) { return regs->gpr; }

// The msr a tracer sees carries the task's floating-point exception mode.
static unsigned long user_msr_get(task_struct *task) {
    return task->thread.regs->msr | task->thread.fpexc_mode;
}

extern "C" unsigned long ptrace_get_reg(task_struct *task, int regno) {
    exception_frame *regs = task->thread.regs;
    if (!regs || regno < 0 || regno > PT_RESULT)
        return (unsigned long)-EIO;
    if (regno == PT_MSR)
        return user_msr_get(task);
    return frame_words(regs)[regno];
}

extern "C" int ptrace_put_reg(task_struct *task, int regno, unsigned long data) {
    exception_frame *regs = task->thread.regs;
    if (!regs || regno < 0 || regno >= PT_DAR)
        return -EIO;
    if (regno == PT_MSR)
        return 0; // the tracer does not change the machine state
    if (regno == PT_TRAP)
        data &= 0xfff0; // the low bits are the frame's own flags
    frame_words(regs)[regno] = (u32)data;
    return 0;
}

// Register sets. Each is assembled in a buffer of its words, so a part of
// a set copies like the whole.

static int regset_out(const void *words, unsigned int size, unsigned int pos,
                      unsigned int count, void *kbuf, void *ubuf) {
    if (pos > size || count > size - pos)
        return -EIO;
    if (kbuf) {
        memcpy(kbuf, (const char *)words + pos, count);
        return 0;
    }
    return copy_to_user(ubuf, (const char *)words + pos, count) ? -EFAULT : 0;
}

static int regset_in(void *words, unsigned int size, unsigned int pos, unsigned int count,
                     const void *kbuf, const void *ubuf) {
    if (pos > size || count > size - pos)
        return -EIO;
    if (kbuf) {
        memcpy((char *)words + pos, kbuf, count);
        return 0;
    }
    return copy_from_user((char *)words + pos, ubuf, count) ? -EFAULT : 0;
}

static int gpr_get(task_struct *target, const user_regset *rs, unsigned int pos,
                   unsigned int count, void *kbuf, void *ubuf) {
    exception_frame *regs = target->thread.regs;
    if (!regs)
        return -EIO;
    u32 w[PT_GPR_SET_WORDS] = {};
    memcpy(w, frame_words(regs), PT_REGS_WORDS * 4);
    w[PT_MSR] = (u32)user_msr_get(target);
    return regset_out(w, sizeof(w), pos, count, kbuf, ubuf);
}

// Words written as ptrace_put_reg writes them: the msr and the words from
// dear on stay as they are.
static int gpr_set(task_struct *target, const user_regset *rs, unsigned int pos,
                   unsigned int count, const void *kbuf, const void *ubuf) {
    exception_frame *regs = target->thread.regs;
    if (!regs)
        return -EIO;
    u32 w[PT_GPR_SET_WORDS] = {};
    memcpy(w, frame_words(regs), PT_REGS_WORDS * 4); // a part word keeps the rest
    int err = regset_in(w, sizeof(w), pos, count, kbuf, ubuf);
    if (err)
        return err;
    for (unsigned int i = pos / 4; i < (pos + count + 3) / 4 && i < PT_DAR; i++)
        ptrace_put_reg(target, (int)i, w[i]);
    return 0;
}

static int fpr_get(task_struct *target, const user_regset *rs, unsigned int pos,
                   unsigned int count, void *kbuf, void *ubuf) {
    flush_fp_to_thread(target);
    return regset_out(target->thread.fpr, FPR_STATE_SIZE, pos, count, kbuf, ubuf);
}

static int fpr_set(task_struct *target, const user_regset *rs, unsigned int pos,
                   unsigned int count, const void *kbuf, const void *ubuf) {
    flush_fp_to_thread(target);
    return regset_in(target->thread.fpr, FPR_STATE_SIZE, pos, count, kbuf, ubuf);
}

// SPE: the 32 upper register halves, the accumulator as two words and the
// status.
enum { SPE_SET_WORDS = 35 };

static int spe_active(task_struct *target, const user_regset *rs) {
    return target->thread.used_spe ? SPE_SET_WORDS : 0;
}

static void spe_words(task_struct *t, u32 w[SPE_SET_WORDS]) {
    memcpy(w, t->thread.evr, sizeof(t->thread.evr));
    w[32] = (u32)(t->thread.acc >> 32);
    w[33] = (u32)t->thread.acc;
    w[34] = t->thread.spefscr;
}

static int spe_get(task_struct *target, const user_regset *rs, unsigned int pos,
                   unsigned int count, void *kbuf, void *ubuf) {
    flush_spe_to_thread(target);
    u32 w[SPE_SET_WORDS];
    spe_words(target, w);
    return regset_out(w, sizeof(w), pos, count, kbuf, ubuf);
}

static int spe_set(task_struct *target, const user_regset *rs, unsigned int pos,
                   unsigned int count, const void *kbuf, const void *ubuf) {
    flush_spe_to_thread(target);
    u32 w[SPE_SET_WORDS];
    spe_words(target, w);
    int err = regset_in(w, sizeof(w), pos, count, kbuf, ubuf);
    if (err)
        return err;
    memcpy(target->thread.evr, w, sizeof(target->thread.evr));
    target->thread.acc = (u64)w[32] << 32 | w[33];
    target->thread.spefscr = w[34];
    return 0;
}

enum { REGSET_GPR, REGSET_FPR, REGSET_SPE };

static const user_regset ppc_regsets[] = {
    [REGSET_GPR] = { gpr_get, gpr_set, nullptr, PT_GPR_SET_WORDS, 4, 4, 1 },
    [REGSET_FPR] = { fpr_get, fpr_set, nullptr, 33, 8, 8, 2 },
    [REGSET_SPE] = { spe_get, spe_set, spe_active, SPE_SET_WORDS, 4, 4, 0 },
};

static const user_regset_view ppc_view = { "ppc", ppc_regsets, 3, EM_PPC };

extern "C" const user_regset_view *task_user_regset_view(task_struct *task) {
    return &ppc_view;
}
EXPORT_KSYM(task_user_regset_view);

// Single step and the data breakpoint: the task's debug control word and
// its user msr's debug-event bit.

extern "C" void ptrace_step_enable_instruction(task_struct *task) {
    exception_frame *regs = task->thread.regs;
    if (regs) {
        task->thread.dbcr0 = (task->thread.dbcr0 & ~DBCR0_BT) | DBCR0_IDM | DBCR0_IC;
        thread_debug_regs_mark(task);
        regs->msr |= MSR_DE;
    }
    ti_flags_set(task_stack_info(task), _TIF_SINGLESTEP);
}

extern "C" void ptrace_step_enable_branch(task_struct *task) {
    exception_frame *regs = task->thread.regs;
    if (regs) {
        task->thread.dbcr0 = DBCR0_IDM | DBCR0_BT;
        thread_debug_regs_mark(task);
        regs->msr |= MSR_DE;
    }
    ti_flags_set(task_stack_info(task), _TIF_SINGLESTEP);
}

extern "C" void ptrace_step_disable(task_struct *task) {
    exception_frame *regs = task->thread.regs;
    if (regs) {
        if (task->thread.dabr) {
            // The watchpoint keeps debug events on.
            task->thread.dbcr0 &= ~(DBCR0_IC | DBCR0_BT);
        } else {
            task->thread.dbcr0 &= ~(DBCR0_IC | DBCR0_BT | DBCR0_IDM);
            regs->msr &= ~MSR_DE;
        }
    }
    ti_flags_clear(task_stack_info(task), _TIF_SINGLESTEP);
}

extern "C" void ptrace_disable(task_struct *task) { ptrace_step_disable(task); }

// data: the watched address with the read (0x1) and write (0x2) bits in
// its low two bits; below 4 clears the watchpoint.
extern "C" int ptrace_debugreg_set(task_struct *task, unsigned long addr, unsigned long data) {
    if (addr > 0)
        return -EINVAL;
    if ((data & ~7UL) > USER_ADDR_LIMIT)
        return -EIO;
    exception_frame *regs = task->thread.regs;
    unsigned long dabr = data & ~3UL;
    if (!dabr) {
        task->thread.dabr = 0;
        task->thread.dbcr0 &= ~(DBCR0_DAC1RW | DBCR0_IDM);
        if (regs)
            regs->msr &= ~MSR_DE;
        return 0;
    }
    // A refused value leaves the watchpoint as it was.
    if (!(data & 3))
        return -EINVAL;
    task->thread.dabr = dabr;
    task->thread.dbcr0 = DBCR0_IDM;
    thread_debug_regs_mark(task);
    if (data & 1)
        task->thread.dbcr0 |= DBCR0_DAC1R;
    if (data & 2)
        task->thread.dbcr0 |= DBCR0_DAC1W;
    if (regs)
        regs->msr |= MSR_DE;
    return 0;
}

// The requests.

// The user area's word index of a peek or poke address, or -1.
static long user_area_index(task_struct *child, long addr) {
    if ((addr & 3) || addr < 0 || (unsigned long)addr / 4 > PT_FPSCR_END ||
        !child->thread.regs)
        return -1;
    return addr / 4;
}

static u32 *fp_area_word(task_struct *child, long index) {
    flush_fp_to_thread(child);
    return (u32 *)child->thread.fpr + (index - PT_FPR0);
}

// n 32-bit registers, each through the one-register accessors.
static long gprs_to_user(task_struct *child, u32 *data, int n) {
    for (int i = 0; i < n; i++)
        if (put_user((u32)ptrace_get_reg(child, i), data + i))
            return -EFAULT;
    return 0;
}

static long gprs_from_user(task_struct *child, const u32 *data, int n) {
    for (int i = 0; i < n; i++) {
        u32 v;
        if (get_user(v, data + i))
            return -EFAULT;
        int err = ptrace_put_reg(child, i, v);
        if (err)
            return err;
    }
    return 0;
}

extern "C" long arch_ptrace(task_struct *child, long request, long addr, long data) {
    const user_regset_view *view = task_user_regset_view(child);
    void *udata = (void *)data;
    switch (request) {
    case PTRACE_PEEKUSR: {
        long index = user_area_index(child, addr);
        if (index < 0)
            return -EIO;
        u32 v;
        if (index < PT_FPR0)
            v = (u32)ptrace_get_reg(child, (int)index);
        else
            v = *fp_area_word(child, index);
        return put_user(v, (u32 *)udata) ? -EFAULT : 0;
    }
    case PTRACE_POKEUSR: {
        long index = user_area_index(child, addr);
        if (index < 0)
            return -EIO;
        if (!frame_is_full(child->thread.regs))
            printk(KERN_CRIT "%s: partial register set\n", "arch_ptrace");
        if (index < PT_FPR0)
            return ptrace_put_reg(child, (int)index, (unsigned long)data);
        *fp_area_word(child, index) = (u32)data;
        return 0;
    }
    case PTRACE_GETREGS:
        return copy_regset_to_user(child, view, REGSET_GPR, PT_REGS_WORDS * 4, udata);
    case PTRACE_SETREGS:
        return copy_regset_from_user(child, view, REGSET_GPR, PT_REGS_WORDS * 4, udata);
    case PTRACE_GETFPREGS:
        return copy_regset_to_user(child, view, REGSET_FPR, FPR_STATE_SIZE, udata);
    case PTRACE_SETFPREGS:
        return copy_regset_from_user(child, view, REGSET_FPR, FPR_STATE_SIZE, udata);
    case PTRACE_GETEVRREGS:
        return copy_regset_to_user(child, view, REGSET_SPE, SPE_SET_WORDS * 4, udata);
    case PTRACE_SETEVRREGS:
        return copy_regset_from_user(child, view, REGSET_SPE, SPE_SET_WORDS * 4, udata);
    case PTRACE_GET_DEBUGREG:
        if (addr > 0)
            return -EIO;
        return put_user((u32)child->thread.dabr, (u32 *)udata) ? -EFAULT : 0;
    case PTRACE_SET_DEBUGREG:
        return ptrace_debugreg_set(child, (unsigned long)addr, (unsigned long)data);
    case PPC_PTRACE_GETREGS:
        return gprs_to_user(child, (u32 *)udata, 32);
    case PPC_PTRACE_SETREGS:
        return gprs_from_user(child, (const u32 *)udata, 32);
    case PPC_PTRACE_GETFPREGS:
        flush_fp_to_thread(child);
        return copy_to_user(udata, child->thread.fpr, sizeof(child->thread.fpr)) ? -EFAULT : 0;
    case PPC_PTRACE_SETFPREGS:
        flush_fp_to_thread(child);
        return copy_from_user(child->thread.fpr, udata, sizeof(child->thread.fpr)) ? -EFAULT
                                                                                    : 0;
    default:
        return ptrace_request_generic(child, request, addr, data);
    }
}

// Until the tracing requests and the tracing engines exist, nothing can
// trace a task: the generic requests fail and no engine asks for reports.
extern "C" __weak long ptrace_request_generic(task_struct *child, long request, long addr,
                                              long data) {
    return -EIO;
}
extern "C" __weak void ptrace_trap_notify(int code) {}
extern "C" __weak bool utrace_report_syscall_entry(exception_frame *frame) { return false; }
extern "C" __weak void utrace_report_syscall_exit(exception_frame *frame) {}

// The classic tracer's stop at a system call; a signal it leaves in the
// exit code is sent to the task.
static void ptrace_report_syscall(task_struct *tsk) {
    ptrace_trap_notify(SIGTRAP | ((tsk->trace_flags & PT_TRACESYSGOOD) ? 0x80 : 0));
    if (tsk->exit_status) {
        send_sig(tsk->exit_status, tsk, 1);
        tsk->exit_status = 0;
    }
}

// The number of the call to make; -1 fails it with -ENOSYS.
extern "C" long syscall_trace_entry(exception_frame *frame) {
    task_struct *tsk = current;
    stack_thread_info *ti = current_thread_info();
    long ret = 0;
    if (ti_flags_test(ti, _TIF_SECCOMP))
        seccomp_strict_filter((int)frame->gpr[0]);
    if (ti_flags_test(ti, _TIF_SYSCALL_TRACE)) {
        if ((tsk->utrace_events & UTRACE_EVENT_SYSCALL_ENTRY) &&
            utrace_report_syscall_entry(frame))
            ret = -1;
        if (tsk->trace_flags & PT_PTRACED)
            ptrace_report_syscall(tsk);
    }
    return ret ? ret : (long)frame->gpr[0];
}

extern "C" void syscall_trace_exit(exception_frame *frame) {
    task_struct *tsk = current;
    stack_thread_info *ti = current_thread_info();
    bool step = ti_flags_test(ti, _TIF_SINGLESTEP);
    if (!step && !ti_flags_test(ti, _TIF_SYSCALL_TRACE))
        return;
    if (tsk->utrace_events & UTRACE_EVENT_SYSCALL_EXIT)
        utrace_report_syscall_exit(frame);
    if (!(tsk->trace_flags & PT_PTRACED))
        return;
    if (step) {
        siginfo info;
        ptrace_step_trap_siginfo(tsk, frame, &info);
        force_signal_with_info(SIGTRAP, &info, tsk);
    } else {
        ptrace_report_syscall(tsk);
    }
}

// The 264 bytes of floating-point state: 32 registers, then the status.
extern "C" unsigned long fpr_copy_to_user(void *to, task_struct *task) {
    return copy_to_user(to, task->thread.fpr, FPR_STATE_SIZE);
}

extern "C" unsigned long fpr_copy_from_user(task_struct *task, const void *from) {
    return copy_from_user(task->thread.fpr, from, FPR_STATE_SIZE);
}
