// The memory set-up's remainder on any board: the high-memory figures of
// this boot, low pages through the mapping calls, the RAM walk and the
// /dev/mem protection over a saved-and-restored memory map, freeing a
// reserved range, and the cache upkeep of user pages.
#include <asm/machdep.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <mm/highmem_internal.h>
#include <mm/mm_internal.h>
#include <xumel/cmdline.h>
#include <xumel/gfp.h>
#include <xumel/highmem.h>
#include <xumel/kernel.h>
#include <xumel/lmb.h>
#include <xumel/mm.h>
#include <xumel/string.h>
#include <xumel/uaccess.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/framework/log_text.h>
#include <arch/powerpc/mm/mem_internal.h>

static char ring[65536];

static const char *ring_find(const char *text) {
    return strstr(log_since(log_oldest(), ring, sizeof(ring)), text);
}

// The summary's high-memory line is the pages handed over above low memory.
static void high_memory_figures(xtest *t) {
    const char *line = ring_find("High memory: ");
    XT_ASSERT(t, line != nullptr);
    unsigned long kb = ~0ul;
    XT_ASSERT(t, sscanf(line, "High memory: %luk", &kb) == 1);
    XT_EXPECT_EQ(t, kb, totalhigh_pages * 4);
    zone *high = &contig_page_data.node_zones[zone_type_highmem];
    // Nothing is reserved up there on these boards.
    XT_EXPECT_EQ(t, totalhigh_pages, high->spanned_pages);
    XT_EXPECT_EQ(t, totalhigh_pages, max_frame - max_low_frame);
    if (!totalhigh_pages)
        XT_EXPECT_EQ(t, highmem_free_pages(), 0ul);
    XT_EXPECT(t, (unsigned long)high_memory == PAGE_OFFSET + (max_low_frame << PAGE_SHIFT));
}

// Low pages keep their direct address through every mapping call and take
// no window slot; the atomic form still turns faults off until the unmap.
static void low_page_passthrough(xtest *t) {
    page *p = alloc_page(GFP_KERNEL);
    XT_ASSERT(t, p);
    void *direct = lowmem_page_address(p);
    int free_slots = pkmap_free_count.counter, users = pkmap_user_count.counter;

    XT_EXPECT(t, page_address(p) == direct);
    XT_EXPECT(t, kmap(p) == direct);
    kunmap(p);
    XT_EXPECT(t, kmap_high(p) == direct);
    XT_EXPECT_EQ(t, pkmap_free_count.counter, free_slots);
    XT_EXPECT_EQ(t, pkmap_user_count.counter, users);

    int before = current->pagefault_disabled;
    void *v = kmap_atomic(p, km_user0);
    XT_EXPECT(t, v == direct);
    XT_EXPECT_EQ(t, current->pagefault_disabled, before + 1);
    kunmap_atomic(v, km_user0);
    XT_EXPECT_EQ(t, current->pagefault_disabled, before);
    __free_page(p);
}

// A memory map with holes in place of this boot's, restored on scope exit.
static lmb_region lmb_saved;
struct lmb_scratch {
    lmb_scratch(const lmb_property *r, u32 n) {
        lmb_saved = lmb.memory;
        for (u32 i = 0; i < n; i++)
            lmb.memory.region[i] = r[i];
        lmb.memory.cnt = n;
    }
    ~lmb_scratch() { lmb.memory = lmb_saved; }
};

struct walk_log {
    unsigned long pfn[4], nr[4];
    int calls, stop_at;
};

static int walk_note(unsigned long pfn, unsigned long nr, void *arg) {
    walk_log *w = (walk_log *)arg;
    if (w->calls < 4) {
        w->pfn[w->calls] = pfn;
        w->nr[w->calls] = nr;
    }
    return ++w->calls == w->stop_at ? 7 : 0;
}

// Regions at frames [0, 16), [32, 48) and [256, 512).
static void ram_walk_clipped(xtest *t) {
    static const lmb_property map[] = {
        { 0x0, 0x10000 }, { 0x20000, 0x10000 }, { 0x100000, 0x100000 } };
    static const struct {
        unsigned long start, nr;
        int stop_at;
        int ret, calls;
        unsigned long pfn[3], len[3];
    } cases[] = {
        { 0, 1024, 0, 0, 3, { 0, 32, 256 }, { 16, 16, 256 } },  // everything, whole
        { 8, 30, 0, 0, 2, { 8, 32 }, { 8, 6 } },                 // both ends cut
        { 40, 300, 0, 0, 2, { 40, 256 }, { 8, 84 } },
        { 16, 16, 0, -1, 0, {}, {} },                           // a hole only
        { 600, 10, 0, -1, 0, {}, {} },                          // above RAM
        { 0, 1024, 2, 7, 2, { 0, 32 }, { 16, 16 } },            // stops at the first non-zero
    };
    lmb_scratch s(map, ARRAY_SIZE(map));
    for (auto &c : cases) {
        walk_log w = {};
        w.stop_at = c.stop_at;
        int ret = walk_system_ram_range(c.start, c.nr, &w, walk_note);
        XT_EXPECT_EQ(t, ret, c.ret);
        XT_EXPECT_EQ(t, w.calls, c.calls);
        for (int i = 0; i < c.calls && i < 3; i++) {
            XT_EXPECT_EQ(t, w.pfn[i], c.pfn[i]);
            XT_EXPECT_EQ(t, w.nr[i], c.len[i]);
        }
    }
}

static int board_prot_hook(unsigned long pfn, unsigned long size) { return 0x1234; }

// RAM keeps its protection; anything past RAM becomes uncached and
// guarded; a board hook decides alone.
static void dev_mem_protection(xtest *t) {
    XT_EXPECT(t, pfn_is_ram(0) && pfn_is_ram(max_frame - 1));
    XT_EXPECT(t, !pfn_is_ram(max_frame));

    static const struct {
        unsigned long pfn;
        u32 prot, want;
    } cases[] = {
        { 0, PAGE_SHARED, PAGE_SHARED },
        { 1, PAGE_SHARED | _PAGE_W | _PAGE_M, PAGE_SHARED | _PAGE_W | _PAGE_M },
        { 0x7ffff, PAGE_SHARED | _PAGE_W | _PAGE_M, PAGE_SHARED | _PAGE_I | _PAGE_G },
        { 0xfe000, PAGE_READONLY, PAGE_READONLY | _PAGE_I | _PAGE_G },
    };
    int (*saved)(unsigned long, unsigned long) = ppc_md.phys_mem_access_prot;
    ppc_md.phys_mem_access_prot = nullptr;
    for (auto &c : cases)
        XT_EXPECT_EQ(t, phys_mem_access_prot(nullptr, c.pfn, PAGE_SIZE, c.prot), c.want);
    ppc_md.phys_mem_access_prot = board_prot_hook;
    XT_EXPECT_EQ(t, phys_mem_access_prot(nullptr, 0xfe000, PAGE_SIZE, PAGE_SHARED), 0x1234u);
    ppc_md.phys_mem_access_prot = saved;
}

// Pages held like the RAM disk's: reserved and out of the free lists.
// Freeing them clears the mark, gives them back and counts them as RAM.
static void initrd_range_freed(xtest *t) {
    page *p = alloc_pages(GFP_KERNEL, 2);
    XT_ASSERT(t, p);
    pages_split_block(p, 2);
    for (int i = 0; i < 4; i++) {
        page_flag_set(&p[i], pgf_reserved);
        set_page_count(&p[i], 0);
    }
    unsigned long start = (unsigned long)lowmem_page_address(p);
    unsigned long ram = totalram_pages;
    u32 mark = log_mark();

    free_initrd_mem(start, start);
    free_initrd_mem(start + PAGE_SIZE, start);
    XT_EXPECT_EQ(t, totalram_pages, ram);
    XT_EXPECT(t, !log_contains(mark, "Freeing initrd memory"));
    XT_EXPECT(t, PageReserved(&p[0]));

    // The end need not be page aligned: the last page started is freed.
    free_initrd_mem(start, start + 3 * PAGE_SIZE + 100);
    XT_EXPECT_EQ(t, totalram_pages, ram + 4);
    XT_EXPECT(t, log_contains(mark, "Freeing initrd memory: 12k freed\n"));
    for (int i = 0; i < 4; i++) {
        XT_EXPECT(t, !PageReserved(&p[i]));
        XT_EXPECT_EQ(t, page_count(&p[i]), 0);
    }
    totalram_pages = ram; // they were RAM already
}

// User-page upkeep: each marks the page not clean for execution; the
// instruction-cache flush maps a high page for the time of the flush only.
static void user_page_upkeep(xtest *t) {
    page *low = alloc_page(GFP_KERNEL);
    page *src = alloc_page(GFP_KERNEL);
    page *high = alloc_page(GFP_KERNEL | __GFP_HIGHMEM);
    XT_ASSERT(t, low && src && high);

    page_flag_set(low, pgf_arch);
    flush_dcache_page(low);
    XT_EXPECT(t, !page_flag(low, pgf_arch));

    memset(lowmem_page_address(src), 0x6c, PAGE_SIZE);
    page_flag_set(low, pgf_arch);
    user_page_copy_mark_unclean(lowmem_page_address(low), lowmem_page_address(src), 0x10000, low);
    XT_EXPECT(t, !page_flag(low, pgf_arch));
    XT_EXPECT(t, memcmp(lowmem_page_address(low), lowmem_page_address(src), PAGE_SIZE) == 0);

    page_flag_set(low, pgf_arch);
    clear_user_page(lowmem_page_address(low), 0x10000, low);
    XT_EXPECT(t, !page_flag(low, pgf_arch));
    const u32 *w = (const u32 *)lowmem_page_address(low);
    XT_EXPECT(t, w[0] == 0 && w[PAGE_SIZE / 4 - 1] == 0);

    int free_slots = pkmap_free_count.counter, users = pkmap_user_count.counter;
    page *pages[] = { low, high };
    for (page *p : pages) {
        flush_icache_user_range(nullptr, p, 0x10000 + 0xe00, 0x200); // ends at the page end
        XT_EXPECT_EQ(t, pkmap_free_count.counter, free_slots);
        XT_EXPECT_EQ(t, pkmap_user_count.counter, users);
    }
    __free_page(low);
    __free_page(src);
    __free_page(high);
}

XTEST_SUITE(highmem_setup, XTEST_CASE(high_memory_figures), XTEST_CASE(low_page_passthrough),
            XTEST_CASE(ram_walk_clipped), XTEST_CASE(dev_mem_protection),
            XTEST_CASE(initrd_range_freed), XTEST_CASE(user_page_upkeep));
