// Memory pools: a reserve of pre-allocated elements, served when the
// backing allocator fails, so that the write-out paths always make progress
// (mm/mempool.cpp).
#pragma once

#include <xumel/gfp.h>
#include <xumel/spinlock.h>
#include <xumel/wait.h>

typedef void *(*mempool_alloc_t)(gfp_t gfp_mask, void *pool_arg);
typedef void (*mempool_free_t)(void *element, void *pool_arg);

struct mempool {
    spinlock_t lock; // taken with interrupts saved
    int min_count;   // reserve size, at least 1
    int cur_count;   // elements in the reserve
    void **elements; // the reserve, a stack: elements[0 .. cur_count - 1]
    void *pool_arg;
    mempool_alloc_t alloc;
    mempool_free_t free;
    wait_queue_head_t wait; // allocators waiting for a returned element
};

extern "C" {
mempool *mempool_create_node(int min_count, mempool_alloc_t alloc, mempool_free_t free,
                             void *pool_arg, int node);
mempool *mempool_create(int min_count, mempool_alloc_t alloc, mempool_free_t free, void *pool_arg);
void mempool_destroy(mempool *pool);
// Never fails when gfp_mask may sleep: it waits for an element to come back.
void *mempool_alloc(mempool *pool, gfp_t gfp_mask);
void mempool_free(void *element, mempool *pool);
int mempool_resize(mempool *pool, int new_min_count, gfp_t gfp_mask);

// The standard pairs: a slab cache, blocks of the general allocator of
// pool_arg bytes, pages of order pool_arg.
void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_arg);
void mempool_free_slab(void *element, void *pool_arg);
void *mempool_kmalloc(gfp_t gfp_mask, void *pool_arg);
void mempool_kfree(void *element, void *pool_arg);
void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_arg);
void mempool_free_pages(void *element, void *pool_arg);
}
