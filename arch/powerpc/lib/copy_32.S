/*
 * __copy_tofrom_user: the copy between kernel and user memory. Every load
 * and store has an exception-table entry; the fix-ups rebuild the count of
 * bytes still to do from the loop counters live at the fault.
 *
 * Registers while copying: r4 = source cursor, r6 = destination cursor,
 * r5 = bytes left after the running loop, ctr = rounds of that loop still
 * to do, the faulting one included. Everything below the cursors is copied.
 * Only the copies of whole words below a page and the rounds use a stack
 * frame (r1), for r16-r31.
 */
#include <asm/cache.h>
#include <asm/ppc_asm.h>
#include <asm/uaccess.h>
#include <xumel/export.h>

/*
 * One 32-byte line: the destination line is established with dcbz (it is
 * overwritten whole, so its old contents are never read), then 8 words move
 * in two halves. The cursors run 4 bytes behind the line (r3 = 4 for the
 * dcbz), so that the last load and store of a line advance them with their
 * update forms; a faulting access updates nothing, so at any fault they
 * still point 4 bytes before the line. The fix-ups know how much of the
 * line was stored.
 */
.macro COPY_LINE
100:	dcbz	r6, r3
101:	lwz	r0, 4(r4)
102:	lwz	r7, 8(r4)
103:	lwz	r8, 12(r4)
104:	lwz	r9, 16(r4)
105:	stw	r0, 4(r6)
106:	stw	r7, 8(r6)
107:	stw	r8, 12(r6)
108:	stw	r9, 16(r6)
109:	lwz	r0, 20(r4)
110:	lwz	r7, 24(r4)
111:	lwz	r8, 28(r4)
112:	lwzu	r9, 32(r4)
113:	stw	r0, 20(r6)
114:	stw	r7, 24(r6)
115:	stw	r8, 28(r6)
116:	stwu	r9, 32(r6)
	EX_TABLE(100b, .Lst_line0)
	EX_TABLE(101b, .Lld_line0)
	EX_TABLE(102b, .Lld_line0)
	EX_TABLE(103b, .Lld_line0)
	EX_TABLE(104b, .Lld_line0)
	EX_TABLE(105b, .Lst_line0)
	EX_TABLE(106b, .Lst_line4)
	EX_TABLE(107b, .Lst_line8)
	EX_TABLE(108b, .Lst_line12)
	EX_TABLE(109b, .Lld_line16)
	EX_TABLE(110b, .Lld_line16)
	EX_TABLE(111b, .Lld_line16)
	EX_TABLE(112b, .Lld_line16)
	EX_TABLE(113b, .Lst_line16)
	EX_TABLE(114b, .Lst_line20)
	EX_TABLE(115b, .Lst_line24)
	EX_TABLE(116b, .Lst_line28)
.endm

/*
 * Lines whose words come one by one from a source that is not word-aligned
 * and go out by store-multiples to the line-aligned destination, each line
 * established first. r4 runs 4 bytes behind the source; dcbz offsets r7 =
 * 32, r3 = 64, r0 = 96. Four lines, with the fix-ups for a fault in a
 * load or dcbz (ld) or in the second store-multiple (st).
 */
.macro UNALIKE_QUAD ld, st
300:	dcbz	0, r6
301:	dcbz	r7, r6
302:	dcbz	r3, r6
303:	dcbz	r6, r0
304:	lwz	r16, 4(r4)
305:	lwz	r17, 8(r4)
306:	lwz	r18, 12(r4)
307:	lwz	r19, 16(r4)
308:	lwz	r20, 20(r4)
309:	lwz	r21, 24(r4)
310:	lwz	r22, 28(r4)
311:	lwz	r23, 32(r4)
312:	lwz	r24, 36(r4)
313:	lwz	r25, 40(r4)
314:	lwz	r26, 44(r4)
315:	lwz	r27, 48(r4)
316:	lwz	r28, 52(r4)
317:	lwz	r29, 56(r4)
318:	lwz	r30, 60(r4)
319:	lwz	r31, 64(r4)
320:	stmw	r16, 0(r6)
321:	lwz	r16, 68(r4)
322:	lwz	r17, 72(r4)
323:	lwz	r18, 76(r4)
324:	lwz	r19, 80(r4)
325:	lwz	r20, 84(r4)
326:	lwz	r21, 88(r4)
327:	lwz	r22, 92(r4)
328:	lwz	r23, 96(r4)
329:	lwz	r24, 100(r4)
330:	lwz	r25, 104(r4)
331:	lwz	r26, 108(r4)
332:	lwz	r27, 112(r4)
333:	lwz	r28, 116(r4)
334:	lwz	r29, 120(r4)
335:	lwz	r30, 124(r4)
336:	lwzu	r31, 128(r4)
337:	stmw	r16, 2 * L1_CACHE_BYTES(r6)
	addi	r6, r6, 4 * L1_CACHE_BYTES
	EX_TABLE(300b, \ld)
	EX_TABLE(301b, \ld)
	EX_TABLE(302b, \ld)
	EX_TABLE(303b, \ld)
	EX_TABLE(304b, \ld)
	EX_TABLE(305b, \ld)
	EX_TABLE(306b, \ld)
	EX_TABLE(307b, \ld)
	EX_TABLE(308b, \ld)
	EX_TABLE(309b, \ld)
	EX_TABLE(310b, \ld)
	EX_TABLE(311b, \ld)
	EX_TABLE(312b, \ld)
	EX_TABLE(313b, \ld)
	EX_TABLE(314b, \ld)
	EX_TABLE(315b, \ld)
	EX_TABLE(316b, \ld)
	EX_TABLE(317b, \ld)
	EX_TABLE(318b, \ld)
	EX_TABLE(319b, \ld)
	EX_TABLE(320b, \ld)
	EX_TABLE(321b, \ld)
	EX_TABLE(322b, \ld)
	EX_TABLE(323b, \ld)
	EX_TABLE(324b, \ld)
	EX_TABLE(325b, \ld)
	EX_TABLE(326b, \ld)
	EX_TABLE(327b, \ld)
	EX_TABLE(328b, \ld)
	EX_TABLE(329b, \ld)
	EX_TABLE(330b, \ld)
	EX_TABLE(331b, \ld)
	EX_TABLE(332b, \ld)
	EX_TABLE(333b, \ld)
	EX_TABLE(334b, \ld)
	EX_TABLE(335b, \ld)
	EX_TABLE(336b, \ld)
	EX_TABLE(337b, \st)
.endm

/* Two lines. */
.macro UNALIKE_PAIR
200:	dcbz	0, r6
201:	dcbz	r7, r6
202:	lwz	r16, 4(r4)
203:	lwz	r17, 8(r4)
204:	lwz	r18, 12(r4)
205:	lwz	r19, 16(r4)
206:	lwz	r20, 20(r4)
207:	lwz	r21, 24(r4)
208:	lwz	r22, 28(r4)
209:	lwz	r23, 32(r4)
210:	lwz	r24, 36(r4)
211:	lwz	r25, 40(r4)
212:	lwz	r26, 44(r4)
213:	lwz	r27, 48(r4)
214:	lwz	r28, 52(r4)
215:	lwz	r29, 56(r4)
216:	lwz	r30, 60(r4)
217:	lwzu	r31, 64(r4)
218:	stmw	r16, 0(r6)
	addi	r6, r6, 2 * L1_CACHE_BYTES
	EX_TABLE(200b, .Lunalike_pair_ld)
	EX_TABLE(201b, .Lunalike_pair_ld)
	EX_TABLE(202b, .Lunalike_pair_ld)
	EX_TABLE(203b, .Lunalike_pair_ld)
	EX_TABLE(204b, .Lunalike_pair_ld)
	EX_TABLE(205b, .Lunalike_pair_ld)
	EX_TABLE(206b, .Lunalike_pair_ld)
	EX_TABLE(207b, .Lunalike_pair_ld)
	EX_TABLE(208b, .Lunalike_pair_ld)
	EX_TABLE(209b, .Lunalike_pair_ld)
	EX_TABLE(210b, .Lunalike_pair_ld)
	EX_TABLE(211b, .Lunalike_pair_ld)
	EX_TABLE(212b, .Lunalike_pair_ld)
	EX_TABLE(213b, .Lunalike_pair_ld)
	EX_TABLE(214b, .Lunalike_pair_ld)
	EX_TABLE(215b, .Lunalike_pair_ld)
	EX_TABLE(216b, .Lunalike_pair_ld)
	EX_TABLE(217b, .Lunalike_pair_ld)
	EX_TABLE(218b, .Lunalike_pair_st)
.endm

/* One line, through r24-r31. */
.macro UNALIKE_LINE
220:	dcbz	0, r6
221:	lwz	r24, 4(r4)
222:	lwz	r25, 8(r4)
223:	lwz	r26, 12(r4)
224:	lwz	r27, 16(r4)
225:	lwz	r28, 20(r4)
226:	lwz	r29, 24(r4)
227:	lwz	r30, 28(r4)
228:	lwzu	r31, 32(r4)
229:	stmw	r24, 0(r6)
	addi	r6, r6, L1_CACHE_BYTES
	EX_TABLE(220b, .Lunalike_line_ld)
	EX_TABLE(221b, .Lunalike_line_ld)
	EX_TABLE(222b, .Lunalike_line_ld)
	EX_TABLE(223b, .Lunalike_line_ld)
	EX_TABLE(224b, .Lunalike_line_ld)
	EX_TABLE(225b, .Lunalike_line_ld)
	EX_TABLE(226b, .Lunalike_line_ld)
	EX_TABLE(227b, .Lunalike_line_ld)
	EX_TABLE(228b, .Lunalike_line_ld)
	EX_TABLE(229b, .Lunalike_line_st)
.endm

/*
 * Sixteen lines a round, ctr counting the rounds: each pair of destination
 * lines established with dcbz, then its 16 words moved by one load-multiple
 * and one store-multiple of r16-r31 at their offset in the round; the dcbz
 * offsets are 0, r7 = 32 and r8-r12, r3 = 64 to 224, from r6 for the first
 * eight lines and from r0, eight lines on, for the second. A fault leaves
 * the cursors at the round's start.
 */
.macro ROUND16_BODY fixup
400:	dcbz	0, r6
401:	dcbz	r7, r6
402:	lmw	r16, 0(r4)
403:	stmw	r16, 0(r6)
404:	dcbz	r8, r6
405:	dcbz	r9, r6
406:	lmw	r16, 2 * L1_CACHE_BYTES(r4)
407:	stmw	r16, 2 * L1_CACHE_BYTES(r6)
408:	dcbz	r10, r6
409:	dcbz	r11, r6
410:	lmw	r16, 4 * L1_CACHE_BYTES(r4)
411:	stmw	r16, 4 * L1_CACHE_BYTES(r6)
412:	dcbz	r12, r6
413:	dcbz	r3, r6
414:	lmw	r16, 6 * L1_CACHE_BYTES(r4)
415:	stmw	r16, 6 * L1_CACHE_BYTES(r6)
416:	dcbz	0, r0
417:	dcbz	r7, r0
418:	lmw	r16, 8 * L1_CACHE_BYTES(r4)
419:	stmw	r16, 8 * L1_CACHE_BYTES(r6)
420:	dcbz	r8, r0
421:	dcbz	r9, r0
422:	lmw	r16, 10 * L1_CACHE_BYTES(r4)
423:	stmw	r16, 10 * L1_CACHE_BYTES(r6)
424:	dcbz	r10, r0
425:	dcbz	r11, r0
426:	lmw	r16, 12 * L1_CACHE_BYTES(r4)
427:	stmw	r16, 12 * L1_CACHE_BYTES(r6)
428:	dcbz	r12, r0
429:	dcbz	r3, r0
430:	lmw	r16, 14 * L1_CACHE_BYTES(r4)
431:	stmw	r16, 14 * L1_CACHE_BYTES(r6)
	EX_TABLE(400b, \fixup)
	EX_TABLE(401b, \fixup)
	EX_TABLE(402b, \fixup)
	EX_TABLE(403b, \fixup)
	EX_TABLE(404b, \fixup)
	EX_TABLE(405b, \fixup)
	EX_TABLE(406b, \fixup)
	EX_TABLE(407b, \fixup)
	EX_TABLE(408b, \fixup)
	EX_TABLE(409b, \fixup)
	EX_TABLE(410b, \fixup)
	EX_TABLE(411b, \fixup)
	EX_TABLE(412b, \fixup)
	EX_TABLE(413b, \fixup)
	EX_TABLE(414b, \fixup)
	EX_TABLE(415b, \fixup)
	EX_TABLE(416b, \fixup)
	EX_TABLE(417b, \fixup)
	EX_TABLE(418b, \fixup)
	EX_TABLE(419b, \fixup)
	EX_TABLE(420b, \fixup)
	EX_TABLE(421b, \fixup)
	EX_TABLE(422b, \fixup)
	EX_TABLE(423b, \fixup)
	EX_TABLE(424b, \fixup)
	EX_TABLE(425b, \fixup)
	EX_TABLE(426b, \fixup)
	EX_TABLE(427b, \fixup)
	EX_TABLE(428b, \fixup)
	EX_TABLE(429b, \fixup)
	EX_TABLE(430b, \fixup)
	EX_TABLE(431b, \fixup)
.endm

.macro ROUND16
	ROUND16_BODY .Lround16_fault
	addi	r4, r4, 16 * L1_CACHE_BYTES
	addi	r6, r6, 16 * L1_CACHE_BYTES
	addi	r0, r6, 8 * L1_CACHE_BYTES	/* addi from r0 would add to 0 */
	bdnz	400b
.endm

/*
 * A copy of k = 16 q + m words, q = 0..3, m = 0..15, below 256 bytes: the
 * last m of r16-r31 at 64 q by one load-multiple and one store-multiple,
 * then q pairs of all sixteen at 128, 64, 0, then the end. The entries sit
 * in a table of 36-byte entries indexed by k; a fault in one sends the copy
 * back to its start for the word loop, which faults at the exact place.
 * \reg is 32 - m, 32 for none.
 */
.macro WORDS_ENTRY q, reg
.if \reg < 32
1:	lmw	%r\reg, 64 * \q(r4)
2:	stmw	%r\reg, 64 * \q(r6)
	EX_TABLE(1b, .Lshort_fault)
	EX_TABLE(2b, .Lshort_fault)
.endif
.if \q > 2
3:	lmw	r16, 128(r4)
4:	stmw	r16, 128(r6)
	EX_TABLE(3b, .Lshort_fault)
	EX_TABLE(4b, .Lshort_fault)
.endif
.if \q > 1
5:	lmw	r16, 64(r4)
6:	stmw	r16, 64(r6)
	EX_TABLE(5b, .Lshort_fault)
	EX_TABLE(6b, .Lshort_fault)
.endif
.if \q > 0
7:	lmw	r16, 0(r4)
8:	stmw	r16, 0(r6)
	EX_TABLE(7b, .Lshort_fault)
	EX_TABLE(8b, .Lshort_fault)
.endif
	b	.Lshort_done
.if \reg < 32
	.rept 6 - 2 * \q
	nop
	.endr
.else
	.rept 8 - 2 * \q
	nop
	.endr
.endif
.endm

/*
 * Both ends and the count whole words, or the general path at \other;
 * the short copies then take the frame for r16-r31.
 */
.macro ALIGNED_OR other
	or	r0, r3, r4
	or	r0, r0, r5
	andi.	r0, r0, 3
	bne	\other
.endm

.macro SHORT_ENTRY
	stwu	r1, -80(r1)
	stmw	r16, 16(r1)
.endm

/* unsigned long __copy_tofrom_user(void *to, const void *from, unsigned long n) */
_GLOBAL(__copy_tofrom_user)
	mr	r6, r3
	/* Below 256 bytes of whole words between word-aligned ends: the table. */
	cmplwi	r5, 255
	bgt	.Lmid
	ALIGNED_OR .Lgeneral_short
	SHORT_ENTRY
.Lshort_index:
	lis	r7, .Lshort_table@ha
	slwi	r8, r5, 3
	addi	r7, r7, .Lshort_table@l
	add	r8, r8, r5		/* 36 bytes an entry: 9 x n */
	add	r7, r7, r8
	mtctr	r7
	bctr
.Lshort_table:
	.irp q, 0, 1, 2, 3
	.irp reg, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17
	WORDS_ENTRY \q, \reg
	.endr
	.endr
.if . - .Lshort_table - 64 * 36
	.error "the short copies' table is not 64 entries of 36 bytes"
.endif
.Lshort_done:
	lmw	r16, 16(r1)
	addi	r1, r1, 80
	li	r3, 0
	blr
/* The cursors and the count are as at the start. */
.Lshort_fault:
	lmw	r16, 16(r1)
	addi	r1, r1, 80
	b	.Lrest

/*
 * 256 bytes to a page of whole words between word-aligned ends: rounds of
 * four pairs at their offsets while 256 bytes are left, then the rest
 * through the short copies' table. Below a page the reader's buffer is
 * most often in the cache already: the destination lines are not
 * established with dcbz, which would buy nothing there. A fault in a round
 * leaves the cursors at its start, ctr counting it and the rounds after.
 */
.Lmid:
	cmplwi	r5, 4096
	beq	.Lpage
	bgt	.Lgeneral
	ALIGNED_OR .Lgeneral
	SHORT_ENTRY
	srwi	r0, r5, 8
	mtctr	r0
	andi.	r5, r5, 255
1:	lmw	r16, 0(r4)
2:	stmw	r16, 0(r6)
3:	lmw	r16, 64(r4)
4:	stmw	r16, 64(r6)
5:	lmw	r16, 128(r4)
6:	stmw	r16, 128(r6)
7:	lmw	r16, 192(r4)
8:	stmw	r16, 192(r6)
	addi	r4, r4, 256
	addi	r6, r6, 256
	bdnz	1b
	EX_TABLE(1b, .Lwords_round_fault)
	EX_TABLE(2b, .Lwords_round_fault)
	EX_TABLE(3b, .Lwords_round_fault)
	EX_TABLE(4b, .Lwords_round_fault)
	EX_TABLE(5b, .Lwords_round_fault)
	EX_TABLE(6b, .Lwords_round_fault)
	EX_TABLE(7b, .Lwords_round_fault)
	EX_TABLE(8b, .Lwords_round_fault)
	b	.Lshort_index
.Lwords_round_fault:
	mfctr	r0
	slwi	r0, r0, 8
	add	r5, r5, r0
	b	.Lshort_fault

/*
 * A page to a line-aligned destination from a word-aligned source: eight
 * rounds of sixteen lines in line, with nothing after them, set up and left
 * at once. A fault goes back to the start of its round as in the line
 * rounds, with ctr made what their loop would hold.
 */
.Lpage:
	andi.	r0, r6, L1_CACHE_BYTES - 1
	bne	.Lgeneral
	andi.	r0, r4, 3
	bne	.Lgeneral
	stwu	r1, -80(r1)
	stmw	r16, 16(r1)
	li	r5, 0
	li	r7, L1_CACHE_BYTES
	li	r8, 2 * L1_CACHE_BYTES
	li	r9, 3 * L1_CACHE_BYTES
	li	r10, 4 * L1_CACHE_BYTES
	li	r11, 5 * L1_CACHE_BYTES
	li	r12, 6 * L1_CACHE_BYTES
	li	r3, 7 * L1_CACHE_BYTES
	/* Rounds 8 down to 1, the last with no cursor steps after it. */
	.irp	n, 8, 7, 6, 5, 4, 3, 2, 1
	addi	r0, r6, 8 * L1_CACHE_BYTES
	ROUND16_BODY .Lpage_fault\n
	.if \n - 1
	addi	r4, r4, 16 * L1_CACHE_BYTES
	addi	r6, r6, 16 * L1_CACHE_BYTES
	.endif
	.endr
	lmw	r16, 16(r1)
	addi	r1, r1, 80
	li	r3, 0
	blr
/* A fault in a round: ctr as the rounds' loop would have it there. */
	.irp	n, 8, 7, 6, 5, 4, 3, 2
.Lpage_fault\n:
	li	r0, \n
	b	1f
	.endr
.Lpage_fault1:
	li	r0, 1
1:	mtctr	r0
	b	.Lround16_fault

	/*
	 * n = 0 goes through the lines' and the rest's tests to .Ldone; below
	 * 4 bytes the rest's byte loop takes the copy, as the head's first
	 * word would reach past its end.
	 */
.Lgeneral_short:
	cmplwi	r5, 4
	blt	.Lrest
	/*
	 * Head: up to the destination's next line boundary, when n reaches
	 * it. The one to three bytes to the destination's word go as the word
	 * that starts with them, its other bytes stored again by what
	 * follows; a fault in it goes on byte by byte from the start, which
	 * faults at the exact place. Then the words to the line, by the
	 * update forms with the cursors one word behind.
	 */
	neg	r0, r6
	andi.	r0, r0, L1_CACHE_BYTES - 1
	beq	.Llines
	cmplw	r5, r0
	blt	.Lrest
	andi.	r7, r0, 3
	srwi	r8, r0, 2
	sub	r5, r5, r0		/* the head's bytes, r0 still */
	beq	2f
1:	lwz	r9, 0(r4)
	EX_TABLE(1b, .Lhead_fault)
11:	stw	r9, 0(r6)
	EX_TABLE(11b, .Lhead_fault)
	add	r4, r4, r7
	add	r6, r6, r7
2:	cmplwi	r8, 0
	beq	.Llines
	mtctr	r8
	addi	r4, r4, -4
	addi	r6, r6, -4
3:	lwzu	r0, 4(r4)
	EX_TABLE(3b, .Lld_words_behind)
31:	stwu	r0, 4(r6)
	EX_TABLE(31b, .Lst_words)
	bdnz	3b
	addi	r4, r4, 4
	addi	r6, r6, 4
	b	.Llines

	/*
	 * From 256 bytes, the head to the line boundary as the first 32 bytes'
	 * eight words at their offsets, four loaded then four stored, twice;
	 * those past the boundary are stored again by what follows. A fault in
	 * them goes on byte by byte from the start, which faults at the exact
	 * place.
	 */
.Lgeneral:
	neg	r0, r6
	andi.	r0, r0, L1_CACHE_BYTES - 1
	beq	.Llines
	.irp	off, 0, 16
40:	lwz	r3, \off(r4)
41:	lwz	r7, \off + 4(r4)
42:	lwz	r8, \off + 8(r4)
43:	lwz	r9, \off + 12(r4)
44:	stw	r3, \off(r6)
45:	stw	r7, \off + 4(r6)
46:	stw	r8, \off + 8(r6)
47:	stw	r9, \off + 12(r6)
	EX_TABLE(40b, .Lload_fault)
	EX_TABLE(41b, .Lload_fault)
	EX_TABLE(42b, .Lload_fault)
	EX_TABLE(43b, .Lload_fault)
	EX_TABLE(44b, .Lload_fault)
	EX_TABLE(45b, .Lload_fault)
	EX_TABLE(46b, .Lload_fault)
	EX_TABLE(47b, .Lload_fault)
	.endr
	add	r4, r4, r0
	add	r6, r6, r0
	sub	r5, r5, r0

	/*
	 * Whole lines. The source is prefetched d lines ahead: none for a
	 * single line, one for 2 to 4 lines, four for more; the last d lines
	 * are copied without prefetching beyond the source.
	 */
.Llines:
	srwi.	r7, r5, L1_CACHE_SHIFT
	andi.	r5, r5, L1_CACHE_BYTES - 1
	cmplwi	r7, 1
	blt	.Lrest
	li	r3, 4
	bgt	.Lrounds
	mtctr	r7
	addi	r4, r4, -4
	addi	r6, r6, -4
	b	.Llast_lines

	/*
	 * With the source word-aligned too, eight lines a round while eight
	 * are left, then two: each pair of destination lines is established
	 * with dcbz, then its 16 words move by one load-multiple and one
	 * store-multiple of r16-r31 (saved around the loops) at their offset
	 * in the round; the line offsets sit in r7-r12 and r3. An odd line is
	 * left for the line loop. A fault anywhere in a round goes back to its
	 * start and copies that round and the rest by words and bytes, which
	 * fault at the exact place.
	 */
.Lrounds:
	andi.	r0, r4, 3
	bne	1f
	stwu	r1, -80(r1)
	cmplwi	r7, 8
	stmw	r16, 16(r1)
	blt	.Lpairs
	li	r8, 2 * L1_CACHE_BYTES
	li	r9, 3 * L1_CACHE_BYTES
	li	r10, 4 * L1_CACHE_BYTES
	li	r11, 5 * L1_CACHE_BYTES
	li	r12, 6 * L1_CACHE_BYTES
	li	r3, 7 * L1_CACHE_BYTES
	cmplwi	r7, 16
	blt	.Lrounds8
	/*
	 * Sixteen lines a round while sixteen are left, the second eight's
	 * dcbz based at r0, eight lines ahead of the destination cursor.
	 */
	srwi	r0, r7, 4
	rlwimi	r5, r7, L1_CACHE_SHIFT, 28 - L1_CACHE_SHIFT, 31 - L1_CACHE_SHIFT
	mtctr	r0
	li	r7, L1_CACHE_BYTES
	addi	r0, r6, 8 * L1_CACHE_BYTES
	ROUND16
	/* The lines left go on in the frame: eight, then pairs. */
	cmplwi	r5, 2 * L1_CACHE_BYTES
	blt	.Lrounds_done
	srwi	r7, r5, L1_CACHE_SHIFT
	andi.	r5, r5, L1_CACHE_BYTES - 1
	cmplwi	r7, 8
	blt	.Lpairs
.Lrounds8:
	srwi	r0, r7, 3
	rlwimi	r5, r7, L1_CACHE_SHIFT, 29 - L1_CACHE_SHIFT, 31 - L1_CACHE_SHIFT
	mtctr	r0
	li	r7, L1_CACHE_BYTES
60:	dcbz	0, r6
61:	dcbz	r7, r6
62:	lmw	r16, 0(r4)
63:	stmw	r16, 0(r6)
64:	dcbz	r8, r6
65:	dcbz	r9, r6
66:	lmw	r16, 2 * L1_CACHE_BYTES(r4)
67:	stmw	r16, 2 * L1_CACHE_BYTES(r6)
68:	dcbz	r10, r6
69:	dcbz	r11, r6
70:	lmw	r16, 4 * L1_CACHE_BYTES(r4)
71:	stmw	r16, 4 * L1_CACHE_BYTES(r6)
72:	dcbz	r12, r6
73:	dcbz	r3, r6
74:	lmw	r16, 6 * L1_CACHE_BYTES(r4)
75:	stmw	r16, 6 * L1_CACHE_BYTES(r6)
	addi	r4, r4, 8 * L1_CACHE_BYTES
	addi	r6, r6, 8 * L1_CACHE_BYTES
	bdnz	60b
	b	.Lrounds_done
	EX_TABLE(60b, .Lround8_fault)
	EX_TABLE(61b, .Lround8_fault)
	EX_TABLE(62b, .Lround8_fault)
	EX_TABLE(63b, .Lround8_fault)
	EX_TABLE(64b, .Lround8_fault)
	EX_TABLE(65b, .Lround8_fault)
	EX_TABLE(66b, .Lround8_fault)
	EX_TABLE(67b, .Lround8_fault)
	EX_TABLE(68b, .Lround8_fault)
	EX_TABLE(69b, .Lround8_fault)
	EX_TABLE(70b, .Lround8_fault)
	EX_TABLE(71b, .Lround8_fault)
	EX_TABLE(72b, .Lround8_fault)
	EX_TABLE(73b, .Lround8_fault)
	EX_TABLE(74b, .Lround8_fault)
	EX_TABLE(75b, .Lround8_fault)
.Lpairs:
	srwi	r0, r7, 1
	rlwimi	r5, r7, L1_CACHE_SHIFT, 31 - L1_CACHE_SHIFT, 31 - L1_CACHE_SHIFT
	mtctr	r0
	li	r7, L1_CACHE_BYTES
5:	dcbz	0, r6
6:	dcbz	r7, r6
7:	lmw	r16, 0(r4)
8:	stmw	r16, 0(r6)
	addi	r4, r4, 2 * L1_CACHE_BYTES
	addi	r6, r6, 2 * L1_CACHE_BYTES
	bdnz	5b
.Lrounds_done:
	lmw	r16, 16(r1)
	addi	r1, r1, 80
	b	.Llines
	EX_TABLE(5b, .Lround_fault)
	EX_TABLE(6b, .Lround_fault)
	EX_TABLE(7b, .Lround_fault)
	EX_TABLE(8b, .Lround_fault)

	/*
	 * Ends aligned unalike: the destination is line-aligned here, the
	 * source not word-aligned. Eight lines a round while eight are left,
	 * as two halves of four: the destination lines established with dcbz,
	 * their 32 words loaded one by one into r16-r31 (saved around the
	 * loops), 16 at a time, each 16 stored by one store-multiple; then
	 * four lines, two and one the same way, as cr6 tells. The source
	 * cursor runs 4 bytes behind, so that a round's last load advances
	 * it. The source is prefetched d lines ahead, one when 2 to 4 lines,
	 * four when more; the last d lines are copied without prefetching. A
	 * fault goes back to the start of its round (of its half, in the
	 * second half of an eight-line round) and copies from there by words
	 * and bytes, which fault at the exact place.
	 */
1:	stwu	r1, -80(r1)
	cmplwi	cr7, r7, 5
	stmw	r16, 16(r1)
	blt	cr7, .Lunalike_few
	/* d = 4: four lines prefetched by the dcbz offsets r7, r3 and r0 */
	addi	r9, r7, -4		/* lines copied with a prefetch ahead */
	li	r7, L1_CACHE_BYTES
	dcbt	0, r4
	li	r3, 2 * L1_CACHE_BYTES
	dcbt	r7, r4
	li	r0, 3 * L1_CACHE_BYTES
	dcbt	r3, r4
	rlwinm	r10, r9, L1_CACHE_SHIFT, 29 - L1_CACHE_SHIFT, 31 - L1_CACHE_SHIFT
	dcbt	r4, r0
	add	r5, r5, r10		/* the lines after the rounds count as left */
	srwi.	r9, r9, 3
	addi	r5, r5, 4 * L1_CACHE_BYTES	/* and the last four */
	mtctr	r9
	addi	r4, r4, -4
	li	r12, 4 * L1_CACHE_BYTES + 4	/* prefetch offsets from the cursor */
	li	r8, 5 * L1_CACHE_BYTES + 4
	li	r9, 6 * L1_CACHE_BYTES + 4
	li	r11, 7 * L1_CACHE_BYTES + 4
	beq	3f
5:	dcbt	r12, r4
	dcbt	r8, r4
	dcbt	r9, r4
	dcbt	r11, r4
	UNALIKE_QUAD .Lunalike_oct_ld, .Lunalike_oct_st
	dcbt	r12, r4
	dcbt	r8, r4
	dcbt	r9, r4
	dcbt	r11, r4
	UNALIKE_QUAD .Lunalike_oct2_ld, .Lunalike_oct2_st
	bdnz	5b
	/*
	 * The lines after the rounds: cr6 holds their count's bits, lt 4,
	 * gt 2, eq 1. r0 stays 96 for the dcbz of the last four.
	 */
3:	mtcrf	0x02, r10
	bc	4, 24, 4f
	addi	r5, r5, -4 * L1_CACHE_BYTES
	dcbt	r12, r4
	dcbt	r8, r4
	dcbt	r9, r4
	dcbt	r11, r4
	UNALIKE_QUAD .Lunalike_last_ld, .Lunalike_last_st
4:	bc	4, 25, 6f
	addi	r5, r5, -2 * L1_CACHE_BYTES
	dcbt	r12, r4
	dcbt	r8, r4
	UNALIKE_PAIR
6:	bc	4, 26, 7f
	addi	r5, r5, -L1_CACHE_BYTES
	dcbt	r12, r4
	UNALIKE_LINE
	/* The last d lines: d = 1 when fewer than 5 lines, else 4. */
7:	bge	cr7, 8f
	addi	r5, r5, -L1_CACHE_BYTES
	UNALIKE_LINE
	b	.Lunalike_end
8:	addi	r5, r5, -4 * L1_CACHE_BYTES
	UNALIKE_QUAD .Lunalike_last_ld, .Lunalike_last_st
	/*
	 * The rest by .Lrest's word loop, the source cursor 4 bytes behind
	 * already and the destination's put behind with it.
	 */
.Lunalike_end:
	lmw	r16, 16(r1)
	addi	r1, r1, 80
	srwi.	r7, r5, 2
	clrlwi	r5, r5, 30
	addi	r6, r6, -4
	beq	.Lrest_bytes_behind
	mtctr	r7
	b	.Lrest_words
	/* 2 to 4 lines: d = 1, cr7 lt; the pair and line after one ahead. */
.Lunalike_few:
	addi	r9, r7, -1
	dcbt	0, r4
	li	r7, L1_CACHE_BYTES
	rlwinm	r10, r9, L1_CACHE_SHIFT, 30 - L1_CACHE_SHIFT, 31 - L1_CACHE_SHIFT
	addi	r5, r5, L1_CACHE_BYTES
	add	r5, r5, r10
	addi	r4, r4, -4
	li	r12, L1_CACHE_BYTES + 4
	li	r8, 2 * L1_CACHE_BYTES + 4
	b	3b

	/* A single line, the cursors 4 bytes behind. */
.Llast_lines:
	COPY_LINE
	bdnz	.Llast_lines
	srwi.	r7, r5, 2
	clrlwi	r5, r5, 30
	beq	.Lrest_bytes_behind
	mtctr	r7
	b	.Lrest_words

	/*
	 * The rest: words, then bytes, by the update forms with the cursors
	 * one step behind (a faulting access updates nothing: the fix-ups
	 * put them back on the access that faulted). After a word the last
	 * one to three bytes go as the word that ends with them, over bytes
	 * already copied: at a fault in it (ctr 0) r5 is the bytes not
	 * copied, and a load fault goes on byte by byte from the first.
	 */
.Lrest:
	srwi.	r7, r5, 2
	clrlwi	r5, r5, 30
	beq	2f
	mtctr	r7
	addi	r4, r4, -4
	addi	r6, r6, -4
.Lrest_words:
1:	lwzu	r0, 4(r4)
	EX_TABLE(1b, .Lld_words_behind)
11:	stwu	r0, 4(r6)
	EX_TABLE(11b, .Lst_words)
	bdnz	1b
	cmplwi	r5, 0
	beq	.Ldone
5:	lwzx	r0, r4, r5
	EX_TABLE(5b, .Lld_words_behind)
51:	stwx	r0, r6, r5
	EX_TABLE(51b, .Lst_words)
	li	r3, 0
	blr
/* No word: the bytes, with the cursors 4 bytes behind or at them. */
.Lrest_bytes_behind:
	addi	r4, r4, 4
	addi	r6, r6, 4
2:	cmplwi	r5, 0
	beq	.Ldone
	addi	r4, r4, -1
	addi	r6, r6, -1
3:	mtctr	r5
	li	r5, 0
4:	lbzu	r0, 1(r4)
	EX_TABLE(4b, .Lld_bytes_behind)
41:	stbu	r0, 1(r6)
	EX_TABLE(41b, .Lst_bytes)
	bdnz	4b
.Ldone:
	li	r3, 0
	blr

/*
 * Fix-ups: r5 becomes the bytes not copied, counted from the cursors. A
 * store fault returns it at once; a load fault goes on byte by byte up to
 * the byte that faults, then zeroes what is left of the destination.
 */
.Lld_bytes_behind:
	addi	r4, r4, 1
	addi	r6, r6, 1
.Lld_bytes:
	mfctr	r0
	add	r5, r5, r0
	b	.Lload_fault
.Lst_bytes:
	mfctr	r0
	add	r5, r5, r0
	b	.Lstore_fault
/* The head's first word: nothing copied, r0 the head's bytes. */
.Lhead_fault:
	add	r5, r5, r0
	b	.Lload_fault
.Lld_words_behind:
	addi	r4, r4, 4
	addi	r6, r6, 4
.Lld_words:
	mfctr	r0
	slwi	r0, r0, 2
	add	r5, r5, r0
	b	.Lload_fault
.Lst_words:
	mfctr	r0
	slwi	r0, r0, 2
	add	r5, r5, r0
	b	.Lstore_fault

/*
 * In an unaligned round: the source cursor 4 bytes behind the start of the
 * round or of its half, or past it when its last store-multiple faults. r5
 * counts what follows the round: in an eight-line round ctr counts it and
 * the rounds after, and a fault in its second half goes back to that half.
 */
.Lunalike_oct2_st:
	addi	r4, r4, -4 * L1_CACHE_BYTES
.Lunalike_oct2_ld:
	addi	r5, r5, -4 * L1_CACHE_BYTES
	b	2f
.Lunalike_oct_st:
	addi	r4, r4, -4 * L1_CACHE_BYTES
.Lunalike_oct_ld:
2:	mfctr	r0
	slwi	r0, r0, L1_CACHE_SHIFT + 3
	add	r5, r5, r0
	b	1f
.Lunalike_pair_st:
	addi	r4, r4, -2 * L1_CACHE_BYTES
.Lunalike_pair_ld:
	addi	r5, r5, 2 * L1_CACHE_BYTES
	b	1f
.Lunalike_line_st:
	addi	r4, r4, -L1_CACHE_BYTES
.Lunalike_line_ld:
	addi	r5, r5, L1_CACHE_BYTES
	b	1f
/* Four lines outside the rounds: those after them, or the last four. */
.Lunalike_last_st:
	addi	r4, r4, -4 * L1_CACHE_BYTES
.Lunalike_last_ld:
	addi	r5, r5, 4 * L1_CACHE_BYTES
1:	addi	r4, r4, 4
	lmw	r16, 16(r1)
	addi	r1, r1, 80
	b	.Lrest

/* In a round: the cursors are at its start; ctr counts it and the rest. */
.Lround16_fault:
	mfctr	r0
	slwi	r0, r0, 1			/* as rounds of eight lines */
	mtctr	r0
.Lround8_fault:
	mfctr	r0
	slwi	r0, r0, 2			/* as rounds of two lines */
	mtctr	r0
.Lround_fault:
	lmw	r16, 16(r1)
	addi	r1, r1, 80
	mfctr	r0
	slwi	r0, r0, L1_CACHE_SHIFT + 1
	add	r5, r5, r0
	b	.Lrest

/*
 * In a line: r7 = bytes of the line already stored. A load fault moves the
 * lagging cursors to the first byte not stored.
 */
.Lld_line16:
	li	r7, 16
	b	1f
.Lld_line0:
	li	r7, 0
1:	mfctr	r0
	slwi	r0, r0, L1_CACHE_SHIFT
	add	r5, r5, r0
	sub	r5, r5, r7
	addi	r7, r7, 4
	add	r4, r4, r7
	add	r6, r6, r7
	b	.Lload_fault

.Lst_line28:
	li	r7, 28
	b	1f
.Lst_line24:
	li	r7, 24
	b	1f
.Lst_line20:
	li	r7, 20
	b	1f
.Lst_line16:
	li	r7, 16
	b	1f
.Lst_line12:
	li	r7, 12
	b	1f
.Lst_line8:
	li	r7, 8
	b	1f
.Lst_line4:
	li	r7, 4
	b	1f
.Lst_line0:
	li	r7, 0
1:	mfctr	r0
	slwi	r0, r0, L1_CACHE_SHIFT
	add	r5, r5, r0
	sub	r5, r5, r7
.Lstore_fault:
	mr	r3, r5
	blr

.Lload_fault:
	cmplwi	r5, 0
	beq	.Lstore_fault
	mtctr	r5
1:	lbz	r0, 0(r4)
	EX_TABLE(1b, 2f)
11:	stb	r0, 0(r6)
	EX_TABLE(11b, .Lstore_fault)
	addi	r4, r4, 1
	addi	r6, r6, 1
	addi	r5, r5, -1
	bdnz	1b
	b	.Lstore_fault
2:	mtctr	r5
	li	r0, 0
3:	stb	r0, 0(r6)
	EX_TABLE(3b, .Lstore_fault)
	addi	r6, r6, 1
	bdnz	3b
	b	.Lstore_fault
	.globl	__copy_tofrom_user_end
__copy_tofrom_user_end:
	.size	__copy_tofrom_user, . - __copy_tofrom_user
EXPORT_KSYM(__copy_tofrom_user)
