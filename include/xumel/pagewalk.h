// Walking the page tables of an address space over a range of user
// addresses (mm/pagewalk.cpp).
#pragma once

#include <xumel/mm_types.h>

struct page_walk;

// A level callback gets the directory entry of [start, end); the entry
// callback one page-table entry; the hole callback a range without a page
// table. A non-zero result ends the walk with it.
typedef int (*page_walk_level_fn)(pgd_t *entry, unsigned long start, unsigned long end,
                                  page_walk *walk);

// The walk descriptor, filled by the caller; slots in this order.
struct page_walk {
    page_walk_level_fn pgd_entry, pud_entry, pmd_entry;
    int (*pte_entry)(pte_t *pte, unsigned long start, unsigned long end, page_walk *walk);
    int (*pte_hole)(unsigned long start, unsigned long end, page_walk *walk);
    int (*hugetlb_entry)(pte_t *pte, unsigned long start, unsigned long end, page_walk *walk);
    mm_struct *mm;
    void *private_data;
};

extern "C" {
// The caller holds mm's mmap_sem for reading: 0, -EINVAL without an
// address space, or the first non-zero callback result.
int pagetable_walk_range(unsigned long start, unsigned long end, page_walk *walk);
}
