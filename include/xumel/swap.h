// Swap entries, slots, the swap cache and the LRU hand-over
// (mm/swapfile.cpp, mm/swap_state.cpp, mm/swap.cpp).
#pragma once

#include <xumel/mm.h>
#include <xumel/mm_types.h>

// What a reclaiming task's frees give back besides its pages: the slab
// pages freed meanwhile (current->reclaim_state).
struct reclaim_state {
    unsigned long reclaimed_slab;
};

struct sysctl_table;
struct zonelist;
extern "C" {
// The reclaim settings (/proc/sys/vm): how hard to press anonymous pages
// against file pages (0 to 100); a trigger that rescans the unevictable
// lists (mm/vmscan.cpp).
extern int vm_swappiness;
extern int scan_unevictable_pages;
int scan_unevictable_handler(sysctl_table *table, int write, void *buffer, size_t *lenp,
                             loff_t *ppos);
// Direct reclaim for an allocation of order over the zones of zl; pages freed
// (mm/vmscan.cpp).
unsigned long direct_reclaim_free_pages(zonelist *zl, int order, gfp_t gfp_mask,
                                        const unsigned long *nodemask);
}

// type << 27 | offset
typedef unsigned long swp_entry_t;

static constexpr unsigned swp_type(swp_entry_t e) { return e >> 27; }
static constexpr unsigned long swp_offset(swp_entry_t e) { return e & ((1UL << 27) - 1); }
static constexpr swp_entry_t swp_entry(unsigned type, unsigned long offset) {
    return (swp_entry_t)type << 27 | offset;
}

// Migration entries use the two highest types.
#define SWP_MIGRATION_READ 30
#define SWP_MIGRATION_WRITE 31
static constexpr bool swp_is_migration(swp_entry_t e) {
    return swp_type(e) == SWP_MIGRATION_READ || swp_type(e) == SWP_MIGRATION_WRITE;
}

// The swap entry in a page-table entry: the 64-bit entry >> 3 as 32 bits
// holds the type in bits 4..0 and the offset above.
static constexpr swp_entry_t pte_to_swp_entry(pte_t pte) {
    u32 v = (u32)(pte >> 3);
    return swp_entry(v & 0x1f, v >> 5);
}
static constexpr pte_t swp_entry_to_pte(swp_entry_t e) {
    return (pte_t)((u32)(swp_offset(e) << 5 | swp_type(e))) << 3;
}

extern "C" {
// Free slots over all writable areas, and all their usable slots.
extern long free_swap_slots;
extern unsigned long total_swap_slots;

// The swap cache (mm/swap_state.cpp): a page cache indexed by entry.
extern address_space swap_cache_space;
extern unsigned long swap_cache_pages;
struct writeback_request;
// The address space that holds the swap token, if any.
extern mm_struct *swap_token_holder;
extern int page_cluster;

// Takes a page off its LRU list with a reference (0, or -EBUSY when it is
// on none), and puts an isolated page back on the list that fits it
// (mm/vmscan.cpp).
int lru_page_isolate(page *p);
void lru_page_putback(page *p);
}

// The LRU lists of a zone (mm/swap.cpp). A page's list follows from its
// flags: unevictable, else anonymous (swap-backed) or file, inactive or
// active. The zone counter of list k is vm_nr_inactive_anon + k.
enum lru_list_kind : int {
    lru_inactive_anon = 0,
    lru_active_anon = 1,
    lru_inactive_file = 2,
    lru_active_file = 3,
    lru_unevictable = 4,
};
#define LRU_ACTIVE 1

struct pagevec;

extern "C" {
void lru_drain_all_cpus(void);
void pages_release(page **pages, int nr, int cold);
void put_pages_list(list_head *pages);
}

// The list a page on no list belongs on.
static inline int page_lru_base_type(const page *p) {
    return page_flag(p, pgf_swapbacked) ? lru_inactive_anon : lru_inactive_file;
}
static inline int page_lru_kind(const page *p) {
    if (page_flag(p, pgf_unevictable))
        return lru_unevictable;
    return page_lru_base_type(p) + (page_flag(p, pgf_active) ? LRU_ACTIVE : 0);
}
// zone lru_lock held: onto the head of, or off, list lru with its counters.
static inline void lru_list_add(zone *z, page *p, int lru) {
    list_add(&p->lru, &z->lru[lru].list);
    zone_page_state_add(z, vm_nr_inactive_anon + lru, 1);
}
static inline void lru_list_del(zone *z, page *p, int lru) {
    list_del(&p->lru);
    zone_page_state_add(z, vm_nr_inactive_anon + lru, -1);
}
static inline bool lru_is_file(int lru) { return lru == lru_inactive_file || lru == lru_active_file; }
static inline bool lru_is_active(int lru) { return lru == lru_active_anon || lru == lru_active_file; }

static inline bool swap_more_than_half_full(void) {
    return free_swap_slots * 2 < (long)total_swap_slots;
}

// The reclaim passes (mm/vmscan.cpp): a zone's pass and its pieces, the
// reclaim of a private list of isolated pages (sync: wait for write-back
// where that frees the page), and the rescan that moves the pages of a
// mapping that can be evicted now to their inactive lists.
struct reclaim_control;
extern "C" {
void mapping_unevictable_rescan(address_space *mapping);
void zone_shrink(int priority, zone *z, reclaim_control *rc);
void lru_shrink_active(unsigned long n, zone *z, reclaim_control *rc, int priority, int file);
unsigned long lru_pages_isolate(unsigned long n, list_head *dst, unsigned long *scanned, int order,
                                int mode, zone *z, int active, int file);
unsigned long reclaim_page_list(list_head *pages, reclaim_control *rc, int sync);
}
