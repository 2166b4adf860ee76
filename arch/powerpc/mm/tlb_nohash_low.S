/*
 * TLB invalidation primitives: everything by flash invalidation, one
 * address by search and rewrite, one PID by tlbilx where the core has it.
 * Each runs with external interrupts off: the MAS registers are shared
 * with every other TLB operation.
 */
#include <asm/feature-fixups.h>
#include <asm/mmu.h>
#include <asm/ppc_asm.h>
#include <asm/reg.h>

/* Every TLB array; protected entries survive. */
_GLOBAL(tlb_inval_all)
	mfmsr	r10
	wrteei	0
	li	r3, MMUCSR0_TLBFI
	mtspr	SPRN_MMUCSR0, r3
1:	mfspr	r3, SPRN_MMUCSR0
	andi.	r3, r3, MMUCSR0_TLBFI
	bne	1b
	msync
	isync
	wrtee	r10
	blr

/*
 * r3 = address, r4 = PID. Drops the 4 KB translation found for them;
 * a protected (fixed) entry that covers the address is left in place.
 * tlb_flush_pid_page is the same entry under the name asm/tlbflush.h
 * gives it.
 */
_GLOBAL(tlb_flush_pid_page)
_GLOBAL(tlb_inval_va)
	mfmsr	r10
	wrteei	0
	slwi	r4, r4, 16
	ori	r4, r4, MAS6_ISIZE_4K
	mtspr	SPRN_MAS6, r4
	isync
	tlbsx	0, r3
	mfspr	r4, SPRN_MAS1
	andis.	r5, r4, MAS1_VALID@h
	beq	1f
	andis.	r5, r4, MAS1_IPROT@h
	bne	1f
	rlwinm	r4, r4, 0, 1, 31		/* clear VALID */
	mtspr	SPRN_MAS1, r4
	tlbwe
	msync
	isync
1:	wrtee	r10
	blr

/*
 * r3 = PID. Without the invalidate-by-PID instruction (the e500) this is
 * the flash invalidation of everything; the MMU fix-ups put tlbilx in its
 * place on cores that have it.
 */
_GLOBAL(tlb_inval_pid)
	mfmsr	r10
	wrteei	0
BEGIN_MMU_FTR_SECTION
	li	r4, MMUCSR0_TLBFI
	mtspr	SPRN_MMUCSR0, r4
1:	mfspr	r4, SPRN_MMUCSR0
	andi.	r4, r4, MMUCSR0_TLBFI
	bne	1b
	msync
	isync
	nop
MMU_FTR_SECTION_ELSE
	mfspr	r4, SPRN_MAS6
	slwi	r3, r3, 16
	mtspr	SPRN_MAS6, r3
	isync
	.long	0x7c200024			/* tlbilx 1,0,0: by the PID in MAS6 */
	msync
	isync
	mtspr	SPRN_MAS6, r4
ALT_MMU_FTR_SECTION_END(MMU_FTR_USE_TLBILX, 0)
	wrtee	r10
	blr
