// Allocation that works both before and after the general allocator is up:
// boot memory at first, the slab allocator once it serves requests.
#include <asm/setup.h>
#include <xumel/bootmem.h>
#include <xumel/gfp.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include "alloc_internal.h"

// Boot-time blocks: line aligned, placed high.
static const unsigned long early_alloc_align = 32;
static const unsigned long early_alloc_goal = 0x3fffffff;

extern "C" void *alloc_maybe_early(unsigned long size, gfp_t flags) {
    if (slab_allocator_ready())
        return __kmalloc(size, flags);
    return bootmem_alloc(size, early_alloc_align, early_alloc_goal);
}

extern "C" void *zalloc_maybe_early(unsigned long size, gfp_t flags) {
    if (slab_allocator_ready())
        return __kmalloc(size, flags | __GFP_ZERO);
    void *p = bootmem_alloc(size, early_alloc_align, early_alloc_goal);
    if (p)
        memset(p, 0, size);
    return p;
}
