// What the swap files share (mm/swapfile.cpp, mm/swap_state.cpp).
#pragma once

#include <xumel/errno.h>
#include <xumel/pagevec.h>
#include <xumel/printk.h>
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

// The read-ahead window's slots read, each page dropped at once (page
// cluster above 0).
void swap_readahead_around(swp_entry_t entry, gfp_t gfp, vm_area_struct *vma, unsigned long addr);

// A locked, up-to-date anonymous page into the swap cache under a new
// slot, marked dirty; false when no slot or no room was found.
bool swap_out_prepare(page *p);

void swap_cache_free_page(page *p);

void swap_cache_free_pages(page **pages, int n);

void swap_token_take(mm_struct *mm);

void swap_token_drop(mm_struct *mm);

void swap_readahead_setup(void);

void lru_queue_page(page *p, int lru);

void lru_add_new_pages(page **pages, unsigned n, int lru);

void lru_queue_page_clean(page *p, int lru);

void lru_add_unevictable(page *p);

void page_activate(page *p);

void lru_rotate_page(page *p);

void lru_rotate_flush(void);

// Hands this processor's pending LRU additions and rotations to the zones.
void lru_drain_this_cpu(void);

// At a teardown: this processor's batched pages that only their batch
// still holds freed, the others left batched; when none is freed, the
// batches drained.
void lru_free_unheld_batched(void);

void compound_page_put(page *p);

// This processor's batches of pages waiting to join each list (mm/swap.cpp).
extern pagevec lru_add_pvecs[NR_LRU_LISTS];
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

// The area of an entry in use, unlocked; none with *why saying what is
// wrong with it (nothing for entry 0).
static inline swap_area *swap_entry_area(swp_entry_t entry, const char **why) {
    *why = nullptr;
    if (!entry)
        return nullptr;
    unsigned type = swp_type(entry);
    u32 off = swp_offset(entry);
    if (type >= swap_area_count) {
        *why = "Bad swap file entry ";
        return nullptr;
    }
    swap_area *si = &swap_area_table[type];
    if (!(si->flags & AREA_USED)) {
        *why = "Unused swap file entry ";
        return nullptr;
    }
    if (off >= si->slot_count) {
        *why = "Bad swap offset entry ";
        return nullptr;
    }
    if (!si->slot_map[off]) {
        *why = "Unused swap offset entry ";
        return nullptr;
    }
    return si;
}

extern "C" {
// Prints what swap_entry_area found wrong, if anything.
void swap_bad_entry_report(const char *why, swp_entry_t entry);

// A slot whose word became 0: the area's free range, the next area to try
// and the counts.
void swap_slot_freed(swap_area *si, u32 off) REQUIRES(swap_area_lock);
}

// swap_slot_put in line, for the swap-in fault: a user of the slot dropped
// (a saturated or bad count stays).
__attribute__((always_inline)) static inline void swap_slot_put_inline(swp_entry_t entry) {
    const char *why;
    swap_area *si = swap_entry_area(entry, &why);
    if (unlikely(!si)) {
        swap_bad_entry_report(why, entry);
        return;
    }
    spin_guard g(&swap_area_lock);
    u32 off = swp_offset(entry);
    u16 w = si->slot_map[off];
    u32 users = w & SLOT_COUNT_MASK;
    if (users && users < SLOT_COUNT_MAX)
        w--;
    si->slot_map[off] = w;
    if (unlikely(!w))
        swap_slot_freed(si, off);
}

// The users of a swap-cache page's slot, under the area lock; a bad entry
// is reported and counts as none.
__attribute__((always_inline)) static inline int swap_slot_refcount_inline(page *p) {
    swp_entry_t entry = p->private_data;
    const char *why;
    swap_area *si = swap_entry_area(entry, &why);
    if (unlikely(!si)) {
        swap_bad_entry_report(why, entry);
        return 0;
    }
    spin_guard g(&swap_area_lock);
    return (int)(si->slot_map[swp_offset(entry)] & SLOT_COUNT_MASK);
}

// swap_cache_try_free in line, for the swap-out write: a locked page in
// the swap cache, not under write-back, whose slot has no users leaves the
// cache marked dirty (a bad entry counts as no users).
__attribute__((always_inline)) static inline bool swap_cache_try_free_inline(page *p) {
    BUG_ON(!PageLocked(p));
    if (!PageSwapCache(p) || PageWriteback(p))
        return false;
    if (swap_slot_refcount_inline(p))
        return false;
    swap_cache_remove(p);
    SetPageDirty(p);
    return true;
}

// swap_slot_dup (cache false) and swap_slot_claim_cache (true) in line,
// for the reverse map's unmapping and the slot read.
__attribute__((always_inline)) static inline int swap_slot_dup_inline(swp_entry_t entry, bool cache) {
    if (swp_is_migration(entry))
        return -EINVAL;
    unsigned type = swp_type(entry);
    if (type >= swap_area_count) {
        printk(KERN_ERR "swap_dup: %s%08lx\n", "Bad swap file entry ", entry);
        return -EINVAL;
    }
    swap_area *si = &swap_area_table[type];
    u32 off = swp_offset(entry);
    spin_guard g(&swap_area_lock);
    if (off >= si->slot_count)
        return -EINVAL;
    u16 w = si->slot_map[off];
    u32 count = w & SLOT_COUNT_MASK;
    u16 cached = w & SLOT_CACHED;
    if (cache) {
        if (cached)
            return -EEXIST;
        if (!count)
            return -ENOENT;
        si->slot_map[off] = w | SLOT_CACHED;
        return 0;
    }
    if (count == SLOT_BAD)
        return -EINVAL;
    if (!count) {
        if (!cached)
            return -ENOENT;
        si->slot_map[off] = SLOT_CACHED | 1;
        return 0;
    }
    if (count < SLOT_COUNT_MAX - 1) {
        si->slot_map[off] = w + 1;
        return 0;
    }
    si->slot_map[off] = cached | SLOT_COUNT_MAX;
    if (dup_overflow_reports++ < 5)
        printk(KERN_WARNING "swap_dup: swap entry overflow\n");
    return 0;
}

extern "C" {
extern spinlock_t swap_token_lock;
extern u32 swap_fault_clock; // calls of swap_token_take
}

// swap_token_take in line, for the swap-in fault: the lock is only tried.
__attribute__((always_inline)) static inline void swap_token_take_inline(mm_struct *mm) {
    swap_fault_clock++;
    u32 interval = swap_fault_clock - mm->token_stamp;
    if (!spin_trylock_inline(&swap_token_lock))
        return;
    if (!swap_token_holder) {
        mm->token_priority += 2;
        swap_token_holder = mm;
    } else if (mm == swap_token_holder) {
        mm->token_priority += 2;
    } else {
        if (interval < mm->token_interval)
            mm->token_priority++;
        else if (mm->token_priority > 0)
            mm->token_priority--;
        if (mm->token_priority > swap_token_holder->token_priority) {
            mm->token_priority += 2;
            swap_token_holder = mm;
        }
    }
    mm->token_stamp = swap_fault_clock;
    mm->token_interval = interval;
    spin_unlock(&swap_token_lock);
}

// swap_readahead in line, for the swap-in fault: with read-ahead off
// there is no window to look at.
__attribute__((always_inline)) static inline page *swap_readahead_inline(swp_entry_t entry, gfp_t gfp,
                                                                         vm_area_struct *vma,
                                                                         unsigned long addr) {
    if (page_cluster)
        swap_readahead_around(entry, gfp, vma, addr);
    lru_drain_this_cpu();
    return swap_cache_read_async(entry, gfp, vma, addr);
}

// swap_cache_lookup in line, for the swap-in fault.
__attribute__((always_inline)) static inline page *swap_cache_lookup_inline(swp_entry_t entry) {
    page *p = find_get_page_inline(&swap_cache_space, entry);
    if (p)
        swap_cache_stats.find_success++;
    swap_cache_stats.find_total++;
    return p;
}
