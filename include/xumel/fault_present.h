// A present entry's fault in line: a write to an anonymous page a fork
// left shared, made writable in place when this space alone maps it, or
// access bits widened. mm/memory.cpp builds fault_present from it, and the
// fault handler runs it without a call of its own; a copy and every other
// kind of page go to memory.cpp's steps out of line.
#pragma once

#include <asm/pte_install.h>
#include <asm/tlbflush.h>
#include <xumel/fault_resolve.h>
#include <xumel/mm.h>
#include <xumel/pagemap.h>
#include <xumel/spinlock.h>

extern "C" {
extern unsigned long memmap_top_frame; // highest frame with a page record
}

// The write-protected entry orig of any page, or of none: entered with the
// table lock held, returns with it released (mm/memory.cpp).
int fault_write_protect(mm_struct *mm, vm_area_struct *vma, unsigned long address, pte_t *ptep,
                        pgd_t *dir, pte_t orig) RELEASE(mm->page_table_lock);
// The same for old, an anonymous page, entered with its lock held too:
// copied (another space maps it), or reused in place or copied (a page in
// the swap cache this space alone maps) (mm/memory.cpp).
int fault_break_anon_copy(mm_struct *mm, vm_area_struct *vma, unsigned long address, pte_t *ptep,
                          pte_t orig, page *old) RELEASE(mm->page_table_lock);
int fault_break_anon_locked(mm_struct *mm, vm_area_struct *vma, unsigned long address,
                            pte_t *ptep, pte_t orig, page *old) RELEASE(mm->page_table_lock);

static inline pte_t pte_write_bits(const vm_area_struct *vma) {
    return (vma->vm_flags & MAPF_WRITE) ? _PAGE_RW : 0;
}

// The page lock of old, whose entry orig is to break, taken with the table
// lock that tg holds: a bit set by reservation, or a wait for it with the
// table lock dropped and taken again. False, old given back, when the entry
// changed meanwhile; the table lock is held again on both.
__attribute__((always_inline)) static inline bool
fault_break_lock_page(spin_guard &tg, page *old, pte_t *ptep, pte_t orig)
    NO_THREAD_SAFETY_ANALYSIS {
    if (test_and_set_bit(pgf_locked, &old->flags)) {
        get_page(old);
        tg.unlock();
        lock_page(old);
        tg.relock();
        if (*ptep != orig) {
            unlock_page(old);
            put_page(old);
            return false;
        }
        put_page(old);
    }
    return true;
}

// The break of old, an anonymous page's entry, the common one of a fork's
// sharing: with the table lock held, returns with it released. A page this
// space alone maps, outside the swap cache, is made writable here; a copy
// and a page in the swap cache go on with both locks held.
__attribute__((always_inline)) static inline int fault_write_protect_anon_inline(
    mm_struct *mm, vm_area_struct *vma, unsigned long address, pte_t *ptep, pte_t orig,
    page *old) RELEASE(mm->page_table_lock) {
    spin_guard tg(&mm->page_table_lock, guard_adopt);
    if (!fault_break_lock_page(tg, old, ptep, orig))
        return 0;
    if (page_mapcount(old) > 1) {
        tg.hand_over();
        return fault_break_anon_copy(mm, vma, address, ptep, orig, old);
    }
    if (unlikely(PageSwapCache(old))) {
        tg.hand_over();
        return fault_break_anon_locked(mm, vma, address, ptep, orig, old);
    }
    unlock_page_inline(old);
    pte_t entry = orig | _PAGE_ACCESSED | _PAGE_DIRTY | pte_write_bits(vma);
    pte_access_flags_update_inline(vma, address, ptep, entry, 1);
    return fault_write;
}

// A present entry: write-enable or copy, or widen its access bits.
__attribute__((always_inline)) static inline int fault_present_inline(
    mm_struct *mm, vm_area_struct *vma, unsigned long address, pte_t *ptep, pgd_t *dir, int write,
    pte_t entry) {
    spin_guard g(&mm->page_table_lock);
    if (*ptep != entry)
        return 0;
    if (write && !(pte_low(entry) & _PAGE_RW)) {
        // A normal page's entry found without pte_normal_page's report: an
        // entry that names none takes the general road, which finds it
        // again and reports a bad one, once.
        page *old = nullptr;
        if (!(pte_low(entry) & _PAGE_SPECIAL) && pte_pfn(entry) <= memmap_top_frame)
            old = pfn_to_page(pte_pfn(entry));
        g.hand_over();
        if (likely(old && PageAnon(old)))
            return fault_write_protect_anon_inline(mm, vma, address, ptep, entry, old);
        return fault_write_protect(mm, vma, address, ptep, dir, entry);
    }
    // Each road with its own update, so that no condition is kept across
    // the update's calls.
    if (write) {
        if (!pte_access_flags_update_inline(vma, address, ptep,
                                            entry | _PAGE_DIRTY | _PAGE_ACCESSED, 1))
            local_flush_tlb_page(vma, address);
    } else {
        pte_access_flags_update_inline(vma, address, ptep, entry | _PAGE_ACCESSED, 0);
    }
    g.unlock();
    return 0;
}
