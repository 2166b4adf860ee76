// Atomic counters (atomic_t of include/xumel/types.h). The system has one
// processor, which sees its own accesses (an interrupt's included) in
// program order: an update is one reservation loop, atomic against
// interrupts, and every operation but the plain read and set is a compiler
// barrier. Ordering against devices is the I/O barriers' (mb, wmb, rmb).
#pragma once

#include <xumel/compiler.h>
#include <xumel/types.h>

#define ATOMIC_INIT(n) { (n) }

static inline int atomic_read(const atomic_t *v) { return __atomic_load_n(&v->counter, __ATOMIC_RELAXED); }
static inline void atomic_set(atomic_t *v, int n) { __atomic_store_n(&v->counter, n, __ATOMIC_RELAXED); }
static inline int atomic_add_return(int n, atomic_t *v) {
    barrier();
    int r = __atomic_add_fetch(&v->counter, n, __ATOMIC_RELAXED);
    barrier();
    return r;
}
static inline int atomic_sub_return(int n, atomic_t *v) { return atomic_add_return(-n, v); }
static inline void atomic_add(int n, atomic_t *v) { atomic_add_return(n, v); }
static inline void atomic_sub(int n, atomic_t *v) { atomic_sub_return(n, v); }
static inline void atomic_inc(atomic_t *v) { atomic_add_return(1, v); }
static inline void atomic_dec(atomic_t *v) { atomic_sub_return(1, v); }
static inline int atomic_inc_return(atomic_t *v) { return atomic_add_return(1, v); }
static inline int atomic_dec_return(atomic_t *v) { return atomic_sub_return(1, v); }
static inline bool atomic_dec_and_test(atomic_t *v) { return atomic_sub_return(1, v) == 0; }

// The value found; the store happened when it equals old.
static inline int atomic_cmpxchg(atomic_t *v, int old, int n) {
    barrier();
    __atomic_compare_exchange_n(&v->counter, &old, n, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
    barrier();
    return old;
}

// Adds n unless the counter is u; true when it added.
static inline bool atomic_add_unless(atomic_t *v, int n, int u) {
    int old, tmp;
    asm volatile("1:	lwarx	%0,0,%2\n"
                 "	cmpw	%0,%4\n"
                 "	beq-	2f\n"
                 "	add	%1,%0,%3\n"
                 "	stwcx.	%1,0,%2\n"
                 "	bne-	1b\n"
                 "2:"
                 : "=&r"(old), "=&r"(tmp)
                 : "r"(&v->counter), "r"(n), "r"(u)
                 : "cc", "memory");
    return old != u;
}
// The same for 1 unless 0, with the constants in the instructions. addi
// reads r0 as the number 0, so the old value sits in a base register ("b").
static inline bool atomic_inc_not_zero(atomic_t *v) {
    int old, tmp;
    asm volatile("1:	lwarx	%0,0,%2\n"
                 "	cmpwi	%0,0\n"
                 "	beq-	2f\n"
                 "	addi	%1,%0,1\n"
                 "	stwcx.	%1,0,%2\n"
                 "	bne-	1b\n"
                 "2:"
                 : "=&b"(old), "=&r"(tmp)
                 : "r"(&v->counter)
                 : "cc", "memory");
    return old != 0;
}

// The count lowered by one, the value before given back: the constant in
// the instruction, so that no register holds it or the field's offset.
static inline int atomic_fetch_dec(atomic_t *v) {
    int old, tmp;
    asm volatile("1:	lwarx	%0, 0, %2\n"
                 "	addi	%1, %0, -1\n"
                 "	stwcx.	%1, 0, %2\n"
                 "	bne-	1b"
                 : "=&b"(old), "=&r"(tmp)
                 : "r"(&v->counter)
                 : "cr0", "memory");
    return old;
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
// it was lowered when that is above Min. addi reads r0 as the number 0, hence the "b".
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
    barrier();
    T r = __atomic_exchange_n(slot, v, __ATOMIC_RELAXED);
    barrier();
    return r;
}
template <typename T> static inline bool cmpxchg_ptr(T *slot, T old, T v) {
    barrier();
    bool r = __atomic_compare_exchange_n(slot, &old, v, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
    barrier();
    return r;
}

// Adds ADD to the counter at ctr by one reservation loop unless the count
// found compares with LIMIT as BR says ("beq", "ble", "bgt"): then it goes
// to the caller's label out, having stored nothing. The test branches from
// inside the loop, so the caller's roads need no second compare of the
// value found. The count stays in r0 (hence addic, as addi would read r0
// as 0), so the loop needs no register of the caller's.
#define atomic_add_unless_goto(ctr, BR, LIMIT, ADD, out)                                   \
    asm goto("1:	lwarx	%%r0, 0, %0\n"                                                  \
             "	cmpwi	%%r0, " #LIMIT "\n"                                                \
             "	" BR "-	%l[" #out "]\n"                                                  \
             "	addic	%%r0, %%r0, " #ADD "\n"                                            \
             "	stwcx.	%%r0, 0, %0\n"                                                    \
             "	bne-	1b"                                                                 \
             :                                                                             \
             : "b"(ctr)                                                                    \
             : "r0", "cr0", "xer", "memory"                                                \
             : out)
