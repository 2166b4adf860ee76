// Storing a user page-table entry through the execute filter, inline for
// the fault paths; pte_install_filtered is its out-of-line form, and the
// cleaning of a page for execution stays out of line
// (arch/powerpc/mm/pgtable_32.cpp).
#pragma once

#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <asm/tlbflush.h>
#include <xumel/bitops.h>
#include <xumel/bug.h>
#include <xumel/mm_types.h>
#include <xumel/sched.h>

// Both bits the refill requires, present and accessed, tested with no mask
// to make: the accessed bit shifted down onto the present one.
static_assert(_PAGE_ACCESSED == _PAGE_PRESENT << 18, "the shift's count");
static inline bool pte_low_loadable(u32 lo) { return (lo >> 18) & lo & _PAGE_PRESENT; }

// Loads a user entry just stored into the TLB as the data refill would:
// the same TLB words under the current PID, over any translation still
// held for the address. Only a present, accessed entry (the refill's own
// condition); whatever right it lacks for the access, the access then
// takes the storage exception that a refill refusing it would have raised.
// In line, the entry's words from the caller's registers.
static inline void tlb_preload(unsigned long va, pte_t pte) {
    u32 lo = pte_low(pte), hi = (u32)(pte >> 32);
    if (!pte_low_loadable(lo))
        return;
    unsigned long msr, t, u;
    asm volatile("mfmsr %[msr]\n\t"
                 "wrteei 0\n\t"
                 "mfspr %[t], %[pid]\n\t"
                 "slwi %[t], %[t], 16\n\t"
                 "mtspr %[mas6], %[t]\n\t"
                 "isync\n\t"
                 "tlbsx 0, %[va]\n\t" // found: its slot; else the next victim
                 "mfspr %[t], %[mas1]\n\t"
                 "oris %[t], %[t], 0x8000\n\t" // valid
                 "mtspr %[mas1], %[t]\n\t"
                 "rlwinm %[t], %[va], 0, 0, 19\n\t"
                 "rlwimi %[t], %[lo], 13, 27, 31\n\t" // W I M G E
                 "mtspr %[mas2], %[t]\n\t"
                 "rlwinm %[t], %[lo], 20, 12, 19\n\t" // frame bits from the low word
                 "rlwimi %[t], %[hi], 20, 0, 11\n\t"  // and from the high word
                 "rlwimi %[t], %[lo], 30, 26, 31\n\t" // UX SX UW SW UR SR
                 "andi. %[u], %[lo], 0x1000\n\t"      // dirty?
                 "bne 1f\n\t"
                 "rlwinm %[t], %[t], 0, 30, 27\n" // no write until dirty
                 "1:\tmtspr %[mas3], %[t]\n\t"
                 "rlwinm %[u], %[hi], 20, 28, 31\n\t" // physical bits 32-35
                 "mtspr %[mas7], %[u]\n\t"
                 "tlbwe\n\t"
                 "wrtee %[msr]"
                 : [msr] "=&r"(msr), [t] "=&b"(t), [u] "=&r"(u)
                 : [va] "r"(va), [lo] "r"(lo), [hi] "r"(hi), [pid] "i"(SPRN_PID),
                   [mas1] "i"(SPRN_MAS1), [mas2] "i"(SPRN_MAS2), [mas3] "i"(SPRN_MAS3),
                   [mas6] "i"(SPRN_MAS6), [mas7] "i"(SPRN_MAS7)
                 : "cr0", "memory");
}

// An instruction fault at the page of va: the current thread's frame is an
// instruction storage fault whose instruction lies in that page. While that
// frame is current the kernel also touches other user pages for data (the
// signal frame, the fatal-signal report reading the stack), which are not
// executions.
static inline bool exec_fault_in_progress(unsigned long va) {
    const exception_frame *f = current->thread.regs;
    return f && f->trap >= 0x400 && f->trap <= 0x40f && !((f->nip ^ va) & PAGE_MASK);
}

// An executable entry of a page whose instruction cache is not known clean:
// cleaned now for an instruction fault on it, else stored without UX (the
// callers below store it so themselves outside an instruction fault).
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
// found is the entry at ptep, as the caller read or compared it under the
// table's lock. own: mm's table is the one the refill walks now, which the
// fault handler's space always is (the handler resolves the fault the
// refill raised from that table, or it would never be resolved), so the
// directories need no compare.
static inline void pte_install_over(mm_struct *mm, unsigned long va, pte_t *ptep, pte_t pte,
                                    bool replacing, pte_t found, bool own = false) {
    WARN_ON(pte_present(found));
    pte_store(ptep, pte);
    if ((own || mm->page_dir == current->thread.pgdir) &&
        (!replacing || pte_low_loadable(pte_low(pte))))
        tlb_preload(va, pte);
    else if (replacing)
        tlb_flush_mm_page(mm, va);
}

static inline void pte_install(mm_struct *mm, unsigned long va, pte_t *ptep, pte_t pte,
                               bool replacing, bool own = false) {
    pte_install_over(mm, va, ptep, pte, replacing, *ptep, own);
}

// replacing: a present entry was just cleared at ptep.
__attribute__((always_inline)) static inline void pte_install_checked(mm_struct *mm,
                                                                      unsigned long va,
                                                                      pte_t *ptep, pte_t pte,
                                                                      bool replacing,
                                                                      bool own = false) {
    if (unlikely(pte_low(pte) & _PAGE_UX) && pte_looks_normal(pte)) {
        unsigned long pfn = pte_pfn(pte);
        if (pfn < max_mapnr) {
            // A page neither reserved nor clean for execution, by one load
            // of its flags.
            page *p = pfn_to_page(pfn);
            if (!(p->flags & ((1UL << pgf_reserved) | (1UL << pgf_arch)))) {
                if (exec_fault_in_progress(va))
                    return pte_install_unclean(mm, va, ptep, pte, p, replacing);
                pte &= ~(pte_t)_PAGE_UX;
            }
        }
    }
    pte_install(mm, va, ptep, pte, replacing, own);
}

// pte_install_checked for an entry of p, a page the caller holds (so a
// page of the frame array, and not reserved): its flags are tested without
// finding it from the frame.
// The page's flags are tested before the entry's kind: a page already
// clean for execution, the usual text page, needs neither.
__attribute__((always_inline)) static inline void pte_install_page_over(mm_struct *mm,
                                                                        unsigned long va,
                                                                        pte_t *ptep, pte_t pte,
                                                                        page *p, bool replacing,
                                                                        pte_t found,
                                                                        bool own = false) {
    if (unlikely(pte_low(pte) & _PAGE_UX) &&
        unlikely(!(p->flags & ((1UL << pgf_reserved) | (1UL << pgf_arch)))) &&
        pte_looks_normal(pte)) {
        if (exec_fault_in_progress(va))
            return pte_install_unclean(mm, va, ptep, pte, p, replacing);
        pte &= ~(pte_t)_PAGE_UX;
    }
    pte_install_over(mm, va, ptep, pte, replacing, found, own);
}

__attribute__((always_inline)) static inline void pte_install_page(mm_struct *mm,
                                                                   unsigned long va,
                                                                   pte_t *ptep, pte_t pte,
                                                                   page *p, bool replacing,
                                                                   bool own = false) {
    pte_install_page_over(mm, va, ptep, pte, p, replacing, *ptep, own);
}


// The page's instruction cache made clean over it and the page marked so.
void page_clean_for_exec(page *p);

// pte_lock_assert in line.
static inline void pte_lock_assert_inline(mm_struct *mm, unsigned long va) {
    if (mm == &kernel_mm)
        return;
    BUG_ON(!pgd_present(mm->page_dir[pgd_index(va)]));
    BUG_ON(!spin_is_locked(&mm->page_table_lock));
}

// pte_access_flags_update in line, for the fault paths; own as for
// pte_install_over. widened: entry is the one at ptep, compared under the
// table's lock, with access bits added, so its words are stored as they are.
__attribute__((always_inline)) static inline int pte_access_flags_update_inline(
    vm_area_struct *vma, unsigned long va, pte_t *ptep, pte_t entry, int dirty, bool own = false,
    bool widened = false) {
    if (!dirty && !(pte_low(entry) & _PAGE_UX) && exec_fault_in_progress(va)) {
        if (!WARN_ON(!(vma->vm_flags & MAPF_EXEC))) {
            // A page neither reserved nor clean, by one load of its flags.
            unsigned long pfn = pte_pfn(entry);
            if (pte_looks_normal(entry) && pfn < max_mapnr &&
                !(pfn_to_page(pfn)->flags & ((1UL << pgf_reserved) | (1UL << pgf_arch))))
                page_clean_for_exec(pfn_to_page(pfn));
            entry |= _PAGE_UX;
        }
    }
    if (!widened && entry == *ptep)
        return 0;
    if (!(vma->vm_flags & MAPF_HUGE))
        pte_lock_assert_inline(vma->mm, va);
    volatile u32 *low = (volatile u32 *)ptep + 1;
    u32 lo = widened ? pte_low(entry) : *low | (pte_low(entry) & _PAGE_WIDEN_MASK);
    *low = lo;
    u32 hi = widened ? (u32)(entry >> 32) : ((const volatile u32 *)ptep)[0];
    // The translation held for it is rewritten with the wider rights when
    // the refill walks this table now, else dropped.
    if ((own || vma->mm->page_dir == current->thread.pgdir) && pte_low_loadable(lo))
        tlb_preload(va, (pte_t)hi << 32 | lo);
    else
        local_flush_tlb_page(vma, va);
    return 1;
}
