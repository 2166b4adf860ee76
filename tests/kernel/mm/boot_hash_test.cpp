// Large boot-time hash tables: the size derived from the memory (scale,
// rounding, the one-page floor, a minimum shift), the limit, the message,
// halving when no block is large enough, from whole pages and from the boot
// allocator over a fixture node; bad input; the panic when nothing fits.
#include <asm/page.h>
#include <mm/bootmem_internal.h>
#include <mm/mm_internal.h>
#include <xumel/bootmem.h>
#include <xumel/gfp.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include "tuning_fixture.h"

struct hash_case {
    const char *what;
    unsigned long low_pages, all_pages; // memory the sizing sees
    unsigned long bucket, entries;
    int scale, flags;
    unsigned int min_shift;
    unsigned long limit;
    unsigned int shift;                 // result
    const char *message;
};

static const hash_case hash_cases[] = {
    { "64 MB, one bucket per 8 KB", 16384, 16384, 4, 0, 13, 0, 0, 0, 13,
      "T hash table entries: 8192 (order: 3, 32768 bytes)\n" },
    { "low memory rounded up to 1 MB", 16385, 16640, 4, 0, 13, 0, 0, 0, 14,
      "T hash table entries: 16384 (order: 4, 65536 bytes)\n" },
    { "scale below a page multiplies", 256, 256, 8, 0, 10, 0, 0, 0, 10,
      "T hash table entries: 1024 (order: 1, 8192 bytes)\n" },
    { "at least one page", 256, 256, 4, 0, 20, 0, 0, 0, 10,
      "T hash table entries: 1024 (order: 0, 4096 bytes)\n" },
    { "buckets larger than a page: one", 256, 65536, 8192, 0, 30, 0, 0, 0, 0,
      "T hash table entries: 1 (order: 1, 8192 bytes)\n" },
    { "a count is rounded up to a power of two", 65536, 65536, 4, 3000, 13, 0, 0, 0, 12,
      "T hash table entries: 4096 (order: 2, 16384 bytes)\n" },
    { "rounded first, then limited", 65536, 65536, 4, 5000, 13, 0, 0, 4096, 12,
      "T hash table entries: 4096 (order: 2, 16384 bytes)\n" },
    { "a limit that is no power of two", 65536, 65536, 4, 8192, 13, 0, 0, 6000, 12,
      "T hash table entries: 4096 (order: 2, 16384 bytes)\n" },
    { "the default limit: a sixteenth of memory", 1024, 1024, 16, 1UL << 20, 13, 0, 0, 0, 14,
      "T hash table entries: 16384 (order: 6, 262144 bytes)\n" },
    { "under a page: negative order", 65536, 65536, 4, 512, 13, 0, 0, 0, 9,
      "T hash table entries: 512 (order: -1, 2048 bytes)\n" },
    { "a minimum shift (warned: pages, not boot memory)", 256, 256, 4, 0, 20, HASH_MIN_SHIFT, 11,
      0, 11, "T hash table entries: 2048 (order: 1, 8192 bytes)\n" },
};

static void boot_hash_sizes(xtest *t) {
    unsigned long low = kernel_zone_pages, all = all_zone_pages;
    for (const hash_case &c : hash_cases) {
        kernel_zone_pages = c.low_pages;
        all_zone_pages = c.all_pages;
        unsigned int shift = c.min_shift, mask = 0;
        u32 mark = log_mark();
        void *table = boot_hash_table_alloc("T", c.bucket, c.entries, c.scale, c.flags, &shift,
                                            &mask, c.limit);
        kernel_zone_pages = low;
        all_zone_pages = all;
        char log[512];
        log_text_since(mark, log, sizeof(log));
        if (!table) {
            xtest_fail(t, __FILE__, __LINE__, "%s: no table", c.what);
            continue;
        }
        if (shift != c.shift || mask != (1u << c.shift) - 1 || !strstr(log, c.message))
            xtest_fail(t, __FILE__, __LINE__, "%s: shift %u mask %x, log \"%s\"", c.what, shift,
                       mask, log);
        bool warned = log_contains(mark, "Badness at ");
        if (warned != ((c.flags & HASH_MIN_SHIFT) != 0))
            xtest_fail(t, __FILE__, __LINE__, "%s: warning %d", c.what, warned);
        // The whole table is usable memory.
        size_t size = c.bucket << shift;
        memset(table, 0xa5, size);
        free_pages_exact(table, size);
    }
}

// A table larger than the largest block (64 MB) is halved until it fits;
// shift and mask may be left out.
static void boot_hash_halving(xtest *t) {
    unsigned int shift = 0, mask = 0;
    long free_before = global_page_state(vm_nr_free_pages);
    void *table = boot_hash_table_alloc("Big", PAGE_SIZE, 1UL << 15, 13, 0, &shift, &mask,
                                        1UL << 15);
    XT_ASSERT(t, table != nullptr);
    XT_EXPECT(t, shift <= 14 && shift >= 8);
    XT_EXPECT_EQ(t, mask, (1u << shift) - 1);
    size_t size = PAGE_SIZE << shift;
    ((char *)table)[0] = 1;
    ((char *)table)[size - 1] = 1;
    free_pages_exact(table, size);
    pcp_drain_all();
    XT_EXPECT(t, global_page_state(vm_nr_free_pages) >= free_before - 64);

    void *small = boot_hash_table_alloc("Small", 4, 1024, 13, 0, nullptr, nullptr, 0);
    XT_ASSERT(t, small != nullptr);
    free_pages_exact(small, 4096);
}

// A bucket size of 0 is refused with a warning instead of dividing by it.
static void boot_hash_bad_input(xtest *t) {
    u32 mark = log_mark();
    unsigned int shift = 7;
    XT_EXPECT(t, boot_hash_table_alloc("Zero", 0, 0, 13, 0, &shift, nullptr, 0) == nullptr);
    XT_EXPECT_EQ(t, shift, 7u);
    XT_EXPECT(t, log_contains(mark, "Badness at "));
}

// A boot node of 64 frames from real pages, alone on the node list, with the
// system as it is before the slab allocator runs.
struct boot_node {
    static const unsigned order = 6;
    list_head saved;
    mem_phase saved_phase;
    pglist_data pgdat;
    bootmem_region rec;
    page *chunk;
    unsigned long map;

    bool setup() {
        chunk = alloc_pages(GFP_KERNEL, order);
        map = get_zeroed_page(GFP_KERNEL);
        if (!chunk || !map)
            return false;
        saved_phase = mem_phase_current;
        mem_phase_current = mem_phase_bootmem;
        INIT_LIST_HEAD(&saved);
        list_splice_tail_init(&bootmem_list, &saved);
        memset(&pgdat, 0, sizeof(pgdat));
        memset(&rec, 0, sizeof(rec));
        pgdat.bdata = &rec;
        unsigned long first = page_to_pfn(chunk), end = first + (1UL << order);
        bootmem_node_init(&pgdat, __pa(map) >> PAGE_SHIFT, first, end);
        bootmem_node_free(&pgdat, first << PAGE_SHIFT, (end - first) << PAGE_SHIFT);
        memset(lowmem_page_address(chunk), 0x5a, PAGE_SIZE << order);
        return true;
    }

    void teardown() {
        list_del(&rec.list);
        list_splice_tail_init(&saved, &bootmem_list);
        mem_phase_current = saved_phase;
        __free_pages(chunk, order);
        free_page(map);
    }

    bool holds(const void *p, unsigned long size) const {
        unsigned long a = (unsigned long)p, base = (unsigned long)lowmem_page_address(chunk);
        return a >= base && a + size <= base + (PAGE_SIZE << order);
    }
};

static boot_node bn;

// From the boot allocator: a minimum shift without a warning, the memory
// cleared; a table larger than the node is halved until it fits.
static void boot_hash_boot_memory(xtest *t) {
    XT_ASSERT(t, bn.setup());
    unsigned long low = kernel_zone_pages, all = all_zone_pages;
    kernel_zone_pages = all_zone_pages = 65536;
    u32 mark = log_mark();
    unsigned int shift = 12, mask = 0;
    void *a = boot_hash_table_alloc("Boot", 8, 0, 20, HASH_BOOT_MEMORY | HASH_MIN_SHIFT, &shift,
                                    &mask, 0);
    bool a_in = bn.holds(a, 8UL << 12), a_zero = a && !((u32 *)a)[0] && !((u32 *)a)[8191];
    unsigned int big_shift = 0;
    void *b = boot_hash_table_alloc("Boot big", 4, 1UL << 17, 13, HASH_BOOT_MEMORY, &big_shift,
                                    nullptr, 0);
    bool b_in = bn.holds(b, 4UL << big_shift);
    kernel_zone_pages = low;
    all_zone_pages = all;
    bn.teardown();

    XT_EXPECT(t, a_in && a_zero);
    XT_EXPECT_EQ(t, shift, 12u); // 256 MB at one per MB is below the minimum
    XT_EXPECT_EQ(t, mask, 4095u);
    XT_EXPECT(t, !log_contains(mark, "Badness at "));
    // 512 KB and 256 KB no longer fit beside the first table; 128 KB does.
    XT_EXPECT(t, b_in);
    XT_EXPECT_EQ(t, big_shift, 15u);
    XT_EXPECT(t, log_contains(mark, "Boot big hash table entries: 32768 (order: 5, 131072 bytes)"));
}

// Nothing left at any size: the system stops, naming the table.
static void boot_hash_none_left(xtest *t) {
    XT_ASSERT(t, bn.setup());
    // Every frame of the node taken.
    XT_ASSERT(t, bootmem_try_alloc(PAGE_SIZE << boot_node::order, PAGE_SIZE, 0) != nullptr);
    printk("xtest: asking for a table with no boot memory left\n");
    boot_hash_table_alloc("Hopeless", 4, 4096, 13, HASH_BOOT_MEMORY, nullptr, nullptr, 0);
    bn.teardown();
    xtest_fail(t, __FILE__, __LINE__, "the table came back");
    printk("xtest: boot_hash_table_alloc returned\n");
}

XTEST_SUITE(boot_hash_panic, XTEST_CASE(boot_hash_none_left));

XTEST_SUITE(boot_hash,
            XTEST_CASE(boot_hash_sizes),
            XTEST_CASE(boot_hash_halving),
            XTEST_CASE(boot_hash_boot_memory),
            XTEST_CASE(boot_hash_bad_input));
