// Binding a descriptor to its controller chip, chip data, trigger type and
// flow handler.
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/interrupt.h>
#include <xumel/irq.h>
#include <xumel/kernel.h>
#include <xumel/printk.h>

extern "C" int set_irq_chip(unsigned int irq, irq_chip *chip) {
    irq_descriptor *d = irq_to_desc(irq);
    if (!d) {
        printk(KERN_ERR "Trying to install chip for IRQ%u\n", irq);
        return -EINVAL;
    }
    irq_spin_guard g(&d->lock);
    d->chip = chip;
    return 0;
}

extern "C" int set_irq_chip_data(unsigned int irq, void *data) {
    irq_descriptor *d = irq_to_desc(irq);
    if (!d) {
        printk(KERN_ERR "Trying to install chip data for IRQ%u\n", irq);
        return -EINVAL;
    }
    irq_spin_guard g(&d->lock);
    d->chip_data = data;
    return 0;
}

extern "C" int set_irq_data(unsigned int irq, void *data) {
    irq_descriptor *d = irq_to_desc(irq);
    if (!d) {
        printk(KERN_ERR "Trying to install controller data for IRQ%u\n", irq);
        return -EINVAL;
    }
    irq_spin_guard g(&d->lock);
    d->handler_data = data;
    return 0;
}

extern "C" int set_irq_type(unsigned int irq, unsigned int type) {
    irq_descriptor *d = irq_to_desc(irq);
    if (!d) {
        printk(KERN_ERR "Trying to set irq type for IRQ%u\n", irq);
        return -EINVAL;
    }
    type &= IRQ_TYPE_SENSE_MASK;
    irq_spin_guard g(&d->lock);
    if (!d->chip || !d->chip->set_type)
        return type == IRQ_TYPE_NONE ? 0 : -ENXIO;
    return d->chip->set_type(irq, type);
}

extern "C" void __set_irq_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained,
                                  const char *name) {
    irq_descriptor *d = irq_to_desc(irq);
    if (!d) {
        printk(KERN_ERR "Trying to install type control for IRQ%u\n", irq);
        return;
    }
    if (!handle)
        handle = handle_bad_irq;
    irq_spin_guard g(&d->lock);
    if (handle == handle_bad_irq) {
        if (d->chip && d->chip->mask)
            d->chip->mask(irq);
        d->status |= IRQ_DISABLED;
        d->depth = 1;
    }
    d->handle_irq = handle;
    d->name = name;
    if (handle != handle_bad_irq && is_chained) {
        d->status &= ~IRQ_DISABLED;
        d->status |= IRQ_NOREQUEST;
        d->depth = 0;
        if (d->chip && d->chip->unmask)
            d->chip->unmask(irq);
    }
}

extern "C" void irq_set_chip_and_handler_name(unsigned int irq, irq_chip *chip,
                                              irq_flow_handler_t handle, const char *name) {
    set_irq_chip(irq, chip);
    __set_irq_handler(irq, handle, 0, name);
}

extern "C" void irq_set_chip_and_flow_handler(unsigned int irq, irq_chip *chip,
                                              irq_flow_handler_t handle) {
    irq_set_chip_and_handler_name(irq, chip, handle, nullptr);
}
