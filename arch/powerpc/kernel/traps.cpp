// Traps and machine checks: the handlers the exception vectors call for
// everything that is not a page fault, a system call, an interrupt or the
// decrementer.
//
// Stand-in until the trap handlers are built: every such exception is
// reported with the registers and ends in a panic (kernel mode) or the
// report alone (user mode, where no process runs yet).
#include <asm/cputable.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <xumel/bug.h>
#include <xumel/kernel.h>
#include <xumel/sched.h>

extern "C" void show_regs(exception_frame *frame);

extern "C" int machine_check_e500(exception_frame *frame) { return 0; }

extern "C" int die(const char *msg, exception_frame *frame, long sig) {
    static int die_counter;
    printk(KERN_EMERG "Oops: %s, sig: %ld [#%d]\n", msg, sig, ++die_counter);
    show_regs(frame);
    panic("Fatal exception");
}

static void trap_fatal(const char *what, exception_frame *frame) {
    printk(KERN_EMERG "%s at PC: 0x%08x, MSR: 0x%08x, vector=0x%x\n", what, frame->nip,
           frame->msr, frame->trap & ~0xfu);
    die(what, frame, 5);
}

extern "C" void trap_unknown(exception_frame *frame) { trap_fatal("Bad trap", frame); }
extern "C" void machine_check_exception(exception_frame *frame) {
    trap_fatal("Machine check", frame);
}
extern "C" void trap_cache_locking(exception_frame *frame, unsigned long addr,
                                   unsigned long esr) {
    trap_fatal("Cache locking", frame);
}
// A trap instruction listed as a warning reports and continues after it.
extern "C" void program_check_exception(exception_frame *frame) {
    if ((frame->esr & ESR_PTR) && !user_mode(frame) &&
        bug_trap_report(frame->nip, frame) == BUG_TRAP_TYPE_WARN) {
        frame->nip += 4;
        return;
    }
    trap_fatal("Program check", frame);
}
extern "C" void alignment_exception(exception_frame *frame) { trap_fatal("Alignment", frame); }
extern "C" void trap_debug(exception_frame *frame, unsigned long dbsr) {
    trap_fatal("Debug", frame);
}
extern "C" void trap_spe_data(exception_frame *frame) { trap_fatal("SPE data", frame); }
extern "C" void trap_spe_round(exception_frame *frame) { trap_fatal("SPE round", frame); }
extern "C" void trap_doorbell(exception_frame *frame) { trap_fatal("Doorbell", frame); }
extern "C" void perfmon_exception(exception_frame *frame) {
    trap_fatal("Performance monitor", frame);
}

extern "C" void trap_kernel_stack_overflow(exception_frame *frame) {
    printk(KERN_EMERG "Kernel stack overflow in process %p, r1=%x\n", current, frame->gpr[1]);
    panic("kernel stack overflow");
}

// Until lazy SPE switching exists: kernel use is reported and allowed, and
// user use just turns the unit on.
extern "C" void spe_unavailable_exception(exception_frame *frame) {
    if (!user_mode(frame))
        printk(KERN_DEFAULT "SPE used in kernel  (task=%p, pc=%x)  \n", current, frame->nip);
    frame->msr |= MSR_SPE;
}
