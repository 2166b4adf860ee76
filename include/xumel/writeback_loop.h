// The write-back loop over a mapping's dirty pages, in line for a caller
// whose writepage it can call directly (mm/page_writeback.cpp's
// write_cache_pages_batched, the multi-page write-back of fs/mpage.cpp).
#pragma once

#include <xumel/backing-dev.h>
#include <xumel/bug.h>
#include <xumel/irqflags.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/mmzone.h>
#include <xumel/pagemap.h>
#include <xumel/rmap.h>
#include <xumel/sched.h>
#include <xumel/writeback.h>

// The dirty pages looked up at a time, as a page vector holds: each batch
// is gathered after the one before it was written, so a page dirtied
// meanwhile further on is still found in this pass.
#define WRITEBACK_BATCH 8

extern "C" {
// The end of a batch of the loop: the LRU's batches drained, as a page
// vector's release does, the batch's n references given back, and a
// chance to reschedule.
void write_cache_pages_batch_done(page **pages, unsigned n);
}

// Pages counted a zone at a time, a byte of counts a zone packed in one
// word, which a page raises by its zone's number in the flags with no
// test, for fewer pages than a byte counts; added to the zones' counts at
// once. A write-back batch's cleaned pages are one (counted off the dirty
// counts and the device's reclaimable statistic at the batch's end), the
// pages put under write-back in one call another.
struct dirty_clean_run {
    unsigned long packed = 0;
};
static_assert(MAX_NR_ZONES * 8 <= sizeof(unsigned long) * 8);

__attribute__((always_inline)) static inline void dirty_clean_run_add(dirty_clean_run *run, unsigned long flags) {
    run->packed += 1UL << ((flags >> PAGE_ZONE_SHIFT) * 8);
}

// Each zone's count in packed, times sign, added to its item, interrupts
// off; the counts' sum.
__attribute__((always_inline)) static inline long zone_byte_counts_add_irqs_off(unsigned long packed, int item,
                                                                                long sign) {
    long total = 0;
    for (int zn = 0; packed; zn++, packed >>= 8) {
        if (const long n = (long)(packed & 0xff)) {
            zone_page_state_add_irqs_off(&contig_page_data.node_zones[zn], item, sign * n);
            total += n;
        }
    }
    return total;
}

__attribute__((always_inline)) static inline void dirty_clean_run_count(dirty_clean_run *run,
                                                                        backing_dev_info *bdi) {
    if (unsigned long packed = run->packed) {
        irq_off_guard g;
        bdi->stat[BDI_RECLAIMABLE] -= zone_byte_counts_add_irqs_off(packed, vm_nr_dirty, -1);
        run->packed = 0;
    }
}

// page_clean_for_io past its lock and reclaim tests, for a locked page
// whose reclaim bit is clear. account: whether mapping is set and its
// device counts dirty pages, as a pass over one mapping tests once.
__attribute__((always_inline)) static inline int page_clean_for_io_plain(page *p, address_space *mapping,
                                                                         bool account,
                                                                         dirty_clean_run *run = nullptr) {
    if (account) {
        // The dirty state of the page tables moves to the page first; a
        // page no table maps has none.
        if (page_mapped(p) && page_mkclean(p))
            set_page_dirty(p);
        // The zone from the flags the clear found.
        const unsigned long old = __atomic_andc_bits(1UL << pgf_dirty, &p->flags);
        if (!(old & 1UL << pgf_dirty))
            return 0;
        if (run) {
            dirty_clean_run_add(run, old);
            return 1;
        }
        irq_off_guard g;
        zone_page_state_add_irqs_off(flags_zone(old), vm_nr_dirty, -1);
        __dec_bdi_stat(mapping->backing_dev_info, BDI_RECLAIMABLE);
        return 1;
    }
    return TestClearPageDirty(p);
}

static inline bool mapping_accounts_dirty(address_space *mapping) {
    return mapping && bdi_cap_account_dirty(mapping->backing_dev_info);
}

// clear_page_dirty_for_io of a page of mapping, in line in the write-back's
// loop, which has the mapping. The reclaim bit, seldom set, is tested
// before its atomic clear.
// flags: the page's, read since it was locked. run: where the loop counts
// the page's clean, or null to count it now.
__attribute__((always_inline)) static inline int page_clean_for_io(page *p, address_space *mapping,
                                                                   unsigned long flags,
                                                                   dirty_clean_run *run = nullptr) {
    BUG_ON(!(flags & 1UL << pgf_locked));
    if (unlikely(flags & 1UL << pgf_reclaim))
        clear_bit(pgf_reclaim, &p->flags);
    return page_clean_for_io_plain(p, mapping, mapping_accounts_dirty(mapping), run);
}

// write_cache_pages_batched with writepage(p) and batch_end() callables,
// called directly; Batch pages looked up at a time. Hands: writepage(p,
// flags, index, taken) may set taken when the look-up's reference to p
// passes to it, to be given back by the time batch_end() returns; the
// batch's release skips those pages. flags: the page's, read under its
// lock, as they were before its dirty bit was taken; index: its index,
// read before, which its lock and its mapping's keep.
template <unsigned Batch = WRITEBACK_BATCH, bool Hands = false, typename WritePage, typename BatchEnd>
__attribute__((always_inline)) static inline int write_cache_pages_loop(address_space *mapping,
                                                                        writeback_request *wbc,
                                                                        WritePage &&writepage,
                                                                        BatchEnd &&batch_end) {
    static_assert(Batch < 256, "a zone's cleaned pages of a batch are counted in a byte");
    int ret = 0, done = 0;
    page *pages[Batch];
    dirty_clean_run cleaned;
    unsigned long index, end, done_index, writeback_index = 0;
    int cycled, range_whole = 0;
    long nr_to_write = wbc->nr_to_write;
    // The pages the pass may still hand to writepage: a pass that stops at
    // its budget counts down from it, any other from a count it cannot
    // reach; the budget left is made from it at the end. No batch looks up
    // more pages than it, so it is counted down once a batch.
    const long left_start = wbc->sync_mode == WB_SYNC_NONE && nr_to_write > 0 ? nr_to_write : LONG_MAX;
    long left = left_start;
    const bool account = mapping_accounts_dirty(mapping);

    if (wbc->flags & WB_RANGE_CYCLIC) {
        writeback_index = mapping->writeback_index;
        index = writeback_index;
        cycled = index == 0;
        end = ~0UL;
    } else {
        index = (unsigned long)(wbc->range_start >> PAGE_SHIFT);
        end = (unsigned long)(wbc->range_end >> PAGE_SHIFT);
        if (wbc->range_start == 0 && wbc->range_end == LLONG_MAX)
            range_whole = 1;
        cycled = 1;
    }
retry:
    done_index = index;
    while (!done && index <= end) {
        // Capped at the budget left: a pass near its end over pages it
        // passes over takes more look-ups, in place of a count a page.
        unsigned wanted = (unsigned)min(end - index, (unsigned long)Batch - 1) + 1;
        if ((unsigned long)left < wanted)
            wanted = (unsigned)left;
        unsigned nr_pages = find_get_pages_tag(mapping, &index, PAGECACHE_TAG_DIRTY, wanted, pages);
        if (nr_pages == 0)
            break;
        // The batch's pages whose reference the release gives back, in
        // pages[0, kept): each page as the loop is done with it, unless
        // writepage took its reference; past a break, the pages from
        // unreached on. Unhanded: the pages reached that writepage did not
        // take, or failed on.
        unsigned kept = 0, unreached = nr_pages, unhanded = 0;
        auto keep = [&](page *p) __attribute__((always_inline)) {
            if (Hands)
                pages[kept++] = p;
        };
        // By a cursor: the slot's place is made only at a break.
        for (page **at = pages, **const last = pages + nr_pages; at != last; at++) {
            page *p = *at;
            const unsigned long p_index = p->index;
            if (p_index > end) {
                done = 1;
                unreached = (unsigned)(at - pages);
                break;
            }
            done_index = p_index + 1;
            lock_page(p);
            // The flags read once for the tests: under the page lock the
            // dirty bit can only be set meanwhile and the write-back and
            // reclaim bits only cleared, which a later look could miss too.
            unsigned long flags = READ_ONCE(p->flags);
            // The usual page, dirty, locked, neither under write-back nor
            // marked for reclaim, by one test.
            constexpr unsigned long usual = 1UL << pgf_dirty | 1UL << pgf_locked;
            constexpr unsigned long tested = usual | 1UL << pgf_writeback | 1UL << pgf_reclaim;
            int cleaned_now;
            if (likely(p->mapping == mapping && (flags & tested) == usual)) {
                cleaned_now = page_clean_for_io_plain(p, mapping, account, &cleaned);
            } else {
                if (p->mapping != mapping || !(flags & 1UL << pgf_dirty)) {
                    unlock_page(p);
                    keep(p);
                    unhanded++;
                    continue;
                }
                if (flags & 1UL << pgf_writeback) {
                    if (wbc->sync_mode == WB_SYNC_NONE) {
                        unlock_page(p);
                        keep(p);
                        unhanded++;
                        continue;
                    }
                    wait_on_page_writeback(p);
                    flags = READ_ONCE(p->flags);
                    BUG_ON(flags & 1UL << pgf_writeback);
                }
                // A page of the file's tree: its mapping is the one it holds.
                cleaned_now = page_clean_for_io(p, mapping, flags, &cleaned);
            }
            if (!cleaned_now) {
                unlock_page(p);
                keep(p);
                unhanded++;
                continue;
            }
            // ret stays 0 but for the error that ends the pass.
            int err;
            if constexpr (Hands) {
                bool taken = false;
                err = writepage(p, flags, p_index, taken);
                if (!taken)
                    keep(p);
            } else {
                err = writepage(p);
            }
            if (unlikely(err)) {
                if (err == AOP_WRITEPAGE_ACTIVATE) {
                    unlock_page(p);
                } else {
                    ret = err;
                    done = 1;
                    unreached = (unsigned)(at - pages) + 1;
                    unhanded++;
                    break;
                }
            }
        }
        left -= (long)(unreached - unhanded);
        if (left == 0)
            done = 1;
        if (Hands) {
            while (unreached < nr_pages)
                pages[kept++] = pages[unreached++];
        } else {
            kept = nr_pages;
        }
        dirty_clean_run_count(&cleaned, mapping->backing_dev_info);
        batch_end();
        write_cache_pages_batch_done(pages, kept);
        if (index == 0)
            break; // wrapped past the last index
    }
    if (!cycled && !done) {
        // From the start up to where the cyclic pass began.
        cycled = 1;
        index = 0;
        end = writeback_index - 1;
        goto retry;
    }
    if (nr_to_write > 0) {
        const long written = left_start - left;
        nr_to_write = written < nr_to_write ? nr_to_write - written : 0;
    }
    if (!(wbc->flags & WB_NO_NRWRITE_INDEX_UPDATE)) {
        if ((wbc->flags & WB_RANGE_CYCLIC) || (range_whole && nr_to_write > 0))
            mapping->writeback_index = done_index;
        wbc->nr_to_write = nr_to_write;
    }
    return ret;
}
