// Services of the SoC register block.
#pragma once

#include <xumel/ioport.h>
#include <xumel/types.h>

// Until I/O mappings exist, the SoC's register block is reached through one
// TLB1 entry at a fixed virtual address. It lies below 0xc0000000 because the
// start-up entry maps the whole top gigabyte of the address space; that is
// user space, so once I/O mappings exist the window's users move to one of
// them and the entry goes, before any program runs.
#define CCSR_EARLY_VIRT 0xbfe00000UL
#define CCSR_EARLY_SIZE 0x100000UL

// What the USB drivers are handed for one controller.
enum : u32 {
    FSL_USB2_MPH_HOST = 0,
    FSL_USB2_DR_HOST = 1,
    FSL_USB2_DR_DEVICE = 2,
    FSL_USB2_DR_OTG = 3,
};
enum : int {
    FSL_USB2_PHY_NONE = 0,
    FSL_USB2_PHY_ULPI = 1,
    FSL_USB2_PHY_UTMI = 2,
    FSL_USB2_PHY_UTMI_WIDE = 3,
    FSL_USB2_PHY_SERIAL = 4,
};
enum : u32 { FSL_USB2_PORT0_ENABLED = 0x1, FSL_USB2_PORT1_ENABLED = 0x2 };

struct fsl_usb2_platform_data {
    u32 operating_mode;
    u32 phy_mode;
    u32 port_enables;
};
static_assert(sizeof(fsl_usb2_platform_data) == 12);

extern "C" {
phys_addr_t get_immrbase(void);
u32 fsl_get_sys_freq(void);
}
