// Installing and removing the handlers of a virtual IRQ.
//
// Least version: no handler threads; synchronize_irq has nothing to wait
// for on the one processor outside the interrupt itself.
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/interrupt.h>
#include <xumel/irq.h>
#include <xumel/kernel.h>
#include <xumel/printk.h>
#include <xumel/slab.h>

static void irq_chip_enable(unsigned int irq, irq_descriptor *d) {
    d->status &= ~(IRQ_DISABLED | IRQ_MASKED);
    if (d->chip->startup)
        d->chip->startup(irq);
    else if (d->chip->enable)
        d->chip->enable(irq);
    else if (d->chip->unmask)
        d->chip->unmask(irq);
}

static void irq_chip_disable(unsigned int irq, irq_descriptor *d) {
    d->status |= IRQ_DISABLED;
    if (d->chip->shutdown)
        d->chip->shutdown(irq);
    else if (d->chip->disable)
        d->chip->disable(irq);
    else if (d->chip->mask)
        d->chip->mask(irq);
}

extern "C" int request_threaded_irq(unsigned int irq, irq_handler_t handler,
                                    irq_handler_t thread_fn, unsigned long flags,
                                    const char *name, void *dev_id) {
    if ((flags & IRQF_SHARED) && !dev_id)
        return -EINVAL;
    irq_descriptor *d = irq_to_desc(irq);
    if (!d || (d->status & IRQ_NOREQUEST) || !handler || thread_fn)
        return -EINVAL;
    if (!d->chip)
        return -ENOSYS;
    irq_action *a = (irq_action *)kzalloc(sizeof(*a), GFP_KERNEL);
    if (!a)
        return -ENOMEM;
    a->handler = handler;
    a->flags = flags;
    a->name = name;
    a->dev_id = dev_id;
    a->irq = (int)irq;

    irq_spin_guard g(&d->lock);
    irq_action **p = &d->action;
    if (*p) {
        if (!((*p)->flags & flags & IRQF_SHARED)) {
            printk(KERN_ERR "IRQ handler type mismatch for IRQ %u\n", irq);
            kfree(a);
            return -EBUSY;
        }
        while (*p)
            p = &(*p)->next;
    }
    bool first = !d->action;
    *p = a;
    if (first) {
        d->status &= ~IRQ_INPROGRESS;
        d->depth = 0;
        irq_chip_enable(irq, d);
    }
    d->irqs_unhandled = 0;
    return 0;
}

extern "C" void free_irq(unsigned int irq, void *dev_id) {
    irq_descriptor *d = irq_to_desc(irq);
    if (!d) {
        WARN_ON(1);
        return;
    }
    irq_action *a;
    {
        irq_spin_guard g(&d->lock);
        irq_action **p = &d->action;
        while (*p && (*p)->dev_id != dev_id)
            p = &(*p)->next;
        a = *p;
        if (!a) {
            printk(KERN_ERR "Trying to free already-free IRQ %u\n", irq);
            WARN_ON(1);
            return;
        }
        *p = a->next;
        if (!d->action) {
            d->depth = 1;
            irq_chip_disable(irq, d);
        }
    }
    synchronize_irq(irq);
    kfree(a);
}

extern "C" void synchronize_irq(unsigned int irq) {
    // One processor and handlers that run with interrupts off: none can be
    // running while the caller is.
    (void)irq;
    asm volatile("" ::: "memory");
}
