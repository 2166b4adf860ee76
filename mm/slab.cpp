// The general allocator.
//
// Stand-in until the slab caches exist: blocks come from boot memory with a
// size header, and kfree keeps them.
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
