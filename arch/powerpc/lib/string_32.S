/*
 * Clearing user memory and reading user strings, each access covered by
 * the exception table: a fault ends the routine with the count not done,
 * -EFAULT or 0.
 */
#include <asm/cache.h>
#include <asm/ppc_asm.h>
#include <asm/uaccess.h>
#include <xumel/errno.h>

/*
 * unsigned long __clear_user(void *addr, unsigned long n): one word for the
 * head (aligned or not), then aligned words; from two cache lines on, words
 * up to a line boundary and whole lines with dcbz; then words and bytes.
 * A dcbz clears its line or faults before storing anything.
 */
_GLOBAL(__clear_user)
	li	r0, 0
	cmplwi	r4, 4
	blt	2f
1:	stw	r0, 0(r3)
	EX_TABLE(1b, .Lclear_head_fault)
	addi	r5, r3, 4
	rlwinm	r5, r5, 0, 0, 29	/* first word boundary after the head */
	subf	r6, r3, r5
	sub	r4, r4, r6
	mr	r3, r5
	cmplwi	r4, 2 * L1_CACHE_BYTES
	blt	5f
	andi.	r6, r3, L1_CACHE_BYTES - 1
	beq	7f
	subfic	r6, r6, L1_CACHE_BYTES	/* words to the line boundary */
	sub	r4, r4, r6
	srwi	r6, r6, 2
	mtctr	r6
6:	stw	r0, 0(r3)
	EX_TABLE(6b, .Lclear_word_fault)
	addi	r3, r3, 4
	bdnz	6b
7:	srwi	r6, r4, L1_CACHE_SHIFT
	andi.	r4, r4, L1_CACHE_BYTES - 1
	mtctr	r6
8:	dcbz	0, r3
	EX_TABLE(8b, .Lclear_line_fault)
	addi	r3, r3, L1_CACHE_BYTES
	bdnz	8b
5:	srwi	r6, r4, 2
	andi.	r4, r4, 3
	cmplwi	r6, 0
	beq	2f
	mtctr	r6
11:	stw	r0, 0(r3)
	EX_TABLE(11b, .Lclear_word_fault)
	addi	r3, r3, 4
	bdnz	11b
2:	cmplwi	r4, 0
	beq	4f
	mtctr	r4
3:	stb	r0, 0(r3)
	EX_TABLE(3b, .Lclear_byte_fault)
	addi	r3, r3, 1
	bdnz	3b
4:	li	r3, 0
	blr
.Lclear_head_fault:
	mr	r3, r4
	blr
.Lclear_word_fault:
	mfctr	r3
	slwi	r3, r3, 2
	add	r3, r3, r4
	blr
.Lclear_line_fault:
	mfctr	r3
	slwi	r3, r3, L1_CACHE_SHIFT
	add	r3, r3, r4
	blr
.Lclear_byte_fault:
	mfctr	r3
	blr
	.globl	__clear_user_end
__clear_user_end:
	.size	__clear_user, . - __clear_user

/*
 * long __strncpy_from_user(char *dst, const char *src, long count): bytes up
 * to and including the NUL, at most count of them. One bdnzf ends the loop
 * on the NUL or the count; the NUL's test after it tells which.
 */
_GLOBAL(__strncpy_from_user)
	cmpwi	r5, 0
	ble	3f
	mtctr	r5
	addi	r6, r3, -1
	addi	r4, r4, -1
1:	lbzu	r0, 1(r4)
	EX_TABLE(1b, 4f)
	stbu	r0, 1(r6)
	cmpwi	r0, 0
	bdnzf	2, 1b			/* on while no NUL and count is left */
	beq	2f
	addi	r6, r6, 1		/* no NUL: count bytes copied */
2:	subf	r3, r3, r6
	blr
3:	li	r3, 0
	blr
4:	li	r3, -EFAULT
	blr
	.globl	__strncpy_from_user_end
__strncpy_from_user_end:
	.size	__strncpy_from_user, . - __strncpy_from_user

/*
 * The scan's bounds for a string at s: last = the lesser of a and b, the
 * last offset to scan; end = s + last, the last byte's address; w = the
 * aligned word that holds s; CTR = the aligned words from w to end. tmp
 * (not r0) is scratch; end may be a.
 */
.macro SCAN_BOUNDS s, a, b, last, end, w, tmp
	cmplw	\a, \b
	isel	\last, \a, \b, 0
	add	\end, \s, \last
	rlwinm	\w, \s, 0, 0, 29
	subf	\tmp, \w, \end
	srwi	\tmp, \tmp, 2
	addi	\tmp, \tmp, 1
	mtctr	\tmp
.endm

/*
 * The word scan of the string routines: from the aligned word at r8, CTR
 * words, the first one ORed with mask (its bytes before the string made
 * non-zero), r10 = 0x7f7f7f7f. With a NUL, it falls through with r9 the
 * first zero byte's index in the word at r8; with none, it branches to
 * none; a load fault goes to the routine's 5 (0). r0 and r9 are scratch.
 */
.macro WORD_NUL_SCAN mask, none
2:	lwz	r0, 0(r8)
	EX_TABLE(2b, 5f)
	orc	r0, r0, \mask
	b	7f
6:	lwzu	r0, 4(r8)
	EX_TABLE(6b, 5f)
7:	and	r9, r0, r10
	add	r9, r9, r10
	nor	r9, r9, r0
	andc.	r9, r9, r10		/* the top bit of each zero byte */
	bdnzt	2, 6b			/* on while no NUL and words are left */
	beq	\none
	cntlzw	r9, r9
	srwi	r9, r9, 3
.endm

/*
 * The scan of one string at s whose last byte to scan is at end, after
 * SCAN_BOUNDS: r10 made, the first word's bytes before s masked by mask.
 * With a NUL at or before end, it falls through with r9 the NUL's address;
 * otherwise it branches to none.
 */
.macro STRING_NUL_SCAN s, end, mask, none
	rlwinm	r9, \s, 3, 27, 28	/* the bit offset of s in its word */
	li	\mask, -1
	srw	\mask, \mask, r9	/* the bytes from s on */
	lis	r10, 0x7f7f
	ori	r10, r10, 0x7f7f
	WORD_NUL_SCAN \mask, \none
	add	r9, r8, r9		/* the NUL's address */
	cmplw	r9, \end
	bgt	\none			/* past the bytes to scan */
.endm

/*
 * unsigned long __strnlen_user(const char *s, unsigned long n,
 *                              unsigned long top):
 * scans the bytes of s up to offset min(n - 1, top - s), a word at a time:
 * the aligned words that hold those bytes, the bytes before s in the first
 * one made non-zero. A byte is zero when the top bit of ((x & 0x7f) + 0x7f)
 * | x is clear; the first such byte is the highest-order one. The last
 * offset, not the count, bounds the scan: it cannot overflow.
 */
_GLOBAL(__strnlen_user)
	cmplwi	r4, 0
	bne	__strnlen_user_nz
	cmplw	r3, r5
	bgt	5f
	b	4f
/* __strnlen_user_nz: the same for an n known to be nonzero. */
	.globl	__strnlen_user_nz
__strnlen_user_nz:
	cmplw	r3, r5
	bgt	5f
	subf	r6, r3, r5		/* the last offset top allows */
	addi	r7, r4, -1		/* the last offset n allows */
	SCAN_BOUNDS r3, r6, r7, r7, r6, r8, r9	/* r7 the last offset, r6 its byte */
	STRING_NUL_SCAN r3, r6, r11, 3f
	subf	r3, r3, r9
	addi	r3, r3, 1
	blr
3:	addi	r7, r7, 1		/* no NUL: stopped by top or by n? */
	cmplw	r7, r4
	blt	5f
4:	addi	r3, r4, 1
	blr
5:	li	r3, 0
	blr
	.globl	__strnlen_user_end
__strnlen_user_end:
	.size	__strnlen_user, . - __strnlen_user

/*
 * unsigned long __strings_point_user(unsigned long *vec, unsigned long s,
 *                                    unsigned long count, unsigned long top):
 * count strings laid one after another from s, each one's address stored
 * in vec[0..count - 1] and its length found as __strnlen_user finds it with
 * n = 131072, the scan's constants made once for all. The address past the
 * last string; 0 when a string runs past top or past n bytes, or a load
 * faults; 1 when a store faults.
 */
_GLOBAL(__strings_point_user)
	cmpwi	r5, 0
	mr	r12, r3
	mr	r3, r4			/* the string's address */
	beqlr
	li	r4, -1
	lis	r10, 0x7f7f
	ori	r10, r10, 0x7f7f
	lis	r11, 2
	addi	r11, r11, -1		/* the last offset n allows */
	addi	r12, r12, -4
1:	stwu	r3, 4(r12)
	EX_TABLE(1b, 9f)
	cmplw	r3, r6
	bgt	5f
	subf	r7, r3, r6		/* the last offset top allows */
	SCAN_BOUNDS r3, r7, r11, r7, r7, r8, r9	/* r7 the last byte to scan */
	rlwinm	r9, r3, 3, 27, 28
	srw	r9, r4, r9		/* the bytes from the string on */
	WORD_NUL_SCAN r9, 5f	/* no NUL within the bytes to scan */
	add	r9, r8, r9		/* the NUL's address */
	cmplw	r9, r7
	bgt	5f			/* past the bytes to scan */
	addi	r3, r9, 1		/* the next string */
	addic.	r5, r5, -1
	bne	1b
	blr
5:	li	r3, 0
	blr
9:	li	r3, 1
	blr
	.globl	__strings_point_user_end
__strings_point_user_end:
	.size	__strings_point_user, . - __strings_point_user

/*
 * Copies the len bytes at src, at least 4, to dst by words, the last one at
 * src + len - 4 overlapping the one before; on to done when len is a whole
 * number of words, through the last word's store else. A load that faults
 * goes to fault. Uses r0, r8, r9 and ctr.
 */
.macro STRING_WORDS_COPY src, dst, len, fault, done
	srwi	r0, \len, 2
	mtctr	r0
	addi	r8, \src, -4
	addi	r9, \dst, -4
1:	lwzu	r0, 4(r8)
	EX_TABLE(1b, \fault)
	stwu	r0, 4(r9)
	bdnz	1b
	andi.	r0, \len, 3
	beq	\done
	add	r8, \src, \len
2:	lwz	r0, -4(r8)
	EX_TABLE(2b, \fault)
	add	r9, \dst, \len
	stw	r0, -4(r9)
.endm

/* The same for 1 to 3 bytes, one at a time. */
.macro STRING_BYTES_COPY src, dst, len, fault
	mtctr	\len
	addi	r8, \src, -1
	addi	r9, \dst, -1
9:	lbzu	r0, 1(r8)
	EX_TABLE(9b, \fault)
	stbu	r0, 1(r9)
	bdnz	9b
.endm

/*
 * unsigned long __strcopy_user_below(char *end, const char *s, unsigned long room,
 *                                    unsigned long top):
 * measures s as __strnlen_user does with n = 131072 and, when its length
 * with the NUL is at most room, copies it to end - length: words from s,
 * the last one at s + length - 4 overlapping, bytes below 4. The length
 * (copied or not); 0 when the scan reaches top first or a load faults.
 */
_GLOBAL(__strcopy_user_below)
	cmplw	r4, r6
	bgt	5f
	subf	r7, r4, r6		/* the last offset top allows */
	lis	r11, 2
	addi	r11, r11, -1		/* the last offset n allows */
	SCAN_BOUNDS r4, r7, r11, r11, r7, r8, r9	/* r11 the last offset, r7 its byte */
	STRING_NUL_SCAN r4, r7, r12, 3f
	subf	r11, r4, r9
	addi	r11, r11, 1		/* the length */
	cmplw	r11, r5
	bgt	4f			/* no room: measured only */
	subf	r3, r11, r3		/* where it goes */
	cmplwi	r11, 4
	blt	8f
	STRING_WORDS_COPY r4, r3, r11, 5f, 4f
4:	mr	r3, r11
	blr
8:	STRING_BYTES_COPY r4, r3, r11, 5f
	mr	r3, r11
	blr
3:	addi	r11, r11, 1		/* no NUL: stopped by top or by n? */
	srwi.	r0, r11, 17
	beq	5f
	lis	r3, 2
	addi	r3, r3, 1		/* n + 1 */
	blr
5:	li	r3, 0
	blr
	.globl	__strcopy_user_below_end
__strcopy_user_below_end:
	.size	__strcopy_user_below, . - __strcopy_user_below

/*
 * unsigned long __strings_copy_user_below(char *end, const char *const *vec,
 *		unsigned long count, unsigned long room, unsigned long top,
 *		const volatile u32 *flags, u32 mask, unsigned long *used):
 * the strings vec[count - 1] down to vec[0], one below the other from end,
 * each measured and copied as __strcopy_user_below does while it fits in
 * the room left; before each, its pointer is read (the entry at most at
 * top - 3) and *flags & mask must be clear. It stops before the first
 * string it cannot take, which it leaves whole to the caller: the strings
 * left, 0 when all are copied, with the bytes the copied ones took at
 * *used. A copy that faults part way leaves its bytes below end - *used.
 */
_GLOBAL(__strings_copy_user_below)
	stwu	r1, -48(r1)
	stmw	r24, 16(r1)
	mr	r31, r4			/* the vector */
	mr	r30, r5			/* the strings left */
	mr	r29, r7			/* the scan's top */
	mr	r28, r8
	mr	r27, r9
	addi	r26, r7, -3		/* the last entry's address */
	mr	r25, r3			/* end at the start */
	mr	r24, r10
	lis	r10, 0x7f7f
	ori	r10, r10, 0x7f7f
	lis	r11, 2
	addi	r11, r11, -1		/* the last offset n allows */
	cmplwi	r30, 0
	beq	5f
10:	addi	r12, r30, -1
	slwi	r12, r12, 2
	add	r12, r31, r12		/* the string's entry */
	cmplw	r12, r26
	bgt	5f
11:	lwz	r4, 0(r12)
	EX_TABLE(11b, 5f)
	lwz	r0, 0(r28)
	and.	r0, r0, r27
	bne	5f			/* a signal or a reschedule first */
	cmplw	r4, r29
	bgt	5f
	subf	r7, r4, r29		/* the last offset top allows */
	SCAN_BOUNDS r4, r7, r11, r5, r7, r8, r9	/* r5 the last offset, r7 its byte */
	rlwinm	r9, r4, 3, 27, 28
	li	r12, -1
	srw	r12, r12, r9		/* the bytes from the string on */
	WORD_NUL_SCAN r12, 5f
	add	r9, r8, r9		/* the NUL's address */
	cmplw	r9, r7
	bgt	5f			/* past the bytes to scan */
	subf	r5, r4, r9
	addi	r5, r5, 1		/* the length */
	cmplw	r5, r6
	bgt	5f			/* no room */
	subf	r12, r5, r3		/* where it goes */
	cmplwi	r5, 4
	blt	8f
	STRING_WORDS_COPY r4, r12, r5, 5f, 4f
	b	4f
8:	STRING_BYTES_COPY r4, r12, r5, 5f
4:	mr	r3, r12			/* the next one below it */
	subf	r6, r5, r6		/* the room left */
	addic.	r30, r30, -1
	bne	10b
5:	subf	r0, r3, r25		/* the bytes the copied ones took */
	stw	r0, 0(r24)
	mr	r3, r30
	lmw	r24, 16(r1)
	addi	r1, r1, 48
	blr
	.globl	__strings_copy_user_below_end
__strings_copy_user_below_end:
	.size	__strings_copy_user_below, . - __strings_copy_user_below
