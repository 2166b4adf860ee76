// The common bio set's bios taken from and given back to its pool's slab
// slot in line. The set is made at boot with a slab pool, which fs/bio.cpp
// checks, and no front pad, which the constant below fixes, so neither is
// tested or added here.
#pragma once

#include <xumel/bio.h>
#include <xumel/compiler.h>
#include <xumel/mempool.h>
#include <xumel/slab_fast.h>

constexpr unsigned COMMON_BIOSET_FRONT_PAD = 0;

// A bio from the slot, else from mempool_alloc, which with a gfp that may
// wait does not fail. No zero fill.
static inline bio *common_bio_take(gfp_t gfp) {
    mempool *pool = common_bioset->bio_pool;
    void *x = cache_slot_take_irq(&((kmem_cache *)pool->pool_arg)->cpu);
    if (unlikely(!x))
        x = mempool_alloc(pool, gfp);
    return (bio *)x;
}

// A bio back through the slot when the pool's reserve is full; one the
// reserve lacks refills it.
static inline void common_bio_give(bio *b) {
    mempool *pool = common_bioset->bio_pool;
    if (likely(READ_ONCE(pool->cur_count) >= pool->min_count))
        kmem_cache_free_fast((kmem_cache *)pool->pool_arg, b);
    else
        mempool_free(b, pool);
}
