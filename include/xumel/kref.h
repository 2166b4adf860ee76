// Reference counts: one atomic counter whose last put calls a release.
#pragma once

#include <xumel/atomic.h>
#include <xumel/bug.h>
#include <xumel/types.h>

struct kref {
    atomic_t refcount;
};

static inline void kref_set(kref *k, int num) {
    barrier();
    __atomic_store_n(&k->refcount.counter, num, __ATOMIC_RELAXED);
}
static inline void kref_init(kref *k) { kref_set(k, 1); }

static inline void kref_get(kref *k) {
    WARN_ON(!__atomic_load_n(&k->refcount.counter, __ATOMIC_RELAXED));
    __atomic_fetch_add(&k->refcount.counter, 1, __ATOMIC_RELAXED);
}

extern "C" void kfree(const void *block);

// 1 when this put released the object.
static inline int kref_put(kref *k, void (*release)(kref *k)) {
    WARN_ON(!release);
    // The release gets the kref, not the block: kfree would free the wrong address.
    WARN_ON((void *)release == (void *)kfree);
    if (atomic_dec_and_test(&k->refcount)) {
        release(k);
        return 1;
    }
    return 0;
}
