// traps.cpp's functions that only the rest of arch/powerpc calls.
#pragma once

#include <asm/traps.h>

#include <asm/cputable.h>

extern "C" {
int mcheck_decode_e500(exception_frame *frame);
}

extern "C" {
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

// The vectors' handlers.
void machine_shutdown_hook_run(void);

void trap_unknown(exception_frame *regs);

void trap_cache_locking(exception_frame *regs, unsigned long address, unsigned long error_code);

void program_check_exception(exception_frame *regs);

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
}

extern "C" {
void machine_check_exception(exception_frame *regs);
}
