// A present entry's fault in line: a write to an anonymous page a fork
// left shared, made writable in place when this space alone maps it or
// copied when another maps it too, or access bits widened. mm/memory.cpp
// builds fault_present from it, and the fault handler runs it without a
// call of its own; every other kind of page goes to memory.cpp's steps out
// of line.
#pragma once

#include <asm/pte_install.h>
#include <asm/tlbflush.h>
#include <xumel/fault_anon.h>
#include <xumel/fault_resolve.h>
#include <xumel/mm.h>
#include <xumel/pagemap.h>
#include <xumel/spinlock.h>

extern "C" {
extern unsigned long memmap_top_frame; // highest frame with a page record
// A high page's copy through the atomic slots, and the old page's mlocked
// mark cleared before a locked mapping's copy (mm/memory.cpp).
void user_page_copy_high(page *to, page *from);
void fault_copy_mlock_clear(page *old);
}

// The write-protected entry orig of any page, or of none: entered with the
// table lock held, returns with it released (mm/memory.cpp).
int fault_write_protect(mm_struct *mm, vm_area_struct *vma, unsigned long address, pte_t *ptep,
                        pgd_t *dir, pte_t orig) RELEASE(mm->page_table_lock);
// The same for old, an anonymous page in the swap cache that this space
// alone maps, entered with its lock held too: reused in place or copied
// (mm/memory.cpp).
int fault_break_anon_locked(mm_struct *mm, vm_area_struct *vma, unsigned long address,
                            pte_t *ptep, pte_t orig, page *old) RELEASE(mm->page_table_lock);

static inline pte_t pte_write_bits(const vm_area_struct *vma) {
    return (vma->vm_flags & MAPF_WRITE) ? _PAGE_RW : 0;
}

// Both pages below the high zones by one test of their flags joined: the
// zone is the flags' top two bits, and a zone below 2 has the top one clear.
static_assert(PAGE_ZONE_SHIFT == 30 && zone_type_highmem == 2);
static inline void user_page_copy(page *to, page *from, unsigned long set = 0) {
    if (likely(((to->flags | from->flags) >> PAGE_ZONE_SHIFT) < zone_type_highmem))
        copy_page(lowmem_page_address(to), lowmem_page_address(from));
    else
        user_page_copy_high(to, from);
    user_page_ready(to, set);
}

// Two references of p given back, the table's and the one its break held
// across the copy: by one reservation that lowers the count by two while
// that leaves one, else (the last two, or a compound page) one at a time
// by put_page.
static __always_inline void page_release_two(page *p) {
    if (likely(!(READ_ONCE(p->flags) & (1UL << pgf_head | 1UL << pgf_tail)))) {
        atomic_add_unless_goto(&p->_count.counter, "ble", 2, -2, last);
        return;
    }
last:
    put_page(p);
    put_page(p);
}

// A break's new page np, made from old (held) or from nothing, installed
// if the entry still holds orig; entered with the table lock released.
// Anon: old is an anonymous page; else old is a file page or none, and the
// new anonymous page takes its place in the resident counts. own, here and
// below: the fault handler's, the space the refill walks (pte_install_over).
template <bool Anon>
__attribute__((always_inline)) static inline int fault_write_copy_install(
    mm_struct *mm, vm_area_struct *vma, unsigned long address, pte_t *ptep, pte_t orig, page *old,
    page *np, bool own = false) {
    const bool held = Anon || old;
    int ret = 0;
    {
        spin_guard g(&mm->page_table_lock);
        if (*ptep == orig) {
            if (!Anon) {
                if (old)
                    mm->file_resident--;
                mm->anon_resident++;
            }
            pte_clear(ptep);
            rmap_add_new_anon_inline(np, vma, address, true);
            lru_queue_new_anon(np, vma);
            // The old translation goes with the store over the entry just
            // cleared.
            pte_install_page_over(mm, address, ptep,
                                  pfn_pte(page_to_pfn(np), vma->page_prot) | _PAGE_DIRTY |
                                      pte_write_bits(vma),
                                  np, true, 0, own);
            // The table's reference to the old page goes with the one
            // held across the copy, both after the lock.
            if (held)
                __rmap_remove(old);
            np = nullptr;
            ret = fault_write;
        }
    }
    if (unlikely(np)) {
        page_flag_clear(np, pgf_swapbacked); // never mapped
        put_page(np);
        if (held)
            put_page_unless_last(old);
        return ret;
    }
    if (held)
        page_release_two(old);
    return ret;
}

// The copy of an anonymous page's break, the common one of a fork's
// sharing, entered with the table lock released and old held: old is
// known, so the copy needs none of the other kinds' tests.
__attribute__((always_inline)) static inline int fault_break_copy_inline(
    mm_struct *mm, vm_area_struct *vma, unsigned long address, pte_t *ptep, pte_t orig,
    page *old, bool own = false) {
    page *np = user_page_alloc(vma);
    if (!np) {
        put_page(old);
        return fault_oom;
    }
    user_page_copy(np, old, 1UL << pgf_swapbacked);
    if (unlikely(vma->vm_flags & MAPF_LOCKED))
        fault_copy_mlock_clear(old);
    return fault_write_copy_install<true>(mm, vma, address, ptep, orig, old, np, own);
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
// space alone maps, outside the swap cache, is made writable here, one that
// another maps too copied; a page in the swap cache goes on with both locks
// held.
__attribute__((always_inline)) static inline int fault_write_protect_anon_inline(
    mm_struct *mm, vm_area_struct *vma, unsigned long address, pte_t *ptep, pte_t orig,
    page *old, bool own = false) RELEASE(mm->page_table_lock) {
    spin_guard tg(&mm->page_table_lock, guard_adopt);
    if (!fault_break_lock_page(tg, old, ptep, orig))
        return 0;
    if (page_mapcount(old) > 1) {
        unlock_page_inline(old);
        get_page(old);
        tg.unlock();
        return fault_break_copy_inline(mm, vma, address, ptep, orig, old, own);
    }
    if (unlikely(PageSwapCache(old))) {
        tg.hand_over();
        return fault_break_anon_locked(mm, vma, address, ptep, orig, old);
    }
    unlock_page_inline(old);
    pte_t entry = orig | _PAGE_ACCESSED | _PAGE_DIRTY | pte_write_bits(vma);
    pte_access_flags_update_inline(vma, address, ptep, entry, 1, own, true);
    return fault_write;
}

// A present entry: write-enable or copy, or widen its access bits.
__attribute__((always_inline)) static inline int fault_present_inline(
    mm_struct *mm, vm_area_struct *vma, unsigned long address, pte_t *ptep, pgd_t *dir, int write,
    pte_t entry, bool own = false) {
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
            return fault_write_protect_anon_inline(mm, vma, address, ptep, entry, old, own);
        return fault_write_protect(mm, vma, address, ptep, dir, entry);
    }
    // Each road with its own update, so that no condition is kept across
    // the update's calls.
    if (write) {
        if (!pte_access_flags_update_inline(vma, address, ptep,
                                            entry | _PAGE_DIRTY | _PAGE_ACCESSED, 1, own))
            local_flush_tlb_page(vma, address);
    } else {
        pte_access_flags_update_inline(vma, address, ptep, entry | _PAGE_ACCESSED, 0, own);
    }
    g.unlock();
    return 0;
}
