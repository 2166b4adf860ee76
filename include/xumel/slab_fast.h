// The slab caches' per-processor fast paths, and a slab pool's over them,
// in line for the paths that take and give back an object on every step
// (the journal's commit, submit_bh's bio): the slot's list with interrupts
// off. Anything the slot cannot serve goes to the out-of-line entry point
// (mm/slab.cpp, mm/mempool.cpp), which tests the slot again.
#pragma once

#include <xumel/bug.h>
#include <xumel/irqflags.h>
#include <xumel/mempool.h>
#include <xumel/mm.h>
#include <xumel/slab.h>
#include <xumel/string.h>

// The slot's next object with interrupts off around the take alone; null
// when the slot is empty.
static inline void *cache_slot_take_irq(cache_cpu_slot *c) {
    unsigned long irq = arch_local_irq_save();
    void **object = (void **)c->freelist;
    if (likely(object))
        c->freelist = *slab_free_ptr(object, c->offset);
    arch_local_irq_restore(irq);
    return object;
}

static inline void *kmem_cache_alloc_fast(kmem_cache *s, gfp_t gfp) {
    void *object = cache_slot_take_irq(&s->cpu);
    if (likely(object)) {
        if (unlikely(gfp & __GFP_ZERO))
            return memset(object, 0, s->cpu.object_size);
        return object;
    }
    return kmem_cache_alloc(s, gfp);
}

// A general allocation above 192 bytes, whose size class is the power of
// two at or above it, from the class's slot in line; a zero fill, the DMA
// twins, a size no class serves and an empty slot go to kmalloc_for_caller.
static inline void *kmalloc_large_fast(size_t size, gfp_t gfp, unsigned long caller) {
    if (likely(size - 193 < 8192 - 192 && !(gfp & (__GFP_DMA | __GFP_ZERO)))) {
        void *object = cache_slot_take_irq(&kmalloc_size_caches[fls((unsigned)(size - 1))].cpu);
        if (likely(object))
            return object;
    }
    return kmalloc_for_caller(size, gfp, caller);
}

// A general allocation of at most 64 bytes from the slot of the power-of-two
// size class at or above it, when that class holds it (the 96 and 192-byte
// classes sit between the powers of two), as kmalloc would take it; a zero
// fill, the DMA twins, any other size and an empty slot go to kmalloc.
static inline void *kmalloc_small_fast(size_t size, gfp_t gfp) {
    if (likely(size <= 64 && !(gfp & (__GFP_DMA | __GFP_ZERO)))) {
        kmem_cache *s = &kmalloc_size_caches[fls((unsigned)(size - 1))];
        if (likely(s->cpu.object_size >= size))
            if (void *x = cache_slot_take_irq(&s->cpu))
                return x;
    }
    return kmalloc(size, gfp);
}

// The slot's next object for a caller holding interrupts off over several
// takes; null when the slot is empty, for kmem_cache_alloc with interrupts
// on.
static inline void *kmem_cache_slot_take(kmem_cache *s) {
    cache_cpu_slot *c = &s->cpu;
    void **object = (void **)c->freelist;
    if (likely(object))
        c->freelist = *slab_free_ptr(object, c->offset);
    return object;
}

// A single take, in cache_slot_run's form.
struct cache_slot_one {
    kmem_cache *s;
    void open() {}
    void close() {}
    void *peek() { return kmem_cache_slot_take(s); }
    void advance(void *) {}
};

// Several takes from the slot under one hold of interrupts off, the list
// kept in hand: close() stores it back before interrupts go on or anything
// else uses the slot, and open() reads it again after. peek() is the next
// object, null when the list is empty; advance() takes it off the list and
// may come after the object's fields are stored, for a cache whose free
// pointer lies beyond them (one with a constructor).
struct cache_slot_run {
    cache_cpu_slot *c;
    void **next;
    u32 offset;
    explicit cache_slot_run(kmem_cache *s) : c(&s->cpu), offset(s->cpu.offset) { open(); }
    void open() { next = (void **)c->freelist; }
    void close() { c->freelist = next; }
    void *peek() { return next; }
    void advance(void *object) { next = (void **)*slab_free_ptr(object, offset); }
};

// A slab's free list is its head page's index word; inuse is the high and
// the object count the low half of its map-count word.
static inline void **slab_freelist(const page *p) { return (void **)p->index; }
static inline void slab_set_freelist(page *p, void *fl) { p->index = (unsigned long)fl; }

// The slab lock: bit 0 of the head page's flags.
// Answers the flags the lock was taken from: the frozen bit only changes
// under the lock.
static inline unsigned long slab_lock_flags(page *p) {
    unsigned long f;
    while ((f = __atomic_fetch_or(&p->flags, 1UL << pgf_locked, __ATOMIC_RELAXED)) &
           (1UL << pgf_locked))
        ;
    barrier();
    return f;
}
static inline void slab_lock(page *p) { slab_lock_flags(p); }
static inline bool slab_trylock(page *p) {
    bool got = !(__atomic_fetch_or(&p->flags, 1UL << pgf_locked, __ATOMIC_RELAXED) & (1UL << pgf_locked));
    barrier();
    return got;
}
__attribute__((always_inline)) static inline void slab_unlock(page *p) {
    unsigned long f = __atomic_load_n(&p->flags, __ATOMIC_RELAXED);
    BUG_ON(!(f & (1UL << pgf_locked)));
    barrier();
    __atomic_store_n(&p->flags, f & ~(1UL << pgf_locked), __ATOMIC_RELAXED);
}
// The unlock by the holder that took the lock from f and changed no flag
// since: a slab's flags only change under its lock, so f is the word
// without the lock bit.
static inline void slab_unlock_found(page *p, unsigned long f) {
    barrier();
    __atomic_store_n(&p->flags, f, __ATOMIC_RELAXED);
}

// The slow free's steps once the slab is locked, f the flags the lock found;
// answers 1 when the slab's lists need slab_free_lists (the slab still
// locked), else 0 with the slab unlocked.
__attribute__((always_inline)) static inline int slab_free_locked(kmem_cache *s, page *p, void *x,
                                                                  u32 offset, unsigned long f,
                                                                  void **prior, u32 *counts) {
    void **object = (void **)x;
    *prior = slab_freelist(p);
    *slab_free_ptr(object, offset) = *prior;
    slab_set_freelist(p, object);
    // inuse is the high half of the word: lowered by one in place.
    *counts = (u32)p->_mapcount.counter - (1u << 16);
    p->_mapcount.counter = (int)*counts;
    if (!(f & (1UL << pgf_active)) && (*counts < (1u << 16) || !*prior))
        return 1;
    slab_unlock_found(p, f); // frozen (a current slab), or partial and staying so
    return 0;
}

extern "C" {
void kmem_cache_free_miss(kmem_cache *s, void *x, page *p, unsigned long irq);
// With the object back in its slab, not current, and the slab locked: a
// full slab becomes partial, an empty one is returned; unlocks it.
void slab_free_lists(kmem_cache *s, page *p, void *prior, u32 counts);
}

// The slot's own slab takes the object back on the slot's list, with
// interrupts restored from irq; false for an object of another slab.
__attribute__((always_inline)) static inline bool slab_slot_free(cache_cpu_slot *c, page *p, void *x,
                                                                 unsigned long irq) {
    if (likely(p == c->fast_page)) {
        *slab_free_ptr(x, c->offset) = c->freelist;
        c->freelist = x;
        arch_local_irq_restore(irq);
        return true;
    }
    return false;
}

// Whether kfree's fast path takes the block, a directly mapped one in a
// slab page not reserved (which would make it an early block), with its
// head page in *pp; every other block is kfree_other's. Null and the zero
// block lie below the directly mapped memory, whose frame numbers the one
// unsigned test bounds.
__attribute__((always_inline)) static inline bool kfree_slab_page(const void *block, page **pp) {
    unsigned long pfn = __pa((unsigned long)block) >> PAGE_SHIFT;
    if (likely(pfn < max_mapnr)) {
        page *p = pfn_to_page(pfn);
        if (unlikely(PageTail(p)))
            p = (page *)p->private_data;
        *pp = p;
        return likely((p->flags & ((1UL << pgf_slab) | (1UL << pgf_reserved))) == 1UL << pgf_slab);
    }
    return false;
}

// kfree in line: a slab block goes back on its slot's list, or to the
// slow free; any other to kfree.
static inline void kfree_fast(const void *block) {
    page *p;
    if (likely(kfree_slab_page(block, &p))) {
        kmem_cache *s = (kmem_cache *)p->private_data;
        unsigned long irq = arch_local_irq_save();
        if (likely(slab_slot_free(&s->cpu, p, (void *)block, irq)))
            return;
        return kmem_cache_free_miss(s, (void *)block, p, irq);
    }
    kfree(block);
}

// An object of a slab other than the slot's takes the locked free here; a
// debug slab's (its checks) goes to the slow free with the page found and
// interrupts still off, and a slab whose lists change to slab_free_lists.
static inline void kmem_cache_free_fast(kmem_cache *s, void *x) {
    page *p = compound_head(virt_to_page(x));
    unsigned long irq = arch_local_irq_save();
    cache_cpu_slot *c = &s->cpu;
    if (likely(slab_slot_free(c, p, x, irq)))
        return;
    if (unlikely(page_flag(p, pgf_error))) // a debug slab, for its life
        return kmem_cache_free_miss(s, x, p, irq);
    unsigned long f = slab_lock_flags(p);
    void *prior;
    u32 counts;
    if (unlikely(slab_free_locked(s, p, x, c->offset, f, &prior, &counts)))
        slab_free_lists(s, p, prior, counts);
    arch_local_irq_restore(irq);
}

// A slab pool's element from its cache's slot, or none: zero fill, the
// other kinds of pools and a slot found empty are for the slow path.
static inline void *mempool_slot_take(mempool *pool, gfp_t gfp) {
    if (likely(pool->alloc == mempool_alloc_slab && !(gfp & __GFP_ZERO))) {
        return cache_slot_take_irq(&((kmem_cache *)pool->pool_arg)->cpu);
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
