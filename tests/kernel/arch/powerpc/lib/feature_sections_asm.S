/*
 * Feature sections that start-up patches for the running core (e500v2:
 * doze/nap, no coherent instruction cache, MMU feature 0x10).
 * xtest_ftr_sections returns the bits of the code that survived: 0x1 and
 * 0x8 only, and the alternative's branch out of itself must skip 0x10.
 */
#include <asm/cputable.h>
#include <asm/feature-fixups.h>
#include <asm/ppc_asm.h>

_GLOBAL(xtest_ftr_sections)
	li	r3, 0
BEGIN_FTR_SECTION
	ori	r3, r3, 0x1		/* kept: the core can doze and nap */
END_FTR_SECTION_IFSET(CPU_FTR_DOZE_NAP)
BEGIN_FTR_SECTION
	ori	r3, r3, 0x2		/* becomes a no-operation */
	ori	r3, r3, 0x2
END_FTR_SECTION_IFSET(CPU_FTR_COHERENT_ICACHE)
BEGIN_FTR_SECTION
	ori	r3, r3, 0x4		/* replaced by the alternative */
	nop
	nop
FTR_SECTION_ELSE
	ori	r3, r3, 0x8
	b	1f			/* leaves the alternative: re-encoded */
ALT_FTR_SECTION_END(CPU_FTR_COHERENT_ICACHE, CPU_FTR_COHERENT_ICACHE)
	ori	r3, r3, 0x10
1:
BEGIN_MMU_FTR_SECTION
	ori	r3, r3, 0x20		/* the core has MMU feature 0x10 */
END_MMU_FTR_SECTION_IFCLR(0x10)
	blr
	.size	xtest_ftr_sections, . - xtest_ftr_sections
