// The boot-time allocator (mm/bootmem.cpp): memory before the page
// allocator runs, one bit per frame of low memory; and the early memory
// regions with the zone layout computed from them (mm/early_regions.cpp).
#pragma once

#include <xumel/list.h>
#include <xumel/types.h>

struct page;
struct pglist_data;

// One per node, in bootmem_list sorted by start_pfn.
struct bootmem_region {
    u32 start_pfn;
    u32 end_pfn;            // first frame not covered
    unsigned long *bitmap;  // set = reserved; null until initialised
    u32 last_end;           // byte offset from start_pfn just past the last allocation
    u32 next_hint;          // bit where the next search starts
    list_head list;
};

#define RESERVE_EXCLUSIVE 0x1 // fail when any page is already reserved
#define BOOTMEM_LOW_LIMIT 0xffffffffUL
#define MAX_ACTIVE_REGIONS 32

// One active frame range of a node.
struct node_active_region {
    u32 start_pfn;
    u32 end_pfn;
    u32 nid;
};
static_assert(sizeof(node_active_region) == 12);

struct early_region_table {
    s32 count;
    node_active_region entries[MAX_ACTIVE_REGIONS];
};

extern "C" {
extern list_head bootmem_list;
extern bootmem_region bootmem_node_data[];
extern int bootmem_debug;
// Set once node 0's free pages went to the page allocator.
extern int bootmem_released;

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
extern early_region_table early_node_map;
extern unsigned long zone_lowest_pfn[4], zone_highest_pfn[4];
extern unsigned long zone_movable_start[1];
extern unsigned long kernelcore_pages, movablecore_pages;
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
unsigned long zone_span_in_node(int nid, int zone_type);
unsigned long zone_holes_in_node(int nid, int zone_type);
extern unsigned long dma_reserve;
}
