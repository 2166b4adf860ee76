// What the swap files share (mm/swapfile.cpp, mm/swap_state.cpp).
#pragma once

#include <xumel/pagevec.h>
#include <xumel/swap.h>
#include <xumel/swapfile.h>

#include "mm_internal.h"

extern "C" {
// Under swap_area_lock: an area joins the priority order and the counters
// as writable, or leaves them (prev: the area before it in the order).
void swap_area_enable(int type) REQUIRES(swap_area_lock);
void swap_area_disable(int type, int prev) REQUIRES(swap_area_lock);
// The slots read with entry: their count (0: none but entry) and the first.
unsigned swap_readahead_window(swp_entry_t entry, u32 *start);
}

extern "C" {
void pagevec_strip_private(pagevec *pvec);
}

extern "C" {
// Slots and their counts (mm/swapfile.cpp). A new slot is held by the swap
// cache only; dup adds a user (0, -ENOENT for a free slot, -EINVAL for a
// bad or foreign one); claim_cache sets the cache bit on a slot with users
// (-EEXIST when another task is adding its page).
swp_entry_t swap_slot_alloc(void);

int swap_slot_dup(swp_entry_t entry);

int swap_slot_claim_cache(swp_entry_t entry);

void swap_slot_put(swp_entry_t entry);

void swap_slot_put_cache(swp_entry_t entry);

// A locked page: leaves the swap cache when its slot has no users.
bool swap_cache_try_free(page *p);

// A locked page about to be written privately: true when it may be reused
// in place (it then leaves the swap cache).
bool swap_page_reuse_check(page *p);

// Drops a user of an entry going away, and the cached page with the last.
int swap_slot_free_and_cache(swp_entry_t entry);

int swap_cache_insert(page *p, swp_entry_t entry);

int swap_cache_insert_preloaded(page *p, swp_entry_t entry, gfp_t gfp);

// Out of the swap cache with the cache's reference and cache bit; the
// second with the tree lock held, leaving both to the caller.
void swap_cache_remove(page *p);

void swap_cache_remove_locked(page *p);

page *swap_cache_lookup(swp_entry_t entry);

// Pages added and deleted, lookups that found a page, all lookups.
struct swap_cache_counts {
    unsigned long add, del, find_success, find_total;
};
extern swap_cache_counts swap_cache_stats;

page *swap_cache_read_async(swp_entry_t entry, gfp_t gfp, vm_area_struct *vma, unsigned long addr);

page *swap_readahead(swp_entry_t entry, gfp_t gfp, vm_area_struct *vma, unsigned long addr);

// A locked, up-to-date anonymous page into the swap cache under a new
// slot, marked dirty; false when no slot or no room was found.
bool swap_out_prepare(page *p);

void swap_cache_free_page(page *p);

void swap_cache_free_pages(page **pages, int n);

void swap_token_take(mm_struct *mm);

void swap_token_drop(mm_struct *mm);

void swap_readahead_setup(void);

void lru_queue_page(page *p, int lru);

void lru_queue_page_clean(page *p, int lru);

void lru_add_unevictable(page *p);

void page_activate(page *p);

void lru_rotate_page(page *p);

void lru_rotate_flush(void);

// Hands this processor's pending LRU additions and rotations to the zones.
void lru_drain_this_cpu(void);

void compound_page_put(page *p);

// A new anonymous page of a mapping joins the active anonymous list.
void lru_queue_new_anon(page *p, vm_area_struct *vma);
}

extern "C" {
u64 swap_slot_to_sector(swap_area *area, u32 slot);
}

// swap_slot_to_sector with the common case in line: the area's current
// extent covers the slot.
static inline u64 swap_slot_block(swap_area *area, u32 slot) {
    swap_area_extent *se = area->cur_extent;
    if (likely(se->first_slot <= slot && slot < se->first_slot + se->slot_run))
        return se->first_block + (slot - se->first_slot);
    return swap_slot_to_sector(area, slot);
}

extern "C" {

int swap_area_drain(unsigned type);

int swaps_proc_init(void);

// With swap_area_lock held on success.
swap_area *swap_area_of_entry(swp_entry_t entry);

int swap_slot_refcount(page *p);
}

// swap_cache_lookup in line, for the swap-in fault.
__attribute__((always_inline)) static inline page *swap_cache_lookup_inline(swp_entry_t entry) {
    page *p = find_get_page_inline(&swap_cache_space, entry);
    if (p)
        swap_cache_stats.find_success++;
    swap_cache_stats.find_total++;
    return p;
}
