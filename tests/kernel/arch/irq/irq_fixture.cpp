// One-time set-up for the interrupt suites.
#include <asm/machdep.h>

#include "irq_fixture.h"

void irq_suites_init(void) {
    static bool done;
    if (done)
        return;
    if (irq_desc[1].irq != 1)
        irq_descriptors_early_init();
    if (!mpic_primary)
        irq_arch_init();
    done = true;
}
