/*
 * Time of day without a system call: the time base since the kernel's last
 * stamp, scaled to units of 2^-20 s and added to the stamp, read again
 * whenever the kernel updated the page meanwhile. Clocks other than the
 * wall and monotonic ones go to the system call, and so do resolutions:
 * they change when the kernel's timers turn high-resolution.
 */
#include <asm/ppc_asm.h>
#include <asm/vdso.h>

#define NSEC_PER_SEC 1000000000
#define USEC_PER_SEC 1000000
#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1
#define NR_clock_gettime 246
#define NR_clock_getres 247
#define SPRN_TBRL 268
#define SPRN_TBRU 269

/*
 * r9 = data page. r11 := the update count once even, r5:r6 := the ticks
 * since the stamp, CR0 := r5 compared with 0. Clobbers r0, r7 and r8.
 */
#define TICKS_SINCE_STAMP			\
1:	lwz	r11, VDSO_TB_UPDATE_COUNT(r9);	\
	andi.	r0, r11, 1;			\
	bne-	1b;	/* the kernel is writing */ \
2:	mfspr	r5, SPRN_TBRU;			\
	mfspr	r6, SPRN_TBRL;			\
	mfspr	r0, SPRN_TBRU;			\
	cmplw	r0, r5;				\
	bne-	2b;				\
	lwz	r7, (VDSO_TB_ORIG_STAMP + 4)(r9); \
	lwz	r8, VDSO_TB_ORIG_STAMP(r9);	\
	subfc	r6, r7, r6;			\
	subfe.	r5, r8, r5

	.text
/*
 * r9 = data page. Returns r3:r4 = wall time in 2^-20 s and r11 = the
 * update count it started from; the caller compares the count again.
 * Clobbers r0, r5-r8 and CR0.
 */
	.balign	4
__do_get_xsec:
	TICKS_SINCE_STAMP
/*
 * r5:r6 ticks since the stamp -> r3:r4 = the stamp plus the ticks in
 * 2^-20 s. Clobbers r0, r5-r8.
 */
__xsec_of_ticks:
	lwz	r7, VDSO_TB_TO_XS(r9)
	lwz	r8, (VDSO_TB_TO_XS + 4)(r9)
	/* r3:r4 = the upper 64 bits of (r5:r6) * (r7:r8) */
	mulhwu	r3, r6, r8
	mullw	r4, r6, r7
	addc	r3, r3, r4
	mulhwu	r4, r6, r7
	addze	r4, r4
	mullw	r0, r5, r8
	addc	r3, r3, r0
	mulhwu	r0, r5, r8
	adde	r4, r4, r0
	mulhwu	r6, r5, r7
	addze	r6, r6
	mullw	r0, r5, r7
	addc	r4, r4, r0
	addze	r3, r6
	lwz	r5, VDSO_STAMP_XSEC(r9)
	lwz	r6, (VDSO_STAMP_XSEC + 4)(r9)
	addc	r4, r4, r6
	adde	r3, r3, r5
	blr

/* r5 := whole seconds of r3:r4; r4 := its fraction shifted to the top 20 bits */
#define XSEC_SPLIT				\
	rlwinm	r5, r4, 12, 20, 31;		\
	rlwimi	r5, r3, 12, 0, 19;		\
	rlwinm	r4, r4, 12, 0, 19

/* int __kernel_gettimeofday(struct timeval *tv, struct timezone *tz) */
V_FUNCTION_BEGIN(__kernel_gettimeofday)
	mflr	r12
	mr	r10, r3
	GET_DATAPAGE(r9, r0)
	cmplwi	r4, 0
	beq	1f
	lwz	r5, VDSO_TZ_MINUTESWEST(r9)
	lwz	r6, VDSO_TZ_DSTTIME(r9)
	stw	r5, 0(r4)
	stw	r6, 4(r4)
1:	cmplwi	r10, 0
	beq	3f
2:	bl	__do_get_xsec
	lwz	r0, VDSO_TB_UPDATE_COUNT(r9)
	cmplw	r0, r11
	bne-	2b
	XSEC_SPLIT
	LOAD_IMM(r6, USEC_PER_SEC)
	mulhwu	r4, r4, r6
	stw	r5, 0(r10)
	stw	r4, 4(r10)
3:	mtlr	r12
	crclr	3
	li	r3, 0
	blr
V_FUNCTION_END(__kernel_gettimeofday)

/*
 * int __kernel_clock_gettime(clockid_t id, struct timespec *tp)
 *
 * The time base read in the update count's window; ticks since the stamp
 * that fit in 32 bits (seconds of them) are scaled with three multiplies,
 * longer spans take the full product.
 */
V_FUNCTION_BEGIN(__kernel_clock_gettime)
	cmplwi	cr5, r3, CLOCK_MONOTONIC
	cmplwi	r3, CLOCK_REALTIME
	cror	2, 2, 22		/* either clock */
	bne	99f
	mflr	r12
	mr	r10, r4
	GET_DATAPAGE(r9, r0)
	mtlr	r12
7:	TICKS_SINCE_STAMP
	bne-	5f
	lwz	r7, VDSO_TB_TO_XS(r9)
	lwz	r8, (VDSO_TB_TO_XS + 4)(r9)
	/* r4 = the upper 32 bits of the 96-bit r6 * (r7:r8) */
	mulhwu	r8, r6, r8
	mullw	r0, r6, r7
	mulhwu	r4, r6, r7
	addc	r8, r8, r0
	addze	r4, r4
	lwz	r3, VDSO_STAMP_XSEC(r9)
	lwz	r6, (VDSO_STAMP_XSEC + 4)(r9)
	addc	r4, r4, r6
	addze	r3, r3
3:	lwz	r7, VDSO_WTOM_SEC(r9)
	lwz	r8, VDSO_WTOM_NSEC(r9)
	lwz	r0, VDSO_TB_UPDATE_COUNT(r9)
	cmplw	r0, r11
	bne-	7b
	XSEC_SPLIT
	LOAD_IMM(r6, NSEC_PER_SEC)
	mulhwu	r4, r4, r6
	bne	cr5, 4f			/* the wall clock: done */
	add	r5, r5, r7
	add	r4, r4, r8
	cmpwi	r4, 0
	bge	6f
	add	r4, r4, r6
	addi	r5, r5, -1
	b	4f
6:	cmplw	r4, r6
	blt	4f
	subf	r4, r6, r4
	addi	r5, r5, 1
4:	stw	r5, 0(r10)
	stw	r4, 4(r10)
	crclr	3
	li	r3, 0
	blr
5:	bl	__xsec_of_ticks
	mtlr	r12
	b	3b
99:	li	r0, NR_clock_gettime
	sc
	blr
V_FUNCTION_END(__kernel_clock_gettime)

/* int __kernel_clock_getres(clockid_t id, struct timespec *res) */
V_FUNCTION_BEGIN(__kernel_clock_getres)
	li	r0, NR_clock_getres
	sc
	blr
V_FUNCTION_END(__kernel_clock_getres)
