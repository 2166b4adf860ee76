// The e500 MMU as the kernel sees it: the fixed TLB1 (CAM) entries that map
// low memory, the memory-size globals, the kernel's page directory and the
// start-up of memory mapping (mmu_bringup).
#include <asm/cputable.h>
#include <asm/machdep.h>
#include <asm/mmu.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/reg.h>
#include <asm/setup.h>
#include <xumel/init.h>
#include <xumel/irqflags.h>
#include <xumel/kernel.h>
#include <xumel/lmb.h>
#include <xumel/sections.h>
#include <xumel/string.h>

#include "mmu_internal.h"
#include "fsl_booke_mmu_internal.h"
#include "../kernel/head_fsl_booke_internal.h"


extern "C" {
// Plans low memory as a few large TLB1 entries, loads them, and translates addresses from a
// software record of what was loaded. mmu_bringup drives this in a fixed order: the sizes come
// from the lmb list, lowmem_cam_plan fills cam_size, low memory is cut to what those entries
// cover, and lowmem_map_pages then loads them. Setting an entry leaves its MAS image in cam_regs
// and its addresses in cam_range. The two lookups scan the first cam_index ranges, so they find
// nothing before the load has run.
cam_entry_regs cam_regs[64];
cam_range_rec cam_range[64];
// Zeros stand only at the end of the plan, which lets lowmem_cam_load stop at the first one.
unsigned long cam_size[CAM_LOWMEM_ENTRIES];
// Both the next entry to load and the number of ranges the lookups scan.
int cam_index;
__attribute__((aligned(8192))) pgd_t swapper_pg_dir[PTRS_PER_PGD];

u64 total_memory;
u64 lowmem_size;
u64 lowmem_end;
// Begins as a ceiling of 768 MB; lowmem_cam_plan replaces it with the bytes its entries cover.
u64 lowmem_max = 0x30000000;
u64 early_alloc_limit = 0x10000000;
unsigned long ioremap_bot = IOREMAP_TOP;

// Set by "nobats" and "noltlbs"; this MMU has neither.
int mmu_nobats;
int mmu_noltlbs;
}

static void mmu_progress(const char *text, unsigned short code) {
    if (ppc_md.progress)
        ppc_md.progress(text, code);
}

extern "C" void cam_entry_set(int index, unsigned long virt, phys_addr_t phys, unsigned long size,
                              unsigned long flags, unsigned int pid) {
    cam_entry_regs &r = cam_regs[index];
    // size must be a nonzero power of four. 256 MB is 2^28, with 3 leading zeros, so tsize is 18;
    // shifted left by 7 it is 0x900, the same bits as 9 << 8, and 4^9 KB is 256 MB.
    unsigned int tsize = 21 - __builtin_clzl(size); // log2 of the size in KB

    r.mas0 = MAS0_TLBSEL_1 | ((index << 16) & 0x0fff0000) | ((index + 1) & 0xfff);
    r.mas1 = MAS1_VALID | MAS1_IPROT | ((pid << 16) & 0x3fff0000) | ((tsize << 7) & 0xf80);
    r.mas2 = virt & PAGE_MASK;
    if (flags & _PAGE_W)
        r.mas2 |= MAS2_W;
    if (flags & _PAGE_I)
        r.mas2 |= MAS2_I;
    if (flags & _PAGE_M)
        r.mas2 |= MAS2_M;
    if (flags & _PAGE_G)
        r.mas2 |= MAS2_G;
    // Kernel read and execute are granted whatever flags holds; write and the user rights depend
    // on it.
    r.mas3 = ((u32)phys & PAGE_MASK) | MAS3_SX | MAS3_SR;
    if (flags & _PAGE_RW)
        r.mas3 |= MAS3_SW;
    if (flags & _PAGE_UR) {
        r.mas3 |= MAS3_UX | MAS3_UR;
        if (flags & _PAGE_RW)
            r.mas3 |= MAS3_UW;
    }
    // The limit is the last byte, so an entry that ends at the top of the address space does not
    // wrap to 0.
    cam_range[index] = { virt, virt + size - 1, phys };

    irq_off_guard g; // the MAS registers are shared with every TLB operation
    tlb1_entry_load(index);
}

extern "C" void cam_entry_clear(int index) {
    // With the valid bit clear in MAS1, the ordinary load leaves the slot invalid.
    cam_regs[index] = { MAS0_TLBSEL_1 | (u32)(index << 16), ~MAS1_VALID, 0, 0, 0 };
    irq_off_guard g;
    tlb1_entry_load(index);
}

// An entry covers start up to and including its limit.
extern "C" phys_addr_t cam_virt_to_phys(unsigned long va) {
    for (int i = 0; i < cam_index; i++) {
        const cam_range_rec &c = cam_range[i];
        if (va >= c.start && va <= c.limit)
            return c.phys + (va - c.start);
    }
    // No recorded range holds va.
    return 0;
}

extern "C" unsigned long cam_phys_to_virt(phys_addr_t pa) {
    for (int i = 0; i < cam_index; i++) {
        const cam_range_rec &c = cam_range[i];
        // The record keeps no physical limit, so the length is taken from the virtual side.
        if (pa >= c.phys && pa <= c.phys + (c.limit - c.start))
            return c.start + (unsigned long)(pa - c.phys);
    }
    return 0;
}

// Splits ram into at most three power-of-four entries, each aligned in both
// address spaces and no larger than 2^maxexp; returns the bytes covered.
extern "C" unsigned long cam_sizes_plan(unsigned long ram, unsigned long virt, unsigned long phys,
                                        unsigned int maxexp,
                                        unsigned long sizes[CAM_LOWMEM_ENTRIES]) {
    unsigned long mapped = 0;
    for (int i = 0; i < CAM_LOWMEM_ENTRIES; i++) {
        sizes[i] = 0;
        if (!ram)
            continue;
        // Rounding the exponent down to even gives a power of four. 100 MB at 0xc0000000 and
        // physical 0 becomes 64, 16 and 16 MB if maxexp allows, leaving 4 MB uncovered.
        unsigned int e = (31 - __builtin_clzl(ram)) & ~1u;
        // virt and phys must not both be 0, as the count of trailing zeros is undefined for 0.
        unsigned int a = __builtin_ctzl(virt | phys) & ~1u;
        // maxexp is not rounded here, so it must be even already.
        e = min(e, min(a, maxexp));
        // Nothing advances on this path, so the remaining sizes become 0 as well.
        if (e < PAGE_SHIFT) // no entry is smaller than a page
            continue;
        sizes[i] = 1UL << e;
        ram -= sizes[i];
        mapped += sizes[i];
        virt += sizes[i];
        phys += sizes[i];
    }
    return mapped;
}

static void __init lowmem_cam_plan(void) {
    unsigned long ram = (unsigned long)min(lowmem_max, lowmem_size);
    unsigned int field = (mfspr(SPRN_TLB1CFG) >> TLBnCFG_MAXSIZE_SHIFT) & TLBnCFG_MAXSIZE_MASK;
    // The field counts powers of four in KB: 9 gives 2^28, or 256 MB.
    unsigned int maxexp = 2 * field + 10;

    lowmem_max = cam_sizes_plan(ram, KERNELBASE, (u32)memstart_addr, maxexp, cam_size);

    char text[48];
    int len = 0;
    for (int i = 0; i < CAM_LOWMEM_ENTRIES; i++)
        len += scnprintf(text + len, sizeof(text) - len, "%lu/", cam_size[i] >> 20);
    // Overwrites the slash after the last size.
    text[len - 1] = '\0';
    printk(KERN_INFO "Memory CAM mapping: %s Mb, residual: %dMb\n", text,
           (int)((lowmem_size - lowmem_max) >> 20));
    // Early allocations stay below the physical end of what the entries map, so they can be
    // reached through them.
    early_alloc_limit = memstart_addr + lowmem_max;
}

static unsigned long __init lowmem_cam_load(void) {
    unsigned long virt = KERNELBASE;
    phys_addr_t phys = memstart_addr;
    unsigned long mapped = 0;
    while (cam_index < CAM_LOWMEM_ENTRIES && cam_size[cam_index]) {
        unsigned long size = cam_size[cam_index];
        cam_entry_set(cam_index, virt, phys, size, PAGE_KERNEL_RWX, 0);
        virt += size;
        phys += size;
        mapped += size;
        cam_index++;
    }
    return mapped;
}

static void __init lowmem_map_pages(void) {
    unsigned long s = lowmem_cam_load();
    for (; s < lowmem_size; s += PAGE_SIZE) {
        unsigned long va = KERNELBASE + s;
        unsigned long flags = va < (unsigned long)_etext ? PAGE_KERNEL_TEXT : PAGE_KERNEL;
        kernel_page_map(va, memstart_addr + s, flags);
    }
}

static void icache_flash_invalidate(void) {
    // The hardware clears the bit when the invalidation is complete, hence the wait below.
    mtspr(SPRN_L1CSR1, mfspr(SPRN_L1CSR1) | L1CSR1_ICFI);
    isync();
    while (mfspr(SPRN_L1CSR1) & L1CSR1_ICFI)
        cpu_relax();
}

extern "C" void __init mmu_bringup(void) {
    mmu_progress("MMU:enter", 0x111);

    unsigned long version = mfspr(SPRN_PVR) >> 16;
    if (version == 0x0001)
        early_alloc_limit = 16ul << 20;
    else if (version == 0x0050)
        early_alloc_limit = 8ul << 20;

    if (strstr(boot_command_line, "nobats"))
        mmu_nobats = 1;
    if (strstr(boot_command_line, "noltlbs"))
        mmu_noltlbs = 1;

    // The list is cut before the sizes below are taken from it.
    if (lmb.memory.cnt > 1) {
        lmb.memory.cnt = 1;
        lmb_sum_memory();
        printk(KERN_WARNING "Only using first contiguous memory region");
    }

    total_memory = lowmem_size = lmb_memory_end() - memstart_addr;
    lowmem_end = memstart_addr + lowmem_size;

    // Needs lowmem_size from above and leaves the covered total in lowmem_max for the cut that
    // follows.
    lowmem_cam_plan();

    // In the 100 MB example low memory shrinks to 96 MB, while total_memory keeps the full 100.
    if (lowmem_size > lowmem_max) {
        lowmem_size = lowmem_max;
        lowmem_end = memstart_addr + lowmem_size;
    }

    mmu_progress("MMU:hw init", 0x300);
    icache_flash_invalidate();

    mmu_progress("MMU:mapin", 0x301);
    lowmem_map_pages();

    ioremap_bot = IOREMAP_TOP;
    mmu_progress("MMU:setio", 0x302);
    mmu_progress("MMU:exit", 0x211);
}
