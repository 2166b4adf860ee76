// Page reclaim: the zone pass that balances anonymous against file pages
// and scans the LRU lists in batches of 32, ageing active lists and
// writing, unmapping or dropping inactive pages; isolation and putback of
// LRU pages, evictability and the unevictable rescans; the two drivers of
// the pass, the node's kswapd thread and direct reclaim by an allocating
// task; and the shrinkers that give back cache objects in proportion.
#include <xumel/atomic.h>
#include <xumel/backing-dev.h>
#include <xumel/bug.h>
#include <xumel/buffer_head.h>
#include <xumel/cmdline.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/kthread.h>
#include <xumel/mm.h>
#include <xumel/mm_types.h>
#include <xumel/pagemap.h>
#include <xumel/pagevec.h>
#include <xumel/printk.h>
#include <xumel/rmap.h>
#include <xumel/rwsem.h>
#include <xumel/sched.h>
#include <xumel/sched_signal.h>
#include <xumel/shrinker.h>
#include <xumel/spinlock.h>
#include <xumel/swap.h>
#include <xumel/sysctl.h>
#include <xumel/sysdev.h>
#include <xumel/wait.h>
#include <xumel/writeback.h>

#include "mm_internal.h"
#include "vmscan_internal.h"
#include "swap_internal.h"

// Both registration calls change this list under the write side of shrinker_rwsem, while
// shrink_slab walks it under the read side, so an entry can't vanish in the middle of a walk.
static LIST_HEAD(shrinker_list);
static DECLARE_ANON_RWSEM(shrinker_rwsem);

extern "C" void register_shrinker(shrinker *s) {
    // The backlog starts at zero before the shrinker goes on the list, since shrink_slab may use
    // it as soon as the lock is let go.
    s->nr = 0;
    anon_down_write(&shrinker_rwsem);
    list_add_tail(&s->list, &shrinker_list);
    anon_up_write(&shrinker_rwsem);
}
EXPORT_KSYM(register_shrinker);

extern "C" void unregister_shrinker(shrinker *s) {
    // Waits for walks in progress to finish. Once this returns, shrink_slab no longer reaches s
    // and its owner may let it go.
    anon_down_write(&shrinker_rwsem);
    list_del(&s->list);
    anon_up_write(&shrinker_rwsem);
}
EXPORT_KSYM(unregister_shrinker);

#define SHRINK_BATCH 128

// Asks each cache to give back the share of its objects that the LRU scan took of the LRU pages,
// weighted by seeks. The result counts objects, not pages; callers that want pages read
// reclaimed_slab instead.
extern "C" unsigned long shrink_slab(unsigned long scanned, gfp_t gfp_mask,
                                     unsigned long lru_pages) {
    if (scanned == 0)
        scanned = 32;
    // With the list being changed, nothing is shrunk, but the answer is 1 rather than 0:
    // node_balance takes 0 as a sign that slab has nothing left and may then mark the zone
    // unreclaimable.
    if (!anon_down_read_trylock(&shrinker_rwsem))
        return 1;
    unsigned long freed = 0;
    shrinker *s;
    list_for_each_entry(s, &shrinker_list, list) {
        // A call with 0 frees nothing and reports how many objects the cache could give back.
        unsigned long max_pass = (unsigned long)s->shrink(0, gfp_mask);
        // Example: scanned 1000, seeks 2, max_pass 10000 and lru_pages 99999 give 2000 * 10000 /
        // 100000 = 200 objects. The 1 added to lru_pages avoids a division by zero, and the
        // product is formed in 64 bits.
        u64 delta = (4ULL * scanned / (unsigned)s->seeks) * max_pass / (lru_pages + 1);
        s->nr += (long)delta;
        if (s->nr < 0) {
            printk(KERN_ERR "shrink_slab: %pF negative objects to delete nr=%ld\n",
                   (void *)s->shrink, s->nr);
            s->nr = (long)max_pass;
        }
        // The backlog can grow over many calls that free little, so it is held to twice the
        // cache's present size.
        if ((unsigned long)s->nr > max_pass * 2)
            s->nr = (long)(max_pass * 2);
        // The backlog is taken out before the loop. Others may walk the list at the same time
        // under the read lock, and they then start from zero instead of from the same objects.
        unsigned long total = (unsigned long)s->nr;
        s->nr = 0;
        while (total >= SHRINK_BATCH) {
            // Counted again before each batch, because the cache may have changed since. Only a
            // drop between the two counts is added to freed.
            int before = s->shrink(0, gfp_mask);
            int after = s->shrink(SHRINK_BATCH, gfp_mask);
            // The shrinker can't work in this context, for instance because of gfp_mask. What is
            // left of total stays in the backlog.
            if (after == -1)
                break;
            if (after < before)
                freed += (unsigned long)(before - after);
            count_vm_events(vm_slabs_scanned, SHRINK_BATCH);
            total -= SHRINK_BATCH;
            cond_resched();
        }
        // The remainder below one batch is carried over: of 200 objects, 128 are asked for now and
        // 72 wait for the next call.
        s->nr += (long)total;
    }
    anon_up_read(&shrinker_rwsem);
    return freed;
}
EXPORT_KSYM(shrink_slab);

static unsigned long reclaimable_of(long inactive_file, long active_file, long inactive_anon,
                                    long active_anon) {
    unsigned long nr = (unsigned long)(inactive_file + active_file);
    // Without a free swap slot anonymous pages have nowhere to go, so they don't count as
    // reclaimable.
    if (free_swap_slots > 0)
        nr += (unsigned long)(inactive_anon + active_anon);
    return nr;
}

extern "C" unsigned long reclaimable_pages_global(void) {
    return reclaimable_of(global_page_state(vm_nr_inactive_file),
                          global_page_state(vm_nr_active_file),
                          global_page_state(vm_nr_inactive_anon),
                          global_page_state(vm_nr_active_anon));
}

extern "C" unsigned long zone_reclaimable_pages_count(zone *z) {
    return reclaimable_of(zone_page_state(z, vm_nr_inactive_file),
                          zone_page_state(z, vm_nr_active_file),
                          zone_page_state(z, vm_nr_inactive_anon),
                          zone_page_state(z, vm_nr_active_anon));
}

// Takes a locked page out of its cache if nobody else uses it. On success the count stays frozen
// at 0 and the caller owns the page outright; on failure the count is as it was.
extern "C" int mapping_detach_page(address_space *mapping, page *p) {
    BUG_ON(!PageLocked(p));
    BUG_ON(mapping != page_mapping(p));
    irq_spin_guard g(&mapping->tree_lock);
    // Only the cache's reference and the caller's: nobody else may find it.
    if (atomic_cmpxchg(&p->_count, 2, 0) != 2)
        return 0;
    // Looked at only after the count is frozen. A user could dirty the page through its reference
    // and then drop it; checking dirty first and the count second could miss that and lose the
    // data.
    if (unlikely(PageDirty(p))) {
        atomic_set(&p->_count, 2);
        return 0;
    }
    if (PageSwapCache(p)) {
        // The entry is saved first, because the slot is given back only after the page has left
        // the swap cache and tree_lock is dropped.
        swp_entry_t entry = p->private_data;
        swap_cache_remove_locked(p);
        g.unlock();
        swap_slot_put_cache(entry);
        return 1;
    }
    pagecache_remove_locked(p);
    g.unlock();
    return 1;
}

extern "C" int page_remove_from_mapping(address_space *mapping, page *p) {
    if (mapping_detach_page(mapping, p)) {
        // The caller keeps the one reference it held.
        atomic_set(&p->_count, 1);
        return 1;
    }
    return 0;
}

// Takes a page off its list with an extra reference, which the caller must drop or hand to
// lru_page_putback. Returns 0, or -EBUSY when the page is on no list or is being freed.
extern "C" int lru_page_isolate(page *p) {
    // A cheap look without the lock; the answer may change, so it is repeated once lru_lock is
    // held.
    if (!PageLRU(p))
        return -EBUSY;
    zone *z = page_zone(p);
    irq_spin_guard g(&z->lru_lock);
    if (!PageLRU(p) || !atomic_inc_not_zero(&p->_count))
        return -EBUSY;
    page_flag_clear(p, pgf_lru);
    list_del(&p->lru);
    // Only the LRU flag has been cleared so far. The active and unevictable flags still stand, so
    // page_lru_kind names the list the page was on.
    zone_page_state_add(z, vm_nr_inactive_anon + page_lru_kind(p), -1);
    return 0;
}
EXPORT_KSYM(lru_page_isolate);

// A page in a locked area, other than a special mapping's, becomes
// mlocked here.
extern "C" int page_is_evictable(page *p, vm_area_struct *vma) {
    BUG_ON(PageSlab(p));
    if (mapping_unevictable(page_mapping(p)) || PageMlocked(p))
        return 0;
    // Without an area only the page's own state and its mapping count. The callers in this part
    // that deal with pages already on or off the lists pass nullptr.
    if (!vma)
        return 1;
    BUG_ON(PageLRU(p));
    // Only a locked area that is not special passes on: with both flags set the masked value
    // differs from MAPF_LOCKED, and the page stays evictable.
    if ((vma->vm_flags & (MAPF_LOCKED | MAPF_SPECIAL)) != MAPF_LOCKED)
        return 1;
    // The test and set is one step, so two tasks that find the same page count it in vm_nr_mlock
    // once.
    if (!test_and_set_bit(pgf_mlocked, &p->flags)) {
        zone_page_state_add(page_zone(p), vm_nr_mlock, 1);
        count_vm_event(vm_unevictable_pgs_mlocked);
    }
    return 0;
}

// Puts an isolated page on the list its state now calls for and drops the isolation reference. The
// caller must not hold lru_lock, which lru_page_isolate takes here on a retry.
extern "C" void lru_page_putback(page *p) {
    // Both flags are read before they are cleared: the first picks the active or inactive list,
    // the second decides which event is counted at the end.
    bool was_active = PageActive(p);
    bool was_unevictable = PageUnevictable(p);
    BUG_ON(PageLRU(p));
    // Atomic updates: the page may be under write-back, whose end changes
    // its flags from an interrupt.
    __atomic_andc_bits(BIT_MASK(pgf_active) | BIT_MASK(pgf_unevictable), &p->flags);
    int lru;
    for (;;) {
        if (page_is_evictable(p, nullptr)) {
            lru = page_lru_base_type(p) + (was_active ? LRU_ACTIVE : 0);
            lru_queue_page_clean(p, lru);
            break;
        }
        lru = lru_unevictable;
        lru_add_unevictable(p);
        // It may have become evictable while it went on the list.
        if (!page_is_evictable(p, nullptr) || lru_page_isolate(p))
            break;
        // Drops only the reference that lru_page_isolate just took. The caller's own is still
        // held, so the page can't be freed before the next round.
        put_page(p);
        clear_bit(pgf_unevictable, &p->flags);
    }
    // Events are counted only when the page changed sides, so putting it back where it came from
    // counts nothing.
    if (was_unevictable && lru != lru_unevictable)
        count_vm_event(vm_unevictable_pgs_rescued);
    else if (!was_unevictable && lru == lru_unevictable)
        count_vm_event(vm_unevictable_pgs_culled);
    put_page(p);
}
EXPORT_KSYM(lru_page_putback);

// The zone pass.

extern "C" {
int vm_swappiness = 60;
}

static bool current_is_kswapd(void) { return current->task_flags & PF_KSWAPD; }

static unsigned long lru_size(zone *z, int lru) {
    // The zone counters for the lists stand in the same order as the lists' indexes, starting at
    // vm_nr_inactive_anon. All the sums of this form depend on that order.
    return (unsigned long)zone_page_state(z, vm_nr_inactive_anon + lru);
}

static bool inactive_anon_is_low(zone *z) {
    // With an inactive_ratio of 3, the inactive list counts as low once it holds less than a
    // quarter of the anonymous pages: 24 inactive against 75 active gives 72 < 75.
    return lru_size(z, lru_inactive_anon) * z->inactive_ratio < lru_size(z, lru_active_anon);
}

static bool inactive_file_is_low(zone *z) {
    // File pages have no ratio: the inactive list is low as soon as the active one is longer.
    return lru_size(z, lru_inactive_file) < lru_size(z, lru_active_file);
}

static int isolated_item(int file) { return file ? vm_nr_isolated_file : vm_nr_isolated_anon; }

// In use by a process: mapped, in the swap cache, or of a mapped file.
static bool page_mapping_inuse(page *p) {
    if (page_mapped(p) || PageSwapCache(p))
        return true;
    address_space *m = page_mapping(p);
    // A file mapped anywhere counts, even if this page is not mapped itself.
    return m && (!prio_tree_empty(&m->i_mmap) || !list_empty(&m->i_mmap_nonlinear));
}

static inline page *lru_tail_page(list_head *l) { return list_last_entry(l, page, lru); }

// lru_lock held. 0 with a reference taken and the page off its list for
// the caller to move; -EBUSY while it is being freed; -EINVAL when it is
// not one the mode takes.
static int lru_page_isolate_check(page *p, int mode, int file) {
    if (!PageLRU(p))
        return -EINVAL;
    // Outside isolate_both the page must match in activity and in kind. PageSwapBacked is true for
    // the anonymous lists, so being equal to file means the wrong kind.
    if (mode != isolate_both &&
        (PageActive(p) != (mode == isolate_active) || PageSwapBacked(p) == (bool)file))
        return -EINVAL;
    if (PageUnevictable(p))
        return -EINVAL;
    // A count of zero means the last reference is gone and the page is being freed. The reference
    // comes before the flag is cleared, so a page marked as off the lists is held by us.
    if (!atomic_inc_not_zero(&p->_count))
        return -EBUSY;
    page_flag_clear(p, pgf_lru);
    return 0;
}

// Called with lru_lock held. Moves up to n pages from the old end of one list to dst, and for an
// order above 0 also suitable neighbours from whichever list they are on. It doesn't adjust the
// list size counters; the callers do.
extern "C" unsigned long lru_pages_isolate(unsigned long n, list_head *dst, unsigned long *scanned,
                                           int order, int mode, zone *z, int active, int file) {
    list_head *src = &z->lru[(file ? lru_inactive_file : lru_inactive_anon) + active].list;
    unsigned long taken = 0, scan;
    for (scan = 0; scan < n && !list_empty(src); scan++) {
        page *p = lru_tail_page(src);
        BUG_ON(!PageLRU(p));
        int err = lru_page_isolate_check(p, mode, file);
        if (err == -EBUSY) {
            // Moved to the far end, so that the next step meets another page instead of this one
            // again. It still counts as scanned, which keeps the loop bounded.
            list_move(&p->lru, src);
            continue;
        }
        // Any other error means that a page's flags disagree with the list it was found on.
        BUG_ON(err);
        list_move(&p->lru, dst);
        taken++;
        if (!order)
            continue;
        // Lumpy: the rest of the aligned block around it too.
        unsigned long pfn = page_to_pfn(p);
        // Example: order 3 and pfn 1029 give first = 1024, and the block covers 1024 to 1031.
        unsigned long first = pfn & ~((1UL << order) - 1);
        for (unsigned long q = first; q < first + (1UL << order) && q < max_mapnr; q++) {
            if (q == pfn)
                continue;
            page *cursor = pfn_to_page(q);
            // The block may reach into a neighbouring zone, whose lists are not covered by the
            // lru_lock held here.
            if (page_zonenum(cursor) != zone_idx(z))
                continue;
            // Without free swap such a page could not be reclaimed, so taking it would be work for
            // nothing.
            if (free_swap_slots <= 0 && PageAnon(cursor) && !PageSwapCache(cursor))
                continue;
            if (lru_page_isolate_check(cursor, mode, file) == 0) {
                list_move(&cursor->lru, dst);
                taken++;
                // Neighbours count as scanned too, so the total can end above n.
                scan++;
            }
        }
    }
    *scanned = scan;
    return taken;
}
EXPORT_KSYM(lru_pages_isolate);

// Clears the active flags of the isolated pages, counting them by the
// list they came from; the number that were active. Interrupts off: the
// plain updates would lose a write-back's end.
static unsigned long lru_pages_clear_active(list_head *pages, unsigned long count[4]) {
    unsigned long active = 0;
    for (int l = 0; l < 4; l++)
        count[l] = 0;
    page *p;
    list_for_each_entry(p, pages, lru) {
        // The base type ignores activity, so the active offset is added only for pages that still
        // had the flag. The caller subtracts count[] from the matching list sizes.
        int lru = page_lru_base_type(p);
        if (PageActive(p)) {
            page_flag_clear(p, pgf_active);
            lru += LRU_ACTIVE;
            active++;
        }
        count[lru]++;
    }
    return active;
}

// lru_lock held, interrupts off: the private list's pages onto the head of
// list lru, their isolation references dropped eight at a time with the
// lock let go.
static void lru_pages_move_active(zone *z, list_head *pages, int lru) NO_THREAD_SAFETY_ANALYSIS {
    pagevec pvec;
    pagevec_init(&pvec, 1);
    unsigned long moved = 0;
    while (!list_empty(pages)) {
        page *p = lru_tail_page(pages);
        BUG_ON(PageLRU(p));
        page_flag_set(p, pgf_lru);
        list_move(&p->lru, &z->lru[lru].list);
        moved++;
        // The batch is released when it is full or when the last page has been moved, so no
        // reference is left behind. The loop ends with lru_lock held again, as the caller expects.
        if (!pagevec_add(&pvec, p) || list_empty(pages)) {
            spin_unlock_irq(&z->lru_lock);
            // Buffer heads have grown too many, so the pages' buffers are stripped while the
            // references still pin the pages.
            if (bh_count_over_limit)
                pagevec_strip_private(&pvec);
            __pagevec_release(&pvec);
            spin_lock_irq(&z->lru_lock);
        }
    }
    zone_page_state_add(z, vm_nr_inactive_anon + lru, (long)moved);
    if (!lru_is_active(lru))
        count_vm_events(vm_pgdeactivate, moved);
}

// Ages an active list in three steps: isolates pages under lru_lock, sorts them without it, since
// the reference check may take long, and then puts them back under it. Most of what it takes is
// meant to end up on the inactive list, used or not.
extern "C" void lru_shrink_active(unsigned long n, zone *z, reclaim_control *rc, int priority,
                                  int file) {
    LIST_HEAD(hold);
    LIST_HEAD(to_active);
    LIST_HEAD(to_inactive);
    int active_lru = (file ? lru_inactive_file : lru_inactive_anon) + LRU_ACTIVE;

    lru_drain_this_cpu();
    spin_lock_irq(&z->lru_lock);
    unsigned long scanned;
    unsigned long taken = rc->isolate(n, &hold, &scanned, rc->order, isolate_active, z, 1, file);
    z->pages_scanned += scanned;
    // The balance between the two kinds in scan_balance rests on this and recent_rotated. Pages
    // found in use here lower the pressure on their kind.
    z->recent_scanned[file] += taken;
    count_zone_vm_events(vm_pgrefill_dma, z, scanned);
    zone_page_state_add(z, vm_nr_inactive_anon + active_lru, -(long)taken);
    // Isolated pages stay visible in their own counter, which lru_shrink_inactive uses to hold
    // direct reclaimers back when too many are off the lists.
    zone_page_state_add(z, isolated_item(file), (long)taken);
    spin_unlock_irq(&z->lru_lock);

    unsigned long rotated = 0;
    while (!list_empty(&hold)) {
        cond_resched();
        page *p = lru_tail_page(&hold);
        list_del(&p->lru);
        if (!page_is_evictable(p, nullptr)) {
            // Goes back through its own path and drops our reference there. The page still counts
            // in taken, so the isolated counter comes out even at the end.
            lru_page_putback(p);
            continue;
        }
        unsigned long vm_flags = 0;
        if (page_mapping_inuse(p) && rmap_referenced(p, 0, nullptr, &vm_flags)) {
            // Counted even if the page is deactivated below: it was in use, and that is what the
            // balance wants to know.
            rotated++;
            // Executable file pages get another trip round the active list.
            if ((vm_flags & MAPF_EXEC) && !PageSwapBacked(p)) {
                list_add(&p->lru, &to_active);
                continue;
            }
        }
        clear_bit(pgf_active, &p->flags); // interrupts on: a write-back may end
        list_add(&p->lru, &to_inactive);
    }

    spin_lock_irq(&z->lru_lock);
    z->recent_rotated[file] += rotated;
    lru_pages_move_active(z, &to_active, active_lru);
    lru_pages_move_active(z, &to_inactive, active_lru - LRU_ACTIVE);
    // The whole of taken is removed, whichever of the three ways each page went.
    zone_page_state_add(z, isolated_item(file), -(long)taken);
    spin_unlock_irq(&z->lru_lock);
}
EXPORT_KSYM(lru_shrink_active);

// Page-out.

enum pageout_result { pageout_keep, pageout_activate, pageout_success, pageout_clean };

static bool may_write_to_queue(backing_dev_info *bdi) {
    // kswapd carries this flag and may wait on a busy queue; other tasks leave a congested one
    // alone, unless they are already writing to it.
    if (current->task_flags & PF_SWAPWRITE)
        return true;
    if (!bdi_write_congested(bdi))
        return true;
    return bdi == current->backing_dev_info;
}

static void pageout_error(address_space *mapping, page *p, int error) {
    // writepage has dropped the page lock, so the page may have left the mapping since. The error
    // is recorded only if it still belongs there.
    lock_page(p);
    if (page_mapping(p) == mapping)
        mapping_set_error(mapping, error);
    unlock_page(p);
}

// A locked dirty page with no other users than the cache and us.
static pageout_result pageout(page *p, address_space *mapping, int sync) {
    // The cache holds one reference, the isolation another, and attached buffers a third, so a
    // page with buffers must show 3. Anyone beyond that would stop the page from being freed after
    // the write.
    if (page_count(p) - (page_has_private(p) ? 1 : 0) != 2)
        return pageout_keep;
    if (!mapping) {
        // Truncated, with buffers left that nothing writes any more.
        if (page_has_private(p) && try_to_free_buffers(p)) {
            ClearPageDirty(p);
            printk("%s: orphaned page\n", "pageout");
            return pageout_clean;
        }
        return pageout_keep;
    }
    if (!mapping->a_ops->writepage)
        return pageout_activate;
    if (!may_write_to_queue(mapping->backing_dev_info))
        return pageout_keep;
    // False means that the page is no longer dirty, so there is nothing to write.
    if (!clear_page_dirty_for_io(p))
        return pageout_clean;

    writeback_request wbc = {};
    wbc.sync_mode = WB_SYNC_NONE;
    wbc.nr_to_write = RECLAIM_BATCH;
    wbc.range_start = 0;
    wbc.range_end = LLONG_MAX;
    wbc.flags = WB_NONBLOCKING | WB_FOR_RECLAIM;
    // Set before the write starts, because the write may end before writepage returns. Its end
    // uses the flag to move the page to where reclaim finds it soon.
    SetPageReclaim(p);
    int res = mapping->a_ops->writepage(p, &wbc);
    if (res < 0)
        pageout_error(mapping, p, res);
    // In this case writepage has left the page locked, which the caller's activate path relies on.
    if (res == AOP_WRITEPAGE_ACTIVATE) {
        ClearPageReclaim(p);
        return pageout_activate;
    }
    if (PageWriteback(p) && sync)
        wait_on_page_writeback(p);
    if (!PageWriteback(p))
        ClearPageReclaim(p); // written at once: no rotation will come
    zone_page_state_add(page_zone(p), vm_nr_vmscan_write, 1);
    return pageout_success;
}

// Tries to free each isolated page in turn. Freed pages leave the list; the others return in
// pages, in their old order and still with the isolation reference, and the caller must put them
// back. Pages that turn out unevictable are put back here and don't return.
extern "C" unsigned long reclaim_page_list(list_head *pages, reclaim_control *rc, int sync) {
    LIST_HEAD(kept);
    pagevec freed;
    pagevec_init(&freed, 1);
    unsigned long nr_reclaimed = 0, activated = 0;

    while (!list_empty(pages)) {
        cond_resched();
        page *p = lru_tail_page(pages);
        list_del(&p->lru);
        address_space *mapping;
        unsigned long vm_flags = 0;
        int referenced;
        bool may_enter_fs;

        // Waiting for the lock could stall the whole batch, so the page is kept. It goes to keep,
        // not keep_locked, as there is no lock to drop.
        if (!trylock_page(p))
            goto keep;
        BUG_ON(PageActive(p));
        // Goes on to shrink_slab as the measure of LRU pressure, so pages that could not be locked
        // are not part of it.
        rc->scanned++;
        if (!page_is_evictable(p, nullptr))
            goto cull_mlocked;
        if (!rc->unmap_ok && page_mapped(p))
            goto keep_locked;
        // Mapped pages count double: slab caches take their share.
        if (page_mapped(p) || PageSwapCache(p))
            rc->scanned++;
        // Writing a file page may enter the filesystem and needs __GFP_FS. A swap cache page goes
        // straight to the swap device, so __GFP_IO is enough.
        may_enter_fs = (rc->gfp_mask & __GFP_FS) || (PageSwapCache(p) && (rc->gfp_mask & __GFP_IO));
        if (PageWriteback(p)) {
            // Only the second, synchronous try of lru_shrink_inactive waits here, and only if the
            // allocation may enter the filesystem, where waiting could otherwise deadlock.
            if (!sync || !may_enter_fs)
                goto keep_locked;
            wait_on_page_writeback(p);
        }
        referenced = rmap_referenced(p, 1, nullptr, &vm_flags);
        // For orders above COSTLY_ORDER a page in use is reclaimed too, as one page kept would
        // spoil the block. A page in a locked area passes on to rmap_try_unmap, which can report
        // SWAP_MLOCK and have it culled.
        if (rc->order <= COSTLY_ORDER && referenced && page_mapping_inuse(p) &&
            !(vm_flags & MAPF_LOCKED))
            goto activate_locked;
        if (PageAnon(p) && !PageSwapCache(p)) {
            if (!(rc->gfp_mask & __GFP_IO))
                goto keep_locked;
            // Gives the page a swap slot and a place in the swap cache. Without one it can't be
            // written anywhere and goes back to the active list.
            if (!swap_out_prepare(p))
                goto activate_locked;
            may_enter_fs = true;
        }
        // Read only now, because an anonymous page gets its mapping by entering the swap cache
        // just above.
        mapping = page_mapping(p);
        // Unmapping comes before the dirty check: it moves the dirty state of the page table
        // entries to the page, and no process can write to it through them afterwards.
        if (page_mapped(p) && mapping) {
            switch (rmap_try_unmap(p, TTU_UNMAP)) {
            case SWAP_FAIL:
                goto activate_locked;
            case SWAP_AGAIN:
                goto keep_locked;
            case SWAP_MLOCK:
                goto cull_mlocked;
            case SWAP_SUCCESS:
                break;
            }
        }
        if (PageDirty(p)) {
            if ((rc->order <= COSTLY_ORDER && referenced) || !may_enter_fs || !rc->write_ok)
                goto keep_locked;
            // The lock differs by result: after keep, activate and clean the page is still locked,
            // but after success writepage has unlocked it, so those exits go to keep until the
            // lock is taken again.
            switch (pageout(p, mapping, sync)) {
            case pageout_keep:
                goto keep_locked;
            case pageout_activate:
                goto activate_locked;
            case pageout_success:
                // The write may be done already.
                if (PageWriteback(p) || PageDirty(p))
                    goto keep;
                if (!trylock_page(p))
                    goto keep;
                if (PageDirty(p) || PageWriteback(p))
                    goto keep_locked;
                // The page was unlocked for a while and may have been truncated, so the old
                // mapping can't be used.
                mapping = page_mapping(p);
                break;
            case pageout_clean:
                break;
            }
        }
        // Buffers hold a reference of their own. Unless they are released, the count can't come
        // down to the 2 that mapping_detach_page needs.
        if (page_has_private(p)) {
            if (!try_to_release_page(p, rc->gfp_mask))
                goto activate_locked;
            // Truncated already, with only our reference left. There is no cache to take it out
            // of, so dropping that reference frees it.
            if (!mapping && page_count(p) == 1) {
                unlock_page(p);
                if (put_page_testzero(p))
                    goto free_it;
                // Somebody took it meanwhile: freed as far as we are concerned.
                nr_reclaimed++;
                continue;
            }
        }
        // Fails if someone found the page in the cache or dirtied it since the checks above; it is
        // then kept for a later scan.
        if (!mapping || !mapping_detach_page(mapping, p))
            goto keep_locked;
        page_flag_clear(p, pgf_locked); // nobody can see the page any more
    free_it:
        nr_reclaimed++;
        if (!pagevec_add(&freed, p))
            pagevec_free_pages(&freed);
        continue;
    cull_mlocked:
        // A page that stays in memory needs no swap slot, so the slot is given back if possible.
        if (PageSwapCache(p))
            swap_cache_try_free(p);
        unlock_page(p);
        lru_page_putback(p);
        continue;
    activate_locked:
        // With swap short, a page going back to active use gives up its slot. Otherwise it keeps
        // it, which can save a write if the page stays clean.
        if (PageSwapCache(p) && swap_more_than_half_full())
            swap_cache_try_free(p);
        BUG_ON(PageActive(p));
        page_flag_set(p, pgf_active);
        activated++;
    keep_locked:
        unlock_page(p);
    keep:
        list_add(&p->lru, &kept);
        BUG_ON(PageLRU(p) || PageUnevictable(p));
    }
    // Pages were taken from the tail and added to the head of kept, so the order is the same as
    // before.
    list_splice_init(&kept, pages);
    if (pagevec_count(&freed))
        pagevec_free_pages(&freed);
    count_vm_events(vm_pgactivate, activated);
    return nr_reclaimed;
}
EXPORT_KSYM(reclaim_page_list);

// Scans n pages of an inactive list; the number freed.
static unsigned long lru_shrink_inactive(unsigned long n, zone *z, reclaim_control *rc,
                                         int priority, int file) {
    bool kswapd = current_is_kswapd();
    if (!kswapd) {
        // Too many taken off the lists already: let them come back first.
        while (zone_page_state(z, isolated_item(file)) >
               zone_page_state(z, file ? vm_nr_inactive_file : vm_nr_inactive_anon)) {
            congestion_wait(0, HZ / 10);
            // A dying task claims a batch though nothing was freed, so that the drivers see
            // progress and let it leave quickly.
            if (fatal_signal_pending(current))
                return RECLAIM_BATCH;
        }
    }
    // Small blocks take neighbouring pages only once gentler passes have failed, blocks above
    // COSTLY_ORDER from the start.
    bool lumpy = rc->order > COSTLY_ORDER || (rc->order && priority < RECLAIM_PRIORITY - 2);
    unsigned long freed_total = 0, scanned_total = 0;
    pagevec pvec;
    pagevec_init(&pvec, 1);

    lru_drain_this_cpu();
    spin_lock_irq(&z->lru_lock);
    do {
        LIST_HEAD(batch);
        unsigned long count[4], scanned;
        unsigned long taken = rc->isolate(rc->scan_batch, &batch, &scanned, rc->order,
                                          lumpy ? isolate_both : isolate_inactive, z, 0, file);
        z->pages_scanned += scanned;
        count_zone_vm_events(kswapd ? vm_pgscan_kswapd_dma : vm_pgscan_direct_dma, z, scanned);
        scanned_total += scanned;
        // Leaves with lru_lock held, which is dropped after the loop.
        if (!taken)
            break;
        // Active pages turn up here when lumpy isolation took them from the active lists. Their
        // flag must go, as reclaim_page_list doesn't accept active pages.
        count_vm_events(vm_pgdeactivate, lru_pages_clear_active(&batch, count));
        for (int l = 0; l < 4; l++)
            zone_page_state_add(z, vm_nr_inactive_anon + l, -(long)count[l]);
        // Saved now, because the second clearing below overwrites count while the isolated
        // counters must later drop by these same amounts.
        unsigned long nr_anon = count[lru_inactive_anon] + count[lru_active_anon];
        unsigned long nr_file = count[lru_inactive_file] + count[lru_active_file];
        zone_page_state_add(z, vm_nr_isolated_anon, (long)nr_anon);
        zone_page_state_add(z, vm_nr_isolated_file, (long)nr_file);
        z->recent_scanned[0] += nr_anon;
        z->recent_scanned[1] += nr_file;
        spin_unlock_irq(&z->lru_lock);

        unsigned long freed = reclaim_page_list(&batch, rc, 0);
        // A large block wants its neighbours too: wait for their write-back.
        if (!kswapd && lumpy && freed < taken && (rc->order > COSTLY_ORDER || priority <= 4)) {
            congestion_wait(0, HZ / 10);
            // Interrupts off for the plain updates: the pages' write-back
            // may end meanwhile.
            local_irq_disable();
            count_vm_events(vm_pgdeactivate, lru_pages_clear_active(&batch, count));
            local_irq_enable();
            // Only the pages left over from the first try are still in the batch. Their active
            // flags were cleared again above, since the first try may have set some.
            freed += reclaim_page_list(&batch, rc, 1);
        }
        freed_total += freed;

        // The event counters are plain per-CPU updates and need interrupts off. The lock is then
        // taken without touching them, and the unlocks below turn them on again.
        local_irq_disable();
        if (kswapd)
            count_vm_events(vm_kswapd_steal, freed);
        count_zone_vm_events(vm_pgsteal_dma, z, freed);
        spin_lock(&z->lru_lock);
        while (!list_empty(&batch)) {
            page *p = lru_tail_page(&batch);
            list_del(&p->lru);
            if (!page_is_evictable(p, nullptr)) {
                // lru_page_putback may take lru_lock itself, so it can't be called with the lock
                // held.
                spin_unlock_irq(&z->lru_lock);
                lru_page_putback(p);
                spin_lock_irq(&z->lru_lock);
                continue;
            }
            page_flag_set(p, pgf_lru);
            int lru = page_lru_kind(p);
            lru_list_add(z, p, lru);
            // A page that reclaim sent back as active proved useful, which eases the pressure on
            // its kind in scan_balance.
            if (lru_is_active(lru))
                z->recent_rotated[lru_is_file(lru)]++;
            // The references are collected and dropped without the lock, since freeing a page
            // whose last reference goes here may need it.
            if (!pagevec_add(&pvec, p)) {
                spin_unlock_irq(&z->lru_lock);
                __pagevec_release(&pvec);
                spin_lock_irq(&z->lru_lock);
            }
        }
        zone_page_state_add(z, vm_nr_isolated_anon, -(long)nr_anon);
        zone_page_state_add(z, vm_nr_isolated_file, -(long)nr_file);
    } while (scanned_total < n);
    spin_unlock_irq(&z->lru_lock);
    pagevec_release(&pvec);
    return freed_total;
}

// How hard to press anonymous against file pages, in percent: by the
// share of recently scanned pages that proved useful and swappiness.
static void scan_balance(zone *z, reclaim_control *rc, unsigned long percent[2]) {
    if (!rc->swap_ok || free_swap_slots <= 0) {
        percent[0] = 0;
        percent[1] = 100;
        return;
    }
    unsigned long anon = lru_size(z, lru_active_anon) + lru_size(z, lru_inactive_anon);
    unsigned long file = lru_size(z, lru_active_file) + lru_size(z, lru_inactive_file);
    unsigned long free = (unsigned long)zone_page_state(z, vm_nr_free_pages);
    // Even with all file pages gone the zone would not reach its high mark, so only anonymous
    // pages can help.
    if (file + free <= z->watermark[wmark_high]) {
        percent[0] = 100;
        percent[1] = 0;
        return;
    }
    u64 ap, fp;
    {
        irq_spin_guard g(&z->lru_lock);
        // Both numbers are halved together, which keeps their ratio but lets old history fade.
        // With 4000 anonymous pages this happens once more than 1000 were scanned.
        if (z->recent_scanned[0] > anon / 4) {
            z->recent_scanned[0] /= 2;
            z->recent_rotated[0] /= 2;
        }
        if (z->recent_scanned[1] > file / 4) {
            z->recent_scanned[1] /= 2;
            z->recent_rotated[1] /= 2;
        }
        // Example: with swappiness 60 and no history, ap is 61 and fp 141, so anonymous pages get
        // 6100 / 203 = 30 percent and file pages 70. The more scanned pages were rotated, the
        // lower the kind's share; the added ones avoid a division by zero.
        ap = (u64)(rc->swappiness + 1) * (z->recent_scanned[0] + 1) / (z->recent_rotated[0] + 1);
        fp = (u64)(201 - rc->swappiness) * (z->recent_scanned[1] + 1) /
             (z->recent_rotated[1] + 1);
    }
    percent[0] = (unsigned long)(100 * ap / (ap + fp + 1));
    percent[1] = 100 - percent[0];
}

// One pass over a zone at a given priority: works out how much of each list to scan, then takes
// the lists in turn, a batch at a time. It adds to rc->reclaimed, which may already hold pages
// from other zones.
extern "C" void zone_shrink(int priority, zone *z, reclaim_control *rc) {
    unsigned long percent[2], nr[4];
    bool noswap = !rc->swap_ok || free_swap_slots <= 0;
    scan_balance(z, rc, percent);
    for (int l = 0; l < 4; l++) {
        unsigned long scan = lru_size(z, l);
        // At priority 6 and 30 percent, a list of 100000 pages gives 1562 * 30 / 100 = 468. At
        // priority 0 the lists are scanned whole, except without swap, where the 0 percent must
        // still keep anonymous pages out.
        if (priority || noswap)
            scan = (scan >> priority) * percent[lru_is_file(l)] / 100;
        // Less than a batch waits for the next pass.
        z->lru[l].nr_saved_scan += scan;
        nr[l] = 0;
        // A small list of 1000 pages gives only 4 per pass in the same case. They add up in
        // nr_saved_scan, and the eighth pass scans 32.
        if (z->lru[l].nr_saved_scan >= rc->scan_batch) {
            nr[l] = z->lru[l].nr_saved_scan;
            z->lru[l].nr_saved_scan = 0;
        }
    }
    unsigned long reclaimed = rc->reclaimed;
    // The active anonymous list is left out of the condition: ageing alone frees nothing, so it
    // doesn't keep the pass going.
    while (nr[lru_inactive_anon] || nr[lru_active_file] || nr[lru_inactive_file]) {
        for (int l = 0; l < 4; l++) {
            if (!nr[l])
                continue;
            unsigned long n = min(nr[l], rc->scan_batch);
            nr[l] -= n;
            int file = lru_is_file(l);
            if (lru_is_active(l)) {
                // An active list is aged only while its inactive one is short; otherwise its share
                // for this turn is dropped.
                if (file ? inactive_file_is_low(z) : inactive_anon_is_low(z))
                    lru_shrink_active(n, z, rc, priority, file);
            } else {
                reclaimed += lru_shrink_inactive(n, z, rc, priority, file);
            }
        }
        // Direct reclaim stops once it has its batch; kswapd balances.
        if (reclaimed > rc->scan_batch && priority < RECLAIM_PRIORITY && !current_is_kswapd())
            break;
    }
    rc->reclaimed = reclaimed;
    // Keeps some inactive anonymous pages ready even when the balance gave that kind nothing to
    // scan.
    if (inactive_anon_is_low(z) && free_swap_slots > 0)
        lru_shrink_active(RECLAIM_BATCH, z, rc, priority, 0);
    writeback_throttle_reclaim(rc->gfp_mask);
}
EXPORT_KSYM(zone_shrink);

// Unevictable rescans.

// lru_lock held, the page on the unevictable list and not active: moves it
// to its inactive list if it can be evicted now.
extern "C" void unevictable_page_recheck(page *p, zone *z) {
    BUG_ON(PageActive(p));
    for (;;) {
        page_flag_clear(p, pgf_unevictable);
        if (page_is_evictable(p, nullptr)) {
            int lru = page_lru_base_type(p);
            list_move(&p->lru, &z->lru[lru].list);
            zone_page_state_add(z, vm_nr_unevictable, -1);
            zone_page_state_add(z, vm_nr_inactive_anon + lru, 1);
            count_vm_event(vm_unevictable_pgs_rescued);
            return;
        }
        page_flag_set(p, pgf_unevictable);
        list_move(&p->lru, &z->lru[lru_unevictable].list);
        // The page may have become evictable between the check and the setting of the flag.
        // Whoever made it so may have missed the flag, so it is checked once more here.
        if (!page_is_evictable(p, nullptr))
            return;
    }
}

// For a mapping whose pages may be evictable again: walks its cached pages and moves those that
// are to the inactive lists.
extern "C" void mapping_unevictable_rescan(address_space *mapping) NO_THREAD_SAFETY_ANALYSIS {
    if (!mapping->nrpages)
        return;
    unsigned long next = 0;
    // Rounded up to whole pages, so a file one byte longer than a page gives 2.
    unsigned long end = (unsigned long)((i_size_read(mapping->host) + PAGE_SIZE - 1) >> PAGE_SHIFT);
    pagevec pvec;
    pagevec_init(&pvec, 0);
    while (next < end && pagevec_lookup(&pvec, mapping, next, PAGEVEC_SIZE)) {
        zone *z = nullptr;
        unsigned long flags = 0;
        for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
            page *p = pvec.pages[i];
            zone *pz = page_zone(p);
            // Jumps over holes: with pages at 3 and 7, next goes from 0 to 4 and then to 8, where
            // the following lookup starts.
            if (p->index > next)
                next = p->index;
            next++;
            // The lock is kept over neighbouring pages of one zone and changed only when the zone
            // does. A new batch starts with no zone and no lock held.
            if (pz != z) {
                if (z)
                    spin_unlock_irqrestore(&z->lru_lock, flags);
                z = pz;
                spin_lock_irqsave(&z->lru_lock, flags);
            }
            // Checked under the zone's lock, as the page may have left the list since the lookup.
            if (PageLRU(p) && PageUnevictable(p))
                unevictable_page_recheck(p, z);
        }
        if (z)
            spin_unlock_irqrestore(&z->lru_lock, flags);
        count_vm_events(vm_unevictable_pgs_scanned, pagevec_count(&pvec));
        pagevec_release(&pvec);
        cond_resched();
    }
}
EXPORT_KSYM(mapping_unevictable_rescan);

extern "C" void zone_unevictable_rescan(zone *z) {
    // Read once as a limit. Pages that stay unevictable return to the head of the list, so waiting
    // for the list to empty might not end.
    unsigned long left = (unsigned long)zone_page_state(z, vm_nr_unevictable);
    while (left) {
        // Batches of 16 let go of lru_lock in between, so interrupts are not held off for the
        // whole list.
        unsigned long batch = min(left, 16UL);
        left -= batch;
        irq_spin_guard g(&z->lru_lock);
        for (unsigned long i = 0; i < batch; i++) {
            list_head *l = &z->lru[lru_unevictable].list;
            if (list_empty(l))
                return;
            page *p = list_last_entry(l, page, lru);
            // lock_page could sleep, which is not allowed under a spinlock.
            if (!trylock_page(p)) {
                // Looked at again last.
                list_move(&p->lru, l);
                continue;
            }
            if (PageLRU(p) && PageUnevictable(p))
                unevictable_page_recheck(p, z);
            unlock_page(p);
        }
    }
}

// The drivers.

static void note_zone_priority(zone *z, int priority) {
    // A lower number means harder scanning, so this keeps the hardest pass seen. Both drivers
    // overwrite it with their final priority when they finish.
    if (priority < z->prev_priority)
        z->prev_priority = priority;
}

static bool zone_unreclaimable(const zone *z) { return test_bit(zone_all_unreclaimable, &z->flags); }

static reclaim_control reclaim_control_for(gfp_t gfp, int order) {
    reclaim_control rc = {};
    rc.gfp_mask = gfp;
    // In laptop mode reclaim starts without writing, to leave the disk at rest. Both drivers set
    // write_ok later if scanning alone doesn't get them far.
    rc.write_ok = !laptop_mode;
    rc.unmap_ok = 1;
    rc.swap_ok = 1;
    rc.scan_batch = RECLAIM_BATCH;
    rc.swappiness = vm_swappiness;
    rc.order = order;
    rc.isolate = lru_pages_isolate;
    return rc;
}

// Each zone of the list a request may use, in order.
#define for_each_usable_zone(z, zr, zl, high)                                     \
    for (zoneref *zr = (zl)->_zonerefs; ((z) = zr->zone) != nullptr; zr++)       \
        if (zr->zone_idx <= (high) && populated_zone(z))

// Reclaims on behalf of an allocating task, scanning harder with each round until a batch of pages
// is free. Returns the pages freed, or 0 if no round got that far and the last one found each
// usable zone unreclaimable.
extern "C" unsigned long direct_reclaim_free_pages(zonelist *zl, int order, gfp_t gfp_mask,
                                                   const unsigned long *nodemask) {
    reclaim_control rc = reclaim_control_for(gfp_mask, order);
    rc.nodemask = nodemask;
    int high = gfp_zone(gfp_mask);
    zone *z;
    count_vm_event(vm_allocstall);
    unsigned long lru_total = 0;
    for_each_usable_zone(z, zr, zl, high)
        lru_total += zone_reclaimable_pages_count(z);

    unsigned long scanned_total = 0, ret = 0;
    int priority;
    for (priority = RECLAIM_PRIORITY; priority >= 0; priority--) {
        rc.scanned = 0;
        // Last and hardest round: the swap token's protection is given up, so that its holder's
        // pages can go too.
        if (!priority)
            swap_token_drop(current->addr_space);
        // Stays 1 only if no zone was scanned in this round; the final return then reports no
        // progress.
        rc.all_unreclaimable = 1;
        for_each_usable_zone(z, zr, zl, high) {
            note_zone_priority(z, priority);
            if (zone_unreclaimable(z) && priority != RECLAIM_PRIORITY)
                continue; // let kswapd poll it
            rc.all_unreclaimable = 0;
            zone_shrink(priority, z, &rc);
        }
        shrink_slab(rc.scanned, gfp_mask, lru_total);
        // shrink_slab counts objects, so the pages actually freed come from reclaim_state. The
        // number is reset so that the next round doesn't add it again.
        if (current->reclaim_state) {
            rc.reclaimed += current->reclaim_state->reclaimed_slab;
            current->reclaim_state->reclaimed_slab = 0;
        }
        if (rc.reclaimed >= RECLAIM_BATCH) {
            ret = rc.reclaimed;
            goto out;
        }
        // Dirty pages hold the scan up: have the flushers write them.
        scanned_total += rc.scanned;
        // More than 48 pages scanned over all rounds without a full batch freed.
        if (scanned_total > RECLAIM_BATCH + RECLAIM_BATCH / 2) {
            flusher_threads_wake_all(laptop_mode ? 0 : (long)scanned_total);
            rc.write_ok = 1;
        }
        if (rc.scanned && priority < RECLAIM_PRIORITY - 2)
            congestion_wait(0, HZ / 10);
    }
    if (!rc.all_unreclaimable)
        ret = rc.reclaimed;
out:
    // A loop that ran out leaves priority at -1, which is no valid value to store.
    if (priority < 0)
        priority = 0;
    for_each_usable_zone(z, zr, zl, high)
        z->prev_priority = priority;
    return ret;
}
EXPORT_KSYM(direct_reclaim_free_pages);

// Reclaims until every zone is above its high watermark for order, or
// stops to start again after each batch of 32; the pages freed.
static unsigned long node_balance(pglist_data *pgdat, int order) {
    reclaim_control rc = reclaim_control_for(GFP_KERNEL, order);
    reclaim_state *rs = current->reclaim_state;
    // One priority per zone: a zone not touched in this run keeps the mildest value and is stored
    // that way below.
    int zone_priority[MAX_NR_ZONES];
    bool balanced;
again:
    balanced = false;
    rc.reclaimed = 0;
    rc.write_ok = !laptop_mode;
    unsigned long scanned_total = 0;
    count_vm_event(vm_pageoutrun);
    for (int &p : zone_priority)
        p = RECLAIM_PRIORITY;

    for (int priority = RECLAIM_PRIORITY; priority >= 0; priority--) {
        if (!priority)
            swap_token_drop(swap_token_holder);
        // The highest zone below its high watermark ends the pass.
        int last = -1;
        // Goes from the highest zone down, so each zone above last is either fine or skipped. The
        // second loop then works upwards from zone 0 to last.
        for (int i = pgdat->nr_zones - 1; i >= 0; i--) {
            zone *z = &pgdat->node_zones[i];
            if (!populated_zone(z) || (zone_unreclaimable(z) && priority != RECLAIM_PRIORITY))
                continue;
            // Anonymous pages age even without swap.
            if (inactive_anon_is_low(z))
                lru_shrink_active(RECLAIM_BATCH, z, &rc, priority, 0);
            if (!zone_watermark_check(z, order, z->watermark[wmark_high], 0, 0)) {
                last = i;
                break;
            }
        }
        // No zone was found short, so this pass ends without reclaiming.
        if (last < 0) {
            balanced = true;
            break;
        }
        unsigned long lru_total = 0;
        for (int i = 0; i <= last; i++)
            lru_total += zone_reclaimable_pages_count(&pgdat->node_zones[i]);

        balanced = true;
        for (int i = 0; i <= last; i++) {
            zone *z = &pgdat->node_zones[i];
            if (!populated_zone(z) || (zone_unreclaimable(z) && priority != RECLAIM_PRIORITY))
                continue;
            // Checked before zone_shrink, so a zone refilled just now still costs another round
            // that confirms it.
            if (!zone_watermark_check(z, order, z->watermark[wmark_high], last, 0))
                balanced = false;
            zone_priority[i] = priority;
            rc.scanned = 0;
            note_zone_priority(z, priority);
            // Zones far above their mark are left alone.
            if (!zone_watermark_check(z, order, 8 * z->watermark[wmark_high], last, 0))
                zone_shrink(priority, z, &rc);
            // Cleared so that the sum below adds only the pages freed by this one call.
            rs->reclaimed_slab = 0;
            unsigned long slab = shrink_slab(rc.scanned, GFP_KERNEL, lru_total);
            rc.reclaimed += rs->reclaimed_slab;
            scanned_total += rc.scanned;
            if (zone_unreclaimable(z))
                continue;
            // Six times the reclaimable pages scanned and nothing from slab: with 1000 such pages,
            // 6000 scanned. Both drivers then skip the zone except in their first round, which
            // still probes it.
            if (!slab && z->pages_scanned >= zone_reclaimable_pages_count(z) * 6)
                set_bit(zone_all_unreclaimable, &z->flags);
            // Mostly dirty pages: start writing them.
            if (scanned_total > RECLAIM_BATCH * 2 && scanned_total > rc.reclaimed + rc.reclaimed / 2)
                rc.write_ok = 1;
        }
        if (balanced)
            break;
        if (scanned_total && priority < RECLAIM_PRIORITY - 2)
            congestion_wait(0, HZ / 10);
        // Enough was freed to start again at the mildest priority instead of pressing harder.
        if (rc.reclaimed >= RECLAIM_BATCH)
            break;
    }
    for (int i = 0; i < pgdat->nr_zones; i++)
        pgdat->node_zones[i].prev_priority = zone_priority[i];
    if (!balanced) {
        cond_resched();
        // A large block that could not be had is not worth pressing for.
        if (rc.reclaimed < RECLAIM_BATCH)
            rc.order = order = 0;
        goto again;
    }
    return rc.reclaimed;
}

static int kswapd_main(void *data) {
    pglist_data *pgdat = (pglist_data *)data;
    reclaim_state rs = {};
    // The state lives on this thread's stack, which is fine because the loop below doesn't end.
    current->reclaim_state = &rs;
    // It frees memory and may write to any queue to do so.
    current->task_flags |= PF_MEMALLOC | PF_SWAPWRITE | PF_KSWAPD;
    int order = 0;
    for (;;) {
        DEFINE_WAIT(wait);
        // Queued before the order is read. A request stored after the read then finds the thread
        // on the queue and wakes it, so schedule returns instead of losing the request.
        prepare_to_wait(&pgdat->kswapd_wait, &wait, TASK_INTERRUPTIBLE);
        int new_order = pgdat->kswapd_max_order;
        pgdat->kswapd_max_order = 0;
        if (order < new_order) {
            order = new_order; // asked for more while balancing: no sleep
        } else {
            schedule();
            // Not cleared here, but at the top of the next round. Woken for order 3, the thread
            // balances, reads 3 again and sleeps; if order 4 was asked for meanwhile, it goes
            // straight on.
            order = pgdat->kswapd_max_order;
        }
        finish_wait(&pgdat->kswapd_wait, &wait);
        node_balance(pgdat, order);
    }
    return 0;
}

extern "C" int kswapd_start(int nid) {
    pglist_data *pgdat = NODE_DATA(nid);
    if (pgdat->kswapd)
        return 0;
    task_struct *p = kthread_create(kswapd_main, pgdat, "kswapd%d", nid);
    if (IS_ERR(p)) {
        // Without kswapd at boot the system can't go on; later, for instance on a node added at
        // run time, a failure is only reported.
        BUG_ON(system_state == SYSTEM_BOOTING);
        printk("Failed to start kswapd on node %d\n", nid);
        return -1;
    }
    pgdat->kswapd = p;
    wake_up_process(p);
    return 0;
}

// Wakes the node's thread if the zone is below its low mark. The thread then works up to the high
// mark, and the gap between the two keeps it from being woken for each allocation.
extern "C" void kswapd_wake(zone *z, int order) {
    if (!populated_zone(z))
        return;
    pglist_data *pgdat = z->zone_pgdat;
    if (zone_watermark_check(z, order, z->watermark[wmark_low], 0, 0))
        return;
    // Only ever raised here, so the largest of several requests wins. It is stored before the
    // wake-up, because the thread reads it once it runs.
    if (pgdat->kswapd_max_order < order)
        pgdat->kswapd_max_order = order;
    if (waitqueue_active(&pgdat->kswapd_wait))
        wake_up_interruptible(&pgdat->kswapd_wait);
}

static int __init kswapd_setup(void) {
    swap_readahead_setup();
    kswapd_start(0);
    return 0;
}
device_initcall(kswapd_setup);

// Settings.

static void zones_unevictable_rescan(pglist_data *pgdat) {
    for (zone &z : pgdat->node_zones)
        if (populated_zone(&z))
            zone_unevictable_rescan(&z);
}

extern "C" {
int scan_unevictable_pages;
}

// Reads back 0; a non-zero write rescans every zone.
extern "C" int scan_unevictable_handler(sysctl_table *table, int write, void *buffer,
                                        size_t *lenp, loff_t *ppos) {
    // Cleared first, so a read shows 0 and a write that stores nothing doesn't start a rescan.
    scan_unevictable_pages = 0;
    int err = proc_dointvec(table, write, buffer, lenp, ppos);
    if (!err && write && scan_unevictable_pages)
        zones_unevictable_rescan(NODE_DATA(0));
    scan_unevictable_pages = 0;
    return err;
}

extern "C" ssize_t scan_unevictable_node_show(sysdev_device *dev, char *buf) {
    return sprintf(buf, "0\n");
}

// Always takes one byte: the value is only a trigger.
extern "C" ssize_t scan_unevictable_node_store(sysdev_device *dev, const char *buf, size_t count) {
    char *end;
    unsigned long v = simple_strtoul(buf, &end, 10);
    // Text without a number leaves end at buf and is ignored, as is 0.
    if (end != buf && v)
        zones_unevictable_rescan(NODE_DATA((int)dev->id));
    return 1;
}

// These two only fit the per-node functions to the form the attribute needs; the attribute itself
// is not used.
static ssize_t scan_unevictable_attr_show(sysdev_device *dev, sysdev_attribute *attr, char *buf) {
    return scan_unevictable_node_show(dev, buf);
}
static ssize_t scan_unevictable_attr_store(sysdev_device *dev, sysdev_attribute *attr,
                                           const char *buf, size_t count) {
    return scan_unevictable_node_store(dev, buf, count);
}
static SYSDEV_ATTR(scan_unevictable_pages, 0644, scan_unevictable_attr_show,
                   scan_unevictable_attr_store);

extern "C" int scan_unevictable_register_node(sysdev_device *node) {
    return sysdev_create_file(node, &attr_scan_unevictable_pages);
}

extern "C" void scan_unevictable_unregister_node(sysdev_device *node) {
    sysdev_remove_file(node, &attr_scan_unevictable_pages);
}
