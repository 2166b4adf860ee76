// The SoC glue's own state: the mapped reset-control register.
#pragma once

#include <asm/fsl_soc.h>

extern "C" {
// The reset-control register, or null when the SoC has none mapped.
extern u32 *soc_rstcr;
}
