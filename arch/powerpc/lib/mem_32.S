/*
 * memcpy and memset on kernel memory (the I/O forms are in io.cpp). The
 * compiler emits calls to both on its own; neither calls anything.
 */
#include <asm/cache.h>
#include <asm/ppc_asm.h>
#include <xumel/export.h>

/* n load-multiple and store-multiple pairs of r16-r31, 64 bytes apart
 * from offset at of r4 and of r6 */
.macro COPY_PAIRS at, n
	.set	.Lpair_off, \at
	.rept	\n
	lmw	r16, .Lpair_off(r4)
	stmw	r16, .Lpair_off(r6)
	.set	.Lpair_off, .Lpair_off + 64
	.endr
.endm

/*
 * void *memcpy(void *to, const void *from, size_t n): with both ends
 * alike word-aligned (both ends aligned are told by one test; ends
 * misaligned alike first take a byte head),
 * a whole page by 64 load-multiple and store-multiple pairs of r16-r31
 * (saved around them) at offsets from the two ends, with no cursor step;
 * otherwise 1024 bytes a round by sixteen load-multiple and store-multiple pairs of
 * r16-r31 (saved around the loops) at offsets while 1024 are left, then
 * 256 bytes a round by four pairs while 256 are left, 64 bytes
 * a round by one pair while 64 are left, then the n whole words left by
 * one pair of r(32 - n)-r31 from a table of the fifteen, and bytes; a
 * length of whole 64-byte rounds returns after them. Below 64 bytes, 32
 * bytes in two halves of four words, the cursors 4 bytes behind so that
 * the last load and store of a round advance them; then 16, 8 and 4 bytes
 * by the bits of what is left, and bytes. Ends aligned unalike, or
 * fewer than 8 bytes, go byte by byte.
 */
_GLOBAL(memcpy)
	or	r0, r3, r4
	cmplwi	cr1, r5, 64
	andi.	r0, r0, 3
	mr	r6, r3
	bne	.Lcopy_misaligned
	bge	cr1, .Lcopy_lines
	b	.Lcopy_rounds
.Lcopy_misaligned:
	xor	r0, r3, r4
	cmplwi	cr1, r5, 8
	andi.	r0, r0, 3
	blt	cr1, .Lcopy_bytes
	bne	.Lcopy_bytes
	andi.	r0, r3, 3
	beq	1f
	subfic	r0, r0, 4
	mtctr	r0
	sub	r5, r5, r0
	addi	r4, r4, -1
	addi	r6, r6, -1
2:	lbzu	r7, 1(r4)
	stbu	r7, 1(r6)
	bdnz	2b
	addi	r4, r4, 1
	addi	r6, r6, 1
1:	cmplwi	r5, 64
	blt	.Lcopy_rounds
.Lcopy_lines:
	cmplwi	cr1, r5, 4096
	stwu	r1, -80(r1)
	stmw	r16, 16(r1)
	beq	cr1, .Lcopy_page
	srwi.	r0, r5, 10
	beq	13f
	mtctr	r0
14:	COPY_PAIRS 0, 16
	addi	r4, r4, 1024
	addi	r6, r6, 1024
	bdnz	14b
13:	rlwinm.	r0, r5, 32 - 8, 30, 31
	beq	10f
	mtctr	r0
11:	COPY_PAIRS 0, 4
	addi	r4, r4, 256
	addi	r6, r6, 256
	bdnz	11b
10:	rlwinm.	r0, r5, 32 - 6, 30, 31
	beq	12f
	mtctr	r0
9:	lmw	r16, 0(r4)
	addi	r4, r4, 64
	stmw	r16, 0(r6)
	addi	r6, r6, 64
	bdnz	9b
	/* the tail's whole words, n of them, by one load-multiple and one
	 * store-multiple of r(32 - n)-r31 from the table's entry n, 16 bytes
	 * each */
12:	andi.	r0, r5, 63
	beq	17f			/* whole rounds only */
	rlwinm.	r8, r5, 2, 24, 27	/* n * 16 */
	beq	16f
	lis	r7, .Ltail_words@ha
	addi	r7, r7, .Ltail_words@l
	add	r7, r7, r8
	mtctr	r7
	bctr
15:	rlwinm	r0, r5, 0, 26, 29	/* the words' bytes */
	add	r4, r4, r0
	add	r6, r6, r0
16:	lmw	r16, 16(r1)
	addi	r1, r1, 80
	andi.	r5, r5, 3
	beqlr
	b	.Lcopy_bytes_nz
17:	lmw	r16, 16(r1)
	addi	r1, r1, 80
	blr
.Lcopy_rounds:
	srwi.	r0, r5, 5
	beq	3f
	mtctr	r0
	addi	r4, r4, -4
	addi	r6, r6, -4
4:	lwz	r7, 4(r4)
	lwz	r8, 8(r4)
	lwz	r9, 12(r4)
	lwz	r10, 16(r4)
	stw	r7, 4(r6)
	stw	r8, 8(r6)
	stw	r9, 12(r6)
	stw	r10, 16(r6)
	lwz	r7, 20(r4)
	lwz	r8, 24(r4)
	lwz	r9, 28(r4)
	lwzu	r10, 32(r4)
	stw	r7, 20(r6)
	stw	r8, 24(r6)
	stw	r9, 28(r6)
	stwu	r10, 32(r6)
	bdnz	4b
	addi	r4, r4, 4
	addi	r6, r6, 4
3:	andi.	r0, r5, 16
	beq	5f
	lwz	r7, 0(r4)
	lwz	r8, 4(r4)
	lwz	r9, 8(r4)
	lwz	r10, 12(r4)
	addi	r4, r4, 16
	stw	r7, 0(r6)
	stw	r8, 4(r6)
	stw	r9, 8(r6)
	stw	r10, 12(r6)
	addi	r6, r6, 16
5:	andi.	r0, r5, 8
	beq	6f
	lwz	r7, 0(r4)
	lwz	r8, 4(r4)
	addi	r4, r4, 8
	stw	r7, 0(r6)
	stw	r8, 4(r6)
	addi	r6, r6, 8
6:	andi.	r0, r5, 4
	beq	7f
	lwz	r7, 0(r4)
	addi	r4, r4, 4
	stw	r7, 0(r6)
	addi	r6, r6, 4
7:	andi.	r5, r5, 3
.Lcopy_bytes:
	cmplwi	r5, 0
	beqlr
.Lcopy_bytes_nz:
	mtctr	r5
	addi	r4, r4, -1
	addi	r6, r6, -1
8:	lbzu	r7, 1(r4)
	stbu	r7, 1(r6)
	bdnz	8b
	blr
	/* a whole page: the displacements reach it all from the two bases */
.Lcopy_page:
	COPY_PAIRS 0, 64
	lmw	r16, 16(r1)
	addi	r1, r1, 80
	blr
	/* entry n (1-15) of the tail's words; entry 0 is never taken */
	.balign	16
.Ltail_words:
	trap
	.balign	16
	.set	.Ltail_n, 1
	.rept	15
	lmw	32 - .Ltail_n, 0(r4)
	stmw	32 - .Ltail_n, 0(r6)
	b	15b
	.balign	16
	.set	.Ltail_n, .Ltail_n + 1
	.endr
	.size	memcpy, . - memcpy
EXPORT_KSYM(memcpy)

/*
 * void *memset(void *s, int c, size_t n): the byte is spread over a word;
 * a byte head up to a word boundary, then for a zero fill of four lines or
 * more words up to a line boundary and whole lines with dcbz (kernel
 * memory is cacheable), then 32 bytes a round and 16, 8, 4, 2, 1 by the
 * bits of what is left. Fewer than 8 bytes go byte by byte.
 */
_GLOBAL(memset)
	rlwinm	r4, r4, 0, 24, 31
	cmplwi	cr1, r5, 8
	rlwimi	r4, r4, 8, 16, 23
	mr	r6, r3
	rlwimi	r4, r4, 16, 0, 15
	blt	cr1, .Lset_bytes
	andi.	r0, r3, 3
	beq	1f
	subfic	r0, r0, 4
	mtctr	r0
	sub	r5, r5, r0
	addi	r6, r6, -1
2:	stbu	r4, 1(r6)
	bdnz	2b
	addi	r6, r6, 1
1:	cmplwi	r4, 0
	cmplwi	cr1, r5, 4 * L1_CACHE_BYTES
	bne	.Lset_words
	blt	cr1, .Lset_words
	andi.	r0, r6, L1_CACHE_BYTES - 1
	beq	3f
	subfic	r0, r0, L1_CACHE_BYTES
	sub	r5, r5, r0
	srwi	r0, r0, 2
	mtctr	r0
4:	stw	r4, 0(r6)
	addi	r6, r6, 4
	bdnz	4b
3:	srwi	r0, r5, L1_CACHE_SHIFT
	li	r7, L1_CACHE_BYTES
	rlwinm	r5, r5, 0, 32 - L1_CACHE_SHIFT, 31
	/* two lines a round, and an odd one first */
	andi.	r8, r0, 1
	srwi	r0, r0, 1
	beq	5f
	dcbz	0, r6
	addi	r6, r6, L1_CACHE_BYTES
5:	cmplwi	r0, 0
	beq	.Lset_words
	mtctr	r0
6:	dcbz	0, r6
	dcbz	r7, r6
	addi	r6, r6, 2 * L1_CACHE_BYTES
	bdnz	6b
.Lset_words:
	srwi.	r0, r5, 5
	beq	7f
	mtctr	r0
	addi	r6, r6, -4
8:	stw	r4, 4(r6)
	stw	r4, 8(r6)
	stw	r4, 12(r6)
	stw	r4, 16(r6)
	stw	r4, 20(r6)
	stw	r4, 24(r6)
	stw	r4, 28(r6)
	stwu	r4, 32(r6)
	bdnz	8b
	addi	r6, r6, 4
7:	andi.	r0, r5, 16
	beq	13f
	stw	r4, 0(r6)
	stw	r4, 4(r6)
	stw	r4, 8(r6)
	stw	r4, 12(r6)
	addi	r6, r6, 16
13:	andi.	r0, r5, 8
	beq	9f
	stw	r4, 0(r6)
	stw	r4, 4(r6)
	addi	r6, r6, 8
9:	andi.	r0, r5, 4
	beq	10f
	stw	r4, 0(r6)
	addi	r6, r6, 4
10:	andi.	r0, r5, 2
	beq	11f
	sth	r4, 0(r6)
	addi	r6, r6, 2
11:	andi.	r0, r5, 1
	beqlr
	stb	r4, 0(r6)
	blr
.Lset_bytes:
	cmplwi	r5, 0
	beqlr
	mtctr	r5
	addi	r6, r6, -1
12:	stbu	r4, 1(r6)
	bdnz	12b
	blr
	.size	memset, . - memset
EXPORT_KSYM(memset)
