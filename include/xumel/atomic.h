// Atomic counters (atomic_t of include/xumel/types.h). Every operation is
// a full barrier except the plain read and set.
#pragma once

#include <xumel/compiler.h>
#include <xumel/types.h>

#define ATOMIC_INIT(n) { (n) }

static inline int atomic_read(const atomic_t *v) { return __atomic_load_n(&v->counter, __ATOMIC_RELAXED); }
static inline void atomic_set(atomic_t *v, int n) { __atomic_store_n(&v->counter, n, __ATOMIC_RELAXED); }
static inline int atomic_add_return(int n, atomic_t *v) {
    return __atomic_add_fetch(&v->counter, n, __ATOMIC_SEQ_CST);
}
static inline int atomic_sub_return(int n, atomic_t *v) {
    return __atomic_sub_fetch(&v->counter, n, __ATOMIC_SEQ_CST);
}
static inline void atomic_add(int n, atomic_t *v) { atomic_add_return(n, v); }
static inline void atomic_sub(int n, atomic_t *v) { atomic_sub_return(n, v); }
static inline void atomic_inc(atomic_t *v) { atomic_add_return(1, v); }
static inline void atomic_dec(atomic_t *v) { atomic_sub_return(1, v); }
static inline int atomic_inc_return(atomic_t *v) { return atomic_add_return(1, v); }
static inline int atomic_dec_return(atomic_t *v) { return atomic_sub_return(1, v); }
static inline bool atomic_dec_and_test(atomic_t *v) { return atomic_sub_return(1, v) == 0; }

// The value found; the store happened when it equals old.
static inline int atomic_cmpxchg(atomic_t *v, int old, int n) {
    __atomic_compare_exchange_n(&v->counter, &old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return old;
}

// Adds n unless the counter is u; true when it added (a full barrier then).
static inline bool atomic_add_unless(atomic_t *v, int n, int u) {
    int old, tmp;
    asm volatile("	sync\n"
                 "1:	lwarx	%0,0,%2\n"
                 "	cmpw	%0,%4\n"
                 "	beq-	2f\n"
                 "	add	%1,%0,%3\n"
                 "	stwcx.	%1,0,%2\n"
                 "	bne-	1b\n"
                 "	sync\n"
                 "2:"
                 : "=&r"(old), "=&r"(tmp)
                 : "r"(&v->counter), "r"(n), "r"(u)
                 : "cc", "memory");
    return old != u;
}
// The same for 1 unless 0, with the constants in the instructions. addi
// reads r0 as the number 0, so the old value sits in a base register ("b").
// The relaxed form has no barrier: on this one processor, for counts whose
// order the caller's own steps give (a page's count).
#define ATOMIC_INC_NOT_ZERO_ASM(sync)                                          \
    sync "1:	lwarx	%0,0,%2\n"                                                  \
         "	cmpwi	%0,0\n"                                                      \
         "	beq-	2f\n"                                                        \
         "	addi	%1,%0,1\n"                                                    \
         "	stwcx.	%1,0,%2\n"                                                  \
         "	bne-	1b\n" sync "2:"
static inline bool atomic_inc_not_zero(atomic_t *v) {
    int old, tmp;
    asm volatile(ATOMIC_INC_NOT_ZERO_ASM("	sync\n")
                 : "=&b"(old), "=&r"(tmp)
                 : "r"(&v->counter)
                 : "cc", "memory");
    return old != 0;
}
static inline bool atomic_inc_not_zero_relaxed(atomic_t *v) {
    int old, tmp;
    asm volatile(ATOMIC_INC_NOT_ZERO_ASM("")
                 : "=&b"(old), "=&r"(tmp)
                 : "r"(&v->counter)
                 : "cc", "memory");
    return old != 0;
}

// Decrements the counter unless it is 1; true when it did. The fast path
// of a reference drop whose last reference takes a lock.
static inline bool atomic_dec_unless_one(atomic_t *v) {
    int old, tmp;
    asm volatile("1:	lwarx	%0,0,%2\n"
                 "	cmpwi	%0,1\n"
                 "	beq-	2f\n"
                 "	addi	%1,%0,-1\n"
                 "	stwcx.	%1,0,%2\n"
                 "	bne-	1b\n"
                 "2:"
                 : "=&b"(old), "=&r"(tmp)
                 : "r"(&v->counter)
                 : "cc", "memory");
    return old != 1;
}

// Lowers the counter while it is above Min and gives back the value found:
// it was lowered when that is above Min. No barrier; a caller that needs
// one places it. addi reads r0 as the number 0, hence the "b".
template <int Min> static inline int atomic_dec_above(atomic_t *v) {
    static_assert(Min >= -32768 && Min <= 32767);
    int old, tmp;
    asm volatile("1:	lwarx	%0,0,%2\n"
                 "	cmpwi	%0,%3\n"
                 "	ble-	2f\n"
                 "	addi	%1,%0,-1\n"
                 "	stwcx.	%1,0,%2\n"
                 "	bne-	1b\n"
                 "2:"
                 : "=&b"(old), "=&r"(tmp)
                 : "r"(&v->counter), "i"(Min)
                 : "cc", "memory");
    return old;
}

// Pointer exchange and compare-and-swap for single-word slots.
template <typename T> static inline T xchg_ptr(T *slot, T v) {
    return __atomic_exchange_n(slot, v, __ATOMIC_SEQ_CST);
}
template <typename T> static inline bool cmpxchg_ptr(T *slot, T old, T v) {
    return __atomic_compare_exchange_n(slot, &old, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}
