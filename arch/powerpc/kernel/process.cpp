// Threads and processor state: the start-up task, the register state of
// new tasks and their switch, lazy SPE ownership, the start of programs,
// the prctl controls, data breakpoints, stack walking and register dumps,
// and the program loader's randomisation.
#include <asm/leaf_branch.h>
#include <asm/cache.h>
#include <asm/code-patching.h>
#include <asm/copy_thread.h>
#include <asm/copy_words.h>
#include <asm/lines_clear.h>
#include <asm/cputable.h>
#include <asm/machdep.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/switch_to.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <xumel/console.h>
#include <xumel/cred.h>
#include <xumel/cryptohash.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fdtable.h>
#include <xumel/fs.h>
#include <xumel/init.h>
#include <xumel/irqflags.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/namei.h>
#include <xumel/namei_fast.h>
#include <xumel/notifier.h>
#include <xumel/nsproxy.h>
#include <xumel/mm.h>
#include <xumel/panic.h>
#include <xumel/personality.h>
#include <xumel/random.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/signal.h>
#include <xumel/string.h>
#include "process_internal.h"

extern "C" {
__attribute__((section(".data..init_task"), aligned(THREAD_SIZE)))
thread_stack init_stack_area = {
    .info = { .task = &init_task, .restart = { .fn = syscall_restart_refuse } }
};

task_struct init_task = {
    .state = TASK_RUNNING,
    .stack = &init_stack_area,
    .usage = { 2 },
    .flags = 0,
    .big_lock_depth = -1,
    .prio = 120,
    .prio_static = 120,
    .prio_normal = 120,
    .sched_ops = &fair_policy_class,
    .rt_ent = {
        .prio_link = { &init_task.rt_ent.prio_link, &init_task.rt_ent.prio_link },
        .slice_left = 1000, // ticks; every task created from it inherits this first slice
        .allowed_cpu_count = 1,
    },
    .cpu_mask = 1,
    .task_link = LIST_HEAD_INIT(init_task.task_link),
    .death_signal = -1,
    .pid = 0,
    .tgid = 0,
    .birth_parent = &init_task,
    .report_parent = &init_task,
    .child_list = LIST_HEAD_INIT(init_task.child_list),
    .child_link = LIST_HEAD_INIT(init_task.child_link),
    .group_head = &init_task,
    .id_links = {
        { { nullptr, &init_struct_pid.task_lists[PIDTYPE_PID].first }, &init_struct_pid },
        { { nullptr, &init_struct_pid.task_lists[PIDTYPE_PGID].first }, &init_struct_pid },
        { { nullptr, &init_struct_pid.task_lists[PIDTYPE_SID].first }, &init_struct_pid },
    },
    .group_threads = LIST_HEAD_INIT(init_task.group_threads),
    .cpu_timer_lists = { LIST_HEAD_INIT(init_task.cpu_timer_lists[0]),
                         LIST_HEAD_INIT(init_task.cpu_timer_lists[1]),
                         LIST_HEAD_INIT(init_task.cpu_timer_lists[2]) },
    .own_cred = &init_cred,
    .act_cred = &init_cred,
    .cred_guard_mutex = __MUTEX_INITIALIZER(init_task.cred_guard_mutex),
    .comm = "swapper",
    .thread = {
        .ksp = (unsigned long)&init_stack_area + THREAD_SIZE - 16,
        .ksp_limit = (unsigned long)&init_stack_area + sizeof(stack_thread_info),
        .addr_limit = 0xffffffff,
    },
    .ns_set = &init_nsproxy,
    .group_sig = &init_signals,
    .handlers = &init_sighand,
    .private_pending = { LIST_HEAD_INIT(init_task.private_pending.list), {} },
    .alloc_lock = __SPIN_LOCK_UNLOCKED(init_task.alloc_lock),
    .pi_lock = __SPIN_LOCK_UNLOCKED(init_task.pi_lock),
    .pi_waiter_list = { LIST_HEAD_INIT(init_task.pi_waiter_list.prio_list),
                        LIST_HEAD_INIT(init_task.pi_waiter_list.node_list) },
    .futex_pi_list = LIST_HEAD_INIT(init_task.futex_pi_list),
    .slack_ns = 50000,
    .slack_reset_ns = 50000,
    .files = &init_files,
    .fs = &boot_fs_context,
    .dirties = { .lock = __SPIN_LOCK_UNLOCKED(&init_task.dirties.lock) },
};
EXPORT_KSYM(init_task);

// The task whose SPE upper halves and accumulator are live in the registers.
// Nothing owns the floating-point unit: this core has none.
task_struct *spe_owner_task;
}

// Clone flags the architecture looks at.
enum : unsigned long {
    clone_vm = 0x00000100,
    clone_vfork = 0x00004000,
};

// prctl values of the floating-point exception mode and endianness.
enum : unsigned int {
    pr_fp_exc_sw_enable = 0x80,
    pr_fp_exc_all = 0x1f0000, // divide, overflow, underflow, inexact, invalid
    pr_fp_exc_precise = 3,
    pr_endian_big = 0,
};

#define MSR_LE 0x00000001

#define STACK_FRAME_OVERHEAD 16
#define MAX_TRACE_FRAMES 65
#define MAX_WCHAN_FRAMES 16

// The program loader's core and the path copies come with a later issue;
// execve's entry stays unwired until then.

static inline unsigned long current_stack_pointer() {
    unsigned long sp;
    asm volatile("mr %0,1" : "=r"(sp));
    return sp;
}

static void check_full_regs(const exception_frame *regs, const char *fn) {
    if (!frame_is_full(regs))
        printk(KERN_CRIT "%s: partial register set\n", fn);
}

// New tasks: the child's register record at the top of its stack, its LR
// save word the first switch's return to fork_child_return.
extern "C" int copy_thread(unsigned long clone_flags, unsigned long usp, unsigned long unused,
                           task_struct *p, exception_frame *regs) {
    return copy_thread_inline(clone_flags, usp, p, regs);
}

// The switch for callers outside the scheduler, which may hold interrupts
// on; the registers of the C calling convention survive it.
extern "C" task_struct *thread_switch_to(task_struct *prev, task_struct *next) {
    irq_off_guard g;
    return thread_switch_inline(prev, next);
}

// A frame found partial: reported, then the fork as below.
extern "C" __noinline long sys_fork_partial(exception_frame *regs) {
    check_full_regs(regs, "sys_fork");
    return fork_task(SIGCHLD, regs->gpr[1], regs, 0, nullptr, nullptr);
}

// A leaf with no frame: the fork is branched to, and returns to the call's
// exit itself.
extern "C" __noinline long sys_fork(long, long, long, long, long, long, exception_frame *regs) {
    if (unlikely(!frame_is_full(regs)))
        LEAF_BRANCH1(sys_fork_partial, regs);
    LEAF_BRANCH6(fork_task, SIGCHLD, regs->gpr[1], regs, 0, 0, 0);
}

extern "C" {

long sys_vfork(long, long, long, long, long, long, exception_frame *regs) {
    check_full_regs(regs, "sys_vfork");
    return fork_task(clone_vfork | clone_vm | SIGCHLD, regs->gpr[1], regs, 0, nullptr, nullptr);
}

long sys_clone(long flags, long newsp, long parent_tidp, long unused, long child_tidp, long,
               exception_frame *regs) {
    check_full_regs(regs, "sys_clone");
    unsigned long usp = newsp ? (unsigned long)newsp : regs->gpr[1];
    return fork_task((unsigned long)flags, usp, regs, 0, (int *)parent_tidp, (int *)child_tidp);
}

// The name copied and freed in line: no call frame for either.
long sys_execve(long path, long argv, long envp, long, long, long, exception_frame *regs) {
    char *filename = getname_in_line<true>((const char *)path);
    if (IS_ERR(filename))
        return PTR_ERR(filename);
    flush_fp_to_thread(current);
    flush_spe_to_thread(current);
    int err = exec_program(filename, (const char *const *)argv, (const char *const *)envp, regs);
    // The fresh frame of start_thread goes back whole: the fast exit
    // would leave the old program's and the kernel's registers.
    if (err == 0)
        ti_flags_set(current_thread_info(), _TIF_RESTOREALL);
    putname_in_line(filename);
    return err;
}
}

// record_clear for a record of words on a 16-byte boundary, as the frame
// and the task record's are: its two places in a line tested in line,
// where the general one's dispatch takes a table jump; any other place by
// word stores, with no call, so that start_thread keeps no frame.
template <unsigned long N> static __always_inline void record_clear_16(u32 *p) {
    unsigned long a = (unsigned long)p;
    if (!(a & (L1_CACHE_BYTES - 1))) {
        words_lines_clear<0, N>(a);
    } else if ((a & (L1_CACHE_BYTES - 1)) == 16) {
        words_lines_clear<16, N>(a);
    } else {
#pragma clang loop unroll(disable)
        for (unsigned long i = 0; i < N / 4; i++)
            p[i] = 0;
    }
}

extern "C" void start_thread(exception_frame *regs, unsigned long nip, unsigned long sp) {
    task_struct *tsk = current;
    tsk->thread.addr_limit = USER_ADDR_LIMIT;
    if (!tsk->thread.regs)
        tsk->thread.regs = (exception_frame *)((unsigned long)tsk->stack + THREAD_SIZE -
                                               sizeof(exception_frame));
    record_clear_16<sizeof(regs->gpr)>((u32 *)regs->gpr);
    regs->gpr[1] = sp;
    regs->nip = nip;
    regs->msr = MSR_USER;
    regs->trap &= ~TRAP_PARTIAL;
    regs->ctr = 0;
    regs->link = 0;
    regs->xer = 0;
    regs->cr = 0;
    regs->reserved = 0;
    spe_forget_current();
    record_clear_16<sizeof(tsk->thread.fpr)>((u32 *)tsk->thread.fpr);
    tsk->thread.fpscr = 0;
    record_clear_16<sizeof(tsk->thread.evr)>((u32 *)tsk->thread.evr);
    tsk->thread.acc = 0;
    tsk->thread.spefscr = 0;
    tsk->thread.used_spe = 0;
}

// The task's SPE state is live in the unit, to be given up before a copy.
static __always_inline bool spe_live(task_struct *tsk) {
    return tsk->thread.regs && (tsk->thread.regs->msr & MSR_SPE);
}

extern "C" {
// A leaf with no frame: flush_fp_to_thread has nothing to do on this core,
// and flush_spe_to_thread's give-up goes on by a branch.
extern "C" __noinline void thread_flush_state_before_copy(void) {
    task_struct *me = current;
    if (spe_live(me))
        LEAF_BRANCH1(giveup_spe_live, me);
}

// A data breakpoint the old image set, cleared, and the debug control's
// bits with it.
static __attribute__((noinline, used)) void thread_flush_on_exec_dabr(task_struct *me)
    asm("thread_flush_on_exec_dabr");
static void thread_flush_on_exec_dabr(task_struct *me) {
    me->thread.dabr = 0;
    data_breakpoint_set(0);
    me->thread.dbcr0 &= ~DBCR0_DAC1RW;
}

// A leaf with no frame: a set data breakpoint goes on by a branch.
__noinline void thread_flush_on_exec(void) {
    task_struct *me = current;
    spe_forget_current();
    if (me->thread.dabr) [[unlikely]]
        LEAF_BRANCH1(thread_flush_on_exec_dabr, me);
    me->thread.dbcr0 &= ~DBCR0_DAC1RW;
}

void lazy_state_discard(void) { spe_forget_current(); }

// The floating-point side: no unit, so nothing is ever lazily held.
void giveup_fpu(task_struct *tsk) {}
EXPORT_KSYM(giveup_fpu);
void enable_kernel_fp(void) {}
EXPORT_KSYM(enable_kernel_fp);
void flush_fp_to_thread(task_struct *tsk) {}

void enable_kernel_spe(void) { giveup_spe(spe_owner_task); }
EXPORT_KSYM(enable_kernel_spe);

void flush_spe_to_thread(task_struct *tsk) {
    if (spe_live(tsk))
        giveup_spe(tsk);
}

// The SPE-unavailable vector from kernel mode: the kernel should have used
// enable_kernel_spe. Reported, and allowed.
void spe_unavailable_kernel(exception_frame *regs) {
    printk("SPE used in kernel  (task=%p, pc=%x)  \n", current, regs->nip);
    regs->msr |= MSR_SPE;
}
}

// The breakpoint the processor holds now.
static unsigned long data_breakpoint_current;

extern "C" int data_breakpoint_set(unsigned long dabr) {
    data_breakpoint_current = dabr;
    if (ppc_md.set_dabr)
        return ppc_md.set_dabr(dabr);
    mtspr(SPRN_DAC1, dabr);
    return 0;
}

extern "C" void data_breakpoint_hit(exception_frame *regs, unsigned long address,
                                    unsigned long error_code) {
    if (die_chain_notify(DIE_DABR_MATCH, "dabr_match", regs, (long)error_code, regs->trap,
                         SIGTRAP) == NOTIFY_STOP)
        return;
    if (__debugger_dabr_match && __debugger_dabr_match(regs))
        return;
    mtspr(SPRN_DBCR0, mfspr(SPRN_DBCR0) & ~(DBCR0_DAC1RW | DBCR0_IDM));
    data_breakpoint_set(0);
    force_fault_signal(SIGTRAP, TRAP_HWBKPT, address, current);
}

// Modes 0-3 live in the task as the two machine-state enable bits.
static constexpr u32 fp_mode_to_msr(unsigned int mode) {
    return ((mode & 1) ? MSR_FE1 : 0) | ((mode & 2) ? MSR_FE0 : 0);
}
static constexpr unsigned int msr_to_fp_mode(u32 bits) {
    return ((bits & MSR_FE1) ? 1 : 0) | ((bits & MSR_FE0) ? 2 : 0);
}

extern "C" int prctl_fp_exception_mode_set(task_struct *tsk, unsigned int val) {
    if (val & pr_fp_exc_sw_enable) {
        if (!cpu_has_feature(CPU_FTR_SPE))
            return -EINVAL;
        tsk->thread.fpexc_mode = val & (pr_fp_exc_sw_enable | pr_fp_exc_all);
        return 0;
    }
    if (val > pr_fp_exc_precise)
        return -EINVAL;
    tsk->thread.fpexc_mode = fp_mode_to_msr(val);
    exception_frame *regs = tsk->thread.regs;
    if (regs && (regs->msr & MSR_FP))
        regs->msr = (regs->msr & ~(MSR_FE0 | MSR_FE1)) | tsk->thread.fpexc_mode;
    return 0;
}

extern "C" int prctl_fp_exception_mode_get(task_struct *tsk, unsigned long adr) {
    unsigned int val;
    if (tsk->thread.fpexc_mode & pr_fp_exc_sw_enable) {
        if (!cpu_has_feature(CPU_FTR_SPE))
            return -EINVAL;
        val = tsk->thread.fpexc_mode;
    } else {
        val = msr_to_fp_mode(tsk->thread.fpexc_mode);
    }
    return put_user(val, (unsigned int *)adr);
}

extern "C" int prctl_endian_set(task_struct *tsk, unsigned int val) {
    exception_frame *regs = tsk->thread.regs;
    if (!regs || val != pr_endian_big)
        return -EINVAL;
    regs->msr &= ~MSR_LE;
    return 0;
}

extern "C" int prctl_endian_get(task_struct *tsk, unsigned long adr) { return -EINVAL; }

extern "C" int prctl_unaligned_mode_set(task_struct *tsk, unsigned int val) {
    tsk->thread.align_ctl = val;
    return 0;
}

extern "C" int prctl_unaligned_mode_get(task_struct *tsk, unsigned long adr) {
    return put_user(tsk->thread.align_ctl, (unsigned int *)adr);
}

// Stack walking. The lowest sizeof(thread_arch_state) bytes of a stack are
// never taken for a frame.
extern "C" int validate_sp(unsigned long sp, task_struct *p, unsigned long nbytes) {
    unsigned long base = (unsigned long)p->stack;
    return sp >= base + sizeof(thread_arch_state) && sp <= base + THREAD_SIZE - nbytes;
}
EXPORT_KSYM(validate_sp);

extern "C" unsigned long task_wchan_address(task_struct *p) {
    if (!p || p == current || p->state == TASK_RUNNING)
        return 0;
    // The saved stack pointer is the switching function's frame, its LR
    // save word the switch's return into it: that one is passed over.
    unsigned long sp = p->thread.ksp;
    for (int count = 0; count < MAX_WCHAN_FRAMES; count++) {
        if (!validate_sp(sp, p, STACK_FRAME_OVERHEAD))
            return 0;
        unsigned long ip = ((unsigned long *)sp)[1];
        if (count > 0 && !sched_text_contains(ip))
            return ip;
        sp = *(unsigned long *)sp;
    }
    return 0;
}

static bool is_exception_frame(unsigned long sp, task_struct *tsk) {
    return validate_sp(sp, tsk, sizeof(exception_frame)) &&
           ((exception_frame *)sp)->header[0] == EXC_FRAME_MARKER;
}

extern "C" void user_stack_backtrace_print(exception_frame *regs) {
    if (!user_mode(regs))
        return;
    unsigned long sp = regs->gpr[1];
    for (int depth = 0; depth < 33; depth++) {
        unsigned long next, lr;
        if (get_user(next, (unsigned long *)sp) || !next || next <= sp)
            break;
        if (get_user(lr, (unsigned long *)(next + 4)))
            break;
        printk("%08lx ", lr);
        sp = next;
    }
}

extern "C" void stack_trace_print(task_struct *tsk, unsigned long sp) {
    if (!tsk)
        tsk = current;
    if (!sp)
        sp = tsk == current ? current_stack_pointer() : tsk->thread.ksp;
    bool firstframe = true, after_exception = false;
    unsigned long exc_lr = 0;
    printk("Call Trace:\n");
    for (int count = 0; count < MAX_TRACE_FRAMES && validate_sp(sp, tsk, STACK_FRAME_OVERHEAD);
         count++) {
        unsigned long *stack = (unsigned long *)sp;
        unsigned long newsp = stack[0], ip = stack[1];
        // After an exception the interrupted function's return address is
        // the link register just shown; its save slot may be stale.
        if (!(after_exception && ip == exc_lr)) {
            printk("[%08lx] [%08lx] %pS", sp, ip, (void *)ip);
            if (firstframe)
                printk(" (unreliable)");
            printk("\n");
        }
        firstframe = after_exception = false;
        if (is_exception_frame(sp, tsk)) {
            exception_frame *regs = (exception_frame *)sp;
            exc_lr = regs->link;
            printk("--- Exception: %lx at %pS\n    LR = %pS\n", (unsigned long)regs->trap,
                   (void *)(unsigned long)regs->nip, (void *)exc_lr);
            firstframe = after_exception = true;
        }
        sp = newsp;
    }
}

extern "C" void dump_stack(void) {
    dump_stack_in_progress = 1;
    stack_trace_print(current, 0);
    dump_stack_in_progress = 0;
}
EXPORT_KSYM(dump_stack);

struct msr_bit_name {
    u32 bit;
    const char *name;
};
static constexpr msr_bit_name msr_bit_names[] = {
    { MSR_EE, "EE" },   { MSR_PR, "PR" }, { MSR_FP, "FP" }, { 0x2000000, "VEC" },
    { 0x800000, "VSX" }, { MSR_ME, "ME" }, { MSR_CE, "CE" }, { MSR_DE, "DE" },
    { MSR_IS, "IR" },   { MSR_DS, "DR" },
};

static void show_msr_bits(u32 msr) {
    const char *sep = "";
    printk("<");
    for (const msr_bit_name &b : msr_bit_names) {
        if (msr & b.bit) {
            printk("%s%s", sep, b.name);
            sep = ",";
        }
    }
    printk(">");
}

#define INSTRUCTIONS_SHOWN 16

// The words around a kernel nip; a word that cannot be read shows as X's.
static void show_instructions(const exception_frame *regs) {
    unsigned long pc = regs->nip - (INSTRUCTIONS_SHOWN * 3 / 4) * 4;
    printk("Instruction dump:");
    for (int i = 0; i < INSTRUCTIONS_SHOWN; i++, pc += 4) {
        if (i % 8 == 0)
            printk("\n");
        u32 insn;
        if (__get_user(insn, (const u32 *)pc))
            printk("XXXXXXXX ");
        else if (pc == regs->nip)
            printk("<%08x> ", insn);
        else
            printk("%08x ", insn);
    }
    printk("\n");
}

// The release the register dumps name.
static const char kernel_release[] = "0.1";

extern "C" void show_regs(exception_frame *regs) {
    printk("NIP: %08lx LR: %08lx CTR: %08lx\n", (unsigned long)regs->nip,
           (unsigned long)regs->link, (unsigned long)regs->ctr);
    printk("REGS: %p TRAP: %04lx   %s  (%s)\n", regs, (unsigned long)regs->trap,
           taint_flags_format(), kernel_release);
    printk("MSR: %08lx ", (unsigned long)regs->msr);
    show_msr_bits(regs->msr);
    printk("  CR: %08lx  XER: %08lx\n", (unsigned long)regs->cr, (unsigned long)regs->xer);
    unsigned long trap = frame_vector(regs);
    if (trap == 0x300 || trap == 0x600)
        printk("DEAR: %08lx, ESR: %08lx\n", (unsigned long)regs->dear, (unsigned long)regs->esr);
    printk("TASK = %p[%d] '%s' THREAD: %p", current, current->pid, current->comm, current->stack);
    for (int i = 0; i < 32; i++) {
        if (i % 8 == 0)
            printk("\nGPR%02d: ", i);
        printk("%08lx ", (unsigned long)regs->gpr[i]);
        if (i == 12 && !frame_is_full(regs))
            break;
    }
    printk("\n");
    printk("NIP [%08lx] %pS\n", (unsigned long)regs->nip, (void *)(unsigned long)regs->nip);
    printk("LR [%08lx] %pS\n", (unsigned long)regs->link, (void *)(unsigned long)regs->link);
    stack_trace_print(current, regs->gpr[1]);
    if (!user_mode(regs))
        show_instructions(regs);
}
EXPORT_KSYM(show_regs);

// Program-loader randomisation, from the layout generator rather than the
// entropy pool (whose extraction costs an exec about 10000 instructions).
// The hash's step in line: each caller keeps a frame of its own.
static unsigned long random_word(void) { return random_int_hashed_in_line(); }

extern "C" unsigned long elf_dyn_base_randomize(unsigned long base) {
    unsigned long ret = ALIGN(base + ((random_word() << PAGE_SHIFT) & 0x7ff000), PAGE_SIZE);
    return ret < base ? base : ret;
}

extern "C" unsigned long heap_break_randomize(mm_struct *mm) {
    unsigned long ret = ALIGN(mm->heap_start + ((random_word() << PAGE_SHIFT) & 0x7ff000),
                              PAGE_SIZE);
    return ret < mm->heap_start ? mm->heap_start : ret;
}

// Instructions written to a page become visible to fetch (the other page
// routines are in misc_32.S).
extern "C" void dcache_icache_page_flush(void *page) {
    __flush_icache_range((unsigned long)page, (unsigned long)page + PAGE_SIZE);
}
