// Slab objects in use, for tests that check they gave back what they took.
#pragma once

#include <xumel/irqflags.h>
#include <xumel/slab.h>
#include <mm/slab_internal.h>

// Objects in use in a cache: the total less the free ones of the partial
// slabs and of the processor's slot.
static inline long slab_cache_in_use(kmem_cache *s) {
    irq_off_guard g;
    long free = (long)cache_lists_count(&s->node, count_free);
    for (void *o = s->cpu.freelist; o; o = get_freepointer(s, o))
        free++;
    return atomic_read(&s->node.total_objects) - free;
}

// ... and in every cache.
static inline long slab_objects_in_use(void) {
    long n = 0;
    irq_off_guard g;
    kmem_cache *s;
    list_for_each_entry(s, &slab_caches, list)
        n += slab_cache_in_use(s);
    return n;
}
