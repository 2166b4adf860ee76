// Isolating ranges of page blocks, and testing that a range is isolated.
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/mm.h>

#include "mm_internal.h"
#include <xumel/mmzone.h>
#include <xumel/spinlock.h>

// Isolates a half-open range of page frames block by block, undoes that, and tests whether the
// range's pages are all free. Isolation is all or nothing: a refused block rolls back the ones
// before it. The test checks block types first, then walks the pages under the zone lock.
static inline void range_check(unsigned long start, unsigned long end) {
    BUG_ON((start | end) & (pageblock_nr_pages - 1));
}

extern "C" int page_range_isolate(unsigned long start, unsigned long end) {
    range_check(start, end);
    for (unsigned long pfn = start; pfn < end; pfn += pageblock_nr_pages) {
        if (pageblock_isolate(pfn_to_page(pfn))) {
            for (unsigned long undo = start; undo < pfn; undo += pageblock_nr_pages)
                pageblock_isolate_undo(pfn_to_page(undo));
            return -EBUSY;
        }
    }
    return 0;
}

extern "C" int page_range_isolate_undo(unsigned long start, unsigned long end) {
    range_check(start, end);
    for (unsigned long pfn = start; pfn < end; pfn += pageblock_nr_pages) {
        page *p = pfn_to_page(pfn);
        if (get_pageblock_migratetype(p) == mobility_isolate)
            pageblock_isolate_undo(p);
    }
    return 0;
}

extern "C" int page_range_test_isolated(unsigned long start, unsigned long end) {
    if (start >= end)
        return -EBUSY;
    for (unsigned long pfn = start; pfn < end; pfn += pageblock_nr_pages)
        if (get_pageblock_migratetype(pfn_to_page(pfn)) != mobility_isolate)
            return -EBUSY;
    // Only the first page's zone is locked, so the whole range must lie in one zone.
    zone *z = page_zone(pfn_to_page(start));
    irq_spin_guard g(&z->lock);
    unsigned long pfn = start;
    while (pfn < end) {
        page *p = pfn_to_page(pfn);
        // A free buddy block keeps its order in private_data: order 3 skips 8 pages. The last
        // block may carry pfn beyond end, hence the >= in the result.
        if (PageBuddy(p))
            pfn += 1UL << p->private_data;
        else if (page_count(p) == 0 && p->private_data == mobility_isolate)
            pfn++; // freed to the per-processor lists while isolated
        else
            break;
    }
    return pfn >= end ? 0 : -EBUSY;
}
