// cpu_setup_fsl_booke.cpp's functions that only the rest of arch/powerpc calls.
#pragma once

#include <asm/cputable.h>

extern "C" {
void cpu_setup_e500(unsigned long offset, const cpu_description *entry);

void cpu_setup_e500mc(unsigned long offset, const cpu_description *entry);

void l1_icache_enable(void);

void l1_dcache_enable(void);

void l1_dcache_flush_all(void);
}
