/*
 * The Internet checksum: one's-complement sums of big-endian 16-bit words,
 * kept as an unfolded 32-bit sum in add-with-carry chains, and the folded
 * forms for IP headers and the TCP/UDP pseudo-header.
 *
 * Only adde and addze touch the carry in the loops; the loads, cursor
 * updates, masks and branches between them leave it alone.
 */
#include <asm/ppc_asm.h>
#include <asm/uaccess.h>
#include <xumel/errno.h>

/*
 * r3 = the 32-bit sum with its last carry added. That addition cannot carry
 * again: a chain of adde never leaves 0xffffffff with the carry set.
 */
.macro CSUM_END sum
	addze	r3, \sum
.endm

/* r3 = the folded, complemented 16-bit form of the 32-bit sum in r3. */
.macro CSUM_FOLD
	rotlwi	r0, r3, 16
	add	r3, r3, r0
	not	r3, r3
	srwi	r3, r3, 16
.endm

/* r5 += the four words at off(r3), with the carry. */
.macro CSUM_ADD16 off
	lwz	r0, \off(r3)
	lwz	r6, \off+4(r3)
	lwz	r7, \off+8(r3)
	lwz	r8, \off+12(r3)
	adde	r5, r5, r0
	adde	r5, r5, r6
	adde	r5, r5, r7
	adde	r5, r5, r8
.endm

/* r5 += r16-r31, with the carry. */
.macro CSUM_ADD_R16_R31
	.irp	reg, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31
	adde	r5, r5, \reg
	.endr
.endm

/* u32 csum_partial(const void *buf, int len, u32 sum) */
_GLOBAL(csum_partial)
	addic	r5, r5, 0		/* clears the carry */
	andi.	r0, r3, 3
	srwi	r6, r4, 6		/* 64-byte blocks */
	bne	.Lsum_misaligned
	cmplwi	r6, 0
	beq	8f
	/*
	 * Word-aligned: 16 words a load-multiple into r16-r31 (saved around
	 * the loads), four a round, then two and one by the count's bits,
	 * then the last 0-15 words by one load-multiple into the last of
	 * those registers, chosen from a table by their count, each entry
	 * going on to the adds of its registers.
	 */
.Lsum_blocks:
	stwu	r1, -80(r1)
	srwi.	r7, r6, 2
	stmw	r16, 16(r1)
	beq	10f
	mtctr	r7
9:	lmw	r16, 0(r3)
	CSUM_ADD_R16_R31
	lmw	r16, 64(r3)
	CSUM_ADD_R16_R31
	lmw	r16, 128(r3)
	CSUM_ADD_R16_R31
	lmw	r16, 192(r3)
	CSUM_ADD_R16_R31
	addi	r3, r3, 256
	bdnz	9b
10:	andi.	r7, r6, 2
	beq	11f
	lmw	r16, 0(r3)
	CSUM_ADD_R16_R31
	lmw	r16, 64(r3)
	CSUM_ADD_R16_R31
	addi	r3, r3, 128
11:	andi.	r7, r6, 1
	beq	12f
	lmw	r16, 0(r3)
	CSUM_ADD_R16_R31
	addi	r3, r3, 64
12:	rlwinm	r7, r4, 1, 25, 28	/* the words left, 8 bytes an entry */
	addis	r7, r7, .Lsum_words@ha
	addi	r7, r7, .Lsum_words@l
	mtctr	r7
	bctr
.Lsum_words:
	b	.Lsum_words_added
	nop
	.irp	reg, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17
	lmw	\reg, 0(r3)
	b	.Lsum_add\reg
	.endr
	.irp	reg, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31
.Lsum_add\reg:
	adde	r5, r5, \reg
	.endr
.Lsum_words_added:
	rlwinm	r7, r4, 0, 26, 29	/* their bytes */
	lmw	r16, 16(r1)
	add	r3, r3, r7
	addi	r1, r1, 80
.Lsum_tail:
	andi.	r0, r4, 2
	beq	5f
	lhz	r0, 0(r3)
	addi	r3, r3, 2
	adde	r5, r5, r0
5:	andi.	r0, r4, 1
	beq	6f
	lbz	r0, 0(r3)
	slwi	r0, r0, 8		/* an odd byte is the high half of a word */
	adde	r5, r5, r0
6:	CSUM_END r5
	blr
/*
 * Two past a word, one halfword first; below 4 bytes, the tail alone.
 * Below 64 bytes, or at an odd address (its words loaded unaligned),
 * 32-byte blocks, a 16-byte block, then words.
 */
.Lsum_misaligned:
	cmplwi	r4, 4
	blt	.Lsum_tail
	cmplwi	r0, 2
	bne	8f
	lhz	r0, 0(r3)
	addi	r3, r3, 2
	addi	r4, r4, -2
	adde	r5, r5, r0
	srwi.	r6, r4, 6
	bne	.Lsum_blocks
8:	srwi.	r6, r4, 5		/* 32-byte blocks */
	beq	7f
	mtctr	r6
2:	CSUM_ADD16 0
	CSUM_ADD16 16
	addi	r3, r3, 32
	bdnz	2b
7:	andi.	r0, r4, 16		/* a 16-byte block left */
	beq	3f
	CSUM_ADD16 0
	addi	r3, r3, 16
3:	rlwinm.	r6, r4, 30, 30, 31	/* words left */
	beq	.Lsum_tail
	mtctr	r6
4:	lwz	r0, 0(r3)
	addi	r3, r3, 4
	adde	r5, r5, r0
	bdnz	4b
	b	.Lsum_tail
	.size	csum_partial, . - csum_partial

/*
 * u32 csum_partial_copy_generic(const void *src, void *dst, int len, u32 sum,
 *                               int *src_err, int *dst_err)
 *
 * Either side may be user memory. r3/r4 are the cursors, r6 the sum, r9 the
 * end of the destination. A load fault zeroes the destination from the
 * cursor on; either fault stores -EFAULT through its error pointer (when
 * given) and returns the sum so far.
 */
_GLOBAL(csum_partial_copy_generic)
	add	r9, r4, r5
	addic	r6, r6, 0
	cmplwi	r5, 4
	blt	.Lcopy_tail
	andi.	r0, r3, 3
	cmplwi	r0, 2
	bne	1f
10:	lhz	r0, 0(r3)
11:	sth	r0, 0(r4)
	EX_TABLE(10b, .Lcopy_src_fault)
	EX_TABLE(11b, .Lcopy_dst_fault)
	addi	r3, r3, 2
	addi	r4, r4, 2
	addi	r5, r5, -2
	adde	r6, r6, r0
1:	srwi	r10, r5, 4
	cmplwi	r10, 0
	beq	3f
	mtctr	r10
20:	lwz	r0, 0(r3)
21:	lwz	r10, 4(r3)
22:	lwz	r11, 8(r3)
23:	lwz	r12, 12(r3)
	adde	r6, r6, r0
	adde	r6, r6, r10
	adde	r6, r6, r11
	adde	r6, r6, r12
24:	stw	r0, 0(r4)
25:	stw	r10, 4(r4)
26:	stw	r11, 8(r4)
27:	stw	r12, 12(r4)
	EX_TABLE(20b, .Lcopy_src_fault)
	EX_TABLE(21b, .Lcopy_src_fault)
	EX_TABLE(22b, .Lcopy_src_fault)
	EX_TABLE(23b, .Lcopy_src_fault)
	EX_TABLE(24b, .Lcopy_dst_fault)
	EX_TABLE(25b, .Lcopy_dst_fault)
	EX_TABLE(26b, .Lcopy_dst_fault)
	EX_TABLE(27b, .Lcopy_dst_fault)
	addi	r3, r3, 16
	addi	r4, r4, 16
	bdnz	20b
3:	rlwinm.	r10, r5, 30, 30, 31
	beq	.Lcopy_tail
	mtctr	r10
30:	lwz	r0, 0(r3)
31:	stw	r0, 0(r4)
	EX_TABLE(30b, .Lcopy_src_fault)
	EX_TABLE(31b, .Lcopy_dst_fault)
	addi	r3, r3, 4
	addi	r4, r4, 4
	adde	r6, r6, r0
	bdnz	30b
.Lcopy_tail:
	andi.	r0, r5, 2
	beq	5f
40:	lhz	r0, 0(r3)
41:	sth	r0, 0(r4)
	EX_TABLE(40b, .Lcopy_src_fault)
	EX_TABLE(41b, .Lcopy_dst_fault)
	addi	r3, r3, 2
	addi	r4, r4, 2
	adde	r6, r6, r0
5:	andi.	r0, r5, 1
	beq	6f
50:	lbz	r0, 0(r3)
51:	stb	r0, 0(r4)
	EX_TABLE(50b, .Lcopy_src_fault)
	EX_TABLE(51b, .Lcopy_dst_fault)
	slwi	r0, r0, 8
	adde	r6, r6, r0
6:	CSUM_END r6
	blr

.Lcopy_src_fault:
	cmplwi	r7, 0
	beq	1f
	li	r0, -EFAULT
	stw	r0, 0(r7)
1:	subf	r10, r4, r9
	cmplwi	r10, 0
	beq	3f
	mtctr	r10
	li	r0, 0
2:	stb	r0, 0(r4)
	EX_TABLE(2b, .Lcopy_dst_fault)
	addi	r4, r4, 1
	bdnz	2b
3:	CSUM_END r6
	blr
.Lcopy_dst_fault:
	cmplwi	r8, 0
	beq	1f
	li	r0, -EFAULT
	stw	r0, 0(r8)
1:	CSUM_END r6
	blr
	.globl	csum_partial_copy_generic_end
csum_partial_copy_generic_end:
	.size	csum_partial_copy_generic, . - csum_partial_copy_generic

/* u16 ip_fast_csum(const void *iph, unsigned int words), words >= 3 */
_GLOBAL(ip_fast_csum)
	lwz	r0, 0(r3)
	lwzu	r5, 4(r3)
	addc	r0, r0, r5
	addi	r4, r4, -2
	mtctr	r4
1:	lwzu	r5, 4(r3)
	adde	r0, r0, r5
	bdnz	1b
	CSUM_END r0
	CSUM_FOLD
	blr
	.size	ip_fast_csum, . - ip_fast_csum

/*
 * u16 csum_tcpudp_magic(u32 saddr, u32 daddr, unsigned short len,
 *                       unsigned short proto, u32 sum)
 */
_GLOBAL(csum_tcpudp_magic)
	rlwimi	r5, r6, 16, 0, 15	/* proto << 16 | len */
	addc	r0, r3, r4
	adde	r0, r0, r5
	adde	r0, r0, r7
	CSUM_END r0
	CSUM_FOLD
	blr
	.size	csum_tcpudp_magic, . - csum_tcpudp_magic
