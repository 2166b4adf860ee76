/*
 * A target that changes every volatile register, CTR, XER and CR, wrapped
 * as a keeping call; and the checker below.
 *
 * u32 keeping_call_check(raw_spinlock *lock, void (*entry)(void)): loads a
 * pattern into r0, r4-r12, CTR, XER and CR, calls entry with the lock in r3
 * and returns a mask of what came back changed: bit n for rn (bit 3 for
 * r3), bit 13 CTR, bit 14 XER, bit 15 CR.
 */
#include <asm/keeping_call.h>
#include <asm/ppc_asm.h>

_GLOBAL(keeping_clobber_all)
	li	r0, -1
	li	r3, -1
	li	r4, -1
	li	r5, -1
	li	r6, -1
	li	r7, -1
	li	r8, -1
	li	r9, -1
	li	r10, -1
	li	r11, -1
	li	r12, -1
	mtctr	r0
	mtxer	r0
	mtcr	r0
	blr

KEEPING_CALL(keeping_clobber_all_kept, keeping_clobber_all)

/* The same target through the generic entry, which takes it in r12. */
_GLOBAL(keeping_entry_clobber_all)
	lis	r12, keeping_clobber_all@ha
	addi	r12, r12, keeping_clobber_all@l
	b	keeping_call_entry

/* And through the entry that keeps r3 as well. */
_GLOBAL(keeping_r3_entry_clobber_all)
	lis	r12, keeping_clobber_all@ha
	addi	r12, r12, keeping_clobber_all@l
	b	keeping_call_r3_entry

#define PAT(n) (0x5a000000 + ((n) << 8) + (n))
#define LOADPAT(n) lis r##n, PAT(n)@h; ori r##n, r##n, PAT(n)@l
#define CHECK(n)                                \
	lis	r14, PAT(n)@h;                         \
	ori	r14, r14, PAT(n)@l;                    \
	cmpw	r##n, r14;                          \
	beq	1f;                                    \
	ori	r15, r15, 1 << (n);                    \
1:

_GLOBAL(keeping_call_check)
	stwu	r1, -48(r1)
	mflr	r0
	stw	r0, 52(r1)
	stw	r14, 8(r1)
	stw	r15, 12(r1)
	stw	r16, 16(r1)
	stw	r17, 20(r1)
	mr	r16, r3
	mr	r17, r4
	LOADPAT(5)
	mtctr	r5
	lis	r5, 0x2000
	ori	r5, r5, 0x005a			/* CA and a byte count */
	mtxer	r5
	lis	r5, 0x1234
	ori	r5, r5, 0x5678
	mtcr	r5
	mtlr	r17
	mr	r3, r16
	LOADPAT(0)
	LOADPAT(4)
	LOADPAT(5)
	LOADPAT(6)
	LOADPAT(7)
	LOADPAT(8)
	LOADPAT(9)
	LOADPAT(10)
	LOADPAT(11)
	LOADPAT(12)
	blrl
	li	r15, 0
	mfcr	r14
	mr	r17, r14			/* CR before any compare */
	cmpw	r3, r16
	beq	1f
	ori	r15, r15, 1 << 3
1:	CHECK(0)
	CHECK(4)
	CHECK(5)
	CHECK(6)
	CHECK(7)
	CHECK(8)
	CHECK(9)
	CHECK(10)
	CHECK(11)
	CHECK(12)
	mfctr	r5
	lis	r14, PAT(5)@h
	ori	r14, r14, PAT(5)@l
	cmpw	r5, r14
	beq	1f
	ori	r15, r15, 1 << 13
1:	mfxer	r5
	lis	r6, 0xe000			/* SO OV CA */
	ori	r6, r6, 0x7f			/* and the byte count */
	and	r5, r5, r6
	lis	r14, 0x2000
	ori	r14, r14, 0x005a
	cmpw	r5, r14
	beq	1f
	ori	r15, r15, 1 << 14
1:	lis	r14, 0x1234
	ori	r14, r14, 0x5678
	cmpw	r17, r14
	beq	1f
	ori	r15, r15, 1 << 15
1:	mr	r3, r15
	lwz	r14, 8(r1)
	lwz	r15, 12(r1)
	lwz	r16, 16(r1)
	lwz	r17, 20(r1)
	lwz	r0, 52(r1)
	mtlr	r0
	addi	r1, r1, 48
	blr
