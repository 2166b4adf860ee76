// The swap cache: pages on their way to or from swap, indexed by swap
// entry; slot read-in with read-ahead; and the swap token.
#include <xumel/backing-dev.h>
#include <xumel/buffer_head.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/fs.h>
#include <xumel/gfp.h>
#include <xumel/mm.h>
#include <xumel/pagemap.h>
#include <xumel/pagevec.h>
#include <xumel/printk.h>
#include <xumel/radix-tree.h>
#include <xumel/swapfile.h>

#include "mm_internal.h"
#include "swap_internal.h"

// Keeps pages that have a swap slot findable by swap entry in one radix tree, so that faults,
// read-ahead and reclaim meet on the same page. A slot's cache bit brackets the page's stay: it is
// set by the slot's allocation or a claim, then the page is inserted locked, and removal takes the
// page out before giving the bit back. The tree lock guards the tree and the page count; the page
// lock guards a page's own entry and flag. The swap token at the end is independent of this and
// has its own lock.
static const address_space_ops swap_cache_aops = {
    .writepage = swap_page_write,
    .sync_page = block_sync_page,
    .set_page_dirty = __set_page_dirty_nobuffers,
    .migratepage = migrate_page,
};

static backing_dev_info swap_backing_dev_info;

extern "C" {
address_space swap_cache_space;
unsigned long swap_cache_pages;
int page_cluster;
}

swap_cache_counts swap_cache_stats;

extern "C" void swap_readahead_setup(void) {
    address_space *m = &swap_cache_space;
    // Insertion runs under a spin lock with interrupts off, so the tree's own allocations must not
    // sleep; nodes are preloaded before the lock is taken.
    INIT_RADIX_TREE(&m->page_tree, GFP_ATOMIC | __GFP_NOWARN);
    spin_lock_init(&m->tree_lock);
    spin_lock_init(&m->i_mmap_lock);
    spin_lock_init(&m->private_lock);
    INIT_LIST_HEAD(&m->i_mmap_nonlinear);
    INIT_LIST_HEAD(&m->assoc_buffers);
    m->a_ops = &swap_cache_aops;
    swap_backing_dev_info.name = "swap";
    swap_backing_dev_info.capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK | BDI_CAP_SWAP_BACKED;
    swap_backing_dev_info.unplug_io_fn = swap_io_unplug;
    BUG_ON(bdi_init(&swap_backing_dev_info));
    m->backing_dev_info = &swap_backing_dev_info;
    // 16 MiB is 4096 pages of 4 KiB: below that, read-ahead works in blocks of 4 slots, from there
    // on in blocks of 8.
    page_cluster = totalram_pages < (16 << (20 - PAGE_SHIFT)) ? 2 : 3;
}

// The insertion; with dirty the page is marked dirty too, as the cache's
// set_page_dirty does, under the same hold of the tree lock: a page whose
// dirty bit was clear gets the dirty tag with its slot in the tree.
static __always_inline int swap_cache_add(page *p, swp_entry_t entry, bool dirty) {
    BUG_ON(!PageLocked(p));
    BUG_ON(PageSwapCache(p));
    BUG_ON(!PageSwapBacked(p));
    // The cache's own reference. It, the flag and the entry come before the insertion, because a
    // lookup can find the page as soon as it is in the tree.
    page_cache_get(p);
    set_bit(pgf_swapcache, &p->flags);
    p->private_data = entry;
    unsigned long flags;
    spin_lock_irqsave(&swap_cache_space.tree_lock, flags);
    bool newly_dirty = dirty && !TestSetPageDirty(p);
    int error = newly_dirty
                    ? radix_tree_insert_tagged(&swap_cache_space.page_tree, entry, p, PAGECACHE_TAG_DIRTY)
                    : radix_tree_insert(&swap_cache_space.page_tree, entry, p);
    if (likely(!error)) {
        swap_cache_pages++;
        // Plain updates: the tree lock's hold has interrupts off.
        zone_page_state_add_irqs_off(page_zone(p), vm_nr_file_pages, 1);
        swap_cache_stats.add++;
        if (newly_dirty && bdi_cap_account_dirty(swap_cache_space.backing_dev_info))
            page_dirty_account(p, &swap_cache_space);
    } else if (newly_dirty) {
        // Undone only when this call set the bit: a page that came in dirty must stay dirty.
        ClearPageDirty(p);
    }
    spin_unlock_irqrestore(&swap_cache_space.tree_lock, flags);
    if (unlikely(error)) {
        // The slot's cache bit admits one adder at a time, so a second page under the same entry
        // means the slot's state is broken.
        BUG_ON(error == -EEXIST);
        p->private_data = 0;
        clear_bit(pgf_swapcache, &p->flags);
        page_cache_release(p);
    }
    return error;
}

extern "C" int swap_cache_insert(page *p, swp_entry_t entry) { return swap_cache_add(p, entry, false); }

extern "C" int swap_cache_insert_preloaded(page *p, swp_entry_t entry, gfp_t gfp) {
    int error = radix_tree_preload(gfp);
    if (error)
        return error;
    return swap_cache_insert(p, entry);
}

extern "C" void swap_cache_remove_locked(page *p) {
    BUG_ON(!PageLocked(p));
    BUG_ON(!PageSwapCache(p));
    BUG_ON(PageWriteback(p));
    radix_tree_delete(&swap_cache_space.page_tree, p->private_data);
    p->private_data = 0;
    clear_bit(pgf_swapcache, &p->flags);
    swap_cache_pages--;
    // Under the tree lock, whose hold has interrupts off: a plain update.
    zone_page_state_add_irqs_off(page_zone(p), vm_nr_file_pages, -1);
    swap_cache_stats.del++;
}

extern "C" void swap_cache_remove(page *p) {
    // Saved first, since the removal clears private_data.
    swp_entry_t entry = p->private_data;
    unsigned long flags;
    spin_lock_irqsave(&swap_cache_space.tree_lock, flags);
    swap_cache_remove_locked(p);
    spin_unlock_irqrestore(&swap_cache_space.tree_lock, flags);
    // Comes after the page has left the tree: a slot that becomes free can be allocated at once,
    // and its new page would collide with the old one under the same entry.
    swap_slot_put_cache(entry);
    page_cache_release(p);
}

extern "C" page *swap_cache_lookup(swp_entry_t entry) { return swap_cache_lookup_inline(entry); }

// Returns the slot's page with a reference for the caller, or null. The read may still be running,
// so the contents need a wait on the page lock. It loops because a page can appear between the
// lookup and the claim.
extern "C" page *swap_cache_read_async(swp_entry_t entry, gfp_t gfp, vm_area_struct *vma,
                                       unsigned long addr) {
    page *spare = nullptr;
    page *found = nullptr;
    for (;;) {
        found = find_get_page_inline(&swap_cache_space, entry);
        if (found)
            break;
        // Allocated once and kept over the retries; released at the end when another task's page
        // was found instead.
        if (!spare) {
            spare = alloc_page(gfp);
            if (!spare)
                break;
        }
        // The mask strips the zone bits meant for the data page: tree nodes have to be directly
        // addressable kernel memory.
        if (radix_tree_preload_inline(gfp & GFP_KERNEL))
            break;
        int err = swap_slot_dup_inline(entry, true);
        if (err == -EEXIST) {
            // Another task adds this slot's page: let it finish.
            schedule_timeout_uninterruptible(1);
            continue;
        }
        // For instance -ENOENT: the slot was freed after the caller read the entry, so there is
        // nothing left to read.
        if (err) {
            break;
        }
        // Set while no other task can see the page; once inserted, the lock keeps finders from
        // using contents not yet read.
        page_flag_set(spare, pgf_locked);
        page_flag_set(spare, pgf_swapbacked);
        err = swap_cache_insert(spare, entry);
        if (likely(!err)) {
            lru_queue_page(spare, lru_inactive_anon);
            swap_page_read(spare);
            return spare;
        }
        page_flag_clear(spare, pgf_swapbacked);
        page_flag_clear(spare, pgf_locked);
        // Without this, later readers would get -EEXIST for the slot and wait for a page that is
        // not coming.
        swap_slot_put_cache(entry);
        if (err == -ENOMEM)
            break;
    }
    if (spare)
        page_cache_release(spare);
    return found;
}

// The slots around entry worth reading with it: in use, not bad, inside
// the aligned block of 2^page_cluster slots, contiguous with entry.
extern "C" unsigned swap_readahead_window(swp_entry_t entry, u32 *start) {
    *start = swp_offset(entry);
    if (!page_cluster)
        return 0;
    unsigned type = swp_type(entry);
    u32 target = swp_offset(entry);
    spin_guard g(&swap_area_lock);
    if (type >= swap_area_count)
        return 0;
    swap_area *si = &swap_area_table[type];
    if (!(si->flags & AREA_USED) || target >= si->slot_count)
        return 0;
    u32 block = target & ~((1u << page_cluster) - 1);
    // Slot 0 holds the area's header, so the first block begins at 1. With page_cluster 3, target
    // 13 gives slots 8 to 15 and target 5 gives 1 to 7.
    u32 base = block ? block : 1;
    u32 end = block + (1u << page_cluster);
    if (end > si->slot_count)
        end = si->slot_count;
    unsigned n = 0;
    for (u32 t = target + 1; t < end; t++) {
        u16 w = si->slot_map[t];
        if (!w || (w & SLOT_COUNT_MASK) == SLOT_BAD)
            break;
        n++;
    }
    // With target 13, slots 11 to 15 in use and 10 free, the walk up counts 14 and 15 and this one
    // 12 and 11: start is 11 and the result 5.
    for (u32 t = target; t-- > base;) {
        u16 w = si->slot_map[t];
        if (!w || (w & SLOT_COUNT_MASK) == SLOT_BAD)
            break;
        n++;
        *start = t;
    }
    return n ? n + 1 : 0;
}

extern "C" void swap_readahead_around(swp_entry_t entry, gfp_t gfp, vm_area_struct *vma,
                                      unsigned long addr) {
    u32 start;
    unsigned n = swap_readahead_window(entry, &start);
    for (unsigned i = 0; i < n; i++) {
        page *p = swap_cache_read_async(swp_entry(swp_type(entry), start + i), gfp, vma, addr);
        if (!p)
            break;
        // The cache's reference keeps the page for the fault that may want it.
        page_cache_release(p);
    }
}

extern "C" page *swap_readahead(swp_entry_t entry, gfp_t gfp, vm_area_struct *vma,
                                unsigned long addr) {
    return swap_readahead_inline(entry, gfp, vma, addr);
}

extern "C" bool swap_out_prepare(page *p) {
    BUG_ON(!PageLocked(p));
    BUG_ON(!PageUptodate(p));
    swp_entry_t entry = swap_slot_alloc();
    if (!entry)
        return false;
    int err = radix_tree_preload_inline(__GFP_HIGH | __GFP_NOMEMALLOC | __GFP_NOWARN);
    if (!err)
        err = swap_cache_add(p, entry, true);
    if (!err)
        return true;
    // The slot has no users yet, so dropping its cache bit frees it.
    swap_slot_put_cache(entry);
    return false;
}

static void free_swap_copy(page *p) {
    // A test without the lock, then only a try for it: a missed page just stays cached, and
    // swap_cache_try_free checks again under the lock.
    if (PageSwapCache(p) && !page_mapped(p) && trylock_page(p)) {
        swap_cache_try_free(p);
        unlock_page(p);
    }
}

extern "C" void swap_cache_free_page(page *p) {
    free_swap_copy(p);
    page_cache_release(p);
}

extern "C" void swap_cache_free_pages(page **pages, int n) {
    lru_drain_this_cpu();
    while (n) {
        int batch = n < 8 ? n : 8;
        for (int i = 0; i < batch; i++)
            free_swap_copy(pages[i]);
        pages_release(pages, batch, 0);
        pages += batch;
        n -= batch;
    }
}

extern "C" void swap_cache_report(void) {
    printk("%lu pages in swap cache\n", swap_cache_pages);
    printk("Swap cache stats: add %lu, delete %lu, find %lu/%lu\n", swap_cache_stats.add,
           swap_cache_stats.del, swap_cache_stats.find_success, swap_cache_stats.find_total);
    printk("Free swap  = %ldkB\n", free_swap_slots * 4);
    printk("Total swap = %lukB\n", total_swap_slots * 4);
}

// The swap token: shields one address space from reclaim while it faults.

extern "C" {
// Held without a reference but dereferenced by later takers, so an address space has to go through
// swap_token_drop before it is freed.
mm_struct *swap_token_holder;
DEFINE_SPINLOCK(swap_token_lock);
u32 swap_fault_clock;
}

extern "C" void swap_token_take(mm_struct *mm) { swap_token_take_inline(mm); }

extern "C" void swap_token_drop(mm_struct *mm) {
    spin_guard g(&swap_token_lock);
    if (swap_token_holder == mm)
        swap_token_holder = nullptr;
}
