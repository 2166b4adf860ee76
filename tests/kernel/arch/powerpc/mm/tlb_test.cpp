// TLB invalidation on real entries: planted in TLB0 with tlbwe, looked for
// with tlbsx. The fixed TLB1 entries must survive every operation.
#include <arch/powerpc/mm/mmu_internal.h>
#include <asm/fsl_soc.h>
#include <asm/mmu.h>
#include <asm/mmu_context.h>
#include <asm/setup.h>
#include <asm/tlbflush.h>
#include <xumel/kernel.h>
#include <xumel/xtest.h>

#include "tlb_probe.h"

enum : unsigned { A = 1, B = 2, G = 4, ALL = A | B | G };
static const unsigned long va_a = 0x10000000, va_b = 0x10001000, va_g = 0x10002000;

static mm_struct mm_ctx5, mm_none;
static vm_area_struct vma5 = { &mm_ctx5, 0x10000000, 0x10100000 };
static unmap_batch batch_none = { &mm_none };

static void mmu_tlb_invalidation(xtest *t) {
    mm_ctx5.context.id = 5;
    mmu_context_init(&mm_none);
    static const struct {
        const char *what;
        void (*run)(void);
        unsigned left;
    } cases[] = {
        { "by address, other PID", [] { tlb_inval_va(va_a, 6); }, ALL },
        { "by address", [] { tlb_inval_va(va_a, 5); }, B | G },
        { "by address, global entry", [] { tlb_inval_va(va_g, 9); }, A | B },
        { "by PID", [] { tlb_inval_pid(5); }, 0 },
        { "everything", [] { tlb_inval_all(); }, 0 },
        { "space without context", [] { local_flush_tlb_mm(&mm_none); }, ALL },
        { "page of a space without context", [] { tlb_flush_mm_page(&mm_none, va_a); }, ALL },
        { "page without a space", [] { tlb_flush_mm_page(nullptr, va_g); }, A | B },
        { "page of a mapping", [] { local_flush_tlb_page(&vma5, va_b); }, A | G },
        { "range of a mapping", [] { flush_tlb_range(&vma5, va_a, va_b + 0x1000); }, 0 },
        { "unmap pass without context", [] { tlb_flush_vma_range(&batch_none); }, ALL },
        { "kernel range", [] { flush_tlb_kernel_range(0xf8000000, 0xf8001000); }, 0 },
        { "fixed entries by address", [] { tlb_inval_va(0xc0001000, 0); tlb_inval_va(CCSR_EARLY_VIRT, 0); }, ALL },
    };
    for (auto &c : cases) {
        tlb_inval_all();
        tlb0_plant(va_a, 5, 0);
        tlb0_plant(va_b, 5, 0x1000);
        tlb0_plant(va_g, 0, 0x2000);
        c.run();
        unsigned left = (tlb_search(va_a, 5) ? A : 0) | (tlb_search(va_b, 5) ? B : 0) |
                        (tlb_search(va_g, 5) ? G : 0);
        if (left != c.left)
            xtest_fail(t, __FILE__, __LINE__, "%s: entries left 0x%x, want 0x%x", c.what, left, c.left);
        for (int i = 0; i < cam_index; i++)
            if (!(tlb1_read(i).mas1 & MAS1_VALID))
                xtest_fail(t, __FILE__, __LINE__, "%s: CAM entry %d lost", c.what, i);
    }
    tlb_inval_all();
}

XTEST_SUITE(mmu_tlb, XTEST_CASE(mmu_tlb_invalidation));
