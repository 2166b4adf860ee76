// Figures and reports that describe the zones: the system-information
// memory numbers, the free-area report and the general memory report
// printed on allocation failures, OOM kills and on request.
#include <asm/page.h>
#include <xumel/blkdev.h>
#include <xumel/highmem.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/printk.h>
#include <xumel/sched.h>
#include <xumel/spinlock.h>
#include <xumel/vmstat.h>

#include "mm_internal.h"
#include "highmem_internal.h"

// Pages to kilobytes.
static unsigned long kb(unsigned long pages) { return pages << (PAGE_SHIFT - 10); }

// Fits only counters kept in pages, which kb shifts into kilobytes: with 4 KB pages, 25 pages give
// 100.
static unsigned long zone_kb(const zone *z, int item) { return kb(zone_page_state(z, item)); }

// Sizes are left in pages, and mem_unit tells the reader what to multiply them by: 65536 pages
// with a unit of 4096 are 256 MB. Fields not assigned here keep what the caller had in them.
extern "C" void si_meminfo(sysinfo *val) {
    val->totalram = totalram_pages;
    val->sharedram = 0;
    val->freeram = global_page_state(vm_nr_free_pages);
    val->bufferram = bdev_count_cached_pages();
    val->totalhigh = totalhigh_pages;
    val->freehigh = highmem_free_pages();
    val->mem_unit = PAGE_SIZE;
}

// The counts are copied under the zone's lock with interrupts off, so that they belong to one
// moment. Formatting and printing wait until the lock is released, as both are slow.
static void zone_free_line(zone *z) {
    unsigned long count[MAX_ORDER];
    {
        irq_spin_guard g(&z->lock);
        for (int o = 0; o < MAX_ORDER; o++)
            count[o] = z->free_area[o].free_count;
    }
    char line[MAX_ORDER * 24 + 40];
    // n sums the lengths snprintf reports, which are those of the untruncated text. The buffer
    // must therefore hold the whole line, or sizeof(line) - n would wrap.
    size_t n = snprintf(line, sizeof(line), "%s: ", z->name);
    unsigned long total = 0;
    for (int o = 0; o < MAX_ORDER; o++) {
        // Five free blocks of order 3 print as "5*32kB " with 4 KB pages and add 5 << 3 = 40 pages
        // to the total, which is 160 kB.
        n += snprintf(line + n, sizeof(line) - n, "%lu*%lukB ", count[o], kb(1UL << o));
        total += count[o] << o;
    }
    snprintf(line + n, sizeof(line) - n, "= %lukB\n", kb(total));
    printk("%s", line);
}

// Apart from the free-block counts, the figures are read without the zone lock while the system
// runs, so related numbers need not add up exactly.
extern "C" void mem_report_free_areas(void) {
    for (zone &z : contig_page_data.node_zones) {
        if (!populated_zone(&z))
            continue;
        printk("%s per-cpu:\n", z.name);
        printk("CPU %4d: hi:%5d, btch:%4d usd:%4d\n", 0, z.pcp.high, z.pcp.batch, z.pcp.count);
    }

    // These totals are in pages, while the zone lines below are in kilobytes. Arguments match the
    // format by position alone, so a new figure must go into both at the same place.
    printk("active_anon:%lu inactive_anon:%lu isolated_anon:%lu\n"
           " active_file:%lu inactive_file:%lu isolated_file:%lu\n"
           " unevictable:%lu dirty:%lu writeback:%lu unstable:%lu\n"
           " free:%lu slab_reclaimable:%lu slab_unreclaimable:%lu\n"
           " mapped:%lu shmem:%lu pagetables:%lu bounce:%lu\n",
           global_page_state(vm_nr_active_anon), global_page_state(vm_nr_inactive_anon),
           global_page_state(vm_nr_isolated_anon), global_page_state(vm_nr_active_file),
           global_page_state(vm_nr_inactive_file), global_page_state(vm_nr_isolated_file),
           global_page_state(vm_nr_unevictable), global_page_state(vm_nr_dirty),
           global_page_state(vm_nr_writeback), global_page_state(vm_nr_unstable),
           global_page_state(vm_nr_free_pages), global_page_state(vm_nr_slab_reclaimable),
           global_page_state(vm_nr_slab_unreclaimable), global_page_state(vm_nr_mapped),
           global_page_state(vm_nr_shmem), global_page_state(vm_nr_page_table_pages),
           global_page_state(vm_nr_bounce));

    for (zone &z : contig_page_data.node_zones) {
        if (!populated_zone(&z))
            continue;
        // kernel_stack is not a page counter: it is multiplied by 8 instead of going through kb,
        // so a count of 50 prints as 400kB. pages_scanned is a plain count.
        printk("%s free:%lukB min:%lukB low:%lukB high:%lukB active_anon:%lukB "
               "inactive_anon:%lukB active_file:%lukB inactive_file:%lukB unevictable:%lukB "
               "isolated(anon):%lukB isolated(file):%lukB present:%lukB mlocked:%lukB "
               "dirty:%lukB writeback:%lukB mapped:%lukB shmem:%lukB slab_reclaimable:%lukB "
               "slab_unreclaimable:%lukB kernel_stack:%lukB pagetables:%lukB unstable:%lukB "
               "bounce:%lukB writeback_tmp:%lukB pages_scanned:%lu all_unreclaimable? %s\n",
               z.name, zone_kb(&z, vm_nr_free_pages), kb(z.watermark[wmark_min]),
               kb(z.watermark[wmark_low]), kb(z.watermark[wmark_high]),
               zone_kb(&z, vm_nr_active_anon), zone_kb(&z, vm_nr_inactive_anon),
               zone_kb(&z, vm_nr_active_file), zone_kb(&z, vm_nr_inactive_file),
               zone_kb(&z, vm_nr_unevictable), zone_kb(&z, vm_nr_isolated_anon),
               zone_kb(&z, vm_nr_isolated_file), kb(z.present_pages), zone_kb(&z, vm_nr_mlock),
               zone_kb(&z, vm_nr_dirty), zone_kb(&z, vm_nr_writeback), zone_kb(&z, vm_nr_mapped),
               zone_kb(&z, vm_nr_shmem), zone_kb(&z, vm_nr_slab_reclaimable),
               zone_kb(&z, vm_nr_slab_unreclaimable),
               (unsigned long)zone_page_state(&z, vm_nr_kernel_stack) * 8,
               zone_kb(&z, vm_nr_page_table_pages), zone_kb(&z, vm_nr_unstable),
               zone_kb(&z, vm_nr_bounce), zone_kb(&z, vm_nr_writeback_temp), z.pages_scanned,
               test_bit(zone_all_unreclaimable, &z.flags) ? "yes" : "no");
        printk("lowmem_reserve[]: %lu %lu %lu %lu\n", z.lowmem_reserve[0], z.lowmem_reserve[1],
               z.lowmem_reserve[2], z.lowmem_reserve[3]);
    }

    for (zone &z : contig_page_data.node_zones)
        if (populated_zone(&z))
            zone_free_line(&z);

    printk("%ld total pagecache pages\n", global_page_state(vm_nr_file_pages));
    swap_cache_report();
}

// Adds a walk over every frame of node 0 to the zone report. It takes no lock or page reference,
// so the totals are approximate on a running system.
extern "C" void show_memory_summary(void) {
    printk(KERN_INFO "Mem-Info:\n");
    mem_report_free_areas();

    unsigned long total = 0, highmem = 0, reserved = 0, shared = 0, nonshared = 0;
    pglist_data *pgdat = NODE_DATA(0);
    unsigned long end = pgdat->node_start_pfn + pgdat->node_spanned_pages;
    for (unsigned long pfn = pgdat->node_start_pfn; pfn < end; pfn++) {
        // Frames from max_mapnr up have no page record, so they must be skipped before
        // pfn_to_page.
        if (pfn >= max_mapnr)
            continue;
        // The walk can be long, so the watchdog is touched at its first frame and then every 16384
        // frames, 64 MB with 4 KB pages.
        if (!((pfn - pgdat->node_start_pfn) % 16384))
            touch_softlockup_watchdog();
        page *p = pfn_to_page(pfn);
        total++;
        if (PageHighMem(p))
            highmem++;
        // Reserved pages stay in the total and highmem counts but out of the shared and non-shared
        // ones.
        if (PageReserved(p)) {
            reserved++;
            continue;
        }
        // A tail page is judged by its head's count, so each page of a compound block adds the
        // same amount. Count 0, a free page, goes into neither sum.
        int count = page_count(compound_head(p));
        if (count == 1)
            nonshared++;
        else if (count > 1)
            shared += count - 1;
    }
    printk(KERN_INFO "%lu pages RAM\n", total);
    printk(KERN_INFO "%lu pages HighMem\n", highmem);
    printk(KERN_INFO "%lu pages reserved\n", reserved);
    // This sums the references beyond the first, not pages: a page with count 4 adds 3, so the
    // figure can exceed the total.
    printk(KERN_INFO "%lu pages shared\n", shared);
    printk(KERN_INFO "%lu pages non-shared\n", nonshared);
}
