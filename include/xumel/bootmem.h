// The boot-time allocator (mm/bootmem.cpp): memory before the page
// allocator runs, one bit per frame of low memory; and the early memory
// regions with the zone layout computed from them (mm/early_regions.cpp).
#pragma once

#include <xumel/types.h>

struct page;
struct pglist_data;

#define RESERVE_EXCLUSIVE 0x1 // fail when any page is already reserved
#define BOOTMEM_LOW_LIMIT 0xffffffffUL

// Which allocator serves kernel memory now. The phases only advance, in
// this order, during start-up; mem_phase_now answers for every caller.
enum mem_phase : int {
    mem_phase_blocks = 0,  // the logical memory blocks, below early_alloc_limit
    mem_phase_bootmem = 1, // the boot allocator's bitmap
    mem_phase_pages = 2,   // boot memory released: the page allocator; ioremap
                           // takes vmalloc space
    mem_phase_slab = 3,    // the kmalloc size classes
    mem_phase_vmalloc = 4, // vmalloc areas and their block queues
};

extern "C" {
extern mem_phase mem_phase_current;
// Moves start-up on to the phase p (never back).
void mem_phase_advance(mem_phase p);
}

static inline mem_phase mem_phase_now(void) { return mem_phase_current; }

extern "C" {
unsigned long bootmem_bitmap_pages(unsigned long pages);
unsigned long bootmem_init_single(unsigned long start, unsigned long pages);
[[nodiscard]] int bootmem_reserve(unsigned long addr, unsigned long size, int flags);
// Zeroed memory at or above goal (a physical address) where possible, in
// the linear mapping; the plain forms panic when none is left, the try
// forms return null.
void *bootmem_alloc(unsigned long size, unsigned long align, unsigned long goal);
unsigned long bootmem_release_all(void);

// Early memory regions and the zone layout.
void early_memory_region_add(int nid, unsigned long start_pfn, unsigned long end_pfn);
void bootmem_free_early_regions(int nid, unsigned long max_low_pfn);
void zones_init_from_regions(unsigned long *max_zone_pfn);
}
