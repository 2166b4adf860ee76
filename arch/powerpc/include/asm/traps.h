// The exception handlers the vectors call (arch/powerpc/kernel/traps.cpp,
// align.cpp, arch/powerpc/mm/fault.cpp), the oops and signal steps the
// handlers share, and the hooks a debugger or the product's machine-check
// module installs.
#pragma once

#include <xumel/compiler.h>
#include <xumel/types.h>

struct exception_frame;
struct siginfo;
struct task_struct;

typedef int (*debugger_hook_t)(exception_frame *regs);

extern "C" {
// Debugger hooks: a non-zero result means the debugger took the event.
extern debugger_hook_t __debugger;
extern debugger_hook_t __debugger_ipi;
extern debugger_hook_t __debugger_bpt;
extern debugger_hook_t __debugger_sstep;
extern debugger_hook_t __debugger_iabr_match;
extern debugger_hook_t __debugger_dabr_match;
extern debugger_hook_t __debugger_fault_handler;
extern int (*debugger_fault_hook)(exception_frame *frame);
// The product's machine-check module: returns the status bits of its report.
extern int (*qel_mchk)(exception_frame *regs, int arg);

// "panic_on_oops" (kernel sysctl) and "exception-trace" (debug sysctl).
extern int panic_on_oops;
extern int exception_trace;

// Floating-point and SPE emulation (the emulator's directory).
int fpu_emulate(exception_frame *regs);
int spe_fp_emulate(exception_frame *regs);
int spe_round_fix(exception_frame *regs);

// The common exception entry (entry_32.S): every vector calls it with the
// frame built; the two words after the call name the handler and the exit.
extern char transfer_to_handler[];

// The vector's handler the tree outside the exception code calls.
void single_step_exception(exception_frame *regs);

// The core watchdog (drivers/watchdog/booke_wdt.cpp): its vector's handler,
// and the boot settings the early options "wdt" and "wdt_period" change.
void booke_wdt_exception_handler(exception_frame *frame);
extern int booke_wdt_running;
extern u32 wdt_period;
}
