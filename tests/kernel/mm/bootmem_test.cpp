// The boot-time allocator over a fixture node: a block of real pages from
// the page allocator with its own bitmap, alone on the node list while a
// case runs. Packing, goals, the search hint, reservations that overlap,
// the release back to the page allocator, and who serves each phase.
#include <asm/page.h>
#include <mm/bootmem_internal.h>
#include <mm/mm_internal.h>
#include <mm/slab_internal.h>
#include <xumel/bootmem.h>
#include <xumel/errno.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

static const unsigned node_order = 6; // 64 frames

struct bootmem_fixture {
    list_head saved;
    mem_phase saved_phase;
    pglist_data pgdat;
    bootmem_region rec;
    page *chunk;
    unsigned long map;    // bitmap page
    unsigned long base;   // first frame of the chunk
    unsigned long first;  // first frame of the node
    bool released;

    // A node over the chunk from frame skip on, everything free.
    bool setup(unsigned long skip = 0) {
        // Boot time: requests must reach the bitmap, not the slab allocator.
        saved_phase = mem_phase_current;
        mem_phase_current = mem_phase_bootmem;
        list_replace_init(&bootmem_list, &saved);
        released = false;
        chunk = alloc_pages(GFP_KERNEL, node_order);
        map = get_zeroed_page(GFP_KERNEL);
        if (!chunk || !map)
            return false;
        memset(&pgdat, 0, sizeof(pgdat));
        memset(&rec, 0, sizeof(rec));
        pgdat.bdata = &rec;
        base = page_to_pfn(chunk);
        first = base + skip;
        unsigned long end = base + (1UL << node_order);
        bootmem_node_init(&pgdat, __pa(map) >> PAGE_SHIFT, first, end);
        bootmem_node_free(&pgdat, first << PAGE_SHIFT, (end - first) << PAGE_SHIFT);
        return true;
    }

    void teardown() {
        list_del(&rec.list);
        list_replace_init(&saved, &bootmem_list);
        mem_phase_current = saved_phase;
        if (!released) {
            if (chunk)
                __free_pages(chunk, node_order);
            if (map)
                free_page(map);
        }
    }

    unsigned long addr(unsigned long page_off, unsigned long byte = 0) const {
        return (unsigned long)__va((first + page_off) << PAGE_SHIFT) + byte;
    }
    unsigned long phys(unsigned long page_off, unsigned long byte = 0) const {
        return ((first + page_off) << PAGE_SHIFT) + byte;
    }
    bool reserved(unsigned long page_off) const { return test_bit(page_off, rec.bitmap); }
};

static bootmem_fixture bf;

// Small requests share the tail of the last page; page-aligned ones do not.
static void bootmem_packing(xtest *t) {
    XT_ASSERT(t, bf.setup());
    memset((void *)bf.addr(0), 0x5a, 2 * PAGE_SIZE);
    unsigned long a = (unsigned long)bootmem_node_alloc(&bf.pgdat, 100, 32, 0);
    unsigned long b = (unsigned long)bootmem_node_alloc(&bf.pgdat, 100, 32, 0);
    unsigned long c = (unsigned long)bootmem_node_alloc(&bf.pgdat, 64, PAGE_SIZE, 0);
    XT_EXPECT_EQ(t, a, bf.addr(0));
    XT_EXPECT_EQ(t, b, bf.addr(0, 128));
    XT_EXPECT_EQ(t, c, bf.addr(1));
    XT_EXPECT(t, ((u8 *)b)[99] == 0 && ((u8 *)c)[63] == 0); // zeroed
    XT_EXPECT(t, bf.reserved(0) && bf.reserved(1) && !bf.reserved(2));
    bf.teardown();
}

// A goal above all memory falls back to the node's lowest free memory; a
// goal inside it is honoured, aligned; a request too large gives none.
static void bootmem_goals(xtest *t) {
    XT_ASSERT(t, bf.setup());
    XT_EXPECT_EQ(t, (unsigned long)bootmem_alloc(PAGE_SIZE, PAGE_SIZE, 0xfffff000), bf.addr(0));
    XT_EXPECT_EQ(t, (unsigned long)bootmem_alloc(PAGE_SIZE, 4 * PAGE_SIZE, bf.phys(9)),
                 bf.addr(ALIGN(bf.first + 9, 4UL) - bf.first));
    XT_EXPECT(t, bootmem_try_alloc(65 * PAGE_SIZE, PAGE_SIZE, 0) == nullptr);
    XT_EXPECT(t, bootmem_node_try_alloc(&bf.pgdat, 65 * PAGE_SIZE, PAGE_SIZE, 0) == nullptr);
    XT_EXPECT(t, bootmem_try_alloc(PAGE_SIZE, PAGE_SIZE, 0) != nullptr);
    bf.teardown();
}

// Freeing below the search hint lowers it: the next request finds the gap.
static void bootmem_hint_lowered(xtest *t) {
    XT_ASSERT(t, bf.setup());
    unsigned long a = (unsigned long)bootmem_alloc(PAGE_SIZE, PAGE_SIZE, 0);
    unsigned long b = (unsigned long)bootmem_alloc(PAGE_SIZE, PAGE_SIZE, 0);
    XT_EXPECT_EQ(t, b, a + PAGE_SIZE);
    bootmem_free(__pa(a), PAGE_SIZE);
    XT_EXPECT_EQ(t, bf.rec.next_hint, 0u);
    XT_EXPECT_EQ(t, (unsigned long)bootmem_alloc(PAGE_SIZE, PAGE_SIZE, 0), a);
    bf.teardown();
}

// Reservations: whole pages touched are reserved, only whole pages inside
// are freed; overlaps are silent unless exclusive, which undoes its own
// part and reports -EBUSY.
static void bootmem_reservations(xtest *t) {
    struct op {
        char kind; // 'r' reserve, 'x' exclusive reserve, 'f' free
        unsigned long off, size;
        int ret;
    };
    static const struct {
        op ops[3];
        unsigned long map; // the node's first 32 pages after the ops
    } cases[] = {
        { { { 'r', 0, 4 * PAGE_SIZE, 0 }, { 'r', 2 * PAGE_SIZE, 4 * PAGE_SIZE, 0 } }, 0x3f },
        { { { 'r', 4 * PAGE_SIZE, 2 * PAGE_SIZE, 0 }, { 'x', 2 * PAGE_SIZE, 6 * PAGE_SIZE, -EBUSY } }, 0x30 },
        { { { 'x', 0, 2 * PAGE_SIZE, 0 }, { 'x', 2 * PAGE_SIZE, PAGE_SIZE, 0 } }, 0x7 },
        { { { 'r', 100, 5000, 0 } }, 0x3 },
        { { { 'r', 0, 8 * PAGE_SIZE, 0 }, { 'f', 100, 3 * PAGE_SIZE, 0 } }, 0xf9 },
        { { { 'r', PAGE_SIZE - 1, 2, 0 }, { 'x', 0, 1, -EBUSY } }, 0x3 },
    };
    for (const auto &c : cases) {
        XT_ASSERT(t, bf.setup());
        for (const op &o : c.ops) {
            if (!o.kind)
                break;
            int ret = 0;
            if (o.kind == 'f')
                bootmem_free(bf.phys(0, o.off), o.size);
            else
                ret = bootmem_reserve(bf.phys(0, o.off), o.size, o.kind == 'x' ? RESERVE_EXCLUSIVE : 0);
            XT_EXPECT_EQ(t, ret, o.ret);
        }
        XT_EXPECT_EQ(t, bf.rec.bitmap[0], c.map);
        bf.teardown();
    }
}

// The release hands every free page and the bitmap to the page allocator;
// a node that starts on a 32-frame boundary in blocks of 32, one that does
// not page by page; either way the free lists end as they began.
static void bootmem_release(xtest *t) {
    zone *z = &contig_page_data.node_zones[zone_type_dma];
    static const unsigned long skips[] = { 0, 1 };
    for (unsigned long skip : skips) {
        pcp_drain_all();
        long before = zone_page_state(z, vm_nr_free_pages);
        XT_ASSERT(t, bf.setup(skip));
        XT_EXPECT_EQ(t, bootmem_reserve(bf.phys(3), 2 * PAGE_SIZE, 0), 0);
        page *held = pfn_to_page(bf.first + 3);
        unsigned long n = bootmem_node_release_all(&bf.pgdat);
        XT_EXPECT_EQ(t, n, (1UL << node_order) - skip - 2 + 1);
        XT_EXPECT(t, bf.rec.bitmap == nullptr);
        XT_EXPECT_EQ(t, bootmem_node_release_all(&bf.pgdat), 0ul);
        bf.released = true;
        // What the release kept: the reserved pages and a skipped first frame.
        for (int i = 0; i < 2; i++) {
            set_page_count(&held[i], 1);
            __free_pages(&held[i], 0);
        }
        if (skip)
            __free_pages(bf.chunk, 0);
        bf.teardown();
        pcp_drain_all();
        XT_EXPECT_EQ(t, zone_page_state(z, vm_nr_free_pages), before);
    }
}

// The start-up phase decides who serves a request: the bitmap until the
// release, then pages of the page allocator, then the size classes.
static void bootmem_phases(xtest *t) {
    static const struct {
        mem_phase phase;
        bool in_node, slab;
    } cases[] = {
        { mem_phase_bootmem, true, false },
        { mem_phase_pages, false, false },
        { mem_phase_slab, false, true },
    };
    for (const auto &c : cases) {
        XT_ASSERT(t, bf.setup());
        mem_phase_current = c.phase;
        u8 *p = (u8 *)bootmem_alloc(64, 32, 0);
        XT_ASSERT(t, p);
        unsigned long a = (unsigned long)p;
        XT_EXPECT_EQ(t, a >= bf.addr(0) && a < bf.addr(1UL << node_order), c.in_node);
        XT_EXPECT_EQ(t, bf.reserved(0), c.in_node);
        XT_EXPECT_EQ(t, PageSlab(virt_to_head_page(p)), c.slab);
        XT_EXPECT(t, p[0] == 0 && p[63] == 0);
        if (c.slab)
            kfree(p);
        bf.teardown();
    }
}

// With "bootmem_debug" every operation traces itself.
static void bootmem_debug_trace(xtest *t) {
    XT_ASSERT(t, bf.setup());
    int saved = bootmem_debug;
    bootmem_debug = 1;
    XT_EXPECT_EQ(t, bootmem_reserve(bf.phys(0), PAGE_SIZE, 0), 0);
    XT_EXPECT(t, bootmem_alloc(32, 32, 0) != nullptr);
    bootmem_debug = saved;
    bf.teardown();
}

XTEST_SUITE(bootmem,
            XTEST_CASE(bootmem_packing),
            XTEST_CASE(bootmem_goals),
            XTEST_CASE(bootmem_hint_lowered),
            XTEST_CASE(bootmem_reservations),
            XTEST_CASE(bootmem_release),
            XTEST_CASE(bootmem_phases),
            XTEST_CASE(bootmem_debug_trace));
