/*
 * The vDSO image in the kernel's page-aligned data, padded to its pages,
 * with the data page right after it as in every mapping.
 */
#include <asm/page.h>
#include <asm/vdso.h>

	.section .data..page_aligned, "aw"
	.balign	PAGE_SIZE
	.globl	vdso32_start
vdso32_start:
	.incbin	VDSO32_IMAGE
	.if	(. - vdso32_start) > VDSO32_PAGES * PAGE_SIZE
	.error	"the vDSO image does not fit its pages"
	.endif
	.org	vdso32_start + VDSO32_PAGES * PAGE_SIZE
	.globl	vdso32_end
vdso32_end:
	.globl	vdso_data_store
vdso_data_store:
	.space	PAGE_SIZE
