/*
 * Making freshly written code visible to instruction fetch: data blocks
 * written back, instruction blocks invalidated, block sizes from the data
 * page. Cores whose instruction fetch sees data stores get the _p5 form.
 */
#include <asm/ppc_asm.h>
#include <asm/vdso.h>

	.text
/* int __kernel_sync_dicache(unsigned long start, unsigned long end) */
V_FUNCTION_BEGIN(__kernel_sync_dicache)
	cmplw	r4, r3
	ble	3f
	mflr	r12
	GET_DATAPAGE(r10, r0)
	mtlr	r12
	lwz	r7, VDSO_DCACHE_BLOCK_SIZE(r10)
	lwz	r9, VDSO_DCACHE_LOG_BLOCK_SIZE(r10)
	addi	r5, r7, -1
	andc	r6, r3, r5		/* first block */
	subf	r8, r6, r4
	add	r8, r8, r5
	srw	r8, r8, r9		/* number of blocks */
	mtctr	r8
1:	dcbst	0, r6
	add	r6, r6, r7
	bdnz	1b
	sync
	lwz	r7, VDSO_ICACHE_BLOCK_SIZE(r10)
	lwz	r9, VDSO_ICACHE_LOG_BLOCK_SIZE(r10)
	addi	r5, r7, -1
	andc	r6, r3, r5
	subf	r8, r6, r4
	add	r8, r8, r5
	srw	r8, r8, r9
	mtctr	r8
2:	icbi	0, r6
	add	r6, r6, r7
	bdnz	2b
	isync
3:	crclr	3
	li	r3, 0
	blr
V_FUNCTION_END(__kernel_sync_dicache)

V_FUNCTION_BEGIN(__kernel_sync_dicache_p5)
	sync
	isync
	crclr	3
	li	r3, 0
	blr
V_FUNCTION_END(__kernel_sync_dicache_p5)
