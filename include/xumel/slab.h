// The general allocator: kmalloc and friends, and named object caches.
#pragma once

#include <xumel/gfp.h>
#include <xumel/types.h>

#define ZERO_SIZE_PTR ((void *)16)
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)

extern "C" {
void *__kmalloc(size_t size, gfp_t flags);
void *kmalloc_for_caller(size_t size, gfp_t flags, unsigned long caller);
void kfree(const void *block);
size_t ksize(const void *block);
int slab_allocator_ready(void);

struct kmem_cache;
kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
                              void (*ctor)(void *));
void *kmem_cache_alloc(kmem_cache *cache, gfp_t flags);
void kmem_cache_free(kmem_cache *cache, void *obj);
void kmem_cache_destroy(kmem_cache *cache);
}

static inline void *kmalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags); }
static inline void *kzalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags | __GFP_ZERO); }
