// Interrupts of device-tree nodes as resources.
#include <asm/irq.h>
#include <xumel/export.h>
#include <xumel/of_platform.h>

extern "C" unsigned int of_irq_to_resource(of_node *dev, int index, struct resource *r) {
    unsigned int irq = irq_of_parse_and_map(dev, index);
    if (r && irq != NO_IRQ) {
        r->start = r->end = irq;
        r->flags = RESOURCE_IRQ;
        r->name = dev->full_name;
    }
    return irq;
}
EXPORT_KSYM_GPL(of_irq_to_resource);
