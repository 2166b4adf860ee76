// The interrupt descriptors, the running of a line's actions and the
// handling of interrupts on lines nobody set up.
#include <xumel/bitops.h>
#include <xumel/export.h>
#include <xumel/interrupt.h>
#include <xumel/irq.h>
#include <xumel/irqflags.h>
#include <xumel/kernel.h>
#include <xumel/printk.h>
#include <xumel/sched.h>

#include "irq_internal.h"

// Constant-initialised: every line starts unexpected and disabled, nesting 1.
constinit irq_descriptor irq_desc[NR_IRQS];
static unsigned int irq_counts[NR_IRQS]; // one CPU

// The architecture's early hook; this one has nothing to add.
extern "C" __attribute__((weak)) int arch_early_irq_init(void) { return 0; }

extern "C" void irq_descriptors_early_init(void) {
    printk(KERN_INFO "NR_IRQS:%d\n", NR_IRQS);
    for (unsigned int i = 0; i < NR_IRQS; i++) {
        irq_desc[i].irq = i;
        irq_desc[i].kstat_irqs = &irq_counts[i];
        spin_lock_init(&irq_desc[i].lock);
        init_waitqueue_head(&irq_desc[i].thread_waiters);
    }
    arch_early_irq_init();
}

extern "C" unsigned int kstat_irqs_cpu(unsigned int irq, int cpu) {
    irq_descriptor *d = irq_to_desc(irq);
    return d && cpu == 0 && d->kstat_irqs ? d->kstat_irqs[0] : 0;
}

static const char *const irq_state_names[] = {
    "IRQ_INPROGRESS", "IRQ_DISABLED", "IRQ_PENDING", "IRQ_REPLAY",  "IRQ_AUTODETECT",
    "IRQ_WAITING",    "IRQ_LEVEL",    "IRQ_MASKED",  "IRQ_PER_CPU", "IRQ_NOPROBE",
    "IRQ_NOREQUEST",  "IRQ_NOAUTOEN",
};

extern "C" void irq_descriptor_report(unsigned int irq, irq_descriptor *desc) {
    printk("irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", irq, desc,
           desc->disable_nesting, desc->event_count, desc->unhandled_count);
    printk("->handle_irq():  %p, ", (void *)desc->flow_handler);
    printk("%pS\n", (void *)desc->flow_handler);
    printk("->chip(): %p, ", desc->controller);
    printk("%pS\n", desc->controller);
    printk("->action(): %p\n", desc->action);
    if (desc->action) {
        printk("->action->handler(): %p, ", (void *)desc->action->primary_handler);
        printk("%pS\n", (void *)desc->action->primary_handler);
    }
    for (unsigned int i = 0; i < ARRAY_SIZE(irq_state_names); i++)
        if (desc->status & (IRQ_INPROGRESS << i))
            printk("%14s set\n", irq_state_names[i]);
}

extern "C" void handle_unexpected_irq(unsigned int irq, irq_descriptor *desc) {
    irq_descriptor_report(irq, desc);
    if (desc->kstat_irqs)
        desc->kstat_irqs[0]++;
    printk(KERN_CRIT "unexpected IRQ trap at vector %02x\n", irq);
}
EXPORT_KSYM(handle_unexpected_irq);

// Forced-thread mode: every action's thread runs instead of its primary
// handler, and the line stays masked until it has.
extern "C" irqreturn_t irq_actions_run_forced(unsigned int irq, irq_descriptor *desc,
                                              irq_action *action) {
    irqreturn_t ret = IRQ_UNCLAIMED;
    unsigned long flags = 0;
    if (!(action->flags & IRQF_DISABLED))
        local_irq_enable();
    do {
        {
            irq_spin_guard g(&desc->lock);
            desc->oneshot_active_mask |= action->thread_bit;
        }
        ret |= irq_action_result(irq, action, IRQ_WAKE_THREAD, &flags);
        action = action->next;
    } while (action);
    if (flags & IRQF_ENTROPY)
        irq_randomness_add(irq);
    local_irq_disable();
    return ret;
}

// A thread's wake-up counts its action's flags; a thread-only result
// without a thread does not.
extern "C" irqreturn_t irq_action_result(unsigned int irq, irq_action *action, irqreturn_t r,
                                        unsigned long *flags) {
    if (r != IRQ_WAKE_THREAD)
        return r; // bogus: reported by the accounting
    if (action->thread_handler) {
        *flags |= action->flags;
        if (!test_bit(IRQ_THREAD_GONE_BIT, &action->thread_flags)) {
            set_bit(IRQ_THREAD_RUN_BIT, &action->thread_flags);
            wake_up_process(action->thread);
        }
    } else if (!test_and_set_bit(IRQ_THREAD_WARNED_BIT, &action->thread_flags)) {
        printk(KERN_WARNING "IRQ %d device %s returned IRQ_WAKE_THREAD but no thread "
                            "function available.",
               irq, action->name);
    }
    return IRQ_CLAIMED;
}

extern "C" irqreturn_t irq_actions_run_rest(unsigned int irq, irq_action *action, irqreturn_t r) {
    unsigned long flags = 0;
    irqreturn_t ret = irq_action_collect(irq, action, r, &flags);
    while ((action = action->next) != nullptr)
        ret |= irq_action_collect(irq, action, action->primary_handler((int)irq, action->cookie),
                                  &flags);
    if (flags & IRQF_ENTROPY)
        irq_randomness_add(irq);
    return ret;
}

extern "C" irqreturn_t irq_actions_run(unsigned int irq, irq_action *action) {
    return irq_actions_run_inline(irq, &irq_desc[irq], action, irq_desc[irq].status);
}
