/*
 * Exception entry and exit: the common transfer to a handler, the system
 * call dispatcher, the exit work loop and the returns of every level.
 */
#include <asm/exception-macros.h>
#include <asm/thread_info.h>
#include <asm/unistd.h>
#include <xumel/export.h>

#define REST_VOLATILE_GPRS(base)                \
	REST_GPR(3, base); REST_GPR(4, base); REST_GPR(5, base); REST_GPR(6, base); \
	REST_GPR(7, base); REST_GPR(8, base); REST_GPR(9, base); REST_GPR(10, base); \
	REST_GPR(11, base); REST_GPR(12, base)

#define CURRENT_THREAD_INFO(reg, sp) rlwinm reg, sp, 0, 0, 31 - THREAD_SHIFT

/* Entered from a task with its own debug settings: the kernel's go back. */
#define KERNEL_DBCR0_LOAD(ra, rb)               \
	li	ra, -1;                                \
	mtspr	SPRN_DBSR, ra;                      \
	lis	ra, kernel_dbcr0_save@ha;              \
	addi	ra, ra, kernel_dbcr0_save@l;        \
	lwz	rb, 0(ra);                             \
	mtspr	SPRN_DBCR0, rb;                     \
	lwz	rb, 4(ra);                             \
	addi	rb, rb, -1;                         \
	stw	rb, 4(ra)

	.data
	.align	2
	.globl	kernel_dbcr0_save
kernel_dbcr0_save:
	.long	0, 0
	.globl	mcheck_r11_save
mcheck_r11_save:
	.long	0
	/* The level stacks; set up by the architecture set-up. */
	.weak	exc_stack_critical
	.weak	exc_stack_debug
	.weak	exc_stack_mcheck
exc_stack_critical:
	.long	0
exc_stack_debug:
	.long	0
exc_stack_mcheck:
	.long	0

	.text
/*
 * The transfer's steps before the handler: r1 = frame, r9 = interrupted
 * msr, r12 = nip. Stores gpr 2, nip, msr, CTR and XER and makes r2 the
 * current task; from user mode records the user frame and loads the
 * kernel's debug settings for a task with its own; from kernel mode checks
 * the stack against its limit and looks at the idle flags (the napping
 * return goes on to the handler, the sleeping one returns at once). Ends
 * at label 3. Clobbers r0, r9, r11 and r12 only. mode_test sets CR0 eq
 * for an interruption from kernel mode; it is empty where CR0 still holds
 * the prologue's own test.
 */
#define TRANSFER_STEPS(mode_test) \
	stw	r2, GPR2(r1); \
	stw	r12, _NIP(r1); \
	rlwinm	r9, r9, 0, 14, 12;		/* drop the wait-enable bit */ \
	stw	r9, _MSR(r1); \
	mfctr	r12; \
	stw	r12, _CTR(r1); \
	mfxer	r12; \
	stw	r12, _XER(r1); \
	mfspr	r12, SPRN_SPRG3; \
	subi	r2, r12, TASK_THREAD; \
	mode_test \
	beq	2f; \
	/* from user mode */ \
	stw	r1, THREAD_REGS(r12); \
	lwz	r11, THREAD_DBCR0(r12); \
	andis.	r11, r11, DBCR0_IDM@h; \
	beq	3f; \
	KERNEL_DBCR0_LOAD(r11, r12); \
	b	3f; \
2:	/* from kernel mode: stack overflow, then the idle flags */ \
	lwz	r11, THREAD_KSP_LIMIT(r12); \
	cmplw	r1, r11; \
	bgt	4f; \
	lis	r11, _end@ha; \
	addi	r11, r11, _end@l; \
	cmplw	r1, r11; \
	bgt	stack_overflow; \
4:	CURRENT_THREAD_INFO(r11, r1); \
	lwz	r12, TI_LOCAL_FLAGS(r11); \
	andi.	r9, r12, (1 << TLF_NAPPING) | (1 << TLF_SLEEPING); \
	beq	3f; \
	andi.	r9, r12, 1 << TLF_NAPPING; \
	beq	5f; \
	/* napping: the interrupted power-save call returns to its caller */ \
	rlwinm	r12, r12, 0, 0, 30;		/* clear the napping bit */ \
	stw	r12, TI_LOCAL_FLAGS(r11); \
	lwz	r9, _LINK(r1); \
	stw	r9, _NIP(r1); \
	b	3f; \
5:	/* sleeping: return at once to the saved link register, interrupts off */ \
	rlwinm	r12, r12, 0, 31, 29;		/* clear the sleeping bit */ \
	stw	r12, TI_LOCAL_FLAGS(r11); \
	lwz	r9, _MSR(r1); \
	rlwinm	r9, r9, 0, 17, 15;		/* minus EE */ \
	lwz	r12, _LINK(r1); \
	mtspr	SPRN_SRR0, r12; \
	mtspr	SPRN_SRR1, r9; \
	b	fast_exception_return;

/*
 * transfer_to_handler: r1 = frame, r9 = interrupted msr, r12 = nip,
 * r10 = handler machine state, LR -> {handler, exit}. Clobbers r0, r9-r12
 * only, so system-call arguments in r3-r8 reach the dispatcher intact.
 */
#define MODE_TEST_PR andi. r11, r9, MSR_PR;

_GLOBAL(transfer_to_handler)
	TRANSFER_STEPS(MODE_TEST_PR)
3:	mflr	r9
	lwz	r11, 0(r9)
	lwz	r9, 4(r9)
	mtspr	SPRN_SRR0, r11
	mtspr	SPRN_SRR1, r10
	mtlr	r9
	rfi
	.size	transfer_to_handler, . - transfer_to_handler
EXPORT_KSYM(transfer_to_handler)

/*
 * The same steps for the interrupt vectors, which branch here straight
 * from their prologue (CR0 still holds its problem-state test): the
 * handler is called with the frame in the handler's machine state
 * (interrupts off), without the table words and the return from
 * interrupt, and the interrupt exit follows it.
 */
#define IRQ_TRANSFER(name, hdlr)                \
_GLOBAL(name);                                  \
	TRANSFER_STEPS();                           \
3:	XFER_MSR_NO_EE;                             \
	mtmsr	r10;                                \
	addi	r3, r1, 0;                          \
	bl	hdlr;                                  \
	b	irq_return;                            \
	.size	name, . - name

IRQ_TRANSFER(external_input_transfer, do_IRQ)
IRQ_TRANSFER(decrementer_transfer, timer_interrupt)

/*
 * The storage exceptions' own copy of the steps: r3 = frame, r4 = address,
 * r5 = syndrome (which the steps keep), r10 = the handler's machine state,
 * interrupts as they were. On to the fault entry in that state, without
 * the table words and the return from interrupt; the fault entry picks
 * its exit itself.
 */
_GLOBAL(fault_transfer)
	TRANSFER_STEPS(MODE_TEST_PR)
3:	mtmsr	r10
	.size	fault_transfer, . - fault_transfer

/*
 * Page-fault entry, run on from the transfer: r3 = frame, r4 = address,
 * r5 = syndrome.
 */
	.globl	page_fault_entry
page_fault_entry:
	bl	page_fault_handle
	cmpwi	r3, 0
	beq	exc_return
	SAVE_NVGPRS(r1)
	lwz	r0, _TRAP(r1)
	rlwinm	r0, r0, 0, 0, 30
	stw	r0, _TRAP(r1)
	mr	r5, r3
	mr	r3, r1
	lwz	r4, _DEAR(r1)
	bl	page_fault_bad_kernel
	b	exc_return_full

stack_overflow:
	SAVE_NVGPRS(r1)
	mr	r3, r1
	lis	r1, (init_stack_area + THREAD_SIZE - 16)@ha
	addi	r1, r1, (init_stack_area + THREAD_SIZE - 16)@l
	li	r0, 0
	stw	r0, 0(r1)
	lis	r10, MSR_KERNEL@h
	ori	r10, r10, MSR_KERNEL@l
	mtmsr	r10
	isync
	bl	trap_kernel_stack_overflow
6:	b	6b

/*
 * Returns with what the prologue saved, r2-r31 by one load-multiple;
 * SRR0/SRR1 already loaded.
 */
_GLOBAL(fast_exception_return)
	stwcx.	r0, 0, r1		/* clear any reservation (sets CR0: before CR is restored) */
	lwz	r11, _CCR(r1)
	mtcr	r11
	lwz	r11, _LINK(r1)
	mtlr	r11
	lwz	r11, _CTR(r1)
	mtctr	r11
	lwz	r11, _XER(r1)
	mtxer	r11
	REST_GPR(0, r1)
	lmw	r2, GPR2(r1)
	lwz	r1, GPR1(r1)
	rfi

/* The call by its number through the table, the frame as the seventh
 * argument; a number past the table goes to syscall_bad. */
#define SYSCALL_DISPATCH					\
	cmplwi	r0, NR_SYSCALLS;				\
	bge-	syscall_bad;					\
	slwi	r11, r0, 2;					\
	addis	r11, r11, sys_call_table@ha;			\
	lwz	r11, sys_call_table@l(r11);			\
	mtctr	r11;						\
	mr	r9, r1;						\
	bctrl

/*
 * System calls, from their vector: r0 = number, r3-r8 = arguments, r1 =
 * frame, r9 = msr, r11 = nip, r12 = the thread, CR0 = the vector's
 * problem-state test. The transfer's work is done here, without its table
 * words and rfi: a call is never made in the wait state or from the idle
 * loop's power-save window, so neither the wait-enable bit nor the idle
 * flags need looking at.
 */
	.globl	syscall_entry
syscall_entry:
	stw	r2, GPR2(r1)
	stw	r11, _NIP(r1)
	stw	r9, _MSR(r1)
	subi	r2, r12, TASK_THREAD
	beq	syscall_from_kernel
	/* From user mode: the frame is the thread's regs already, at the
	 * stack's top, and EE was on. The flags before interrupts go on: the
	 * debug settings' switch needs them off. */
	lwz	r11, TI_FLAGS + INT_FRAME_SIZE - THREAD_SIZE(r1)
	andi.	r11, r11, _TIF_SYSCALL_ENTRY_WORK | _TIF_DEBUG_REGS
	bne-	syscall_entry_work
	lis	r10, (MSR_KERNEL | MSR_EE)@h
	ori	r10, r10, (MSR_KERNEL | MSR_EE)@l
	mtmsr	r10
	/* The dispatch and the exit of an untraced call from user mode: the
	 * frame stays at the stack's top, so the flags are at their offset
	 * from it on the way out too. */
	SYSCALL_DISPATCH
	wrteei	0
	lwz	r9, TI_FLAGS + INT_FRAME_SIZE - THREAD_SIZE(r1)
	andi.	r0, r9, _TIF_SYSCALL_EXIT_WORK
	bne-	syscall_exit_work_user
	lwz	r5, _CCR(r1)
	li	r10, -516
	cmplw	r3, r10
	blt+	syscall_rfi
	/* A failure falls through into the return, a success branches
	 * over it: one branch either way. */
syscall_error:					/* -516..-1: positive number, CR0[SO] */
	neg	r3, r3
	oris	r5, r5, 0x1000
syscall_rfi:
	stwcx.	r0, 0, r1			/* clear any reservation */
	lwz	r4, _LINK(r1)
	mtcr	r5
	mtlr	r4
	lwz	r7, _NIP(r1)
	lwz	r8, _MSR(r1)
	lwz	r2, GPR2(r1)
	lwz	r1, GPR1(r1)
	mtspr	SPRN_SRR0, r7
	mtspr	SPRN_SRR1, r8
	rfi

syscall_exit_work_user:				/* the exit work takes the thread information */
	CURRENT_THREAD_INFO(r12, r1)
	b	syscall_exit_work

syscall_from_kernel:				/* the stack check, then the flags */
	lwz	r11, THREAD_KSP_LIMIT(r12)
	cmplw	r1, r11
	ble-	2f
1:	CURRENT_THREAD_INFO(r10, r1)
	lwz	r11, TI_FLAGS(r10)
	andi.	r11, r11, _TIF_SYSCALL_ENTRY_WORK | _TIF_DEBUG_REGS
	bne-	syscall_entry_work
	lis	r10, MSR_KERNEL@h
	ori	r10, r10, MSR_KERNEL@l
	rlwimi	r10, r9, 0, 16, 16		/* EE as interrupted */
	mtmsr	r10
/* The dispatch and the exit of every other call: from kernel mode, traced,
 * and the first return of a new task, in either mode. */
syscall_dotrace_cont:
	SYSCALL_DISPATCH
	.globl	ret_from_syscall
ret_from_syscall:
	wrteei	0
	CURRENT_THREAD_INFO(r12, r1)
	lwz	r9, TI_FLAGS(r12)
	andi.	r0, r9, _TIF_SYSCALL_EXIT_WORK
	bne-	syscall_exit_work
	lwz	r5, _CCR(r1)
	li	r10, -516
	cmplw	r3, r10
	blt+	syscall_rfi
	b	syscall_error
2:	lis	r11, _end@ha			/* at or below the limit: past the image's end? */
	addi	r11, r11, _end@l
	cmplw	r1, r11
	bgt	stack_overflow
	b	1b

syscall_bad:
	li	r3, -38				/* no such call */
	b	ret_from_syscall

/*
 * Entry work, interrupts still off: r9 = msr, r11 = the flags tested, r12 =
 * the thread. A task that may have debug settings of its own (the flag
 * says so, the control word decides) gets the kernel's back when it comes
 * from user mode; its exit takes the full road, which loads the task's.
 */
syscall_entry_work:
	andi.	r11, r11, _TIF_DEBUG_REGS
	beq	1f
	andi.	r11, r9, MSR_PR
	beq	1f
	lwz	r11, THREAD_DBCR0(r12)
	andis.	r11, r11, DBCR0_IDM@h
	beq	1f
	KERNEL_DBCR0_LOAD(r11, r12)
1:	lis	r10, MSR_KERNEL@h
	ori	r10, r10, MSR_KERNEL@l
	rlwimi	r10, r9, 0, 16, 16		/* EE as interrupted */
	mtmsr	r10
	CURRENT_THREAD_INFO(r10, r1)
	lwz	r11, TI_FLAGS(r10)
	andi.	r11, r11, _TIF_SYSCALL_ENTRY_WORK
	beq	syscall_dotrace_cont
	/* on to the tracing */
syscall_dotrace:
	SAVE_NVGPRS(r1)
	li	r11, 0
	stw	r11, RESULT(r1)
	li	r11, 0xc00
	stw	r11, _TRAP(r1)
	mr	r3, r1
	bl	syscall_trace_entry
	mr	r0, r3				/* the number to use */
	lmw	r3, GPR3(r1)			/* the tracer may have changed them */
	b	syscall_dotrace_cont

syscall_exit_work:
	/* r3 = result, r9 = thread flags, r12 = thread info */
	andi.	r0, r9, _TIF_RESTOREALL
	beq	1f
	REST_NVGPRS(r1)
	b	2f
1:	mr	r6, r3
	andi.	r0, r9, _TIF_NOERROR
	bne	3f
	li	r10, -516
	cmplw	r3, r10
	blt	3f
	neg	r3, r3
	lwz	r10, _CCR(r1)
	oris	r10, r10, 0x1000
	stw	r10, _CCR(r1)
3:	stw	r6, RESULT(r1)
	stw	r3, GPR3(r1)
2:	andi.	r0, r9, _TIF_RESTOREALL | _TIF_NOERROR
	beq	4f
	addi	r12, r12, TI_FLAGS
5:	lwarx	r8, 0, r12
	andc	r8, r8, r0
	stwcx.	r8, 0, r12
	bne-	5b
	CURRENT_THREAD_INFO(r12, r1)
4:	andi.	r0, r9, _TIF_SYSCALL_TRACE_EXIT
	beq	exc_return
	lis	r10, MSR_KERNEL@h
	ori	r10, r10, (MSR_KERNEL | MSR_EE)@l
	mtmsr	r10
	lwz	r4, _TRAP(r1)
	andi.	r0, r4, TRAP_PARTIAL
	beq	6f
	SAVE_NVGPRS(r1)
	rlwinm	r4, r4, 0, 0, 30
	stw	r4, _TRAP(r1)
6:	mr	r3, r1
	bl	syscall_trace_exit
	b	exc_return_full

/*
 * Register-saving entries: the handler needs gpr 13-31 in the frame.
 */
#define REGISTER_SAVING_ENTRY(name, handler)    \
_GLOBAL(name);                                  \
	SAVE_NVGPRS(r1);                           \
	lwz	r0, _TRAP(r1);                         \
	rlwinm	r0, r0, 0, 0, 30;	/* the frame is full now */ \
	stw	r0, _TRAP(r1);                         \
	b	handler

REGISTER_SAVING_ENTRY(ppc_swapcontext, sys_swapcontext)
/* A new task copies the whole frame: its gpr 13-31 are the creator's. */
REGISTER_SAVING_ENTRY(ppc_fork, sys_fork)
REGISTER_SAVING_ENTRY(ppc_vfork, sys_vfork)
REGISTER_SAVING_ENTRY(ppc_clone, sys_clone)

/*
 * First return of a new task, planted by copy_thread.
 */
_GLOBAL(fork_child_return)
	REST_NVGPRS(r1)
	bl	sched_new_task_tail
	li	r3, 0
	b	ret_from_syscall

/*
 * Ordinary exits. Both reload gpr 13-31 from the frame, a full frame's as
 * a partial one's (restore_partial).
 */
_GLOBAL(exc_return_full)
	.globl	exc_return
exc_return:
	wrteei	0				/* external interrupts off */
	lwz	r3, _MSR(r1)
	andi.	r0, r3, MSR_PR
	beq	restore_partial
user_work:
	CURRENT_THREAD_INFO(r9, r1)
	lwz	r9, TI_FLAGS(r9)
	/* One test for the work and for debug settings of the task's own,
	 * which only a task with the flag may have (as the system call's
	 * entry and exit take it); the control word decides. */
	andi.	r0, r9, _TIF_USER_WORK_MASK | _TIF_DEBUG_REGS
	beq	restore_partial
	andi.	r0, r9, _TIF_USER_WORK_MASK
	bne	do_work
	mfspr	r12, SPRN_SPRG3
	lwz	r11, THREAD_DBCR0(r12)
	andis.	r11, r11, DBCR0_IDM@h
	beq	restore_partial
	bl	task_dbcr0_load
	b	restore_partial

/*
 * The interrupt vectors' exit: their frame stays partial on the way back
 * to kernel mode (only the user work makes a frame full).
 */
	.globl	irq_return
irq_return:
	wrteei	0
	lwz	r3, _MSR(r1)
	andi.	r0, r3, MSR_PR
	bne	user_work
restore_partial:
	stwcx.	r0, 0, r1		/* clear any reservation (sets CR0: before CR is restored) */
	lwz	r11, _CTR(r1)
	mtctr	r11
	lwz	r11, _XER(r1)
	mtxer	r11
	lwz	r11, _LINK(r1)
	mtlr	r11
	lwz	r11, _CCR(r1)
	mtcr	r11
	lwz	r11, _NIP(r1)
	lwz	r12, _MSR(r1)
	mtspr	SPRN_SRR0, r11
	mtspr	SPRN_SRR1, r12
	REST_GPR(0, r1)
	/* r2-r31 from the frame: every prologue stored r13-r31, which the
	 * handlers keep, and a full frame's may have been changed (signals,
	 * tracing). */
	lmw	r2, GPR2(r1)
	lwz	r1, GPR1(r1)
	rfi

do_work:
	/* r9 = thread flags, external interrupts off */
	andi.	r0, r9, _TIF_NEED_RESCHED
	beq	2f
	lis	r10, MSR_KERNEL@h
	ori	r10, r10, (MSR_KERNEL | MSR_EE)@l
	mtmsr	r10
	bl	schedule
	lis	r10, MSR_KERNEL@h
	ori	r10, r10, MSR_KERNEL@l
	mtmsr	r10
	b	user_work
2:	lis	r10, MSR_KERNEL@h
	ori	r10, r10, (MSR_KERNEL | MSR_EE)@l
	mtmsr	r10
	lwz	r3, _TRAP(r1)
	andi.	r0, r3, TRAP_PARTIAL
	beq	3f
	SAVE_NVGPRS(r1)
	rlwinm	r3, r3, 0, 0, 30
	stw	r3, _TRAP(r1)
3:	mr	r3, r1
	mr	r4, r9
	bl	resume_work_run
	lis	r10, MSR_KERNEL@h
	ori	r10, r10, MSR_KERNEL@l
	mtmsr	r10
	b	user_work

/*
 * A task with its own debug settings returns to user mode: keep the
 * kernel's debug control 0 and load the task's.
 */
_GLOBAL(task_dbcr0_load)
	mfmsr	r10
	rlwinm	r10, r10, 0, 23, 21		/* minus MSR_DE */
	mtmsr	r10
	isync
	lis	r11, kernel_dbcr0_save@ha
	addi	r11, r11, kernel_dbcr0_save@l
	mfspr	r10, SPRN_DBCR0
	stw	r10, 0(r11)
	mfspr	r12, SPRN_SPRG3
	lwz	r10, THREAD_DBCR0(r12)
	mtspr	SPRN_DBCR0, r10
	lwz	r10, 4(r11)
	addi	r10, r10, 1
	stw	r10, 4(r11)
	li	r10, -1
	mtspr	SPRN_DBSR, r10
	isync
	blr

/*
 * The level prologues' common part: keep what a level interruption must
 * not disturb, and move to the level stack's record when on it.
 * r1 = frame; clobbers r3-r8, r10, r11.
 */
_GLOBAL(exc_level_save)
	mfspr	r10, SPRN_MAS0
	stw	r10, MAS0_SAVE(r1)
	mfspr	r10, SPRN_MAS1
	stw	r10, MAS1_SAVE(r1)
	mfspr	r10, SPRN_MAS2
	stw	r10, MAS2_SAVE(r1)
	mfspr	r10, SPRN_MAS3
	stw	r10, MAS3_SAVE(r1)
	mfspr	r10, SPRN_MAS6
	stw	r10, MAS6_SAVE(r1)
	mfspr	r10, SPRN_MAS7
	stw	r10, MAS7_SAVE(r1)
	mfspr	r10, SPRN_SRR0
	stw	r10, SRR0_SAVE(r1)
	mfspr	r10, SPRN_SRR1
	stw	r10, SRR1_SAVE(r1)
	mfspr	r10, SPRN_CSRR0
	stw	r10, CSRR0_SAVE(r1)
	mfspr	r10, SPRN_CSRR1
	stw	r10, CSRR1_SAVE(r1)
	mfspr	r10, SPRN_DSRR0
	stw	r10, DSRR0_SAVE(r1)
	mfspr	r10, SPRN_DSRR1
	stw	r10, DSRR1_SAVE(r1)
	mfspr	r10, SPRN_DEAR
	stw	r10, _DEAR(r1)
	mfspr	r10, SPRN_ESR
	stw	r10, _ESR(r1)
	mfspr	r11, SPRN_SPRG3
	lwz	r10, THREAD_KSP_LIMIT(r11)
	stw	r10, SAVED_KSP_LIMIT(r1)
	/* On a level stack (not the task's): its record takes the task's
	   pointer, preemption count and flags, and the limit follows. */
	CURRENT_THREAD_INFO(r3, r1)
	lwz	r4, TASK_STACK - TASK_THREAD(r11)
	cmplw	r3, r4
	beqlr
	lwz	r5, TI_TASK(r4)
	stw	r5, TI_TASK(r3)
	lwz	r5, TI_PREEMPT(r4)
	stw	r5, TI_PREEMPT(r3)
	lwz	r5, TI_FLAGS(r4)
	stw	r5, TI_FLAGS(r3)
	li	r5, 0
	stw	r5, TI_LOCAL_FLAGS(r3)
	addi	r5, r3, TI_SIZE
	stw	r5, THREAD_KSP_LIMIT(r11)
	blr

/*
 * Level exits. r1 = frame. A level frame always holds all registers.
 */
#define EXC_LEVEL_RESTORE_COMMON                \
	mfspr	r11, SPRN_SPRG3;                    \
	lwz	r10, SAVED_KSP_LIMIT(r1);              \
	stw	r10, THREAD_KSP_LIMIT(r11);            \
	lwz	r10, MAS0_SAVE(r1);                    \
	mtspr	SPRN_MAS0, r10;                     \
	lwz	r10, MAS1_SAVE(r1);                    \
	mtspr	SPRN_MAS1, r10;                     \
	lwz	r10, MAS2_SAVE(r1);                    \
	mtspr	SPRN_MAS2, r10;                     \
	lwz	r10, MAS3_SAVE(r1);                    \
	mtspr	SPRN_MAS3, r10;                     \
	lwz	r10, MAS6_SAVE(r1);                    \
	mtspr	SPRN_MAS6, r10;                     \
	lwz	r10, MAS7_SAVE(r1);                    \
	mtspr	SPRN_MAS7, r10;                     \
	lwz	r10, SRR0_SAVE(r1);                    \
	mtspr	SPRN_SRR0, r10;                     \
	lwz	r10, SRR1_SAVE(r1);                    \
	mtspr	SPRN_SRR1, r10;                     \
	REST_NVGPRS(r1)

#define EXC_LEVEL_RETURN(srr0, srr1, rfinsn)    \
	lwz	r10, _DEAR(r1);                        \
	mtspr	SPRN_DEAR, r10;                     \
	lwz	r10, _ESR(r1);                         \
	mtspr	SPRN_ESR, r10;                      \
	lwz	r11, _CTR(r1);                         \
	mtctr	r11;                                \
	lwz	r11, _XER(r1);                         \
	mtxer	r11;                                \
	lwz	r11, _LINK(r1);                        \
	mtlr	r11;                                \
	stwcx.	r0, 0, r1;                          \
	lwz	r11, _CCR(r1);                         \
	mtcr	r11;                                \
	lwz	r11, _NIP(r1);                         \
	lwz	r12, _MSR(r1);                         \
	mtspr	srr0, r11;                          \
	mtspr	srr1, r12;                          \
	REST_GPR(0, r1);                           \
	REST_GPR(2, r1);                           \
	REST_VOLATILE_GPRS(r1);                     \
	lwz	r1, GPR1(r1);                          \
	rfinsn

_GLOBAL(exc_return_crit)
	EXC_LEVEL_RESTORE_COMMON
	lwz	r3, _MSR(r1)
	andi.	r0, r3, MSR_PR
	bne	user_work
	EXC_LEVEL_RETURN(SPRN_CSRR0, SPRN_CSRR1, rfci)

_GLOBAL(exc_return_debug)
	/* the preemption count goes back from the level stack's record */
	CURRENT_THREAD_INFO(r3, r1)
	mfspr	r11, SPRN_SPRG3
	lwz	r4, TASK_STACK - TASK_THREAD(r11)
	cmplw	r3, r4
	beq	1f
	lwz	r5, TI_PREEMPT(r3)
	stw	r5, TI_PREEMPT(r4)
1:	EXC_LEVEL_RESTORE_COMMON
	lwz	r10, CSRR0_SAVE(r1)
	mtspr	SPRN_CSRR0, r10
	lwz	r10, CSRR1_SAVE(r1)
	mtspr	SPRN_CSRR1, r10
	lwz	r3, _MSR(r1)
	andi.	r0, r3, MSR_PR
	bne	user_work
	EXC_LEVEL_RETURN(SPRN_DSRR0, SPRN_DSRR1, rfdi)

_GLOBAL(exc_return_mcheck)
	EXC_LEVEL_RESTORE_COMMON
	lwz	r10, CSRR0_SAVE(r1)
	mtspr	SPRN_CSRR0, r10
	lwz	r10, CSRR1_SAVE(r1)
	mtspr	SPRN_CSRR1, r10
	lwz	r10, DSRR0_SAVE(r1)
	mtspr	SPRN_DSRR0, r10
	lwz	r10, DSRR1_SAVE(r1)
	mtspr	SPRN_DSRR1, r10
	lwz	r3, _MSR(r1)
	andi.	r0, r3, MSR_PR
	bne	user_work
	EXC_LEVEL_RETURN(SPRN_MCSRR0, SPRN_MCSRR1, rfmci)
