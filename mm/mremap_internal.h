// The move of a range's page-table entries within one table on each side,
// shared by mremap's moves (mm/mremap.cpp) and a new program's stack
// (mm/mprotect.cpp), which makes its usual one-table move in line.
#pragma once

#include <asm/mmu_context.h>
#include <asm/pgalloc.h>
#include <asm/tlbflush.h>
#include <xumel/fs.h>
#include <xumel/mm.h>
#include <xumel/rwsem.h>

#include "mm_internal.h"
#include "mmap_internal.h"

// Entries moved under one hold of the table lock.
#define MOVE_BATCH (64 * PAGE_SIZE)

// A swap or file entry's new rights, out of line: its constants stay out of
// the move's set-up.
static __noinline pte_t pte_swap_reprotected_out(pte_t old) { return pte_swap_reprotected(old); }

// rp, when given: the rights each entry takes as it moves.
__attribute__((always_inline)) static inline void move_ptes(vm_area_struct *vma, pgd_t *old_dir, unsigned long old_addr,
                      unsigned long old_end, vm_area_struct *new_vma, pgd_t *new_dir,
                      unsigned long new_addr, const vma_reprotect *rp) NO_THREAD_SAFETY_ANALYSIS {
    mm_struct *mm = vma->mm;
    // The rights in registers across the flushes.
    const u32 prot = rp ? rp->prot : 0;
    const bool dirty_accountable = rp && rp->dirty_accountable;
    address_space *mapping = vma->file ? vma->file->f_mapping : nullptr;
    if (mapping) {
        // A truncation in progress must rescan the new place.
        spin_lock(&mapping->i_mmap_lock);
        new_vma->truncate_stamp = 0;
    }
    {
        spin_guard g(&mm->page_table_lock);
        // Read once: no switch comes while the lock is held.
        const int pid = mm->context.id;
        pte_t *old_pte = pgd_table(*old_dir) + pte_index(old_addr);
        // The new place at a fixed distance from the old: one pointer
        // steps, the new entry is made only where one is stored.
        const long to_new =
            (char *)(pgd_table(*new_dir) + pte_index(new_addr)) - (char *)old_pte;
        for (; old_addr < old_end; old_pte++, old_addr += PAGE_SIZE) {
            if (pte_none(*old_pte))
                continue;
            long d = to_new;
            asm("" : "+r"(d)); // not an induction variable of its own
            pte_t *new_pte = (pte_t *)((char *)old_pte + d);
            pte_t pte = *old_pte;
            pte_clear(old_pte);
            if (pid != MMU_NO_CONTEXT)
                tlb_flush_pid_page(old_addr, pid);
            if (rp)
                pte = pte_present(pte) ? pte_reprotected(pte, prot, dirty_accountable)
                                       : pte_swap_reprotected_out(pte);
            pte_store(new_pte, pte);
        }
    }
    if (mapping)
        spin_unlock(&mapping->i_mmap_lock);
}

// pgtables_move_range_reprotect's usual case in line, a new program's
// stack: one batch within one table on each side, the old one in place, so
// one pass without the span steps. Any other goes to the general move.
__attribute__((always_inline)) static inline unsigned long
pgtables_move_reprotect_inline(vm_area_struct *vma, unsigned long old_addr,
                               unsigned long new_addr, unsigned long len,
                               const vma_reprotect *rp) {
    const vma_reprotect *r = rp->rewrite ? rp : nullptr;
    if (len - 1 < MOVE_BATCH &&
        ((old_addr ^ (old_addr + len - 1)) | (new_addr ^ (new_addr + len - 1))) < PGDIR_SIZE) {
        mm_struct *mm = vma->mm;
        pgd_t *old_dir = mm->page_dir + pgd_index(old_addr);
        if (pgd_present(*old_dir) && !pgd_bad(*old_dir)) [[likely]] {
            pgd_t *new_dir = mm->page_dir + pgd_index(new_addr);
            if (!pgd_present(*new_dir) && pte_table_ensure_held_inline(mm, new_dir, new_addr))
                return 0;
            move_ptes(vma, old_dir, old_addr, old_addr + len, vma, new_dir, new_addr, r);
            return len;
        }
    }
    return pgtables_move_range_reprotect(vma, old_addr, new_addr, len, rp);
}
