// A call that keeps every register but LR: KEEPING_CALL(name, target)
// makes an entry that saves the volatile registers, CTR, XER and CR, calls
// target with r3 as it came and restores them all. Inline assembly reaches
// such an entry by bl naming only LR (and memory) as clobbered, so a rare
// slow path costs the inline code around it no registers.
#pragma once

#ifdef __ASSEMBLY__
#include <asm/ppc_asm.h>

#define KEEP_FRAME 96

#define KEEPING_CALL(name, target)              \
	.text;                                      \
	.globl	name;                              \
	.type	name, @function;                   \
name:                                           \
	stwu	r1, -KEEP_FRAME(r1);                \
	stw	r0, 8(r1);                             \
	mflr	r0;                                 \
	stw	r0, KEEP_FRAME + 4(r1);                \
	stw	r3, 12(r1);                            \
	stw	r4, 16(r1);                            \
	stw	r5, 20(r1);                            \
	stw	r6, 24(r1);                            \
	stw	r7, 28(r1);                            \
	stw	r8, 32(r1);                            \
	stw	r9, 36(r1);                            \
	stw	r10, 40(r1);                           \
	stw	r11, 44(r1);                           \
	stw	r12, 48(r1);                           \
	mfcr	r0;                                 \
	stw	r0, 52(r1);                            \
	mfctr	r0;                                 \
	stw	r0, 56(r1);                            \
	mfxer	r0;                                 \
	stw	r0, 60(r1);                            \
	bl	target;                                \
	lwz	r0, 60(r1);                            \
	mtxer	r0;                                 \
	lwz	r0, 56(r1);                            \
	mtctr	r0;                                 \
	lwz	r0, 52(r1);                            \
	mtcr	r0;                                 \
	lwz	r3, 12(r1);                            \
	lwz	r4, 16(r1);                            \
	lwz	r5, 20(r1);                            \
	lwz	r6, 24(r1);                            \
	lwz	r7, 28(r1);                            \
	lwz	r8, 32(r1);                            \
	lwz	r9, 36(r1);                            \
	lwz	r10, 40(r1);                           \
	lwz	r11, 44(r1);                           \
	lwz	r12, 48(r1);                           \
	lwz	r0, KEEP_FRAME + 4(r1);                \
	mtlr	r0;                                 \
	lwz	r0, 8(r1);                             \
	addi	r1, r1, KEEP_FRAME;                 \
	blr;                                        \
	.size	name, . - name
#endif
