// pgtable_32.cpp's functions that only the rest of arch/powerpc calls.
#pragma once

#include <asm/pgtable.h>

#include <asm/pgalloc.h>

#include <asm/fixmap.h>

extern "C" {
void fixmap_set(unsigned slot, phys_addr_t pa, unsigned long flags);
}

extern "C" {
void *early_table_page(void);
// How many freed user tables wait to be taken again.
int pte_page_spares(void);
}

extern "C" {
void pte_lock_assert(mm_struct *mm, unsigned long va);
// The fault paths run its body in line
// (pte_access_flags_update_inline).
int pte_access_flags_update(vm_area_struct *vma, unsigned long va, pte_t *ptep, pte_t entry,
                            int dirty);

page *pte_ram_page(pte_t pte);

void *__ioremap(phys_addr_t pa, unsigned long size, unsigned long flags);

void *ioremap_core(phys_addr_t pa, unsigned long size, unsigned long flags, void *caller);
}
