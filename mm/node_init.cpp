// Node, zone and page-descriptor initialisation: the single node record,
// its page-descriptor array, every zone's counters, locks, lists, page-block
// bits and wait table, and the minimum free reserve derived at start-up.
#include <asm/page.h>
#include <xumel/bootmem.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/init.h>
#include <xumel/int_sqrt.h>
#include <xumel/kernel.h>
#include <xumel/mm.h>
#include <xumel/slab.h>
#include <xumel/string.h>

#include "bootmem_internal.h"
#include "mm_internal.h"

extern "C" {
// Set-up runs from node_zones_init: it sums the zones' spans, allocates the descriptor array, then
// takes the zones in ascending order, passing a running start pfn along. Each zone gets its page
// counts, locks and lists, then, if it spans anything, its page-block bits, wait table and
// descriptors. The free reserve is a separate, later step, since it reads the finished page
// counts.
pglist_data contig_page_data = { .bdata = &bootmem_node_data[0] };
unsigned long kernel_zone_pages;
unsigned long all_zone_pages;
unsigned long last_described_pfn;
}

static const unsigned long boot_goal = 0x3fffffff; // top of the low linear mapping

extern "C" void node_mem_map_alloc(pglist_data *pgdat) {
    if (!pgdat->node_spanned_pages || pgdat->node_mem_map)
        return;
    // The array covers whole page blocks, so buddy_merge can read the flags of a buddy that lies
    // past the node's edge in the same block. With 1024-page blocks, a node from pfn 100 up to
    // 3000 gets 3072 descriptors, and node_mem_map points at index 100.
    unsigned long first = pgdat->node_start_pfn & ~(pageblock_nr_pages - 1);
    unsigned long end = ALIGN(pgdat->node_start_pfn + pgdat->node_spanned_pages, pageblock_nr_pages);
    page *map = (page *)bootmem_node_alloc(pgdat, (end - first) * sizeof(page), 32, boot_goal);
    pgdat->node_mem_map = map + (pgdat->node_start_pfn - first);
    if (pgdat == NODE_DATA(0))
        mem_map = pgdat->node_mem_map - pgdat->node_start_pfn;
}

extern "C" int zone_wait_table_init(zone *z, unsigned long pages) {
    // One queue per 256 pages, rounded up to a power of two: 225280 pages give n = 880 and 1024
    // entries, so 10 bits. The test for n <= 1 keeps n - 1 from wrapping when a zone has under 256
    // pages; the clamp then makes it 4.
    unsigned long n = pages / 256;
    unsigned long entries = n <= 1 ? 1 : 1UL << fls(n - 1);
    entries = clamp(entries, 4UL, 4096UL);
    z->wait_table_hash_nr_entries = entries;
    z->wait_table_bits = __ffs(entries);
    unsigned long bytes = entries * sizeof(wait_queue_head_t);
    // Boot memory; once the vmalloc area takes requests, tables made later
    // come from there.
    z->wait_table = (wait_queue_head_t *)bootmem_node_try_alloc(z->zone_pgdat, bytes, 32, boot_goal);
    if (!z->wait_table)
        return -ENOMEM;
    for (unsigned long i = 0; i < entries; i++)
        init_waitqueue_head(&z->wait_table[i]);
    return 0;
}

// The zone is not in use yet: its lists are set up without its lock.
extern "C" int zone_init_empty(zone *z, unsigned long zone_start_pfn, unsigned long size)
    NO_THREAD_SAFETY_ANALYSIS {
    // Needs zone_pgdat set already, as the table is allocated from that node. A failure returns
    // before any list is touched.
    int ret = zone_wait_table_init(z, size);
    if (ret)
        return ret;
    // Highest zone set up so far plus one, which holds because zones come in ascending order; an
    // empty zone in between is still counted.
    z->zone_pgdat->nr_zones = zone_idx(z) + 1;
    z->zone_start_pfn = zone_start_pfn;
    z->zone_mem_map = pfn_to_page(zone_start_pfn);
    for (int order = 0; order < MAX_ORDER; order++) {
        for (int t = 0; t < MIGRATE_TYPES; t++)
            INIT_LIST_HEAD(&z->free_area[order].free_list[t]);
        z->free_area[order].free_count = 0;
    }
    return 0;
}

extern "C" void memmap_zone_init(unsigned long size, int nid, int zone_idx, unsigned long start_pfn) {
    zone *z = &NODE_DATA(nid)->node_zones[zone_idx];
    unsigned long end = start_pfn + size;
    // With size 0, end - 1 would name a page outside the zone, or wrap at pfn 0.
    if (size)
        last_described_pfn = max(last_described_pfn, end - 1);
    for (unsigned long pfn = start_pfn; pfn < end; pfn++) {
        page *p = pfn_to_page(pfn);
        // Must precede set_pageblock_migratetype, which finds the zone through the page.
        set_page_zone(p, zone_idx);
        set_page_count(p, 1);
        reset_page_mapcount(p);
        // Reserved and with one reference, the page is out of the allocator's reach; the free
        // check reports a page that still has this flag.
        page_flag_set(p, pgf_reserved);
        // Once per block, at its first page. The bounds keep the bit index inside pageblock_flags,
        // which is sized for this zone's span only.
        if ((pfn & (pageblock_nr_pages - 1)) == 0 && pfn >= z->zone_start_pfn &&
            pfn < z->zone_start_pfn + z->spanned_pages)
            set_pageblock_migratetype(p, mobility_movable);
        INIT_LIST_HEAD(&p->lru);
    }
}

static unsigned long pageblock_flags_bytes(unsigned long size) {
    // With 1024-page blocks and three bits each, 225280 pages make 220 blocks and 660 bits, so 21
    // words or 84 bytes.
    unsigned long bits = DIV_ROUND_UP(size, pageblock_nr_pages) * NR_PAGEBLOCK_BITS;
    return DIV_ROUND_UP(bits, 32) * 4;
}

static void node_zone_setup(pglist_data *pgdat, int j, unsigned long *zone_start_pfn) {
    int nid = pgdat->node_id;
    zone *z = &pgdat->node_zones[j];
    unsigned long size = zone_span_in_node(nid, j);
    unsigned long realsize = size - zone_holes_in_node(nid, j);

    // Charged on the full span, since holes have descriptors too. With 32-byte descriptors and 4
    // KB pages, 225280 pages cost 1760.
    unsigned long memmap_pages = ALIGN(size * sizeof(page), PAGE_SIZE) >> PAGE_SHIFT;
    if (realsize >= memmap_pages) {
        realsize -= memmap_pages;
        if (memmap_pages)
            printk(KERN_DEBUG "  %s zone: %lu pages used for memmap\n", zone_names[j], memmap_pages);
    } else {
        printk(KERN_WARNING "  %s zone: %lu pages exceeds realsize %lu\n", zone_names[j],
               memmap_pages, realsize);
    }
    if (j == zone_type_dma && realsize > dma_reserve) {
        realsize -= dma_reserve;
        printk(KERN_DEBUG "  %s zone: %lu pages reserved\n", zone_names[0], dma_reserve);
    }
    all_zone_pages += realsize;
    if (!is_highmem_idx(j))
        kernel_zone_pages += realsize;

    z->spanned_pages = size;
    z->present_pages = realsize;
    z->name = zone_names[j];
    __spin_lock_init(&z->lock, "&(&zone->lock)->rlock");
    __spin_lock_init(&z->lru_lock, "&(&zone->lru_lock)->rlock");
    z->zone_pgdat = pgdat;
    z->prev_priority = 12;

    // Depends on present_pages set above: 225280 pages give a batch of 31 and a high mark of 186.
    // An empty zone still gets valid lists, with batch 1.
    pcp_list_setup(&z->pcp, zone_pcp_batch_size(z));
    if (z->present_pages)
        printk(KERN_DEBUG "  %s zone: %lu pages, LIFO batch:%lu\n", zone_names[j], z->present_pages,
               (unsigned long)zone_pcp_batch_size(z));

    for (int l = 0; l < NR_LRU_LISTS; l++) {
        INIT_LIST_HEAD(&z->lru[l].list);
        z->lru[l].nr_saved_scan = 0;
    }
    z->recent_rotated[0] = z->recent_rotated[1] = 0;
    z->recent_scanned[0] = z->recent_scanned[1] = 0;
    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
        z->vm_stat[i].counter = 0;
    z->flags = 0;
    // An empty zone keeps its locks and zeroed counters but has no wait table or block bits, and
    // the running start pfn stays put.
    if (!size)
        return;

    // The start pfn and the block bits must both be in place before memmap_zone_init, which stores
    // each block's type through them.
    z->zone_start_pfn = *zone_start_pfn;
    z->pageblock_flags = (unsigned long *)bootmem_node_alloc(pgdat, pageblock_flags_bytes(size), 32,
                                                             boot_goal);
    if (zone_init_empty(z, *zone_start_pfn, size))
        panic("zone_init_empty: no wait table for zone %s", z->name);
    memmap_zone_init(size, nid, j, *zone_start_pfn);
    *zone_start_pfn += size;
}

extern "C" void node_zones_init(int nid, unsigned long *zones_size, unsigned long node_start_pfn,
                                unsigned long *zholes_size) {
    pglist_data *pgdat = NODE_DATA(nid);
    pgdat->node_id = nid;
    pgdat->node_start_pfn = node_start_pfn;
    unsigned long spanned = 0, holes = 0;
    for (int j = 0; j < MAX_NR_ZONES; j++) {
        spanned += zone_span_in_node(nid, j);
        holes += zone_holes_in_node(nid, j);
    }
    pgdat->node_spanned_pages = spanned;
    pgdat->node_resident_pages = spanned - holes;
    printk(KERN_DEBUG "On node %d totalpages: %lu\n", nid, pgdat->node_resident_pages);

    // Comes before the zones, whose set-up reaches descriptors by pfn.
    node_mem_map_alloc(pgdat);
    printk(KERN_DEBUG "free_area_init_node: node %d, pgdat %08lx, node_mem_map %08lx\n", nid,
           (unsigned long)pgdat, (unsigned long)pgdat->node_mem_map);

    pgdat->nr_zones = 0;
    init_waitqueue_head(&pgdat->kswapd_wait);
    pgdat->kswapd_max_order = 0;

    unsigned long zone_start_pfn = pgdat->node_start_pfn;
    for (int j = 0; j < MAX_NR_ZONES; j++)
        node_zone_setup(pgdat, j, &zone_start_pfn);
}

extern "C" void node_zones_init_default(unsigned long *zones_size) {
    node_zones_init(0, zones_size, 0, nullptr);
}

extern "C" void min_free_reserve_init(void) {
    unsigned long lowmem_kbytes = nr_free_buffer_pages() * (PAGE_SIZE >> 10);
    // The reserve grows with the square root of low memory: 901120 KB gives 3797 KB, or 949 pages
    // of 4 KB. The watermarks computed next are derived from it.
    min_free_kbytes = (int)clamp(int_sqrt(lowmem_kbytes * 16), 128UL, 65536UL);
    zones_watermarks_compute();
    zones_lowmem_reserve_compute();
    zone_inactive_ratio_compute();
}

