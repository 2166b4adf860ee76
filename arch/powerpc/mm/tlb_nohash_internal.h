// tlb_nohash_low.S's invalidations, which only the rest of arch/powerpc calls.
#pragma once

#include <asm/tlbflush.h>

extern "C" {
void tlb_inval_all(void);
void tlb_inval_pid(unsigned int pid);
void tlb_inval_va(unsigned long va, unsigned int pid);
}
