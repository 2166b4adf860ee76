// 64-bit atomic counters over 16 hashed spin locks: a counter's lock is
// picked from its address, one lock a cache line, and taken with
// interrupts off so that the operations are atomic against interrupts.
#include <asm/cache.h>
#include <xumel/atomic64.h>
#include <xumel/spinlock.h>
#include <xumel/export.h>

#define ATOMIC64_NR_LOCKS 16

// Set up statically, so that counters work before the first initcall.
static union {
    raw_spinlock lock;
    char pad[L1_CACHE_BYTES];
} atomic64_lock[ATOMIC64_NR_LOCKS] __aligned(L1_CACHE_BYTES) = {
#define L { __SPIN_LOCK_UNLOCKED(atomic64_lock) }
    L, L, L, L, L, L, L, L, L, L, L, L, L, L, L, L,
#undef L
};
static_assert(sizeof(atomic64_lock[0]) == L1_CACHE_BYTES);

static raw_spinlock *atomic64_lock_addr(const atomic64 *v) {
    unsigned long a = (unsigned long)v;
    a = (a >> 5) ^ (a >> 13) ^ (a >> 21);
    return &atomic64_lock[a & (ATOMIC64_NR_LOCKS - 1)].lock;
}

// Counters wrap like the hardware's: the sums are taken unsigned.
static s64 wrap_add(s64 x, s64 a) { return (s64)((u64)x + (u64)a); }

extern "C" s64 atomic64_read(const atomic64 *v) {
    irq_spin_guard g(atomic64_lock_addr(v));
    return v->counter;
}
EXPORT_KSYM(atomic64_read);

extern "C" void atomic64_set(atomic64 *v, s64 i) {
    irq_spin_guard g(atomic64_lock_addr(v));
    v->counter = i;
}
EXPORT_KSYM(atomic64_set);

extern "C" void atomic64_add(s64 a, atomic64 *v) {
    irq_spin_guard g(atomic64_lock_addr(v));
    v->counter = wrap_add(v->counter, a);
}
EXPORT_KSYM(atomic64_add);

extern "C" void atomic64_sub(s64 a, atomic64 *v) {
    irq_spin_guard g(atomic64_lock_addr(v));
    v->counter = wrap_add(v->counter, -(u64)a);
}
EXPORT_KSYM(atomic64_sub);

extern "C" s64 atomic64_add_return(s64 a, atomic64 *v) {
    irq_spin_guard g(atomic64_lock_addr(v));
    return v->counter = wrap_add(v->counter, a);
}
EXPORT_KSYM(atomic64_add_return);

extern "C" s64 atomic64_sub_return(s64 a, atomic64 *v) {
    irq_spin_guard g(atomic64_lock_addr(v));
    return v->counter = wrap_add(v->counter, -(u64)a);
}
EXPORT_KSYM(atomic64_sub_return);

extern "C" s64 atomic64_dec_if_positive(atomic64 *v) {
    irq_spin_guard g(atomic64_lock_addr(v));
    s64 val = wrap_add(v->counter, -1);
    if (val >= 0)
        v->counter = val;
    return val;
}
EXPORT_KSYM(atomic64_dec_if_positive);

extern "C" s64 atomic64_cmpxchg(atomic64 *v, s64 o, s64 n) {
    irq_spin_guard g(atomic64_lock_addr(v));
    s64 val = v->counter;
    if (val == o)
        v->counter = n;
    return val;
}
EXPORT_KSYM(atomic64_cmpxchg);

extern "C" s64 atomic64_xchg(atomic64 *v, s64 n) {
    irq_spin_guard g(atomic64_lock_addr(v));
    s64 val = v->counter;
    v->counter = n;
    return val;
}
EXPORT_KSYM(atomic64_xchg);

extern "C" int atomic64_add_unless(atomic64 *v, s64 a, s64 u) {
    irq_spin_guard g(atomic64_lock_addr(v));
    if (v->counter == u)
        return 0;
    v->counter = wrap_add(v->counter, a);
    return 1;
}
EXPORT_KSYM(atomic64_add_unless);
