// Reading, planting and searching TLB entries for the MMU tests.
#pragma once

#include <asm/mmu.h>
#include <asm/page.h>
#include <asm/reg.h>
#include <xumel/irqflags.h>

struct tlb1_entry {
    u32 mas1, mas2, mas3, mas7;
};

static inline tlb1_entry tlb1_read(int index) {
    irq_off_guard g;
    mtspr(SPRN_MAS0, MAS0_TLBSEL_1 | MAS0_ESEL(index));
    isync();
    asm volatile("tlbre" ::: "memory");
    isync();
    return { (u32)mfspr(SPRN_MAS1), (u32)mfspr(SPRN_MAS2), (u32)mfspr(SPRN_MAS3),
             (u32)mfspr(SPRN_MAS7) };
}

// A 4 KB TLB0 translation that nothing ever touches: only searched for.
static inline void tlb0_plant(unsigned long va, unsigned int pid, unsigned long pa) {
    irq_off_guard g;
    mtspr(SPRN_MAS0, 0);
    mtspr(SPRN_MAS1, MAS1_VALID | MAS1_TID(pid) | MAS1_TSIZE(BOOK3E_PAGESZ_4K));
    mtspr(SPRN_MAS2, va & PAGE_MASK);
    mtspr(SPRN_MAS3, (pa & PAGE_MASK) | MAS3_SR);
    mtspr(SPRN_MAS7, 0);
    isync();
    asm volatile("tlbwe" ::: "memory");
    isync();
}

// Whether a search for va under pid finds a valid entry; *mas1 gets what it found.
static inline bool tlb_search(unsigned long va, unsigned int pid, u32 *mas1 = nullptr) {
    irq_off_guard g;
    mtspr(SPRN_MAS6, MAS6_SPID(pid));
    isync();
    asm volatile("tlbsx 0,%0" ::"r"(va) : "memory");
    isync();
    u32 m = (u32)mfspr(SPRN_MAS1);
    if (mas1)
        *mas1 = m;
    return m & MAS1_VALID;
}
