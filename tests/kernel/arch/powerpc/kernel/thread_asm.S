/*
 * Test helpers for the thread tests: switching with known non-volatile
 * registers, the entry of hand-made kernel threads, the way into user mode,
 * the SPE register patterns and a small user program.
 */
#include <asm/ppc_asm.h>
#include <asm/reg.h>

#define FRAME_GPR13 68		/* gpr[13] of an exception frame */
#define FRAME_TRAP 176		/* its trap word */
#define FRAME 112
#define SAVE_AT 20		/* r13-r31: 76 bytes */
#define CR_AT 16
#define SEED_AT 8
#define VAL_AT 12
#define BUF_AT 96
#define GOT_AT 100
#define CR_PATTERN 0x00123000	/* CR fields 2-4 = 1, 2, 3 */

/* r14-r31 := r5 + n */
#define LOAD_SEEDED(n) addi r##n, r5, n
/* Sets bit n of r3 when rn differs from r5 + n (r6, r7, cr1 scratch). */
#define CHECK_SEEDED(n)                 \
	addi	r6, r5, n;                  \
	cmpw	cr1, r##n, r6;              \
	beq	cr1, 9f;                       \
	li	r7, 1;                         \
	slwi	r7, r7, n;                  \
	or	r3, r3, r7;                    \
9:

#define FOR_NV(m) m(14) m(15) m(16) m(17) m(18) m(19) m(20) m(21) m(22) \
	m(23) m(24) m(25) m(26) m(27) m(28) m(29) m(30) m(31)
#define SEMI_LOAD(n) LOAD_SEEDED(n);
#define SEMI_CHECK(n) CHECK_SEEDED(n);

#define PROLOGUE                        \
	stwu	r1, -FRAME(r1);             \
	mflr	r0;                         \
	stw	r0, FRAME + 4(r1);             \
	stmw	r13, SAVE_AT(r1);           \
	mfcr	r0;                         \
	stw	r0, CR_AT(r1)

#define EPILOGUE                        \
	lmw	r13, SAVE_AT(r1);              \
	lwz	r0, CR_AT(r1);                 \
	mtcrf	0x38, r0;                   \
	lwz	r0, FRAME + 4(r1);             \
	mtlr	r0;                         \
	addi	r1, r1, FRAME;              \
	blr

/* Bit 0 of r3: CR fields 2-4 are not the pattern. */
#define CHECK_CR                        \
	mfcr	r6;                         \
	rlwinm	r6, r6, 0, 8, 19;           \
	lis	r7, CR_PATTERN@h;              \
	ori	r7, r7, CR_PATTERN@l;          \
	cmpw	cr1, r6, r7;                \
	beq	cr1, 9f;                       \
	ori	r3, r3, 1;                     \
9:

#define SET_CR_PATTERN                  \
	lis	r0, CR_PATTERN@h;              \
	ori	r0, r0, CR_PATTERN@l;          \
	mtcrf	0x38, r0

/*
 * unsigned long thread_test_switch_nv(task_struct *prev, task_struct *next,
 *                                     unsigned long seed)
 * Switches with r13-r31 = seed + n and CR fields 2-4 set; returns the
 * registers that differ once prev runs again (bit n for rn, bit 0 for CR).
 * r13, which compiled code never uses, holds a user's through a system
 * call: it is the task's own across a switch, as r14-r31 are.
 */
_GLOBAL(thread_test_switch_nv)
	PROLOGUE
	stw	r5, SEED_AT(r1)
	LOAD_SEEDED(13)
	FOR_NV(SEMI_LOAD)
	SET_CR_PATTERN
	bl	thread_switch_to
	.globl	thread_test_switch_nv_ret
thread_test_switch_nv_ret:
	lwz	r5, SEED_AT(r1)
	li	r3, 0
	CHECK_CR
	CHECK_SEEDED(13)
	FOR_NV(SEMI_CHECK)
	EPILOGUE

/*
 * unsigned long thread_test_setjmp_nv(ctx_jmp_buf buf, unsigned long seed,
 *                                     int val, int *got)
 * ctx_setjmp with r14-r31 = seed + n and the CR pattern, then scrambles
 * them and calls ctx_longjmp(buf, val); returns the registers that differ
 * after the jump (bits as above) and stores the value ctx_setjmp returned.
 */
_GLOBAL(thread_test_setjmp_nv)
	PROLOGUE
	stw	r3, BUF_AT(r1)
	stw	r5, VAL_AT(r1)
	stw	r6, GOT_AT(r1)
	mr	r5, r4
	stw	r5, SEED_AT(r1)
	FOR_NV(SEMI_LOAD)
	SET_CR_PATTERN
	bl	ctx_setjmp
	cmpwi	r3, 0
	bne	1f
	li	r14, -1
	mr	r15, r14; mr r16, r14; mr r17, r14; mr r18, r14; mr r19, r14
	mr	r20, r14; mr r21, r14; mr r22, r14; mr r23, r14; mr r24, r14
	mr	r25, r14; mr r26, r14; mr r27, r14; mr r28, r14; mr r29, r14
	mr	r30, r14; mr r31, r14
	li	r0, 0
	mtcrf	0x38, r0
	lwz	r3, BUF_AT(r1)
	lwz	r4, VAL_AT(r1)
	bl	ctx_longjmp
1:	lwz	r6, GOT_AT(r1)
	stw	r3, 0(r6)
	lwz	r5, SEED_AT(r1)
	li	r3, 0
	CHECK_CR
	FOR_NV(SEMI_CHECK)
	EPILOGUE

/*
 * First code of a hand-made kernel thread, planted as its record's LR
 * save word, the first switch's return: like fork_child_return without the scheduler's tail (these
 * tasks are not the scheduler's), then the system-call exit into the
 * frame, which resumes at thread_test_kthread_entry.
 */
_GLOBAL(thread_test_child_return)
	lmw	r13, FRAME_GPR13(r1)
	li	r3, 0
	b	ret_from_syscall

/* r30 = function, r31 = argument (from the child's frame), r1 = stack top. */
_GLOBAL(thread_test_kthread_entry)
	li	r0, 0
	stwu	r0, -16(r1)
	mtctr	r30
	mr	r3, r31
	bctrl
	twi	31, 0, 0

/* void thread_test_enter_user(exception_frame *frame): never returns. */
_GLOBAL(thread_test_enter_user)
	mr	r1, r3
	b	exc_return_full

/* System call 325 from kernel mode at a known place. */
_GLOBAL(thread_test_sc_325)
	li	r0, 325
	.globl	thread_test_sc_site
thread_test_sc_site:
	sc
	blr

/* Puts upper half n := words[n], keeping the lower halves (r5 scratch). */
#define SET_UPPER(n) evlwwsplat r5, 4 * n(r4); evmergelo r##n, r5, r##n;
/* words[n] := upper half n */
#define GET_UPPER(n) evstwwe r##n, 4 * n(r4);

/* void thread_test_spe_set(const u32 words[32], const u64 *acc): r14-r31 and ACC. */
_GLOBAL(thread_test_spe_set)
	evldd	r5, 0(r4)
	evmra	r5, r5
	mr	r4, r3
	FOR_NV(SET_UPPER)
	blr

/* void thread_test_spe_get(u32 words[32], u64 *acc) */
_GLOBAL(thread_test_spe_get)
	mr	r6, r4
	mr	r4, r3
	FOR_NV(GET_UPPER)
	evxor	r5, r5, r5
	evmwumiaa r5, r5, r5
	evstdd	r5, 0(r6)
	blr

/* An SPE instruction at a known place (SPE off: the unavailable trap). */
_GLOBAL(thread_test_spe_insn)
	.globl	thread_test_spe_site
thread_test_spe_site:
	evmergelo r3, r3, r3
	blr

/*
 * The user program, copied to a user page. r3 = data area: 18 doublewords
 * for r14-r31, the accumulator and the SPE status word at 152; each round
 * stores the same at data + 256 and asks the test for the next round with
 * system call 325.
 */
#define EVLOAD(n) evldd r##n, 8 * (n - 14)(r13);
#define EVSTORE(n) evstdd r##n, 8 * (n - 14)(r12);
	.text
	.balign	4
	.globl	thread_test_user_prog, thread_test_user_prog_end
thread_test_user_prog:
	mr	r13, r3
	FOR_NV(EVLOAD)
	evldd	r5, 144(r13)
	evmra	r5, r5
	lwz	r5, 152(r13)
	mtspr	SPRN_SPEFSCR, r5
1:	li	r0, 325
	sc
	addi	r12, r13, 256
	lis	r6, 0x1234			/* CR and r6 across the trap of the stores */
	ori	r6, r6, 0x5678
	mtcr	r6
	FOR_NV(EVSTORE)
	mfcr	r7
	stw	r7, 160(r12)
	stw	r6, 164(r12)
	stw	r1, 168(r12)
	evxor	r5, r5, r5
	evmwumiaa r5, r5, r5
	evstdd	r5, 144(r12)
	mfspr	r5, SPRN_SPEFSCR
	stw	r5, 152(r12)
	b	1b
thread_test_user_prog_end:

/*
 * Stands in the SPE-unavailable vector's handler slot during the tests:
 * counts the traps, then the real handler. r4/r5 are saved in the frame.
 */
_GLOBAL(thread_test_spe_counting)
	lis	r4, thread_test_spe_traps@ha
	lwz	r5, thread_test_spe_traps@l(r4)
	addi	r5, r5, 1
	stw	r5, thread_test_spe_traps@l(r4)
	b	spe_lazy_load

/* The same count on the vector's user-mode road, where r3-r5 are free. */
_GLOBAL(thread_test_spe_user_counting)
	lis	r4, thread_test_spe_traps@ha
	lwz	r5, thread_test_spe_traps@l(r4)
	addi	r5, r5, 1
	stw	r5, thread_test_spe_traps@l(r4)
	b	spe_user_switch

	.data
	.balign	4
	.globl	thread_test_spe_traps
thread_test_spe_traps:
	.long	0

/*
 * A clone entry for kernel_thread's system call: like the register-saving
 * entries, it completes the frame (gpr 13-31, trap bit 0x1 cleared) before
 * the test's fork core, thread_test_clone_core(..., frame), runs.
 */
	.text
_GLOBAL(thread_test_clone_entry)
	stmw	r13, FRAME_GPR13(r9)
	lwz	r0, FRAME_TRAP(r9)
	rlwinm	r0, r0, 0, 0, 30
	stw	r0, FRAME_TRAP(r9)
	b	thread_test_clone_core
