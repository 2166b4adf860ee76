// fsl_pq_mdio.cpp's functions that only the rest of drivers/net calls.
#pragma once

#include <xumel/fsl_pq_mdio.h>

extern "C" {
int fsl_pq_tbi_scan(mii_bus *bus, u32 *tbiaddr);
fsl_pq_mdio_regs *fsl_pq_mdio_last_regs(void);
}
