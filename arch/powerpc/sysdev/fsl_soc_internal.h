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

extern "C" {
int soc_usb_phy_mode(const char *phy_type);

int soc_usb_devices_init(void);

int soc_rstcr_init(void);

u64 soc_early_ccsr_phys(void);

unsigned long soc_early_ccsr_map(void);

__attribute__((noreturn)) void soc_rstcr_restart(char *cmd);

// Powers the board off through the tree's power-off line, if there is one.
int soc_power_off_init(void);

void soc_gpio_power_off(void);
}
