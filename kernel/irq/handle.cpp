// The interrupt descriptors and the flow handlers that run their actions.
//
// Least version: no spurious-interrupt detection, no handler threads, no
// per-processor statistics beyond the one processor's count.
#include <xumel/interrupt.h>
#include <xumel/irq.h>
#include <xumel/kernel.h>
#include <xumel/printk.h>

irq_descriptor irq_desc[NR_IRQS];

extern "C" void irq_descriptors_early_init(void) {
    printk(KERN_INFO "NR_IRQS:%d\n", NR_IRQS);
    for (unsigned int i = 0; i < NR_IRQS; i++) {
        irq_descriptor *d = &irq_desc[i];
        d->irq = i;
        d->handle_irq = handle_bad_irq;
        d->chip = nullptr;
        d->status = IRQ_DISABLED | IRQ_NOREQUEST;
        d->depth = 1;
        spin_lock_init(&d->lock);
    }
}

extern "C" irq_descriptor *irq_to_desc(unsigned int irq) {
    return irq < NR_IRQS ? &irq_desc[irq] : nullptr;
}

extern "C" unsigned int kstat_irqs_cpu(unsigned int irq, int cpu) {
    irq_descriptor *d = irq_to_desc(irq);
    return d && cpu == 0 ? d->kstat_irqs : 0;
}

// An interrupt on a line nobody set up: counted, reported, acknowledged.
extern "C" void handle_bad_irq(unsigned int irq, irq_descriptor *desc) {
    desc->kstat_irqs++;
    if (printk_ratelimit())
        printk(KERN_ERR "irq %u, desc: %p, depth: %u, count: %u, unhandled: %u\n", irq, desc,
               desc->depth, desc->kstat_irqs, desc->irqs_unhandled);
    if (desc->chip && desc->chip->ack)
        desc->chip->ack(irq);
}

extern "C" irqreturn_t irq_actions_run(unsigned int irq, irq_action *action) {
    irqreturn_t ret = IRQ_NONE;
    for (; action; action = action->next)
        ret |= action->handler((int)irq, action->dev_id);
    return ret;
}

// The fast end-of-interrupt flow: the controller holds the source until its
// end-of-interrupt, so nothing is acknowledged before the actions run.
extern "C" void irq_flow_fasteoi(unsigned int irq, irq_descriptor *desc) {
    spin_lock(&desc->lock);
    desc->status &= ~(IRQ_REPLAY | IRQ_WAITING);
    desc->kstat_irqs++;
    irq_action *action = desc->action;
    if (!action || (desc->status & IRQ_DISABLED)) {
        desc->status |= IRQ_PENDING;
        if (desc->chip->mask)
            desc->chip->mask(irq);
    } else {
        desc->status |= IRQ_INPROGRESS;
        desc->status &= ~IRQ_PENDING;
        spin_unlock(&desc->lock);
        if (irq_actions_run(irq, action) == IRQ_NONE)
            desc->irqs_unhandled++;
        spin_lock(&desc->lock);
        desc->status &= ~IRQ_INPROGRESS;
    }
    if (desc->chip->eoi)
        desc->chip->eoi(irq);
    spin_unlock(&desc->lock);
}
