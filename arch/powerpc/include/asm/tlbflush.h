// TLB invalidation (arch/powerpc/mm/tlb_nohash.cpp, tlb_nohash_low.S).
// All of it is local: the system has one processor.
#pragma once

#include <xumel/mm_types.h>

extern "C" {
void local_flush_tlb_mm(mm_struct *mm);
void tlb_flush_mm_page(mm_struct *mm, unsigned long va);
void local_flush_tlb_page(vm_area_struct *vma, unsigned long va);
// One page's translation in the context numbered pid, an assigned one: for
// a caller that reads a space's number once for a run of its pages (where
// no switch can come between, which alone assigns or takes numbers).
void tlb_flush_pid_page(unsigned long va, int pid);
void flush_tlb_range(vm_area_struct *vma, unsigned long start, unsigned long end);
void tlb_flush_vma_range(unmap_batch *batch);
void flush_tlb_kernel_range(unsigned long start, unsigned long end);
}
