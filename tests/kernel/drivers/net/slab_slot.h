// The receive benches' slab slots, placed where their floors' slab rounds
// take them.
#pragma once
#include <mm/slab_internal.h>

// The free objects left on a cache's processor slot.
static inline int slot_free(kmem_cache *s) {
    int n = 0;
    for (void **o = (void **)s->cpu.freelist; o; o = (void **)*slab_free_ptr(o, s->cpu.offset))
        n++;
    return n;
}

// Takes objects from the cache until its slot holds one free object, as
// after a fill that left it mid-slab; returns how many it took into held.
static inline int slot_leave_one(kmem_cache *s, void **held, int max) {
    int n = 0;
    while (slot_free(s) != 1 && n < max)
        held[n++] = kmem_cache_alloc(s, GFP_KERNEL);
    return n;
}
