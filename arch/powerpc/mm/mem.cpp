// Small memory operations of the processor layer: cache upkeep for user
// pages (the instruction cache is made coherent lazily, by the execute
// filter), RAM tests and the protection of /dev/mem mappings, the walk over
// the RAM ranges and their claims in the memory tree.
#include <asm/code-patching.h>
#include <asm/machdep.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <xumel/bitops.h>
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/highmem.h>
#include <xumel/init.h>
#include <xumel/ioport.h>
#include <xumel/kernel.h>
#include <xumel/lmb.h>
#include <xumel/mm.h>
#include <xumel/slab.h>
#include <xumel/softirq.h>
#include "mem_internal.h"

// Serves user-page cache upkeep, physical-frame checks and the lmb memory list. A page copy only
// clears a flag and leaves the instruction cache for later, while flush_icache_user_range does its
// flush at once. pfn_is_ram decides the default protection in phys_mem_access_prot. The range walk
// and the resource claims both read lmb.memory and pass over empty regions.
extern "C" void mmu_cache_update_noop(vm_area_struct *vma, unsigned long address, pte_t pte) {
    (void)vma;
    (void)address;
    (void)pte;
}

extern "C" void flush_icache_user_range(vm_area_struct *vma, page *p, unsigned long address,
                                        unsigned long len) {
    (void)vma;
    // kmap may sleep, which interrupt context does not allow.
    BUG_ON(in_interrupt());
    // Only this one page is mapped, so the offset plus len must stay within it.
    unsigned long start = (unsigned long)kmap(p) + (address & ~PAGE_MASK);
    __flush_icache_range(start, start + len);
    kunmap(p);
}

extern "C" void user_page_copy_mark_unclean(void *to, void *from, unsigned long address,
                                            page *p) {
    (void)address;
    copy_page(to, from);
    // The new contents have not been made coherent with the instruction cache, so a flag left set
    // from earlier use would be wrong.
    clear_bit(pgf_arch, &p->flags);
}

extern "C" void clear_user_page(void *addr, unsigned long uaddr, page *p) {
    (void)uaddr;
    clear_user_page_inline(addr, p);
}

extern "C" int pfn_is_ram(unsigned long pfn) { return pfn < max_frame; }

extern "C" u32 phys_mem_access_prot(file *f, unsigned long pfn, unsigned long size, u32 prot) {
    (void)f;
    // A board hook has the final word: the caller's prot is then ignored.
    if (ppc_md.phys_mem_access_prot)
        return (u32)ppc_md.phys_mem_access_prot(pfn, size);
    // Frames outside RAM may be device registers, so they are mapped uncached and guarded.
    if (!pfn_is_ram(pfn))
        prot = (prot & ~_PAGE_CACHE_CTL) | _PAGE_I | _PAGE_G;
    return prot;
}

extern "C" int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
                                     int (*func)(unsigned long pfn, unsigned long nr, void *arg)) {
    // Widened before the shift, since a frame at or above 4 GB would lose its top bits in 32.
    u64 start = (u64)start_pfn << PAGE_SHIFT;
    u64 end = start + ((u64)nr_pages << PAGE_SHIFT);
    // Stays -1 if no region overlaps the request; otherwise the result is that of the last func
    // call, and a nonzero one ends the walk.
    int ret = -1;
    for (u32 i = 0; i < lmb.memory.cnt; i++) {
        const lmb_property &r = lmb.memory.region[i];
        // With 4 KB pages and RAM from 0 to 256 MB, a request for 0x200 frames from 0xff00 is
        // clipped to 0x100 frames.
        u64 lo = max(r.base, start), hi = min(r.base + r.size, end);
        if (lo >= hi)
            continue;
        ret = func((unsigned long)(lo >> PAGE_SHIFT), (unsigned long)((hi - lo) >> PAGE_SHIFT), arg);
        if (ret)
            break;
    }
    return ret;
}
EXPORT_KSYM(walk_system_ram_range);

// Every memory block is a busy "System RAM" range of the memory tree.
static int system_ram_resources_add(void) {
    for (u32 i = 0; i < lmb.memory.cnt; i++) {
        const lmb_property *m = &lmb.memory.region[i];
        if (!m->size)
            continue;
        // The resource tree keeps pointing at this record, so it is not freed here.
        resource *res = (resource *)kzalloc(sizeof(*res), GFP_KERNEL);
        if (!res)
            return -ENOMEM;
        res->name = "System RAM";
        res->start = m->base;
        // Resource ends are inclusive, hence the 1 taken off and the skip of empty regions above.
        res->end = m->base + m->size - 1;
        res->flags = RESOURCE_MEM | RESOURCE_BUSY;
        // A conflict only warns, and the remaining regions are still claimed.
        WARN_ON(request_resource(&iomem_resource, res) < 0);
    }
    return 0;
}
arch_initcall(system_ram_resources_add);
