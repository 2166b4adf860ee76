// The page cache: file pages found without locks by their index in the
// mapping's radix tree, inserted and removed under the tree lock, locked
// and waited on through the zones' hashed page wait tables, filled through
// a reader, and written back and waited for by byte range; and the generic
// file read, write and fault paths and mmap built on it.
#include <xumel/aio.h>
#include <xumel/backing-dev.h>
#include <xumel/blkdev.h>
#include <xumel/bio.h>
#include <xumel/bug.h>
#include <xumel/capability.h>
#include <xumel/dcache.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/file_times.h>
#include <xumel/highmem.h>
#include <xumel/kernel.h>
#include <xumel/mount.h>
#include <xumel/pagemap.h>
#include <xumel/pagevec.h>
#include <xumel/perform_write.h>
#include <xumel/sched_signal.h>
#include <xumel/sched.h>
#include <xumel/signal.h>
#include <xumel/softirq.h>
#include <xumel/buffer_head.h>
#include <xumel/swap.h>
#include <xumel/uaccess.h>
#include <xumel/writeback.h>

#include "mm_internal.h"
#include "swap_internal.h"


// Page waits: the zone's table, hashed by the page descriptor's address.
static wait_queue_head_t *page_waitqueue(page *p) {
    const zone *z = page_zone(p);
    u32 h = (u32)(unsigned long)p * 0x9e370001u;
    return &z->wait_table[h >> (32 - z->wait_table_bits)];
}

extern "C" address_space *page_mapping(page *p) { return page_mapping_inline(p); }
EXPORT_KSYM(page_mapping);

// Before each sleep on a page bit: let the mapping start pending I/O.
static int page_wait_unplug(void *word) {
    page *p = container_of((unsigned long *)word, page, flags);
    address_space *mapping = page_mapping(p);
    if (mapping && mapping->a_ops && mapping->a_ops->sync_page)
        mapping->a_ops->sync_page(p);
    io_schedule();
    return 0;
}

static int page_wait_unplug_killable(void *word) {
    page_wait_unplug(word);
    return task_sigkill_pending(current) ? -EINTR : 0;
}

static int page_wait_plain(void *word) {
    io_schedule();
    return 0;
}

extern "C" int trylock_page(page *p) { return !test_and_set_bit(pgf_locked, &p->flags); }
EXPORT_KSYM(trylock_page);

// The tasks waiting on a page's lock now, and those waiting on its other
// bits (write-back), each entry add_page_wait_queue put in for good in both:
// unlocking looks at the zone's queue only while there may be a waiter on
// a lock, the end of write-back only while there may be one on another bit,
// so a task waiting for write-back to end costs no unlock a look. A waiter
// counts itself before it queues and tests the bit, the waker clears the
// bit before it reads the count: one always sees the other. One processor,
// so the program order of each side is enough on the waker's (the waiters'
// side keeps its barriers).
int page_waiters;
int page_bit_waiters;

static inline void page_waiters_add(int n, int bit = pgf_locked) {
    __atomic_add_fetch(bit == pgf_locked ? &page_waiters : &page_bit_waiters, n, __ATOMIC_SEQ_CST);
}

static int lock_page_wait(page *p, int (*action)(void *), unsigned mode) {
    bit_wait_entry e;
    bit_wait_entry_init(&e, &p->flags, pgf_locked);
    page_waiters_add(1);
    int r = __wait_on_bit_lock(page_waitqueue(p), &e, action, mode);
    page_waiters_add(-1);
    return r;
}

extern "C" __attribute__((noinline)) void __lock_page(page *p) { lock_page_wait(p, page_wait_unplug, TASK_UNINTERRUPTIBLE); }
EXPORT_KSYM(__lock_page);

extern "C" __attribute__((noinline)) int __lock_page_killable(page *p) {
    return lock_page_wait(p, page_wait_unplug_killable, TASK_KILLABLE);
}
EXPORT_KSYM(__lock_page_killable);

extern "C" void lock_page_no_unplug(page *p) {
    if (!trylock_page(p))
        lock_page_wait(p, page_wait_plain, TASK_UNINTERRUPTIBLE);
}

// Called after a full barrier that follows the bit's change.
static __always_inline void page_waiters_wake_inline(page *p, int bit) {
    wait_queue_head_t *q = page_waitqueue(p);
    if (waitqueue_active(q))
        __wake_up_bit(q, &p->flags, bit);
}

void wake_up_page_waiters(page *p, int bit) { page_waiters_wake_inline(p, bit); }

extern "C" void unlock_page(page *p) { unlock_page_inline(p); }
EXPORT_KSYM(unlock_page);

// A write's end: the page unlocked and the reference write_begin took given
// back, both in line, the last reference through put_page.
extern "C" void unlock_page_release(page *p) { unlock_page_release_inline(p); }
EXPORT_KSYM(unlock_page_release);

extern "C" void wait_on_page_bit(page *p, int bit) {
    if (!test_bit(bit, &p->flags))
        return;
    bit_wait_entry e;
    bit_wait_entry_init(&e, &p->flags, bit);
    page_waiters_add(1, bit);
    __wait_on_bit(page_waitqueue(p), &e, page_wait_unplug, TASK_UNINTERRUPTIBLE);
    page_waiters_add(-1, bit);
}
EXPORT_KSYM(wait_on_page_bit);

extern "C" void add_page_wait_queue(page *p, wait_queue_t *waiter) {
    // Its removal is the caller's, unseen here; it may wait on any bit.
    page_waiters_add(1);
    page_waiters_add(1, pgf_writeback);
    add_wait_queue(page_waitqueue(p), waiter);
}
EXPORT_KSYM_GPL(add_page_wait_queue);


// A read that went well marks each page up to date and unlocks it in one
// update of its flags. No barrier: the device's transfer ended before its
// completion came in, and the one processor keeps the rest in program order
// (unlock_page_release_inline).
extern "C" void end_pages_read(const biovec *v, int n, bool ok) {
    if (!ok) {
        for (int i = n - 1; i >= 0; i--) {
            page *p = v[i].bv_page;
            ClearPageUptodate(p);
            SetPageError(p);
            unlock_page_inline(p);
        }
        return;
    }
    for (int i = n - 1; i >= 0; i--) {
        page *p = v[i].bv_page;
        unsigned long old = __atomic_or_andc_bits(1UL << pgf_uptodate, 1UL << pgf_locked, &p->flags);
        BUG_ON(!(old & 1UL << pgf_locked));
        // The wake-up in line: a reader waiting on the lock is woken for
        // every page.
        if (unlikely(__atomic_load_n(&page_waiters, __ATOMIC_RELAXED)))
            page_waiters_wake_inline(p, pgf_locked);
    }
}
EXPORT_KSYM(end_pages_read);

// Lookups without the tree lock, their steps in mm_internal.h.

extern "C" page *find_get_page(address_space *mapping, unsigned long offset) {
    return find_get_page_inline(mapping, offset);
}
EXPORT_KSYM(find_get_page);

extern "C" page *find_lock_page(address_space *mapping, unsigned long offset) {
    return find_lock_page_inline(mapping, offset);
}
EXPORT_KSYM(find_lock_page);

// The speculative reference of a batch whose caller tested the context
// once: a page of no compound is referenced with no look for its head.
static __always_inline bool page_cache_get_speculative_batch(page *p) {
    if (unlikely(READ_ONCE(p->flags) & (1UL << pgf_head | 1UL << pgf_tail)))
        return page_cache_get_speculative(p);
    return atomic_inc_not_zero(&p->_count);
}

// The pages of up to nr_pages slots, taken in place of the slot pointers
// they came from; Batch: the caller has tested the context for the batch.
template <bool Batch>
static unsigned gather_slots(address_space *mapping, page **pages, unsigned nr_found,
                             bool contig, unsigned long start) {
    unsigned ret = 0;
    for (unsigned i = 0; i < nr_found; i++) {
        void **slot = (void **)pages[i];
        page *p;
    repeat:
        p = (page *)radix_tree_deref_slot(slot);
        if (unlikely(!p)) {
            if (contig)
                break;
            continue;
        }
        if (contig && (!p->mapping || p->index != start))
            break;
        if (!(Batch ? page_cache_get_speculative_batch(p) : page_cache_get_speculative(p)))
            goto repeat;
        if (unlikely(p != *slot)) {
            put_page(p);
            goto repeat;
        }
        pages[ret++] = p;
        start++;
    }
    return ret;
}

// Up to nr_pages pages from start on, each with a reference; contig stops
// at the first hole.
static inline unsigned gather_pages_from(address_space *mapping, unsigned long start,
                                         unsigned nr_pages, page **pages, bool contig) {
    rcu_read_lock();
    unsigned nr_found = radix_tree_gang_lookup_slot(&mapping->page_tree, (void ***)pages, start,
                                                    nr_pages);
    unsigned ret = gather_slots<false>(mapping, pages, nr_found, contig, start);
    rcu_read_unlock();
    return ret;
}

extern "C" unsigned pagecache_gather_pages(address_space *mapping, unsigned long start,
                                           unsigned nr_pages, page **pages) {
    return gather_pages_from(mapping, start, nr_pages, pages, false);
}

extern "C" unsigned find_get_pages_contig(address_space *mapping, unsigned long index,
                                          unsigned nr_pages, page **pages) {
    return gather_pages_from(mapping, index, nr_pages, pages, true);
}
EXPORT_KSYM(find_get_pages_contig);

extern "C" unsigned find_get_pages_tag(address_space *mapping, unsigned long *index, int tag,
                                       unsigned nr_pages, page **pages) {
    radix_tree *root = &mapping->page_tree;
    unsigned long start = *index;
    unsigned ret = 0;
    BUG_ON(in_interrupt());
    rcu_read_lock();
    // The pages of start's leaf taken as its tag words give them, in one
    // pass; the leaves after it through the gang look-up.
    radix_tree_node *leaf = nullptr;
    if (likely(nr_pages) && radix_tree_root_tagged(root, (unsigned)tag))
        leaf = radix_tree_lookup_leaf(root, start);
    if (leaf) {
        static_assert(RADIX_TREE_TAG_LONGS * BITS_PER_LONG == RADIX_TREE_MAP_SIZE);
        const unsigned long j = start & RADIX_TREE_MAP_MASK, base = start - j;
        unsigned long bits = READ_ONCE(leaf->tags[tag][j / BITS_PER_LONG]) & ~0UL << (j % BITS_PER_LONG);
        for (unsigned w = (unsigned)(j / BITS_PER_LONG);;) {
            // The word's bits shifted down as its slots are passed, bit 0
            // the slot's: a run of tagged slots, the usual, steps by one.
            void **slot = &leaf->slots[w * BITS_PER_LONG];
            for (; bits; bits >>= 1, slot++) {
                if (unlikely(!(bits & 1))) {
                    const unsigned skip = (unsigned)__builtin_ctzl(bits);
                    bits >>= skip;
                    slot += skip;
                }
                page *p;
            repeat:
                p = (page *)radix_tree_deref_slot(slot);
                if (unlikely(!p))
                    continue;
                if (!page_cache_get_speculative_batch(p))
                    goto repeat;
                if (unlikely(p != *slot)) {
                    put_page(p);
                    goto repeat;
                }
                pages[ret] = p;
                if (++ret == nr_pages)
                    goto out;
            }
            if (++w == RADIX_TREE_TAG_LONGS)
                break;
            bits = READ_ONCE(leaf->tags[tag][w]);
        }
        start = base + RADIX_TREE_MAP_SIZE;
        if (!start)
            goto out; // past the last index
    }
    if (ret < nr_pages) {
        unsigned nr_found = radix_tree_gang_lookup_tag_slot(root, (void ***)(pages + ret), start,
                                                            nr_pages - ret, (unsigned)tag);
        ret += gather_slots<true>(mapping, pages + ret, nr_found, false, 0);
    }
out:
    rcu_read_unlock();
    if (ret)
        *index = pages[ret - 1]->index + 1;
    return ret;
}
EXPORT_KSYM(find_get_pages_tag);

// add_to_page_cache_locked, in line for the insertions that put the page
// on the LRU.
// hole: the empty slot of offset a look-up found before it read frees, the
// count of freed nodes, taken with no walk while that count stands.
// Fresh: a page straight from the allocator that the caller has just
// locked, which nobody else sees before it goes in: the cache's reference
// and the LRU batch's the caller queues it with are taken at once by a
// plain update, and given back the same way when it does not go in.
// swap_backed: whether the page is, when the caller knows (else -1).
__attribute__((always_inline)) static inline int page_cache_insert(page *p, address_space *mapping,
                                                                   unsigned long offset, gfp_t gfp_mask,
                                                                   void **hole = nullptr,
                                                                   unsigned long frees = 0,
                                                                   bool fresh = false, int swap_backed = -1) {
    if (!fresh)
        BUG_ON(!PageLocked(p));
    int error = radix_tree_preload_inline(gfp_mask & ~__GFP_HIGHMEM);
    if (error)
        return error;
    if (fresh) {
        int had = page_count(p);
        BUG_ON(had == 0);
        set_page_count(p, had + 2);
    } else {
        page_cache_get(p);
    }
    p->mapping = mapping;
    p->index = offset;
    {
        irq_spin_guard g(&mapping->tree_lock);
        error = hole ? radix_tree_hole_insert(hole, offset, p, frees) : 1;
        if (unlikely(error > 0))
            error = radix_tree_insert(&mapping->page_tree, offset, p);
        if (likely(!error)) {
            mapping->nrpages++;
            zone_page_state_add_irqs_off(page_zone(p), vm_nr_file_pages, 1);
            if (swap_backed < 0 ? PageSwapBacked(p) : swap_backed)
                zone_page_state_add_irqs_off(page_zone(p), vm_nr_shmem, 1);
            g.unlock();
            return 0;
        }
        p->mapping = nullptr;
    }
    if (fresh)
        set_page_count(p, page_count(p) - 2);
    else
        page_cache_release(p);
    return error;
}

extern "C" int add_to_page_cache_locked(page *p, address_space *mapping, unsigned long offset,
                                        gfp_t gfp_mask) {
    return page_cache_insert(p, mapping, offset, gfp_mask);
}
EXPORT_KSYM(add_to_page_cache_locked);

// add_to_page_cache_lru, in line for write begin's new pages; fresh, a
// page straight from the allocator, queued for the LRU in line.
__attribute__((always_inline)) static inline int page_cache_insert_lru(page *p, address_space *mapping,
                                                                       unsigned long offset, gfp_t gfp_mask,
                                                                       void **hole = nullptr,
                                                                       unsigned long frees = 0,
                                                                       bool fresh = false) {
    const bool swap_backed = bdi_cap_swap_backed(mapping->backing_dev_info);
    if (swap_backed)
        page_flag_set(p, pgf_swapbacked);
    page_flag_set(p, pgf_locked); // a new page: nobody else sees it yet
    // A fresh page has no flag of its own: it is swap-backed as its
    // mapping makes it.
    int ret = page_cache_insert(p, mapping, offset, gfp_mask, hole, frees, fresh, fresh ? swap_backed : -1);
    if (ret == 0) {
        const int lru = (fresh ? swap_backed : PageSwapBacked(p)) ? lru_inactive_anon : lru_inactive_file;
        if (fresh) {
            // Queued for the list with the batch's reference taken already.
            pagevec *pvec = &lru_add_pvecs[lru];
            if (!pagevec_add(pvec, p))
                ____pagevec_lru_add(pvec, lru);
        } else {
            lru_queue_page(p, lru);
        }
    } else {
        page_flag_clear(p, pgf_locked);
        page_flag_clear(p, pgf_swapbacked);
    }
    return ret;
}

extern "C" int add_to_page_cache_lru(page *p, address_space *mapping, unsigned long offset,
                                     gfp_t gfp_mask) {
    return page_cache_insert_lru(p, mapping, offset, gfp_mask);
}
EXPORT_KSYM_GPL(add_to_page_cache_lru);

// New pages of a file mapping, each with its index set and the caller's
// reference, which passes to the page cache: inserted one by one in a
// swap-backed mapping; in any other, inserted locked under one hold of the
// tree lock, each after the first of a leaf node straight into that node,
// and put on the inactive file list in one pass: the nodes an insertion may
// need are set aside before each, the lock let go only to refill them. A
// page that does not go in is released and its slot made null. The number
// that went in.
extern "C" unsigned add_to_page_cache_lru_batch(page **pages, unsigned n, address_space *mapping,
                                                gfp_t gfp_mask) {
    unsigned done = 0;
    if (bdi_cap_swap_backed(mapping->backing_dev_info)) {
        for (unsigned i = 0; i < n; i++) {
            if (add_to_page_cache_lru(pages[i], mapping, pages[i]->index, gfp_mask)) {
                page_cache_release(pages[i]);
                pages[i] = nullptr;
            } else {
                done++;
                page_cache_release(pages[i]);
            }
        }
        return done;
    }
    const gfp_t preload_gfp = gfp_mask & ~__GFP_HIGHMEM;
    if (!radix_tree_preload(preload_gfp)) {
        irq_spin_guard g(&mapping->tree_lock);
        zone *z = nullptr;
        int zn = -1;
        long run = 0;
        // The leaf of the last insertion, covering the indexes from leaf_base.
        radix_tree_node *leaf = nullptr;
        unsigned long leaf_base = 0;
        for (unsigned i = 0; i < n; i++) {
            page *p = pages[i];
            unsigned long index = p->index;
            bool in_leaf = leaf && (index & ~RADIX_TREE_MAP_MASK) == leaf_base;
            // The reserve is looked at only for a walk from the root.
            if (unlikely(!in_leaf)) {
                if (radix_tree_preloads.nr < RADIX_TREE_MAX_PATH) {
                    g.unlock();
                    int error = radix_tree_preload(preload_gfp);
                    g.relock();
                    if (error)
                        break;
                }
            }
            // A new page: nobody else sees it before it goes in.
            page_flag_set(p, pgf_locked);
            p->mapping = mapping;
            int error;
            if (in_leaf) {
                error = radix_tree_leaf_insert(leaf, index, p);
            } else {
                error = radix_tree_insert_leaf(&mapping->page_tree, index, p, &leaf);
                leaf_base = index & ~RADIX_TREE_MAP_MASK;
            }
            if (unlikely(error)) {
                p->mapping = nullptr;
                page_flag_clear(p, pgf_locked);
                continue;
            }
            // The zone told by its number in the flags, the record made once.
            if (page_zonenum(p) != zn) {
                if (run)
                    zone_page_state_add_irqs_off(z, vm_nr_file_pages, run);
                zn = page_zonenum(p);
                z = page_zone(p);
                run = 0;
            }
            run++;
            done++;
        }
        mapping->nrpages += done;
        if (run)
            zone_page_state_add_irqs_off(z, vm_nr_file_pages, run);
    }
    if (done != n) {
        for (unsigned i = 0; i < n; i++) {
            page *p = pages[i];
            if (p->mapping != mapping) {
                page_cache_release(p);
                pages[i] = nullptr;
            }
        }
    }
    lru_add_new_pages(pages, n, lru_inactive_file);
    return done;
}

// Under the tree lock, whose hold has interrupts off: the counts change by
// plain updates.
extern "C" void pagecache_remove_locked(page *p) {
    address_space *mapping = p->mapping;
    zone *z = page_zone(p);
    radix_tree_delete(&mapping->page_tree, p->index);
    p->mapping = nullptr;
    mapping->nrpages--;
    zone_page_state_add_irqs_off(z, vm_nr_file_pages, -1);
    if (PageSwapBacked(p))
        zone_page_state_add_irqs_off(z, vm_nr_shmem, -1);
    BUG_ON(page_mapped(p));
    // A dirty page leaves with its dirty accounting.
    if (PageDirty(p) && bdi_cap_account_dirty(mapping->backing_dev_info)) {
        zone_page_state_add_irqs_off(z, vm_nr_dirty, -1);
        __dec_bdi_stat(mapping->backing_dev_info, BDI_RECLAIMABLE);
    }
}

extern "C" void pagecache_remove(page *p) {
    address_space *mapping = p->mapping;
    BUG_ON(!PageLocked(p));
    unsigned long flags;
    spin_lock_irqsave(&mapping->tree_lock, flags);
    pagecache_remove_locked(p);
    spin_unlock_irqrestore(&mapping->tree_lock, flags);
}
EXPORT_KSYM(pagecache_remove);

// The allocation flags of a tree insertion: the reclaim behaviour only.
static gfp_t reclaim_mask(gfp_t gfp) { return gfp & ~(gfp_t)(gfp_zone_mask); }

extern "C" page *find_or_create_page(address_space *mapping, unsigned long index,
                                     gfp_t gfp_mask) {
    for (;;) {
        page *p = find_lock_page(mapping, index);
        if (p)
            return p;
        p = alloc_page(gfp_mask);
        if (!p)
            return nullptr;
        int err = add_to_page_cache_lru(p, mapping, index, reclaim_mask(gfp_mask));
        if (likely(!err))
            return p;
        page_cache_release(p);
        if (err != -EEXIST)
            return nullptr;
    }
}
EXPORT_KSYM(find_or_create_page);

// A page not in the cache yet: allocated and added; null, or -EEXIST when
// another task added one meanwhile.
__attribute__((always_inline)) static inline page *grab_cache_page_new(address_space *mapping,
                                                                       unsigned long index, unsigned flags,
                                                                       int *status, void **hole = nullptr,
                                                                       unsigned long frees = 0) {
    gfp_t notmask = (flags & AOP_FLAG_NOFS) ? __GFP_FS : 0;
    page *p = alloc_page(mapping_gfp_mask(mapping) & ~notmask);
    if (!p) {
        *status = -ENOMEM;
        return nullptr;
    }
    *status = page_cache_insert_lru(p, mapping, index, GFP_KERNEL & ~notmask, hole, frees, true);
    if (likely(!*status))
        return p;
    page_cache_release(p);
    return nullptr;
}

// A page in flux, or the race lost to another task's insertion: looked up
// and made again until one is had.
static __noinline page *grab_cache_page_again(address_space *mapping, unsigned long index,
                                              unsigned flags) {
    for (;;) {
        page *p = find_lock_page(mapping, index);
        if (p)
            return p;
        int status;
        p = grab_cache_page_new(mapping, index, flags, &status);
        if (p || status != -EEXIST)
            return p;
    }
}

// The first try straight through: the page looked up without the tree
// lock, or on a miss a new one put in the empty slot of the look-up's leaf
// while no node has been freed since the count read before the walk. A
// page in flux and a lost race, rare, take the retry out of line.
__attribute__((always_inline)) static inline page *grab_write_begin_body(address_space *mapping,
                                                                        unsigned long index, unsigned flags) {
    void **hole = nullptr;
    rcu_read_lock();
    unsigned long frees = radix_tree_frees_now();
    void **pagep = radix_tree_lookup_slot_or_hole(&mapping->page_tree, index);
    page *p;
    if (likely(pagep)) {
        p = (page *)radix_tree_deref_slot(pagep);
        if (!p) {
            hole = pagep;
            goto make;
        }
        if (likely(!((unsigned long)p & RADIX_TREE_INDIRECT_PTR)) && likely(page_cache_get_speculative(p))) {
            if (likely(p == *pagep)) {
                rcu_read_unlock();
                lock_page(p);
                if (likely(p->mapping == mapping)) {
                    BUG_ON(p->index != index);
                    return p;
                }
                unlock_page(p);
            }
            page_cache_release(p);
        }
        rcu_read_unlock();
        return grab_cache_page_again(mapping, index, flags);
    }
make:
    rcu_read_unlock();
    int status;
    p = grab_cache_page_new(mapping, index, flags, &status, hole, frees);
    if (likely(p) || status != -EEXIST)
        return p;
    return grab_cache_page_again(mapping, index, flags);
}

extern "C" page *grab_cache_page_write_begin(address_space *mapping, unsigned long index,
                                             unsigned flags) {
    return grab_write_begin_body(mapping, index, flags);
}
EXPORT_KSYM(grab_cache_page_write_begin);

// Out of line: whole-page writes never zero.
static __noinline void write_begin_zero_around(page *p, unsigned from, unsigned to) {
    zero_user_segments(p, 0, from, to, PAGE_SIZE);
}

// simple_write_begin's page, in the same frame: *pagep set, and a page not
// up to date and written in part zeroed around [from, to).
extern "C" int grab_cache_page_write_begin_simple(address_space *mapping, unsigned long index, unsigned flags,
                                                  page **pagep, unsigned from, unsigned to) {
    page *p = grab_write_begin_body(mapping, index, flags);
    if (!p)
        return -ENOMEM;
    *pagep = p;
    if (unlikely(!PageUptodate(p)) && to - from != PAGE_SIZE)
        write_begin_zero_around(p, from, to);
    return 0;
}

extern "C" page *grab_cache_page_nowait(address_space *mapping, unsigned long index) {
    page *p = find_get_page(mapping, index);
    if (p) {
        if (trylock_page(p))
            return p;
        page_cache_release(p);
        return nullptr;
    }
    p = alloc_page(mapping_gfp_mask(mapping) & ~__GFP_FS);
    if (p && add_to_page_cache_lru(p, mapping, index, GFP_NOFS)) {
        page_cache_release(p);
        p = nullptr;
    }
    return p;
}
EXPORT_KSYM(grab_cache_page_nowait);

static page *pagecache_read_fill(address_space *mapping, unsigned long index,
                                 int (*filler)(void *, page *), void *data, gfp_t gfp) {
    for (;;) {
        page *p = find_get_page(mapping, index);
        if (p)
            return p;
        p = alloc_page(gfp | __GFP_COLD);
        if (!p)
            return (page *)ERR_PTR(-ENOMEM);
        int err = add_to_page_cache_lru(p, mapping, index, GFP_KERNEL);
        if (unlikely(err)) {
            page_cache_release(p);
            if (err == -EEXIST)
                continue;
            return (page *)ERR_PTR(err);
        }
        err = filler(data, p);
        if (err < 0) {
            page_cache_release(p);
            return (page *)ERR_PTR(err);
        }
        return p;
    }
}

static page *read_cache_page_async_gfp(address_space *mapping, unsigned long index,
                                       int (*filler)(void *, page *), void *data, gfp_t gfp) {
    page *p;
    for (;;) {
        p = pagecache_read_fill(mapping, index, filler, data, gfp);
        if (IS_ERR(p) || PageUptodate(p))
            break;
        lock_page(p);
        if (!p->mapping) {
            unlock_page(p);
            page_cache_release(p);
            continue;
        }
        if (PageUptodate(p)) {
            unlock_page(p);
            break;
        }
        int err = filler(data, p);
        if (err < 0) {
            page_cache_release(p);
            return (page *)ERR_PTR(err);
        }
        break;
    }
    if (!IS_ERR(p))
        mark_page_accessed(p);
    return p;
}

extern "C" page *read_cache_page_async(address_space *mapping, unsigned long index,
                                       int (*filler)(void *, page *), void *data) {
    return read_cache_page_async_gfp(mapping, index, filler, data, mapping_gfp_mask(mapping));
}
EXPORT_KSYM(read_cache_page_async);

static page *wait_on_page_read(page *p) {
    if (!IS_ERR(p)) {
        wait_on_page_locked(p);
        if (!PageUptodate(p)) {
            page_cache_release(p);
            p = (page *)ERR_PTR(-EIO);
        }
    }
    return p;
}

extern "C" page *read_cache_page(address_space *mapping, unsigned long index,
                                 int (*filler)(void *, page *), void *data) {
    return wait_on_page_read(read_cache_page_async(mapping, index, filler, data));
}
EXPORT_KSYM(read_cache_page);

extern "C" page *read_cache_page_gfp(address_space *mapping, unsigned long index, gfp_t gfp) {
    auto filler = (int (*)(void *, page *))mapping->a_ops->readpage;
    return wait_on_page_read(read_cache_page_async_gfp(mapping, index, filler, nullptr, gfp));
}
EXPORT_KSYM(read_cache_page_gfp);

extern "C" int pagecache_write_begin(file *f, address_space *mapping, loff_t pos, unsigned len,
                                     unsigned flags, page **pagep, void **fsdata) {
    return mapping->a_ops->write_begin(f, mapping, pos, len, flags, pagep, fsdata);
}
EXPORT_KSYM(pagecache_write_begin);

extern "C" int pagecache_write_end(file *f, address_space *mapping, loff_t pos, unsigned len,
                                   unsigned copied, page *p, void *fsdata) {
    mark_page_accessed(p);
    return mapping->a_ops->write_end(f, mapping, pos, len, copied, p, fsdata);
}
EXPORT_KSYM(pagecache_write_end);

extern "C" int try_to_release_page(page *p, gfp_t gfp_mask) {
    address_space *mapping = p->mapping;
    BUG_ON(!PageLocked(p));
    if (PageWriteback(p))
        return 0;
    if (mapping && mapping->a_ops->releasepage)
        return mapping->a_ops->releasepage(p, gfp_mask);
    return try_to_free_buffers(p);
}
EXPORT_KSYM(try_to_release_page);

// Starting and waiting for write-back.

extern "C" int mapping_start_writeback_range(address_space *mapping, loff_t start, loff_t end,
                                             int sync_mode) {
    writeback_request wbc = {};
    wbc.sync_mode = sync_mode;
    wbc.nr_to_write = LONG_MAX;
    wbc.range_start = start;
    wbc.range_end = end;
    if (!bdi_cap_writeback_dirty(mapping->backing_dev_info))
        return 0;
    return mapping_writepages_call(mapping, &wbc);
}

extern "C" int filemap_fdatawrite(address_space *mapping) {
    return mapping_start_writeback_range(mapping, 0, LLONG_MAX, WB_SYNC_ALL);
}
EXPORT_KSYM(filemap_fdatawrite);

extern "C" int filemap_fdatawrite_range(address_space *mapping, loff_t start, loff_t end) {
    return mapping_start_writeback_range(mapping, start, end, WB_SYNC_ALL);
}
EXPORT_KSYM(filemap_fdatawrite_range);

extern "C" int filemap_flush(address_space *mapping) {
    return mapping_start_writeback_range(mapping, 0, LLONG_MAX, WB_SYNC_NONE);
}
EXPORT_KSYM(filemap_flush);

extern "C" int mapping_wait_writeback_range(address_space *mapping, unsigned long start,
                                            unsigned long end) {
    if (end < start)
        return 0;
    pagevec pvec;
    pagevec_init(&pvec, 0);
    unsigned long index = start;
    int ret = 0;
    unsigned nr_pages;
    while (index <= end &&
           (nr_pages = pagevec_lookup_tag(&pvec, mapping, &index, PAGECACHE_TAG_WRITEBACK,
                                          (unsigned)min(end - index, (unsigned long)PAGEVEC_SIZE - 1) +
                                              1)) != 0) {
        for (unsigned i = 0; i < nr_pages; i++) {
            page *p = pvec.pages[i];
            if (p->index > end)
                continue;
            wait_on_page_writeback(p);
            if (PageError(p))
                ret = -EIO;
        }
        pagevec_release(&pvec);
        cond_resched();
        if (index == 0)
            break; // wrapped past the last index
    }
    // Errors the writers recorded, reported once.
    if (test_and_clear_bit(AS_ENOSPC, &mapping->flags))
        ret = -ENOSPC;
    if (test_and_clear_bit(AS_EIO, &mapping->flags))
        ret = -EIO;
    return ret;
}

extern "C" int filemap_fdatawait_range(address_space *mapping, loff_t start, loff_t end) {
    return mapping_wait_writeback_range(mapping, (unsigned long)(start >> PAGE_SHIFT),
                                        (unsigned long)(end >> PAGE_SHIFT));
}
EXPORT_KSYM(filemap_fdatawait_range);

extern "C" int filemap_fdatawait(address_space *mapping) {
    loff_t i_size = i_size_read(mapping->host);
    if (i_size == 0)
        return 0;
    return mapping_wait_writeback_range(mapping, 0, (unsigned long)((i_size - 1) >> PAGE_SHIFT));
}
EXPORT_KSYM(filemap_fdatawait);

extern "C" int filemap_write_and_wait(address_space *mapping) {
    int err = 0;
    if (mapping->nrpages) {
        err = filemap_fdatawrite(mapping);
        if (err != -EIO) {
            int err2 = filemap_fdatawait(mapping);
            if (!err)
                err = err2;
        }
    }
    return err;
}
EXPORT_KSYM(filemap_write_and_wait);

extern "C" int filemap_write_and_wait_range(address_space *mapping, loff_t lstart, loff_t lend) {
    int err = 0;
    if (mapping->nrpages) {
        err = mapping_start_writeback_range(mapping, lstart, lend, WB_SYNC_ALL);
        if (err != -EIO) {
            int err2 = filemap_fdatawait_range(mapping, lstart, lend);
            if (!err)
                err = err2;
        }
    }
    return err;
}
EXPORT_KSYM(filemap_write_and_wait_range);

// The generic read path.

extern "C" unsigned long page_read_to_user(read_desc *desc, page *p, unsigned long offset,
                                           unsigned long size) {
    return page_read_to_user_inline(desc, p, offset, size);
}

extern "C" void file_accessed(file *f) { file_accessed_inline(f); }

static void shrink_readahead_size_eio(file_ra_state *ra) { ra->ra_pages /= 4; }

// The passes of a read whose lookup found no up-to-date page without a
// read-ahead mark (p, or none): read-ahead, reading the page in, waiting
// for it. An up-to-date page holding a reference, or an error pointer that
// ends the read. The descriptor is the caller's as it stands, copied.
static __attribute__((noinline)) page *read_page_get(file *filp, const loff_t *ppos,
                                                     read_desc desc_now, unsigned long index,
                                                     unsigned long offset, page *p) {
    read_desc *desc = &desc_now;
    address_space *mapping = filp->f_mapping;
    inode *ino = mapping->host;
    file_ra_state *ra = &filp->f_ra;
    // The caller stores the position only when the read ends, and the
    // descriptor's written and wanted bytes add up to the segment.
    unsigned long last_index =
        (unsigned long)((*ppos + (loff_t)(desc->written + desc->count) + PAGE_SIZE - 1) >> PAGE_SHIFT);
    int error;
    goto found;

    for (;;) {
        cond_resched();
    find_page:
        p = find_get_page(mapping, index);
    found:
        if (!p) {
            page_cache_sync_readahead(mapping, ra, filp, index, last_index - index);
            p = find_get_page(mapping, index);
            if (unlikely(!p))
                goto no_cached_page;
        }
        if (PageReadahead(p))
            page_cache_async_readahead(mapping, ra, filp, p, index, last_index - index);
        if (PageUptodate(p))
            goto page_ok;
        if (ino->i_blkbits == PAGE_SHIFT || !mapping->a_ops->is_partially_uptodate)
            goto page_not_up_to_date;
        if (!trylock_page(p))
            goto page_not_up_to_date;
        if (!mapping->a_ops->is_partially_uptodate(p, desc, offset))
            goto page_not_up_to_date_locked;
        unlock_page(p);
        goto page_ok;
    page_not_up_to_date:
        error = lock_page_killable(p);
        if (unlikely(error))
            goto readpage_error;
    page_not_up_to_date_locked:
        if (!p->mapping) {
            unlock_page(p);
            page_cache_release(p);
            continue;
        }
        if (PageUptodate(p)) {
            unlock_page(p);
            goto page_ok;
        }
    readpage:
        ClearPageError(p);
        error = mapping->a_ops->readpage(filp, p);
        if (unlikely(error)) {
            if (error == AOP_TRUNCATED_PAGE) {
                page_cache_release(p);
                goto find_page;
            }
            goto readpage_error;
        }
        if (!PageUptodate(p)) {
            error = lock_page_killable(p);
            if (unlikely(error))
                goto readpage_error;
            if (!PageUptodate(p)) {
                if (!p->mapping) {
                    unlock_page(p);
                    page_cache_release(p);
                    goto find_page;
                }
                unlock_page(p);
                shrink_readahead_size_eio(ra);
                error = -EIO;
                goto readpage_error;
            }
            unlock_page(p);
        }
        goto page_ok;
    readpage_error:
        page_cache_release(p);
        return (page *)ERR_PTR(error);
    no_cached_page:
        p = page_cache_alloc_cold(mapping);
        if (!p)
            return (page *)ERR_PTR(-ENOMEM);
        error = add_to_page_cache_lru(p, mapping, index, GFP_KERNEL);
        if (error) {
            page_cache_release(p);
            if (error == -EEXIST)
                goto find_page;
            return (page *)ERR_PTR(error);
        }
        goto readpage;
    }
page_ok:
    return p;
}

// Up to date without a read-ahead mark: what the read loop copies from
// without a pass through read_page_get.
static inline bool page_ready_to_read(const page *p) {
    return (READ_ONCE(p->flags) & (1UL << pgf_uptodate | 1UL << pgf_reclaim)) == 1UL << pgf_uptodate;
}

#define READ_BATCH 16

// Up to nr pages from index on that the cache holds in one leaf without a
// gap, each ready to read, with a reference: one walk for them all. Their
// count; the first that is not ready, and those after it, are left.
static inline unsigned read_batch_gather(address_space *mapping, unsigned long index, unsigned nr,
                                         page **pages) {
    unsigned n = 0, room;
    rcu_read_lock();
    void **slot = radix_tree_leaf_slots(&mapping->page_tree, index, &room);
    if (slot) {
        if (nr > room)
            nr = room;
        // page_cache_get_speculative for each page, its interrupt test made
        // once for the batch.
        BUG_ON(in_interrupt());
        for (; n < nr; n++) {
            // Ready to read is tested once the reference holds the page: one
            // not ready costs a reference taken and let go, and ends the run.
            // A tail, which a page-cache page never is, fails the same test
            // and is asserted against there.
            page *p = (page *)radix_tree_deref_slot(slot + n);
            if (!p || ((unsigned long)p & RADIX_TREE_INDIRECT_PTR))
                break;
            if (!atomic_inc_not_zero(&compound_head(p)->_count))
                break;
            constexpr unsigned long tested = 1UL << pgf_uptodate | 1UL << pgf_reclaim | 1UL << pgf_tail;
            if (unlikely(p != slot[n] || (READ_ONCE(p->flags) & tested) != 1UL << pgf_uptodate)) {
                BUG_ON(PageTail(p));
                page_cache_release_inline(p);
                break;
            }
            pages[n] = p;
        }
    }
    rcu_read_unlock();
    return n;
}

extern "C" unsigned find_get_ready_pages(address_space *mapping, unsigned long index, unsigned nr,
                                         page **pages) {
    return read_batch_gather(mapping, index, nr, pages);
}
EXPORT_KSYM(find_get_ready_pages);

// Batch: the read spans pages, and those ready to read are found a run at
// a time.
template <bool Batch>
__attribute__((always_inline)) static inline void generic_file_read_pages(file *filp, loff_t *ppos,
                                                                          read_desc *caller_desc) {
    // The descriptor kept in registers through the loop, stored at its end.
    read_desc d = *caller_desc, *desc = &d;
    address_space *mapping = filp->f_mapping;
    inode *ino = mapping->host;
    file_ra_state *ra = &filp->f_ra;
    loff_t pos = *ppos;
    unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
    unsigned long offset = (unsigned long)pos & ~PAGE_MASK;
    loff_t prev_pos = ra->prev_pos;
    unsigned long prev_index = (unsigned long)(prev_pos >> PAGE_SHIFT);
    unsigned long prev_offset = (unsigned long)prev_pos & ~PAGE_MASK;
    if (unlikely(!read_desc_cut(desc, pagecache_read_count(mapping, pos, desc->count)))) {
        *caller_desc = d;
        return;
    }

    // The pages ready to read ahead of the one copied, found in one walk;
    // those not copied when the read ends are let go after it.
    page *ready[Batch ? READ_BATCH : 1];
    page **next_ready = ready, **ready_end = ready;
    for (;;) {
        cond_resched();
        page *p;
        if (Batch && next_ready != ready_end) {
            p = *next_ready++;
        } else {
            if constexpr (Batch) {
                unsigned long want = ((offset + desc->count - 1) >> PAGE_SHIFT) + 1;
                ready_end = ready + read_batch_gather(mapping, index,
                                                      (unsigned)min(want, (unsigned long)READ_BATCH), ready);
                next_ready = ready;
            }
            if (Batch && ready_end != ready) {
                p = *next_ready++;
            } else {
                p = find_get_page_inline(mapping, index);
                // Straight to the copy only when up to date without a mark.
                if (unlikely(!p || !page_ready_to_read(p))) {
                    p = read_page_get(filp, ppos, d, index, offset, p);
                    if (IS_ERR(p)) {
                        d.error = (int)PTR_ERR(p);
                        break;
                    }
                }
            }
        }
        loff_t isize = i_size_read(ino);
        unsigned long end_index = (unsigned long)((isize - 1) >> PAGE_SHIFT);
        if (unlikely(!isize || index > end_index)) {
            page_cache_release(p);
            break;
        }
        unsigned long nr = PAGE_SIZE;
        if (index == end_index) {
            nr = ((unsigned long)(isize - 1) & ~PAGE_MASK) + 1;
            if (nr <= offset) {
                page_cache_release(p);
                break;
            }
        }
        nr -= offset;
        if (mapping_writably_mapped(mapping))
            flush_dcache_page(p);
        // Re-reading the same place does not age the page again.
        if (prev_index != index || offset != prev_offset)
            mark_page_accessed_inline(p);
        prev_index = index;
        unsigned long ret = page_read_to_user_inline(desc, p, offset, nr);
        offset += ret;
        index += offset >> PAGE_SHIFT;
        offset &= ~PAGE_MASK;
        prev_offset = offset;
        page_cache_release_inline(p);
        if (ret != nr || !desc->count)
            break;
    }
    if constexpr (Batch)
        while (next_ready != ready_end)
            page_cache_release_inline(*next_ready++);
    ra->prev_pos = ((loff_t)prev_index << PAGE_SHIFT) | (loff_t)prev_offset;
    *ppos = ((loff_t)index << PAGE_SHIFT) + (loff_t)offset;
    *caller_desc = d;
    file_accessed_inline(filp);
}

static __attribute__((noinline)) void generic_file_read_batch(file *filp, loff_t *ppos, read_desc *desc) {
    generic_file_read_pages<true>(filp, ppos, desc);
}

// A read within one page keeps its loop in line.
__attribute__((always_inline)) static inline void do_generic_file_read(file *filp, loff_t *ppos,
                                                                       read_desc *desc) {
    if (((unsigned long)*ppos & ~PAGE_MASK) + desc->count > PAGE_SIZE)
        generic_file_read_batch(filp, ppos, desc);
    else
        generic_file_read_pages<false>(filp, ppos, desc);
}

extern "C" int generic_segment_checks(const iovec *iov, unsigned long *nr_segs, size_t *count,
                                      int access_flags) {
    return segment_checks_inline(iov, nr_segs, count);
}
EXPORT_KSYM(generic_segment_checks);

static void generic_read_segment(file *filp, loff_t *ppos, read_desc *desc) {
    do_generic_file_read(filp, ppos, desc);
}

// Direct reads below the file size: the result, or 0 to read buffered.
static __attribute__((noinline)) ssize_t file_read_direct(kiocb *iocb, const iovec *iov,
                                                         unsigned long nr_segs, loff_t pos,
                                                         size_t count) {
    file *filp = iocb->ki_filp;
    address_space *mapping = filp->f_mapping;
    if (!count || pos >= i_size_read(mapping->host))
        return 0;
    ssize_t retval = filemap_write_and_wait_range(mapping, pos,
                                                  pos + (loff_t)iov_length(iov, nr_segs) - 1);
    if (!retval)
        retval = mapping->a_ops->direct_IO ? mapping->a_ops->direct_IO(0, iocb, iov, pos, nr_segs)
                                           : -EINVAL;
    if (retval > 0)
        iocb->ki_pos = pos + retval;
    if (retval)
        file_accessed(filp);
    return retval;
}

extern "C" ssize_t generic_file_aio_read(kiocb *iocb, const iovec *iov, unsigned long nr_segs,
                                         loff_t pos) {
    file *filp = iocb->ki_filp;
    size_t count = 0;
    ssize_t retval = segment_checks_inline(iov, &nr_segs, &count);
    if (retval)
        return retval;
    if (unlikely(filp->f_flags & O_DIRECT)) {
        retval = file_read_direct(iocb, iov, nr_segs, pos, count);
        if (retval)
            return retval;
    }
    // One segment, as read(2) and pread64(2) pass: its loop inline.
    if (nr_segs == 1) {
        read_desc desc = { 0, iov->iov_len, (char *)iov->iov_base, 0 };
        if (desc.count == 0)
            return 0;
        do_generic_file_read(filp, &iocb->ki_pos, &desc);
        return desc.written ? (ssize_t)desc.written : desc.error;
    }
    return file_read_segments(filp, &iocb->ki_pos, iov, nr_segs, generic_read_segment);
}
EXPORT_KSYM(generic_file_aio_read);

extern "C" ssize_t file_read_segments(file *f, loff_t *ppos, const iovec *iov,
                                      unsigned long nr_segs,
                                      void (*reader)(file *f, loff_t *ppos, read_desc *desc)) {
    ssize_t retval = 0;
    for (unsigned long seg = 0; seg < nr_segs; seg++) {
        read_desc desc = { 0, iov[seg].iov_len, (char *)iov[seg].iov_base, 0 };
        if (desc.count == 0)
            continue;
        reader(f, ppos, &desc);
        retval += (ssize_t)desc.written;
        if (desc.error) {
            retval = retval ? retval : desc.error;
            break;
        }
        if (desc.count > 0)
            break;
    }
    return retval;
}

// The generic write path.

__attribute__((always_inline)) static inline int write_checks_inline(file *f, loff_t *pos,
                                                                     size_t *count, int isblk) {
    inode *ino = f->f_mapping->host;
    unsigned long limit = task_rlimit(current, RLIMIT_FSIZE);
    if (unlikely(*pos < 0))
        return -EINVAL;
    if (!isblk) {
        if (f->f_flags & O_APPEND)
            *pos = i_size_read(ino);
        if (limit != RLIM_INFINITY) {
            if ((u64)*pos >= limit) {
                send_sig(SIGXFSZ, current, 0);
                return -EFBIG;
            }
            if (*count > limit - (unsigned long)*pos)
                *count = limit - (unsigned long)*pos;
        }
    }
    if (unlikely(!(f->f_flags & O_LARGEFILE) && *pos + (loff_t)*count > MAX_NON_LFS)) {
        if (*pos >= MAX_NON_LFS)
            return -EFBIG;
        if (*count > (size_t)(MAX_NON_LFS - *pos))
            *count = (size_t)(MAX_NON_LFS - *pos);
    }
    if (isblk && unlikely(bdev_read_only(I_BDEV(ino))))
        return -EPERM;
    loff_t max = isblk ? i_size_read(ino) : ino->i_sb->s_maxbytes;
    // Within the limit: a write ending at it or before needs neither test
    // below (it starts at the limit only when it is empty).
    if (likely(*pos + (loff_t)*count <= max))
        return 0;
    if (unlikely(*pos >= max)) {
        if (*count || *pos > max)
            return isblk ? -ENOSPC : -EFBIG;
        return 0;
    }
    if (unlikely(*pos + (loff_t)*count > max))
        *count = (size_t)(max - *pos);
    return 0;
}

extern "C" int generic_write_checks(file *f, loff_t *pos, size_t *count, int isblk) {
    return write_checks_inline(f, pos, count, isblk);
}
EXPORT_KSYM(generic_write_checks);

extern "C" int should_remove_suid(dentry *d) {
    umode_t mode = d->d_inode->i_mode;
    int kill = 0;
    if (unlikely(mode & S_ISUID))
        kill = ATTR_KILL_SUID;
    if (unlikely((mode & S_ISGID) && (mode & S_IXGRP)))
        kill |= ATTR_KILL_SGID;
    if (unlikely(kill && !capable(CAP_FSETID) && S_ISREG(mode)))
        return kill;
    return 0;
}
EXPORT_KSYM(should_remove_suid);

extern "C" int file_remove_suid(file *f) {
    dentry *d = f->f_path.dentry;
    int killsuid = should_remove_suid(d);
    if (!killsuid)
        return 0;
    attr_change newattrs;
    newattrs.ia_valid = ATTR_FORCE | (u32)killsuid;
    return notify_change(d, &newattrs);
}
EXPORT_KSYM(file_remove_suid);

// Vector walkers.

extern "C" size_t iov_iter_single_seg_count(const iov_iter *i) {
    if (i->nr_segs == 1)
        return i->count;
    return min(i->count, i->iov->iov_len - i->iov_offset);
}
EXPORT_KSYM(iov_iter_single_seg_count);

extern "C" int iov_iter_fault_in_readable(iov_iter *i, size_t bytes) {
    return fault_in_user_range((const char *)i->iov->iov_base + i->iov_offset,
                               min(bytes, i->iov->iov_len - i->iov_offset));
}
EXPORT_KSYM(iov_iter_fault_in_readable);

extern "C" void iov_iter_advance(iov_iter *i, size_t bytes) {
    BUG_ON(i->count < bytes);
    if (likely(i->nr_segs == 1)) {
        i->iov_offset += bytes;
        i->count -= bytes;
        return;
    }
    const iovec *iov = i->iov;
    size_t base = i->iov_offset;
    // Skips zero-length segments, also when bytes is 0.
    while (bytes || (unlikely(i->count) && !iov->iov_len)) {
        BUG_ON(!i->count || i->count < bytes);
        size_t copy = min(bytes, iov->iov_len - base);
        i->count -= copy;
        bytes -= copy;
        base += copy;
        if (iov->iov_len == base) {
            iov++;
            base = 0;
        }
    }
    i->iov = iov;
    i->iov_offset = base;
}
EXPORT_KSYM(iov_iter_advance);

// Copies segment by segment, stopping at the first short copy.
extern "C" size_t iovec_copy_from_user_atomic(char *vaddr, const iovec *iov, size_t base, size_t bytes) {
    size_t copied = 0;
    while (bytes) {
        char *buf = (char *)iov->iov_base + base;
        size_t copy = min(bytes, iov->iov_len - base);
        base = 0;
        size_t left = __copy_tofrom_user(vaddr, buf, copy);
        copied += copy;
        bytes -= copy;
        vaddr += copy;
        iov++;
        if (unlikely(left)) {
            copied -= left;
            break;
        }
    }
    return copied;
}
EXPORT_KSYM(iovec_copy_from_user_atomic);

extern "C" size_t iov_iter_copy_from_user_atomic(page *p, iov_iter *i, unsigned long offset,
                                                 size_t bytes) {
    return copy_from_user_atomic_inline(p, i, offset, bytes);
}
EXPORT_KSYM(iov_iter_copy_from_user_atomic);

extern "C" size_t iov_iter_copy_from_user(page *p, iov_iter *i, unsigned long offset,
                                          size_t bytes) {
    char *kaddr = (char *)kmap(p);
    size_t copied;
    if (likely(i->nr_segs == 1)) {
        char *buf = (char *)i->iov->iov_base + i->iov_offset;
        size_t left = __copy_tofrom_user(kaddr + offset, buf, bytes);
        copied = bytes - left;
    } else {
        copied = iovec_copy_from_user_atomic(kaddr + offset, i->iov, i->iov_offset, bytes);
    }
    kunmap(p);
    return copied;
}
EXPORT_KSYM(iov_iter_copy_from_user);

template <bool Single> static ssize_t generic_perform_write(file *f, iov_iter *i, loff_t pos) {
    return perform_write_loop<Single>(
        f, i, pos,
        [](const address_space_ops *a_ops, file *f, address_space *mapping, loff_t pos, unsigned len,
           unsigned copied, page *p, void *fsdata)
            __attribute__((always_inline)) { return a_ops->write_end(f, mapping, pos, len, copied, p, fsdata); });
}

// Inline in the write path; the direct write's fallback takes a copy.
// BlocksEnd: one segment, and the mapping's write end is
// generic_write_end.
template <bool BlocksEnd = false>
__attribute__((always_inline)) static inline ssize_t
generic_file_buffered_write(file *f, const iovec *iov, unsigned long nr_segs, loff_t pos,
                            loff_t *ppos, size_t count, ssize_t written) {
    ssize_t status;
    if constexpr (BlocksEnd) {
        status = generic_perform_write_single_end(f, iov, count, (size_t)written, pos);
    } else {
        iov_iter i;
        iov_iter_init(&i, iov, nr_segs, count, (size_t)written);
        status = nr_segs == 1 ? generic_perform_write<true>(f, &i, pos) : generic_perform_write<false>(f, &i, pos);
    }
    if (likely(status >= 0)) {
        written += status;
        *ppos = pos + status;
    }
    if (unlikely(f->f_flags & O_DIRECT) && written)
        status = filemap_write_and_wait_range(f->f_mapping, pos, pos + written - 1);
    return written ? written : status;
}

static ssize_t generic_file_direct_write(kiocb *iocb, const iovec *iov, unsigned long *nr_segs,
                                         loff_t pos, loff_t *ppos, size_t count, size_t ocount) {
    file *f = iocb->ki_filp;
    address_space *mapping = f->f_mapping;
    inode *ino = mapping->host;
    if (count != ocount)
        *nr_segs = iov_shorten((iovec *)iov, *nr_segs, count);
    size_t write_len = iov_length(iov, *nr_segs);
    loff_t end = (pos + (loff_t)write_len - 1) >> PAGE_SHIFT;
    ssize_t written = filemap_write_and_wait_range(mapping, pos, pos + (loff_t)write_len - 1);
    if (written)
        return written;
    if (mapping->nrpages) {
        written = invalidate_inode_pages2_range(mapping, (unsigned long)(pos >> PAGE_SHIFT),
                                                (unsigned long)end);
        if (written) {
            // Pages that would not go: fall back to buffered writing.
            if (written == -EBUSY)
                return 0;
            return written;
        }
    }
    if (!mapping->a_ops->direct_IO)
        return 0;
    written = mapping->a_ops->direct_IO(1, iocb, iov, pos, *nr_segs);
    if (mapping->nrpages)
        invalidate_inode_pages2_range(mapping, (unsigned long)(pos >> PAGE_SHIFT),
                                      (unsigned long)end);
    if (written > 0) {
        loff_t newend = pos + written;
        if (newend > i_size_read(ino) && !S_ISBLK(ino->i_mode)) {
            i_size_write(ino, newend);
            mark_inode_dirty(ino);
        }
        *ppos = newend;
    }
    return written;
}

static __attribute__((noinline)) void write_wait_unfrozen(super_block *sb) {
    while (sb->s_frozen > 0)
        wait_event(sb->s_wait_unfrozen, sb->s_frozen < 1);
}

// A direct write, the rest of it buffered and written out: the bytes
// written, an error in *err.
static __attribute__((noinline)) ssize_t file_write_direct(kiocb *iocb, const iovec *iov,
                                                           unsigned long nr_segs, loff_t pos,
                                                           loff_t *ppos, size_t count,
                                                           size_t ocount, ssize_t *err) {
    address_space *mapping = iocb->ki_filp->f_mapping;
    ssize_t written = generic_file_direct_write(iocb, iov, &nr_segs, pos, ppos, count, ocount);
    if (written < 0 || (size_t)written == count)
        return written;
    // The rest goes through the page cache.
    pos += written;
    count -= (size_t)written;
    ssize_t written_buffered = generic_file_buffered_write(iocb->ki_filp, iov, nr_segs, pos, ppos,
                                                           count, written);
    if (written_buffered < 0) {
        *err = written_buffered;
        return written;
    }
    loff_t endbyte = pos + written_buffered - written - 1;
    *err = do_sync_mapping_range(mapping, pos, endbyte,
                                 SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                     SYNC_FILE_RANGE_WAIT_AFTER);
    if (*err == 0) {
        written = written_buffered;
        invalidate_mapping_pages(mapping, (unsigned long)(pos >> PAGE_SHIFT),
                                 (unsigned long)(endbyte >> PAGE_SHIFT));
    }
    return written;
}

// The write of checked segments under the inode's lock; without iocb the
// write is buffered whatever the file's flags say.
template <bool BlocksEnd = false>
__attribute__((always_inline)) static inline ssize_t file_write_locked_inline(
    file *f, kiocb *iocb, const iovec *iov, unsigned long nr_segs, size_t ocount, loff_t *ppos) {
    address_space *mapping = f->f_mapping;
    inode *ino = mapping->host;
    ssize_t err;
    size_t count = ocount;
    loff_t pos = *ppos;
    if (unlikely(ino->i_sb->s_frozen > 0))
        write_wait_unfrozen(ino->i_sb);

    current->backing_dev_info = mapping->backing_dev_info;
    ssize_t written = 0;
    err = write_checks_inline(f, &pos, &count, S_ISBLK(ino->i_mode));
    if (err || count == 0)
        goto out;
    err = file_remove_suid(f);
    if (err)
        goto out;
    file_update_time(f);

    if (iocb && unlikely(f->f_flags & O_DIRECT))
        written = file_write_direct(iocb, iov, nr_segs, pos, ppos, count, ocount, &err);
    else
        written = generic_file_buffered_write<BlocksEnd>(f, iov, nr_segs, pos, ppos, count, written);
out:
    current->backing_dev_info = nullptr;
    return written ? written : err;
}

__attribute__((always_inline)) static inline ssize_t file_aio_write_inline(kiocb *iocb,
                                                                          const iovec *iov,
                                                                          unsigned long nr_segs,
                                                                          loff_t *ppos) {
    size_t ocount = 0;
    ssize_t err = generic_segment_checks(iov, &nr_segs, &ocount, 0);
    if (err)
        return err;
    return file_write_locked_inline(iocb->ki_filp, iocb, iov, nr_segs, ocount, ppos);
}

extern "C" ssize_t __generic_file_aio_write(kiocb *iocb, const iovec *iov, unsigned long nr_segs,
                                            loff_t *ppos) {
    return file_aio_write_inline(iocb, iov, nr_segs, ppos);
}
EXPORT_KSYM(__generic_file_aio_write);

// BlocksEnd: the mapping's write end is generic_write_end.
template <bool BlocksEnd>
__attribute__((always_inline)) static inline ssize_t sync_write_body(file *f, const char *buf, size_t count,
                                                                     loff_t *ppos) {
    inode *ino = f->f_mapping->host;
    iovec iov = { (void *)buf, count };
    mutex_lock(&ino->i_mutex);
    ssize_t ret = file_write_locked_inline<BlocksEnd>(f, nullptr, &iov, 1, count, ppos);
    mutex_unlock(&ino->i_mutex);
    if (ret > 0 && unlikely(file_write_is_sync(f))) {
        int err = generic_write_sync(f, *ppos - ret, ret);
        if (err < 0)
            ret = err;
    }
    return ret;
}

// The write of a mapping whose write end is generic_write_end: the page
// loop with that end in line (fs/buffer.cpp).
static __noinline ssize_t sync_write_blocks_end(file *f, const char *buf, size_t count, loff_t *ppos) {
    return sync_write_body<true>(f, buf, count, ppos);
}

// A write of one user buffer through the generic path without its request
// record: the caller has checked the buffer and capped the count, which
// are the segment checks' work. Direct writes take the request path.
extern "C" ssize_t generic_file_sync_write(file *f, const char *buf, size_t count, loff_t *ppos) {
    if (unlikely(f->f_flags & O_DIRECT))
        return do_sync_write(f, buf, count, ppos);
    if (f->f_mapping->a_ops->write_end == generic_write_end)
        return sync_write_blocks_end(f, buf, count, ppos);
    return sync_write_body<false>(f, buf, count, ppos);
}
EXPORT_KSYM(generic_file_sync_write);

extern "C" ssize_t generic_file_aio_write(kiocb *iocb, const iovec *iov, unsigned long nr_segs,
                                          loff_t pos) {
    file *f = iocb->ki_filp;
    inode *ino = f->f_mapping->host;
    BUG_ON(iocb->ki_pos != pos);
    mutex_lock(&ino->i_mutex);
    ssize_t ret = file_aio_write_inline(iocb, iov, nr_segs, &iocb->ki_pos);
    mutex_unlock(&ino->i_mutex);
    if (ret > 0 || ret == -EIOCBQUEUED) {
        // Where the data went: an append moved the position to the end.
        int err = generic_write_sync(f, ret > 0 ? iocb->ki_pos - ret : pos, ret);
        if (err < 0 && ret > 0)
            ret = err;
    }
    return ret;
}
EXPORT_KSYM(generic_file_aio_write);

// File mappings fault through the page cache.

#define MMAP_LOTSAMISS 100

// Reads one page into the cache; 0 or an error.
static int page_cache_read(file *f, unsigned long offset) {
    address_space *mapping = f->f_mapping;
    int ret;
    do {
        page *p = page_cache_alloc_cold(mapping);
        if (!p)
            return -ENOMEM;
        ret = add_to_page_cache_lru(p, mapping, offset, GFP_KERNEL);
        if (ret == 0)
            ret = mapping->a_ops->readpage(f, p);
        else if (ret == -EEXIST)
            ret = 0;
        page_cache_release(p);
    } while (ret == AOP_TRUNCATED_PAGE);
    return ret;
}

// Everything but a hit on an up-to-date page: p is the page found (a
// reference held), null on a miss; locked says the hit is locked and its
// miss count already taken.
__noinline int filemap_fault_slow(vm_area_struct *vma, fault_request *vmf, page *p,
                                  bool locked) {
    file *f = vma->file;
    address_space *mapping = f->f_mapping;
    file_ra_state *ra = &f->f_ra;
    inode *ino = mapping->host;
    int ret = 0;
    int error;
    unsigned long size;

    if (locked)
        goto hit_locked;
    if (!p) {
        if (!(vma->vm_flags & MAPF_RANDREAD)) {
            if ((vma->vm_flags & MAPF_SEQREAD) ||
                vmf->pgoff - 1 == (unsigned long)(ra->prev_pos >> PAGE_SHIFT)) {
                page_cache_sync_readahead(mapping, ra, f, vmf->pgoff, ra->ra_pages);
            } else {
                if (ra->mmap_miss < INT_MAX)
                    ra->mmap_miss++;
                if (ra->mmap_miss <= MMAP_LOTSAMISS) {
                    // Read around the fault.
                    unsigned long ra_pages = readahead_sane_max(ra->ra_pages);
                    if (ra_pages) {
                        unsigned long start = 0;
                        if (vmf->pgoff > ra_pages / 2)
                            start = vmf->pgoff - ra_pages / 2;
                        ra->start = (u32)start;
                        ra->size = (u32)ra_pages;
                        ra->async_size = 0;
                        readahead_submit(ra, mapping, f);
                    }
                }
            }
        }
        count_vm_event(vm_pgmajfault);
        ret = fault_major;
        goto retry_find_locked;
    }
    if (!(vma->vm_flags & MAPF_RANDREAD)) {
        if (ra->mmap_miss > 0)
            ra->mmap_miss--;
        if (PageReadahead(p))
            page_cache_async_readahead(mapping, ra, f, p, vmf->pgoff, ra->ra_pages);
    }
    lock_page(p);
hit_locked:
    if (unlikely(p->mapping != mapping)) {
        unlock_page(p);
        put_page(p);
        goto no_cached_page;
    }
    goto found_locked;

retry_find_locked:
    p = find_lock_page(mapping, vmf->pgoff);
    if (!p)
        goto no_cached_page;
found_locked:
    if (unlikely(!PageUptodate(p)))
        goto page_not_uptodate;
    size = (unsigned long)((i_size_read(ino) + PAGE_SIZE - 1) >> PAGE_SHIFT);
    if (unlikely(vmf->pgoff >= size)) {
        unlock_page(p);
        page_cache_release(p);
        return fault_sigbus;
    }
    ra->prev_pos = (loff_t)p->index << PAGE_SHIFT;
    vmf->page = p;
    return ret | fault_locked;

no_cached_page:
    error = page_cache_read(f, vmf->pgoff);
    if (error >= 0)
        goto retry_find_locked;
    if (error == -ENOMEM)
        return fault_oom;
    return fault_sigbus;

page_not_uptodate:
    ClearPageError(p);
    error = mapping->a_ops->readpage(f, p);
    if (!error) {
        wait_on_page_locked(p);
        if (!PageUptodate(p))
            error = -EIO;
    }
    page_cache_release(p);
    if (!error || error == AOP_TRUNCATED_PAGE)
        goto retry_find_locked;
    shrink_readahead_size_eio(ra);
    return fault_sigbus;
}

// The common fault inline: the page cached, up to date, still in this
// mapping and without a read-ahead mark.
extern "C" int filemap_fault(vm_area_struct *vma, fault_request *vmf) {
    return filemap_fault_inline(vma, vmf);
}
EXPORT_KSYM(filemap_fault);

extern "C" const vm_area_ops generic_file_vm_ops = { .fault = filemap_fault };

extern "C" int generic_file_mmap(file *f, vm_area_struct *vma) {
    if (!f->f_mapping->a_ops->readpage)
        return -ENOEXEC;
    vma->ops = &generic_file_vm_ops;
    vma->vm_flags |= MAPF_CAN_NONLINEAR;
    if (!(f->f_flags & O_NOATIME) && f->f_path.dentry && !atime_current(f->f_path.dentry->d_inode))
        // A keeping call, so that the operation keeps no frame on its usual road.
        keeping_call(touch_atime, f->f_path.mnt, f->f_path.dentry);
    return 0;
}
EXPORT_KSYM(generic_file_mmap);

extern "C" int generic_file_readonly_mmap(file *f, vm_area_struct *vma) {
    if ((vma->vm_flags & MAPF_SHARED) && (vma->vm_flags & MAPF_MAYWRITE))
        return -EINVAL;
    return generic_file_mmap(f, vma);
}
EXPORT_KSYM(generic_file_readonly_mmap);
