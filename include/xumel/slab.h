// The slab allocator: named object caches carved from page blocks
// (mm/slab.cpp), and the general allocator by size over its size classes
// (mm/slab_kmalloc.cpp).
#pragma once

#include <xumel/bootmem.h>
#include <xumel/gfp.h>
#include <xumel/kobject.h>
#include <xumel/list.h>
#include <xumel/spinlock.h>
#include <xumel/types.h>

// Returned for a request of size 0: not null, never dereferenced.
#define KMALLOC_ZERO_BLOCK ((void *)16)
#define ZERO_SIZE_PTR KMALLOC_ZERO_BLOCK
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)

// Cache flags.
enum : u32 {
    CACHE_SANITY_CHECKS = 0x100,
    CACHE_RED_ZONE = 0x400,
    CACHE_POISON = 0x800,
    CACHE_HWCACHE_ALIGN = 0x2000,
    CACHE_DMA = 0x4000,
    CACHE_STORE_USER = 0x10000,
    CACHE_RECLAIM_ACCOUNT = 0x20000,
    CACHE_MEM_SPREAD = 0x100000, // spread over nodes: nothing on one node
    CACHE_PANIC = 0x40000,
    CACHE_DESTROY_BY_RCU = 0x80000,
    CACHE_TRACE = 0x200000,
    CACHE_NO_LEAK_TRACE = 0x800000,
    CACHE_SYSFS_DEFERRED = 0x40000000,
    CACHE_POISON_OBJECT = 0x80000000,

    CACHE_NEVER_MERGE = 0xa90c00,
    CACHE_MERGE_SAME = 0x24100,
    CACHE_DEBUG_FLAGS = 0x210d00,
};

// The slab lists of a cache.
struct cache_node_lists {
    spinlock_t list_lock;
    u32 nr_partial GUARDED_BY(list_lock);
    list_head partial GUARDED_BY(list_lock);
    atomic_t nr_slabs;
    atomic_t total_objects;
    list_head full GUARDED_BY(list_lock); // debug slabs of store-user caches only
};

// The partial count read without the list lock: a snapshot, for the
// tests that decide whether the lock is worth taking.
static inline u32 cache_partial_count(const cache_node_lists *n) NO_THREAD_SAFETY_ANALYSIS {
    return READ_ONCE(n->nr_partial);
}

// The per-processor slot: all the fast paths touch.
struct cache_cpu_slot {
    void *freelist;
    page *page;
    // The current slab, which the frees push onto the list of; null
    // while it is under debug checks and when there is none.
    struct page *fast_page;
    u32 offset; // free pointer offset in bytes
    u32 object_size;
};

// The free pointer of a free object, offset bytes into it.
static inline void **slab_free_ptr(void *object, u32 offset) {
    return (void **)((char *)object + offset);
}

// Order in the high 16 bits, objects per slab in the low 16.
static inline unsigned oo_order(u32 oo) { return oo >> 16; }
static inline unsigned oo_objects(u32 oo) { return oo & 0xffff; }

struct kmem_cache {
    u32 flags;
    s32 slab_size;
    s32 object_size;
    s32 free_offset;
    u32 order_objects;
    cache_node_lists node;
    u32 max_order_objects;
    u32 min_order_objects;
    gfp_t alloc_flags;
    s32 refcount;
    void (*ctor)(void *);
    s32 meta_offset;
    s32 align;
    u32 min_partial;
    const char *name;
    list_head list; // in the cache list, under cache_list_lock
    kobject kobj;
    // On a line of its own: records are 32-byte aligned (static ones by
    // their declaration, the others as slots of the 192-byte class).
    alignas(32) cache_cpu_slot cpu;
};
static_assert(sizeof(kmem_cache) <= 192);

extern "C" {
void *__kmalloc(size_t size, gfp_t flags);
void *kmalloc_for_caller(size_t size, gfp_t flags, unsigned long caller);
void kfree(const void *block);
size_t ksize(const void *block);
void *__krealloc(const void *block, size_t size, gfp_t flags);
void *krealloc(const void *block, size_t size, gfp_t flags);
void kmalloc_caches_init(void);

kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
                              void (*ctor)(void *));
void *kmem_cache_alloc(kmem_cache *cache, gfp_t flags);
void kmem_cache_free(kmem_cache *cache, void *obj);
void kmem_cache_destroy(kmem_cache *cache);
int kmem_ptr_validate(kmem_cache *cache, const void *ptr);
// Clears a block's whole usable size, then frees it (mm/util.cpp).
void kzfree(const void *block);
}

// The size classes serve requests (the memory start-up phase).
static inline int slab_allocator_ready(void) { return mem_phase_now() >= mem_phase_slab; }

extern "C" kmem_cache kmalloc_size_caches[];
extern "C" void *kmalloc_class(kmem_cache *s, gfp_t flags, size_t size);

// The size class of a request of 1 to 8192 bytes, as kmalloc picks it:
// the 96 and 192-byte classes sit between the powers of two.
constexpr int kmalloc_class_index(size_t size) {
    if (size <= 8)
        return 3;
    if (size <= 64)
        return size <= 16 ? 4 : size <= 32 ? 5 : 6;
    if (size <= 192)
        return size <= 96 ? 1 : size <= 128 ? 7 : 2;
    return 32 - __builtin_clz((unsigned)(size - 1));
}

// A request whose size and flags are known where it is made takes its
// class's slot with the class found here; any other goes to __kmalloc.
static inline void *kmalloc(size_t size, gfp_t flags) {
    if (__builtin_constant_p(size) && __builtin_constant_p(flags) && size - 1 < 8192 &&
        !(flags & __GFP_DMA))
        return kmalloc_class(&kmalloc_size_caches[kmalloc_class_index(size)], flags, size);
    return __kmalloc(size, flags);
}
static inline void *kzalloc(size_t size, gfp_t flags) { return kmalloc(size, flags | __GFP_ZERO); }
