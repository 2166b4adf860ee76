// The general allocator and named object caches.
//
// Stand-in until the slab caches exist: blocks come from boot memory with a
// size header, caches are records over the same path, and freeing keeps the
// memory.
#include <xumel/bootmem.h>
#include <xumel/kernel.h>
#include <xumel/slab.h>
#include <xumel/string.h>

extern "C" void *__kmalloc(size_t size, gfp_t flags) {
    if (!size)
        return ZERO_SIZE_PTR;
    size_t *p = (size_t *)bootmem_alloc(size + 8, 8, 0);
    p[0] = size;
    return p + 2;
}

extern "C" void *kmalloc_for_caller(size_t size, gfp_t flags, unsigned long caller) {
    return __kmalloc(size, flags);
}

extern "C" void kfree(const void *block) {}

extern "C" size_t ksize(const void *block) {
    if (ZERO_OR_NULL_PTR(block))
        return 0;
    return ((const size_t *)block)[-2];
}

extern "C" int slab_allocator_ready(void) { return 0; }

struct kmem_cache {
    const char *name;
    size_t size;
    size_t align;
    unsigned long flags;
    void (*ctor)(void *);
};

extern "C" kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align,
                                         unsigned long flags, void (*ctor)(void *)) {
    kmem_cache *c = (kmem_cache *)__kmalloc(sizeof(kmem_cache), GFP_KERNEL);
    c->name = name;
    c->size = size;
    c->align = align < 8 ? 8 : align;
    c->flags = flags;
    c->ctor = ctor;
    return c;
}

extern "C" void *kmem_cache_alloc(kmem_cache *c, gfp_t flags) {
    void *p = bootmem_alloc(c->size, c->align, 0);
    if (c->ctor)
        c->ctor(p);
    if (flags & __GFP_ZERO)
        memset(p, 0, c->size);
    return p;
}

extern "C" void kmem_cache_free(kmem_cache *c, void *obj) {}

extern "C" void kmem_cache_destroy(kmem_cache *c) {}
