// TLB flushes for address spaces, mappings and kernel ranges, built on the
// invalidation primitives of tlb_nohash_low.S. On this core a context flush
// is a flash invalidation of the whole TLB; the CAM entries survive it.
#include <asm/mmu_context.h>
#include <asm/tlbflush.h>
#include <xumel/bitops.h>
#include "tlb_nohash_internal.h"

extern "C" void local_flush_tlb_mm(mm_struct *mm) {
    if (mm->context.id != MMU_NO_CONTEXT)
        tlb_inval_pid(mm->context.id);
}

extern "C" void tlb_flush_mm_page(mm_struct *mm, unsigned long va) {
    int pid = mm ? mm->context.id : 0;
    if (pid != MMU_NO_CONTEXT)
        tlb_inval_va(va, pid);
}

extern "C" void tlb_flush_mm_pages(mm_struct *mm, const unsigned long *va, unsigned int n) {
    int pid = mm->context.id;
    if (pid != MMU_NO_CONTEXT)
        tlb_inval_va_list(va, n, pid);
}

extern "C" void local_flush_tlb_page(vm_area_struct *vma, unsigned long va) {
    tlb_flush_mm_page(vma ? vma->mm : nullptr, va);
}

// Ranges of user space flush the whole context rather than loop over pages.
extern "C" void flush_tlb_range(vm_area_struct *vma, unsigned long start, unsigned long end) {
    local_flush_tlb_mm(vma->mm);
}

// A space torn down whole never returns to user mode under its number:
// its entries are marked stale, and the switch that next runs the number
// flushes them (with every other number's, on this core).
extern "C" void tlb_flush_vma_range(unmap_batch *batch) {
    mm_struct *mm = batch->mm;
    if (!batch->fullmm) {
        local_flush_tlb_mm(mm);
        return;
    }
    int id = mm->context.id;
    if (id != MMU_NO_CONTEXT)
        set_bit(id, ctx_stale);
}

extern "C" void flush_tlb_kernel_range(unsigned long start, unsigned long end) {
    tlb_inval_pid(0);
}
