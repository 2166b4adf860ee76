/*
 * __flush_icache_range: making instructions written to memory visible to
 * instruction fetch, one 32-byte line at a time.
 */
#include <asm/cache.h>
#include <asm/cputable.h>
#include <asm/feature-fixups.h>
#include <asm/ppc_asm.h>
#include <xumel/export.h>

/* void __flush_icache_range(unsigned long start, unsigned long stop) */
_GLOBAL(__flush_icache_range)
BEGIN_FTR_SECTION
	blr				/* coherent instruction cache: nothing to do */
END_FTR_SECTION_IFSET(CPU_FTR_COHERENT_ICACHE)
	rlwinm	r3, r3, 0, 0, 31 - L1_CACHE_SHIFT
	subf	r4, r3, r4
	addi	r4, r4, L1_CACHE_BYTES - 1
	srwi.	r4, r4, L1_CACHE_SHIFT
	beqlr
	mtctr	r4
	mr	r6, r3
1:	dcbst	0, r3
	addi	r3, r3, L1_CACHE_BYTES
	bdnz	1b
	sync
	mtctr	r4
2:	icbi	0, r6
	addi	r6, r6, L1_CACHE_BYTES
	bdnz	2b
	sync
	isync
	blr
	.size	__flush_icache_range, . - __flush_icache_range
EXPORT_KSYM(__flush_icache_range)
