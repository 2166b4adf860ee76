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
}

static inline void *kmalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags); }
static inline void *kzalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags | __GFP_ZERO); }
