// Alignment exceptions: the fix-up of unaligned accesses the core refuses.
//
// Stand-in until the fix-up exists: no access is fixed. A user task gets
// SIGBUS at the faulting address; a kernel access goes to the bad-fault
// report, which resumes at an exception-table fix-up or oopses.
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <xumel/sched.h>
#include <xumel/signal.h>
#include "align_internal.h"
#include "traps_internal.h"
#include "../mm/fault_internal.h"

extern "C" void alignment_exception(exception_frame *regs) {
    if (user_mode(regs))
        exception_signal_raise(SIGBUS, regs, BUS_ADRALN, regs->dear);
    else
        page_fault_bad_kernel(regs, regs->dear, SIGBUS);
}
