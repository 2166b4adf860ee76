// Page-directory and page-table pages (arch/powerpc/mm/pgtable_32.cpp).
// Tables always live in low memory: the refill reads them through the
// CAM entries.
#pragma once

#include <xumel/mm_types.h>

extern "C" {
pgd_t *pgd_table_alloc(mm_struct *mm);
void pgd_table_free(mm_struct *mm, pgd_t *dir);
pte_t *pte_page_alloc(mm_struct *mm, unsigned long va);
// A kept zeroed user table, counted as pte_page_alloc counts one, or none.
pte_t *pte_page_spare_take(void);
pte_t *pte_page_alloc_kernel(mm_struct *mm, unsigned long va);
void pte_page_free(mm_struct *mm, pte_t *table);
}
