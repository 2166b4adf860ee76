// The boot-time allocator.
//
// Stand-in until the boot bitmap exists: memory is taken from the logical
// memory blocks, below the limit of what the MMU start-up mapped, and never
// given back. The goal is a preference the memory blocks cannot express.
#include <asm/mmu.h>
#include <asm/page.h>
#include <xumel/bootmem.h>
#include <xumel/kernel.h>
#include <xumel/lmb.h>
#include <xumel/string.h>

extern "C" void *bootmem_alloc(unsigned long size, unsigned long align, unsigned long goal) {
    if (align < 8)
        align = 8;
    u64 pa = lmb_alloc_below(size, align, early_alloc_limit);
    if (!pa)
        panic("bootmem_alloc: out of boot memory for %lu bytes", size);
    void *p = __va((unsigned long)pa);
    memset(p, 0, size);
    return p;
}
