// Offsets of records used by the assembly files. Compiled to assembly only;
// the build turns each marker line into a #define of include/generated/asm-offsets.h.
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <xumel/sched.h>

#define DEFINE(sym, val) asm volatile("\n.ascii \"->" #sym " %0\"" ::"i"(val))
#define OFFSET(sym, type, member) DEFINE(sym, offsetof(type, member))

#define GPR(n) OFFSET(GPR##n, exception_frame, gpr[n])
#define for_each_gpr()                                                     \
    GPR(0); GPR(1); GPR(2); GPR(3); GPR(4); GPR(5); GPR(6); GPR(7);        \
    GPR(8); GPR(9); GPR(10); GPR(11); GPR(12); GPR(13); GPR(14); GPR(15);  \
    GPR(16); GPR(17); GPR(18); GPR(19); GPR(20); GPR(21); GPR(22); GPR(23);\
    GPR(24); GPR(25); GPR(26); GPR(27); GPR(28); GPR(29); GPR(30); GPR(31)

extern "C" void asm_offsets(void) {
    OFFSET(TASK_STATE, task_struct, state);
    OFFSET(TASK_STACK, task_struct, stack);
    OFFSET(TASK_THREAD, task_struct, thread);
    OFFSET(TASK_SWITCH_GPRS, task_struct, switch_gprs);
    OFFSET(THREAD_KSP, thread_arch_state, ksp);
    OFFSET(THREAD_KSP_LIMIT, thread_arch_state, ksp_limit);
    OFFSET(THREAD_REGS, thread_arch_state, regs);
    OFFSET(THREAD_PGDIR, thread_arch_state, pgdir);
    OFFSET(THREAD_DBCR0, thread_arch_state, dbcr0);
    OFFSET(THREAD_DBCR1, thread_arch_state, dbcr1);
    OFFSET(THREAD_DABR, thread_arch_state, dabr);
    OFFSET(THREAD_EVR0, thread_arch_state, evr);
    OFFSET(THREAD_ACC, thread_arch_state, acc);
    OFFSET(THREAD_SPEFSCR, thread_arch_state, spefscr);
    OFFSET(THREAD_USED_SPE, thread_arch_state, used_spe);

    DEFINE(INT_FRAME_SIZE, sizeof(exception_frame));
    DEFINE(EXC_FRAME_SIZE, sizeof(exception_frame_exc));
    OFFSET(FRAME_MARKER, exception_frame, header);
    for_each_gpr();
    OFFSET(_NIP, exception_frame, nip);
    OFFSET(_MSR, exception_frame, msr);
    OFFSET(ORIG_GPR3, exception_frame, orig_arg0);
    OFFSET(_CTR, exception_frame, ctr);
    OFFSET(_LINK, exception_frame, link);
    OFFSET(_XER, exception_frame, xer);
    OFFSET(_CCR, exception_frame, cr);
    OFFSET(_TRAP, exception_frame, trap);
    OFFSET(_DEAR, exception_frame, dear);
    OFFSET(_ESR, exception_frame, esr);
    OFFSET(RESULT, exception_frame, result);
    OFFSET(MAS0_SAVE, exception_frame_exc, mas0);
    OFFSET(MAS1_SAVE, exception_frame_exc, mas1);
    OFFSET(MAS2_SAVE, exception_frame_exc, mas2);
    OFFSET(MAS3_SAVE, exception_frame_exc, mas3);
    OFFSET(MAS6_SAVE, exception_frame_exc, mas6);
    OFFSET(MAS7_SAVE, exception_frame_exc, mas7);
    OFFSET(SRR0_SAVE, exception_frame_exc, srr0);
    OFFSET(SRR1_SAVE, exception_frame_exc, srr1);
    OFFSET(CSRR0_SAVE, exception_frame_exc, csrr0);
    OFFSET(CSRR1_SAVE, exception_frame_exc, csrr1);
    OFFSET(DSRR0_SAVE, exception_frame_exc, dsrr0);
    OFFSET(DSRR1_SAVE, exception_frame_exc, dsrr1);
    OFFSET(SAVED_KSP_LIMIT, exception_frame_exc, saved_ksp_limit);
}
