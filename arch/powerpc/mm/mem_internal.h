// mem.cpp's functions that only the rest of arch/powerpc calls.
#pragma once

#include <xumel/mm.h>

extern "C" {
void mmu_cache_update_noop(vm_area_struct *vma, unsigned long address, pte_t pte);
void user_page_copy_mark_unclean(void *to, void *from, unsigned long address, page *p);
void clear_user_page(void *addr, unsigned long uaddr, page *p);
int pfn_is_ram(unsigned long pfn);
}
