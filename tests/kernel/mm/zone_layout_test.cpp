// The early region table and zone spans over saved-and-restored copies of
// the layout; and the memory set-up as it came out of this boot: the
// summary line in the log ring against the zones and the memory blocks.
#include <asm/mmu.h>
#include <asm/page.h>
#include <mm/bootmem_internal.h>
#include <xumel/bootmem.h>
#include <xumel/cmdline.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/lmb.h>
#include <xumel/mm.h>
#include <xumel/printk.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>
#include <tests/kernel/framework/log_text.h>
#include <mm/mm_internal.h>

struct layout_scratch {
    early_region_table map;
    unsigned long lowest[MAX_NR_ZONES], highest[MAX_NR_ZONES], movable_start;
    int movable;
    layout_scratch() {
        map = early_node_map;
        memcpy(lowest, zone_lowest_pfn, sizeof(lowest));
        memcpy(highest, zone_highest_pfn, sizeof(highest));
        movable_start = zone_movable_start[0];
        movable = movable_zone;
        early_memory_regions_clear();
    }
    ~layout_scratch() {
        early_node_map = map;
        memcpy(zone_lowest_pfn, lowest, sizeof(lowest));
        memcpy(zone_highest_pfn, highest, sizeof(highest));
        zone_movable_start[0] = movable_start;
        movable_zone = movable;
    }
};

static char ring[65536];

// Finds text in a copy of what the ring still holds; null when it is absent.
static const char *ring_find(const char *text) {
    return strstr(log_since(log_oldest(), ring, sizeof(ring)), text);
}

// Ranges of a node merge when they touch or overlap; the 33rd distinct
// one is refused.
static void layout_region_add(xtest *t) {
    layout_scratch s;
    early_memory_region_add(0, 100, 200);
    early_memory_region_add(0, 150, 180); // inside
    early_memory_region_add(0, 200, 250); // extends the end
    early_memory_region_add(0, 50, 100);  // extends the start
    XT_EXPECT_EQ(t, early_node_map.count, 1);
    XT_EXPECT_EQ(t, early_node_map.entries[0].start_pfn, 50u);
    XT_EXPECT_EQ(t, early_node_map.entries[0].end_pfn, 250u);

    for (int i = 1; i < MAX_ACTIVE_REGIONS; i++)
        early_memory_region_add(0, 1000 * i, 1000 * i + 10);
    XT_EXPECT_EQ(t, early_node_map.count, MAX_ACTIVE_REGIONS);
    early_memory_region_add(0, 900000, 900010);
    XT_EXPECT_EQ(t, early_node_map.count, MAX_ACTIVE_REGIONS);
    XT_EXPECT(t, ring_find("More than 32 memory regions, truncating") != nullptr);
}

static void layout_region_remove(xtest *t) {
    static const struct {
        unsigned long start, end;
        int count;
        u32 first[2], second[2];
    } cases[] = {
        { 120, 130, 2, { 100, 120 }, { 130, 200 } }, // splits the region
        { 100, 200, 1, { 0, 0 }, { 0, 0 } },         // an emptied first entry stays
        { 50, 150, 1, { 150, 200 }, { 0, 0 } },      // cuts its beginning
        { 150, 250, 1, { 100, 150 }, { 0, 0 } },     // cuts its end
    };
    for (const auto &c : cases) {
        layout_scratch s;
        early_memory_region_add(0, 100, 200);
        early_memory_region_remove(0, c.start, c.end);
        XT_EXPECT_EQ(t, early_node_map.count, c.count);
        XT_EXPECT_EQ(t, early_node_map.entries[0].start_pfn, c.first[0]);
        XT_EXPECT_EQ(t, early_node_map.entries[0].end_pfn, c.first[1]);
        XT_EXPECT_EQ(t, early_node_map.entries[1].start_pfn, c.second[0]);
        XT_EXPECT_EQ(t, early_node_map.entries[1].end_pfn, c.second[1]);
    }
    layout_scratch s;
    early_memory_region_add(0, 0, 10);
    early_memory_region_add(0, 20, 30);
    early_memory_region_add(0, 40, 50);
    early_memory_region_remove(0, 15, 35);
    XT_EXPECT_EQ(t, early_node_map.count, 2);
    XT_EXPECT_EQ(t, early_node_map.entries[1].start_pfn, 40u);
}

// Holes, spans with and without a movable zone, and a node with no regions.
static void layout_spans_and_holes(xtest *t) {
    layout_scratch s;
    early_memory_region_add(0, 0, 100);
    early_memory_region_add(0, 200, 1000);
    XT_EXPECT_EQ(t, frame_range_holes(0, 1200), 300ul);
    XT_EXPECT_EQ(t, frame_range_holes(50, 250), 100ul);
    XT_EXPECT_EQ(t, frame_range_holes(120, 180), 60ul);

    // Zone 0 ends at split, zone 2 at 1000; zone 1 stays empty.
    static const struct {
        unsigned long split, movable_start;
        int movable_zone;
        unsigned long span[MAX_NR_ZONES], holes[MAX_NR_ZONES];
    } cases[] = {
        { 600, 0, 0, { 600, 0, 400, 0 }, { 100, 0, 0, 0 } },
        { 600, 800, zone_type_highmem, { 600, 0, 200, 200 }, { 100, 0, 0, 0 } },
        { 1000, 400, zone_type_dma, { 400, 0, 0, 600 }, { 100, 0, 0, 0 } },
    };
    for (const auto &c : cases) {
        const unsigned long lows[] = { 0, c.split, c.split, 0 }, highs[] = { c.split, c.split, 1000, 0 };
        memcpy(zone_lowest_pfn, lows, sizeof(lows));
        memcpy(zone_highest_pfn, highs, sizeof(highs));
        zone_movable_start[0] = c.movable_start;
        movable_zone = c.movable_zone;
        for (int z = 0; z < MAX_NR_ZONES; z++) {
            XT_EXPECT_EQ(t, zone_span_in_node(0, z), c.span[z]);
            XT_EXPECT_EQ(t, zone_holes_in_node(0, z), c.holes[z]);
        }
    }

    early_memory_regions_clear();
    XT_EXPECT_EQ(t, early_node_min_pfn(0), 0ul);
    XT_EXPECT(t, ring_find("Could not find start_pfn for node 0") != nullptr);
}

XTEST_SUITE(zone_layout,
            XTEST_CASE(layout_region_add),
            XTEST_CASE(layout_region_remove),
            XTEST_CASE(layout_spans_and_holes));

// The summary of this boot: total RAM as the memory blocks (and "mem=")
// give it, the zones' present pages within it, high memory above low.
static void mem_summary_line(xtest *t) {
    const char *line = ring_find("Memory: ");
    XT_ASSERT(t, line != nullptr);
    unsigned long avail, total, code, reserved, data, bss, init;
    XT_ASSERT(t, sscanf(line, "Memory: %luk/%luk available (%luk kernel code, %luk reserved, "
                              "%luk data, %luk bss, %luk init)",
                        &avail, &total, &code, &reserved, &data, &bss, &init) == 7);
    XT_EXPECT_EQ(t, total, (unsigned long)(lmb_sum_memory() >> 10));
    XT_EXPECT_EQ(t, total, num_physpages * 4);
    const char *mem = strstr(boot_command_line, "mem=");
    if (mem && (mem == boot_command_line || mem[-1] == ' '))
        XT_EXPECT_EQ(t, (unsigned long long)total << 10, memparse(mem + 4, nullptr));
    XT_EXPECT(t, code > 0 && bss > 0 && init > 0);
    XT_EXPECT(t, avail + reserved <= total && avail > total / 2);
    // The RAM image's pages came back once it was unpacked.
    unsigned long freed = 0, start, end;
    const char *rd = ring_find("initrd_start 0x");
    if (rd && ring_find("Freeing initrd memory: ") &&
        sscanf(rd, "initrd_start 0x%lx initrd_end 0x%lx", &start, &end) == 2)
        freed = (end - start + PAGE_SIZE - 1) / PAGE_SIZE * 4;
    XT_EXPECT_EQ(t, totalram_pages * 4 + reserved, total + freed);

    unsigned long present = 0;
    for (zone &z : contig_page_data.node_zones)
        present += z.present_pages;
    XT_EXPECT(t, present <= num_physpages);
    XT_EXPECT_EQ(t, max_mapnr, max_frame);
    XT_EXPECT_EQ(t, max_low_frame, (unsigned long)(lowmem_end >> PAGE_SHIFT));
    zone *high = &contig_page_data.node_zones[zone_type_highmem];
    XT_EXPECT_EQ(t, high->spanned_pages, max_frame - max_low_frame);
    XT_EXPECT_EQ(t, totalhigh_pages, high->spanned_pages); // nothing is reserved up there
    XT_EXPECT(t, ring_find("Zone PFN ranges:") != nullptr);
}

XTEST_SUITE(mem_summary, XTEST_CASE(mem_summary_line));
