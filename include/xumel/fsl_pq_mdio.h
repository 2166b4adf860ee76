// The management block of the SoC's Ethernet controllers as an MDIO bus
// (drivers/net/fsl_pq_mdio.cpp) and the direct access for modules.
#pragma once

#include <xumel/phy.h>
#include <xumel/types.h>

// The management registers, at 0x520 of the controller.
struct fsl_pq_mdio_regs {
    u32 miimcfg;
    u32 miimcom;
    u32 miimadd;
    u32 miimcon;
    u32 miimstat;
    u32 miimind;
};
static_assert(sizeof(fsl_pq_mdio_regs) == 0x18);

enum : u32 {
    MIIM_BLOCK_OFFSET = 0x520,
    GFAR_TBIPA = 0x030,
    MIIMCFG_RESET = 0x80000000,
    MIIMCFG_INIT_VALUE = 0x00000007,
    MIIMCOM_READ_CYCLE = 0x00000001,
    MIIMIND_BUSY = 0x00000001,
    MIIMIND_NOTVALID = 0x00000004,
    MII_POLL_LIMIT = 100000u,
};

struct fsl_pq_mdio_priv {
    u8 *map;
    u8 *tbipa_map;
    fsl_pq_mdio_regs *regs;
};

extern "C" {
extern u32 qel_mii_dbg, qel_mii_rderr, qel_mii_wrerr, qel_mii_rdtime, qel_mii_wrtime;
int fsl_pq_local_mdio_read(fsl_pq_mdio_regs *regs, int addr, int regnum);
int fsl_pq_local_mdio_write(fsl_pq_mdio_regs *regs, int addr, int regnum, u16 value);
int pq_mdio_reset(mii_bus *bus);
void fsl_pq_mdio_bus_name(char *name, of_node *np);
int qel_mdio_read(int addr, int regnum);
int qel_mdio_write(int addr, int regnum, u16 value);
}
