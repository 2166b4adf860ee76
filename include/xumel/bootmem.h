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
unsigned long bootmem_node_init(pglist_data *pgdat, unsigned long freepfn, unsigned long startpfn,
                                unsigned long endpfn);
unsigned long bootmem_init_single(unsigned long start, unsigned long pages);
[[nodiscard]] int bootmem_reserve(unsigned long addr, unsigned long size, int flags);
void bootmem_free(unsigned long addr, unsigned long size);
[[nodiscard]] int bootmem_node_reserve(pglist_data *pgdat, unsigned long addr, unsigned long size,
                                       int flags);
void bootmem_node_free(pglist_data *pgdat, unsigned long addr, unsigned long size);
// Zeroed memory at or above goal (a physical address) where possible, in
// the linear mapping; the plain forms panic when none is left, the try
// forms return null.
void *bootmem_alloc(unsigned long size, unsigned long align, unsigned long goal);
void *bootmem_alloc_low(unsigned long size, unsigned long align, unsigned long goal);
void *bootmem_try_alloc(unsigned long size, unsigned long align, unsigned long goal);
void *bootmem_node_alloc(pglist_data *pgdat, unsigned long size, unsigned long align,
                         unsigned long goal);
void *bootmem_node_alloc_low(pglist_data *pgdat, unsigned long size, unsigned long align,
                             unsigned long goal);
void *bootmem_node_try_alloc(pglist_data *pgdat, unsigned long size, unsigned long align,
                             unsigned long goal);
unsigned long bootmem_release_all(void);
unsigned long bootmem_node_release_all(pglist_data *pgdat);
void bootmem_free_late(unsigned long addr, unsigned long size);
void bootmem_page_handover(page *p, unsigned int order);

// Early memory regions and the zone layout.
void early_memory_region_add(int nid, unsigned long start_pfn, unsigned long end_pfn);
void early_memory_region_remove(int nid, unsigned long start_pfn, unsigned long end_pfn);
void early_memory_regions_clear(void);
int early_regions_for_each(int nid, int (*fn)(unsigned long start, unsigned long end, void *data),
                           void *data);
void early_regions_walk_noop(int nid);
void bootmem_free_early_regions(int nid, unsigned long max_low_pfn);
unsigned long early_node_min_pfn(int nid);
unsigned long early_min_pfn_any(void);
void early_node_pfn_range(int nid, unsigned long *start_pfn, unsigned long *end_pfn);
int early_frame_node(unsigned long pfn);
unsigned long frame_range_holes(unsigned long start_pfn, unsigned long end_pfn);
void dma_reserve_set(unsigned long pages);
void zones_init_from_regions(unsigned long *max_zone_pfn);
}
