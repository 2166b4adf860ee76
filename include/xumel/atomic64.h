// 64-bit atomic counters (lib/atomic64.cpp). The processor has no 64-bit
// atomic instructions: each operation runs under one of 16 spin locks
// chosen by the counter's address, with interrupts off.
#pragma once

#include <xumel/types.h>

struct atomic64 {
    s64 counter;
};

#define ATOMIC64_INIT(i) { (i) }

extern "C" {
s64 atomic64_read(const atomic64 *v);
void atomic64_set(atomic64 *v, s64 i);
void atomic64_add(s64 a, atomic64 *v);
void atomic64_sub(s64 a, atomic64 *v);
s64 atomic64_add_return(s64 a, atomic64 *v);
s64 atomic64_sub_return(s64 a, atomic64 *v);
// The value minus 1, stored only when that is not negative.
s64 atomic64_dec_if_positive(atomic64 *v);
// The previous value; n is stored when it equalled o.
s64 atomic64_cmpxchg(atomic64 *v, s64 o, s64 n);
s64 atomic64_xchg(atomic64 *v, s64 n);
// Adds a unless the value is u; 1 when it added, 0 when the value was u.
int atomic64_add_unless(atomic64 *v, s64 a, s64 u);
}

static inline void atomic64_inc(atomic64 *v) { atomic64_add(1, v); }
static inline void atomic64_dec(atomic64 *v) { atomic64_sub(1, v); }
static inline s64 atomic64_inc_return(atomic64 *v) { return atomic64_add_return(1, v); }
static inline s64 atomic64_dec_return(atomic64 *v) { return atomic64_sub_return(1, v); }
static inline int atomic64_inc_not_zero(atomic64 *v) { return atomic64_add_unless(v, 1, 0); }
