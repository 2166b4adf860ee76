// mprotect: changing the access rights of a range, one mapping at a time,
// merging with neighbours or splitting, and rewriting the page-table
// entries of the range.
#include <asm/tlbflush.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/mm.h>
#include <xumel/mman.h>
#include <xumel/perf_event.h>
#include <xumel/rwsem.h>
#include <xumel/sched.h>
#include <xumel/swap.h>

#include "mm_internal.h"
#include "mmap_internal.h"
#include "mremap_internal.h"

static void change_pte_range(mm_struct *mm, pgd_t *dir, unsigned long addr, unsigned long end,
                             u32 prot, bool dirty_accountable) {
    spin_guard g(&mm->page_table_lock);
    pte_t *pte = pgd_table(*dir) + pte_index(addr);
    for (; addr != end; pte++, addr += PAGE_SIZE) {
        pte_t old = *pte;
        if (pte_present(old)) {
            pte_clear(pte);
            pte_store(pte, pte_reprotected(old, prot, dirty_accountable));
        } else if (!pte_none(old)) {
            pte_t e = pte_swap_reprotected(old);
            if (e != old)
                pte_store(pte, e);
        }
    }
}

static void change_protection(vm_area_struct *vma, unsigned long start, unsigned long end,
                              u32 prot, bool dirty_accountable) {
    mm_struct *mm = vma->mm;
    for (unsigned long addr = start, next; addr != end; addr = next) {
        next = pgd_addr_end(addr, end);
        pgd_t *dir = mm->page_dir + pgd_index(addr);
        if (pgd_bad(*dir))
            pgdir_entry_bad_clear(dir);
        else if (pgd_present(*dir))
            change_pte_range(mm, dir, addr, next, prot, dirty_accountable);
    }
    flush_tlb_range(vma, start, end);
}

extern "C" void vma_entries_reprotect(vm_area_struct *vma, unsigned long start,
                                      unsigned long end, const vma_reprotect *rp) {
    if (rp->rewrite)
        change_protection(vma, start, end, rp->prot, rp->dirty_accountable);
}

// rp: the entries' rewrite left to the caller, described there.
__attribute__((always_inline)) static inline int
protection_apply(vm_area_struct *vma, vm_area_struct **pprev, unsigned long start,
                 unsigned long end, unsigned long newflags, vma_reprotect *rp) {
    mm_struct *mm = vma->mm;
    lock_assert_held(&mm->mmap_sem); // the caller's, for writing
    unsigned long oldflags = vma->vm_flags;
    long n = (long)((end - start) >> PAGE_SHIFT);
    long charged = 0;
    if (rp)
        rp->rewrite = false;
    if (newflags == oldflags) {
        *pprev = vma;
        return 0;
    }
    // A private mapping made writable is charged once; making it read-only
    // again gives nothing back.
    if ((newflags & MAPF_WRITE) &&
        !(oldflags & (MAPF_ACCOUNT | MAPF_WRITE | MAPF_HUGE | MAPF_SHARED | MAPF_NORESERVE))) {
        charged = n;
        if (mm_commit_pages_in_line(mm, charged))
            return -ENOMEM;
        newflags |= MAPF_ACCOUNT;
    }

    // A mapping without neighbours (a new program's stack) has nothing to
    // merge with.
    vm_area_struct *merged = nullptr;
    if (*pprev || vma->next)
        merged = vma_try_merge(mm, *pprev, start, end, newflags, vma->anon_vma, vma->file,
                               linear_index(vma, start));
    if (merged) {
        vma = merged;
    } else {
        int err = 0;
        if (start != vma->start)
            err = vma_split(mm, vma, start, 1);
        if (!err && end != vma->end)
            err = vma_split(mm, vma, end, 0);
        if (err) {
            vm_uncommit(charged);
            *pprev = vma;
            return err;
        }
    }
    *pprev = vma;

    vma->vm_flags = newflags;
    // vm_get_page_prot in line: the row of the flags' four rights.
    vma->page_prot = protection_map[newflags & 0xf];
    bool dirty_accountable = false;
    // Only a shared writable mapping can want it: the test before the call.
    if ((newflags & (MAPF_WRITE | MAPF_SHARED)) == (MAPF_WRITE | MAPF_SHARED) &&
        vma_wants_dirty_tracking(vma)) {
        vma->page_prot = protection_map[(newflags & ~MAPF_SHARED) & 0xf];
        dirty_accountable = true;
    }
    if (rp) {
        rp->rewrite = true;
        rp->dirty_accountable = dirty_accountable;
        rp->prot = vma->page_prot;
    } else {
        change_protection(vma, start, end, vma->page_prot, dirty_accountable);
    }
    // The counts move only with the flags that choose them: a file's
    // execute and write rights, an anonymous mapping's growth, the
    // reserved and I/O flags.
    const unsigned long counted =
        MAPF_RESERVED | MAPF_IO | (vma->file ? MAPF_EXEC | MAPF_WRITE : MAPF_GROWSDOWN);
    if ((oldflags ^ newflags) & counted) {
        mm_account_vm_stats(mm, oldflags, vma->file, -n);
        mm_account_vm_stats(mm, newflags, vma->file, n);
    }
    if (newflags & MAPF_EXEC)
        perf_report_mmap_region(vma);
    return 0;
}

extern "C" int vma_apply_protection(vm_area_struct *vma, vm_area_struct **pprev,
                                    unsigned long start, unsigned long end,
                                    unsigned long newflags) {
    return protection_apply(vma, pprev, start, end, newflags, nullptr);
}

// A new program's stack: its new rights applied and, with a shift, the
// mapping and its entries moved down (mm/mremap.cpp's moves), the tables
// only the old place used freed.
extern "C" int vma_stack_relocate(vm_area_struct *vma, unsigned long flags, unsigned long shift) {
    mm_struct *mm = vma->mm;
    vm_area_struct *prev = vma->prev;
    if (!shift) {
        int err = vma_apply_protection(vma, &prev, vma->start, vma->end, flags);
        BUG_ON(!err && prev != vma);
        return err;
    }
    // The entries take the new rights as they move: one pass over them.
    vma_reprotect rp;
    int err = protection_apply(vma, &prev, vma->start, vma->end, flags, &rp);
    if (err)
        return err;
    BUG_ON(prev != vma);
    unsigned long old_start = vma->start, old_end = vma->end, len = old_end - old_start;
    unsigned long new_start = old_start - shift, new_end = old_end - shift;
    if (vma->prev && vma->prev->end > new_start) {
        vma_entries_reprotect(vma, old_start, old_end, &rp);
        return -EFAULT;
    }
    // The mapping first covers both ranges, the entries move, then the old
    // top goes with the tables only it used. The page offset stays: each
    // page keeps its place relative to the mapping's start.
    if (!vma_anon_bounds_set(vma, new_start, old_end, vma->pgoff))
        vma_reshape(vma, new_start, old_end, vma->pgoff, nullptr);
    unsigned long moved = pgtables_move_reprotect_inline(vma, old_start, new_start, len, &rp);
    if (moved != len) {
        // What stayed behind keeps its place with the new rights.
        vma_entries_reprotect(vma, old_start + moved, old_end, &rp);
        return -ENOMEM;
    }
    // Only the tables of spans above the new range's last one can be the
    // old place's alone: with the old end in that span, none is.
    // The move flushed each entry it took off the old place.
    if (((old_end - 1) ^ (new_end - 1)) >= PGDIR_SIZE) {
        vm_area_struct *next = vma->next;
        if (((old_start ^ (old_end - 1)) < PGDIR_SIZE)) [[likely]] {
            // The old range in one span, above the new range's last: its
            // table is the old place's alone unless the next mapping
            // starts in that span too.
            if (!next || ((next->start ^ (old_end - 1)) >= PGDIR_SIZE))
                pgdir_entry_table_free(mm, mm->page_dir + pgd_index(old_start));
        } else {
            pgtables_free_range_flushed(mm, new_end > old_start ? new_end : old_start, old_end,
                                        new_end, next ? next->start : 0);
        }
    }
    // Narrowed to the new place: only the end moves, as no walker needs
    // a lock for, and a mapping above keeps its bounds (vma_reshape would
    // hand it the old top).
    if (!vma->file)
        vma->end = new_end;
    else
        vma_reshape(vma, new_start, new_end, vma->pgoff, nullptr);
    return 0;
}
EXPORT_KSYM(vma_stack_relocate);

extern "C" long sys_mprotect(unsigned long start, size_t len, unsigned long prot) {
    const unsigned long grows = PROT_GROWSDOWN | PROT_GROWSUP;
    const unsigned long rwx = MAPF_READ | MAPF_WRITE | MAPF_EXEC;
    if ((prot & grows) == grows)
        return -EINVAL;
    if (start & ~PAGE_MASK)
        return -EINVAL;
    if (!len)
        return 0;
    unsigned long end = start + PAGE_ALIGN(len);
    if (end <= start)
        return -ENOMEM;
    if (prot & ~(PROT_READ | PROT_WRITE | PROT_EXEC | PROT_SEM | grows))
        return -EINVAL;
    if ((prot & PROT_READ) && (current->personality & READ_IMPLIES_EXEC))
        prot |= PROT_EXEC;
    unsigned long access = prot & rwx;

    mm_struct *mm = current->addr_space;
    anon_down_write(&mm->mmap_sem);
    long err = -ENOMEM;
    vm_area_struct *prev;
    vm_area_struct *vma = find_vma_with_prev(mm, start, &prev);
    if (!vma)
        goto out;
    if (prot & PROT_GROWSDOWN) {
        if (vma->start >= end)
            goto out;
        start = vma->start;
        err = -EINVAL;
        if (!(vma->vm_flags & MAPF_GROWSDOWN))
            goto out;
    } else {
        if (vma->start > start)
            goto out;
        err = -EINVAL;
        if (prot & PROT_GROWSUP)
            goto out; // no mapping grows up
    }
    if (start > vma->start)
        prev = vma;

    for (unsigned long nstart = start;;) {
        unsigned long newflags = access | (vma->vm_flags & ~rwx);
        // Only what the mapping may become.
        if ((newflags & ~(newflags >> 4)) & rwx) {
            err = -EACCES;
            goto out;
        }
        unsigned long tmp = vma->end < end ? vma->end : end;
        err = vma_apply_protection(vma, &prev, nstart, tmp, newflags);
        if (err)
            goto out;
        nstart = prev->end > tmp ? prev->end : tmp;
        if (nstart >= end)
            goto out;
        vma = prev->next;
        if (!vma || vma->start != nstart) {
            err = -ENOMEM;
            goto out;
        }
    }
out:
    anon_up_write(&mm->mmap_sem);
    return err;
}
