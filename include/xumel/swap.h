// Swap entries, the swap cache and the LRU hand-over (mm/swap_state.cpp,
// mm/swap.cpp). No swap area exists yet: lookups find nothing.
#pragma once

#include <xumel/mm_types.h>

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
extern long swap_pages_free;
extern unsigned long swap_pages_total;

page *swap_cache_lookup(swp_entry_t entry);
page *swap_read_ahead_in(swp_entry_t entry, gfp_t gfp, vm_area_struct *vma, unsigned long addr);
void swap_entry_put(swp_entry_t entry);
int swap_entry_dup(swp_entry_t entry);
int swap_entry_free_and_cache(swp_entry_t entry);
int swap_page_reusable(page *p);
int swap_free_page_slot(page *p);
void page_free_with_swap(page *p);
void swap_token_grab(mm_struct *mm);
// The address space that holds the swap token, if any.
extern mm_struct *swap_token_holder;

// Hands this processor's pending LRU additions to the zones, or every
// processor's (mm/swap.cpp).
void lru_add_drain(void);
void lru_add_drain_all(void);
// Takes a page off its LRU list with a reference (0, or -EBUSY when it is
// on none), and puts an isolated page back on the list that fits it
// (mm/vmscan.cpp).
int lru_page_isolate(page *p);
void lru_page_putback(page *p);
}

static inline bool swap_more_than_half_full(void) {
    return swap_pages_free * 2 < (long)swap_pages_total;
}
