// The page allocator: zones and their buddy free lists, the per-CPU page
// lists, page blocks and mobility types, the watermark check, allocation
// and freeing of 2^order page blocks, bad-page reports; and the zone
// figures it runs on (zone list, per-CPU list sizes, watermarks, lowmem
// reserves) with the handlers of the settings they come from.
#include <asm/leaf_branch.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <xumel/bitops.h>
#include <xumel/bootmem.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/gfp.h>
#include <xumel/highmem.h>
#include <xumel/init.h>
#include <xumel/int_sqrt.h>
#include <xumel/irqflags.h>
#include <xumel/jiffies.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/sysctl.h>
#include <xumel/pagevec.h>
#include <xumel/panic.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/softirq.h>
#include <xumel/string.h>
#include <xumel/vmstat.h>
#include <xumel/backing-dev.h>
#include <xumel/oom.h>
#include <xumel/swap.h>
#include <xumel/timer.h>

#include "mm_internal.h"
#include "vmscan_internal.h"
#include "oom_internal.h"

// What requests may ask for during early start-up; start-up widens it.
static constexpr gfp_t gfp_allowed_at_load = 0x3fff2f;
// The order-0 fast path reads these before masking.
static_assert(((gfp_cache_cold | gfp_zeroed) & ~gfp_allowed_at_load) == 0);

extern "C" {
page *mem_map;
EXPORT_KSYM(mem_map);
unsigned long max_mapnr;
unsigned long totalram_pages;
unsigned long totalhigh_pages;
unsigned long reserve_pages_total;
unsigned long pagecache_pages_total;
int movable_zone;
int mobility_grouping_off;
int oom_killer_off;
int min_free_kbytes = 1024;
int lowmem_reserve_ratio[MAX_NR_ZONES - 1] = { 256, 32, 32 };
int percpu_pagelist_fraction;
gfp_t gfp_allowed_bits = gfp_allowed_at_load;

unsigned long vm_event_counts[NR_VM_EVENT_ITEMS];

const char *const zone_names[MAX_NR_ZONES] = { "DMA", "Normal", "HighMem", "Movable" };
const char *const migratetype_names[MIGRATE_TYPES] = { "Unmovable", "Reclaimable", "Movable",
                                                       "Reserve", "Isolate" };
}

// Pages that must be clear when a page is freed.
static constexpr unsigned long page_flags_check_at_free =
    (1UL << pgf_locked) | (1UL << pgf_lru) | (1UL << pgf_active) | (1UL << pgf_slab) |
    (1UL << pgf_reserved) | (1UL << pgf_private) | (1UL << pgf_private2) |
    (1UL << pgf_writeback) | (1UL << pgf_swapcache) | (1UL << pgf_buddy) |
    (1UL << pgf_unevictable) | (1UL << pgf_mlocked);
static_assert(page_flags_check_at_free == 0x693ce1);

// Movable 2, reclaimable 1: both is a broken invariant, tested on the type.
static int gfp_mobility(gfp_t gfp) {
    int type = ((gfp & gfp_mobile) ? 2 : 0) | ((gfp & gfp_reclaimable) ? 1 : 0);
    BUG_ON(type == 3);
    if (unlikely(mobility_grouping_off))
        return mobility_unmovable;
    return type;
}

// Page blocks.

static unsigned long pageblock_bit(const zone *z, unsigned long pfn) {
    return ((pfn - z->zone_start_pfn) >> pageblock_order) * NR_PAGEBLOCK_BITS;
}

// The block's three bits in one shift, or two when they straddle a word;
// the block's index from the page's place in the zone's map.
static inline int pageblock_type(const zone *z, const page *p) {
    // The block's index by one shift of the page's byte offset in the map.
    unsigned long block =
        ((unsigned long)p - (unsigned long)z->zone_mem_map) / (sizeof(page) * pageblock_nr_pages);
    unsigned long bit = block * NR_PAGEBLOCK_BITS;
    const unsigned long *w = &z->pageblock_flags[bit / BITS_PER_LONG];
    unsigned shift = bit % BITS_PER_LONG;
    unsigned long v = w[0] >> shift;
    if (unlikely(shift > BITS_PER_LONG - NR_PAGEBLOCK_BITS))
        v |= w[1] << (BITS_PER_LONG - shift);
    return (int)(v & ((1UL << NR_PAGEBLOCK_BITS) - 1));
}

extern "C" int get_pageblock_migratetype(page *p) { return pageblock_type(page_zone(p), p); }

extern "C" void set_pageblock_migratetype(page *p, int type) {
    if (unlikely(mobility_grouping_off))
        type = mobility_unmovable;
    zone *z = page_zone(p);
    unsigned long bit = pageblock_bit(z, page_to_pfn(p));
    for (int i = 0; i < NR_PAGEBLOCK_BITS; i++) {
        if (type & (1 << i))
            __set_bit(bit + i, z->pageblock_flags);
        else
            __clear_bit(bit + i, z->pageblock_flags);
    }
}

// Buddy marking.

static void set_buddy_order(page *p, unsigned order) {
    p->private_data = order;
    page_flag_set(p, pgf_buddy);
}

static void clear_buddy_order(page *p) {
    p->private_data = 0;
    page_flag_clear(p, pgf_buddy);
}

static unsigned long zone_end_pfn(const zone *z) { return z->zone_start_pfn + z->spanned_pages; }

// Zone lock held. Splits a block of order high down to order low; the
// upper halves go to the type's lists.
static void buddy_split(zone *z, page *p, unsigned low, unsigned high, int type) {
    unsigned long size = 1UL << high;
    while (high > low) {
        high--;
        size >>= 1;
        free_area *a = &z->free_area[high];
        list_add(&p[size].lru, &a->free_list[type]);
        a->free_count++;
        set_buddy_order(&p[size], high);
    }
}

// The smallest free block of at least order of the type's own lists, off
// its list, and its order in *found; nullptr when they have none.
static inline page *buddy_take_smallest_whole(zone *z, unsigned order, int type,
                                              unsigned *found) {
    // The type's list of each order in turn, one free area's size apart:
    // the walk steps one pointer and the order beside it. The pointer is
    // hidden from the loop's analysis, which would otherwise make it a
    // counted loop whose count costs more to work out than the walk.
    list_head *l = &z->free_area[order].free_list[type];
    for (unsigned o = order; o < MAX_ORDER; o++) {
        list_head *first = l->next;
        if (first != l) {
            page *p = list_entry(first, page, lru);
            // Unlinked only: the block's links are stored again wherever it goes.
            __list_del(p->lru.prev, p->lru.next);
            clear_buddy_order(p);
            free_area *a = &z->free_area[o];
            a->free_count--;
            *found = o;
            return p;
        }
        l = (list_head *)((char *)l + sizeof(free_area));
        asm("" : "+r"(l));
    }
    return nullptr;
}

static page *buddy_take_smallest(zone *z, unsigned order, int type) {
    unsigned o;
    page *p = buddy_take_smallest_whole(z, order, type, &o);
    if (p)
        buddy_split(z, p, order, o, type);
    return p;
}

// Moves the free blocks of p's page block to type's lists; the number of
// pages moved.
static unsigned long pageblock_move_free_pages(zone *z, page *p, int type) {
    unsigned long pfn = page_to_pfn(p);
    unsigned long start = pfn & ~(pageblock_nr_pages - 1);
    unsigned long end = start + pageblock_nr_pages - 1;
    if (start < z->zone_start_pfn)
        start = pfn;
    if (end >= zone_end_pfn(z))
        return 0;
    unsigned long moved = 0;
    for (unsigned long i = start; i <= end;) {
        page *q = pfn_to_page(i);
        if (!PageBuddy(q)) {
            i++;
            continue;
        }
        unsigned order = q->private_data;
        list_del(&q->lru);
        list_add(&q->lru, &z->free_area[order].free_list[type]);
        i += 1UL << order;
        moved += 1UL << order;
    }
    return moved;
}

static const int mobility_fallbacks[MIGRATE_PCPTYPES][2] = {
    [mobility_unmovable] = { mobility_reclaimable, mobility_movable },
    [mobility_reclaimable] = { mobility_unmovable, mobility_movable },
    [mobility_movable] = { mobility_reclaimable, mobility_unmovable },
};

// Steals from another type's lists, largest blocks first.
static page *buddy_take_fallback(zone *z, unsigned order, int start_type) {
    for (int o = MAX_ORDER - 1; o >= (int)order; o--) {
        for (int type : mobility_fallbacks[start_type]) {
            free_area *a = &z->free_area[o];
            if (list_empty(&a->free_list[type]))
                continue;
            page *p = list_entry(a->free_list[type].next, page, lru);
            a->free_count--;
            if (o >= (int)pageblock_order / 2 || start_type == mobility_reclaimable ||
                mobility_grouping_off) {
                unsigned long moved = pageblock_move_free_pages(z, p, start_type);
                if (moved >= pageblock_nr_pages / 2 || mobility_grouping_off)
                    set_pageblock_migratetype(p, start_type);
                type = start_type;
            }
            list_del(&p->lru);
            clear_buddy_order(p);
            if (o == (int)pageblock_order)
                set_pageblock_migratetype(p, start_type);
            buddy_split(z, p, order, o, type);
            return p;
        }
    }
    return nullptr;
}

// Zone lock held.
// The type's own lists had nothing: another type's, then the reserve.
__noinline static page *buddy_take_other(zone *z, unsigned order, int type) {
    page *p = nullptr;
    if (type != mobility_reserve)
        p = buddy_take_fallback(z, order, type);
    if (!p)
        p = buddy_take_smallest(z, order, mobility_reserve);
    return p;
}

// The smallest fit of the type's own lists inline (a refill takes its
// batch through it page by page); the fallbacks out of line.
static inline page *buddy_take_block(zone *z, unsigned order, int type) {
    page *p = buddy_take_smallest(z, order, type);
    if (likely(p))
        return p;
    return buddy_take_other(z, order, type);
}

// Merges the block with its free buddies and puts it on the type's list.
// A buddy merges when one test of its flags word finds it in this zone and
// marked free, and its private word holds the order. The buddy of each
// order lies at p's byte offset in the largest block holding it with the
// order's bit flipped; the zone's index is p's own.
__attribute__((always_inline)) static inline void buddy_merge(zone *z, page *p, unsigned order,
                                                              int type) REQUIRES(z->lock) {
    unsigned long pfn = page_to_pfn(p);
    unsigned long idx = pfn & ((1UL << MAX_ORDER) - 1);
    BUG_ON(idx & ((1UL << order) - 1));
    char *const block = (char *)(p - idx);
    unsigned long off = idx * sizeof(page), step = sizeof(page) << order;
    const unsigned long mark_mask = (3UL << PAGE_ZONE_SHIFT) | (1UL << pgf_buddy);
    const unsigned long mark = (p->flags & (3UL << PAGE_ZONE_SHIFT)) | (1UL << pgf_buddy);
    free_area *a = &z->free_area[order];
    while (order < MAX_ORDER - 1) {
        page *buddy = (page *)(block + (off ^ step));
        if ((buddy->flags & mark_mask) != mark || buddy->private_data != order)
            break;
        BUG_ON(page_count(buddy) != 0);
        // Unlinked only: the buddy is a page inside the merged block now,
        // whose links nothing reads.
        __list_del(buddy->lru.prev, buddy->lru.next);
        a->free_count--;
        clear_buddy_order(buddy);
        off &= ~step;
        step <<= 1;
        order++;
        a++;
        // One pointer for the free area's count and its lists, not one each.
        asm("" : "+r"(a));
    }
    p = (page *)(block + off);
    set_buddy_order(p, order);
    list_add(&p->lru, &a->free_list[type]);
    a->free_count++;
}

// Bad pages.

extern "C" void bad_page_report(page *p) {
    static unsigned long resume, nr_shown, nr_unshown;
    if (nr_shown == 60) {
        if (time_before(jiffies, resume)) {
            nr_unshown++;
            goto out;
        }
        if (nr_unshown) {
            printk(KERN_ALERT "BUG: Bad page state: %lu messages suppressed\n", nr_unshown);
            nr_unshown = 0;
        }
        nr_shown = 0;
    }
    if (nr_shown++ == 0)
        resume = jiffies + 60 * HZ;
    printk(KERN_ALERT "BUG: Bad page state in process %s  pfn:%05lx\n", current->comm,
           page_to_pfn(p));
    printk(KERN_ALERT "page:%p flags:%p count:%d mapcount:%d mapping:%p index:%lx\n", p,
           (void *)p->flags, page_count(compound_head(p)), page_mapcount(p), p->mapping, p->index);
    dump_stack();
out:
    page_flag_clear(p, pgf_buddy);
    add_taint(TAINT_BAD_PAGE);
}

// A page being freed: unmapped, unreferenced, none of the checked flags;
// its flags are then cleared. One test of the four words.
// The test on flags, the page's flags as loaded.
static inline bool free_page_flags_ok(page *p, unsigned long flags) {
    if ((unsigned long)(p->_mapcount.counter + 1) | (unsigned long)p->mapping |
        (unsigned long)page_count(p) | (flags & page_flags_check_at_free))
        return false;
    p->flags = flags & ~PAGE_FLAG_BITS_MASK;
    return true;
}

static inline bool free_page_ok(page *p) { return free_page_flags_ok(p, p->flags); }

static bool free_page_bad(page *p) {
    if (free_page_ok(p))
        return false;
    bad_page_report(p);
    return true;
}

// A page taken from the lists: as fresh as a freed one, no flag at all.
static inline bool new_page_clean(const page *p) {
    return !((unsigned long)(p->_mapcount.counter + 1) | (unsigned long)p->mapping |
             (unsigned long)page_count(p) | (p->flags & PAGE_FLAG_BITS_MASK));
}

static inline bool new_page_bad(page *p) {
    if (new_page_clean(p))
        return false;
    bad_page_report(p);
    return true;
}

// Compound blocks.

extern "C" void compound_page_free(page *p) { __free_pages(p, compound_order(p)); }

extern "C" void compound_page_prepare(page *p, unsigned long order) {
    unsigned long n = 1UL << order;
    p[1].lru.next = (list_head *)(compound_page_dtor *)compound_page_free;
    p[1].lru.prev = (list_head *)order;
    page_flag_set(p, pgf_head);
    for (unsigned long i = 1; i < n; i++) {
        page_flag_set(&p[i], pgf_tail);
        p[i].private_data = (unsigned long)p;
    }
}

// A compound head being freed: its order and tails must agree.
static bool compound_bad(page *p, unsigned order) {
    if (compound_order(p) != order) {
        bad_page_report(p);
        return true;
    }
    bool bad = false;
    for (unsigned long i = 1; i < (1UL << order); i++) {
        if (!PageTail(&p[i]) || p[i].private_data != (unsigned long)p) {
            bad_page_report(&p[i]);
            bad = true;
        }
        page_flag_clear(&p[i], pgf_tail);
    }
    page_flag_clear(p, pgf_head);
    return bad;
}

// Zone lock held with interrupts off.
__attribute__((always_inline)) static inline void buddy_free_locked(zone *z, page *p,
                                                                    unsigned order, int type)
    REQUIRES(z->lock) {
    __clear_bit(zone_all_unreclaimable, &z->flags);
    z->pages_scanned = 0;
    if (PageHead(p) && compound_bad(p, order))
        return;
    zone_page_state_add_irqs_off(z, vm_nr_free_pages, 1L << order);
    buddy_merge(z, p, order, type);
}

static void buddy_free_block(zone *z, page *p, unsigned order, int type) {
    irq_spin_guard g(&z->lock);
    buddy_free_locked(z, p, order, type);
}

// Per-CPU lists.

extern "C" void pcp_list_setup(pcp_list *pcp, unsigned long batch) {
    pcp->count = 0;
    pcp->high = 6 * batch;
    pcp->batch = max(1UL, batch);
    for (int t = 0; t < MIGRATE_PCPTYPES; t++)
        INIT_LIST_HEAD(&pcp->lists[t]);
}

extern "C" int zone_pcp_batch_size(zone *z) {
    unsigned long b = min(z->present_pages / 1024, 128UL);
    b = max(b / 4, 1UL);
    unsigned long v = b + b / 2;
    return (int)((1UL << __fls(v)) - 1);
}

// Zone lock held. A block of order high of which the first n pages are
// taken: the rest goes back to the type's lists in aligned blocks, as a
// page-by-page take of those n pages would leave it: from page n up, each
// block as large as its first page's place allows, one to an order, so the
// order in which they are linked changes no list.
static void buddy_return_tail(zone *z, page *p, unsigned long n, unsigned high, int type) {
    const unsigned long end = 1UL << high;
    do {
        unsigned o = (unsigned)__ffs(n);
        free_area *a = &z->free_area[o];
        list_add(&p[n].lru, &a->free_list[type]);
        a->free_count++;
        set_buddy_order(&p[n], o);
        n += 1UL << o;
    } while (n != end);
}

// A page from the buddy lists, by its list links, linked after prev on a
// per-CPU list of type; its own next is set by the next page linked, or by
// the caller.
static __always_inline void pcp_link_after(list_head *prev, list_head *l, int type) {
    list_entry(l, page, lru)->private_data = type;
    l->prev = prev;
    prev->next = l;
}

// The links of the page after l's.
static __always_inline list_head *pcp_next_lru(list_head *l) {
    return (list_head *)((char *)l + sizeof(page));
}

// Under the zone lock: up to count pages from the buddy lists onto list,
// in the order they came. The smallest block of the type's own lists is
// taken whole or for as many pages as are left, so a page-by-page take
// would have had the same pages in the same order; the fallbacks go page
// by page.
__noinline static int pcp_refill(zone *z, unsigned long count, list_head *list, int type,
                                  bool cold) {
    spin_guard g(&z->lock);
    unsigned long taken = 0;
    while (taken < count) {
        unsigned order;
        // The zone made again each pass: the search's list addresses are
        // made from it as each order is tried, not held across the refill.
        zone *zs = z;
        asm volatile("" : "+r"(zs));
        page *p = buddy_take_smallest_whole(zs, 0, type, &order);
        unsigned long n = 1;
        if (likely(p)) {
            n = min(1UL << order, count - taken);
            if (n != 1UL << order)
                buddy_return_tail(z, p, n, order, type);
        } else if (!(p = buddy_take_other(z, 0, type))) {
            break;
        }
        taken += n;
        if (cold) {
            do {
                list_add_tail(&p->lru, list);
                p->private_data = type;
                list = &p->lru;
                p++;
            } while (--n);
            continue;
        }
        // The run in order after list: each page linked to the one before,
        // the last to what followed list; two pages a step, so the one
        // before stays in a register.
        list_head *next = list->next;
        list_head *cur = &p->lru;
        if (n & 1) {
            pcp_link_after(list, cur, type);
            list = cur;
            cur = pcp_next_lru(cur);
        }
        for (n >>= 1; n; n--) {
            pcp_link_after(list, cur, type);
            list = pcp_next_lru(cur);
            pcp_link_after(cur, list, type);
            cur = pcp_next_lru(list);
        }
        list->next = next;
        next->prev = list;
    }
    zone_page_state_add_irqs_off(z, vm_nr_free_pages, -(long)taken);
    return (int)taken;
}

// Interrupts off: moves n pages from the lists' tails, in the spill order,
// onto three private lists.
static int pcp_spill(pcp_list *pcp, int n, list_head out[MIGRATE_PCPTYPES]) {
    for (int t = 0; t < MIGRATE_PCPTYPES; t++)
        INIT_LIST_HEAD(&out[t]);
    n = min(n, pcp->count);
    int left = n, type = 0, credit = 0;
    while (left) {
        list_head *list;
        do {
            credit++;
            if (++type == MIGRATE_PCPTYPES)
                type = 0;
            list = &pcp->lists[type];
        } while (list_empty(list));
        do {
            page *p = list_entry(list->prev, page, lru);
            list_move_tail(&p->lru, &out[type]);
        } while (--left && --credit && !list_empty(list));
    }
    pcp->count -= n;
    return n;
}

// Under the zone lock with interrupts off: the spilled pages back into the
// buddy lists.
static void pcp_pages_free_bulk(zone *z, list_head lists[MIGRATE_PCPTYPES], int n) {
    irq_spin_guard g(&z->lock);
    __clear_bit(zone_all_unreclaimable, &z->flags);
    z->pages_scanned = 0;
    zone_page_state_add_irqs_off(z, vm_nr_free_pages, n);
    int done = 0;
    for (int t = 0; t < MIGRATE_PCPTYPES; t++) {
        while (!list_empty(&lists[t])) {
            page *p = list_entry(lists[t].next, page, lru);
            list_del(&p->lru);
            done++;
            if (PageTail(p) || (PageHead(p) && compound_order(p) != 0)) {
                bad_page_report(p);
                page_flag_clear(p, pgf_head);
                continue;
            }
            BUG_ON(p->private_data == (unsigned long)-1);
            buddy_merge(z, p, 0, (int)p->private_data);
        }
    }
    BUG_ON(done != n);
}

static void pcp_drain_zone(zone *z) {
    list_head out[MIGRATE_PCPTYPES];
    int n;
    {
        irq_off_guard g;
        n = pcp_spill(&z->pcp, z->pcp.count, out);
    }
    if (n)
        pcp_pages_free_bulk(z, out, n);
}

extern "C" void pcp_drain_all(void) {
    for (zone &z : contig_page_data.node_zones)
        if (populated_zone(&z))
            pcp_drain_zone(&z);
}

// Freeing.

static void free_mlock_account(zone *z, bool was_mlocked) {
    if (!was_mlocked)
        return;
    zone_page_state_add(z, vm_nr_mlock, -1);
    count_vm_events(vm_unevictable_pgs_mlockfreed, 1);
}

// Page i of the block was bad: it and every bad page after it are
// reported, the good ones cleared; the block stays out of use.
__noinline static void pages_free_bad(page *p, unsigned long i, unsigned long n) {
    bad_page_report(&p[i]);
    while (++i < n)
        free_page_bad(&p[i]);
}

// Every page checked and cleared in one pass, then the block merged under
// the zone lock. The head's flags are loaded once: its mlock bit noted and
// cleared with the check's clear (a bad head keeps the others).
extern "C" __noinline void pages_free_block(page *p, unsigned order) {
    unsigned long flags = p->flags;
    bool was_mlocked = flags & (1UL << pgf_mlocked);
    flags &= ~(1UL << pgf_mlocked);
    unsigned long n = 1UL << order;
    if (unlikely(!free_page_flags_ok(p, flags))) {
        p->flags = flags;
        return pages_free_bad(p, 0, n);
    }
    for (unsigned long i = 1; i < n; i++)
        if (unlikely(!free_page_ok(&p[i])))
            return pages_free_bad(p, i, n);
    zone *z = page_zone(p);
    irq_off_guard g;
    free_mlock_account(z, was_mlocked);
    count_vm_events(vm_pgfree, n);
    int type = pageblock_type(z, p);
    spin_guard lock(&z->lock);
    buddy_free_locked(z, p, order, type);
}

// The list reached its spill threshold: a batch leaves it with interrupts
// still off, and is merged after they are restored.
extern "C" __noinline void pcp_spill_free(zone *z, unsigned long irq) {
    list_head out[MIGRATE_PCPTYPES];
    int n = pcp_spill(&z->pcp, z->pcp.batch, out);
    arch_local_irq_restore(irq);
    pcp_pages_free_bulk(z, out, n);
}

extern "C" __noinline void pcp_free_isolated(zone *z, page *p, unsigned long irq) {
    buddy_free_block(z, p, 0, mobility_isolate);
    arch_local_irq_restore(irq);
}

// How a page's free to its per-CPU list ends: there, or by one of the
// ways out of line, which its caller takes with z and irq.
enum pcp_free_end { pcp_freed, pcp_free_bad_page, pcp_free_isolated_block, pcp_free_spill };

// A page whose count reached 0, checked for its free: the mlock bit noted
// and cleared, the page checked, and one store, of the bits a bad page
// keeps or of none. False for a bad page, which the caller reports.
__attribute__((always_inline)) static inline bool page_free_flags_ok(page *p, bool *was_mlocked) {
    if ((unsigned long)p->mapping & 1)
        p->mapping = nullptr;
    // The flags loaded once.
    unsigned long flags = p->flags;
    *was_mlocked = flags & (1UL << pgf_mlocked);
    flags &= ~(1UL << pgf_mlocked);
    if (unlikely((unsigned long)(p->_mapcount.counter + 1) | (unsigned long)p->mapping |
                 (unsigned long)page_count(p) | (flags & page_flags_check_at_free))) {
        p->flags = flags;
        barrier(); // the two stores kept apart: one of them masked is a select of two masks
        return false;
    }
    p->flags = flags & ~PAGE_FLAG_BITS_MASK;
    return true;
}

// With interrupts off: a checked page of zone z onto its per-CPU list, or
// the isolated block or the spill left to the caller. The free event is
// the caller's.
__attribute__((always_inline)) static inline pcp_free_end page_pcp_link(zone *z, page *p, int cold,
                                                                     bool was_mlocked) {
    int type = pageblock_type(z, p);
    p->private_data = type;
    if (unlikely(was_mlocked))
        free_mlock_account(z, true);
    if (unlikely(type >= mobility_reserve)) {
        if (type == mobility_isolate)
            return pcp_free_isolated_block;
        type = mobility_movable;
    }
    pcp_list *pcp = &z->pcp;
    if (cold)
        list_add_tail(&p->lru, &pcp->lists[type]);
    else
        list_add(&p->lru, &pcp->lists[type]);
    if (unlikely(++pcp->count >= pcp->high))
        return pcp_free_spill;
    return pcp_freed;
}

// One page whose count reached 0, onto its per-CPU list; the bad page, the
// spill and the isolated block are left to the caller, the mlock
// accounting is out of line.
// stat_item, where not -1, is a zone counter the page leaves, counted with
// the interrupts already off; the caller counts it for a bad page.
__attribute__((always_inline)) static inline pcp_free_end page_free_pcp_list(page *p, int cold, zone **zp,
                                                                          unsigned long *irqp,
                                                                          int stat_item = -1) {
    bool was_mlocked;
    if (unlikely(!page_free_flags_ok(p, &was_mlocked)))
        return pcp_free_bad_page;
    zone *z = page_zone(p);
    unsigned long irq = arch_local_irq_save();
    *zp = z;
    *irqp = irq;
    if (stat_item >= 0)
        zone_page_state_add_irqs_off(z, stat_item, -1);
    count_vm_events(vm_pgfree, 1);
    pcp_free_end end = page_pcp_link(z, p, cold, was_mlocked);
    if (likely(end == pcp_freed))
        arch_local_irq_restore(irq);
    return end;
}

__attribute__((always_inline)) static inline void page_free_pcp(page *p, int cold) {
    zone *z;
    unsigned long irq;
    switch (page_free_pcp_list(p, cold, &z, &irq)) {
    case pcp_freed:
        return;
    case pcp_free_bad_page:
        return bad_page_report(p);
    case pcp_free_isolated_block:
        return pcp_free_isolated(z, p, irq);
    case pcp_free_spill:
        return pcp_spill_free(z, irq);
    }
}

extern "C" void page_free_to_pcp(page *p, int cold) { page_free_pcp(p, cold); }

// Pages whose count reached 0, in their order, as page_free_to_pcp frees
// each, under one disabling of interrupts: a bad page is reported and an
// isolated block or a spill taken with interrupts restored, as there, and
// they are turned off again for the next page. Called with interrupts
// off, irq the state they are restored to at the end.
extern "C" void pages_free_to_pcp_irqs_off(page *const *pages, unsigned n, int cold,
                                           unsigned long irq) {
    unsigned long freed = 0;
    for (unsigned i = 0; i < n; i++) {
        page *p = pages[i];
        bool was_mlocked;
        if (unlikely(!page_free_flags_ok(p, &was_mlocked))) {
            arch_local_irq_restore(irq);
            bad_page_report(p);
            irq = arch_local_irq_save();
            continue;
        }
        zone *z = page_zone(p);
        freed++;
        switch (page_pcp_link(z, p, cold, was_mlocked)) {
        case pcp_freed:
        case pcp_free_bad_page:
            continue;
        case pcp_free_isolated_block:
            pcp_free_isolated(z, p, irq);
            break;
        case pcp_free_spill:
            pcp_spill_free(z, irq);
            break;
        }
        irq = arch_local_irq_save();
    }
    count_vm_events(vm_pgfree, freed);
    arch_local_irq_restore(irq);
}

// A leaf with no frame.
extern "C" __noinline void pages_free_to_pcp(page *const *pages, unsigned n, int cold) {
    LEAF_BRANCH4(pages_free_to_pcp_irqs_off, pages, n, cold, arch_local_irq_save());
}

extern "C" void pagevec_free_pages(pagevec *pvec) {
    for (int i = (int)pagevec_count(pvec) - 1; i >= 0; i--)
        page_free_pcp(pvec->pages[i], pvec->cold);
    pagevec_reinit(pvec);
}

// The last reference's order-0 free in a leaf with no frame: every way out
// of line goes on by a branch with the arguments in place.
static __always_inline void page_free_last_leaf(page *p, int stat_item) {
    zone *z;
    unsigned long irq;
    switch (page_free_pcp_list(p, 0, &z, &irq, stat_item)) {
    case pcp_freed:
        return;
    case pcp_free_bad_page:
        if (stat_item >= 0)
            zone_page_state_add(page_zone(p), stat_item, -1);
        LEAF_BRANCH1(bad_page_report, p);
    case pcp_free_isolated_block:
        LEAF_BRANCH3(pcp_free_isolated, z, p, irq);
    case pcp_free_spill:
        LEAF_BRANCH2(pcp_spill_free, z, irq);
    }
}

// A leaf with no frame, as __free_pages's order-0 way.
extern "C" __noinline void page_free_hot(page *p) { page_free_last_leaf(p, -1); }

// A leaf with no frame: a block goes on by a branch too.
extern "C" __noinline void __free_pages(page *p, unsigned int order) {
    // The count the drop found: above 1, not the last reference; 0, a
    // broken invariant, tested after the update rather than loaded before.
    int old = __atomic_fetch_add(&p->_count.counter, -1, __ATOMIC_RELAXED);
    barrier();
    if (likely(old > 1))
        return;
    BUG_ON(old < 1);
    if (unlikely(order))
        LEAF_BRANCH2(pages_free_block, p, order);
    page_free_last_leaf(p, -1);
}

// A user page table's page: it leaves the page-table count, which the last
// reference's free updates with the interrupts it turns off anyway.
extern "C" __noinline void page_table_page_free(page *p) {
    int old = __atomic_fetch_add(&p->_count.counter, -1, __ATOMIC_RELAXED);
    barrier();
    if (likely(old == 1))
        return page_free_last_leaf(p, vm_nr_page_table_pages);
    zone_page_state_add(page_zone(p), vm_nr_page_table_pages, -1);
    BUG_ON(old < 1);
}

extern "C" void free_pages(unsigned long addr, unsigned int order) {
    if (!addr)
        return;
    BUG_ON(__pa(addr) >> PAGE_SHIFT >= max_mapnr);
    __free_pages(virt_to_page((void *)addr), order);
}

extern "C" void pages_split_block(page *p, unsigned int order) {
    BUG_ON(PageHead(p) || PageTail(p));
    BUG_ON(page_count(p) == 0);
    for (unsigned long i = 1; i < (1UL << order); i++) {
        BUG_ON(page_count(&p[i]) != 0 || PageTail(&p[i]));
        set_page_count(&p[i], 1);
    }
}

// Allocation.

// The check's steps, in line where a block above order 0 is taken first.
__attribute__((always_inline)) static inline int watermark_steps_ok(zone *z, int order,
                                                                    unsigned long mark,
                                                                    int classzone_idx,
                                                                    int attempt) {
    long min = (long)mark;
    long free = zone_page_state(z, vm_nr_free_pages) - (1L << order) + 1;
    if (attempt & attempt_urgent)
        min -= min / 2;
    if (attempt & attempt_harder)
        min -= min / 4;
    if (free <= min + (long)z->lowmem_reserve[classzone_idx])
        return 0;
    // Order 0's step apart: an order-1 block, the most asked for above
    // order 0, then needs no loop.
    if (order > 0) {
        free -= (long)zone_free_count(z, 0);
        min >>= 1;
        if (free <= min)
            return 0;
        for (int o = 1; o < order; o++) {
            free -= (long)(zone_free_count(z, o) << o);
            min >>= 1;
            if (free <= min)
                return 0;
        }
    }
    return 1;
}

extern "C" __noinline int zone_watermark_check(zone *z, int order, unsigned long mark,
                                               int classzone_idx, int attempt) {
    return watermark_steps_ok(z, order, mark, classzone_idx, attempt);
}

// Order 0 inline: only the first comparison applies.
static inline int zone_watermark_ok(zone *z, int order, unsigned long mark, int classzone_idx,
                                    int attempt) {
    if (order || (attempt & (attempt_urgent | attempt_harder)))
        return zone_watermark_check(z, order, mark, classzone_idx, attempt);
    return zone_page_state(z, vm_nr_free_pages) > (long)mark + (long)z->lowmem_reserve[classzone_idx];
}

// One block from the zone: single pages through the per-CPU list.
// A block above order 0, from the buddy lists (interrupts off).
__noinline static page *zone_take_buddy_block(zone *z, unsigned order, gfp_t gfp, int type) {
    if (gfp & gfp_must_succeed)
        WARN_ON_ONCE(order > 1);
    page *p;
    {
        spin_guard lock(&z->lock);
        p = buddy_take_block(z, order, type);
    }
    if (p)
        zone_page_state_add_irqs_off(z, vm_nr_free_pages, -(1L << order));
    return p;
}

static page *zone_take_block(zone *z, unsigned order, gfp_t gfp, int type) {
    bool cold = gfp & gfp_cache_cold;
    irq_off_guard g;
    page *p;
    if (likely(order == 0)) {
        pcp_list *pcp = &z->pcp;
        list_head *list = &pcp->lists[type];
        if (unlikely(list_empty(list))) {
            pcp->count += pcp_refill(z, pcp->batch, list, type, cold);
            if (list_empty(list))
                return nullptr;
        }
        p = list_entry(cold ? list->prev : list->next, page, lru);
        list_del(&p->lru);
        pcp->count--;
    } else {
        p = zone_take_buddy_block(z, order, gfp, type);
        if (!p)
            return nullptr;
    }
    count_zone_vm_events(vm_pgalloc_dma, z, 1UL << order);
    return p;
}

// High pages have no direct address: each is cleared through an atomic
// slot. Extern: the allocation's fast path branches on to it.
extern "C" __noinline page *block_clear(page *p, unsigned order) {
    if (!PageHighMem(p)) {
        clear_pages(lowmem_page_address(p), (int)order);
    } else {
        BUG_ON(in_interrupt());
        for (unsigned long i = 0; i < (1UL << order); i++) {
            void *va = kmap_atomic(&p[i], km_user0);
            clear_pages(va, 0);
            kunmap_atomic(va, km_user0);
        }
    }
    return p;
}

// False when a page of the block is bad: the block then stays out of use.
// The head passed the same test as every page: no tail flag, count 0.
__attribute__((always_inline)) static inline bool new_block_ready(page *p, unsigned order,
                                                                  gfp_t gfp) {
    page *q = p;
    unsigned long n = 1UL << order;
    do {
        q->private_data = 0;
        if (unlikely(new_page_bad(q)))
            return false;
        q++;
    } while (--n);
    set_page_count(p, 1);
    if (gfp & gfp_zeroed)
        block_clear(p, order);
    if ((gfp & gfp_compound) && order)
        compound_page_prepare(p, order);
    return true;
}

__noinline static bool new_block_prepare_full(page *p, unsigned order, gfp_t gfp) {
    return new_block_ready(p, order, gfp);
}

// The common case inline: one page, not zeroed.
static inline bool new_block_prepare(page *p, unsigned order, gfp_t gfp) {
    if (order || (gfp & gfp_zeroed))
        return new_block_prepare_full(p, order, gfp);
    p->private_data = 0;
    if (new_page_bad(p))
        return false;
    BUG_ON(PageTail(p));
    set_page_count(p, 1);
    return true;
}

static page *zonelist_take_page(gfp_t gfp, unsigned order, zonelist *zl, int high_zoneidx,
                                int attempt, int preferred_idx, int type) {
    for (zoneref *zr = zl->_zonerefs; zr->zone; zr++) {
        if (zr->zone_idx > high_zoneidx)
            continue;
        zone *z = zr->zone;
        if (!(attempt & attempt_no_wmark) &&
            !zone_watermark_ok(z, order, z->watermark[attempt & attempt_wmark_mask],
                               preferred_idx, attempt))
            continue;
        for (;;) {
            page *p = zone_take_block(z, order, gfp, type);
            if (!p)
                break;
            if (new_block_prepare(p, order, gfp))
                return p;
        }
    }
    return nullptr;
}

static void alloc_failure_report(gfp_t gfp, unsigned order) {
    if ((gfp & gfp_quiet) || !printk_ratelimit())
        return;
    printk(KERN_WARNING "%s: page allocation failure. order:%d, mode:0x%x\n", current->comm,
           order, gfp);
    dump_stack();
    show_memory_summary();
}

// Waits for write congestion to clear between tries.
static void alloc_congestion_wait(void) { congestion_wait(0, HZ / 50); }

// Direct reclaim for this request, as a reclaiming task: the pages freed.
static unsigned long alloc_direct_reclaim(gfp_t gfp, unsigned order, zonelist *zl) {
    task_struct *tsk = current;
    cond_resched();
    reclaim_state rs = {};
    tsk->task_flags |= PF_MEMALLOC;
    tsk->reclaim_state = &rs;
    unsigned long progress = direct_reclaim_free_pages(zl, (int)order, gfp, nullptr);
    tsk->reclaim_state = nullptr;
    tsk->task_flags &= ~PF_MEMALLOC;
    cond_resched();
    return progress;
}

// The fast path found nothing: wake kswapd, try the reserves this caller
// may use, reclaim directly, kill for memory as a last resort and retry by
// the rules of the request.
static page *alloc_pages_slow(gfp_t gfp, unsigned order, zonelist *zl, int high_zoneidx,
                              int preferred_idx, int type) {
    if (order >= MAX_ORDER) {
        if (!(gfp & gfp_quiet))
            WARN_ON_ONCE(1);
        return nullptr;
    }
    task_struct *tsk = current;
    bool wait = gfp & gfp_can_wait;
    unsigned long reclaimed_total = 0;
    page *p;
restart:
    for (zoneref *zr = zl->_zonerefs; zr->zone; zr++)
        if (zr->zone_idx <= high_zoneidx)
            kswapd_wake(zr->zone, (int)order);
    {
        int attempt = attempt_wmark_min | (gfp & gfp_urgent ? attempt_urgent : 0);
        bool memdie = ti_flags_test(task_stack_info(tsk), _TIF_MEMDIE);
        if (!wait)
            attempt |= attempt_harder;
        else if (rt_task(tsk) && !in_interrupt())
            attempt |= attempt_harder;
        if (!(gfp & gfp_no_emergency) && !in_interrupt() &&
            ((tsk->task_flags & PF_MEMALLOC) || memdie))
            attempt |= attempt_no_wmark;
    rebalance:
        p = zonelist_take_page(gfp, order, zl, high_zoneidx, attempt & ~attempt_no_wmark,
                               preferred_idx, type);
        if (p)
            return p;
        if (attempt & attempt_no_wmark) {
            for (;;) {
                p = zonelist_take_page(gfp, order, zl, high_zoneidx, attempt_no_wmark,
                                       preferred_idx, type);
                if (p)
                    return p;
                if (!(gfp & gfp_must_succeed))
                    break;
                alloc_congestion_wait();
            }
        }
        if (!wait || (tsk->task_flags & PF_MEMALLOC) || (memdie && !(gfp & gfp_must_succeed)))
            goto nopage;

        unsigned long progress = alloc_direct_reclaim(gfp, order, zl);
        if (progress) {
            p = zonelist_take_page(gfp, order, zl, high_zoneidx, attempt, preferred_idx, type);
            if (!p) {
                pcp_drain_all();
                p = zonelist_take_page(gfp, order, zl, high_zoneidx, attempt, preferred_idx, type);
            }
            if (p)
                return p;
        } else if ((gfp & gfp_can_fs) && !(gfp & gfp_one_try)) {
            if (oom_killer_off)
                goto nopage;
            bool small = order <= COSTLY_ORDER || (gfp & gfp_must_succeed);
            if (!zonelist_oom_trylock(zl, gfp)) {
                schedule_timeout_uninterruptible(1); // another kill is under way
            } else {
                // A kill elsewhere may have freed enough meanwhile.
                p = zonelist_take_page(gfp, order, zl, high_zoneidx, attempt_wmark_high,
                                       preferred_idx, type);
                if (p) {
                    zonelist_oom_unlock(zl, gfp);
                    return p;
                }
                if (small)
                    oom_invoke_killer(zl, gfp, (int)order);
                zonelist_oom_unlock(zl, gfp);
            }
            if (small)
                goto restart;
            goto nopage;
        }

        if (gfp & gfp_one_try)
            goto nopage;
        reclaimed_total += progress;
        if (order <= COSTLY_ORDER || ((gfp & gfp_try_harder) && reclaimed_total < (1UL << order)) ||
            (gfp & gfp_must_succeed)) {
            alloc_congestion_wait();
            goto rebalance;
        }
    }
nopage:
    alloc_failure_report(gfp, order);
    return nullptr;
}

// The whole walk: every zone of the list, then the slow path. A bad page
// that the fast path took is reported first and stays out of use.
extern "C" __noinline page *alloc_pages_walk(gfp_t gfp, unsigned order, zonelist *zl,
                                             int high_zoneidx, int preferred_idx, int type,
                                             page *bad) {
    if (bad)
        bad_page_report(bad);
    gfp &= gfp_allowed_bits;
    if (order < MAX_ORDER) {
        page *p = zonelist_take_page(gfp, order, zl, high_zoneidx, attempt_wmark_low,
                                     preferred_idx, type);
        if (p)
            return p;
    }
    return alloc_pages_slow(gfp, order, zl, high_zoneidx, preferred_idx, type);
}

// A page the per-CPU list gave: checked, made a fresh page with one
// reference and zeroed if asked; a bad page goes to the walk, which
// reports it.
__attribute__((always_inline)) static inline page *pcp_page_ready(page *p, gfp_t gfp, zonelist *zl,
                                                                  int preferred_idx, int type) {
    if (unlikely(!new_page_clean(p)))
        return alloc_pages_walk(gfp, 0, zl, gfp_zone(gfp), preferred_idx, type, p);
    p->private_data = 0;
    set_page_count(p, 1);
    if (gfp & gfp_zeroed)
        return block_clear(p, 0);
    return p;
}

// The head (or tail, for a cold page) of a per-CPU list unlinked and
// counted, interrupts off.
__attribute__((always_inline)) static inline page *pcp_list_take(pcp_list *pcp, list_head *list, bool cold,
                                                                 int preferred_idx) {
    // The head, which the empty test loaded; the tail for a cold page, by
    // a load the test must come before, not a second load and a select.
    list_head *l = list->next;
    if (unlikely(cold))
        l = READ_ONCE(list->prev);
    page *p = list_entry(l, page, lru);
    // Unlinked only: the new page's owner sets its link before any use.
    __list_del(p->lru.prev, p->lru.next);
    pcp->count--;
    count_vm_events(vm_pgalloc_dma + preferred_idx, 1); // the zone's own index
    return p;
}

// The per-CPU list found empty with interrupts off (irq their state
// before): refilled and taken from, and the page finished as the fast
// path finishes it; an empty refill sends the request down the walk.
extern "C" __noinline page *pcp_take_refilled(zone *z, list_head *list, gfp_t gfp, zonelist *zl,
                                              int preferred_idx, int type, unsigned long irq) {
    pcp_list *pcp = &z->pcp;
    bool cold = gfp & gfp_cache_cold;
    pcp->count += pcp_refill(z, pcp->batch, list, type, cold);
    page *p = nullptr;
    if (likely(!list_empty(list)))
        p = pcp_list_take(pcp, list, cold, preferred_idx);
    arch_local_irq_restore(irq);
    if (unlikely(!p))
        return alloc_pages_walk(gfp, 0, zl, gfp_zone(gfp), preferred_idx, type, nullptr);
    return pcp_page_ready(p, gfp, zl, preferred_idx, type);
}

// The first entry of a zone list whose zone an allocation of high_zoneidx
// may use; its zone is null when there is none.
static __always_inline zoneref *zonelist_first(zonelist *zl, int high_zoneidx) {
    zoneref *z = zl->_zonerefs;
    while (z->zone && z->zone_idx > high_zoneidx)
        z++;
    return z;
}

// The walk after a failed first try: the zone indexes and the type
// worked out again, so that the first try keeps fewer values over its
// calls. The first try found the preferred zone, so the search needs no
// end test.
__noinline static page *alloc_pages_walk_again(gfp_t gfp, unsigned order, zonelist *zl) {
    int high_zoneidx = gfp_zone(gfp);
    zoneref *preferred = zl->_zonerefs;
    while (preferred->zone_idx > high_zoneidx)
        preferred++;
    return alloc_pages_walk(gfp, order, zl, high_zoneidx, preferred->zone_idx, gfp_mobility(gfp),
                            nullptr);
}

// The first try for a block above order 0, the first step of the walk:
// the preferred zone with its low watermark met, a block from its lists,
// prepared. Otherwise the whole walk, which starts again at this zone (a
// bad block was reported and stays out of use).
extern "C" __noinline page *block_alloc_first(gfp_t gfp, unsigned order, zonelist *zl,
                                              int preferred_idx, int type, zone *z) {
    // Its one caller's orders: above 0 and below MAX_ORDER.
    __builtin_assume(order - 1 < MAX_ORDER - 1);
    if (!watermark_steps_ok(z, (int)order, z->watermark[attempt_wmark_low], preferred_idx,
                            attempt_wmark_low))
        goto walk;
    {
        gfp_t allowed = gfp & gfp_allowed_bits;
        if (allowed & gfp_must_succeed)
            WARN_ON_ONCE(order > 1);
        page *p;
        {
            irq_spin_guard g(&z->lock);
            p = buddy_take_block(z, order, type);
            if (!p)
                goto walk;
            zone_page_state_add_irqs_off(z, vm_nr_free_pages, -(1L << order));
            count_vm_events(vm_pgalloc_dma + preferred_idx, 1UL << order); // z's own index
        }
        if (likely(new_block_ready(p, order, allowed)))
            return p;
    }
walk:
    return alloc_pages_walk_again(gfp, order, zl);
}

// A leaf with no frame: every way out of line goes on by a branch with
// the arguments in place, so the slow paths return to the caller.
// Both entry points of the node's own list have it inline, so that
// alloc_pages is no second call.
static __always_inline page *alloc_pages_fast(gfp_t gfp, unsigned int order, zonelist *zl) {
    int high_zoneidx = gfp_zone(gfp);
    int type = gfp_mobility(gfp);

    zoneref *preferred = zonelist_first(zl, high_zoneidx);
    if (!preferred->zone)
        return nullptr;
    int preferred_idx = preferred->zone_idx;

    // The first step of the walk for one page: the preferred zone, its low
    // watermark met, the head (or tail, for a cold page) of its per-CPU
    // list, refilled when empty out of line. The cold and zero-fill bits
    // read are never masked off.
    if (likely(order == 0)) {
        zone *z = preferred->zone;
        if (likely(zone_page_state(z, vm_nr_free_pages) >
                   (long)z->watermark[attempt_wmark_low] + (long)z->lowmem_reserve[preferred_idx])) {
            unsigned long irq = arch_local_irq_save();
            pcp_list *pcp = &z->pcp;
            list_head *list = &pcp->lists[type];
            if (unlikely(list_empty(list)))
                LEAF_BRANCH7(pcp_take_refilled, z, list, gfp, zl, preferred_idx, type, irq);
            page *p = pcp_list_take(pcp, list, gfp & gfp_cache_cold, preferred_idx);
            arch_local_irq_restore(irq);
            // As pcp_page_ready, with its calls as branches.
            if (unlikely(!new_page_clean(p)))
                LEAF_BRANCH7(alloc_pages_walk, gfp, 0, zl, high_zoneidx, preferred_idx, type, p);
            p->private_data = 0;
            set_page_count(p, 1);
            if (gfp & gfp_zeroed)
                LEAF_BRANCH2(block_clear, p, 0);
            return p;
        }
    } else if (likely(order < MAX_ORDER)) {
        LEAF_BRANCH6(block_alloc_first, gfp, order, zl, preferred_idx, type, preferred->zone);
    }
    LEAF_BRANCH7(alloc_pages_walk, gfp, order, zl, high_zoneidx, preferred_idx, type, nullptr);
}

// Any zone list: its walk, which the fast path's first step only shortens.
extern "C" page *__alloc_pages_nodemask(gfp_t gfp, unsigned int order, zonelist *zl,
                                        const unsigned long *nodemask) {
    int high_zoneidx = gfp_zone(gfp);
    zoneref *preferred = zonelist_first(zl, high_zoneidx);
    if (!preferred->zone)
        return nullptr;
    return alloc_pages_walk(gfp, order, zl, high_zoneidx, preferred->zone_idx, gfp_mobility(gfp),
                            nullptr);
}

extern "C" __noinline page *alloc_pages(gfp_t gfp, unsigned int order) {
    return alloc_pages_fast(gfp, order, &contig_page_data.node_zonelists[0]);
}

extern "C" __noinline page *alloc_user_page(void) {
    return alloc_pages_fast(GFP_HIGHUSER_MOVABLE, 0, &contig_page_data.node_zonelists[0]);
}

// The fast path's takes from the preferred zone's per-CPU list under one
// disabling of interrupts while that list has clean pages and the zone its
// low watermark (which only a refill moves); a page that path cannot give
// comes from alloc_pages, and then the list is tried again.
extern "C" unsigned alloc_pages_bulk(gfp_t gfp, unsigned n, page **pages) {
    zonelist *zl = &contig_page_data.node_zonelists[0];
    int high_zoneidx = gfp_zone(gfp);
    int type = gfp_mobility(gfp);
    zoneref *preferred = zonelist_first(zl, high_zoneidx);
    unsigned got = 0;
    while (got < n) {
        if (preferred->zone && !(gfp & gfp_zeroed)) {
            zone *z = preferred->zone;
            long mark = (long)z->watermark[attempt_wmark_low] +
                        (long)z->lowmem_reserve[preferred->zone_idx];
            bool cold = gfp & gfp_cache_cold;
            unsigned start = got;
            unsigned long irq = arch_local_irq_save();
            list_head *list = &z->pcp.lists[type];
            if (zone_page_state(z, vm_nr_free_pages) > mark) {
                while (got < n && !list_empty(list)) {
                    page *p = list_entry(cold ? list->prev : list->next, page, lru);
                    if (unlikely(!new_page_clean(p)))
                        break; // alloc_pages takes it and reports it
                    // Unlinked only, as pcp_list_take's page.
                    __list_del(p->lru.prev, p->lru.next);
                    p->private_data = 0;
                    set_page_count(p, 1);
                    pages[got++] = p;
                }
                z->pcp.count -= (int)(got - start);
                count_zone_vm_events(vm_pgalloc_dma, z, got - start);
            }
            arch_local_irq_restore(irq);
            if (got == n)
                break;
        }
        page *p = alloc_pages(gfp, 0);
        if (!p)
            break;
        pages[got++] = p;
    }
    return got;
}

extern "C" unsigned long __get_free_pages(gfp_t gfp, unsigned int order) {
    BUG_ON(gfp & gfp_zone_high);
    page *p = alloc_pages(gfp, order);
    return p ? (unsigned long)lowmem_page_address(p) : 0;
}

extern "C" unsigned long get_zeroed_page(gfp_t gfp) { return __get_free_pages(gfp | gfp_zeroed, 0); }

static unsigned int size_order(size_t size) {
    unsigned long pages = DIV_ROUND_UP(size, PAGE_SIZE);
    return pages <= 1 ? 0 : fls(pages - 1);
}

extern "C" void *alloc_pages_exact(size_t size, gfp_t gfp) {
    unsigned int order = size_order(size);
    unsigned long addr = __get_free_pages(gfp, order);
    if (!addr)
        return nullptr;
    pages_split_block(virt_to_page((void *)addr), order);
    unsigned long used = addr + ALIGN(size, PAGE_SIZE);
    for (unsigned long a = used; a < addr + (PAGE_SIZE << order); a += PAGE_SIZE)
        free_pages(a, 0);
    return (void *)addr;
}

extern "C" void free_pages_exact(void *addr, size_t size) {
    unsigned long a = (unsigned long)addr, end = a + ALIGN(size, PAGE_SIZE);
    for (; a < end; a += PAGE_SIZE)
        free_pages(a, 0);
}

// Isolation of page blocks.

extern "C" int pageblock_isolate(page *p) {
    zone *z = page_zone(p);
    {
        irq_spin_guard g(&z->lock);
        if (get_pageblock_migratetype(p) != mobility_movable && zone_idx(z) != zone_type_movable)
            return -EBUSY;
        set_pageblock_migratetype(p, mobility_isolate);
        pageblock_move_free_pages(z, p, mobility_isolate);
    }
    pcp_drain_all();
    return 0;
}

extern "C" void pageblock_isolate_undo(page *p) {
    zone *z = page_zone(p);
    irq_spin_guard g(&z->lock);
    if (get_pageblock_migratetype(p) != mobility_isolate)
        return;
    set_pageblock_migratetype(p, mobility_movable);
    pageblock_move_free_pages(z, p, mobility_movable);
}

// Zone figures: the zone list, free-buffer counts, watermarks and reserves.

extern "C" unsigned long nr_free_buffer_pages(void) {
    unsigned long sum = 0;
    for (int i = 0; i <= zone_type_normal; i++) {
        zone *z = &contig_page_data.node_zones[i];
        if (z->present_pages > z->watermark[wmark_high])
            sum += z->present_pages - z->watermark[wmark_high];
    }
    return sum;
}

extern "C" unsigned long free_pagecache_pages_count(void) {
    unsigned long sum = 0;
    for (zone &z : contig_page_data.node_zones)
        if (z.present_pages > z.watermark[wmark_high])
            sum += z.present_pages - z.watermark[wmark_high];
    return sum;
}

extern "C" void zonelists_build_all(void) {
    pglist_data *pgdat = NODE_DATA(0);
    zonelist *zl = &pgdat->node_zonelists[0];
    int n = 0;
    for (int i = MAX_NR_ZONES - 1; i >= 0; i--) {
        zone *z = &pgdat->node_zones[i];
        if (populated_zone(z))
            zl->_zonerefs[n++] = { z, i };
    }
    zl->_zonerefs[n] = { nullptr, 0 };
    zl->zlcache_ptr = nullptr;

    pagecache_pages_total = free_pagecache_pages_count();
    mobility_grouping_off = pagecache_pages_total < pageblock_nr_pages * MIGRATE_TYPES;
    printk("Built %i zonelists in %s order, mobility grouping %s.  Total pages: %ld\n", 1, "Zone",
           mobility_grouping_off ? "off" : "on", (long)pagecache_pages_total);
}

extern "C" void reserve_pages_total_compute(void) {
    unsigned long total = 0;
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        zone *z = &contig_page_data.node_zones[i];
        unsigned long max = 0;
        for (int k = i; k < MAX_NR_ZONES; k++)
            max = ::max(max, z->lowmem_reserve[k]);
        total += min(z->present_pages, z->watermark[wmark_high] + max);
    }
    reserve_pages_total = total;
}

// Zone lock held: keeps up to two Reserve page blocks, as the min mark needs.
static void zone_reserve_blocks_setup(zone *z) {
    unsigned long wanted = min(2UL, DIV_ROUND_UP(z->watermark[wmark_min], pageblock_nr_pages));
    unsigned long start = z->zone_start_pfn, end = zone_end_pfn(z);
    for (unsigned long pfn = start; pfn < end; pfn += pageblock_nr_pages) {
        if (pfn >= max_mapnr)
            continue;
        page *p = pfn_to_page(pfn);
        if (PageReserved(p))
            continue;
        int type = get_pageblock_migratetype(p);
        if (wanted) {
            if (type == mobility_reserve) {
                wanted--;
            } else if (type == mobility_movable) {
                set_pageblock_migratetype(p, mobility_reserve);
                pageblock_move_free_pages(z, p, mobility_reserve);
                wanted--;
            }
        } else if (type == mobility_reserve) {
            set_pageblock_migratetype(p, mobility_movable);
            pageblock_move_free_pages(z, p, mobility_movable);
        }
    }
}

extern "C" void zones_watermarks_compute(void) {
    unsigned long min_pages = (unsigned long)min_free_kbytes >> (PAGE_SHIFT - 10);
    unsigned long lowmem = 0;
    for (zone &z : contig_page_data.node_zones)
        if (!is_highmem(&z))
            lowmem += z.present_pages;
    for (zone &z : contig_page_data.node_zones) {
        irq_spin_guard g(&z.lock);
        u64 share = lowmem ? (u64)min_pages * z.present_pages / lowmem : 0;
        if (is_highmem(&z))
            z.watermark[wmark_min] = clamp(z.present_pages / 1024, 32UL, 128UL);
        else
            z.watermark[wmark_min] = (unsigned long)share;
        z.watermark[wmark_low] = z.watermark[wmark_min] + (unsigned long)(share / 4);
        z.watermark[wmark_high] = z.watermark[wmark_min] + (unsigned long)(share / 2);
        if (z.spanned_pages && z.pageblock_flags)
            zone_reserve_blocks_setup(&z);
    }
    reserve_pages_total_compute();
}

extern "C" void zones_lowmem_reserve_compute(void) {
    zone *zs = contig_page_data.node_zones;
    for (int j = 0; j < MAX_NR_ZONES; j++) {
        zs[j].lowmem_reserve[j] = 0;
        unsigned long pages = zs[j].present_pages;
        for (int i = j - 1; i >= 0; i--) {
            if (lowmem_reserve_ratio[i] < 1)
                lowmem_reserve_ratio[i] = 1;
            zs[i].lowmem_reserve[j] = pages / lowmem_reserve_ratio[i];
            pages += zs[i].present_pages;
        }
    }
    reserve_pages_total_compute();
}

extern "C" void zone_inactive_ratio_compute(void) {
    for (zone &z : contig_page_data.node_zones) {
        unsigned long gb = z.present_pages >> (30 - PAGE_SHIFT);
        z.inactive_ratio = gb ? (unsigned int)int_sqrt(10 * gb) : 1;
    }
}

extern "C" void zone_pcp_rebuild(zone *z) {
    irq_off_guard g;
    pcp_drain_zone(z);
    pcp_list_setup(&z->pcp, zone_pcp_batch_size(z));
}

// The computations that follow from the memory found, once the zones hold
// their pages.
static int __init min_free_reserve_start(void) {
    min_free_reserve_init();
    return 0;
}
device_initcall(min_free_reserve_start);

// Settings.

extern "C" int min_free_kbytes_handler(sysctl_table *table, int write, void *buffer,
                                       size_t *lenp, loff_t *ppos) {
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write)
        zones_watermarks_compute();
    return ret;
}

extern "C" int lowmem_reserve_ratio_handler(sysctl_table *table, int write, void *buffer,
                                            size_t *lenp, loff_t *ppos) {
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (ret == 0 && write)
        zones_lowmem_reserve_compute();
    return ret;
}

extern "C" int percpu_pagelist_fraction_handler(sysctl_table *table, int write, void *buffer,
                                                size_t *lenp, loff_t *ppos) {
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    if (ret || !write)
        return ret;
    for (zone &z : contig_page_data.node_zones) {
        if (!populated_zone(&z))
            continue;
        unsigned long high = z.present_pages / (unsigned long)percpu_pagelist_fraction;
        irq_off_guard g;
        z.pcp.high = (int)high;
        z.pcp.batch = (int)min(max(1UL, high / 4), 96UL); // 96: at most 384 KB a move
    }
    return 0;
}
