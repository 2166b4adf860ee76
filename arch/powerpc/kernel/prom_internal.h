// prom.cpp's functions that only the rest of arch/powerpc calls.
#pragma once

#include <asm/setup.h>

#include <asm/prom.h>

extern "C" {
// Reserves every entry of the blob's memory-reserve map in the memory blocks.
void early_reserve_map(const boot_param_header *blob);

of_node *cache_node_next_level(of_node *np);

int kernel_addr_above_page_offset(unsigned long addr);
}

extern "C" {
void early_init_devtree(void *tree);
}
