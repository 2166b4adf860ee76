/*
 * vDSO entry points that read the data page: the system-call map and the
 * time-base frequency. The word the kernel fills with the distance from
 * itself to the data page sits here too.
 */
#include <asm/ppc_asm.h>
#include <asm/vdso.h>

	.text
	.globl	__kernel_datapage_offset
	.type	__kernel_datapage_offset, @object
	.balign	4
__kernel_datapage_offset:
	.long	0
	.size	__kernel_datapage_offset, 4

/* unsigned int *__kernel_get_syscall_map(unsigned int *count) */
V_FUNCTION_BEGIN(__kernel_get_syscall_map)
	mflr	r12
	mr	r4, r3
	GET_DATAPAGE(r3, r0)
	mtlr	r12
	addi	r3, r3, VDSO_SYSCALL_MAP
	cmplwi	r4, 0
	beq	1f
	li	r0, VDSO32_NR_SYSCALLS
	stw	r0, 0(r4)
1:	crclr	3			/* CR0[SO]: success */
	blr
V_FUNCTION_END(__kernel_get_syscall_map)

/* unsigned long long __kernel_get_tbfreq(void) */
V_FUNCTION_BEGIN(__kernel_get_tbfreq)
	mflr	r12
	GET_DATAPAGE(r3, r0)
	mtlr	r12
	lwz	r4, (VDSO_TB_TICKS_PER_SEC + 4)(r3)
	lwz	r3, VDSO_TB_TICKS_PER_SEC(r3)
	crclr	3
	blr
V_FUNCTION_END(__kernel_get_tbfreq)
