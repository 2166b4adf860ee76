// The page-table walker: the levels of each 2 MB step, its entries or its
// hole. The two intermediate levels of a deeper layout are folded into the
// directory entry, so their callbacks see the same entry.
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/mm.h>
#include <xumel/pagewalk.h>

#include "mm_internal.h"

// Page-table pages live in low memory and are reached at their direct
// address; the walk keeps nothing mapped across a callback's return.
static int walk_pte_range(pgd_t *dir, unsigned long addr, unsigned long end, page_walk *walk) {
    pte_t *pte = pgd_table(*dir) + pte_index(addr);
    for (; addr != end; pte++, addr += PAGE_SIZE) {
        int err = walk->pte_entry(pte, addr, addr + PAGE_SIZE, walk);
        if (err)
            return err;
    }
    return 0;
}

extern "C" int pagetable_walk_range(unsigned long start, unsigned long end, page_walk *walk) {
    if (start >= end)
        return 0;
    if (!walk->mm)
        return -EINVAL;
    unsigned long addr = start, next;
    pgd_t *dir = walk->mm->page_dir + pgd_index(addr);
    do {
        next = pgd_addr_end(addr, end);
        int err = 0;
        if (walk->pgd_entry)
            err = walk->pgd_entry(dir, addr, next, walk);
        if (!err && walk->pud_entry)
            err = walk->pud_entry(dir, addr, next, walk);
        if (!err && (walk->pmd_entry || walk->pte_entry)) {
            if (pgd_bad(*dir))
                pgdir_entry_bad_clear(dir);
            if (!pgd_present(*dir)) {
                if (walk->pte_hole)
                    err = walk->pte_hole(addr, next, walk);
            } else {
                if (walk->pmd_entry)
                    err = walk->pmd_entry(dir, addr, next, walk);
                if (!err && walk->pte_entry)
                    err = walk_pte_range(dir, addr, next, walk);
            }
        }
        if (err)
            return err;
        dir++;
        addr = next;
    } while (addr != end);
    return 0;
}
EXPORT_KSYM(pagetable_walk_range);
