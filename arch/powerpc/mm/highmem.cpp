// Atomic kernel mappings of high pages: one fixed-address slot per mapping
// type on this processor, rewritten on every use and never flushed on unmap.
#include <asm/fixmap.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <xumel/bug.h>
#include <xumel/highmem.h>
#include <xumel/uaccess.h>

#include "mmu_internal.h"
#include "tlb_nohash_internal.h"

extern "C" void *kmap_atomic_prot(page *p, unsigned type, u32 prot) {
    pagefault_disable();
    if (!PageHighMem(p))
        return lowmem_page_address(p);
    BUG_ON(type >= km_type_nr);
    unsigned long va = fix_to_virt(FIX_KMAP_BEGIN + type);
    pte_store(kmap_pte - type, pfn_pte(page_to_pfn(p), prot));
    tlb_inval_va(va, 0);
    return (void *)va;
}

