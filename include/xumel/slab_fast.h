// The slab caches' per-processor fast paths, and a slab pool's over them,
// in line for the paths that take and give back an object on every step
// (the journal's commit, submit_bh's bio): the slot's list with interrupts
// off. Anything the slot cannot serve goes to the out-of-line entry point
// (mm/slab.cpp, mm/mempool.cpp), which tests the slot again.
#pragma once

#include <xumel/irqflags.h>
#include <xumel/mempool.h>
#include <xumel/mm.h>
#include <xumel/slab.h>
#include <xumel/string.h>

static inline void *kmem_cache_alloc_fast(kmem_cache *s, gfp_t gfp) {
    unsigned long irq = arch_local_irq_save();
    cache_cpu_slot *c = &s->cpu;
    void **object = (void **)c->freelist;
    if (likely(object)) {
        c->freelist = object[c->offset];
        arch_local_irq_restore(irq);
        if (unlikely(gfp & __GFP_ZERO))
            return memset(object, 0, c->object_size);
        return object;
    }
    arch_local_irq_restore(irq);
    return kmem_cache_alloc(s, gfp);
}

extern "C" void kmem_cache_free_miss(kmem_cache *s, page *p, void *x, unsigned long irq);

// An object of a slab other than the slot's goes to the slow free with the
// page found and interrupts still off.
static inline void kmem_cache_free_fast(kmem_cache *s, void *x) {
    page *p = compound_head(virt_to_page(x));
    unsigned long irq = arch_local_irq_save();
    cache_cpu_slot *c = &s->cpu;
    if (likely(p == c->page && c->node >= 0)) {
        ((void **)x)[c->offset] = c->freelist;
        c->freelist = x;
        arch_local_irq_restore(irq);
        return;
    }
    kmem_cache_free_miss(s, p, x, irq);
}

// A slab pool's element from its cache's slot, or none: zero fill, the
// other kinds of pools and a slot found empty are for the slow path.
static inline void *mempool_slot_take(mempool *pool, gfp_t gfp) {
    if (likely(pool->alloc == mempool_alloc_slab && !(gfp & __GFP_ZERO))) {
        kmem_cache *s = (kmem_cache *)pool->pool_arg;
        unsigned long irq = arch_local_irq_save();
        cache_cpu_slot *c = &s->cpu;
        void **object = (void **)c->freelist;
        if (likely(object)) {
            c->freelist = object[c->offset];
            arch_local_irq_restore(irq);
            return object;
        }
        arch_local_irq_restore(irq);
    }
    return nullptr;
}

// The same with mempool_alloc behind it.
static inline void *mempool_alloc_fast(mempool *pool, gfp_t gfp) {
    void *element = mempool_slot_take(pool, gfp);
    return likely(element) ? element : mempool_alloc(pool, gfp);
}

// An element back to a slab pool whose reserve is full, through the
// cache's slot; a reserve to refill is mempool_free's.
static inline void mempool_free_fast(void *element, mempool *pool) {
    if (likely(READ_ONCE(pool->cur_count) >= pool->min_count && pool->free == mempool_free_slab))
        kmem_cache_free_fast((kmem_cache *)pool->pool_arg, element);
    else
        mempool_free(element, pool);
}
