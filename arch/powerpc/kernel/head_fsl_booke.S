/*
 * The first code of the image: takes the MMU over from the boot loader,
 * maps the kernel at 0xc0000000 through TLB1 entry 0, sets the exception
 * vector offsets, makes the start-up task current and enters start_kernel.
 * The vectors themselves sit at their fixed offsets in this same section.
 */
#include <asm/exception-macros.h>
#include <asm/mmu.h>
#include <asm/page.h>
#include <asm/ppc_asm.h>
#include <asm/reg.h>
#include <asm/thread_info.h>
#include <generated/asm-offsets.h>

/*
 * The storage exceptions' bodies after their prologue: the address and
 * the syndrome to the handler's arguments and the frame, on to the fault
 * transfer (a data exception for a cache-locking syndrome to its own
 * handler). The TLB misses that find no translation carry a copy of their
 * own, so that they reach the transfer without a branch to the vector.
 */
#define DATA_STORAGE_BODY                                                  \
	mfspr	r4, SPRN_DEAR;                                              \
	mfspr	r5, SPRN_ESR;                                               \
	stw	r4, _DEAR(r1);                                              \
	stw	r5, _ESR(r1);                                               \
	XFER_MSR_KEEP_EE;                                                   \
	andis.	r0, r5, (ESR_DLK | ESR_ILK)@h;                              \
	addi	r3, r1, 0;                                                  \
	beq	fault_transfer;                                             \
	bl	transfer_to_handler;                                        \
	.long	trap_cache_locking;                                         \
	.long	exc_return
#define INSTRUCTION_STORAGE_BODY                                           \
	mr	r4, r12;                                                    \
	li	r5, 0;                                                      \
	stw	r4, _DEAR(r1);                                              \
	stw	r5, _ESR(r1);                                               \
	XFER_MSR_KEEP_EE;                                                   \
	addi	r3, r1, 0;                                                  \
	b	fault_transfer

	.section .head.text, "ax"
	.globl	_stext_head
_stext_head:
	/* Word 0 is later overwritten with the debugger record's address. */
	b	kernel_entry

/*
 * The exception vectors, each at its offset from the vector prefix.
 */
	.org	0x480
critical_input:
	CRITICAL_EXCEPTION(0x100, trap_unknown)

	.org	0x580
machine_check:
	MCHECK_EXCEPTION(0x200, machine_check_exception)

	.org	0x680
data_storage:
	NORMAL_EXCEPTION_PROLOG(0x300 | TRAP_PARTIAL)
	DATA_STORAGE_BODY

	.org	0x760
instruction_storage:
	NORMAL_EXCEPTION_PROLOG(0x400 | TRAP_PARTIAL)
	INSTRUCTION_STORAGE_BODY

	.org	0x820
external_input:
	NORMAL_EXCEPTION_PROLOG(0x500 | TRAP_PARTIAL)
	IRQ_XFER(external_input_transfer)

	.org	0x8e0
alignment:
	NORMAL_EXCEPTION_PROLOG(0x600)
	mfspr	r4, SPRN_DEAR
	stw	r4, _DEAR(r1)
	mfspr	r5, SPRN_ESR
	stw	r5, _ESR(r1)
	XFER_MSR_KEEP_EE
	EXC_XFER(alignment_exception, exc_return_full)

	.org	0x9a0
program:
	NORMAL_EXCEPTION_PROLOG(0x700)
	mfspr	r4, SPRN_ESR
	stw	r4, _ESR(r1)
	XFER_MSR_NO_EE
	EXC_XFER(program_check_exception, exc_return_full)

	.org	0xa60
fp_unavailable:
	EXCEPTION_FULL_EE(0x800, trap_unknown)

/*
 * System call: its own prologue. r10 and r11 wait in SPRG0/1, as in the
 * ordinary prologue, while the frame is found, so that the frame keeps the
 * caller's r0-r31, CTR and XER as they were at the sc: a tracer and a
 * signal's context see them, though the call itself preserves only r1, r2,
 * r13-r31, LR and CR (CR0 apart). The saved CR starts with CR0[SO] clear.
 * A task in user mode has its record at the top of its stack (fork and
 * exec put it there) and the thread's regs pointer names it. Leaves
 * r1 = frame, r9 = msr, r11 = nip, r12 = the thread (SPRG3), CR0 eq for
 * a call from kernel mode.
 */
	.org	0xb20
system_call:
	mtspr	SPRN_SPRG0, r10
	mtspr	SPRN_SPRG1, r11
	mfcr	r10
	mfspr	r11, SPRN_SRR1
	andi.	r11, r11, MSR_PR
	subi	r11, r1, INT_FRAME_SIZE
	beq	1f
	mfspr	r11, SPRN_SPRG3
	lwz	r11, THREAD_REGS(r11)		/* from user mode: the frame at the stack's top */
1:	rlwinm	r10, r10, 0, 4, 2		/* CR0[SO] clear: no error yet */
	stw	r10, _CCR(r11)
	stw	r1, GPR1(r11)
	stw	r1, 0(r11)
	mr	r1, r11
	mfspr	r10, SPRN_SPRG0
	mfspr	r11, SPRN_SPRG1
	stw	r0, GPR0(r1)
	stmw	r3, GPR3(r1)
	stw	r3, ORIG_GPR3(r1)
	mflr	r10
	stw	r10, _LINK(r1)
	mfctr	r10
	stw	r10, _CTR(r1)
	mfxer	r10
	stw	r10, _XER(r1)
	mfspr	r9, SPRN_SRR1
	mfspr	r11, SPRN_SRR0
	mfspr	r12, SPRN_SPRG3
	STORE_FRAME_MARKER(r10)
	li	r10, 0xc00 | TRAP_PARTIAL
	stw	r10, _TRAP(r1)
	b	syscall_entry

	.org	0xbe0
ap_unavailable:
	EXCEPTION_FULL_EE(0x2900, trap_unknown)

	.org	0xca0
decrementer:
	NORMAL_EXCEPTION_PROLOG(0x900 | TRAP_PARTIAL)
	lis	r0, TSR_DIS@h
	mtspr	SPRN_TSR, r0
	IRQ_XFER(decrementer_transfer)

	.org	0xd60
fixed_interval:
	EXCEPTION_FULL_EE(0x3100, trap_unknown)

	.org	0xe20
watchdog:
	CRITICAL_EXCEPTION(0x3200, booke_wdt_exception_handler)

/*
 * TLB misses: refilled from the page tables without touching the stack.
 * Working registers r10-r13 sit in SPRG4-7; CR lives in r13.
 */
	.org	0xf20
data_tlb_miss:
	mtspr	SPRN_SPRG4W, r10
	mtspr	SPRN_SPRG5W, r11
	mtspr	SPRN_SPRG6W, r12
	mtspr	SPRN_SPRG7W, r13
	mfcr	r13
	mfspr	r10, SPRN_DEAR
	lis	r11, KERNELBASE@h
	cmplw	r10, r11
	bge	1f
	mfspr	r11, SPRN_SPRG3
	lwz	r11, THREAD_PGDIR(r11)
	b	data_tlb_walk
1:	mfspr	r11, SPRN_MAS1
	rlwinm	r11, r11, 0, 16, 7		/* kernel entries are global: TID 0 */
	mtspr	SPRN_MAS1, r11
	lis	r11, swapper_pg_dir@ha
	addi	r11, r11, swapper_pg_dir@l
	b	data_tlb_walk

	.org	0xfc0
inst_tlb_miss:
	mtspr	SPRN_SPRG4W, r10
	mtspr	SPRN_SPRG5W, r11
	mtspr	SPRN_SPRG6W, r12
	mtspr	SPRN_SPRG7W, r13
	mfcr	r13
	mfspr	r10, SPRN_SRR0
	lis	r11, KERNELBASE@h
	cmplw	r10, r11
	bge	1f
	mfspr	r11, SPRN_SPRG3
	lwz	r11, THREAD_PGDIR(r11)
	b	inst_tlb_walk
1:	mfspr	r11, SPRN_MAS1
	rlwinm	r11, r11, 0, 16, 7
	mtspr	SPRN_MAS1, r11
	lis	r11, swapper_pg_dir@ha
	addi	r11, r11, swapper_pg_dir@l
	b	inst_tlb_walk_kernel

/*
 * SPE unavailable. From user mode, for a task without debug settings of
 * its own, the switch of the SPE registers' owner has a road of its own
 * (spe_user_switch): a frame on the task's stack top that only it reads,
 * with every lower half parked in it, and no handler call. Debug events,
 * interrupts and SPE are set for it first: debug off, SPE on. Kernel mode
 * and the debugged tasks take the ordinary prologue (spe_unavailable_full).
 */
	.org	0x1060
spe_unavailable:
	mtspr	SPRN_SPRG0, r10
	mtspr	SPRN_SPRG1, r11
	lis	r10, (MSR_KERNEL | MSR_SPE)@h
	ori	r10, r10, MSR_KERNEL@l
	mtmsr	r10
	isync
	mfcr	r10
	mfspr	r11, SPRN_SRR1
	andi.	r11, r11, MSR_PR
	beq	2f
	mfspr	r11, SPRN_SPRG3
	lwz	r11, TASK_STACK - TASK_THREAD(r11)	/* the stack's base: its thread info */
	stw	r10, THREAD_SIZE - INT_FRAME_SIZE + _CCR(r11)
	lwz	r10, TI_FLAGS(r11)
	andi.	r10, r10, _TIF_DEBUG_REGS
	bne	1f
	addi	r11, r11, THREAD_SIZE - INT_FRAME_SIZE
	stw	r1, GPR1(r11)
	stw	r1, 0(r11)
	mr	r1, r11
	stmw	r2, GPR2(r1)			/* r10 and r11 stay in SPRG0/1 */
	stw	r0, GPR0(r1)
	b	spe_user_switch
1:	lwz	r10, THREAD_SIZE - INT_FRAME_SIZE + _CCR(r11)
2:	b	spe_unavailable_full		/* r10 = CR */

	.org	0x1120
spe_fp_data:
	EXCEPTION_FULL_EE(0x2030, trap_spe_data)

	.org	0x11e0
spe_fp_round:
	EXCEPTION_FULL_EE(0x2050, trap_spe_round)

	.org	0x12a0
perf_monitor:
	EXCEPTION_FULL(0x2060, perfmon_exception)

	.org	0x1360
doorbell:
	EXCEPTION_FULL(0x2070, trap_doorbell)

	.org	0x1420
critical_doorbell:
	CRITICAL_EXCEPTION(0x2080, trap_unknown)

/*
 * Debug events. A step or branch event on the vectors' own entry code
 * (KERNELBASE up to the debug vector) is swallowed: debug interrupts are
 * turned off in the interrupted state and stepping resumes after the
 * entry. The head text starts at KERNELBASE.
 */
	.org	0x1520
debug_debug:
	mtspr	SPRN_SPRG2, r10
	mtspr	SPRN_SPRG8, r11
	mfcr	r10
	mfspr	r11, SPRN_DBSR
	andis.	r11, r11, 0x0c00			/* instruction complete, branch taken */
	beq	1f
	mfspr	r11, SPRN_DSRR0
	addis	r11, r11, (-KERNELBASE)@h	/* offset from KERNELBASE; user addresses wrap high */
	cmplwi	r11, debug_debug - _stext_head
	bge	1f				/* not in KERNELBASE .. the vector itself */
	lis	r11, 0x0c00
	mtspr	SPRN_DBSR, r11
	mfspr	r11, SPRN_DSRR1
	rlwinm	r11, r11, 0, 23, 21		/* minus MSR_DE */
	mtspr	SPRN_DSRR1, r11
	mtcr	r10
	mfspr	r10, SPRN_SPRG2
	mfspr	r11, SPRN_SPRG8
	rfdi
1:	mtcr	r10
	mfspr	r10, SPRN_SPRG2
	mfspr	r11, SPRN_SPRG8
	DEBUG_LEVEL_EXCEPTION(0x2000, trap_debug)

	.org	0x16a0
debug_crit:
	mtspr	SPRN_SPRG2, r10
	mtspr	SPRN_SPRG8, r11
	mfcr	r10
	mfspr	r11, SPRN_DBSR
	andis.	r11, r11, 0x0c00
	beq	1f
	mfspr	r11, SPRN_CSRR0
	addis	r11, r11, (-KERNELBASE)@h
	cmplwi	r11, debug_crit - _stext_head
	bge	1f
	lis	r11, 0x0c00
	mtspr	SPRN_DBSR, r11
	mfspr	r11, SPRN_CSRR1
	rlwinm	r11, r11, 0, 23, 21
	mtspr	SPRN_CSRR1, r11
	mtcr	r10
	mfspr	r10, SPRN_SPRG2
	mfspr	r11, SPRN_SPRG8
	rfci
1:	mtcr	r10
	mfspr	r10, SPRN_SPRG2
	mfspr	r11, SPRN_SPRG8
	DEBUG_CRIT_EXCEPTION(0x2000, trap_debug)

	.org	0x1800
/*
 * The walk of the TLB-miss vectors, the data one's and one for each kind
 * of instruction address: r10 = address, r11 = page directory (0: none),
 * r13 = CR. The entry's low word is read before its
 * high word, which was stored first.
 */
#define TLB_WALK(name, fail, REQUIRED)                                     \
name:                                                                      \
	cmpwi	r11, 0;                                                     \
	beq	fail;                                                          \
	rlwinm	r12, r10, 13, 19, 29;		/* directory offset */         \
	lwzx	r11, r11, r12;                                              \
	rlwinm.	r11, r11, 0, 0, 20;		/* page-table page */          \
	beq	fail;                                                          \
	rlwinm	r12, r10, 23, 20, 28;		/* entry offset */             \
	add	r11, r11, r12;                                                 \
	lwz	r12, 4(r11);			/* low word: flags */          \
	REQUIRED;                                                           \
	andc.	r10, r10, r12;			/* missing permissions */      \
	bne	fail;                                                          \
	lwz	r11, 0(r11);			/* high word */                \
	mfspr	r10, SPRN_MAS2;                                             \
	rlwimi	r10, r12, 13, 27, 31;		/* W I M G E */                \
	mtspr	SPRN_MAS2, r10;                                             \
	rlwinm	r10, r12, 20, 12, 19;		/* frame bits from the low word */ \
	rlwimi	r10, r11, 20, 0, 11;		/* and from the high word */   \
	rlwimi	r10, r12, 30, 26, 31;		/* UX SX UW SW UR SR */        \
	andi.	r12, r12, 0x1000;		/* dirty? */                   \
	bne	1f;                                                            \
	rlwinm	r10, r10, 0, 30, 27;		/* no write until dirty */     \
1:	mtspr	SPRN_MAS3, r10;                                             \
	rlwinm	r11, r11, 20, 28, 31;		/* physical bits 32-35 */      \
	mtspr	SPRN_MAS7, r11;                                             \
	tlbwe;                                                              \
	mtcr	r13;                                                        \
	mfspr	r10, SPRN_SPRG4R;                                           \
	mfspr	r11, SPRN_SPRG5R;                                           \
	mfspr	r12, SPRN_SPRG6R;                                           \
	mfspr	r13, SPRN_SPRG7R;                                           \
	rfi

/* data: PRESENT and ACCESSED, and SR for a store */
#define DATA_REQUIRED                                                      \
	mfspr	r10, SPRN_ESR;                                              \
	rlwinm	r10, r10, 11, 29, 29;                                       \
	oris	r10, r10, 0x0004;                                           \
	ori	r10, r10, 0x0001
/* instruction: PRESENT, ACCESSED and UX (user) or SX (kernel), each
 * address kind with a walk of its own */
#define INST_REQUIRED_USER                                                 \
	lis	r10, 0x0004;                                                   \
	ori	r10, r10, 0x0081
#define INST_REQUIRED_KERNEL                                               \
	lis	r10, 0x0004;                                                   \
	ori	r10, r10, 0x0041

/*
 * No translation: the storage exception, whose page-fault handling
 * decides, taken from here. Its prologue as the vector's
 * (NORMAL_EXCEPTION_PROLOG), with CR from r13 and the working registers
 * from the miss's scratch registers rather than parked again.
 */
#define TLB_MISS_FAIL_PROLOG(trapval)                                      \
	EXCEPTION_PROLOG_FRAME(r13);                                        \
	mfspr	r10, SPRN_SPRG4R;                                           \
	mfspr	r11, SPRN_SPRG5R;                                           \
	mfspr	r12, SPRN_SPRG6R;                                           \
	mfspr	r13, SPRN_SPRG7R;                                           \
	EXCEPTION_PROLOG_SAVE(trapval)

	TLB_WALK(data_tlb_walk, data_tlb_fail, DATA_REQUIRED)
data_tlb_fail:
	TLB_MISS_FAIL_PROLOG(0x300 | TRAP_PARTIAL)
	DATA_STORAGE_BODY

	TLB_WALK(inst_tlb_walk_kernel, inst_tlb_fail, INST_REQUIRED_KERNEL)
	TLB_WALK(inst_tlb_walk, inst_tlb_fail, INST_REQUIRED_USER)
inst_tlb_fail:
	TLB_MISS_FAIL_PROLOG(0x400 | TRAP_PARTIAL)
	INSTRUCTION_STORAGE_BODY

	/* Steps 2 to 7 run from one 4 KB page: keep them inside this one. */
	.balign	4096
	.globl	kernel_entry
	.type	kernel_entry, @function
kernel_entry:
	/* 1. Keep the five boot words; mask CE, EE, ME and DE. */
	mr	r31, r3
	mr	r30, r4
	mr	r29, r5
	mr	r28, r6
	mr	r27, r7
	mfmsr	r8
	LOAD_IMM(r9, 0xfffd6dff)
	and	r8, r8, r9
	mtmsr	r8
	isync

	/* 2. Find the loader's TLB1 entry that maps this code. */
	bl	1f
1:	mflr	r26				/* r26 = running address of 1b */
	mfmsr	r10
	rlwinm	r10, r10, 27, 31, 31		/* MSR[IS] -> search space */
	mfspr	r11, SPRN_PID
	slwi	r11, r11, 16
	or	r11, r11, r10
	mtspr	SPRN_MAS6, r11
	isync
	tlbsx	0, r26
	mfspr	r11, SPRN_MAS1
	andis.	r11, r11, MAS1_VALID@h
	bne	found_entry
	mfspr	r12, SPRN_MMUCFG
	rlwinm	r12, r12, 26, 27, 31		/* number of PIDs */
	cmpwi	r12, 3
	blt	found_entry			/* none found: nothing to do but go on */
	mfspr	r11, SPRN_PID1
	slwi	r11, r11, 16
	or	r11, r11, r10
	mtspr	SPRN_MAS6, r11
	isync
	tlbsx	0, r26
	mfspr	r11, SPRN_MAS1
	andis.	r11, r11, MAS1_VALID@h
	bne	found_entry
	mfspr	r11, SPRN_PID2
	slwi	r11, r11, 16
	or	r11, r11, r10
	mtspr	SPRN_MAS6, r11
	isync
	tlbsx	0, r26
found_entry:
	mfspr	r7, SPRN_MAS0
	rlwinm	r25, r7, 16, 20, 31		/* r25 = loader's TLB1 index */
	mfspr	r7, SPRN_MAS1
	oris	r7, r7, MAS1_IPROT@h
	mtspr	SPRN_MAS1, r7
	tlbwe
	isync

	/* 3. Invalidate every other TLB1 entry, then TLB0 and the unprotected TLB1. */
	mfspr	r24, SPRN_TLB1CFG
	andi.	r24, r24, TLBnCFG_N_ENTRY
	li	r6, 0
2:	cmpw	r6, r25
	beq	3f
	lis	r7, MAS0_TLBSEL_1@h
	rlwimi	r7, r6, 16, 4, 15
	mtspr	SPRN_MAS0, r7
	tlbre
	mfspr	r7, SPRN_MAS1
	rlwinm	r7, r7, 0, 2, 31		/* clear VALID and IPROT */
	mtspr	SPRN_MAS1, r7
	li	r7, 0
	mtspr	SPRN_MAS7, r7
	tlbwe
	isync
3:	addi	r6, r6, 1
	cmpw	r6, r24
	blt	2b
	li	r7, MMUCSR0_TLB0FI | MMUCSR0_TLB1FI
	mtspr	SPRN_MMUCSR0, r7
4:	mfspr	r7, SPRN_MMUCSR0
	andi.	r7, r7, MMUCSR0_TLB0FI | MMUCSR0_TLB1FI
	bne	4b
	msync
	isync

	/* 4. The temporary entry: index (loader AND 1) + 1, one 4 KB page. */
	andi.	r23, r25, 1
	addi	r23, r23, 1
	lis	r7, MAS0_TLBSEL_1@h
	rlwimi	r7, r25, 16, 4, 15
	mtspr	SPRN_MAS0, r7
	tlbre
	mfspr	r8, SPRN_MAS1
	rlwinm	r8, r8, 24, 28, 31		/* loader page size code */
	slwi	r8, r8, 1
	addi	r8, r8, 10
	li	r9, 1
	slw	r9, r9, r8			/* size = 4^code KB */
	addi	r9, r9, -1			/* offset mask within the entry */
	mfspr	r10, SPRN_MAS2
	mfspr	r11, SPRN_MAS3
	and	r12, r26, r9			/* offset of this code in the entry */
	rlwinm	r13, r11, 0, 0, 19		/* entry's real page */
	andc	r13, r13, r9
	or	r13, r13, r12
	rlwinm	r13, r13, 0, 0, 19		/* physical 4 KB page of this code */
	rlwinm	r14, r26, 0, 0, 19		/* effective 4 KB page of this code */

	/* 5. Write it in the address space not in use and continue there. */
	mfmsr	r15
	rlwinm	r15, r15, 27, 31, 31
	xori	r15, r15, 1			/* r15 = the other space */
	lis	r7, MAS0_TLBSEL_1@h
	rlwimi	r7, r23, 16, 4, 15
	mtspr	SPRN_MAS0, r7
	LOAD_IMM(r7, MAS1_VALID | MAS1_IPROT | MAS1_TSIZE(BOOK3E_PAGESZ_4K))
	slwi	r8, r15, 12
	or	r7, r7, r8
	mtspr	SPRN_MAS1, r7
	rlwinm	r8, r10, 0, 20, 31
	or	r8, r8, r14
	mtspr	SPRN_MAS2, r8
	rlwinm	r8, r11, 0, 20, 31
	or	r8, r8, r13
	mtspr	SPRN_MAS3, r8
	li	r8, 0
	mtspr	SPRN_MAS7, r8
	tlbwe
	isync
	slwi	r8, r15, 5			/* MSR[IS] of the other space only */
	bl	5f
5:	mflr	r9
	rlwinm	r9, r9, 0, 20, 31
	or	r9, r9, r14
	addi	r9, r9, 6f - 5b
	mtspr	SPRN_SRR0, r9
	mtspr	SPRN_SRR1, r8
	rfi

	/* 6. Now in the temporary space: drop the loader's entry. */
6:	li	r7, 0
	mtspr	SPRN_PID, r7
	mtspr	SPRN_MAS6, r7
	mfspr	r12, SPRN_MMUCFG
	rlwinm	r12, r12, 26, 27, 31
	cmpwi	r12, 3
	blt	7f
	mtspr	SPRN_PID1, r7
	mtspr	SPRN_PID2, r7
7:	isync
	lis	r7, MAS0_TLBSEL_1@h
	rlwimi	r7, r25, 16, 4, 15
	mtspr	SPRN_MAS0, r7
	tlbre
	mfspr	r7, SPRN_MAS1
	rlwinm	r7, r7, 0, 2, 0			/* clear IPROT */
	mtspr	SPRN_MAS1, r7
	li	r7, 0
	mtspr	SPRN_MAS7, r7
	tlbwe
	isync
	li	r7, MMUCSR0_TLB1FI
	mtspr	SPRN_MMUCSR0, r7
8:	mfspr	r7, SPRN_MMUCSR0
	andi.	r7, r7, MMUCSR0_TLB1FI
	bne	8b
	msync
	isync

	/* 7. TLB1 entry 0: 1 GB at 0xc0000000 over the image's physical start. */
	lis	r7, MAS0_TLBSEL_1@h
	mtspr	SPRN_MAS0, r7
	LOAD_IMM(r7, MAS1_VALID | MAS1_IPROT | MAS1_TSIZE(BOOK3E_PAGESZ_1GB))
	mtspr	SPRN_MAS1, r7
	lis	r7, KERNELBASE@h
	mtspr	SPRN_MAS2, r7
	bl	9f
9:	mflr	r9
	rlwinm	r9, r9, 0, 20, 31
	or	r9, r9, r13			/* physical address of 9b */
	LOAD_ADDR(r10, 9b)
	subis	r10, r10, KERNELBASE@h		/* image offset of 9b */
	sub	r22, r9, r10			/* physical start of the image */
	mr	r8, r22
	ori	r7, r8, MAS3_SX | MAS3_SW | MAS3_SR
	mtspr	SPRN_MAS3, r7
	li	r7, 0
	mtspr	SPRN_MAS7, r7
	tlbwe
	isync
	LOAD_ADDR(r9, 10f)
	add	r9, r9, r22			/* link address plus the physical start */
	LOAD_IMM(r8, MSR_KERNEL)
	mtspr	SPRN_SRR0, r9
	mtspr	SPRN_SRR1, r8
	rfi

	/* 8. At 0xc0000000: drop the temporary entry. */
10:
	.if	(10b - kernel_entry) > 4096
	.error	"the MMU hand-over code crosses its page"
	.endif
	lis	r7, MAS0_TLBSEL_1@h
	rlwimi	r7, r23, 16, 4, 15
	mtspr	SPRN_MAS0, r7
	tlbre
	mfspr	r7, SPRN_MAS1
	rlwinm	r7, r7, 0, 2, 0
	mtspr	SPRN_MAS1, r7
	li	r7, 0
	mtspr	SPRN_MAS7, r7
	tlbwe
	isync
	li	r7, MMUCSR0_TLB1FI
	mtspr	SPRN_MMUCSR0, r7
11:	mfspr	r7, SPRN_MMUCSR0
	andi.	r7, r7, MMUCSR0_TLB1FI
	bne	11b
	msync
	isync

	/* 9. Vector offsets and prefix. */
#define SET_IVOR(n, off)	\
	li	r7, off;	\
	mtspr	SPRN_IVOR##n, r7; \
	isync
	SET_IVOR(0, 0x480)
	SET_IVOR(1, 0x580)
	SET_IVOR(2, 0x680)
	SET_IVOR(3, 0x760)
	SET_IVOR(4, 0x820)
	SET_IVOR(5, 0x8e0)
	SET_IVOR(6, 0x9a0)
	SET_IVOR(7, 0xa60)
	SET_IVOR(8, 0xb20)
	SET_IVOR(9, 0xbe0)
	SET_IVOR(10, 0xca0)
	SET_IVOR(11, 0xd60)
	SET_IVOR(12, 0xe20)
	SET_IVOR(13, 0xf20)
	SET_IVOR(14, 0xfc0)
	SET_IVOR(15, 0x16a0)
	lis	r7, KERNELBASE@h
	mtspr	SPRN_IVPR, r7
	isync

	/* 10. Miss defaults, debug state. */
	li	r7, 0x100
	mtspr	SPRN_MAS4, r7
	lis	r7, 0x4000
	mtspr	SPRN_DBCR0, r7
	li	r7, -1
	mtspr	SPRN_DBSR, r7
	isync

	/* 11. The start-up task: r2 = task, SPRG3 = its processor state, a stack. */
	LOAD_ADDR(r2, init_task)
	addi	r7, r2, TASK_THREAD
	mtspr	SPRN_SPRG3, r7
	LOAD_ADDR(r1, init_stack_area)
	li	r7, 0
	stw	r7, TI_CPU(r1)
	addi	r1, r1, THREAD_SIZE - 16
	stw	r7, 0(r1)

	/* 12, 13. Early set-up, then the TLB1 size. */
	bl	boot_early_setup
	mfspr	r7, SPRN_TLB1CFG
	andi.	r7, r7, TLBnCFG_N_ENTRY
	lis	r8, tlb1_entry_count@ha
	stw	r7, tlb1_entry_count@l(r8)

	/* 14, 15. Device tree and machine, then the MMU. */
	mr	r3, r31
	mr	r4, r30
	mr	r5, r29
	mr	r6, r28
	mr	r7, r27
	bl	boot_machine_setup
	bl	mmu_bringup

	/* 16. Publish the debugger record at word 0 of the image. */
	LOAD_ADDR(r7, debugger_pgdir_record)
	LOAD_ADDR(r8, swapper_pg_dir)
	stw	r8, 0(r7)
	lis	r8, KERNELBASE@h
	stw	r7, 0(r8)
	dcbst	0, r8
	sync
	icbi	0, r8
	isync

	/* 17. Enter the kernel proper. */
	LOAD_ADDR(r7, start_kernel)
	LOAD_IMM(r8, MSR_KERNEL)
	mtspr	SPRN_SRR0, r7
	mtspr	SPRN_SRR1, r8
	rfi

/* Writes the first four words of cam_regs[index] into TLB1. */
_GLOBAL(tlb1_entry_load)
	mulli	r4, r3, 20
	LOAD_ADDR(r5, cam_regs)
	add	r4, r4, r5
	lwz	r5, 0(r4)
	mtspr	SPRN_MAS0, r5
	lwz	r5, 4(r4)
	mtspr	SPRN_MAS1, r5
	lwz	r5, 8(r4)
	mtspr	SPRN_MAS2, r5
	lwz	r5, 12(r4)
	mtspr	SPRN_MAS3, r5
	li	r5, 0
	mtspr	SPRN_MAS7, r5
	isync
	tlbwe
	isync
	blr

_GLOBAL(mmu_pid_set)
	mtspr	SPRN_PID, r3
	isync
	blr

	.data
	.align	2
	.globl	debugger_pgdir_record
debugger_pgdir_record:
	.long	0, 0
	.globl	tlb1_entry_count
tlb1_entry_count:
	.long	0
