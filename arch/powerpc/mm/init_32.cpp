// Memory set-up of the processor layer: the boot allocator over low memory,
// the fixed-slot page tables and the zone limits, and the hand-over of all
// free memory, high memory included, to the page allocator with the memory
// summary; later the init sections and the initial RAM disk.
#include <asm/fixmap.h>
#include <asm/machdep.h>
#include <asm/mmu.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/qel_board.h>
#include <xumel/bootmem.h>
#include <xumel/highmem.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/lmb.h>
#include <xumel/mm.h>
#include <xumel/sections.h>
#include <xumel/vmalloc.h>

#include "mmu_internal.h"
#include "../platforms/85xx/mpc85xx_ads_internal.h"


extern "C" {
unsigned long num_physpages;
unsigned long min_low_frame;
unsigned long max_low_frame;
unsigned long max_frame;
void *high_memory;
}

static const unsigned long pkmap_base = PKMAP_BASE;

extern "C" void __init bootmem_setup(void) {
    max_low_frame = max_frame = (unsigned long)(lmb_memory_end() >> PAGE_SHIFT);
    max_low_frame = (unsigned long)(lowmem_end >> PAGE_SHIFT);

    unsigned long map_pages = bootmem_bitmap_pages((unsigned long)(lowmem_size >> PAGE_SHIFT));
    u64 map = lmb_alloc_below_or_panic(map_pages << PAGE_SHIFT, PAGE_SIZE, early_alloc_limit);
    bootmem_init_single((unsigned long)(map >> PAGE_SHIFT), max_low_frame);

    for (u32 i = 0; i < lmb.memory.cnt; i++) {
        const lmb_property &r = lmb.memory.region[i];
        if (r.size)
            early_memory_region_add(0, (unsigned long)(r.base >> PAGE_SHIFT),
                                    (unsigned long)((r.base + r.size) >> PAGE_SHIFT));
    }
    bootmem_free_early_regions(0, max_low_frame);

    for (u32 i = 0; i < lmb.reserved.cnt; i++) {
        const lmb_property &r = lmb.reserved.region[i];
        if (!r.size || r.base >= lowmem_end)
            continue;
        u64 end = min(r.base + r.size, lowmem_end);
        // Reserved blocks may overlap what is already taken.
        (void)bootmem_reserve((unsigned long)r.base, (unsigned long)(end - r.base), 0);
    }
    mem_phase_advance(mem_phase_bootmem);
}

extern "C" void __init paging_zones_init(void) {
    // Only the page tables of the fixed slots and the persistent window.
    for (unsigned slot = FIX_KMAP_END; slot >= FIX_KMAP_BEGIN; slot--)
        kernel_page_map(fix_to_virt(slot), 0, 0);
    kernel_page_map(pkmap_base, 0, 0);
    pkmap_table = pgd_table(swapper_pg_dir[pgd_index(pkmap_base)]);
    kmap_pte = pgd_table(swapper_pg_dir[pgd_index(fix_to_virt(FIX_KMAP_BEGIN))]) +
               pte_index(fix_to_virt(FIX_KMAP_BEGIN));
    kmap_prot = PAGE_KERNEL;

    u64 top = lmb_memory_end(), total = lmb_sum_memory();
    printk(KERN_DEBUG "Top of RAM: 0x%llx, Total RAM: 0x%lx\n", top, (unsigned long)total);
    printk(KERN_DEBUG "Memory hole size: %ldMB\n", (long)((top - total) >> 20));

    unsigned long max_zone_pfns[MAX_NR_ZONES] = {};
    max_zone_pfns[zone_type_dma] = (unsigned long)(lowmem_end >> PAGE_SHIFT);
    max_zone_pfns[zone_type_highmem] = (unsigned long)(top >> PAGE_SHIFT);
    zones_init_from_regions(max_zone_pfns);
}

// A page the boot allocator or the image held goes to the page allocator.
static void reserved_page_release(page *p) {
    page_flag_clear(p, pgf_reserved);
    set_page_count(p, 1);
    __free_page(p);
}

static unsigned long kb(const char *start, const char *end) {
    return (unsigned long)(end - start) >> 10;
}

extern "C" void __init memory_release_init(void) {
    num_physpages = (unsigned long)(lmb_sum_memory() >> PAGE_SHIFT);
    max_mapnr = max_frame;
    high_memory = __va(max_low_frame << PAGE_SHIFT);

    // The release hands start-up to the page allocator: from here ioremap
    // takes vmalloc areas and kernel page tables come from that allocator.
    totalram_pages += bootmem_release_all();

    unsigned long reserved = 0;
    for (unsigned long pfn = 0; pfn < max_mapnr; pfn++)
        if (PageReserved(pfn_to_page(pfn)))
            reserved++;

    // The board keeps the RAM its I/O windows shadow.
    board_memrsv();
    for (unsigned long pfn = (unsigned long)(lowmem_end >> PAGE_SHIFT); pfn < max_mapnr; pfn++) {
        if (lmb_address_is_reserved((u64)pfn << PAGE_SHIFT))
            continue;
        reserved_page_release(pfn_to_page(pfn));
        totalhigh_pages++;
        reserved--;
    }
    totalram_pages += totalhigh_pages;
    printk(KERN_DEBUG "High memory: %luk\n", totalhigh_pages << (PAGE_SHIFT - 10));

    printk(KERN_INFO "Memory: %luk/%luk available (%luk kernel code, %luk reserved, %luk data, "
                     "%luk bss, %luk init)\n",
           (unsigned long)global_page_state(vm_nr_free_pages) << (PAGE_SHIFT - 10),
           num_physpages << (PAGE_SHIFT - 10), kb(_stext, _etext), reserved << (PAGE_SHIFT - 10),
           kb(_sdata, _edata), kb(__bss_start, __bss_stop), kb(__init_begin, __init_end));
    printk(KERN_INFO "Kernel virtual memory layout:\n");
    printk(KERN_INFO "  * 0x%08lx..0x%08lx  : fixmap\n", 0xfffef000ul, 0xfffff000ul);
    printk(KERN_INFO "  * 0x%08lx..0x%08lx  : highmem PTEs\n", pkmap_base, 0xffe00000ul);
    printk(KERN_INFO "  * 0x%08lx..0x%08lx  : early ioremap\n", ioremap_bot, pkmap_base);
    printk(KERN_INFO "  * 0x%08lx..0x%08lx  : vmalloc & ioremap\n", (unsigned long)VMALLOC_START,
           ioremap_bot);
}

// Frees the pages of [start, end) and counts them as RAM; their number.
static unsigned long kernel_range_release(unsigned long start, unsigned long end) {
    unsigned long n = 0;
    for (unsigned long a = start; a < end; a += PAGE_SIZE, n++)
        reserved_page_release(virt_to_page((void *)a));
    totalram_pages += n;
    return n;
}

extern "C" void init_sections_free(void) {
    printk("Freeing unused kernel memory:");
    unsigned long n = kernel_range_release((unsigned long)__init_begin, (unsigned long)__init_end);
    if (n)
        printk(KERN_CONT " %ldk %s", (long)(n << (PAGE_SHIFT - 10)), "init");
    printk(KERN_CONT "\n");
    // It pointed into the code just freed.
    ppc_md.progress = nullptr;
}

extern "C" void free_initrd_mem(unsigned long start, unsigned long end) {
    if (start >= end)
        return;
    printk("Freeing initrd memory: %ldk freed\n", (long)((end - start) >> 10));
    kernel_range_release(start, end);
}
