// The product board: its machine description and identification.
#include <asm/fsl_soc.h>
#include <asm/machdep.h>
#include <asm/udbg.h>
#include <xumel/of_fdt.h>

extern "C" int board_probe(void) {
    return fdt_node_is_compatible(fdt_get_root_node(), "MPC85xxADS") ? 1 : 0;
}

define_machine(mpc85xx_ads) = {
    .name = "MPC85xx ADS",
    .probe = board_probe,
    .restart = soc_rstcr_restart,
    .progress = udbg_progress,
};
