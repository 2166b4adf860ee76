// The reverse map: which mappings map a page (mm/rmap.cpp).
#pragma once

#include <xumel/list.h>
#include <xumel/mm_types.h>
#include <xumel/spinlock.h>

// The mappings that share the anonymous pages of one origin.
struct anon_vma {
    spinlock_t lock;
    list_head head;
    int nr_vmas; // mappings attached
};

extern "C" {
int anon_vma_ready(vm_area_struct *vma);
void anon_vma_detach(vm_area_struct *vma);
void page_rmap_add_new_anon(page *p, vm_area_struct *vma, unsigned long address);
void page_rmap_add_anon(page *p, vm_area_struct *vma, unsigned long address);
void page_rmap_add_file(page *p);
void page_rmap_remove(page *p);
void page_mlock_clear(page *p);
}

// An anonymous page's mapping word is its anon_vma with bit 0 set.
static inline bool PageAnon(const page *p) { return ((unsigned long)p->mapping & 1) != 0; }
