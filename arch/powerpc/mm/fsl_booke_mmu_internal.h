// fsl_booke_mmu.cpp's functions that only the rest of arch/powerpc calls.
#pragma once

#include <asm/setup.h>

#include <asm/mmu.h>

extern "C" {
// Declares the calls that set, clear and plan TLB1 entries and translate through them; mmu_bringup
// loads the low-memory entries, and until then both translations return 0 for want of recorded
// ranges.
void cam_entry_set(int index, unsigned long virt, phys_addr_t phys, unsigned long size,
                   unsigned long flags, unsigned int pid);

void cam_entry_clear(int index);

phys_addr_t cam_virt_to_phys(unsigned long va);

unsigned long cam_phys_to_virt(phys_addr_t pa);

unsigned long cam_sizes_plan(unsigned long ram, unsigned long virt, unsigned long phys,
                             unsigned int maxexp, unsigned long sizes[CAM_LOWMEM_ENTRIES]);
}

extern "C" {
void mmu_bringup(void);
}
