// Storing a user page-table entry through the execute filter, inline for
// the fault paths; pte_install_filtered is its out-of-line form, and the
// cleaning of a page for execution stays out of line
// (arch/powerpc/mm/pgtable_32.cpp).
#pragma once

#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <xumel/bitops.h>
#include <xumel/bug.h>
#include <xumel/mm_types.h>
#include <xumel/sched.h>

extern "C" {
// Loads a user entry just stored into the TLB as the data refill would
// (tlb_nohash_low.S).
void tlb_preload(unsigned long va, const pte_t *ptep);
}

// An executable entry of a page whose instruction cache is not known clean:
// cleaned now for an instruction fault on it, else stored without UX.
void pte_install_unclean(mm_struct *mm, unsigned long va, pte_t *ptep, pte_t pte, page *p,
                         bool replacing);

// The page of a normal entry's frame, none for a frame without one or a
// reserved page.
static inline page *pte_ram_page_inline(pte_t pte) {
    unsigned long pfn = pte_pfn(pte);
    if (pfn >= max_mapnr)
        return nullptr;
    page *p = pfn_to_page(pfn);
    return test_bit(pgf_reserved, &p->flags) ? nullptr : p;
}

// The store, after which, in the table the refill walks now, the entry goes
// into the TLB at once: the access being resolved would otherwise miss on
// it again. The load takes the slot of any translation still held for the
// address, so an entry replacing a cleared one needs no flush of its own
// then; otherwise (another space's table, an entry the refill would not
// load) the old translation is dropped.
static inline void pte_install(mm_struct *mm, unsigned long va, pte_t *ptep, pte_t pte,
                               bool replacing) {
    WARN_ON(pte_present(*ptep));
    pte_store(ptep, pte);
    if (mm->page_dir == current->thread.pgdir &&
        (!replacing || (pte_low(pte) & (_PAGE_PRESENT | _PAGE_ACCESSED)) ==
                           (_PAGE_PRESENT | _PAGE_ACCESSED)))
        tlb_preload(va, ptep);
    else if (replacing)
        tlb_flush_mm_page(mm, va);
}

// replacing: a present entry was just cleared at ptep.
__attribute__((always_inline)) static inline void pte_install_checked(mm_struct *mm,
                                                                      unsigned long va,
                                                                      pte_t *ptep, pte_t pte,
                                                                      bool replacing) {
    if (unlikely(pte_low(pte) & _PAGE_UX) && pte_looks_normal(pte)) {
        unsigned long pfn = pte_pfn(pte);
        if (pfn < max_mapnr) {
            // A page neither reserved nor clean for execution, by one load
            // of its flags.
            page *p = pfn_to_page(pfn);
            if (!(p->flags & ((1UL << pgf_reserved) | (1UL << pgf_arch))))
                return pte_install_unclean(mm, va, ptep, pte, p, replacing);
        }
    }
    pte_install(mm, va, ptep, pte, replacing);
}
