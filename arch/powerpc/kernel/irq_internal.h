// The virtual-IRQ map and its hosts, as the interrupt entry and its tests
// see them.
#pragma once

#include <asm/irq.h>

extern "C" {
extern irq_map_entry virq_map[NR_IRQS];
extern unsigned int virq_limit;
extern irq_controller_host *irq_default_host;
extern unsigned int irq_spurious_count;
// Tree reverse maps: 0 not usable yet, 1 being filled, 2 ready.
extern int irq_tree_state;
}
