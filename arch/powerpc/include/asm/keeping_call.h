// A call that keeps every register but LR: KEEPING_CALL(name, target)
// makes an entry that saves the volatile registers, CTR, XER and CR, calls
// target with r3 as it came and restores them all. Inline assembly reaches
// such an entry by bl naming only LR (and memory) as clobbered, so a rare
// slow path costs the inline code around it no registers.
//
// keeping_call(fn, args...) is the same for any function of up to four
// word arguments, through one entry (keeping_call_entry,
// arch/powerpc/kernel/switch_32.S): only r3, r4 (the result) and LR change.
//
// keeping_call_r3(fn, args...) keeps r3 as well (keeping_call_r3_entry):
// the result, if any, comes back in r4, so a value the caller holds in r3
// stays there across the rare call.
//
// From C the call parks LR in r0 around the bl (KEEPING_BL) and names r0
// as clobbered instead of LR: a function whose only calls are keeping
// calls needs no frame to keep its return address, and the two moves run
// only on the rare path.
#pragma once

#define KEEPING_BL(target) "mflr 0\n\tbl " target "\n\tmtlr 0"

#ifdef __ASSEMBLY__
#include <asm/ppc_asm.h>

#define KEEP_FRAME 96

/* The frame of a keeping entry: r5-r12, CR, CTR and XER saved. */
#define KEEPING_SAVE                            \
	stwu	r1, -KEEP_FRAME(r1);                \
	stw	r0, 8(r1);                             \
	mflr	r0;                                 \
	stw	r0, KEEP_FRAME + 4(r1);                \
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
	stw	r0, 60(r1)

/* Its restore and return. */
#define KEEPING_RESTORE                         \
	lwz	r0, 60(r1);                            \
	mtxer	r0;                                 \
	lwz	r0, 56(r1);                            \
	mtctr	r0;                                 \
	lwz	r0, 52(r1);                            \
	mtcr	r0;                                 \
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
	blr

#define KEEPING_CALL(name, target)              \
	.text;                                      \
	.globl	name;                              \
	.type	name, @function;                   \
name:                                           \
	KEEPING_SAVE;                               \
	stw	r3, 12(r1);                            \
	stw	r4, 16(r1);                            \
	bl	target;                                \
	lwz	r3, 12(r1);                            \
	lwz	r4, 16(r1);                            \
	KEEPING_RESTORE;                            \
	.size	name, . - name
#else
#include <xumel/types.h>

template <typename R, typename... A>
static inline R keeping_call_words(R (*fn)(A...), unsigned long a0, unsigned long a1,
                                   unsigned long a2, unsigned long a3) {
    register unsigned long r3 asm("r3") = a0, r4 asm("r4") = a1;
    register unsigned long r5 asm("r5") = a2, r6 asm("r6") = a3;
    register R (*r12)(A...) asm("r12") = fn;
    asm volatile(KEEPING_BL("keeping_call_entry")
                 : "+r"(r3), "+r"(r4)
                 : "r"(r5), "r"(r6), "r"(r12)
                 : "r0", "memory");
    if constexpr (__is_same(R, void))
        return;
    else if constexpr (sizeof(R) == 8)
        return (R)(((u64)r3 << 32) | r4);
    else
        return (R)r3;
}

template <typename R, typename... A>
static inline R keeping_call_r3_words(R (*fn)(A...), unsigned long a0, unsigned long a1,
                                      unsigned long a2, unsigned long a3) {
    register unsigned long r3 asm("r3") = a0, r4 asm("r4") = a1;
    register unsigned long r5 asm("r5") = a2, r6 asm("r6") = a3;
    register R (*r12)(A...) asm("r12") = fn;
    asm volatile(KEEPING_BL("keeping_call_r3_entry")
                 : "+r"(r4)
                 : "r"(r3), "r"(r5), "r"(r6), "r"(r12)
                 : "r0", "memory");
    if constexpr (__is_same(R, void)) {
        return;
    } else {
        static_assert(sizeof(R) <= sizeof(unsigned long), "a word's result at most");
        return (R)r4;
    }
}

template <typename T> static inline unsigned long keeping_word(T v) {
    static_assert(sizeof(T) <= sizeof(unsigned long), "word arguments only");
    return (unsigned long)v;
}

template <typename R, typename... A, typename... B>
static inline R keeping_call(R (*fn)(A...), B... args) {
    static_assert(sizeof...(A) == sizeof...(B) && sizeof...(A) <= 4, "up to four arguments");
    unsigned long w[4] = {keeping_word(args)...};
    return keeping_call_words(fn, w[0], w[1], w[2], w[3]);
}

template <typename R, typename... A, typename... B>
static inline R keeping_call_r3(R (*fn)(A...), B... args) {
    static_assert(sizeof...(A) == sizeof...(B) && sizeof...(A) <= 4, "up to four arguments");
    if constexpr (sizeof...(A) == 0) {
        // No argument: r3 holds whatever the caller keeps there.
        register unsigned long r4 asm("r4");
        register R (*r12)(A...) asm("r12") = fn;
        asm volatile(KEEPING_BL("keeping_call_r3_entry")
                     : "=r"(r4)
                     : "r"(r12)
                     : "r0", "memory");
        if constexpr (!__is_same(R, void)) {
            static_assert(sizeof(R) <= sizeof(unsigned long), "a word's result at most");
            return (R)r4;
        }
    } else {
        unsigned long w[4] = {keeping_word(args)...};
        return keeping_call_r3_words(fn, w[0], w[1], w[2], w[3]);
    }
}
#endif
