// Services of the SoC register block.
#pragma once

#include <xumel/types.h>

// Until I/O mappings exist, the SoC's register block is reached through one
// TLB1 entry at a fixed virtual address. It lies below 0xc0000000 because the
// start-up entry maps the whole top gigabyte of the address space; nothing
// runs in user space yet.
#define CCSR_EARLY_VIRT 0xbfe00000UL
#define CCSR_EARLY_SIZE 0x100000UL

extern "C" {
extern u32 *soc_rstcr;
u64 soc_early_ccsr_phys(void);
unsigned long soc_early_ccsr_map(void);
__attribute__((noreturn)) void soc_rstcr_restart(char *cmd);
}
