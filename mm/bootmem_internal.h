// What the boot allocator, the early memory regions and the node set-up
// share: the per-node bitmaps and the region table with the zone layout
// computed from it.
#pragma once

#include <xumel/bootmem.h>
#include <xumel/list.h>
#include <xumel/mmzone.h>

// One per node, in bootmem_list sorted by start_pfn.
struct bootmem_region {
    u32 start_pfn;
    u32 end_pfn;            // first frame not covered
    unsigned long *bitmap;  // set = reserved; null until initialised
    u32 last_end;           // byte offset from start_pfn just past the last allocation
    u32 next_hint;          // bit where the next search starts
    list_head list;
};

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
extern bootmem_region bootmem_node_data[MAX_NUMNODES];
extern int bootmem_debug;

extern early_region_table early_node_map;
extern unsigned long zone_lowest_pfn[MAX_NR_ZONES], zone_highest_pfn[MAX_NR_ZONES];
extern unsigned long zone_movable_start[MAX_NUMNODES];
extern unsigned long kernelcore_pages, movablecore_pages;
// Pages of the DMA zone kept back from its free count.
extern unsigned long dma_reserve;

// A zone's frames within a node, and the holes among them.
unsigned long zone_span_in_node(int nid, int zone_type);
unsigned long zone_holes_in_node(int nid, int zone_type);
}

extern "C" {
unsigned long bootmem_node_init(pglist_data *pgdat, unsigned long freepfn, unsigned long startpfn,
                                unsigned long endpfn);

void bootmem_free(unsigned long addr, unsigned long size);

[[nodiscard]] int bootmem_node_reserve(pglist_data *pgdat, unsigned long addr, unsigned long size,
                                       int flags);

void bootmem_node_free(pglist_data *pgdat, unsigned long addr, unsigned long size);

void *bootmem_alloc_low(unsigned long size, unsigned long align, unsigned long goal);

void *bootmem_try_alloc(unsigned long size, unsigned long align, unsigned long goal);

void *bootmem_node_alloc(pglist_data *pgdat, unsigned long size, unsigned long align,
                         unsigned long goal);

void *bootmem_node_alloc_low(pglist_data *pgdat, unsigned long size, unsigned long align,
                             unsigned long goal);

void *bootmem_node_try_alloc(pglist_data *pgdat, unsigned long size, unsigned long align,
                             unsigned long goal);

unsigned long bootmem_node_release_all(pglist_data *pgdat);

void bootmem_free_late(unsigned long addr, unsigned long size);

void bootmem_page_handover(page *p, unsigned int order);
}
