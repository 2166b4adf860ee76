// Zone tuning: min_free_kbytes from the memory size, watermarks, lowmem
// reserves and the reserve total on fixture zone sizes; the settings'
// handlers and their bad input; per-CPU list sizes; the zone list and the
// mobility choice; Reserve page blocks and the start-up value on the live
// zones.
#include <asm/page.h>
#include <mm/mm_internal.h>
#include <xumel/errno.h>
#include <xumel/int_sqrt.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/printk.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include "tuning_fixture.h"

#include <tests/kernel/framework/proc_files.h>
#include <xumel/cmdline.h>

static tuning_fixture tf;

struct zone_marks {
    unsigned long min, low, high;
    static zone_marks of(int i) {
        zone *z = node_zone(i);
        return { z->watermark[wmark_min], z->watermark[wmark_low], z->watermark[wmark_high] };
    }
    bool operator==(const zone_marks &o) const {
        return min == o.min && low == o.low && high == o.high;
    }
};

#define XT_EXPECT_MARKS(t, got, a, b, c)                                             \
    do {                                                                           \
        XT_EXPECT_EQ(t, (got).min, (unsigned long)(a));                            \
        XT_EXPECT_EQ(t, (got).low, (unsigned long)(b));                            \
        XT_EXPECT_EQ(t, (got).high, (unsigned long)(c));                           \
    } while (0)

// The start-up value follows the low memory: √(16 × kB), within 128..65536,
// and the watermarks of a single low zone follow from it.
static void tuning_min_free_from_memory(xtest *t) {
    static const struct {
        unsigned long dma, high;
        int kbytes;
        zone_marks dma_marks;
    } cases[] = {
        { 131072, 0, 2896, { 724, 905, 1086 } },  // 512 MB
        { 4096, 0, 512, { 128, 160, 192 } },      // 16 MB
        { 200, 0, 128, { 32, 40, 48 } },          // under 1 MB: the floor
        { 65536, 0, 2048, { 512, 640, 768 } },    // 256 MB
        { 196608, 65536, 3547, { 886, 1107, 1329 } }, // high memory does not count
    };
    for (auto &c : cases) {
        const unsigned long present[MAX_NR_ZONES] = { c.dma, 0, c.high, 0 };
        tf.enter(present);
        min_free_reserve_init();
        int kbytes = min_free_kbytes;
        zone_marks m = zone_marks::of(zone_type_dma);
        tf.leave();
        XT_EXPECT_EQ(t, kbytes, c.kbytes);
        XT_EXPECT_MARKS(t, m, c.dma_marks.min, c.dma_marks.low, c.dma_marks.high);
    }
}

// 768 MB low and 256 MB high, the board at 1 GB: the high zone's min is
// its own (present / 1024), its low and high steps come from its share of
// min_free_kbytes; reserves and the reserve total follow.
static void tuning_marks_and_reserves_1g(xtest *t) {
    const unsigned long present[MAX_NR_ZONES] = { 196608, 0, 65536, 0 };
    tf.enter(present);
    min_free_reserve_init();
    zone_marks dma = zone_marks::of(zone_type_dma), high = zone_marks::of(zone_type_highmem);
    unsigned long dma_lr[4], normal_lr[4], high_lr[4];
    memcpy(dma_lr, node_zone(0)->lowmem_reserve, sizeof(dma_lr));
    memcpy(normal_lr, node_zone(1)->lowmem_reserve, sizeof(normal_lr));
    memcpy(high_lr, node_zone(2)->lowmem_reserve, sizeof(high_lr));
    unsigned long total = reserve_pages_total;
    unsigned ratio_dma = node_zone(0)->inactive_ratio;
    tf.leave();

    XT_EXPECT_MARKS(t, dma, 886, 1107, 1329);
    XT_EXPECT_MARKS(t, high, 64, 137, 211);
    static const unsigned long want_dma[4] = { 0, 0, 256, 256 };
    static const unsigned long want_normal[4] = { 0, 0, 2048, 2048 };
    static const unsigned long want_high[4] = { 0, 0, 0, 0 };
    XT_EXPECT(t, !memcmp(dma_lr, want_dma, sizeof(want_dma)));
    XT_EXPECT(t, !memcmp(normal_lr, want_normal, sizeof(want_normal)));
    XT_EXPECT(t, !memcmp(high_lr, want_high, sizeof(want_high)));
    XT_EXPECT_EQ(t, total, 1585ul + 211); // DMA: high + its largest reserve; HighMem: high
    XT_EXPECT_EQ(t, ratio_dma, 1u);       // under a gigabyte
}

// A high-memory zone's min is present / 1024 kept within 32..128, whatever
// its share; the inactive ratio grows with the square root of gigabytes.
static void tuning_highmem_min_and_ratio(xtest *t) {
    static const struct {
        unsigned long high;
        unsigned long min;
        unsigned ratio;
    } cases[] = {
        { 16384, 32, 1 },    // 16: raised
        { 65536, 64, 1 },
        { 262144, 128, 3 },  // 256: lowered; 1 GB: √10
        { 1048576, 128, 6 }, // 4 GB: √40
    };
    for (auto &c : cases) {
        const unsigned long present[MAX_NR_ZONES] = { 65536, 0, c.high, 0 };
        tf.enter(present);
        min_free_kbytes = 1024;
        zones_watermarks_compute();
        zone_inactive_ratio_compute();
        zone_marks m = zone_marks::of(zone_type_highmem);
        unsigned ratio = node_zone(zone_type_highmem)->inactive_ratio;
        tf.leave();
        unsigned long share = 256 * c.high / 65536;
        XT_EXPECT_MARKS(t, m, c.min, c.min + share / 4, c.min + share / 2);
        XT_EXPECT_EQ(t, ratio, c.ratio);
    }
}

// "lowmem_reserve_ratio": three ratios, a repeated write changes nothing,
// 0 is stored back as 1, a short write sets the first ones only and a
// longer one the three; text that is no number is refused.
static void tuning_lowmem_reserve_handler(xtest *t) {
    const unsigned long present[MAX_NR_ZONES] = { 196608, 0, 65536, 0 };
    unsigned long first[4], again[4], by_one[4];
    char r[32];
    proc_file_guard f("sys/vm/lowmem_reserve_ratio");
    XT_ASSERT(t, f.f);
    tf.enter(present);
    ssize_t rc1 = f.write("256 32 32");
    memcpy(first, node_zone(0)->lowmem_reserve, sizeof(first));
    ssize_t rc2 = f.write("256 32 32\n");
    memcpy(again, node_zone(0)->lowmem_reserve, sizeof(again));
    ssize_t rc3 = f.write("0");
    memcpy(by_one, node_zone(0)->lowmem_reserve, sizeof(by_one));
    unsigned long normal_after = node_zone(1)->lowmem_reserve[2];
    ssize_t rc4 = f.read(r, sizeof(r));
    ssize_t rc_long = f.write("1 1 1 1");
    ssize_t rc_bad = f.write("x");
    int ratio_after_bad = lowmem_reserve_ratio[0];
    tf.leave();

    XT_EXPECT(t, rc1 == 9 && rc2 == 10 && rc3 == 1 && rc4 == 8);
    XT_EXPECT_EQ(t, first[2], 256ul);
    XT_EXPECT(t, !memcmp(first, again, sizeof(first)));
    XT_EXPECT_EQ(t, by_one[2], 65536ul); // ratio 1: all of the high zone
    XT_EXPECT_EQ(t, by_one[3], 65536ul);
    XT_EXPECT_EQ(t, normal_after, 2048ul); // the other ratios kept
    XT_EXPECT_STREQ(t, r, "1\t32\t32\n");
    XT_EXPECT_EQ(t, rc_long, 6); // three taken, the fourth left
    XT_EXPECT_EQ(t, rc_bad, -EINVAL);
    XT_EXPECT_EQ(t, ratio_after_bad, 1);
}

// "min_free_kbytes": a write recomputes the watermarks; a negative value or
// text that is no number is refused and changes nothing.
static void tuning_min_free_handler(xtest *t) {
    const unsigned long present[MAX_NR_ZONES] = { 131072, 0, 0, 0 };
    char r[16];
    proc_file_guard f("sys/vm/min_free_kbytes");
    XT_ASSERT(t, f.f);
    tf.enter(present);
    ssize_t rc = f.write("4096\n");
    zone_marks m = zone_marks::of(zone_type_dma);
    ssize_t rc_neg = f.write("-1");
    ssize_t rc_text = f.write("lots");
    zone_marks after = zone_marks::of(zone_type_dma);
    ssize_t rc_read = f.read(r, sizeof(r));
    tf.leave();

    XT_EXPECT_EQ(t, rc, 5);
    XT_EXPECT_MARKS(t, m, 1024, 1280, 1536);
    XT_EXPECT_EQ(t, rc_neg, -EINVAL);
    XT_EXPECT_EQ(t, rc_text, -EINVAL);
    XT_EXPECT(t, after == m);
    XT_EXPECT_EQ(t, rc_read, 5);
    XT_EXPECT_STREQ(t, r, "4096\n");
}

// "percpu_pagelist_fraction": at least 8; each populated zone's list gets
// high = present / fraction and batch = high / 4 within 1..96.
static void tuning_percpu_fraction_handler(xtest *t) {
    const unsigned long present[MAX_NR_ZONES] = { 131072, 0, 0, 0 };
    static const struct {
        const char *text;
        int rc, high, batch;
    } cases[] = {
        { "8", 1, 16384, 96 },
        { "2048", 4, 64, 16 },
        { "100000", 6, 1, 1 },
        { "7", -EINVAL, -1, -1 }, // refused: the lists keep their sizes
        { "0", -EINVAL, -1, -1 },
    };
    proc_file_guard f("sys/vm/percpu_pagelist_fraction");
    XT_ASSERT(t, f.f);
    for (auto &c : cases) {
        char r[16];
        tf.enter(present);
        int before_high = node_zone(0)->pcp.high, before_batch = node_zone(0)->pcp.batch;
        int high_zone_high = node_zone(2)->pcp.high;
        ssize_t rc = f.write(c.text);
        f.read(r, sizeof(r));
        int high = node_zone(0)->pcp.high, batch = node_zone(0)->pcp.batch;
        bool empty_zone_kept = node_zone(2)->pcp.high == high_zone_high;
        tf.leave();
        XT_EXPECT_EQ(t, rc, c.rc);
        XT_EXPECT(t, empty_zone_kept);
        if (c.rc < 0) {
            XT_EXPECT(t, high == before_high && batch == before_batch);
            XT_EXPECT_EQ(t, simple_strtol(r, nullptr, 10), percpu_pagelist_fraction);
        } else {
            XT_EXPECT_EQ(t, high, c.high);
            XT_EXPECT_EQ(t, batch, c.batch);
            XT_EXPECT_EQ(t, simple_strtol(r, nullptr, 10), simple_strtol(c.text, nullptr, 10));
        }
    }
}

// The per-CPU list sizes: batch 0 below 4096 pages, 31 from 512 MB on; a
// batch of 0 is stored as 1 with high 0, so every free spills at once.
static void tuning_pcp_sizes(xtest *t) {
    static const struct {
        unsigned long present;
        int batch;
    } cases[] = {
        { 0, 0 }, { 4095, 0 }, { 4096, 0 }, { 8192, 1 }, { 16384, 3 },
        { 65536, 15 }, { 131072, 31 }, { 1048576, 31 },
    };
    for (auto &c : cases) {
        zone z = {};
        z.present_pages = c.present;
        XT_EXPECT_EQ(t, zone_pcp_batch_size(&z), c.batch);
    }
    pcp_list z = {};
    pcp_list_setup(&z, 0);
    XT_EXPECT(t, z.high == 0 && z.batch == 1 && z.count == 0 && list_empty(&z.lists[0]));
    pcp_list_setup(&z, 31);
    XT_EXPECT(t, z.high == 186 && z.batch == 31);

    // The live zones got their sizes at set-up; a rebuild keeps them and
    // drains the list into the buddy lists.
    for (zone &zz : contig_page_data.node_zones) {
        if (!populated_zone(&zz))
            continue;
        page *p = alloc_pages(zone_idx(&zz) == zone_type_highmem ? __GFP_HIGHMEM : 0, 0);
        if (p)
            __free_pages(p, 0);
        long free_before = zone_page_state(&zz, vm_nr_free_pages) + zz.pcp.count;
        zone_pcp_rebuild(&zz);
        int b = zone_pcp_batch_size(&zz);
        XT_EXPECT_EQ(t, zz.pcp.count, 0);
        XT_EXPECT_EQ(t, zz.pcp.batch, max(1, b));
        XT_EXPECT_EQ(t, zz.pcp.high, 6 * b);
        XT_EXPECT_EQ(t, zone_page_state(&zz, vm_nr_free_pages), free_before);
    }
}

// The zone list holds the populated zones from the highest index down;
// mobility grouping is off below 81920 pages above the high watermarks.
static void tuning_zonelist(xtest *t) {
    zonelist *zl = &contig_page_data.node_zonelists[0];
    int n = 0;
    for (int i = MAX_NR_ZONES - 1; i >= 0; i--) {
        if (!populated_zone(node_zone(i)))
            continue;
        XT_EXPECT(t, zl->_zonerefs[n].zone == node_zone(i));
        XT_EXPECT_EQ(t, zl->_zonerefs[n].zone_idx, i);
        n++;
    }
    XT_EXPECT(t, zl->_zonerefs[n].zone == nullptr);
    XT_EXPECT(t, n >= 1);

    static const struct {
        unsigned long dma, high;
        const char *line;
        int refs;
    } cases[] = {
        { 65536, 0, "Built 1 zonelists in Zone order, mobility grouping off.  Total pages: 65536\n", 1 },
        { 81919, 0, "Built 1 zonelists in Zone order, mobility grouping off.  Total pages: 81919\n", 1 },
        { 65536, 16384, "Built 1 zonelists in Zone order, mobility grouping on.  Total pages: 81920\n", 2 },
    };
    for (auto &c : cases) {
        const unsigned long present[MAX_NR_ZONES] = { c.dma, 0, c.high, 0 };
        u32 mark = log_mark();
        tf.enter(present);
        zonelists_build_all();
        int off = mobility_grouping_off;
        zonelist got = *zl;
        tf.leave();
        char text[256];
        XT_EXPECT(t, strstr(log_text_since(mark, text, sizeof(text)), c.line) != nullptr);
        XT_EXPECT_EQ(t, off, c.high ? 0 : 1);
        XT_EXPECT(t, got._zonerefs[0].zone == node_zone(c.high ? 2 : 0));
        XT_EXPECT(t, got._zonerefs[c.refs].zone == nullptr);
        XT_EXPECT(t, got.zlcache_ptr == nullptr);
    }
}

// The start-up call ran from the initcalls: the watermarks are those of
// this board's low memory (run first, before any case recomputes them).
static void tuning_boot_state(xtest *t) {
    unsigned long low_pages = 0;
    for (zone &z : contig_page_data.node_zones)
        if (!is_highmem(&z))
            low_pages += z.present_pages;
    XT_EXPECT_EQ(t, (unsigned long)min_free_kbytes,
                 clamp(int_sqrt(low_pages * 4 * 16), 128UL, 65536UL));
    for (zone &z : contig_page_data.node_zones) {
        if (!populated_zone(&z))
            continue;
        XT_EXPECT(t, z.watermark[wmark_min] > 0);
        XT_EXPECT(t, z.watermark[wmark_high] > z.watermark[wmark_low]);
    }
    XT_EXPECT(t, reserve_pages_total > 0);
}

static int reserve_blocks(zone *z) {
    int n = 0;
    unsigned long end = z->zone_start_pfn + z->spanned_pages;
    for (unsigned long pfn = z->zone_start_pfn; pfn < end; pfn += pageblock_nr_pages)
        if (pfn < max_mapnr && get_pageblock_migratetype(pfn_to_page(pfn)) == mobility_reserve)
            n++;
    return n;
}

// The start-up computation on the live zones: min_free_kbytes from this
// board's low memory and a Reserve block per zone (two once min needs
// them, back to one after), all with mobility grouping on.
static void tuning_live_start_up(xtest *t) {
    unsigned long low_pages = 0;
    for (zone &z : contig_page_data.node_zones) {
        if (!is_highmem(&z))
            low_pages += z.present_pages;
        irq_spin_guard g(&z.lock);
        memset(z.watermark, 0, sizeof(z.watermark)); // as at start-up
    }
    min_free_reserve_init();
    unsigned long want = clamp(int_sqrt(low_pages * 4 * 16), 128UL, 65536UL);
    XT_EXPECT_EQ(t, (unsigned long)min_free_kbytes, want);
    zone *dma = node_zone(zone_type_dma);
    XT_EXPECT_EQ(t, (u64)dma->watermark[wmark_min],
                 (u64)(min_free_kbytes / 4) * dma->present_pages / low_pages);

    if (mobility_grouping_off) {
        // Every block counts as unmovable: none becomes Reserve.
        for (zone &z : contig_page_data.node_zones)
            if (populated_zone(&z))
                XT_EXPECT_EQ(t, reserve_blocks(&z), 0);
        return;
    }
    for (zone &z : contig_page_data.node_zones)
        if (populated_zone(&z))
            XT_EXPECT_EQ(t, reserve_blocks(&z), 1);
    int saved = min_free_kbytes;
    min_free_kbytes = (int)((u64)4 * (pageblock_nr_pages + 1) * low_pages / dma->present_pages + 4);
    zones_watermarks_compute();
    XT_EXPECT(t, dma->watermark[wmark_min] > pageblock_nr_pages);
    XT_EXPECT_EQ(t, reserve_blocks(dma), 2);
    long free_before = zone_page_state(dma, vm_nr_free_pages);
    min_free_kbytes = saved;
    zones_watermarks_compute();
    XT_EXPECT_EQ(t, reserve_blocks(dma), 1);
    XT_EXPECT_EQ(t, zone_page_state(dma, vm_nr_free_pages), free_before); // nothing lost
}

XTEST_SUITE(zone_tuning,
            XTEST_CASE(tuning_boot_state),
            XTEST_CASE(tuning_min_free_from_memory),
            XTEST_CASE(tuning_marks_and_reserves_1g),
            XTEST_CASE(tuning_highmem_min_and_ratio),
            XTEST_CASE(tuning_lowmem_reserve_handler),
            XTEST_CASE(tuning_min_free_handler),
            XTEST_CASE(tuning_percpu_fraction_handler),
            XTEST_CASE(tuning_pcp_sizes),
            XTEST_CASE(tuning_zonelist),
            XTEST_CASE(tuning_live_start_up));
