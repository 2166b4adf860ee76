/*
 * A next image for the kexec hand-over test: it runs at its physical
 * address through the one-to-one map the board left, maps the SoC's
 * register block, checks its two boot words against the ones the test
 * wrote beside it, says so on the console and resets the board.
 */
#include <asm/ppc_asm.h>
#include <asm/reg.h>

	.section .text.kexec_next, "ax"
	.balign	4
	.globl	kexec_next_image
kexec_next_image:
	bl	1f
1:	mflr	r20
	/* TLB1 entry 7: 0xf0000000 -> 0xf_e000_0000, 1 MB, inhibited, guarded */
	lis	r5, 0x1007
	mtspr	SPRN_MAS0, r5
	lis	r5, 0xc000
	ori	r5, r5, 0x0500
	mtspr	SPRN_MAS1, r5
	lis	r5, 0xf000
	ori	r5, r5, 0x000a
	mtspr	SPRN_MAS2, r5
	lis	r5, 0xe000
	ori	r5, r5, 0x0005
	mtspr	SPRN_MAS3, r5
	li	r5, 0xf
	mtspr	SPRN_MAS7, r5
	isync
	tlbwe
	isync
	lis	r21, 0xf000
	ori	r21, r21, 0x4500		/* UART 0 */
	lwz	r5, kexec_next_words - 1b(r20)
	cmpw	r3, r5
	bne	2f
	lwz	r5, kexec_next_words + 4 - 1b(r20)
	cmpw	r4, r5
	bne	2f
	addi	r22, r20, 6f - 1b
	b	3f
2:	addi	r22, r20, 7f - 1b
3:	lbz	r6, 0(r22)
	cmpwi	r6, 0
	beq	5f
4:	lbz	r7, 5(r21)			/* line status: room to send */
	andi.	r7, r7, 0x20
	beq	4b
	stb	r6, 0(r21)
	sync
	addi	r22, r22, 1
	b	3b
5:	lis	r5, 0xf00e
	ori	r5, r5, 0x00b0			/* reset control */
	li	r6, 2
	stw	r6, 0(r5)
	sync
8:	b	8b
	.balign	4
	.globl	kexec_next_words
kexec_next_words:
	.long	0, 0
6:	.asciz	"kexec: next image runs with its boot words\r\n"
7:	.asciz	"kexec: next image got the wrong boot words\r\n"
	.balign	4
	.globl	kexec_next_image_end
kexec_next_image_end:
