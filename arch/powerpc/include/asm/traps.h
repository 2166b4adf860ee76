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

// The oops of a kernel-mode exception; returns only when a debugger took it.
int die(const char *str, exception_frame *regs, long err);
// Forces signal signr with code and address on the current task; an
// exception in kernel mode is an oops first.
void exception_signal_raise(int signr, exception_frame *regs, int code, unsigned long addr);
void ptrace_step_trap_siginfo(task_struct *t, exception_frame *regs, siginfo *info);
// An emulated instruction raises no step event of its own.
void emulated_step_trap(exception_frame *regs);
// Emulates the few instructions the core lacks; 0, or an error.
int emulate_instruction(exception_frame *regs);

// Floating-point and SPE emulation (the emulator's directory).
int fpu_emulate(exception_frame *regs);
int spe_fp_emulate(exception_frame *regs);
int spe_round_fix(exception_frame *regs);

// Page faults: the storage exceptions' handler, and the end of a kernel
// access that has no fix-up.
int page_fault_handle(exception_frame *frame, unsigned long address, unsigned long error);
void page_fault_bad_kernel(exception_frame *frame, unsigned long address, int sig);

// The common exception entry (entry_32.S): every vector calls it with the
// frame built; the two words after the call name the handler and the exit.
extern char transfer_to_handler[];

// The vectors' handlers.
void machine_shutdown_hook_run(void);
void trap_unknown(exception_frame *regs);
void machine_check_exception(exception_frame *regs);
void trap_cache_locking(exception_frame *regs, unsigned long address, unsigned long error_code);
void program_check_exception(exception_frame *regs);
void single_step_exception(exception_frame *regs);
void trap_debug(exception_frame *regs, unsigned long debug_status);
void trap_spe_data(exception_frame *regs);
void trap_spe_round(exception_frame *regs);
void trap_doorbell(exception_frame *regs);
__noreturn void trap_kernel_stack_overflow(exception_frame *regs);
void trap_nonrecoverable(exception_frame *regs);
void trap_thermal_assist(exception_frame *regs);
void syscall_trace_print(exception_frame *regs);
void trap_bad_kernel_stack(exception_frame *regs);
void trap_unrecoverable(exception_frame *regs);
void trap_fp_unavailable_in_kernel(exception_frame *regs);
void trap_system_management(exception_frame *regs);
void trap_run_mode(exception_frame *regs);
void trap_iabr_match(exception_frame *regs);
void trap_vsx_unavailable(exception_frame *regs);
void trap_vector_unavailable(exception_frame *regs);
void alignment_exception(exception_frame *regs);

// The core watchdog (drivers/watchdog/booke_wdt.cpp): its vector's handler,
// and the boot settings the early options "wdt" and "wdt_period" change.
void booke_wdt_exception_handler(exception_frame *frame);
extern int booke_wdt_running;
extern u32 wdt_period;
}
