// The buddy page allocator on the live zones: blocks of every order and
// their merging seen through the free-area counts, the per-CPU fast path,
// exhaustion, bad input and bad pages, and the watermark check on a fixture
// zone.
#include <asm/page.h>
#include <asm/reg.h>
#include <mm/mm_internal.h>
#include <mm/swap_internal.h>
#include <xumel/gfp.h>
#include <xumel/kernel.h>
#include <xumel/list.h>
#include <xumel/mm.h>
#include <xumel/string.h>
#include <xumel/swap.h>
#include <xumel/vmstat.h>
#include <tests/kernel/framework/xtest.h>

#include "drain_fixture.h"

static zone *dma_zone() { return &contig_page_data.node_zones[zone_type_dma]; }

// The buddy state of a zone with its per-CPU pages drained.
struct buddy_counts {
    unsigned long count[MAX_ORDER];
    long free;

    static buddy_counts of(zone *z) {
        pcp_drain_all();
        buddy_counts c;
        for (int o = 0; o < MAX_ORDER; o++)
            c.count[o] = zone_free_count(z, o);
        c.free = zone_page_state(z, vm_nr_free_pages);
        return c;
    }
    bool operator==(const buddy_counts &o) const {
        return free == o.free && !memcmp(count, o.count, sizeof(count));
    }
};

// Sum of the free lists must match the free counter (read while nothing
// allocates, without the zone's lock).
static long free_list_pages(zone *z) NO_THREAD_SAFETY_ANALYSIS {
    if (!z->spanned_pages) // an empty zone has no lists
        return 0;
    long n = 0;
    for (int o = 0; o < MAX_ORDER; o++) {
        unsigned long blocks = 0;
        for (int t = 0; t < MIGRATE_TYPES; t++) {
            page *p;
            list_for_each_entry(p, &z->free_area[o].free_list[t], lru) {
                if (!PageBuddy(p) || p->private_data != (unsigned long)o)
                    return -1;
                blocks++;
            }
        }
        if (blocks != z->free_area[o].free_count)
            return -1;
        n += (long)blocks << o;
    }
    return n;
}

static void page_alloc_orders(xtest *t) {
    zone *z = dma_zone();
    static const unsigned orders[] = { 1, 2, 5, 9, 14 };
    for (unsigned order : orders) {
        buddy_counts before = buddy_counts::of(z);
        bool any = false;
        for (int o = order; o < MAX_ORDER; o++)
            any |= before.count[o] != 0;
        page *p = alloc_pages(GFP_KERNEL | __GFP_NOWARN, order);
        XT_EXPECT_EQ(t, p != nullptr, any); // a block when, and only when, one is free
        if (!p)
            continue;
        XT_EXPECT_EQ(t, page_to_pfn(p) & ((1UL << order) - 1), 0ul);
        XT_EXPECT_EQ(t, page_count(p), 1);
        XT_EXPECT_EQ(t, page_zonenum(p), (int)zone_type_dma);
        XT_EXPECT_EQ(t, p->flags & PAGE_FLAG_BITS_MASK, 0ul);
        XT_EXPECT_EQ(t, zone_page_state(z, vm_nr_free_pages), before.free - (1L << order));
        // One block fewer at some order at or above; none below the order moved down.
        unsigned long blocks_before = 0, blocks_after = 0;
        for (int o = order; o < MAX_ORDER; o++) {
            blocks_before += before.count[o] << (o - order);
            blocks_after += zone_free_count(z, o) << (o - order);
        }
        XT_EXPECT_EQ(t, blocks_after, blocks_before - 1);
        for (unsigned o = 0; o < order; o++)
            XT_EXPECT_EQ(t, zone_free_count(z, o), before.count[o]);

        __free_pages(p, order);
        XT_EXPECT(t, buddy_counts::of(z) == before);
    }
    XT_EXPECT_EQ(t, free_list_pages(z), zone_page_state(z, vm_nr_free_pages));
}

// The halves of an order-1 block, freed one by one, join again at the lower
// address; merging goes on up the orders it was split from.
static void page_alloc_merge_halves(xtest *t) {
    zone *z = dma_zone();
    buddy_counts before = buddy_counts::of(z);
    page *p = alloc_pages(GFP_KERNEL, 1);
    XT_ASSERT(t, p != nullptr);
    pages_split_block(p, 1);
    XT_EXPECT_EQ(t, page_count(p + 1), 1);

    __free_pages(p + 1, 0);
    pcp_drain_all();
    XT_EXPECT(t, PageBuddy(p + 1) && p[1].private_data == 0);
    __free_pages(p, 0);
    pcp_drain_all();
    XT_EXPECT(t, !PageBuddy(p + 1));
    XT_EXPECT(t, buddy_counts::of(z) == before);

    // Merging stops at the largest order even with a free buddy above it.
    XT_EXPECT_EQ(t, zone_free_count(z, MAX_ORDER - 1), before.count[MAX_ORDER - 1]);
    page *big = alloc_pages(GFP_KERNEL, MAX_ORDER - 1);
    if (big) {
        __free_pages(big, MAX_ORDER - 1);
        XT_EXPECT(t, PageBuddy(big) && big->private_data == MAX_ORDER - 1);
    }
}

// A single page freed and taken again comes back from the per-CPU list:
// the zone's buddy lists do not move.
static void page_alloc_pcp_fast_path(xtest *t) {
    zone *z = dma_zone();
    page *p = alloc_pages(GFP_KERNEL, 0);
    XT_ASSERT(t, p != nullptr);
    XT_EXPECT(t, z->pcp.count >= 0 && z->pcp.batch >= 1);
    __free_pages(p, 0);
    long free = zone_page_state(z, vm_nr_free_pages);
    int cached = z->pcp.count;
    XT_ASSERT(t, cached >= 1);
    page *q = alloc_pages(GFP_KERNEL, 0);
    XT_EXPECT(t, q == p); // hot: last freed, first handed out
    XT_EXPECT_EQ(t, z->pcp.count, cached - 1);
    XT_EXPECT_EQ(t, zone_page_state(z, vm_nr_free_pages), free);
    __free_pages(q, 0);

    // A cold request takes from the other end of the list.
    page *c = alloc_pages(GFP_KERNEL | __GFP_COLD, 0);
    XT_ASSERT(t, c != nullptr);
    if (z->pcp.count > 0)
        XT_EXPECT(t, c != p);
    __free_pages(c, 0);
}

// A refill takes a batch from the buddy lists in whole blocks and a
// block's tail: the lists stay true to their counts, no page of the batch
// is marked as a buddy, and the batch freed again merges back.
static void page_alloc_pcp_refill(xtest *t) {
    zone *z = dma_zone();
    buddy_counts before = buddy_counts::of(z);
    page *p = alloc_pages(GFP_KERNEL, 0);
    XT_ASSERT(t, p != nullptr);
    long batch = z->pcp.batch;
    XT_EXPECT_EQ(t, z->pcp.count, batch - 1);
    XT_EXPECT_EQ(t, zone_page_state(z, vm_nr_free_pages), before.free - batch);
    XT_EXPECT_EQ(t, free_list_pages(z), before.free - batch);
    int listed = 0;
    for (int type = 0; type < MIGRATE_PCPTYPES; type++) {
        page *q;
        list_for_each_entry(q, &z->pcp.lists[type], lru) {
            XT_EXPECT(t, !PageBuddy(q) && q->private_data == (unsigned long)type);
            listed++;
        }
    }
    XT_EXPECT_EQ(t, listed, batch - 1);
    __free_pages(p, 0);
    XT_EXPECT(t, buddy_counts::of(z) == before);
}

extern "C" page *pcp_take_refilled(zone *z, list_head *list, gfp_t gfp, zonelist *zl, int preferred_idx,
                                   int type, unsigned long irq);

// A refill from one free block on a zone of the suite's own: the batch is
// the block's first pages in order, the first handed out and the rest on
// the per-CPU list, and what is left of the block goes back as a
// page-by-page take leaves it, one aligned block at the head of each
// order's list. The block is lent by the live zone and given back whole.
static void page_alloc_pcp_refill_rest(xtest *t) NO_THREAD_SAFETY_ANALYSIS {
    static const struct {
        unsigned order;
        unsigned long batch;
        unsigned rest[4][2]; // first page, order; ended by a zero first page
    } cases[] = {
        { 6, 15, { { 15, 0 }, { 16, 4 }, { 32, 5 } } },
        { 4, 15, { { 15, 0 } } },
        { 3, 3, { { 3, 0 }, { 4, 2 } } },
        { 5, 10, { { 10, 1 }, { 12, 2 }, { 16, 4 } } },
        { 2, 4, {} }, // taken whole
    };
    const int type = mobility_unmovable;
    for (const auto &c : cases) {
        static zone z;
        memset(&z, 0, sizeof(z));
        spin_lock_init(&z.lock);
        for (auto &a : z.free_area)
            for (auto &l : a.free_list)
                INIT_LIST_HEAD(&l);
        pcp_list_setup(&z.pcp, c.batch);
        z.spanned_pages = 1UL << c.order; // for free_list_pages
        const unsigned long size = 1UL << c.order;
        page *b = alloc_pages(GFP_KERNEL, c.order);
        XT_ASSERT(t, b != nullptr);
        set_page_count(b, 0);
        b->private_data = c.order;
        page_flag_set(b, pgf_buddy);
        list_add(&b->lru, &z.free_area[c.order].free_list[type]);
        z.free_area[c.order].free_count = 1;
        z.vm_stat[vm_nr_free_pages].counter = (int)size;

        page *p = pcp_take_refilled(&z, &z.pcp.lists[type], GFP_KERNEL, contig_page_data.node_zonelists, 0,
                                    type, arch_local_irq_save());
        XT_EXPECT(t, p == b && page_count(p) == 1 && !PageBuddy(p));
        XT_EXPECT_EQ(t, z.pcp.count, (int)c.batch - 1);
        XT_EXPECT_EQ(t, zone_page_state(&z, vm_nr_free_pages), (long)(size - c.batch));
        unsigned long want = 1;
        page *q;
        list_for_each_entry(q, &z.pcp.lists[type], lru) {
            XT_EXPECT(t, q == b + want && q->private_data == (unsigned long)type && !PageBuddy(q));
            want++;
        }
        XT_EXPECT_EQ(t, want, c.batch);
        XT_EXPECT_EQ(t, free_list_pages(&z), (long)(size - c.batch));
        for (const auto &r : c.rest) {
            if (!r[0])
                break;
            list_head *l = &z.free_area[r[1]].free_list[type];
            XT_EXPECT(t, !list_empty(l) && list_entry(l->next, page, lru) == b + r[0]);
        }

        // Given back: every page as the block's take left it.
        for (unsigned long i = 0; i < size; i++) {
            b[i].private_data = 0;
            page_flag_clear(&b[i], pgf_buddy);
        }
        zone_page_state_add(&z, vm_nr_free_pages, (long)c.batch); // the global count the refill lowered
        __free_pages(b, c.order);
    }
}

// A bulk request past two refills: distinct fresh pages, each counted once
// in pgalloc and in the zone's pages; a zeroing one clears its pages; all
// freed, the buddy lists are as before.
static void page_alloc_bulk(xtest *t) {
    zone *z = dma_zone();
    buddy_counts before = buddy_counts::of(z);
    const unsigned n = (unsigned)(2 * z->pcp.batch + 3);
    static page *pages[2 * 64 + 3];
    XT_ASSERT(t, n <= ARRAY_SIZE(pages));
    unsigned long alloc0 = vm_event_counts[vm_pgalloc_dma + (int)zone_type_dma];
    XT_ASSERT(t, alloc_pages_bulk(GFP_KERNEL | __GFP_COLD, n, pages) == n);
    XT_EXPECT_EQ(t, vm_event_counts[vm_pgalloc_dma + (int)zone_type_dma] - alloc0, (unsigned long)n);
    XT_EXPECT_EQ(t, zone_page_state(z, vm_nr_free_pages) + z->pcp.count, before.free - (long)n);
    for (unsigned i = 0; i < n; i++) {
        page *p = pages[i];
        XT_EXPECT(t, page_zone(p) == z && page_count(p) == 1 && !p->private_data &&
                         !(p->flags & PAGE_FLAG_BITS_MASK) && !p->mapping);
        for (unsigned j = 0; j < i; j++)
            XT_EXPECT(t, pages[j] != p);
        memset(lowmem_page_address(p), 0x5a, PAGE_SIZE);
    }
    for (unsigned i = 0; i < n; i++)
        __free_pages(pages[i], 0);
    XT_ASSERT(t, alloc_pages_bulk(GFP_KERNEL | __GFP_ZERO, 3, pages) == 3);
    for (unsigned i = 0; i < 3; i++) {
        const unsigned char *b = (const unsigned char *)lowmem_page_address(pages[i]);
        XT_EXPECT(t, b[0] == 0 && b[PAGE_SIZE / 2] == 0 && b[PAGE_SIZE - 1] == 0);
        __free_pages(pages[i], 0);
    }
    XT_EXPECT_EQ(t, alloc_pages_bulk(GFP_KERNEL, 0, pages), 0u);
    XT_EXPECT(t, buddy_counts::of(z) == before);
}

// A run of pages freed at once, and the same run freed one by one as
// their last references' frees go, each leaving it alike: the run crosses
// the spill threshold, spilled there and linked on after; a bad page among
// them is reported and kept out; an mlocked one leaves the mlock count;
// one in an isolated block (where the blocks are grouped by mobility,
// which small memories leave off) goes to the buddy lists at once; the
// last page freed heads its list.
static void page_alloc_batch_free(xtest *t) {
    static const bool roads[] = { true, false };
    for (bool batch : roads) {
        t->name = batch ? "batch" : "one by one";
        zone *z = dma_zone();
        buddy_counts before = buddy_counts::of(z);
        const unsigned n = (unsigned)z->pcp.high + 2, bad = 3, mlocked = 5, isolated = 7;
        static page *pages[6 * 64 + 2];
        XT_ASSERT(t, n <= ARRAY_SIZE(pages));
        for (unsigned i = 0; i < n; i++)
            XT_ASSERT(t, (pages[i] = alloc_pages(GFP_KERNEL, 0)) && page_zone(pages[i]) == z);
        // A page of a movable block, which can be isolated: movable requests
        // may fall back to other blocks, which are kept until one is found.
        page *tried[16];
        unsigned ntried = 0;
        bool isolating = false;
        while (!mobility_grouping_off && !isolating && ntried < ARRAY_SIZE(tried)) {
            page *p = alloc_pages(GFP_KERNEL | __GFP_MOVABLE, 0);
            XT_ASSERT(t, p);
            if (page_zone(p) == z && get_pageblock_migratetype(p) == mobility_movable) {
                __free_pages(pages[isolated], 0);
                pages[isolated] = p;
                isolating = true;
            } else {
                tried[ntried++] = p;
            }
        }
        for (unsigned i = 0; i < ntried; i++)
            __free_pages(tried[i], 0);
        if (isolating)
            XT_ASSERT(t, pageblock_isolate(pages[isolated]) == 0);
        // Nothing else frees meanwhile: interrupts stay off for the batch and
        // the checks of the lists.
        irq_off_guard g;
        pcp_drain_all();
        page_flag_set(pages[bad], pgf_lru);
        page_flag_set(pages[mlocked], pgf_mlocked);
        zone_page_state_add(z, vm_nr_mlock, 1);
        long mlock = zone_page_state(z, vm_nr_mlock), free = zone_page_state(z, vm_nr_free_pages);
        unsigned long freed = vm_event_counts[vm_pgfree];
        for (unsigned i = 0; i < n; i++)
            XT_ASSERT(t, put_page_testzero(pages[i]));
        if (batch) {
            pages_free_to_pcp(pages, n, 0);
        } else {
            for (unsigned i = 0; i < n; i++)
                page_free_hot(pages[i]);
        }

        XT_EXPECT_EQ(t, vm_event_counts[vm_pgfree] - freed, (unsigned long)n - 1);
        XT_EXPECT_EQ(t, zone_page_state(z, vm_nr_mlock), mlock - 1);
        XT_EXPECT(t, !page_flag(pages[mlocked], pgf_mlocked));
        XT_EXPECT(t, page_flag(pages[bad], pgf_lru) && !PageBuddy(pages[bad]));
        // The pages linked one by one: the spill when the count reaches the
        // high mark, the rest after it; the isolated page merged at once.
        const int linked = (int)n - 1 - isolating;
        XT_EXPECT_EQ(t, z->pcp.count, linked - z->pcp.batch);
        XT_EXPECT_EQ(t, zone_page_state(z, vm_nr_free_pages), free + z->pcp.batch + isolating);
        const int type = (int)pages[n - 1]->private_data;
        XT_EXPECT(t, z->pcp.lists[type].next == &pages[n - 1]->lru);
        int on_lists = 0;
        for (list_head &l : z->pcp.lists) {
            page *q;
            list_for_each_entry(q, &l, lru) {
                on_lists++;
                XT_EXPECT(t, q != pages[bad] && (!isolating || q != pages[isolated]));
            }
        }
        XT_EXPECT_EQ(t, on_lists, z->pcp.count);
        g.unlock();
        if (isolating)
            pageblock_isolate_undo(pages[isolated]);
        page_flag_clear(pages[bad], pgf_lru);
        set_page_count(pages[bad], 1);
        __free_pages(pages[bad], 0);
        XT_EXPECT(t, buddy_counts::of(z) == before);
        XT_EXPECT_EQ(t, free_list_pages(z), before.free);
    }
    t->name = "page_alloc_batch_free";
}

// Zeroing, compound blocks and exact sizes.
static void page_alloc_request_forms(xtest *t) {
    page *p = alloc_pages(GFP_KERNEL, 0);
    XT_ASSERT(t, p != nullptr);
    memset(lowmem_page_address(p), 0xa5, PAGE_SIZE);
    __free_pages(p, 0);
    unsigned long z = get_zeroed_page(GFP_KERNEL);
    XT_ASSERT(t, z != 0);
    XT_EXPECT(t, virt_to_page((void *)z) == p); // the dirtied page, cleared
    bool zero = true;
    for (unsigned long i = 0; i < PAGE_SIZE; i++)
        zero &= ((u8 *)z)[i] == 0;
    XT_EXPECT(t, zero);
    free_page(z);

    page *c = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
    XT_ASSERT(t, c != nullptr);
    XT_EXPECT(t, PageHead(c));
    XT_EXPECT_EQ(t, compound_order(c), 2ul);
    for (int i = 1; i < 4; i++)
        XT_EXPECT(t, PageTail(&c[i]) && compound_head(&c[i]) == c);
    buddy_counts before = buddy_counts::of(dma_zone());
    __free_pages(c, 2);
    buddy_counts after = buddy_counts::of(dma_zone());
    XT_EXPECT_EQ(t, after.free, before.free + 4);
    for (int i = 0; i < 4; i++)
        XT_EXPECT_EQ(t, c[i].flags & ((1UL << pgf_head) | (1UL << pgf_tail)), 0ul);

    // 5000 bytes: order 1, nothing given back; 9000: order 2, the fourth page back.
    static const struct { size_t size; int kept; } exact[] = { { 5000, 2 }, { 9000, 3 } };
    for (const auto &e : exact) {
        u8 *a = (u8 *)alloc_pages_exact(e.size, GFP_KERNEL);
        XT_ASSERT(t, a != nullptr);
        page *head = virt_to_page(a);
        for (int i = 0; i < e.kept; i++)
            XT_EXPECT_EQ(t, page_count(&head[i]), 1);
        if (e.kept == 3)
            XT_EXPECT_EQ(t, page_count(&head[3]), 0);
        free_pages_exact(a, e.size);
    }
}

// Everything the zones have, then nothing: with the killer off the
// requests fail cleanly after reclaim, and giving it all back restores the
// free lists exactly.
static void page_alloc_exhaustion(xtest *t) {
    buddy_counts before[MAX_NR_ZONES];
    for (int i = 0; i < MAX_NR_ZONES; i++)
        before[i] = buddy_counts::of(&contig_page_data.node_zones[i]);

    memory_drain drain;
    XT_EXPECT(t, drain.pages > 0);
    XT_EXPECT(t, alloc_pages(GFP_KERNEL | __GFP_NOWARN, 0) == nullptr);
    // Reported once, with the request.
    XT_EXPECT(t, alloc_pages(GFP_ATOMIC, 0) == nullptr);
    XT_EXPECT_EQ(t, __get_free_pages(GFP_KERNEL | __GFP_NOWARN, 3), 0ul);
    drain.release();
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        zone *z = &contig_page_data.node_zones[i];
        XT_EXPECT(t, buddy_counts::of(z) == before[i]);
        XT_EXPECT_EQ(t, free_list_pages(z), zone_page_state(z, vm_nr_free_pages));
    }
}

// An order above the largest is refused; a page freed in a bad state is
// reported and kept out of the free lists.
static void page_alloc_bad_input(xtest *t) {
    zone *z = dma_zone();
    XT_EXPECT(t, alloc_pages(GFP_KERNEL | __GFP_NOWARN, MAX_ORDER) == nullptr);
    XT_EXPECT(t, alloc_pages(GFP_KERNEL, MAX_ORDER + 3) == nullptr);

    buddy_counts before = buddy_counts::of(z);
    page *p = alloc_pages(GFP_KERNEL, 0);
    XT_ASSERT(t, p != nullptr);
    page_flag_set(p, pgf_lru); // still on an LRU list: must not be freed
    page_flag_set(p, pgf_mlocked); // cleared even so; the other bits kept
    __free_pages(p, 0);
    XT_EXPECT(t, page_flag(p, pgf_lru) && !page_flag(p, pgf_mlocked));
    buddy_counts after = buddy_counts::of(z);
    XT_EXPECT_EQ(t, after.free, before.free - 1);
    XT_EXPECT(t, !PageBuddy(p));
    XT_EXPECT_EQ(t, free_list_pages(z), after.free);

    // A bad block of higher order is kept out whole; the pages after the
    // first bad one are still checked: good ones cleared, bad ones kept.
    page *b = alloc_pages(GFP_KERNEL, 2);
    XT_ASSERT(t, b != nullptr);
    b[1].mapping = (address_space *)0x1000;
    page_flag_set(&b[2], pgf_referenced);
    page_flag_set(&b[3], pgf_lru);
    __free_pages(b, 2);
    XT_EXPECT_EQ(t, b[2].flags & PAGE_FLAG_BITS_MASK, 0ul);
    XT_EXPECT(t, page_flag(&b[3], pgf_lru));
    XT_EXPECT_EQ(t, buddy_counts::of(z).free, after.free - 4);
    XT_EXPECT_EQ(t, free_list_pages(z), after.free - 4);
}

// Watermark check on a fixture zone: free pages, the free counts of the
// lower orders, the mark with the urgent and harder reductions, the reserve.
// A zone of the suite's own, never in use: set up without its lock.
static void page_alloc_watermark_check(xtest *t) NO_THREAD_SAFETY_ANALYSIS {
    static const struct {
        int order;
        long free;
        unsigned long count0, count1;
        unsigned long mark, reserve;
        int attempt;
        int ok;
    } cases[] = {
        { 0, 10, 10, 0, 0, 0, 0, 1 },
        { 0, 0, 0, 0, 0, 0, 0, 0 },
        { 0, 8, 8, 0, 8, 0, 0, 0 },
        { 0, 8, 8, 0, 10, 0, attempt_urgent, 1 },
        { 0, 8, 8, 0, 10, 0, attempt_harder, 0 },
        { 0, 9, 9, 0, 10, 0, attempt_harder, 1 },
        { 0, 8, 8, 0, 0, 8, 0, 0 },
        { 2, 10, 10, 0, 0, 0, 0, 0 }, // all order 0: fails at the first order step
        { 2, 10, 2, 0, 0, 0, 0, 1 },  // two of order 0, two of order 2
        { 2, 12, 2, 1, 4, 0, 0, 1 },
        { 2, 12, 2, 3, 4, 0, 0, 0 },
    };
    for (const auto &c : cases) {
        static zone z;
        memset(&z, 0, sizeof(z));
        z.vm_stat[vm_nr_free_pages].counter = (int)c.free;
        z.free_area[0].free_count = c.count0;
        z.free_area[1].free_count = c.count1;
        z.lowmem_reserve[1] = c.reserve;
        int ok = zone_watermark_check(&z, c.order, c.mark, 1, c.attempt);
        if (ok != c.ok)
            xtest_fail(t, __FILE__, __LINE__, "order %d free %ld mark %lu attempt %#x: got %d",
                       c.order, c.free, c.mark, c.attempt, ok);
    }
}

// Page-block types: stored as given while mobility grouping is on, always
// Unmovable while it is off; requests of any mobility keep the lists sound.
static void page_alloc_pageblock_types(xtest *t) {
    zone *z = dma_zone();
    page *p = alloc_pages(GFP_KERNEL | __GFP_MOVABLE, 3);
    XT_ASSERT(t, p != nullptr);
    int saved_type = get_pageblock_migratetype(p), saved_off = mobility_grouping_off;
    static const struct { int off, type, stored; } cases[] = {
        { 0, mobility_reclaimable, mobility_reclaimable },
        { 0, mobility_reserve, mobility_reserve },
        { 1, mobility_reserve, mobility_unmovable },
        { 1, mobility_movable, mobility_unmovable },
    };
    for (const auto &c : cases) {
        mobility_grouping_off = c.off;
        set_pageblock_migratetype(p, c.type);
        XT_EXPECT_EQ(t, get_pageblock_migratetype(p), c.stored);
    }
    mobility_grouping_off = 0;
    set_pageblock_migratetype(p, saved_type);
    mobility_grouping_off = saved_off;
    __free_pages(p, 3);

    page *q = alloc_pages(GFP_KERNEL | __GFP_RECLAIMABLE, 0);
    XT_ASSERT(t, q != nullptr);
    __free_pages(q, 0);
    long free = buddy_counts::of(z).free;
    XT_EXPECT_EQ(t, free_list_pages(z), free);
}

// put_page's ways: a shared reference dropped in place, the last freeing
// the page, a page on an LRU list taken off it first, and a compound
// page's references counted on its head from any of its pages.
static void page_put_paths(xtest *t) {
    page *p = alloc_pages(GFP_KERNEL, 0);
    XT_ASSERT(t, p != nullptr);
    zone *z = page_zone(p);
    get_page(p);
    long free = buddy_counts::of(z).free;
    put_page(p);
    XT_EXPECT_EQ(t, page_count(p), 1);
    XT_EXPECT_EQ(t, buddy_counts::of(z).free, free);
    put_page(p);
    XT_EXPECT_EQ(t, buddy_counts::of(z).free, free + 1);

    lru_drain_this_cpu();
    p = alloc_pages(GFP_KERNEL, 0);
    XT_ASSERT(t, p != nullptr);
    z = page_zone(p);
    long inactive = global_page_state(vm_nr_inactive_file);
    lru_queue_page(p, lru_inactive_file);
    lru_drain_this_cpu();
    XT_ASSERT(t, PageLRU(p) && page_count(p) == 1);
    XT_EXPECT_EQ(t, global_page_state(vm_nr_inactive_file), inactive + 1);
    free = buddy_counts::of(z).free;
    put_page(p);
    XT_EXPECT(t, !PageLRU(p));
    XT_EXPECT_EQ(t, global_page_state(vm_nr_inactive_file), inactive);
    XT_EXPECT_EQ(t, buddy_counts::of(z).free, free + 1);

    page *c = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
    XT_ASSERT(t, c != nullptr);
    z = page_zone(c);
    get_page(c);
    free = buddy_counts::of(z).free;
    put_page(&c[2]);
    XT_EXPECT_EQ(t, page_count(c), 1);
    XT_EXPECT_EQ(t, page_count(&c[2]), 0);
    XT_EXPECT_EQ(t, buddy_counts::of(z).free, free);
    put_page(&c[3]);
    XT_EXPECT_EQ(t, buddy_counts::of(z).free, free + 4);
}

XTEST_SUITE(page_alloc,
            XTEST_CASE(page_alloc_orders),
            XTEST_CASE(page_alloc_merge_halves),
            XTEST_CASE(page_alloc_pcp_fast_path),
            XTEST_CASE(page_alloc_pcp_refill),
            XTEST_CASE(page_alloc_pcp_refill_rest),
            XTEST_CASE(page_alloc_bulk),
            XTEST_CASE(page_alloc_batch_free),
            XTEST_CASE(page_alloc_request_forms),
            XTEST_CASE(page_alloc_exhaustion),
            XTEST_CASE(page_alloc_bad_input),
            XTEST_CASE(page_alloc_watermark_check),
            XTEST_CASE(page_alloc_pageblock_types),
            XTEST_CASE(page_put_paths));

// One page allocated and freed on the per-CPU fast path, and an order-3
// block from the buddy lists.
//
// Floor 120 for order 0: the allocation checks the zone bits and works out
// the highest zone and mobility type (14), masks the flags (2), walks to the
// first zone (8) and checks its low watermark for order 0 (12), unlinks the
// head of the per-CPU list with interrupts off (12), counts the event (4),
// checks and prepares the new page (14) and tests the zero-fill and
// compound flags (4); the free drops the reference (5), clears and checks
// the flags (15), looks up the page block's mobility type (12), links the
// page at the head of its list with interrupts off and tests the spill
// threshold (14) and counts the event (4). Both paths are called directly
// and call nothing through a pointer, so their calls, frames and returns
// are no part of the work.
// Floor 542 for order 3, with the block split from order 4 and merged back
// once a round (the state the case sets up): the order-0 round's tests that
// do not depend on the order, the zone bits, highest zone and mobility type
// 14, the flags 2, the walk 8, the two events 8, the zero-fill and compound
// flags 4, the reference 5 and the page block's type 12, with the order
// tested against the per-CPU lists on both paths 4 (57), the watermark
// check's compare of the free count with the mark and the reserve, as order
// 0's (12), with the block's size made from the order and added to the
// bound, where order 0's takes nothing (3), and its three order steps (20),
// the buddy take
// under the zone lock with its checks: search up the orders, unlink, split
// down with each half linked and counted (150), eight new-page checks
// (100); the free's eight page checks (120) and the merge with its buddy
// lookups under the lock (80).
// Each path is timed in five runs and the fastest counts: a tick within a
// run (one every million instructions) would add its work at random.
static u64 page_bench_run(unsigned order, int rounds) {
    u64 best = ~0ULL;
    for (int run = 0; run < 5; run++) {
        u64 start = get_tb();
        for (int i = 0; i < rounds; i++) {
            page *p = alloc_pages(GFP_KERNEL, order);
            __free_pages(p, order);
        }
        best = min(best, get_tb() - start);
    }
    return best;
}

static void page_bench_order0(xtest *t) {
    const int rounds = 400;
    page *warm = alloc_pages(GFP_KERNEL, 0); // fill the per-CPU list first
    XT_ASSERT(t, warm != nullptr);
    __free_pages(warm, 0);
    zone *z = dma_zone();
    long free = zone_page_state(z, vm_nr_free_pages);
    u64 ticks = page_bench_run(0, rounds);
    XT_EXPECT_EQ(t, zone_page_state(z, vm_nr_free_pages), free); // the zone never touched
    xtest_bench("page alloc+free order 0", ticks, rounds, 120);

    // The order-3 block splits from order 4 and merges back once a round:
    // the type's free blocks of orders 3 and 4 are held, and the order-4
    // list then gets one block whose buddy is in use. Left to the lists as
    // they were, the cost moved with the order of the smallest free block
    // (a split and a merge for each order above 3).
    struct held_blocks {
        page *p[64];
        unsigned order[64];
        int n = 0;
        // Takes blocks of the order while its list has any.
        bool empty(list_head *list, unsigned o) {
            while (!list_empty(list) && n < (int)ARRAY_SIZE(p)) {
                order[n] = o;
                p[n++] = alloc_pages(GFP_KERNEL, o);
            }
            return list_empty(list);
        }
        ~held_blocks() {
            while (n--)
                __free_pages(p[n], order[n]);
        }
    } held;
    list_head *order3 = &z->free_area[3].free_list[mobility_unmovable];
    list_head *order4 = &z->free_area[4].free_list[mobility_unmovable];
    XT_ASSERT(t, held.empty(order3, 3) && held.empty(order4, 4));
    page *kept = alloc_pages(GFP_KERNEL, 4), *split = alloc_pages(GFP_KERNEL, 4);
    XT_ASSERT(t, kept && split == kept + 16);
    __free_pages(split, 4);
    XT_ASSERT(t, order4->next == &split->lru && order4->next->next == order4);
    ticks = page_bench_run(3, rounds / 10);
    XT_EXPECT(t, order4->next == &split->lru && list_empty(order3));
    __free_pages(kept, 4);
    xtest_bench("page alloc+free order 3", ticks, rounds / 10, 542);
}

XTEST_SUITE(page_bench, XTEST_CASE(page_bench_order0));

// A second free of the same page finds its count already 0: a broken
// invariant that stops the system before any list is touched.
static void page_double_free(xtest *t) {
    page *p = alloc_pages(GFP_KERNEL, 0);
    XT_ASSERT(t, p != nullptr);
    __free_pages(p, 0);
    printk("xtest: freeing pfn %05lx again\n", page_to_pfn(p));
    __free_pages(p, 0);
    xtest_fail(t, __FILE__, __LINE__, "the second free returned");
}

XTEST_SUITE(page_double_free, XTEST_CASE(page_double_free));

// The in-line drop lowers a shared count in place and leaves the last
// reference to put_page, which also stops on a count already at 0.
static void page_put_freed(xtest *t) {
    page *p = alloc_pages(GFP_KERNEL, 0);
    XT_ASSERT(t, p != nullptr);
    get_page(p);
    put_page_unless_last(p);
    XT_EXPECT_EQ(t, page_count(p), 1);
    put_page_unless_last(p);
    printk("xtest: dropping pfn %05lx again\n", page_to_pfn(p));
    put_page_unless_last(p);
    xtest_fail(t, __FILE__, __LINE__, "the drop of a freed page returned");
}

XTEST_SUITE(page_put_freed, XTEST_CASE(page_put_freed));
