// The VM counters through allocation and freeing, and the text of the
// vmstat, zoneinfo, buddyinfo and pagetypeinfo files and of the memory
// report, checked against the live zones.
#include <asm/page.h>
#include <mm/mm_internal.h>
#include <xumel/gfp.h>
#include <xumel/highmem.h>
#include <xumel/irqflags.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/cmdline.h>
#include <xumel/err.h>
#include <xumel/errno.h>
#include <xumel/list.h>
#include <xumel/slab.h>
#include <xumel/string.h>
#include <xumel/vmstat.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/framework/log_text.h>

#include "drain_fixture.h"
#include "tuning_fixture.h"
#include <mm/highmem_internal.h>

// The whole text of a seq-file iterator, as a read from position 0 makes it.
static const char *seq_text(const seq_iter_ops *ops, char *buf, size_t size, int *records) {
    seq_file m;
    // One byte is held back from the iterator, so the terminator written after stop fits even when
    // the text fills the buffer.
    seq_buffer_init(&m, buf, size - 1);
    loff_t pos = 0;
    int n = 0;
    void *v = ops->start(&m, &pos);
    // A null from start means end of file and an error pointer means failure. Either way nothing
    // is shown and the record count stays 0.
    while (v && !IS_ERR(v)) {
        ops->show(&m, v);
        n++;
        v = ops->next(&m, v, &pos);
    }
    // stop runs on every path and gets the last value of v, which may be null or an error pointer.
    ops->stop(&m, v);
    buf[m.count] = '\0';
    if (records)
        *records = n;
    return buf;
}

// Allocation counts pgalloc of the zone the block came from, freeing counts
// pgfree; both by pages. The free-page counter moves by the block in the
// zone and globally.
static void vmstat_alloc_free_counts(xtest *t) {
    // Order 3 and order 2 take whole blocks of 8 and 4 pages, while order 0 goes through the
    // per-CPU list. The zone is the one the block must come from.
    static const struct {
        gfp_t gfp;
        unsigned order;
        int zone;
    } cases[] = {
        { GFP_KERNEL, 3, zone_type_dma },
        { GFP_KERNEL, 0, zone_type_dma },
        { GFP_KERNEL | __GFP_HIGHMEM, 2, zone_type_highmem },
    };
    for (auto &c : cases) {
        zone *z = node_zone(c.zone);
        if (!populated_zone(z))
            continue; // no high memory on this board
        // Emptying the per-CPU list first makes its count 0 in the baseline. The checks after the
        // last drain rely on that, as they compare the bare free counters with it.
        pcp_drain_all();
        // The per-zone allocation events follow one another in zone order, so the zone index is
        // added to the first of them.
        unsigned long alloc0 = vm_event_counts[vm_pgalloc_dma + c.zone];
        unsigned long free0 = vm_event_counts[vm_pgfree];
        long zfree0 = zone_page_state(z, vm_nr_free_pages) + z->pcp.count;
        long gfree0 = global_page_state(vm_nr_free_pages);
        page *p = alloc_pages(c.gfp, c.order);
        XT_ASSERT(t, p != nullptr);
        XT_EXPECT_EQ(t, page_zonenum(p), c.zone);
        // The event counts pages, not calls: the order 3 case must add 1 << 3 = 8.
        XT_EXPECT_EQ(t, vm_event_counts[vm_pgalloc_dma + c.zone] - alloc0, 1ul << c.order);
        // Single pages may have been taken in a batch onto the per-CPU list.
        XT_EXPECT_EQ(t, zone_page_state(z, vm_nr_free_pages) + z->pcp.count,
                     zfree0 - (1L << c.order));
        __free_pages(p, c.order);
        // Checked before the drain: a page counts as freed when it is handed back, even if it only
        // reaches the per-CPU list.
        XT_EXPECT_EQ(t, vm_event_counts[vm_pgfree] - free0, 1ul << c.order);
        pcp_drain_all();
        XT_EXPECT_EQ(t, zone_page_state(z, vm_nr_free_pages), zfree0);
        XT_EXPECT_EQ(t, global_page_state(vm_nr_free_pages), gfree0);
    }
    // The global counter is the sum of the zones'.
    long sum = 0;
    // Every zone is added, the unpopulated ones too, so a stray count in an empty zone would show
    // up here.
    for (zone &z : contig_page_data.node_zones)
        sum += zone_page_state(&z, vm_nr_free_pages);
    XT_EXPECT_EQ(t, global_page_state(vm_nr_free_pages), sum);
}

// Shared by the tests of the four files. Each seq_text call overwrites it, so pointers into an
// earlier text must not be used afterwards.
static char text[16384];

// /proc/vmstat: 67 lines, zone counters then events in the table's order,
// pgpgin and pgpgout in kilobytes; a read past the end gives nothing.
static void vmstat_file_text(xtest *t) {
    unsigned long saved_in = vm_event_counts[vm_pgpgin], saved_out = vm_event_counts[vm_pgpgout];
    // The file shows half the sector count, rounded down: 1001 sectors give 500 and 6 give 3. The
    // odd value tests the rounding.
    vm_event_counts[vm_pgpgin] = 1001; // sectors
    vm_event_counts[vm_pgpgout] = 6;
    int records;
    seq_text(&vmstat_seq_ops, text, sizeof(text), &records);
    // The real counters go back before the first check, so a failed check cannot leave the
    // invented values behind.
    vm_event_counts[vm_pgpgin] = saved_in;
    vm_event_counts[vm_pgpgout] = saved_out;

    XT_EXPECT_EQ(t, records, NR_VMSTAT_ITEMS);
    XT_EXPECT_EQ(t, count_substr(text, "\n"), NR_VMSTAT_ITEMS);
    const char *line = text;
    // Each pass compares the start of one line with one name. The space required after the name
    // rejects a longer name that merely begins the same way. If the text has too few lines the
    // walk fails or stops early, and the newline count above fails as well.
    for (int i = 0; i < NR_VMSTAT_ITEMS && line; i++) {
        size_t len = strlen(vmstat_names[i]);
        XT_EXPECT(t, !strncmp(line, vmstat_names[i], len) && line[len] == ' ');
        line = strchr(line, '\n');
        if (line)
            line++;
    }
    // The leading newline ties the match to the start of a line, and ending in the next name
    // checks the order of the entries as well as the two values.
    XT_EXPECT(t, strstr(text, "\npgpgin 500\npgpgout 3\npswpin ") != nullptr);
    XT_EXPECT(t, strstr(text, "\nunevictable_pgs_mlockfreed ") != nullptr);
    XT_EXPECT(t, !strncmp(text, "nr_free_pages ", 14));
    // The name table holds the zone counters first and the events after them, so an event's name
    // is at NR_VM_ZONE_STAT_ITEMS plus its index.
    XT_EXPECT_EQ(t, strcmp(vmstat_names[NR_VM_ZONE_STAT_ITEMS - 1], "nr_shmem"), 0);
    XT_EXPECT_EQ(t, strcmp(vmstat_names[NR_VM_ZONE_STAT_ITEMS + vm_pgfree], "pgfree"), 0);

    seq_file m;
    seq_buffer_init(&m, text, sizeof(text));
    // Positions run from 0 to NR_VMSTAT_ITEMS - 1. The first one past them must give null, which
    // is end of file and not an error.
    loff_t pos = NR_VMSTAT_ITEMS;
    XT_EXPECT(t, vmstat_file_start(&m, &pos) == nullptr);
    pos = NR_VMSTAT_ITEMS - 1;
    void *v = vmstat_file_start(&m, &pos);
    XT_ASSERT(t, v && !IS_ERR(v));
    vmstat_file_show(&m, v);
    // The result of next is not kept, so stop receives the pointer that start returned.
    XT_EXPECT(t, vmstat_file_next(&m, v, &pos) == nullptr);
    vmstat_file_stop(&m, v);
    m.buf[m.count] = '\0';
    XT_EXPECT(t, !strncmp(text, "unevictable_pgs_mlockfreed ", 27));

    unsigned long ev[NR_VM_EVENT_ITEMS];
    // Filled with ones beforehand, so an entry that all_vm_events left unwritten could not pass
    // for a small count.
    memset(ev, 0xff, sizeof(ev));
    all_vm_events(ev);
    XT_EXPECT_EQ(t, ev[vm_pgfree], vm_event_counts[vm_pgfree]);
}

// With no memory left the snapshot cannot be taken: the read fails with
// -ENOMEM and nothing is shown.
static void vmstat_file_no_memory(xtest *t) {
    memory_drain drain;
    // The objects the general cache still has, chained through their first word.
    void *objects = nullptr;
    // Objects of the size of a full table of counters are taken until none is left, so that a
    // snapshot of that size finds no free object either. The bound ends the loop should allocation
    // never fail.
    for (int i = 0; i < 100000; i++) {
        void **o = (void **)kmalloc(NR_VMSTAT_ITEMS * sizeof(unsigned long),
                                    GFP_KERNEL | __GFP_NOWARN);
        if (!o)
            break;
        *o = objects;
        objects = o;
    }

    seq_file m;
    seq_buffer_init(&m, text, sizeof(text));
    loff_t pos = 0;
    void *v = vmstat_file_start(&m, &pos);
    // Only noted here and checked at the end, once the objects and the drained memory have been
    // given back.
    bool failed = IS_ERR(v) && PTR_ERR(v) == -ENOMEM;
    // Reached only if start wrongly succeeds; the text shown then makes the check of m.count fail
    // too.
    if (v && !IS_ERR(v))
        vmstat_file_show(&m, v);
    vmstat_file_stop(&m, v);

    while (objects) {
        // The link lies inside the object, so it has to be read before the object is freed.
        void *next = *(void **)objects;
        kfree(objects);
        objects = next;
    }
    drain.release();
    XT_EXPECT(t, failed);
    XT_EXPECT_EQ(t, m.count, (size_t)0);
}

// Finds the line of a zone in a per-zone file: "Node 0, zone %8s".
static const char *zone_line(const char *text, const zone *z) {
    char head[32];
    // The name is padded on the left to eight characters, so DMA has five extra spaces before it.
    // The result is null when the zone has no line.
    snprintf(head, sizeof(head), "Node 0, zone %8s", z->name);
    return strstr(text, head);
}

// buddyinfo and zoneinfo show every populated zone and no other, with the
// zone's own figures.
static void vmstat_zone_files(xtest *t) {
    // The text is compared with the free lists as they stand after it was made, so no step in
    // between may allocate or free pages.
    pcp_drain_all();
    seq_text(&buddyinfo_seq_ops, text, sizeof(text), nullptr);
    int populated = 0;
    for (zone &z : contig_page_data.node_zones) {
        const char *line = zone_line(text, &z);
        if (!populated_zone(&z)) {
            XT_EXPECT(t, line == nullptr);
            continue;
        }
        populated++;
        XT_ASSERT(t, line != nullptr);
        // Skips the 13 characters of the prefix, the 8 of the padded name and one space, which
        // leads to the count of order 0.
        line += strlen("Node 0, zone ") + 8 + 1;
        for (int o = 0; o < MAX_ORDER; o++) {
            unsigned long n;
            int used;
            // %n stores how many characters were read and does not add to the result, so 1 means
            // one number was found. A missing column fails, because the scan then runs into the
            // text of the next line.
            XT_ASSERT(t, sscanf(line, "%lu %n", &n, &used) == 1);
            XT_EXPECT_EQ(t, n, zone_free_count(&z, o));
            line += used;
        }
    }
    XT_EXPECT_EQ(t, count_substr(text, "\n"), populated);

    seq_text(&zoneinfo_seq_ops, text, sizeof(text), nullptr);
    XT_EXPECT_EQ(t, count_substr(text, "Node 0, zone "), populated);
    // Counter names are padded to 12 characters and followed by a space: nr_shmem has 8, so five
    // spaces come after it. The longer name below gets just the one.
    XT_EXPECT_EQ(t, count_substr(text, "\n    nr_shmem     "), populated);
    XT_EXPECT_EQ(t, count_substr(text, "\n    nr_slab_reclaimable "), populated); // longer than 12
    zone *z = node_zone(zone_type_dma);
    const char *s = zone_line(text, z);
    XT_ASSERT(t, s != nullptr);
    unsigned long free, min, low, high, scanned, spanned, present;
    // White space in a scan format matches a run of any length, so this checks the labels and
    // their order but not the exact columns. The free and scanned figures are read to get past
    // them and are not compared.
    XT_ASSERT(t, sscanf(s, "Node 0, zone      DMA\n  pages free     %lu\n        min      %lu\n"
                           "        low      %lu\n        high     %lu\n        scanned  %lu\n"
                           "        spanned  %lu\n        present  %lu\n    nr_free_pages",
                        &free, &min, &low, &high, &scanned, &spanned, &present) == 7);
    XT_EXPECT_EQ(t, min, z->watermark[wmark_min]);
    XT_EXPECT_EQ(t, low, z->watermark[wmark_low]);
    XT_EXPECT_EQ(t, high, z->watermark[wmark_high]);
    XT_EXPECT_EQ(t, spanned, z->spanned_pages);
    XT_EXPECT_EQ(t, present, z->present_pages);
    char want[160];
    // Built as literal text, so here the spacing and line breaks must match exactly, unlike in the
    // scan above.
    snprintf(want, sizeof(want), "\n        protection: (%lu, %lu, %lu, %lu)\n  pagesets\n    cpu: 0\n"
                                 "              count: %d\n              high:  %d\n"
                                 "              batch: %d\n  all_unreclaimable: 0\n",
             z->lowmem_reserve[0], z->lowmem_reserve[1], z->lowmem_reserve[2],
             z->lowmem_reserve[3], z->pcp.count, z->pcp.high, z->pcp.batch);
    XT_EXPECT(t, strstr(s, want) != nullptr);
    snprintf(want, sizeof(want), "  start_pfn:         %lu\n  inactive_ratio:    %u\n",
             z->zone_start_pfn, z->inactive_ratio);
    XT_EXPECT(t, strstr(s, want) != nullptr);
}

// pagetypeinfo: its headers, a free-list line per zone and type whose pages
// add up to the zone's free pages, and a block count per zone.
static void vmstat_pagetypeinfo(xtest *t) {
    pcp_drain_all();
    seq_text(&pagetypeinfo_seq_ops, text, sizeof(text), nullptr);
    // The two figures agree: 1 << 14 is 16384 pages. The comparison leaves out the terminator,
    // since more columns follow.
    static const char head[] = "Page block order: 14\nPages per block:  16384\n\n"
                               "Free pages count per migrate type at order       0      1 ";
    XT_EXPECT(t, !strncmp(text, head, sizeof(head) - 1));
    XT_EXPECT(t, strstr(text, "\n\nNumber of blocks type     Unmovable  Reclaimable      Movable "
                              "     Reserve      Isolate \n") != nullptr);
    for (zone &z : contig_page_data.node_zones) {
        char head[48];
        // Free-list lines pad the node number and block-count lines do not, so the two headings
        // built in this loop cannot match each other's lines.
        snprintf(head, sizeof(head), "Node    0, zone %8s, type ", z.name);
        if (!populated_zone(&z)) {
            XT_EXPECT(t, strstr(text, head) == nullptr);
            continue;
        }
        long pages = 0;
        for (int type = 0; type < MIGRATE_TYPES; type++) {
            char h[64];
            snprintf(h, sizeof(h), "%s%12s ", head, migratetype_names[type]);
            const char *line = strstr(text, h);
            XT_ASSERT(t, line != nullptr);
            line += strlen(h);
            for (int o = 0; o < MAX_ORDER; o++) {
                unsigned long n;
                int used;
                XT_ASSERT(t, sscanf(line, "%lu %n", &n, &used) == 1);
                // A block of order o is 1 << o pages, so 3 free blocks of order 2 add 12.
                pages += (long)n << o;
                line += used;
            }
        }
        XT_EXPECT_EQ(t, pages, zone_page_state(&z, vm_nr_free_pages));

        snprintf(head, sizeof(head), "\nNode 0, zone %8s ", z.name);
        const char *line = strstr(text, head);
        XT_ASSERT(t, line != nullptr);
        unsigned long c[MIGRATE_TYPES];
        // The five conversions and the sum below are written out by hand and must change together
        // with MIGRATE_TYPES.
        XT_ASSERT(t, sscanf(line + strlen(head), "%lu %lu %lu %lu %lu", &c[0], &c[1], &c[2], &c[3],
                            &c[4]) == 5);
        unsigned long blocks = c[0] + c[1] + c[2] + c[3] + c[4];
        // A zone may span beyond the last mapped frame, so its end is cut at max_mapnr. A partly
        // filled last block still counts as one: 16385 pages make 2 blocks.
        unsigned long end = min(z.zone_start_pfn + z.spanned_pages, max_mapnr);
        XT_EXPECT_EQ(t, blocks, DIV_ROUND_UP(end - z.zone_start_pfn, pageblock_nr_pages));
    }
}

static char report[16384];

// The number before label in the report; ~0 when the label is missing.
static unsigned long census_count(const char *text, const char *label) {
    const char *p = strstr(text, label);
    if (!p)
        return ~0UL;
    const char *d = p;
    // Steps back over the digits that end where the label begins, stopping at the start of the
    // text. For "4096 pages RAM" it moves back four characters, and the loop below reads them
    // forward as 4096.
    while (d > text && d[-1] >= '0' && d[-1] <= '9')
        d--;
    unsigned long n = 0;
    for (; d < p; d++)
        n = n * 10 + (*d - '0');
    return n;
}

// The memory report: the per-CPU lists, the counters, each zone in kB with
// its reserves, the free areas adding up, the frame census.
static void mem_report_text(xtest *t) {
    pcp_drain_all();
    // Taken before the report is printed, so that only what is logged from here on is copied out.
    u32 mark = log_mark();
    show_memory_summary();
    log_text_since(mark, report, sizeof(report));

    XT_EXPECT(t, strstr(report, "Mem-Info:\n") != nullptr);
    XT_EXPECT(t, strstr(report, "\n active_file:") != nullptr);
    XT_EXPECT(t, strstr(report, " total pagecache pages\n") != nullptr);
    XT_EXPECT(t, strstr(report, "0 pages in swap cache\n") != nullptr);
    XT_EXPECT(t, strstr(report, "Total swap = 0kB\n") != nullptr);
    for (zone &z : contig_page_data.node_zones) {
        char want[128];
        // Two places are looked up for each zone: its per-CPU heading and its line of free areas.
        // The colon right after the name tells the latter from the "free:" line. An unpopulated
        // zone must have neither.
        snprintf(want, sizeof(want), "%s per-cpu:\n", z.name);
        const char *pcp = strstr(report, want);
        snprintf(want, sizeof(want), "\n%s: ", z.name);
        const char *areas = strstr(report, want);
        if (!populated_zone(&z)) {
            XT_EXPECT(t, pcp == nullptr && areas == nullptr);
            continue;
        }
        XT_ASSERT(t, pcp != nullptr && areas != nullptr);
        snprintf(want, sizeof(want), "%s per-cpu:\nCPU    0: hi:%5d, btch:%4d usd:%4d\n", z.name,
                 z.pcp.high, z.pcp.batch, z.pcp.count);
        XT_EXPECT(t, strstr(report, want) != nullptr);

        // Counters are in pages and the report is in kB, hence the factor 4 for 4096-byte pages.
        snprintf(want, sizeof(want), "\n%s free:%lukB min:%lukB low:%lukB high:%lukB active_anon:",
                 z.name, zone_page_state(&z, vm_nr_free_pages) * 4, z.watermark[0] * 4,
                 z.watermark[1] * 4, z.watermark[2] * 4);
        const char *zl = strstr(report, want);
        XT_ASSERT(t, zl != nullptr);
        snprintf(want, sizeof(want), " present:%lukB mlocked:", z.present_pages * 4);
        // The match starts at the newline before the zone's line, so the search for the line's end
        // begins one character later. Requiring the next two matches to lie before that end keeps
        // a later zone's line from satisfying them.
        const char *eol = strchr(zl + 1, '\n');
        const char *present = strstr(zl, want);
        XT_EXPECT(t, present && present < eol);
        const char *unrec = strstr(zl, " all_unreclaimable? no\nlowmem_reserve[]:");
        XT_EXPECT(t, unrec && unrec < eol);
        snprintf(want, sizeof(want), "lowmem_reserve[]: %lu %lu %lu %lu\n", z.lowmem_reserve[0],
                 z.lowmem_reserve[1], z.lowmem_reserve[2], z.lowmem_reserve[3]);
        XT_EXPECT(t, strstr(zl, want) != nullptr);

        // The 3 covers the newline, the colon and the space around the name: for DMA, 6 characters
        // in all.
        const char *a = areas + strlen(z.name) + 3;
        unsigned long sum = 0;
        for (int o = 0; o < MAX_ORDER; o++) {
            unsigned long n, size;
            int used;
            XT_ASSERT(t, sscanf(a, "%lu*%lukB %n", &n, &size, &used) == 2);
            // Block sizes double with each order: 4 kB at order 0, 32 kB at order 3.
            XT_EXPECT_EQ(t, size, 4ul << o);
            XT_EXPECT_EQ(t, n, zone_free_count(&z, o));
            sum += n * size;
            a += used;
        }
        unsigned long total;
        // After the last order comes the printed total, which must equal both the sum of the
        // columns and the zone's free-page counter.
        XT_ASSERT(t, sscanf(a, "= %lukB", &total) == 1);
        XT_EXPECT_EQ(t, total, sum);
        XT_EXPECT_EQ(t, total, (unsigned long)zone_page_state(&z, vm_nr_free_pages) * 4);
    }

    unsigned long ram = census_count(report, " pages RAM\n");
    unsigned long high = census_count(report, " pages HighMem\n");
    unsigned long reserved = census_count(report, " pages reserved\n");
    unsigned long shared = census_count(report, " pages shared\n");
    unsigned long nonshared = census_count(report, " pages non-shared\n");
    XT_EXPECT_EQ(t, ram, max_mapnr);
    XT_EXPECT_EQ(t, high, node_zone(zone_type_highmem)->spanned_pages);
    // These are plausibility bounds, since the test has no exact figure of its own. A missing
    // label gives ~0, which is above the upper bound.
    XT_EXPECT(t, reserved > 0 && reserved < ram / 2);
    XT_EXPECT(t, nonshared > 0 && nonshared + reserved <= ram);
    // No shared pages is a valid result, so only the presence of the label is checked.
    XT_EXPECT(t, shared != ~0UL);

    sysinfo si;
    si_meminfo(&si);
    XT_EXPECT_EQ(t, si.totalram, totalram_pages);
    XT_EXPECT_EQ(t, si.totalhigh, totalhigh_pages);
    XT_EXPECT_EQ(t, si.mem_unit, 4096u);
    // Free high memory is part of the free total, so it can never be the larger of the two.
    XT_EXPECT(t, si.freeram >= si.freehigh && si.freehigh == highmem_free_pages());
    XT_EXPECT(t, si.freeram > 0 && si.freeram <= si.totalram);
}

// An allocation that fails prints the failure line and the memory report.
static void mem_report_on_failure(xtest *t) {
    u32 mark = log_mark();
    page *p;
    {
        // With interrupts off, no handler on this CPU can allocate while the watermarks are
        // raised. They must be put back before the guard ends, so no check that could leave the
        // function stands in this block.
        irq_off_guard g;
        unsigned long saved[MAX_NR_ZONES][3];
        for (int i = 0; i < MAX_NR_ZONES; i++) {
            memcpy(saved[i], node_zone(i)->watermark, sizeof(saved[i]));
            for (unsigned long &w : node_zone(i)->watermark)
                w = 1UL << 30; // no zone is ever above it
        }
        // GFP_ATOMIC does not sleep, as is required with interrupts off. Its value is the mode
        // 0x20 looked for in the log below.
        p = alloc_pages(GFP_ATOMIC, 0);
        for (int i = 0; i < MAX_NR_ZONES; i++)
            memcpy(node_zone(i)->watermark, saved[i], sizeof(saved[i]));
    }
    XT_EXPECT(t, p == nullptr);
    // Gives the page back if the allocation succeeded against expectation, so that a failed test
    // does not leak it.
    if (p)
        __free_pages(p, 0);
    log_text_since(mark, report, sizeof(report));
    const char *fail = strstr(report, ": page allocation failure. order:0, mode:0x20\n");
    XT_ASSERT(t, fail != nullptr);
    // Searched from the failure line onwards, so the memory report has to come after it.
    const char *info = strstr(fail, "Mem-Info:\n");
    XT_EXPECT(t, info != nullptr);
    XT_EXPECT(t, info && strstr(info, "DMA per-cpu:\n") && strstr(info, " pages non-shared\n"));
}

XTEST_SUITE(vmstat,
            XTEST_CASE(vmstat_alloc_free_counts),
            XTEST_CASE(vmstat_file_text),
            XTEST_CASE(vmstat_file_no_memory),
            XTEST_CASE(vmstat_zone_files),
            XTEST_CASE(vmstat_pagetypeinfo),
            XTEST_CASE(mem_report_text),
            XTEST_CASE(mem_report_on_failure));
