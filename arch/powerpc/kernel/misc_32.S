/*
 * Small processor routines of the task code: kernel threads and exec from
 * kernel mode through the system-call instruction, the register-context
 * save and restore of the crash code, and the cache and page routines
 * (32-byte lines).
 */
#include <asm/cache.h>
#include <asm/cputable.h>
#include <asm/feature-fixups.h>
#include <asm/page.h>
#include <asm/ppc_asm.h>
#include <asm/reg.h>
#include <xumel/export.h>

#define NR_exit 1
#define NR_execve 11
#define NR_clone 120
#define CLONE_VM 0x00000100
#define CLONE_UNTRACED 0x00800000

/*
 * int kernel_thread(int (*fn)(void *), void *arg, unsigned long flags)
 *
 * fn and arg ride in r30/r31, which the child finds in its copy of the
 * parent's (full) frame.
 */
_GLOBAL(kernel_thread)
	stwu	r1, -16(r1)
	stw	r30, 8(r1)
	stw	r31, 12(r1)
	mr	r30, r3
	mr	r31, r4
	ori	r3, r5, CLONE_VM
	oris	r3, r3, CLONE_UNTRACED@h
	li	r4, 0				/* the new stack: none */
	li	r0, NR_clone
	sc
	bso-	2f
	cmpwi	r3, 0
	bne	1f				/* the parent: the child's id */
	/* the child, on its own stack */
	li	r0, 0
	stwu	r0, -16(r1)
	mtlr	r30
	mr	r3, r31
	blrl
	li	r0, NR_exit
	li	r3, 0
	sc
	twi	31, 0, 0			/* exit came back: a bug */
2:	neg	r3, r3
1:	lwz	r30, 8(r1)
	lwz	r31, 12(r1)
	addi	r1, r1, 16
	blr
	.size	kernel_thread, . - kernel_thread
EXPORT_KSYM(kernel_thread)

/* int kernel_exec_syscall(path, argv, envp): returns only on failure. */
_GLOBAL(kernel_exec_syscall)
	li	r0, NR_execve
	sc
	bnslr
	neg	r3, r3
	blr
	.size	kernel_exec_syscall, . - kernel_exec_syscall

/*
 * int ctx_setjmp(ctx_jmp_buf buf): return address, stack pointer, gpr 2,
 * CR and gpr 13-31; 0 now, the ctx_longjmp value later.
 */
_GLOBAL(ctx_setjmp)
	mflr	r0
	stw	r0, 0(r3)
	stw	r1, 4(r3)
	stw	r2, 8(r3)
	mfcr	r0
	stw	r0, 12(r3)
	stmw	r13, 16(r3)
	li	r3, 0
	blr
	.size	ctx_setjmp, . - ctx_setjmp

/* void ctx_longjmp(ctx_jmp_buf buf, int val): CR fields 2-4 only. */
_GLOBAL(ctx_longjmp)
	lmw	r13, 16(r3)
	lwz	r0, 12(r3)
	mtcrf	0x38, r0
	lwz	r0, 0(r3)
	lwz	r1, 4(r3)
	lwz	r2, 8(r3)
	mtlr	r0
	mr.	r3, r4
	bnelr
	li	r3, 1
	blr
	.size	ctx_longjmp, . - ctx_longjmp

/* Flash-invalidates the L1 instruction cache (the data cache on unified cores). */
_GLOBAL(flush_instruction_cache)
BEGIN_FTR_SECTION
	mfspr	r3, SPRN_L1CSR0
	ori	r3, r3, L1CSR0_CLFC | L1CSR0_CFI
	msync
	isync
	mtspr	SPRN_L1CSR0, r3
FTR_SECTION_ELSE
	mfspr	r3, SPRN_L1CSR1
	ori	r3, r3, L1CSR1_ICLFR | L1CSR1_ICFI
	mtspr	SPRN_L1CSR1, r3
ALT_FTR_SECTION_END(CPU_FTR_UNIFIED_ID_CACHE, CPU_FTR_UNIFIED_ID_CACHE)
	isync
	blr
	.size	flush_instruction_cache, . - flush_instruction_cache
EXPORT_KSYM(flush_instruction_cache)

/* r3 = start rounded down to a line, ctr = lines up to stop; none: return. */
#define LINE_RANGE                              \
	rlwinm	r3, r3, 0, 0, 31 - L1_CACHE_SHIFT; \
	subf	r4, r3, r4;                         \
	addi	r4, r4, L1_CACHE_BYTES - 1;         \
	srwi.	r4, r4, L1_CACHE_SHIFT;             \
	beqlr;                                      \
	mtctr	r4

/* void flush_dcache_range(start, stop): write back and invalidate. */
_GLOBAL(flush_dcache_range)
	LINE_RANGE
1:	dcbf	0, r3
	addi	r3, r3, L1_CACHE_BYTES
	bdnz	1b
	sync
	blr
	.size	flush_dcache_range, . - flush_dcache_range
EXPORT_KSYM(flush_dcache_range)

/* void invalidate_dcache_range(start, stop): invalidate, no write-back. */
_GLOBAL(invalidate_dcache_range)
	LINE_RANGE
1:	dcbi	0, r3
	addi	r3, r3, L1_CACHE_BYTES
	bdnz	1b
	sync
	blr
	.size	invalidate_dcache_range, . - invalidate_dcache_range
EXPORT_KSYM(invalidate_dcache_range)

/*
 * void clear_pages(void *page, int order): eight lines zeroed a round,
 * each from its own index register, so a line costs little more than its
 * dcbz.
 */
_GLOBAL(clear_pages)
	li	r0, PAGE_SIZE / (8 * L1_CACHE_BYTES)
	slw	r0, r0, r4
	mtctr	r0
	li	r5, L1_CACHE_BYTES
	li	r6, 2 * L1_CACHE_BYTES
	li	r7, 3 * L1_CACHE_BYTES
	li	r8, 4 * L1_CACHE_BYTES
	li	r9, 5 * L1_CACHE_BYTES
	li	r10, 6 * L1_CACHE_BYTES
	li	r11, 7 * L1_CACHE_BYTES
1:	dcbz	0, r3
	dcbz	r5, r3
	dcbz	r6, r3
	dcbz	r7, r3
	dcbz	r8, r3
	dcbz	r9, r3
	dcbz	r10, r3
	dcbz	r11, r3
	addi	r3, r3, 8 * L1_CACHE_BYTES
	bdnz	1b
	blr
	.size	clear_pages, . - clear_pages
EXPORT_KSYM(clear_pages)

/*
 * void copy_page(void *to, const void *from): the source is prefetched
 * four lines ahead; each destination line is established by zeroing it,
 * so it is never read from memory.
 */
#define COPY_16(off)                            \
	lwz	r6, off(r4);                           \
	lwz	r7, off + 4(r4);                       \
	lwz	r8, off + 8(r4);                       \
	lwz	r9, off + 12(r4);                      \
	stw	r6, off(r3);                           \
	stw	r7, off + 4(r3);                       \
	stw	r8, off + 8(r3);                       \
	stw	r9, off + 12(r3)

_GLOBAL(copy_page)
	li	r10, L1_CACHE_BYTES * 4
	dcbt	0, r4
	li	r11, L1_CACHE_BYTES
	dcbt	r11, r4
	li	r11, L1_CACHE_BYTES * 2
	dcbt	r11, r4
	li	r11, L1_CACHE_BYTES * 3
	dcbt	r11, r4
	li	r0, PAGE_SIZE / L1_CACHE_BYTES
	mtctr	r0
1:	dcbt	r10, r4
	dcbz	0, r3
	COPY_16(0)
	COPY_16(16)
	addi	r3, r3, L1_CACHE_BYTES
	addi	r4, r4, L1_CACHE_BYTES
	bdnz	1b
	blr
	.size	copy_page, . - copy_page
EXPORT_KSYM(copy_page)
