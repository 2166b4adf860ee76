// Atomic single-bit updates of a word, done with a reservation loop
// (lwarx/stwcx.). The exception return clears any reservation, so an
// interrupt between the load and the store makes the store fail and the loop
// retry: the updates are atomic against interrupts on the one processor.
#pragma once

#include <xumel/types.h>

#define __DEFINE_BITOP(fn, insn)                                                   \
    static inline unsigned long fn(unsigned long mask, volatile unsigned long *p) { \
        unsigned long old, t;                                                      \
        asm volatile("1:	lwarx	%0,0,%3\n"                                     \
                     "	" insn "	%1,%0,%2\n"                                     \
                     "	stwcx.	%1,0,%3\n"                                        \
                     "	bne-	1b"                                                \
                     : "=&r"(old), "=&r"(t)                                        \
                     : "r"(mask), "r"(p)                                           \
                     : "cc", "memory");                                            \
        return old;                                                                \
    }

// Each returns the word as it was before the update.
__DEFINE_BITOP(__atomic_or_bits, "or")
__DEFINE_BITOP(__atomic_andc_bits, "andc")
__DEFINE_BITOP(__atomic_xor_bits, "xor")

#undef __DEFINE_BITOP

// Sets the bits of set and clears those of clear in one update; the word
// as it was before.
static inline unsigned long __atomic_or_andc_bits(unsigned long set, unsigned long clear,
                                                  volatile unsigned long *p) {
    unsigned long old, t;
    asm volatile("1:	lwarx	%0,0,%4\n"
                 "	or	%1,%0,%2\n"
                 "	andc	%1,%1,%3\n"
                 "	stwcx.	%1,0,%4\n"
                 "	bne-	1b"
                 : "=&r"(old), "=&r"(t)
                 : "r"(set), "r"(clear), "r"(p)
                 : "cc", "memory");
    return old;
}

static inline volatile unsigned long *__bitop_word(int nr, volatile unsigned long *addr) {
    return addr + ((unsigned int)nr >> 5);
}
static inline unsigned long __bitop_mask(int nr) { return 1UL << ((unsigned int)nr & 31); }

static inline void set_bit(int nr, volatile unsigned long *addr) {
    __atomic_or_bits(__bitop_mask(nr), __bitop_word(nr, addr));
}
// A bit known at build time goes into the update's instruction, with no
// register for the mask: ori for the low 16 bits, a rotate's mask for the
// clear.
static inline void clear_bit(int nr, volatile unsigned long *addr) {
    if (__builtin_constant_p(nr)) {
        const unsigned b = (unsigned)nr & 31;
        unsigned long t;
        asm volatile("1:	lwarx	%0,0,%3\n"
                     "	rlwinm	%0,%0,0,%1,%2\n"
                     "	stwcx.	%0,0,%3\n"
                     "	bne-	1b"
                     : "=&r"(t)
                     : "i"((32 - b) & 31), "i"((30 - b) & 31), "r"(__bitop_word(nr, addr))
                     : "cc", "memory");
        return;
    }
    __atomic_andc_bits(__bitop_mask(nr), __bitop_word(nr, addr));
}
static inline void change_bit(int nr, volatile unsigned long *addr) {
    __atomic_xor_bits(__bitop_mask(nr), __bitop_word(nr, addr));
}
static inline int test_and_set_bit(int nr, volatile unsigned long *addr) {
    if (__builtin_constant_p(nr) && ((unsigned)nr & 31) < 16) {
        unsigned long old, t;
        asm volatile("1:	lwarx	%0,0,%3\n"
                     "	ori	%1,%0,%2\n"
                     "	stwcx.	%1,0,%3\n"
                     "	bne-	1b"
                     : "=&r"(old), "=&r"(t)
                     : "i"(__bitop_mask(nr)), "r"(__bitop_word(nr, addr))
                     : "cc", "memory");
        return (old & __bitop_mask(nr)) != 0;
    }
    return (__atomic_or_bits(__bitop_mask(nr), __bitop_word(nr, addr)) & __bitop_mask(nr)) != 0;
}
static inline int test_and_clear_bit(int nr, volatile unsigned long *addr) {
    return (__atomic_andc_bits(__bitop_mask(nr), __bitop_word(nr, addr)) & __bitop_mask(nr)) != 0;
}
static inline int test_and_change_bit(int nr, volatile unsigned long *addr) {
    return (__atomic_xor_bits(__bitop_mask(nr), __bitop_word(nr, addr)) & __bitop_mask(nr)) != 0;
}

// Count of leading zero bits; 32 for 0.
static inline int __cntlzw(unsigned long x) {
    int n;
    asm("cntlzw %0,%1" : "=r"(n) : "r"(x));
    return n;
}
