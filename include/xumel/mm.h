// Page descriptors as the page allocator sees them: reference and map
// counts, the zone of a page, buddy marking, compound blocks, and the
// allocator's global figures and set-up entry points.
#pragma once

#include <asm/page.h>
#include <xumel/bitops.h>
#include <xumel/gfp.h>
#include <xumel/mm_types.h>
#include <xumel/mmzone.h>

static inline int page_count(const page *p) { return __atomic_load_n(&p->_count.counter, __ATOMIC_RELAXED); }
static inline void set_page_count(page *p, int v) { __atomic_store_n(&p->_count.counter, v, __ATOMIC_RELAXED); }
static inline void get_page(page *p) { __atomic_fetch_add(&p->_count.counter, 1, __ATOMIC_RELAXED); }
// Drops one reference; true when it was the last.
static inline bool put_page_testzero(page *p) {
    return __atomic_sub_fetch(&p->_count.counter, 1, __ATOMIC_ACQ_REL) == 0;
}
static inline int page_mapcount(const page *p) { return p->_mapcount.counter + 1; }
static inline void reset_page_mapcount(page *p) { p->_mapcount.counter = -1; }

static inline int page_zonenum(const page *p) { return (int)(p->flags >> PAGE_ZONE_SHIFT); }
static inline void set_page_zone(page *p, int zone_idx) {
    p->flags = (p->flags & ~(3UL << PAGE_ZONE_SHIFT)) | ((unsigned long)zone_idx << PAGE_ZONE_SHIFT);
}
static inline zone *page_zone(const page *p) { return &contig_page_data.node_zones[page_zonenum(p)]; }

static inline bool page_flag(const page *p, unsigned bit) { return test_bit(bit, &p->flags); }
static inline void page_flag_set(page *p, unsigned bit) { __set_bit(bit, &p->flags); }
static inline void page_flag_clear(page *p, unsigned bit) { __clear_bit(bit, &p->flags); }

static inline bool PageBuddy(const page *p) { return page_flag(p, pgf_buddy); }
static inline bool PageTail(const page *p) { return page_flag(p, pgf_tail); }
static inline bool PageHead(const page *p) { return page_flag(p, pgf_head); }
static inline bool PageReserved(const page *p) { return page_flag(p, pgf_reserved); }
static inline bool PageHighMem(const page *p) { return is_highmem_idx(page_zonenum(p)); }

static inline page *compound_head(page *p) {
    return PageTail(p) ? (page *)p->private_data : p;
}
// The order of a compound block, kept in the second page.
static inline unsigned long compound_order(const page *p) {
    return PageHead(p) ? (unsigned long)p[1].lru.prev : 0;
}

// Direct-mapped address of a low-memory page.
static inline void *lowmem_page_address(const page *p) { return __va(page_to_pfn(p) << PAGE_SHIFT); }
static inline page *virt_to_page(const void *addr) { return pfn_to_page(__pa(addr) >> PAGE_SHIFT); }

typedef void compound_page_dtor(page *);

// Attempt flags: one try over the zone list.
enum : int {
    attempt_wmark_min = 0,
    attempt_wmark_low = 1,
    attempt_wmark_high = 2,
    attempt_wmark_mask = 3,
    attempt_no_wmark = 0x4,
    attempt_harder = 0x10,
    attempt_urgent = 0x20,
};

extern "C" {
extern unsigned long totalram_pages;
extern unsigned long totalhigh_pages;
extern unsigned long num_physpages;
extern unsigned long reserve_pages_total;
extern unsigned long pagecache_pages_total;
extern int oom_killer_off;
extern int min_free_kbytes;
extern int lowmem_reserve_ratio[MAX_NR_ZONES - 1];
extern int percpu_pagelist_fraction;
extern void *high_memory;
extern unsigned long min_low_frame, max_low_frame, max_frame;

int zone_watermark_check(zone *z, int order, unsigned long mark, int classzone_idx, int attempt);
void pages_split_block(page *p, unsigned int order);
void compound_page_prepare(page *p, unsigned long order);
void compound_page_free(page *p);
void pcp_drain_all(void);
void pcp_list_setup(pcp_list *pcp, unsigned long batch);
int zone_pcp_batch_size(zone *z);
int pageblock_isolate(page *p);
void pageblock_isolate_undo(page *p);
int get_pageblock_migratetype(page *p);
void set_pageblock_migratetype(page *p, int type);
void bad_page_report(page *p);
void zonelists_build_all(void);
unsigned long nr_free_buffer_pages(void);
unsigned long free_pagecache_pages_count(void);
void zones_watermarks_compute(void);
void zones_lowmem_reserve_compute(void);
void zone_inactive_ratio_compute(void);
void min_free_reserve_init(void);

// Node and zone set-up (mm/node_init.cpp).
extern unsigned long kernel_zone_pages, all_zone_pages, last_described_pfn;
void node_zones_init(int nid, unsigned long *zones_size, unsigned long node_start_pfn,
                     unsigned long *zholes_size);
void node_mem_map_alloc(pglist_data *pgdat);
int zone_wait_table_init(zone *z, unsigned long pages);
int zone_init_empty(zone *z, unsigned long zone_start_pfn, unsigned long size);
void memmap_zone_init(unsigned long size, int nid, int zone_idx, unsigned long start_pfn);

// Memory set-up of the processor layer (arch/powerpc/mm/init_32.cpp).
void bootmem_setup(void);
void paging_zones_init(void);
void memory_release_init(void);
}
