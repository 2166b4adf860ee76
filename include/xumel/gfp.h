// Allocation flags.
#pragma once

#include <xumel/types.h>

#define __GFP_DMA 0x01u
#define __GFP_HIGHMEM 0x02u
#define __GFP_DMA32 0x04u
#define __GFP_MOVABLE 0x08u
#define __GFP_WAIT 0x10u
#define __GFP_HIGH 0x20u
#define __GFP_IO 0x40u
#define __GFP_FS 0x80u
#define __GFP_COLD 0x100u
#define __GFP_NOWARN 0x200u
#define __GFP_REPEAT 0x400u
#define __GFP_NOFAIL 0x800u
#define __GFP_NORETRY 0x1000u
#define __GFP_COMP 0x4000u
#define __GFP_ZERO 0x8000u
#define __GFP_NOMEMALLOC 0x10000u
#define __GFP_HARDWALL 0x20000u
#define __GFP_THISNODE 0x40000u
#define __GFP_RECLAIMABLE 0x80000u

// The allocator's names for the same bits.
enum : gfp_t {
    gfp_zone_dma = __GFP_DMA,
    gfp_zone_high = __GFP_HIGHMEM,
    gfp_zone_dma32 = __GFP_DMA32,
    gfp_mobile = __GFP_MOVABLE,
    gfp_can_wait = __GFP_WAIT,
    gfp_urgent = __GFP_HIGH,
    gfp_can_io = __GFP_IO,
    gfp_can_fs = __GFP_FS,
    gfp_cache_cold = __GFP_COLD,
    gfp_quiet = __GFP_NOWARN,
    gfp_try_harder = __GFP_REPEAT,
    gfp_must_succeed = __GFP_NOFAIL,
    gfp_one_try = __GFP_NORETRY,
    gfp_compound = __GFP_COMP,
    gfp_zeroed = __GFP_ZERO,
    gfp_no_emergency = __GFP_NOMEMALLOC,
    gfp_reclaimable = __GFP_RECLAIMABLE,
    gfp_zone_mask = 0x0fu,
};

#define GFP_ATOMIC (__GFP_HIGH)
#define GFP_NOIO (__GFP_WAIT)
#define GFP_NOFS (__GFP_WAIT | __GFP_IO)
#define GFP_KERNEL (__GFP_WAIT | __GFP_IO | __GFP_FS)
#define GFP_USER (__GFP_WAIT | __GFP_IO | __GFP_FS | __GFP_HARDWALL)

struct page;
struct zonelist;

// Whole pages from the page allocator (mm/page_alloc.cpp): 2^order
// physically contiguous pages, as their first descriptor or as the kernel
// address of low memory; none is null or 0.
extern "C" {
// Flags every request is masked with: no sleeping or reclaim I/O until
// interrupts are on at start-up.
extern gfp_t gfp_allowed_bits;

page *alloc_pages(gfp_t gfp_mask, unsigned int order);
unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order);
unsigned long get_zeroed_page(gfp_t gfp_mask);
void __free_pages(page *p, unsigned int order);
// A user page table's page, counted out of the page-table pages.
void page_table_page_free(page *p);
void free_pages(unsigned long addr, unsigned int order);
}

#define alloc_page(gfp) alloc_pages((gfp), 0)
#define __get_free_page(gfp) __get_free_pages((gfp), 0)
#define __free_page(p) __free_pages((p), 0)
#define free_page(addr) free_pages((addr), 0)
