// head_fsl_booke.S's functions that only the rest of arch/powerpc calls.
#pragma once

#include <asm/setup.h>

extern "C" {
void tlb1_entry_load(int index);
void mmu_pid_set(unsigned int pid);
}
