// Truncation and invalidation: taking pages out of a mapping when a file
// shrinks (every page past the new end goes, the last partial page is
// zeroed), the best-effort drop of clean unmapped pages, and the forced
// invalidation around direct I/O.
#include <xumel/backing-dev.h>
#include <xumel/bug.h>
#include <xumel/buffer_head.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/highmem.h>
#include <xumel/pagemap.h>
#include <xumel/pagevec.h>
#include <xumel/rmap.h>
#include <xumel/sched.h>

#include "vmscan_internal.h"
#include "mm_internal.h"

// Detaches pages from a file's mapping under three policies. Truncation discards contents, dirty
// or not, and goes back until the range is empty; invalidate_mapping_pages drops what it can
// without waiting; the pages2 functions wait, unmap and launder, and report what they could not
// remove. All three walk the mapping in pagevec batches, whose references keep a page alive after
// it has left the cache, and lock each page before removing it. A page's private data is dealt
// with before its removal.
extern "C" void page_invalidate_call(page *p, unsigned long offset) {
    address_space *mapping = p->mapping;
    void (*invalidatepage)(page *, unsigned long) =
        mapping && mapping->a_ops ? mapping->a_ops->invalidatepage : nullptr;
    if (!invalidatepage)
        invalidatepage = block_invalidatepage;
    invalidatepage(p, offset);
}

extern "C" void cancel_dirty_page(page *p, unsigned int account_size) {
    // Test and clear in one step means that only one caller lowers the counters for a page. The
    // per-device counter uses the plain variant, hence the disabled interrupts around it.
    if (TestClearPageDirty(p)) {
        address_space *mapping = p->mapping;
        if (mapping && bdi_cap_account_dirty(mapping->backing_dev_info)) {
            zone_page_state_add(page_zone(p), vm_nr_dirty, -1);
            irq_off_guard g;
            __dec_bdi_stat(mapping->backing_dev_info, BDI_RECLAIMABLE);
        }
    }
}
EXPORT_KSYM(cancel_dirty_page);

static void page_mlock_drop(page *p) {
    if (test_and_clear_bit(pgf_mlocked, &p->flags))
        page_clear_mlock(p);
}

// The page is locked.
extern "C" int page_truncate_one(address_space *mapping, page *p) {
    if (page_mapped(p))
        unmap_mapping_range(mapping, (loff_t)p->index << PAGE_SHIFT, PAGE_SIZE, 0);
    // The page may have left the mapping before the caller got its lock; it is then left alone and
    // -EIO returned.
    if (p->mapping != mapping)
        return -EIO;
    if (page_has_private(p))
        page_invalidate_call(p, 0);
    // Comes after the private data is invalidated, so a dirty mark set during that call is cleared
    // as well.
    cancel_dirty_page(p, PAGE_SIZE);
    page_mlock_drop(p);
    pagecache_remove(p);
    clear_bit(pgf_mapped_to_disk, &p->flags);
    page_cache_release(p); // the page cache's reference
    return 0;
}

extern "C" int generic_error_remove_page(address_space *mapping, page *p) {
    if (!mapping)
        return -EINVAL;
    if (!S_ISREG(mapping->host->i_mode))
        return -EIO;
    return page_truncate_one(mapping, p);
}
EXPORT_KSYM(generic_error_remove_page);

// Works on a locked page and returns 0 as soon as something stands in the way: dirty data,
// write-back, a mapping into user space, or private data that cannot be released. It neither waits
// nor unmaps.
extern "C" int page_invalidate_clean(page *p) {
    address_space *mapping = page_mapping(p);
    if (!mapping)
        return 0;
    if (PageDirty(p) || PageWriteback(p))
        return 0;
    if (page_mapped(p))
        return 0;
    if (p->mapping != mapping)
        return 0;
    if (page_has_private(p) && !try_to_release_page(p, 0))
        return 0;
    page_mlock_drop(p);
    return page_remove_from_mapping(mapping, p);
}

static void zero_partial_page(page *p, unsigned partial) {
    // Clears from the new end to the end of the page, so old data does not reappear if the file
    // grows again. The private data is told the same offset, since the part before it stays valid.
    zero_user_segments(p, partial, PAGE_SIZE, 0, 0);
    if (page_has_private(p))
        page_invalidate_call(p, partial);
}

// lend is the last byte, inclusive, and must end a page; -1 passes that check and means
// everything. With 4096-byte pages, lstart 5000 gives start 2 and partial 904: pages from 2 on are
// removed and page 1 is zeroed from byte 904. For lstart 8192, start is also 2 but partial is 0,
// so no page is zeroed.
extern "C" void truncate_inode_pages_range(address_space *mapping, loff_t lstart, loff_t lend) {
    if (mapping->nrpages == 0)
        return;
    BUG_ON((lend & (PAGE_SIZE - 1)) != (PAGE_SIZE - 1));
    unsigned long start = (unsigned long)((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
    unsigned partial = (unsigned)(lstart & (PAGE_SIZE - 1));
    unsigned long end = (unsigned long)(lend >> PAGE_SHIFT);
    pagevec pvec;
    pagevec_init(&pvec, 0);

    // Pages that can be had without waiting.
    unsigned long next = start;
    while (next <= end && pagevec_lookup(&pvec, mapping, next, PAGEVEC_SIZE)) {
        for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
            page *p = pvec.pages[i];
            unsigned long page_index = p->index;
            if (page_index > end) {
                next = page_index;
                break;
            }
            // The lookup skips holes, so next follows the index of the page found: looking from 3
            // and finding page 7 continues at 8.
            if (page_index > next)
                next = page_index;
            next++;
            if (!trylock_page(p))
                continue;
            if (PageWriteback(p)) {
                unlock_page(p);
                continue;
            }
            page_truncate_one(mapping, p);
            unlock_page(p);
        }
        pagevec_release(&pvec);
        cond_resched();
    }

    if (partial) {
        // A nonzero partial means that start was rounded up, so start - 1 cannot fall below zero.
        page *p = find_lock_page(mapping, start - 1);
        if (p) {
            wait_on_page_writeback(p);
            zero_partial_page(p, partial);
            unlock_page(p);
            page_cache_release(p);
        }
    }

    // The rest, waiting for locks and write-back, until none is left.
    next = start;
    for (;;) {
        cond_resched();
        if (!pagevec_lookup(&pvec, mapping, next, PAGEVEC_SIZE)) {
            // An empty lookup ends the work only if it began at start. Otherwise pages may have
            // appeared behind the scan, and it goes round once more.
            if (next == start)
                break;
            next = start;
            continue;
        }
        if (pvec.pages[0]->index > end) {
            pagevec_release(&pvec);
            break;
        }
        for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
            page *p = pvec.pages[i];
            if (p->index > end)
                break;
            lock_page(p);
            wait_on_page_writeback(p);
            page_truncate_one(mapping, p);
            // The index is still readable after the removal because the pagevec holds a reference
            // to the page.
            if (p->index > next)
                next = p->index;
            next++;
            unlock_page(p);
        }
        pagevec_release(&pvec);
    }
}
EXPORT_KSYM(truncate_inode_pages_range);

extern "C" void truncate_inode_pages(address_space *mapping, loff_t lstart) {
    truncate_inode_pages_range(mapping, lstart, (loff_t)-1);
}
EXPORT_KSYM(truncate_inode_pages);

extern "C" void truncate_pagecache(inode *ino, loff_t old, loff_t newsize) {
    address_space *mapping = ino->i_mapping;
    // Rounding up spares the partial page, whose first part is still file data: with 4096-byte
    // pages, a new size of 5000 unmaps from 8192.
    loff_t holebegin = (newsize + PAGE_SIZE - 1) & ~(loff_t)(PAGE_SIZE - 1);
    // Twice: pages faulted in meanwhile go with the second pass.
    unmap_mapping_range(mapping, holebegin, 0, 1);
    truncate_inode_pages(mapping, newsize);
    unmap_mapping_range(mapping, holebegin, 0, 1);
}
EXPORT_KSYM(truncate_pagecache);

extern "C" int vmtruncate(inode *ino, loff_t offset) {
    int error = inode_newsize_ok(ino, offset);
    if (error)
        return error;
    loff_t oldsize = ino->i_size;
    // The size shrinks before the pages go, so that a fault past the new end is judged by the new
    // size and does not bring a page back. The file system's own truncate runs last, when the
    // cache no longer holds pages of the removed part.
    i_size_write(ino, offset);
    truncate_pagecache(ino, oldsize, offset);
    if (ino->i_op->truncate)
        ino->i_op->truncate(ino);
    return 0;
}
EXPORT_KSYM(vmtruncate);

// Returns how many pages were dropped; end is inclusive. Pages that are locked by others or fail
// the checks in page_invalidate_clean are passed over, so a low count is no error.
extern "C" unsigned long invalidate_mapping_pages(address_space *mapping, unsigned long start,
                                                  unsigned long end) {
    pagevec pvec;
    unsigned long next = start, ret = 0;
    pagevec_init(&pvec, 0);
    while (next <= end && pagevec_lookup(&pvec, mapping, next, PAGEVEC_SIZE)) {
        for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
            page *p = pvec.pages[i];
            unsigned long index = p->index;
            bool locked = trylock_page(p);
            if (index > next)
                next = index;
            next++;
            if (!locked)
                continue;
            ret += (unsigned long)page_invalidate_clean(p);
            unlock_page(p);
            if (next > end)
                break;
        }
        pagevec_release(&pvec);
        cond_resched();
        // After the highest possible index next becomes 0, which would pass the loop test and
        // start the scan again.
        if (next == 0)
            break; // wrapped
    }
    return ret;
}
EXPORT_KSYM(invalidate_mapping_pages);

// Removes a page the forced invalidation found clean and unmapped.
static int invalidate_complete_page2(address_space *mapping, page *p) {
    if (p->mapping != mapping)
        return 0;
    if (page_has_private(p) && !try_to_release_page(p, GFP_KERNEL))
        return 0;
    {
        irq_spin_guard g(&mapping->tree_lock);
        // Checked under tree_lock because releasing the private data may have slept, and the page
        // may have been dirtied meanwhile. Such a page stays, and the caller reports -EBUSY.
        if (PageDirty(p))
            return 0;
        page_mlock_drop(p);
        BUG_ON(page_has_private(p));
        pagecache_remove_locked(p);
    }
    page_cache_release(p);
    return 1;
}

// Goes through the whole range even after a failure and returns the last error met, or 0 if none
// occurred.
extern "C" int invalidate_inode_pages2_range(address_space *mapping, unsigned long start,
                                             unsigned long end) {
    pagevec pvec;
    unsigned long next = start;
    int ret = 0, did_range_unmap = 0, wrapped = 0;
    pagevec_init(&pvec, 0);
    // The 1 is added outside min because end - next + 1 would wrap to 0 for the whole range 0 to
    // ~0UL. For next 3 and end 5 at most 3 pages are asked for. Holes can still bring in pages
    // past end, which the loop checks.
    while (next <= end && !wrapped &&
           pagevec_lookup(&pvec, mapping, next,
                          (unsigned)min(end - next, (unsigned long)PAGEVEC_SIZE - 1) + 1)) {
        for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
            page *p = pvec.pages[i];
            lock_page(p);
            if (p->mapping != mapping) {
                unlock_page(p);
                continue;
            }
            unsigned long page_index = p->index;
            next = page_index + 1;
            if (next == 0)
                wrapped = 1;
            if (page_index > end) {
                unlock_page(p);
                break;
            }
            wait_on_page_writeback(p);
            if (page_mapped(p)) {
                if (!did_range_unmap) {
                    // Everything from here to the end of the range at once.
                    unmap_mapping_range(mapping, (loff_t)page_index << PAGE_SHIFT,
                                        (loff_t)(end - page_index + 1) << PAGE_SHIFT, 0);
                    did_range_unmap = 1;
                } else {
                    unmap_mapping_range(mapping, (loff_t)page_index << PAGE_SHIFT, PAGE_SIZE, 0);
                }
            }
            BUG_ON(page_mapped(p));
            int ret2 = 0;
            if (PageDirty(p) && p->mapping == mapping && mapping->a_ops->launder_page)
                ret2 = mapping->a_ops->launder_page(p);
            // A dirty page without a launder_page operation also gets here with ret2 at 0;
            // invalidate_complete_page2 then refuses it and the result is -EBUSY.
            if (ret2 == 0) {
                if (!invalidate_complete_page2(mapping, p))
                    ret2 = -EBUSY;
            }
            if (ret2 < 0)
                ret = ret2;
            unlock_page(p);
        }
        pagevec_release(&pvec);
        cond_resched();
    }
    return ret;
}
EXPORT_KSYM_GPL(invalidate_inode_pages2_range);

extern "C" int invalidate_inode_pages2(address_space *mapping) {
    return invalidate_inode_pages2_range(mapping, 0, ~0UL);
}
EXPORT_KSYM_GPL(invalidate_inode_pages2);
