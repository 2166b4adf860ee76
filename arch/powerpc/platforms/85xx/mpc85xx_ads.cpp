// The product board: its machine description and identification.
#include <asm/fsl_soc.h>
#include <asm/machdep.h>
#include <asm/mpic.h>
#include <asm/udbg.h>
#include <xumel/bug.h>
#include <xumel/ioport.h>
#include <xumel/of.h>
#include <xumel/of_fdt.h>
#include <xumel/printk.h>

extern "C" int board_probe(void) {
    return fdt_node_is_compatible(fdt_get_root_node(), "MPC85xxADS") ? 1 : 0;
}

// The MPIC from the device tree's "open-pic" node.
extern "C" void board_pic_init(void) {
    of_node *np = of_find_node_by_type(nullptr, "open-pic");
    if (!np) {
        printk(KERN_ERR "Could not find open-pic node\n");
        return;
    }
    resource r;
    if (of_address_to_resource(np, 0, &r)) {
        printk(KERN_ERR "Could not map mpic register space\n");
        of_node_put(np);
        return;
    }
    mpic_controller *mpic = mpic_create(np, r.start, MPIC_PRIMARY | MPIC_BIG_ENDIAN |
                                        MPIC_WANTS_RESET | MPIC_BROKEN_FRR_NIRQS,
                                        0, 256, " OpenPIC  ");
    BUG_ON(mpic == nullptr);
    of_node_put(np);
    mpic_hw_init(mpic);
}

// Stand-in until the board's interrupt sources are set up: drivers map
// their own lines from the device tree.
extern "C" void board_irqs_map(mpic_controller *mpic) {}

define_machine(mpc85xx_ads) = {
    .name = "MPC85xx ADS",
    .probe = board_probe,
    .init_IRQ = board_pic_init,
    .get_irq = mpic_get_pending,
    .restart = soc_rstcr_restart,
    .progress = udbg_progress,
};
