// The swap cache and swap entries.
//
// Least form until swap areas exist: there is no swap space, so no entry
// is ever in the cache or readable, and every swap entry is a bad one.
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/mm.h>
#include <xumel/pagemap.h>
#include <xumel/printk.h>
#include <xumel/swap.h>

#include "mm_internal.h"

extern "C" {
long swap_pages_free;
unsigned long swap_pages_total;
}

// No area has a free slot.
extern "C" swp_entry_t swap_entry_get(void) { return 0; }

extern "C" void swap_entry_free(swp_entry_t entry) {}

extern "C" int swap_add_page(page *p) { return 0; }

extern "C" int swap_cache_add(page *p, swp_entry_t entry, gfp_t gfp) { return -ENOMEM; }

// Nothing is ever in the swap cache, so nothing is ever taken out of it.
extern "C" void swap_cache_delete(page *p) { BUG(); }
extern "C" void swap_cache_remove_locked(page *p) { BUG(); }
extern "C" int swap_page_write(page *p, writeback_request *wbc) { BUG(); }

extern "C" page *swap_cache_lookup(swp_entry_t entry) { return nullptr; }

// Pages in the swap cache: none, while it takes none.
extern "C" unsigned long total_swapcache_pages(void) { return 0; }

extern "C" page *swap_read_ahead_in(swp_entry_t entry, gfp_t gfp, vm_area_struct *vma,
                                    unsigned long addr) {
    return nullptr;
}

extern "C" void swap_entry_put(swp_entry_t entry) {}

extern "C" int swap_entry_dup(swp_entry_t entry) {
    if (swp_is_migration(entry))
        return 0;
    printk(KERN_ERR "swap_dup: %s%08lx\n", "Bad swap file entry ", entry);
    return -EINVAL;
}

extern "C" int swap_entry_free_and_cache(swp_entry_t entry) { return swp_is_migration(entry); }

// Without a swap cache a page's only other users are its mappings.
extern "C" int swap_page_reusable(page *p) { return page_mapcount(p) == 1; }

extern "C" int swap_free_page_slot(page *p) { return 0; }

extern "C" void page_free_with_swap(page *p) { put_page(p); }

extern "C" {
mm_struct *swap_token_holder;
}

extern "C" void swap_token_grab(mm_struct *mm) {}

extern "C" void swap_token_drop(mm_struct *mm) {
    if (swap_token_holder == mm)
        swap_token_holder = nullptr;
}

extern "C" void swap_cache_report(void) {
    printk("%lu pages in swap cache\n", 0UL);
    printk("Swap cache stats: add %lu, delete %lu, find %lu/%lu\n", 0UL, 0UL, 0UL, 0UL);
    printk("Free swap  = %ldkB\n", swap_pages_free * 4);
    printk("Total swap = %lukB\n", swap_pages_total * 4);
}
