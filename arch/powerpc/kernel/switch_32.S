/*
 * The register switch between tasks and the lazy ownership of the SPE
 * register file: the switch itself, the load from the SPE-unavailable
 * vector and giving the unit up.
 *
 * SPE upper halves survive everything but SPE instructions: 32-bit
 * instructions leave bits 0-31 of the registers alone, so the owner's
 * upper halves stay live while other tasks and the kernel run.
 */
#include <asm/cputable.h>
#include <asm/exception-macros.h>
#include <asm/feature-fixups.h>
#include <asm/keeping_call.h>
#include <asm/ppc_asm.h>
#include <asm/reg.h>
#include <generated/asm-offsets.h>
#include <xumel/export.h>

/* Upper halves of all 32 registers into the words at base (not r0). */
#define SAVE_SPE_UPPER(base)                                            \
	evstwwe	r0, 0(base);   evstwwe	r1, 4(base);   evstwwe	r2, 8(base);    \
	evstwwe	r3, 12(base);  evstwwe	r4, 16(base);  evstwwe	r5, 20(base);   \
	evstwwe	r6, 24(base);  evstwwe	r7, 28(base);  evstwwe	r8, 32(base);   \
	evstwwe	r9, 36(base);  evstwwe	r10, 40(base); evstwwe	r11, 44(base);  \
	evstwwe	r12, 48(base); evstwwe	r13, 52(base); evstwwe	r14, 56(base);  \
	evstwwe	r15, 60(base); evstwwe	r16, 64(base); evstwwe	r17, 68(base);  \
	evstwwe	r18, 72(base); evstwwe	r19, 76(base); evstwwe	r20, 80(base);  \
	evstwwe	r21, 84(base); evstwwe	r22, 88(base); evstwwe	r23, 92(base);  \
	evstwwe	r24, 96(base); evstwwe	r25, 100(base); evstwwe	r26, 104(base); \
	evstwwe	r27, 108(base); evstwwe	r28, 112(base); evstwwe	r29, 116(base); \
	evstwwe	r30, 120(base); evstwwe	r31, 124(base)

/* Upper half n from the words at r4, keeping the lower half; r5 is scratch. */
#define LOAD_UPPER(n)                                                   \
	evlwwsplat r5, 4 * n(r4);                                       \
	evmergelo r##n, r5, r##n

/* Upper half n from the words at r4, for a register whose lower half is
 * reloaded from the frame afterwards. */
#define LOAD_SPLAT(n) evlwwsplat r##n, 4 * n(r4)

/* LOAD_SPLAT of r12-r31. */
#define LOAD_SPLAT_12_31                                                \
	LOAD_SPLAT(12); LOAD_SPLAT(13); LOAD_SPLAT(14); LOAD_SPLAT(15);  \
	LOAD_SPLAT(16); LOAD_SPLAT(17); LOAD_SPLAT(18); LOAD_SPLAT(19);  \
	LOAD_SPLAT(20); LOAD_SPLAT(21); LOAD_SPLAT(22); LOAD_SPLAT(23);  \
	LOAD_SPLAT(24); LOAD_SPLAT(25); LOAD_SPLAT(26); LOAD_SPLAT(27);  \
	LOAD_SPLAT(28); LOAD_SPLAT(29); LOAD_SPLAT(30); LOAD_SPLAT(31)

/* The accumulator follows the upper halves, in reach of a doubleword
 * load or store from their base. */
#define SPE_ACC_FROM_EVR (THREAD_ACC - THREAD_EVR0)
	.if	SPE_ACC_FROM_EVR - 128
	.error	"the SPE accumulator must follow the upper halves"
	.endif

/* With r4 the task's thread: its accumulator loaded, r4 left at its
 * upper halves' words; r5 scratch. */
#define LOAD_SPE_ACC                                                    \
	addi	r4, r4, THREAD_EVR0;                                    \
	evldd	r5, SPE_ACC_FROM_EVR(r4);                               \
	evmra	r5, r5

/* With r3 the SPE owner or null: its upper halves and accumulator saved,
 * SPE taken out of its saved user state; r4-r6 scratch. An owner took the
 * unit from user mode, so it has a user frame. */
#define SAVE_SPE_OWNER                                                  \
	cmpwi	r3, 0;                                                  \
	beq	1f;                                                     \
	addi	r4, r3, TASK_THREAD + THREAD_EVR0;                      \
	SAVE_SPE_UPPER(r4);                                             \
	evxor	r5, r5, r5;                                             \
	evmwumiaa r5, r5, r5;                                           \
	evstdd	r5, SPE_ACC_FROM_EVR(r4);                               \
	lwz	r5, TASK_THREAD + THREAD_REGS(r3);                      \
	lwz	r6, _MSR(r5);                                           \
	rlwinm	r6, r6, 0, 7, 5;		/* MSR_SPE cleared */           \
	stw	r6, _MSR(r5);                                           \
1:

/*
 * __thread_switch: from the running task (r2) to the task whose
 * thread_arch_state r4 points at; r5 comes back as the task switched from.
 *
 * Called with external interrupts off, only through thread_switch_asm
 * (asm/switch_to.h). Only the stack pointer, the return address and the
 * SPE status go with the task, with r13-r31 kept in the task record (one
 * stmw and one lmw): the caller counts only the volatile registers and the
 * condition fields as lost. r13, which compiled code never uses, holds the
 * user's through a system call, whose fast exit does not load it again.
 * The switch makes no frame: the return address goes to the LR save word
 * of the caller's frame, where the calling convention puts a callee's and
 * the stack walkers look, and the stack pointer saved is the caller's. A
 * new task's, made by copy_thread, is its register record, whose LR save
 * word returns to fork_child_return.
 */
_GLOBAL(__thread_switch)
	mflr	r0
	stmw	r13, TASK_SWITCH_GPRS(r2)
	stw	r0, 4(r1)
	/*
	 * The running state loses floating point and SPE, written back
	 * whatever it held: a test costs more than the write. No isync: the
	 * kernel runs no SPE or floating-point instruction until it turns the
	 * unit on again (spe_lazy_load, with its own isync) or leaves by rfi.
	 */
	mfmsr	r11
	rlwinm	r11, r11, 0, 7, 5		/* MSR_SPE cleared */
	rlwinm	r11, r11, 0, 19, 17		/* MSR_FP cleared */
	mtmsr	r11
BEGIN_FTR_SECTION
	mfspr	r0, SPRN_SPEFSCR
	stw	r0, TASK_THREAD + THREAD_SPEFSCR(r2)
END_FTR_SECTION_IFSET(CPU_FTR_SPE)
	stw	r1, TASK_THREAD + THREAD_KSP(r2)
	mr	r5, r2				/* the result: the task that ran */
	mtspr	SPRN_SPRG3, r4
	lwz	r1, THREAD_KSP(r4)
	subi	r2, r4, TASK_THREAD
BEGIN_FTR_SECTION
	lwz	r0, THREAD_SPEFSCR(r4)
	mtspr	SPRN_SPEFSCR, r0
END_FTR_SECTION_IFSET(CPU_FTR_SPE)
	lwz	r0, 4(r1)
	lmw	r13, TASK_SWITCH_GPRS(r2)
	mtlr	r0
	blr
	.size	__thread_switch, . - __thread_switch

/*
 * The SPE-unavailable vector's handler: r1 = r3 = frame (volatile
 * registers saved), r2 = current, LR = exc_return.
 *
 * From user mode: save the previous owner's upper halves and accumulator,
 * load the current task's and return to the instruction with SPE on,
 * through the fast return. From kernel mode: report and enable.
 */
_GLOBAL(spe_lazy_load)
	lwz	r9, _MSR(r1)
	andi.	r0, r9, MSR_PR
	bne	3f
	b	spe_unavailable_kernel		/* returns to exc_return */
3:	mfmsr	r5
	rlwinm	r5, r5, 0, 17, 15		/* external interrupts off */
	oris	r5, r5, MSR_SPE@h		/* SPE on for the kernel */
	mtmsr	r5
	isync
	lis	r3, spe_owner_task@ha
	lwz	r3, spe_owner_task@l(r3)
	SAVE_SPE_OWNER
	oris	r9, r9, MSR_SPE@h
	stw	r9, _MSR(r1)
	mfspr	r4, SPRN_SPRG3
	li	r5, 1
	stw	r5, THREAD_USED_SPE(r4)
	lis	r6, spe_owner_task@ha
	stw	r2, spe_owner_task@l(r6)
	lwz	r11, THREAD_DBCR0(r4)
	LOAD_SPE_ACC
	/*
	 * The registers the fast return reloads from the frame (r0, r3-r12)
	 * take their upper half by one splat: the return's 32-bit loads
	 * replace the lower half and keep the upper. r13-r31 likewise, their
	 * lower halves parked in the frame by one store-multiple and taken
	 * back by one load-multiple. r11 still holds the debug settings, r2
	 * the task for the call below, r4 is the base and r5 the scratch:
	 * theirs last.
	 */
	SAVE_NVGPRS(r1)
	LOAD_SPLAT(0)
	LOAD_UPPER(1)
	LOAD_UPPER(2)
	LOAD_SPLAT(3)
	LOAD_SPLAT(6)
	LOAD_SPLAT(7)
	LOAD_SPLAT(8)
	LOAD_SPLAT(9)
	LOAD_SPLAT(10)
	LOAD_UPPER(11)
	LOAD_SPLAT_12_31
	REST_NVGPRS(r1)
	evlwwsplat r5, 20(r4)
	evlwwsplat r4, 16(r4)
	/* From here on only 32-bit instructions: the upper halves stay. */
	andis.	r11, r11, 0x4000		/* the task's own debug settings */
	beq	2f
	bl	task_dbcr0_load
2:	lwz	r10, _NIP(r1)
	lwz	r9, _MSR(r1)
	mtspr	SPRN_SRR0, r10
	mtspr	SPRN_SRR1, r9
	b	fast_exception_return
	.size	spe_lazy_load, . - spe_lazy_load

/*
 * The SPE-unavailable vector's own road from user mode (head_fsl_booke.S):
 * r1 = a frame on the task's stack top holding r0-r9, r12-r31 and CR, the
 * user's r1 in its slot, r10 and r11 in SPRG0/1, SRR0/SRR1 the interrupted
 * state; SPE on, interrupts and debug events off. The previous owner's
 * upper halves and accumulator are saved and the task's loaded as
 * spe_lazy_load does, and the return goes straight back with SPE on.
 */
_GLOBAL(spe_user_switch)
	lis	r12, spe_owner_task@ha
	lwz	r3, spe_owner_task@l(r12)
	SAVE_SPE_OWNER
	mfspr	r4, SPRN_SPRG3
	li	r5, 1
	stw	r5, THREAD_USED_SPE(r4)
	subi	r5, r4, TASK_THREAD
	stw	r5, spe_owner_task@l(r12)
	LOAD_SPE_ACC
	/*
	 * Every lower half but r1's comes back from the frame or SPRG0/1 by
	 * 32-bit loads, which keep the upper halves: one splat each. r1 is
	 * the frame: its upper half merged. r4 is the base, r5 the scratch:
	 * theirs last.
	 */
	LOAD_SPLAT(0)
	LOAD_UPPER(1)
	LOAD_SPLAT(2)
	LOAD_SPLAT(3)
	LOAD_SPLAT(6)
	LOAD_SPLAT(7)
	LOAD_SPLAT(8)
	LOAD_SPLAT(9)
	LOAD_SPLAT(10)
	LOAD_SPLAT(11)
	LOAD_SPLAT_12_31
	evlwwsplat r5, 20(r4)
	evlwwsplat r4, 16(r4)
	/* From here on only 32-bit instructions: the upper halves stay. */
	mfspr	r0, SPRN_SRR1
	oris	r0, r0, MSR_SPE@h
	mtspr	SPRN_SRR1, r0
	stwcx.	r0, 0, r1			/* clear any reservation (sets CR0: before CR is restored) */
	lwz	r0, _CCR(r1)
	mtcr	r0
	lwz	r0, GPR0(r1)
	lmw	r2, GPR2(r1)
	mfspr	r10, SPRN_SPRG0
	mfspr	r11, SPRN_SPRG1
	lwz	r1, GPR1(r1)
	rfi
	.size	spe_user_switch, . - spe_user_switch

/*
 * The SPE-unavailable vector's ordinary prologue, for kernel mode and for
 * tasks with debug settings of their own: r10 = CR as interrupted, r10 and
 * r11 in SPRG0/1, debug events already off.
 */
_GLOBAL(spe_unavailable_full)
	mtcr	r10
	mfspr	r10, SPRN_SPRG0
	mfspr	r11, SPRN_SPRG1
	EXCEPTION_VOLATILE_EE(0x2010, spe_lazy_load)
	.size	spe_unavailable_full, . - spe_unavailable_full

/*
 * void giveup_spe(task_struct *tsk)
 *
 * Turns SPE on for the kernel; with a task, saves its upper halves and
 * accumulator into its thread record and takes SPE out of its user state.
 * The SPE status register is live only for the running task (the switch
 * saves everybody else's), so it is saved only when tsk is current.
 */
_GLOBAL(giveup_spe)
	mfmsr	r5
	oris	r5, r5, MSR_SPE@h
	mtmsr	r5
	isync
	cmpwi	r3, 0
	beq	1f
	addi	r4, r3, TASK_THREAD + THREAD_EVR0
	SAVE_SPE_UPPER(r4)
	evxor	r5, r5, r5
	evmwumiaa r5, r5, r5
	evstdd	r5, SPE_ACC_FROM_EVR(r4)
	cmplw	r3, r2
	bne	2f
	mfspr	r5, SPRN_SPEFSCR
	stw	r5, TASK_THREAD + THREAD_SPEFSCR(r3)
2:	lwz	r5, TASK_THREAD + THREAD_REGS(r3)
	cmpwi	r5, 0
	beq	1f
	lwz	r6, _MSR(r5)
	lis	r7, MSR_SPE@h
	andc	r6, r6, r7
	stw	r6, _MSR(r5)
1:	li	r5, 0
	lis	r4, spe_owner_task@ha
	stw	r5, spe_owner_task@l(r4)
	blr
	.size	giveup_spe, . - giveup_spe
EXPORT_KSYM(giveup_spe)

/*
 * void giveup_spe_live(task_struct *tsk)
 *
 * giveup_spe for the running task with SPE on in its saved user state (a
 * registers' record, then): none of giveup_spe's tests of the task.
 */
_GLOBAL(giveup_spe_live)
	mfmsr	r5
	oris	r5, r5, MSR_SPE@h
	mtmsr	r5
	isync
	addi	r4, r3, TASK_THREAD + THREAD_EVR0
	SAVE_SPE_UPPER(r4)
	evxor	r5, r5, r5
	evmwumiaa r5, r5, r5
	evstdd	r5, SPE_ACC_FROM_EVR(r4)
	mfspr	r5, SPRN_SPEFSCR
	stw	r5, TASK_THREAD + THREAD_SPEFSCR(r3)
	lwz	r5, TASK_THREAD + THREAD_REGS(r3)
	lwz	r6, _MSR(r5)
	lis	r7, MSR_SPE@h
	andc	r6, r6, r7
	stw	r6, _MSR(r5)
	li	r5, 0
	lis	r4, spe_owner_task@ha
	stw	r5, spe_owner_task@l(r4)
	blr
	.size	giveup_spe_live, . - giveup_spe_live

/*
 * u32 weight_scale_keeping(u32 delta, u32 1024, load_weight *lw), with
 * r12 = weighted_delta: the fair class's scaling of a time by a task's
 * weight, delta x 1024 / weight through the weight's inverse, as a
 * keeping call (every register but r3, r4 and LR kept). The common case
 * (an inverse known, a delta below 2^22 ns so that the product fits in
 * 32 bits, a result below 2^31) is worked out here with two registers
 * and CR saved (XER is not touched); any other goes to weighted_delta
 * through keeping_call_entry, with the registers as they came.
 */
_GLOBAL(weight_scale_keeping)
	stwu	r1, -16(r1)
	stw	r5, 8(r1)
	stw	r6, 12(r1)
	mfcr	r6
	stw	r6, 4(r1)
	lwz	r5, 4(r5)			/* the inverse */
	cmplwi	r5, 0
	beq	1f
	srwi.	r6, r3, 22
	bne	1f
	slwi	r4, r3, 10			/* delta x 1024 */
	mullw	r6, r4, r5
	mulhwu	r4, r4, r5
	srwi	r6, r6, 31			/* rounding, without the carry */
	add.	r4, r4, r6
	blt	1f				/* 2^31 or more: the clamp's */
	mr	r3, r4
	lwz	r6, 4(r1)
	mtcr	r6
	lwz	r6, 12(r1)
	lwz	r5, 8(r1)
	addi	r1, r1, 16
	blr
1:	lwz	r6, 4(r1)
	mtcr	r6
	lwz	r6, 12(r1)
	lwz	r5, 8(r1)
	addi	r1, r1, 16
	li	r4, 1024
	b	keeping_call_entry
	.size	weight_scale_keeping, . - weight_scale_keeping

/*
 * keeping_call_entry: calls the function at r12 with r3-r10 as they came
 * and keeps every register but r3, r4 (its result) and LR: the volatile
 * registers, CTR, XER and CR come back as they were. Reached by bl from
 * inline assembly (keeping_call, asm/keeping_call.h), so that a rare call
 * costs the code around it no registers kept across a call.
 */
_GLOBAL(keeping_call_entry)
	KEEPING_SAVE
	mtctr	r12
	bctrl
	KEEPING_RESTORE
	.size	keeping_call_entry, . - keeping_call_entry

/*
 * keeping_call_r3_entry: the same, keeping r3 too; the function's result
 * comes back in r4 (keeping_call_r3).
 */
_GLOBAL(keeping_call_r3_entry)
	KEEPING_SAVE
	stw	r3, 12(r1)
	mtctr	r12
	bctrl
	mr	r4, r3
	lwz	r3, 12(r1)
	KEEPING_RESTORE
	.size	keeping_call_r3_entry, . - keeping_call_r3_entry
