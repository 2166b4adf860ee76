// What the page allocator, the node and zone set-up, the VM counters, the
// memory report, the page-table code and the page cache's readers share
// among themselves.
#pragma once

#include <xumel/bug.h>
#include <xumel/mm.h>
#include <xumel/pagemap.h>
#include <xumel/rmap.h>
#include <xumel/seq_file.h>
#include <xumel/softirq.h>
#include <xumel/spinlock.h>
#include <xumel/uio.h>
#include <xumel/vmstat.h>

// Tasks waiting on a page bit now (mm/filemap.cpp), and the wake-up of
// those on the page's queue, called only while there may be some.
extern int page_waiters;
void wake_up_page_waiters(page *p, int bit);

// unlock_page in line for the page cache's own paths: the bit cleared with
// a full barrier before the waiters are counted.
static inline void unlock_page_inline(page *p) {
    BUG_ON(!PageLocked(p));
    __atomic_thread_fence(__ATOMIC_RELEASE);
    clear_bit(pgf_locked, &p->flags);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (unlikely(__atomic_load_n(&page_waiters, __ATOMIC_RELAXED)))
        wake_up_page_waiters(p, pgf_locked);
}

// page_cache_release in line for a reference that is not the last of a
// page that is not compound; the last one and compound pages through
// put_page.
static inline void page_cache_release_inline(page *p) {
    if (likely(!PageHead(p) && !PageTail(p))) {
        int c = page_count(p);
        while (c > 1)
            if (__atomic_compare_exchange_n(&p->_count.counter, &c, c - 1, true, __ATOMIC_ACQ_REL,
                                            __ATOMIC_RELAXED))
                return;
    }
    put_page(p);
}

// Page-cache lookups without the tree lock (find_get_page and
// find_lock_page): a reference is taken only while the count is not 0, and
// kept only if the slot still holds the page.
static inline bool page_cache_get_speculative(page *p) {
    BUG_ON(in_interrupt());
    page *head = compound_head(p);
    if (!atomic_inc_not_zero(&head->_count))
        return false;
    BUG_ON(PageTail(p));
    return true;
}

// In line in the generic read's page loop, which keeps its registers
// across the lookup anyway, and in tmpfs's write_begin.
__attribute__((always_inline)) static inline page *find_get_page_inline(address_space *mapping,
                                                                        unsigned long offset) {
    page *p;
    rcu_read_lock();
repeat:
    p = nullptr;
    void **pagep = radix_tree_lookup_slot(&mapping->page_tree, offset);
    if (pagep) {
        p = (page *)radix_tree_deref_slot(pagep);
        if (unlikely(!p || ((unsigned long)p & RADIX_TREE_INDIRECT_PTR)))
            goto repeat;
        if (!page_cache_get_speculative(p))
            goto repeat;
        if (unlikely(p != *pagep)) {
            put_page(p);
            goto repeat;
        }
    }
    rcu_read_unlock();
    return p;
}

__attribute__((always_inline)) static inline page *find_lock_page_inline(address_space *mapping,
                                                                         unsigned long offset) {
    for (;;) {
        page *p = find_get_page_inline(mapping, offset);
        if (!p)
            return nullptr;
        lock_page(p);
        if (likely(p->mapping == mapping)) {
            BUG_ON(p->index != offset);
            return p;
        }
        unlock_page(p);
        page_cache_release(p);
    }
}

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

// Zone bits of a request to its highest usable zone, two bits per value;
// an invalid combination is a broken invariant.
static constexpr u32 gfp_zone_table = 0x1310121;
static constexpr u32 gfp_zone_bad = 0xe8e8;
static inline int gfp_zone(gfp_t gfp) {
    unsigned v = gfp & gfp_zone_mask;
    BUG_ON((gfp_zone_bad >> v) & 1);
    return (gfp_zone_table >> (2 * v)) & 3;
}

extern "C" {
// The page allocator (mm/page_alloc.cpp).
extern unsigned long reserve_pages_total;
extern unsigned long pagecache_pages_total;
extern int oom_killer_off;
extern const char *const zone_names[MAX_NR_ZONES];
extern const char *const migratetype_names[MIGRATE_TYPES];
extern int mobility_grouping_off;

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
unsigned long free_pagecache_pages_count(void);
void zones_watermarks_compute(void);
void zones_lowmem_reserve_compute(void);
void zone_inactive_ratio_compute(void);
void reserve_pages_total_compute(void);
void min_free_reserve_init(void);
void zone_pcp_rebuild(zone *z);

// Node and zone set-up (mm/node_init.cpp).
extern unsigned long kernel_zone_pages, all_zone_pages, last_described_pfn;
void node_zones_init(int nid, unsigned long *zones_size, unsigned long node_start_pfn,
                     unsigned long *zholes_size);
void node_mem_map_alloc(pglist_data *pgdat);
int zone_wait_table_init(zone *z, unsigned long pages);
int zone_init_empty(zone *z, unsigned long zone_start_pfn, unsigned long size);
void memmap_zone_init(unsigned long size, int nid, int zone_idx, unsigned long start_pfn);

// The VM counters' files (mm/vmstat.cpp); zone counters first, then the
// event counters.
extern const char *const vmstat_names[NR_VMSTAT_ITEMS];
void *node_seq_start(seq_file *m, loff_t *pos);
void *node_seq_next(seq_file *m, void *v, loff_t *pos);
void *vmstat_file_start(seq_file *m, loff_t *pos);
void *vmstat_file_next(seq_file *m, void *v, loff_t *pos);
void vmstat_file_stop(seq_file *m, void *v);
int vmstat_file_show(seq_file *m, void *v);
int zoneinfo_file_show(seq_file *m, void *v);
int buddyinfo_file_show(seq_file *m, void *v);
int pagetypeinfo_file_show(seq_file *m, void *v);
// Calls print for each zone of the node with present pages, under the
// zone's lock with interrupts saved.
void zone_walk_locked(seq_file *m, pglist_data *pgdat,
                      void (*print)(seq_file *m, pglist_data *pgdat, zone *z));

// The memory report (mm/mem_report.cpp): its free-area part; the swap
// lines come from the swap cache (mm/swap_state.cpp).
void mem_report_free_areas(void);
void swap_cache_report(void);

// Page tables and faults (mm/memory.cpp).
extern unsigned long memmap_top_frame; // highest frame with a page record
void bad_pte_report(vm_area_struct *vma, unsigned long address, pte_t entry, page *p);
// Bad-entry reports come in bursts of 60, then rest until a minute after
// the burst began.
struct bad_pte_ratelimit_state {
    unsigned long resume; // jiffies
    unsigned long shown, unshown;
};
extern bad_pte_ratelimit_state bad_pte_ratelimit;
void pgdir_entry_bad_clear(pgd_t *dir_entry);
void vma_addr_print(const char *prefix, unsigned long address);
}

struct file;

// Cuts what a read wants to count (pagecache_read_count); false when
// nothing is left to read.
static inline bool read_desc_cut(read_desc *desc, size_t count) {
    if (likely(count == desc->count))
        return true;
    desc->count = count;
    return count != 0;
}
extern "C" {
unsigned long page_read_to_user(read_desc *desc, page *p, unsigned long offset,
                                unsigned long size);
// Updates the access time unless the file was opened without.
void file_accessed(file *f);
// Reads each segment of a vector with reader until one comes up short:
// the bytes read, or the first error when none were.
ssize_t file_read_segments(file *f, loff_t *ppos, const iovec *iov, unsigned long nr_segs,
                           void (*reader)(file *f, loff_t *ppos, read_desc *desc));
}

// One mapping fewer of p, inline for the unmapping loop; the last one
// takes it off the zone's mapped or anonymous count (rmap_remove).
static inline void __rmap_remove(page *p) {
    if (__atomic_sub_fetch(&p->_mapcount.counter, 1, __ATOMIC_RELAXED) < 0)
        zone_page_state_add(page_zone(p), PageAnon(p) ? vm_nr_anon_pages : vm_nr_mapped, -1);
}
