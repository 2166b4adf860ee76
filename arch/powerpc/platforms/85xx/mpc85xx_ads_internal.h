// mpc85xx_ads.cpp's functions that only the rest of arch/powerpc calls.
#pragma once

#include <asm/qel_board.h>

#include <asm/mpic.h>

extern "C" {
// The board's sources, mapped at the end of the initialisation (the board
// file, arch/powerpc/platforms/85xx).
void board_irqs_map(mpic_controller *mpic);
}

extern "C" {
int board_probe(void);

void mpc85xx_ads_setup_arch(void);

void board_identify(void);

void board_bootparams_parse(void);

void qel_rp_reset(void);

void brov_ccfp_reset(void);

void qel_ccfp_reset(void);

void board_pic_init(void);

int board_pci_exclude_device(pcibios_controller *hose, unsigned char bus, unsigned char devfn);

void board_show_cpuinfo(seq_file *m);

void board_flash_set_vpp(flash_map *map, int on);

void board_kexec_jump(kimage *image);

int board_flash_init(void);

int board_htm_init(void);

int board_declare_devices(void);

// Before the memory initialisation hands high memory to the page allocator.
void board_memrsv(void);

void qel85xx_setup_hose(void);

void board_openpic_map(void);
}
