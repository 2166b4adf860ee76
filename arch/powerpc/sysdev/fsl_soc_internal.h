// The SoC glue's own state: the mapped reset-control register and the
// register-block base and bus frequency found in the device tree.
#pragma once

#include <asm/fsl_soc.h>

extern "C" {
// The reset-control register, or null when the SoC has none mapped.
extern u32 *soc_rstcr;
// Found once; ~0 until then.
extern phys_addr_t immrbase;
extern u32 sys_freq;
}
