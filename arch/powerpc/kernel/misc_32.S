/*
 * Small processor routines of the task code: kernel threads and exec from
 * kernel mode through the system-call instruction, the register-context
 * save and restore of the crash code, and the cache and page routines
 * (32-byte lines).
 */
#include <asm/cache.h>
#include <asm/cputable.h>
#include <asm/feature-fixups.h>
#include <asm/mmu.h>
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
 * void clear_pages(void *page, int order): sixteen lines zeroed a round
 * from two bases eight lines apart, each line from its own index register,
 * so a line costs little more than its dcbz. One page, the common case,
 * runs its eight rounds unrolled.
 */
#define CLEAR_16                                \
	dcbz	0, r3;                                 \
	dcbz	r5, r3;                                \
	dcbz	r6, r3;                                \
	dcbz	r7, r3;                                \
	dcbz	r8, r3;                                \
	dcbz	r9, r3;                                \
	dcbz	r10, r3;                               \
	dcbz	r11, r3;                               \
	dcbz	0, r12;                                \
	dcbz	r5, r12;                               \
	dcbz	r6, r12;                               \
	dcbz	r7, r12;                               \
	dcbz	r8, r12;                               \
	dcbz	r9, r12;                               \
	dcbz	r10, r12;                              \
	dcbz	r11, r12
#define CLEAR_16_NEXT                           \
	CLEAR_16;                                   \
	addi	r3, r3, 16 * L1_CACHE_BYTES;           \
	addi	r12, r12, 16 * L1_CACHE_BYTES

/* Line offsets 1-7 in r5-r11, and r12 the second base, eight lines on. */
#define LINE_OFFSETS                            \
	li	r5, L1_CACHE_BYTES;                    \
	li	r6, 2 * L1_CACHE_BYTES;                \
	li	r7, 3 * L1_CACHE_BYTES;                \
	li	r8, 4 * L1_CACHE_BYTES;                \
	li	r9, 5 * L1_CACHE_BYTES;                \
	li	r10, 6 * L1_CACHE_BYTES;               \
	li	r11, 7 * L1_CACHE_BYTES;               \
	addi	r12, r3, 8 * L1_CACHE_BYTES

_GLOBAL(clear_pages)
	LINE_OFFSETS
	cmpwi	r4, 0
	bne	1f
#if PAGE_SIZE != 128 * L1_CACHE_BYTES
#error "one page is eight rounds of sixteen lines"
#endif
	CLEAR_16_NEXT; CLEAR_16_NEXT; CLEAR_16_NEXT; CLEAR_16_NEXT
	CLEAR_16_NEXT; CLEAR_16_NEXT; CLEAR_16_NEXT; CLEAR_16
	blr
1:	li	r0, PAGE_SIZE / (16 * L1_CACHE_BYTES)
	slw	r0, r0, r4
	mtctr	r0
2:	CLEAR_16_NEXT
	bdnz	2b
	blr
	.size	clear_pages, . - clear_pages
EXPORT_KSYM(clear_pages)

/*
 * void copy_page(void *to, const void *from): eight rounds of 512 bytes,
 * unrolled, each line established by zeroing it (so it is never read from
 * memory) and moved with its neighbour by one load-multiple and one
 * store-multiple of r16-r31 (saved around the copy); the line offsets sit
 * in r5-r11, from two bases eight lines apart, as clear_pages has them.
 * Only the zeroing's two bases step from round to round: the moves reach
 * the whole page by their displacements from the source, and from the
 * destination's base as it has stepped. The source is not prefetched: a
 * touch per line would add a quarter to the copy's instructions.
 */
#if L1_CACHE_BYTES != 32
#error "a load-multiple of sixteen words is two lines"
#endif
#define COPY_2(o, a, b, base, done)             \
	dcbz	a, base;                               \
	dcbz	b, base;                               \
	lmw	r16, (done) + (o)(r4);                  \
	stmw	r16, (o)(r3)
/* Round n of the eight: done is the bytes before it, r3 at to + done. */
#define COPY_512(done)                          \
	COPY_2(0, 0, r5, r3, done);                 \
	COPY_2(64, r6, r7, r3, done);               \
	COPY_2(128, r8, r9, r3, done);              \
	COPY_2(192, r10, r11, r3, done);            \
	COPY_2(256, 0, r5, r12, done);              \
	COPY_2(320, r6, r7, r12, done);             \
	COPY_2(384, r8, r9, r12, done);             \
	COPY_2(448, r10, r11, r12, done)
#define COPY_512_NEXT(done)                     \
	COPY_512(done);                             \
	addi	r3, r3, 16 * L1_CACHE_BYTES;           \
	addi	r12, r12, 16 * L1_CACHE_BYTES
#if PAGE_SIZE != 8 * 16 * L1_CACHE_BYTES
#error "one page is eight rounds of sixteen lines"
#endif
_GLOBAL(copy_page)
	stwu	r1, -80(r1)
	stmw	r16, 16(r1)
	LINE_OFFSETS
	COPY_512_NEXT(0); COPY_512_NEXT(512); COPY_512_NEXT(1024); COPY_512_NEXT(1536)
	COPY_512_NEXT(2048); COPY_512_NEXT(2560); COPY_512_NEXT(3072); COPY_512(3584)
	lmw	r16, 16(r1)
	addi	r1, r1, 80
	blr
	.size	copy_page, . - copy_page
EXPORT_KSYM(copy_page)

/*
 * void copy_page_head(void *to, const void *from, unsigned long keep): the
 * first keep bytes of from (keep below a page) copied to the page at to,
 * the rest of it zeroed. The lines from the first 512-byte round that keep
 * ends in are zeroed as clear_pages zeroes them, entered at that round,
 * the rounds below it being all head; the head's whole 64-byte blocks are
 * then moved by load-multiple and store-multiple pairs of r16-r31 (saved
 * around them) at their displacements from the two ends, entered in a
 * ladder at the highest one wanted; the words left by one pair of
 * r(32 - n)-r31 from a table of the fifteen, and the bytes one by one.
 */
#define CLEAR_ROUND_BYTES (18 * 4)
	.macro	HEAD_PAIRS from, to
	.set	.Lhead_off, \from
	.rept	(\from - \to) / 64 + 1
	lmw	r16, .Lhead_off(r4)
	stmw	r16, .Lhead_off(r6)
	.set	.Lhead_off, .Lhead_off - 64
	.endr
	.endm
_GLOBAL(copy_page_head)
	stwu	r1, -80(r1)
	stmw	r16, 16(r1)
	mr	r0, r5
	rlwinm	r6, r5, 0, 20, 22		/* the round keep ends in, at 512 bytes */
	srwi	r7, r5, 9
	add	r3, r3, r6
	mulli	r7, r7, CLEAR_ROUND_BYTES
	lis	r8, .Lhead_clear@ha
	addi	r8, r8, .Lhead_clear@l
	add	r8, r8, r7
	mtctr	r8
	LINE_OFFSETS
	bctr
.Lhead_clear:
	CLEAR_16_NEXT; CLEAR_16_NEXT; CLEAR_16_NEXT; CLEAR_16_NEXT
	CLEAR_16_NEXT; CLEAR_16_NEXT; CLEAR_16_NEXT; CLEAR_16_NEXT
	addi	r6, r3, -PAGE_SIZE		/* to */
	srwi	r7, r0, 6			/* the whole blocks */
	lis	r8, .Lhead_words@ha
	slwi	r7, r7, 3
	addi	r8, r8, .Lhead_words@l
	subf	r8, r7, r8
	mtctr	r8
	bctr
	HEAD_PAIRS PAGE_SIZE - 128, 0
.Lhead_words:
	rlwinm	r7, r0, 0, 0, 25		/* the words from here */
	rlwinm.	r8, r0, 2, 24, 27		/* their count, 16 bytes an entry */
	add	r4, r4, r7
	add	r6, r6, r7
	beq	4f
	lis	r7, .Lhead_table@ha
	addi	r7, r7, .Lhead_table@l
	add	r7, r7, r8
	mtctr	r7
	bctr
3:	rlwinm	r7, r0, 0, 26, 29		/* the words' bytes */
	add	r4, r4, r7
	add	r6, r6, r7
4:	lmw	r16, 16(r1)
	addi	r1, r1, 80
	andi.	r5, r0, 3
	beqlr
	mtctr	r5
	addi	r4, r4, -1
	addi	r6, r6, -1
6:	lbzu	r7, 1(r4)
	stbu	r7, 1(r6)
	bdnz	6b
	blr
	/* entry n (1-15) of the words; entry 0 is never taken */
	.balign	16
.Lhead_table:
	trap
	.balign	16
	.set	.Lhead_n, 1
	.rept	15
	lmw	32 - .Lhead_n, 0(r4)
	stmw	32 - .Lhead_n, 0(r6)
	b	3b
	.balign	16
	.set	.Lhead_n, .Lhead_n + 1
	.endr
	.size	copy_page_head, . - copy_page_head
EXPORT_KSYM(copy_page_head)

/*
 * kexec_relocate_trampoline(head, control page, start), run from its copy
 * at the start of the control page through a one-to-one map of the first
 * 1 GB: drops the kernel's TLB1 entries 0-2, continues with machine state
 * 0x1002, carries out the indirection list (0x1 destination page, 0x2 next
 * indirection page, 0x4 done, 0x8 source page), and enters the new image
 * with the two boot words below, cut to 28 bits, as its first arguments.
 * It lives in data: only its copy runs, and the boot words are written
 * beside it.
 */
	.pushsection .data, "aw"
	.balign	32
	.globl	kexec_relocate_trampoline
kexec_relocate_trampoline:
	mr	r29, r3				/* the list head */
	mr	r30, r5				/* the new image's entry */
	/* TLB1 entries 0-2: invalid. */
	li	r6, 0
1:	rlwinm	r7, r6, 16, 4, 15		/* ESEL(r6) */
	oris	r7, r7, MAS0_TLBSEL_1@h
	mtspr	SPRN_MAS0, r7
	li	r7, 0
	mtspr	SPRN_MAS1, r7
	mtspr	SPRN_MAS2, r7
	mtspr	SPRN_MAS3, r7
	isync
	tlbwe
	isync
	addi	r6, r6, 1
	cmpwi	r6, 3
	blt	1b
	/* On in this copy with machine state 0x1002. */
	bl	2f
2:	mflr	r7
	addi	r7, r7, 3f - 2b
	mtspr	SPRN_SRR0, r7
	li	r7, 0x1002
	mtspr	SPRN_SRR1, r7
	rfi
3:	mr	r9, r29				/* entry */
	li	r10, 0				/* where the next entry is read */
	li	r11, 0				/* destination */
4:	rlwinm	r12, r9, 0, 0, 19		/* the page address */
	andi.	r0, r9, 0x2
	beq	5f
	mr	r10, r12			/* indirection: entries from this page */
	b	8f
5:	andi.	r0, r9, 0x1
	beq	6f
	mr	r11, r12			/* destination */
	b	8f
6:	andi.	r0, r9, 0x4
	bne	9f				/* done */
	andi.	r0, r9, 0x8
	beq	8f
	/* Source: 1024 words to the destination, line by line. */
	li	r0, PAGE_SIZE / L1_CACHE_BYTES
	mtctr	r0
7:	lwz	r0, 0(r12)
	stw	r0, 0(r11)
	lwz	r0, 4(r12)
	stw	r0, 4(r11)
	lwz	r0, 8(r12)
	stw	r0, 8(r11)
	lwz	r0, 12(r12)
	stw	r0, 12(r11)
	lwz	r0, 16(r12)
	stw	r0, 16(r11)
	lwz	r0, 20(r12)
	stw	r0, 20(r11)
	lwz	r0, 24(r12)
	stw	r0, 24(r11)
	lwz	r0, 28(r12)
	stw	r0, 28(r11)
	dcbst	0, r11
	sync
	icbi	0, r11
	addi	r11, r11, L1_CACHE_BYTES
	addi	r12, r12, L1_CACHE_BYTES
	bdnz	7b
8:	lwz	r9, 0(r10)			/* the next entry */
	addi	r10, r10, 4
	b	4b
9:	sync
	isync
	bl	10f
10:	mflr	r7
	lwz	r3, kexec_boot_words - 10b(r7)
	lwz	r4, kexec_boot_words + 4 - 10b(r7)
	rlwinm	r3, r3, 0, 4, 31
	rlwinm	r4, r4, 0, 4, 31
	mtctr	r30
	bctr
	.globl	kexec_boot_words
kexec_boot_words:
	.long	0, 0
	.globl	kexec_relocate_trampoline_end
kexec_relocate_trampoline_end:
	.popsection
