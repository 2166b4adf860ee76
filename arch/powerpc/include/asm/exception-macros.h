/*
 * Exception prologues of the e500 vectors, shared by the head file and the
 * entry code.
 *
 * Scratch registers: ordinary vectors park r10/r11 in SPRG0/SPRG1; the
 * TLB-miss handlers use SPRG4-7; the critical and debug levels SPRG2/SPRG8;
 * the machine-check level SPRG9 and a save word in memory. SPRG3 always
 * holds the running task's processor state.
 */
#pragma once

#include <asm/page.h>
#include <asm/ppc_asm.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <generated/asm-offsets.h>

#ifdef __ASSEMBLY__

#define SAVE_GPR(n, base) stw r##n, GPR##n(base)
#define REST_GPR(n, base) lwz r##n, GPR##n(base)
#define SAVE_NVGPRS(base) stmw r13, GPR13(base)
#define REST_NVGPRS(base) lmw r13, GPR13(base)

/* The word stack walkers recognise exception frames by. */
#define STORE_FRAME_MARKER(reg)                 \
	lis	reg, EXC_FRAME_MARKER@h;               \
	ori	reg, reg, EXC_FRAME_MARKER@l;          \
	stw	reg, FRAME_MARKER(r1)

/* Kernel stack top of the current task into reg (from SPRG3). */
#define LOAD_TASK_STACK_TOP(reg)                \
	mfspr	reg, SPRN_SPRG3;                    \
	lwz	reg, TASK_STACK - TASK_THREAD(reg);    \
	addi	reg, reg, THREAD_SIZE

/*
 * Ordinary prologue: a 192-byte frame on the current kernel stack, or on
 * the task's kernel stack when the interruption came from user mode. Leaves
 * r1 = frame, r12 = nip, r9 = msr, r0/r3-r31 and CR/LR saved: r3-r31 by
 * one store-multiple, so that the exits reload r2-r31 by one load-multiple
 * (the handlers keep r13-r31, which are still what the frame holds).
 */
#define NORMAL_EXCEPTION_PROLOG(trapval)        \
	mtspr	SPRN_SPRG0, r10;                    \
	mtspr	SPRN_SPRG1, r11;                    \
	mfcr	r10;                                \
	EXCEPTION_PROLOG_FRAME(r10);                \
	mfspr	r10, SPRN_SPRG0;                    \
	mfspr	r11, SPRN_SPRG1;                    \
	EXCEPTION_PROLOG_SAVE(trapval)

/* The prologue's frame: r1 the frame on the kernel stack (the task's when
 * the interruption came from user mode), with CR (from cr), r1 and r0
 * stored and the back chain linked; r11 used. */
#define EXCEPTION_PROLOG_FRAME(cr)              \
	mfspr	r11, SPRN_SRR1;                     \
	andi.	r11, r11, MSR_PR;                   \
	subi	r11, r1, INT_FRAME_SIZE;            \
	beq	1f;                                    \
	mfspr	r11, SPRN_SPRG3;                    \
	lwz	r11, TASK_STACK - TASK_THREAD(r11);    \
	addi	r11, r11, THREAD_SIZE - INT_FRAME_SIZE; \
1:	stw	cr, _CCR(r11);                         \
	stw	r1, GPR1(r11);                         \
	stw	r1, 0(r11);                            \
	mr	r1, r11;                               \
	stw	r0, GPR0(r1)

/* The prologue's end, r10 and r11 back in place: r3-r31 and LR stored,
 * r12 = nip, r9 = msr, the frame marked and the trap stored. */
#define EXCEPTION_PROLOG_SAVE(trapval)          \
	stmw	r3, GPR3(r1);                          \
	mflr	r10;                                \
	stw	r10, _LINK(r1);                        \
	mfspr	r12, SPRN_SRR0;                     \
	mfspr	r9, SPRN_SRR1;                      \
	STORE_FRAME_MARKER(r10);                    \
	li	r10, trapval;                          \
	stw	r10, _TRAP(r1)

/* Handler machine state: kernel state, with EE copied from the interrupted one. */
#define XFER_MSR_KEEP_EE                        \
	lis	r10, MSR_KERNEL@h;                     \
	ori	r10, r10, MSR_KERNEL@l;                \
	rlwimi	r10, r9, 0, 16, 16
#define XFER_MSR_NO_EE                          \
	lis	r10, MSR_KERNEL@h;                     \
	ori	r10, r10, MSR_KERNEL@l

#define EXC_XFER(hdlr, ret)                     \
	addi	r3, r1, 0;                          \
	bl	transfer_to_handler;                   \
	.long	hdlr;                               \
	.long	ret

/*
 * Interrupt vectors (external input, decrementer): on to the vector's own
 * copy of the transfer's steps (entry_32.S), which calls the handler with
 * the frame and returns through the interrupt exit. Interrupts stay off.
 * Nothing between the prologue's problem-state test and this may change
 * CR0: the transfer reuses it.
 */
#define IRQ_XFER(transfer)                      \
	b	transfer

/* The other vector kinds of the ordinary level. */
#define EXCEPTION_VOLATILE_EE(trapval, hdlr)    \
	NORMAL_EXCEPTION_PROLOG(trapval | TRAP_PARTIAL); \
	XFER_MSR_KEEP_EE;                           \
	EXC_XFER(hdlr, exc_return)
#define EXCEPTION_FULL(trapval, hdlr)           \
	NORMAL_EXCEPTION_PROLOG(trapval);           \
	XFER_MSR_NO_EE;                             \
	EXC_XFER(hdlr, exc_return_full)
#define EXCEPTION_FULL_EE(trapval, hdlr)        \
	NORMAL_EXCEPTION_PROLOG(trapval);           \
	XFER_MSR_KEEP_EE;                           \
	EXC_XFER(hdlr, exc_return_full)

/*
 * Critical, debug and machine-check levels: a 256-byte frame on the level's
 * own stack when interrupted in kernel mode (the current stack while that
 * stack is not allocated yet), on the task's stack when in user mode. The
 * lower-level save/restore pairs, the MMU assist registers, the data
 * exception address and syndrome and the task's stack limit are kept, so
 * the level can interrupt anything.
 */
#define EXC_LEVEL_PROLOG(trapval, srr0, srr1, stackvar, save_scratch, get_r10, get_r11) \
	save_scratch;                               \
	mfcr	r10;                                \
	mfspr	r11, srr1;                          \
	andi.	r11, r11, MSR_PR;                   \
	bne	1f;                                    \
	lis	r11, stackvar@ha;                      \
	lwz	r11, stackvar@l(r11);                  \
	cmpwi	r11, 0;                             \
	bne	3f;                                    \
	mr	r11, r1;                               \
	b	2f;                                    \
3:	addi	r11, r11, THREAD_SIZE;              \
	b	2f;                                    \
1:	LOAD_TASK_STACK_TOP(r11);                   \
2:	subi	r11, r11, EXC_FRAME_SIZE;           \
	stw	r10, _CCR(r11);                        \
	stw	r1, GPR1(r11);                         \
	stw	r1, 0(r11);                            \
	mr	r1, r11;                               \
	stw	r0, GPR0(r1);                          \
	get_r10;                                    \
	stw	r10, GPR10(r1);                        \
	get_r11;                                    \
	stw	r11, GPR11(r1);                        \
	SAVE_GPR(3, r1); SAVE_GPR(4, r1); SAVE_GPR(5, r1); SAVE_GPR(6, r1); \
	SAVE_GPR(7, r1); SAVE_GPR(8, r1); SAVE_GPR(9, r1); SAVE_GPR(12, r1); \
	SAVE_NVGPRS(r1);                            \
	mflr	r10;                                \
	stw	r10, _LINK(r1);                        \
	bl	exc_level_save;                        \
	mfspr	r12, srr0;                          \
	mfspr	r9, srr1;                           \
	STORE_FRAME_MARKER(r10);                    \
	li	r10, trapval;                          \
	stw	r10, _TRAP(r1)

#define CRIT_SAVE_SCRATCH mtspr SPRN_SPRG2, r10; mtspr SPRN_SPRG8, r11
#define CRIT_GET_R10 mfspr r10, SPRN_SPRG2
#define CRIT_GET_R11 mfspr r11, SPRN_SPRG8
#define MCHECK_SAVE_SCRATCH mtspr SPRN_SPRG9, r10; lis r10, mcheck_r11_save@ha; stw r11, mcheck_r11_save@l(r10)
#define MCHECK_GET_R10 mfspr r10, SPRN_SPRG9
#define MCHECK_GET_R11 lis r11, mcheck_r11_save@ha; lwz r11, mcheck_r11_save@l(r11)

/* Level handlers run with critical, machine-check and debug interrupts off. */
#define EXC_LEVEL_XFER(hdlr, ret)               \
	li	r10, MSR_RI;                           \
	EXC_XFER(hdlr, ret)

#define CRITICAL_EXCEPTION(trapval, hdlr)       \
	EXC_LEVEL_PROLOG(trapval | TRAP_CRIT, SPRN_CSRR0, SPRN_CSRR1, exc_stack_critical, \
			 CRIT_SAVE_SCRATCH, CRIT_GET_R10, CRIT_GET_R11); \
	EXC_LEVEL_XFER(hdlr, exc_return_crit)

#define MCHECK_EXCEPTION(trapval, hdlr)         \
	EXC_LEVEL_PROLOG(trapval | TRAP_MCHECK, SPRN_MCSRR0, SPRN_MCSRR1, exc_stack_mcheck, \
			 MCHECK_SAVE_SCRATCH, MCHECK_GET_R10, MCHECK_GET_R11); \
	EXC_LEVEL_XFER(hdlr, exc_return_mcheck)

/*
 * The debug vectors pass the debug status as the handler's second argument,
 * read before transfer_to_handler clears it for a task with its own debug
 * settings. The e500 takes them at critical level, later cores at debug level.
 */
#define DEBUG_CRIT_EXCEPTION(trapval, hdlr)     \
	EXC_LEVEL_PROLOG(trapval | TRAP_CRIT, SPRN_CSRR0, SPRN_CSRR1, exc_stack_critical, \
			 CRIT_SAVE_SCRATCH, CRIT_GET_R10, CRIT_GET_R11); \
	mfspr	r4, SPRN_DBSR;                      \
	EXC_LEVEL_XFER(hdlr, exc_return_crit)

#define DEBUG_LEVEL_EXCEPTION(trapval, hdlr)    \
	EXC_LEVEL_PROLOG(trapval | TRAP_DEBUG, SPRN_DSRR0, SPRN_DSRR1, exc_stack_debug, \
			 CRIT_SAVE_SCRATCH, CRIT_GET_R10, CRIT_GET_R11); \
	mfspr	r4, SPRN_DBSR;                      \
	EXC_LEVEL_XFER(hdlr, exc_return_debug)

#endif
