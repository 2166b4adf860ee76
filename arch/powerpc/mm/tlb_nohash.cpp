// TLB flushes for address spaces, mappings and kernel ranges, built on the
// invalidation primitives of tlb_nohash_low.S. On this core a context flush
// is a flash invalidation of the whole TLB; the CAM entries survive it.
#include <asm/leaf_branch.h>
#include <asm/mmu_context.h>
#include <asm/tlbflush.h>
#include "tlb_nohash_internal.h"

// Leaves with no frame: the invalidation is branched to.
extern "C" __noinline void local_flush_tlb_mm(mm_struct *mm) {
    if (mm->context.id != MMU_NO_CONTEXT)
        LEAF_BRANCH1(tlb_inval_pid, mm->context.id);
}

extern "C" __noinline void tlb_flush_mm_page(mm_struct *mm, unsigned long va) {
    int pid = mm ? mm->context.id : 0;
    if (pid != MMU_NO_CONTEXT)
        LEAF_BRANCH2(tlb_inval_va, va, pid);
}

extern "C" __noinline void local_flush_tlb_page(vm_area_struct *vma, unsigned long va) {
    mm_struct *mm = vma ? vma->mm : nullptr;
    int pid = mm ? mm->context.id : 0;
    if (pid != MMU_NO_CONTEXT)
        LEAF_BRANCH2(tlb_inval_va, va, pid);
}

// Ranges of user space flush the whole context rather than loop over pages.
extern "C" void flush_tlb_range(vm_area_struct *vma, unsigned long start, unsigned long end) {
    local_flush_tlb_mm(vma->mm);
}

extern "C" __noinline void tlb_flush_vma_range(unmap_batch *batch) {
    mm_struct *mm = batch->mm;
    if (mm->context.id != MMU_NO_CONTEXT)
        LEAF_BRANCH1(tlb_inval_pid, mm->context.id);
}

extern "C" void flush_tlb_kernel_range(unsigned long start, unsigned long end) {
    tlb_inval_pid(0);
}
