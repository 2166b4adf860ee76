// The anonymous fault (a fresh page, or the zero page for a read) in line:
// mm/memory.cpp builds its out-of-line forms from it, and the processor's
// fault handler runs it without a call of its own.
#pragma once

#include <asm/pte_install.h>
#include <xumel/bug.h>
#include <xumel/fault_resolve.h>
#include <xumel/highmem.h>
#include <xumel/mm.h>
#include <xumel/mmzone.h>
#include <xumel/pagevec.h>
#include <xumel/rmap.h>
#include <xumel/spinlock.h>
#include <xumel/swap.h>

extern "C" {
// alloc_page(GFP_HIGHUSER_MOVABLE), a fault's new user page, with the
// request's flags known to the fast path.
page *alloc_user_page(void);

// A high page cleared through an atomic slot (mm/memory.cpp).
void user_page_clear_high(page *p);

// This processor's batches of pages waiting to join each list (mm/swap.cpp).
extern pagevec lru_add_pvecs[NR_LRU_LISTS];
}

// An anonymous page's mapping and index for address in vma.
static inline void page_set_anon(page *p, vm_area_struct *vma, unsigned long address) {
    BUG_ON(!vma->anon_vma);
    p->mapping = (address_space *)((unsigned long)vma->anon_vma + 1);
    p->index = ((address - vma->start) >> PAGE_SHIFT) + vma->pgoff;
}

// rmap_add_new_anon in line, for the faults that make a new page;
// swapbacked_set: the page's swap-backed flag is set already (with the
// flags its clear or copy stored).
static inline void rmap_add_new_anon_inline(page *p, vm_area_struct *vma, unsigned long address,
                                            bool swapbacked_set = false) {
    BUG_ON(address < vma->start || address >= vma->end);
    if (!swapbacked_set)
        page_flag_set(p, pgf_swapbacked);
    p->_mapcount.counter = 0;
    page_set_anon(p, vma, address);
    page_zone_state_inc<vm_nr_anon_pages>(p);
}

// One mapping fewer of p, in line for the unmapping loop and a break's old
// page; the last one takes it off the zone's mapped or anonymous count
// (rmap_remove).
static inline void __rmap_remove(page *p) {
    if (__atomic_fetch_add(&p->_mapcount.counter, -1, __ATOMIC_RELAXED) <= 0)
        zone_page_state_add(page_zone(p), PageAnon(p) ? vm_nr_anon_pages : vm_nr_mapped, -1);
}

// A new anonymous page of a mapping joins the active anonymous list: a
// single page fresh from the allocator, never compound, so its own
// reference is the batch's.
static inline void lru_queue_new_anon(page *p, vm_area_struct *vma) {
    // The batch's reference taken and the count it had tested: one load.
    int had = __atomic_fetch_add(&p->_count.counter, 1, __ATOMIC_RELAXED);
    BUG_ON(had == 0);
    pagevec *pvec = &lru_add_pvecs[lru_active_anon];
    if (!pagevec_add(pvec, p))
        ____pagevec_lru_add(pvec, lru_active_anon);
}

// New user pages are cleared and copied through the atomic slots, a low
// page through the linear map (nothing to map, no fault). The page is the
// caller's alone until it is mapped, so its flags then take one plain
// store: no longer clean for execution, and up to date, with the flags in
// set (an anonymous page's swap-backed flag) in the same store.
static inline void user_page_ready(page *p, unsigned long set) {
    __atomic_thread_fence(__ATOMIC_RELEASE); // the contents before the flag
    p->flags = (p->flags & ~(1UL << pgf_arch)) | (1UL << pgf_uptodate) | set;
}

static inline void user_page_clear(page *p, unsigned long set) {
    if (likely(!PageHighMem(p)))
        clear_pages(lowmem_page_address(p), 0);
    else
        user_page_clear_high(p);
    user_page_ready(p, set);
}

static inline page *user_page_alloc(vm_area_struct *vma) {
    if (unlikely(!vma->anon_vma) && anon_vma_ensure(vma))
        return nullptr;
    return alloc_user_page();
}

// Inlined into mm/memory.cpp's read and write forms and the fault handler.
// got, for a write to a writable mapping: the page installed, with a
// reference taken for the caller (unchanged when none was). own: the fault
// handler's, the space the refill walks (pte_install_over).
__attribute__((always_inline)) static inline int fault_anon(mm_struct *mm, vm_area_struct *vma,
                                                            unsigned long address, pte_t *ptep,
                                                            int write, page **got = nullptr,
                                                            bool own = false) {
    // The guard below a stack: its lowest page may not touch a mapping that
    // is no stack.
    if ((vma->vm_flags & MAPF_GROWSDOWN) && (address & PAGE_MASK) == vma->start) {
        vm_area_struct *prev = vma->prev;
        if (prev && prev->end == vma->start) {
            if (!(prev->vm_flags & MAPF_GROWSDOWN))
                return fault_sigbus;
        } else if (vma->start) {
            vma_grow_stack(vma, vma->start - PAGE_SIZE);
        }
    }

    if (!write) {
        // The zero page is never written through: no write right even in a
        // shared mapping, and a write fault on it always copies.
        pte_t entry = pfn_pte(zero_page_frame, (vma->page_prot & ~_PAGE_RW) | _PAGE_SPECIAL);
        spin_guard g(&mm->page_table_lock);
        if (pte_none(*ptep))
            pte_install_checked(mm, address, ptep, entry, false, own);
        return 0;
    }

    page *p = user_page_alloc(vma);
    if (!p)
        return fault_oom;
    user_page_clear(p, 1UL << pgf_swapbacked);
    pte_t entry = pfn_pte(page_to_pfn(p), vma->page_prot);
    if (vma->vm_flags & MAPF_WRITE)
        entry |= _PAGE_DIRTY | _PAGE_RW;
    spin_guard g(&mm->page_table_lock);
    if (!pte_none(*ptep)) {
        page_flag_clear(p, pgf_swapbacked); // never mapped
        put_page(p);
        return 0;
    }
    mm->anon_resident++;
    rmap_add_new_anon_inline(p, vma, address, true);
    lru_queue_new_anon(p, vma);
    pte_install_page_over(mm, address, ptep, entry, p, false, 0, own); // the entry found none
    if (got && (vma->vm_flags & MAPF_WRITE)) {
        get_page(p);
        *got = p;
    }
    return 0;
}

