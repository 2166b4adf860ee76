// Dirty accounting and write-back throttling: counting dirty and
// under-write-back pages, the global, per-device and per-task dirty limits
// with their floating proportions, the throttling of writers that outrun
// write-back, the page-by-page write-back loop, the dirty settings and
// laptop mode.
#include <xumel/backing-dev.h>
#include <xumel/bio.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/math64.h>
#include <xumel/mm.h>
#include <xumel/pagemap.h>
#include <xumel/pagevec.h>
#include <xumel/proportions.h>
#include <xumel/rmap.h>
#include <xumel/sched.h>
#include <xumel/swap.h>
#include <xumel/buffer_head.h>
#include <xumel/sysctl.h>
#include <xumel/writeback.h>
#include <xumel/writeback_loop.h>
#include <xumel/writeback_states.h>

#include "vmscan_internal.h"
#include "mm_internal.h"
#include "swap_internal.h"

int dirty_background_ratio = 10;
unsigned long dirty_background_bytes;
int vm_highmem_is_dirtyable;
int vm_dirty_ratio = 20;
unsigned long vm_dirty_bytes;
unsigned int dirty_writeback_interval = 5 * 100;
unsigned int dirty_expire_interval = 30 * 100;
int block_dump;
int laptop_mode;
int nr_pdflush_threads;
int dirty_ratelimit_pages = 32;

// Guarded by bdi_list_lock.
unsigned int bdi_min_ratio_sum;

unsigned long dirty_pages_since_check;
// Declared for the write-back states in line (xumel/writeback_states.h).
proportion_descriptor bdi_completion_proportions;
// Exported for page_dirty_account_irqs_off in line (xumel/pagemap.h).
extern "C" proportion_descriptor task_dirty_proportions;
proportion_descriptor task_dirty_proportions;

// Limits.

static unsigned long highmem_dirtyable_memory(unsigned long total) {
    unsigned long x = 0;
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        zone *z = &NODE_DATA(0)->node_zones[i];
        if (!is_highmem(z) || !populated_zone(z))
            continue;
        x += (unsigned long)zone_page_state(z, vm_nr_free_pages) + zone_reclaimable_pages_count(z);
    }
    return min(x, total);
}

extern "C" unsigned long dirtyable_memory_pages(void) {
    unsigned long x = (unsigned long)global_page_state(vm_nr_free_pages) + reclaimable_pages_global();
    if (!vm_highmem_is_dirtyable)
        x -= highmem_dirtyable_memory(x);
    return x + 1; // never 0
}

extern "C" void dirty_limits_compute(unsigned long *pbackground, unsigned long *pdirty) {
    unsigned long available = dirtyable_memory_pages();
    unsigned long dirty, background;
    if (vm_dirty_bytes)
        dirty = DIV_ROUND_UP(vm_dirty_bytes, PAGE_SIZE);
    else
        dirty = (unsigned long)max(vm_dirty_ratio, 5) * available / 100;
    if (dirty_background_bytes)
        background = DIV_ROUND_UP(dirty_background_bytes, PAGE_SIZE);
    else
        background = (unsigned long)dirty_background_ratio * available / 100;
    if (background >= dirty)
        background = dirty / 2;
    task_struct *tsk = current;
    if ((tsk->task_flags & PF_LESS_THROTTLE) || rt_task(tsk)) {
        background += background / 4;
        dirty += dirty / 4;
    }
    *pbackground = background;
    *pdirty = dirty;
}
EXPORT_KSYM_GPL(dirty_limits_compute);

extern "C" unsigned long bdi_dirty_limit_share(backing_dev_info *bdi, unsigned long dirty) {
    u64 bdi_dirty = 0;
    if (bdi_cap_writeback_dirty(bdi)) {
        long numerator, denominator;
        proportion_percpu_fraction(&bdi_completion_proportions, &bdi->completions, &numerator,
                                   &denominator);
        bdi_dirty = (u64)dirty * (100 - bdi_min_ratio_sum) / 100;
        bdi_dirty *= (u64)numerator;
        bdi_dirty = div64_u64(bdi_dirty, (u64)denominator);
    }
    bdi_dirty += (u64)dirty * bdi->min_ratio / 100;
    u64 max = (u64)dirty * bdi->max_ratio / 100;
    return (unsigned long)min(bdi_dirty, max);
}

// Tasks that dirty much get a smaller share, never below half.
static unsigned long task_dirty_limit(task_struct *tsk, unsigned long bdi_dirty) {
    long numerator, denominator;
    proportion_single_fraction(&task_dirty_proportions, &tsk->dirties, &numerator, &denominator);
    u64 inv = (u64)(bdi_dirty >> 3) * (u64)numerator;
    inv = div64_u64(inv, (u64)denominator);
    unsigned long dirty = bdi_dirty - (unsigned long)inv;
    return max(dirty, bdi_dirty / 2);
}

extern "C" int dirty_period_shift(void) {
    unsigned long dirty_total;
    if (vm_dirty_bytes)
        dirty_total = vm_dirty_bytes / PAGE_SIZE;
    else
        dirty_total = (unsigned long)vm_dirty_ratio * dirtyable_memory_pages() / 100;
    unsigned long t = dirty_total - 1;
    return t ? 2 + (fls((unsigned)t) - 1) : 1;
}

extern "C" void dirty_period_update(void) {
    int shift = dirty_period_shift();
    proportion_set_shift(&bdi_completion_proportions, shift);
    proportion_set_shift(&task_dirty_proportions, shift);
}

// Settings: the generic handlers parse and check the bounds; the side
// effect runs after a successful write.

extern "C" int dirty_background_ratio_sysctl(sysctl_table *table, int write, void *buffer,
                                             size_t *lenp, loff_t *ppos) {
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write)
        dirty_background_bytes = 0;
    return ret;
}

extern "C" int dirty_background_bytes_sysctl(sysctl_table *table, int write, void *buffer,
                                             size_t *lenp, loff_t *ppos) {
    int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write)
        dirty_background_ratio = 0;
    return ret;
}

extern "C" int dirty_ratio_sysctl(sysctl_table *table, int write, void *buffer, size_t *lenp,
                                  loff_t *ppos) {
    int old = vm_dirty_ratio;
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write && vm_dirty_ratio != old) {
        dirty_period_update();
        vm_dirty_bytes = 0;
    }
    return ret;
}

extern "C" int dirty_bytes_sysctl(sysctl_table *table, int write, void *buffer, size_t *lenp,
                                  loff_t *ppos) {
    unsigned long old = vm_dirty_bytes;
    int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write && vm_dirty_bytes != old) {
        dirty_period_update();
        vm_dirty_ratio = 0;
    }
    return ret;
}

extern "C" int dirty_writeback_sysctl(sysctl_table *table, int write, void *buffer,
                                      size_t *lenp, loff_t *ppos) {
    int ret = proc_dointvec(table, write, buffer, lenp, ppos);
    if (ret == 0 && write)
        bdi_arm_supers_timer();
    return ret;
}

// Device ratios, under the device-list lock.

extern "C" int bdi_min_ratio_set(backing_dev_info *bdi, unsigned int min_ratio) {
    int ret = 0;
    spin_lock_bh(&bdi_list_lock);
    if (min_ratio > bdi->max_ratio) {
        ret = -EINVAL;
    } else {
        unsigned int sum = bdi_min_ratio_sum - bdi->min_ratio + min_ratio;
        if (sum < 100) {
            bdi_min_ratio_sum = sum;
            bdi->min_ratio = min_ratio;
        } else {
            ret = -EINVAL;
        }
    }
    spin_unlock_bh(&bdi_list_lock);
    return ret;
}

extern "C" int bdi_set_max_ratio(backing_dev_info *bdi, unsigned int max_ratio) {
    if (max_ratio > 100)
        return -EINVAL;
    int ret = 0;
    spin_lock_bh(&bdi_list_lock);
    if (bdi->min_ratio > max_ratio) {
        ret = -EINVAL;
    } else {
        bdi->max_ratio = max_ratio;
        bdi->max_prop_frac = (PROP_FRAC_BASE * max_ratio) / 100;
    }
    spin_unlock_bh(&bdi_list_lock);
    return ret;
}
EXPORT_KSYM(bdi_set_max_ratio);

// Throttling.

// Out of line: the rate check before it runs on every written page.
static __attribute__((noinline)) void balance_dirty_pages(address_space *mapping,
                                                          unsigned long write_chunk) {
    backing_dev_info *bdi = mapping->backing_dev_info;
    unsigned long background_thresh = 0, dirty_thresh;
    unsigned long pages_written = 0, pause = 1;
    long nr_reclaimable = 0;
    bool slept = false;
    for (;;) {
        writeback_request wbc = {};
        wbc.sync_mode = WB_SYNC_NONE;
        wbc.nr_to_write = (long)write_chunk;
        wbc.flags = WB_RANGE_CYCLIC;

        nr_reclaimable = global_page_state(vm_nr_dirty) + global_page_state(vm_nr_unstable);
        long nr_writeback = global_page_state(vm_nr_writeback);
        dirty_limits_compute(&background_thresh, &dirty_thresh);
        unsigned long total = (unsigned long)(nr_reclaimable + nr_writeback);
        if (total < (background_thresh + dirty_thresh) / 2) {
            if (!slept)
                bdi->dirty_exceeded = 0;
            break;
        }
        unsigned long bdi_thresh = task_dirty_limit(current, bdi_dirty_limit_share(bdi, dirty_thresh));
        s64 bdi_nr_reclaimable, bdi_nr_writeback;
        {
            irq_off_guard g;
            bdi_nr_reclaimable = bdi_stat(bdi, BDI_RECLAIMABLE);
            bdi_nr_writeback = bdi_stat(bdi, BDI_WRITEBACK);
        }
        if ((u64)(bdi_nr_reclaimable + bdi_nr_writeback) < bdi_thresh && total < dirty_thresh) {
            bdi->dirty_exceeded = 0;
            break;
        }
        bdi->dirty_exceeded = 1;
        if ((u64)bdi_nr_reclaimable > bdi_thresh) {
            writeback_queued_inodes(&bdi->wb, &wbc);
            pages_written += write_chunk - (unsigned long)wbc.nr_to_write;
            if (pages_written >= write_chunk)
                break;
        }
        __set_current_state(TASK_INTERRUPTIBLE);
        io_schedule_timeout_counted((long)pause);
        pause = min(pause * 2, (unsigned long)HZ / 10);
        slept = true;
    }
    if (bdi_writeback_active(bdi))
        return;
    if ((laptop_mode && pages_written) ||
        (!laptop_mode && (unsigned long)nr_reclaimable > background_thresh))
        bdi_queue_background_flush(bdi);
}

extern "C" void balance_dirty_pages_ratelimited_nr(address_space *mapping,
                                                   unsigned long nr_pages_dirtied) {
    dirty_pages_since_check += nr_pages_dirtied;
    if (dirty_pages_since_check < dirty_ratelimit(mapping))
        return;
    unsigned long chunk = max(dirty_pages_since_check, (unsigned long)dirty_ratelimit_pages);
    chunk += chunk / 2;
    dirty_pages_since_check = 0;
    balance_dirty_pages(mapping, chunk);
}
EXPORT_KSYM(balance_dirty_pages_ratelimited_nr);

extern "C" void writeback_throttle_reclaim(gfp_t gfp_mask) {
    for (;;) {
        unsigned long background_thresh, dirty_thresh;
        dirty_limits_compute(&background_thresh, &dirty_thresh);
        dirty_thresh += dirty_thresh / 10;
        if ((unsigned long)(global_page_state(vm_nr_unstable) +
                            global_page_state(vm_nr_writeback)) <= dirty_thresh)
            break;
        congestion_wait(0, HZ / 10);
        if ((gfp_mask & (__GFP_FS | __GFP_IO)) != (__GFP_FS | __GFP_IO))
            break;
    }
}

extern "C" void dirty_ratelimit_update(void) {
    long n = (long)(totalram_pages / 32);
    if (n < 16)
        n = 16;
    if (n * (long)PAGE_SIZE > 4096 * 1024)
        n = (4096 * 1024) / (long)PAGE_SIZE;
    dirty_ratelimit_pages = (int)n;
}

extern "C" void page_writeback_init(void) {
    dirty_ratelimit_update();
    int shift = dirty_period_shift();
    proportion_descriptor_setup(&bdi_completion_proportions, shift);
    proportion_descriptor_setup(&task_dirty_proportions, shift);
}

// Dirtying pages.

extern "C" void task_dirty_count(task_struct *tsk) {
    irq_off_guard g;
    proportion_single_event_inc_inline(&task_dirty_proportions, &tsk->dirties);
}

// The device's statistic and the task's proportion under one stretch with
// interrupts off.
extern "C" void page_dirty_account(page *p, address_space *mapping) {
    irq_off_guard g;
    page_dirty_account_irqs_off(mapping, p->flags);
}
EXPORT_KSYM(page_dirty_account);

extern "C" int __set_page_dirty_nobuffers(page *p) {
    if (TestSetPageDirty(p))
        return 0;
    address_space *mapping = page_mapping(p);
    if (!mapping)
        return 1;
    unsigned long flags;
    spin_lock_irqsave(&mapping->tree_lock, flags);
    address_space *mapping2 = page_mapping(p);
    if (mapping2) {
        BUG_ON(mapping2 != mapping);
        WARN_ON_ONCE(!PagePrivate(p) && !PageUptodate(p));
        page_dirty_account_irqs_off(mapping, p->flags);
        radix_tree_tag_set(&mapping->page_tree, page_index(p), PAGECACHE_TAG_DIRTY);
    }
    spin_unlock_irqrestore(&mapping->tree_lock, flags);
    if (mapping->host)
        __mark_inode_dirty(mapping->host, I_DIRTY_PAGES);
    return 1;
}
EXPORT_KSYM(__set_page_dirty_nobuffers);

extern "C" int set_page_dirty_no_writeback(page *p) {
    if (!PageDirty(p))
        SetPageDirty(p);
    return 0;
}

extern "C" int redirty_page_for_writepage(writeback_request *wbc, page *p) {
    wbc->pages_skipped++;
    return __set_page_dirty_nobuffers(p);
}
EXPORT_KSYM(redirty_page_for_writepage);

extern "C" int set_page_dirty(page *p) {
    address_space *mapping = page_mapping_inline(p);
    if (likely(mapping)) {
        int (*spd)(page *) = mapping->a_ops ? mapping->a_ops->set_page_dirty : nullptr;
        if (!spd)
            spd = __set_page_dirty_buffers;
        return spd(p);
    }
    if (!PageDirty(p) && !TestSetPageDirty(p))
        return 1;
    return 0;
}
EXPORT_KSYM(set_page_dirty);

extern "C" int set_page_dirty_lock(page *p) {
    lock_page_no_unplug(p);
    int ret = set_page_dirty(p);
    unlock_page(p);
    return ret;
}
EXPORT_KSYM(set_page_dirty_lock);

// The rest of a page's dirtying for biovec_pages_dirty_release when the
// lock was found held (it is waited for), the page is in the swap cache or
// it is a slab page (a bug); f: the flags the lock's setting found.
static __noinline void biovec_page_dirty_slow(page *p, unsigned long f) {
    if (f & 1UL << pgf_locked) {
        lock_page_no_unplug(p);
        f = READ_ONCE(p->flags);
    }
    BUG_ON(f & 1UL << pgf_slab);
    if (!(f & 1UL << pgf_swapcache) && (PageAnon(p) || !p->mapping)) {
        if (!(f & 1UL << pgf_dirty))
            TestSetPageDirty(p);
    } else {
        set_page_dirty(p);
    }
}

// PageAnon(p) || !p->mapping in one test: the mapping word rotated right
// by a bit is negative for an anonymous page and 0 without a mapping.
static inline bool page_anon_or_unmapped(const page *p) {
    unsigned long m = (unsigned long)p->mapping;
    return (long)(m >> 1 | m << (BITS_PER_LONG - 1)) <= 0;
}

// The pages of a finished read into pinned user memory, one loop with the
// steps in line: each page but a compound one dirtied under its lock as
// set_page_dirty_lock would (a page without a mapping by its bit alone),
// then the pin given back.
extern "C" void biovec_pages_dirty_release(const biovec *v, unsigned n) {
    const unsigned long compound = 1UL << pgf_head | 1UL << pgf_tail;
    // The flags that send a page to the slow path once its lock is set.
    const unsigned long slow = 1UL << pgf_locked | 1UL << pgf_slab | 1UL << pgf_swapcache;
    for (; n; n--, v++) {
        page *p = v->bv_page;
        if (unlikely(READ_ONCE(p->flags) & compound)) {
            put_page(p);
            continue;
        }
        // The flags as the lock found them: the swap cache bit and the
        // mapping stay as they are while it is held.
        unsigned long f = __atomic_or_bits(1UL << pgf_locked, &p->flags);
        if (unlikely(f & slow)) {
            biovec_page_dirty_slow(p, f);
        } else if (likely(page_anon_or_unmapped(p))) {
            if (!(f & 1UL << pgf_dirty))
                TestSetPageDirty(p);
        } else {
            set_page_dirty(p);
        }
        // unlock_page_inline with its check on the flags the clearing
        // found, then the pin as page_release_single_inline gives it back.
        // No barriers: one processor sees its own accesses in program
        // order, and each update's asm keeps the compiler's. The
        // reference's reservation loop branches to the last reference's
        // put_page.
        unsigned long held = __atomic_andc_bits(1UL << pgf_locked, &p->flags);
        BUG_ON(!(held & 1UL << pgf_locked));
        if (unlikely(__atomic_load_n(&page_waiters, __ATOMIC_RELAXED)))
            wake_up_page_waiters(p, pgf_locked);
        int old, tmp;
        asm goto("1:	lwarx	%0,%2,%3\n"
                 "	cmpwi	%0,1\n"
                 "	ble-	%l[last]\n"
                 "	addi	%1,%0,-1\n"
                 "	stwcx.	%1,%2,%3\n"
                 "	bne-	1b"
                 : "=&b"(old), "=&r"(tmp)
                 : "b"(p), "r"(offsetof(page, _count))
                 : "cc", "memory"
                 : last);
        continue;
    last:
        put_page(p);
    }
}
EXPORT_KSYM(biovec_pages_dirty_release);

extern "C" void page_dirty_and_balance(page *p, int page_mkwrite) {
    if (set_page_dirty(p) || page_mkwrite) {
        address_space *mapping = page_mapping(p);
        if (mapping)
            balance_dirty_pages_ratelimited(mapping);
    }
}

extern "C" int clear_page_dirty_for_io(page *p) {
    return page_clean_for_io(p, page_mapping_inline(p), READ_ONCE(p->flags));
}
EXPORT_KSYM(clear_page_dirty_for_io);

// A run of n completions on the device: its write-back statistic and
// its floating proportion changed once by n. Interrupts off.
static __always_inline void bdi_writeout_done(backing_dev_info *bdi, unsigned long n) {
    bdi->stat[BDI_WRITEBACK] -= (s64)n;
    if (likely(bdi->max_prop_frac == PROP_FRAC_BASE)) {
        proportion_percpu_events_add_inline(&bdi_completion_proportions, &bdi->completions, n);
    } else {
        while (n--)
            proportion_percpu_event_inc_capped(&bdi_completion_proportions, &bdi->completions,
                                               (long)bdi->max_prop_frac);
    }
}

extern "C" void bdi_writeout_inc(backing_dev_info *bdi) {
    irq_off_guard g;
    __bdi_writeout_inc(bdi);
}
EXPORT_KSYM_GPL(bdi_writeout_inc);

extern "C" int test_set_page_writeback(page *p) { return writeback_test_set(p); }
EXPORT_KSYM(test_set_page_writeback);

// A page put under write-back and unlocked in one call, the multi-page
// write-back's order.
extern "C" int test_set_page_writeback_unlock(page *p) {
    int ret = writeback_test_set(p);
    unlock_page_inline(p);
    return ret;
}
EXPORT_KSYM(test_set_page_writeback_unlock);

// Pages of mapping's own tree, locked, cleaned for their write and none
// under write-back, put under it and unlocked: the tree lock taken once, the
// write-back tag set up the tree once for a leaf's pages and in the leaf for
// the others, the counts changed once for a run, the waiters looked for once
// after every bit is clear. Put: each page's caller reference given back
// too, by a plain decrement with interrupts off: the tree's reference stays,
// and a page under write-back, which it is until the bio sent after this
// ends, is not taken out of the tree.
template <bool Put>
__attribute__((always_inline)) static inline void start_pages_writeback_body(address_space *mapping,
                                                                            page *const *pages, unsigned n) {
    radix_tree *root = &mapping->page_tree;
    backing_dev_info *bdi = mapping->backing_dev_info;
    {
        irq_spin_guard g(&mapping->tree_lock);
        // The leaf of the last page and the index of its first slot; no
        // leaf's index is all ones, the mark of none held.
        radix_tree_node *leaf = nullptr;
        unsigned long leaf_base = ~0UL;
        // A tree whose root has no dirty tag has no node bit to clear; only
        // a clear reaching the root takes the root's tag off.
        bool dirty_tagged = radix_tree_root_tagged(root, PAGECACHE_TAG_DIRTY);
        // Each zone's pages counted in a byte of one word (n is below 256),
        // added to the zones' counts at the end.
        dirty_clean_run counted;
        for (unsigned i = 0; i < n; i++) {
            page *p = pages[i];
            const unsigned long index = p->index;
            // Under write-back and unlocked in one update, the lock asserted
            // on the bits it found: with interrupts off under the tree lock
            // nothing runs before the tags below are set.
            const unsigned long old =
                __atomic_or_andc_bits(1UL << pgf_writeback, 1UL << pgf_locked, &p->flags);
            BUG_ON((old & (1UL << pgf_writeback | 1UL << pgf_locked)) != 1UL << pgf_locked);
            if (Put) {
                const int refs = p->_count.counter;
                BUG_ON(refs < 2);
                p->_count.counter = refs - 1;
            }
            const bool clean = dirty_tagged && !(old & 1UL << pgf_dirty);
            dirty_clean_run_add(&counted, old);
            const unsigned long base = index & ~(unsigned long)RADIX_TREE_MAP_MASK;
            // The page's tag word and bit in its leaf, for both tags.
            const unsigned offset = index & RADIX_TREE_MAP_MASK;
            const unsigned w = radix_tree_tag_word(offset);
            const unsigned long bit = radix_tree_tag_bit(offset);
            // A held leaf is one the walk found.
            if (base != leaf_base) {
                leaf = radix_tree_leaf_node_inline(root, index);
                if (!leaf) {
                    leaf_base = ~0UL;
                    radix_tree_tag_set(root, index, PAGECACHE_TAG_WRITEBACK);
                    if (clean) {
                        radix_tree_tag_clear(root, index, PAGECACHE_TAG_DIRTY);
                        dirty_tagged = radix_tree_root_tagged(root, PAGECACHE_TAG_DIRTY);
                    }
                    continue;
                }
                leaf_base = base;
                // The leaf's first page tags the nodes above it and the
                // root, unless the leaf has a page under write-back already.
                if (radix_tree_leaf_tagged(leaf, PAGECACHE_TAG_WRITEBACK))
                    leaf->tags[PAGECACHE_TAG_WRITEBACK][w] |= bit;
                else
                    radix_tree_tag_set(root, index, PAGECACHE_TAG_WRITEBACK);
            } else {
                leaf->tags[PAGECACHE_TAG_WRITEBACK][w] |= bit;
            }
            if (clean && leaf_tag_clear_held_bit(root, leaf, index, PAGECACHE_TAG_DIRTY, w, bit))
                dirty_tagged = radix_tree_root_tagged(root, PAGECACHE_TAG_DIRTY);
        }
        zone_byte_counts_add_irqs_off(counted.packed, vm_nr_writeback, 1);
        if (bdi_cap_account_writeback(bdi))
            bdi->stat[BDI_WRITEBACK] += n;
    }
    // A waiter counts itself before it tests the bit: one look at the
    // count after every bit is clear serves every page (one processor: in
    // program order, with no barrier).
    if (unlikely(__atomic_load_n(&page_waiters, __ATOMIC_RELAXED)))
        for (unsigned i = 0; i < n; i++)
            wake_up_page_waiters(pages[i], pgf_locked);
}

// The pages in calls of fewer than a byte of counts holds.
template <bool Put>
__attribute__((always_inline)) static inline void start_pages_writeback_chunks(address_space *mapping,
                                                                              page *const *pages, unsigned n) {
    for (; unlikely(n > 255); pages += 255, n -= 255)
        start_pages_writeback_body<Put>(mapping, pages, 255);
    start_pages_writeback_body<Put>(mapping, pages, n);
}

extern "C" void start_pages_writeback_unlock(address_space *mapping, page *const *pages, unsigned n) {
    start_pages_writeback_chunks<false>(mapping, pages, n);
}
EXPORT_KSYM(start_pages_writeback_unlock);

extern "C" void start_pages_writeback_unlock_put(address_space *mapping, page *const *pages, unsigned n) {
    start_pages_writeback_chunks<true>(mapping, pages, n);
}
EXPORT_KSYM(start_pages_writeback_unlock_put);

extern "C" int page_writeback_test_clear(page *p) { return writeback_test_clear(p, READ_ONCE(p->flags)); }

extern "C" void end_page_writeback(page *p) { end_page_writeback_inline(p); }
EXPORT_KSYM(end_page_writeback);

// A bio's pages out of write-back: the tree lock taken once for a run of
// pages of one mapping, each leaf walked to once for the pages it holds,
// the device's counts changed once for the run, the zone's count once for
// a run in one zone; the waiters woken
// once every bit is clear. The lock is taken and let go as the mapping
// changes (one the analysis cannot follow); none is held on return.
extern "C" void end_pages_writeback(const biovec *v, int n, bool ok) NO_THREAD_SAFETY_ANALYSIS {
    address_space *held = nullptr;
    // The held mapping's leaf of the last page and the index of its first
    // slot; all ones, which no leaf's is, for none.
    radix_tree_node *leaf = nullptr;
    unsigned long leaf_base = ~0UL, flags = 0;
    int zn = -1; // the zone by its number in the flags
    long count = 0;
    unsigned long run = 0; // pages of the held mapping out of write-back
    for (const biovec *e = v + (n > 0 ? n : 0); e != v;) {
        page *p = (--e)->bv_page;
        // The flags read once for the zone and the reclaim bit.
        const unsigned long pf = READ_ONCE(p->flags);
        if ((int)(pf >> PAGE_ZONE_SHIFT) != zn) {
            if (count)
                zone_page_state_add(&contig_page_data.node_zones[zn], vm_nr_writeback, -count);
            zn = (int)(pf >> PAGE_ZONE_SHIFT);
            count = 0;
        }
        count++;
        // Each page's error and reclaim bits before its write-back bit
        // clears, as a page's own end has them.
        if (unlikely(!ok)) {
            SetPageError(p);
            if (p->mapping)
                set_bit(AS_EIO, &p->mapping->flags);
        }
        // The reclaim bit, seldom set, is tested before its atomic clear;
        // the rotation takes the LRU lock with no tree lock held.
        if (unlikely(pf & 1UL << pgf_reclaim) && TestClearPageReclaim(p)) {
            if (held)
                spin_unlock_irqrestore(&held->tree_lock, flags);
            lru_rotate_page(p);
            if (held)
                spin_lock_irqsave(&held->tree_lock, flags);
            leaf_base = ~0UL;
        }
        // A page whose mapping is the held one is a page of its tree: a
        // swap-cache or anonymous page's field holds no mapping.
        unsigned long index = p->index;
        address_space *mapping = READ_ONCE(p->mapping);
        if (mapping != held || !held)
            mapping = page_mapping_index(p, &index);
        if (mapping != held) {
            if (held) {
                if (run && bdi_cap_account_writeback(held->backing_dev_info))
                    bdi_writeout_done(held->backing_dev_info, run);
                spin_unlock_irqrestore(&held->tree_lock, flags);
            }
            run = 0;
            held = mapping;
            leaf_base = ~0UL;
            if (mapping)
                spin_lock_irqsave(&mapping->tree_lock, flags);
        }
        if (!test_and_clear_bit(pgf_writeback, &p->flags))
            BUG();
        if (!mapping)
            continue;
        run++;
        // A held leaf is one the walk found.
        if ((index & ~(unsigned long)RADIX_TREE_MAP_MASK) != leaf_base) {
            leaf = radix_tree_leaf_node_inline(&mapping->page_tree, index);
            if (!leaf) {
                leaf_base = ~0UL;
                radix_tree_tag_clear(&mapping->page_tree, index, PAGECACHE_TAG_WRITEBACK);
                continue;
            }
            leaf_base = index & ~(unsigned long)RADIX_TREE_MAP_MASK;
        }
        leaf_tag_clear_held(&mapping->page_tree, leaf, index, PAGECACHE_TAG_WRITEBACK);
    }
    if (held) {
        if (run && bdi_cap_account_writeback(held->backing_dev_info))
            bdi_writeout_done(held->backing_dev_info, run);
        spin_unlock_irqrestore(&held->tree_lock, flags);
    }
    if (count)
        zone_page_state_add(&contig_page_data.node_zones[zn], vm_nr_writeback, -count);
    // A waiter counts itself before it tests the bit: one look at the
    // count after every bit is clear serves every page (one processor: in
    // program order, with no barrier).
    if (unlikely(page_waiters_on(pgf_writeback)))
        for (int i = n - 1; i >= 0; i--)
            wake_up_page_waiters(v[i].bv_page, pgf_writeback);
}
EXPORT_KSYM(end_pages_writeback);

// Writing pages back.

extern "C" int mapping_tagged(address_space *mapping, int tag) {
    rcu_read_lock();
    int ret = radix_tree_tagged(&mapping->page_tree, (unsigned)tag);
    rcu_read_unlock();
    return ret;
}
EXPORT_KSYM(mapping_tagged);

extern "C" void write_cache_pages_batch_done(page **pages, unsigned n) {
    lru_drain_this_cpu();
    pages_release(pages, (int)n, 0);
    cond_resched();
}

extern "C" int write_cache_pages_batched(address_space *mapping, writeback_request *wbc,
                                         int (*writepage)(page *p, writeback_request *wbc, void *data),
                                         void (*batch_end)(void *data), void *data) {
    return write_cache_pages_loop(
        mapping, wbc, [&](page *p) { return writepage(p, wbc, data); },
        [&]() {
            if (batch_end)
                batch_end(data);
        });
}
EXPORT_KSYM(write_cache_pages_batched);

extern "C" int write_cache_pages(address_space *mapping, writeback_request *wbc,
                                 int (*writepage)(page *p, writeback_request *wbc, void *data),
                                 void *data) {
    return write_cache_pages_batched(mapping, wbc, writepage, nullptr, data);
}
EXPORT_KSYM(write_cache_pages);

// The loop in line, each page through the mapping's writepage, its error
// recorded in the mapping.
extern "C" int generic_writepages(address_space *mapping, writeback_request *wbc) {
    int (*writepage)(page *, writeback_request *) = mapping->a_ops->writepage;
    if (!writepage)
        return 0;
    return write_cache_pages_loop(
        mapping, wbc,
        [&](page *p) __attribute__((always_inline)) {
            int ret = writepage(p, wbc);
            mapping_set_error(mapping, ret);
            return ret;
        },
        []() __attribute__((always_inline)) {});
}
EXPORT_KSYM(generic_writepages);

extern "C" int mapping_writepages_call(address_space *mapping, writeback_request *wbc) {
    if (wbc->nr_to_write <= 0)
        return 0;
    if (mapping->a_ops->writepages)
        return mapping->a_ops->writepages(mapping, wbc);
    return generic_writepages(mapping, wbc);
}

extern "C" int write_one_page(page *p, int wait) {
    address_space *mapping = p->mapping;
    writeback_request wbc = {};
    wbc.sync_mode = WB_SYNC_ALL;
    wbc.nr_to_write = 1;
    BUG_ON(!PageLocked(p));
    if (wait)
        wait_on_page_writeback(p);
    if (!clear_page_dirty_for_io(p)) {
        unlock_page(p);
        return 0;
    }
    page_cache_get(p);
    int ret = mapping->a_ops->writepage(p, &wbc);
    if (ret == 0 && wait) {
        wait_on_page_writeback(p);
        if (PageError(p))
            ret = -EIO;
    }
    page_cache_release(p);
    return ret;
}
EXPORT_KSYM(write_one_page);

// Laptop mode: write everything out some seconds after the last disk I/O.

extern "C" void bdi_arm_laptop_timer(backing_dev_info *bdi) {
    mod_timer(&bdi->laptop_mode_wb_timer, jiffies + (unsigned long)laptop_mode);
}

extern "C" void laptop_mode_timer_expired(unsigned long data) {
    backing_dev_info *bdi = (backing_dev_info *)data;
    if (bdi_has_dirty_lists(bdi))
        bdi_queue_flush_pages(bdi, global_page_state(vm_nr_dirty) + global_page_state(vm_nr_unstable));
}

extern "C" void bdi_cancel_laptop_timers(void) {
    rcu_read_lock();
    backing_dev_info *bdi;
    list_for_each_entry(bdi, &bdi_registry, bdi_list)
        del_timer(&bdi->laptop_mode_wb_timer);
    rcu_read_unlock();
}
