// The page allocator: zones, buddy lists and the page descriptors.
//
// Stand-in until the buddy allocator exists: pages come from boot memory,
// zeroed, and are never given back; there are no page descriptors yet.
#include <asm/page.h>
#include <xumel/bootmem.h>
#include <xumel/gfp.h>
#include <xumel/mm_types.h>

extern "C" {
page *mem_map;
unsigned long max_mapnr;
}

extern "C" unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order) {
    return (unsigned long)bootmem_alloc(PAGE_SIZE << order, PAGE_SIZE, 0);
}

extern "C" void free_pages(unsigned long addr, unsigned int order) {}
