// Binding a descriptor to its controller, controller data, trigger mode and
// flow handler; the controller defaults; the flow handlers of each
// controller protocol.
#include <xumel/bug.h>
#include <xumel/errno.h>
#include <xumel/interrupt.h>
#include <xumel/irq.h>
#include <xumel/kernel.h>
#include <xumel/printk.h>

#include "irq_internal.h"

// Defaults for empty slots.
static void irq_chip_default_on(unsigned int irq) {
    irq_descriptor *d = irq_to_desc(irq);
    if (d->controller->unmask_line)
        d->controller->unmask_line(irq);
    d->status &= ~IRQ_MASKED;
}

static void irq_chip_default_off(unsigned int) {}

static unsigned int irq_chip_default_power_up(unsigned int irq) {
    irq_descriptor *d = irq_to_desc(irq);
    d->status &= ~IRQ_MASKED;
    d->controller->line_on(irq);
    return 0;
}

static void irq_chip_default_power_down(unsigned int irq) {
    irq_descriptor *d = irq_to_desc(irq);
    if (d->controller->mask_line)
        d->controller->mask_line(irq);
    d->status |= IRQ_MASKED;
}

static unsigned int irq_chip_noop_power_up(unsigned int) { return 0; }
static void irq_chip_noop(unsigned int) {}

static void unexpected_irq_ack(unsigned int irq) {
    irq_descriptor *d = irq_to_desc(irq);
    irq_descriptor_report(irq, d);
    printk(KERN_CRIT "unexpected IRQ trap at vector %02x\n", irq);
}

irq_chip irq_chip_none = {
    .name = "none",
    .power_up = irq_chip_noop_power_up,
    .power_down = irq_chip_noop,
    .line_on = irq_chip_noop,
    .line_off = irq_chip_noop,
    .acknowledge = unexpected_irq_ack,
    .finish = irq_chip_noop,
};

irq_chip irq_chip_dummy = {
    .name = "dummy",
    .power_up = irq_chip_noop_power_up,
    .power_down = irq_chip_noop,
    .line_on = irq_chip_noop,
    .line_off = irq_chip_noop,
    .acknowledge = irq_chip_noop,
    .mask_line = irq_chip_noop,
    .unmask_line = irq_chip_noop,
    .finish = irq_chip_noop,
};

extern "C" void irq_chip_fill_defaults(irq_chip *chip) {
    if (!chip->line_on)
        chip->line_on = irq_chip_default_on;
    if (!chip->line_off)
        chip->line_off = irq_chip_default_off;
    if (!chip->power_up)
        chip->power_up = irq_chip_default_power_up;
    if (!chip->power_down)
        chip->power_down = chip->line_off == irq_chip_default_off ? irq_chip_default_power_down
                                                                  : chip->line_off;
    if (!chip->name)
        chip->name = chip->type_name;
    if (!chip->finish)
        chip->finish = irq_chip_dummy.finish;
}

// The descriptor a setter works on; a number without one is warned about
// ("Trying to <what> for IRQ<n>") and gives null.
static irq_descriptor *setter_desc(unsigned int irq, const char *what) {
    irq_descriptor *d = irq_to_desc(irq);
    if (!d)
        irq_warn(KERN_ERR "Trying to %s for IRQ%d\n", what, irq);
    return d;
}

extern "C" int set_irq_chip(unsigned int irq, irq_chip *chip) {
    irq_descriptor *d = setter_desc(irq, "install chip");
    if (!d)
        return -EINVAL;
    if (!chip)
        chip = &irq_chip_none;
    irq_spin_guard g(&d->lock);
    irq_chip_fill_defaults(chip);
    d->controller = chip;
    return 0;
}

extern "C" int set_irq_chip_data(unsigned int irq, void *data) {
    irq_descriptor *d = setter_desc(irq, "install chip data");
    if (!d)
        return -EINVAL;
    if (!d->controller) {
        printk(KERN_ERR "BUG: bad set_irq_chip_data(IRQ#%d)\n", irq);
        return -EINVAL;
    }
    irq_spin_guard g(&d->lock);
    d->chip_data = data;
    return 0;
}

extern "C" int set_irq_data(unsigned int irq, void *data) {
    irq_descriptor *d = setter_desc(irq, "install controller data");
    if (!d)
        return -EINVAL;
    irq_spin_guard g(&d->lock);
    d->flow_data = data;
    return 0;
}

// The MSI record's first word is its IRQ number.
struct msi_desc_head {
    unsigned int irq;
};

extern "C" int irq_install_msi_data(unsigned int irq, msi_desc *entry) {
    irq_descriptor *d = setter_desc(irq, "install msi data");
    if (!d)
        return -EINVAL;
    irq_spin_guard g(&d->lock);
    d->msi_desc = entry;
    if (entry)
        ((msi_desc_head *)entry)->irq = irq;
    return 0;
}

extern "C" int irq_trigger_set_locked(irq_descriptor *desc, unsigned int irq, unsigned int mode) {
    irq_chip *chip = desc->controller;
    if (!chip || !chip->set_trigger)
        return 0;
    int ret = chip->set_trigger(irq, mode);
    if (ret) {
        printk(KERN_ERR "setting trigger mode %d for irq %u failed (%pF)\n", mode, irq,
               (void *)chip->set_trigger);
        return ret;
    }
    desc->status &= ~(IRQ_TYPE_SENSE_MASK | IRQ_LEVEL);
    desc->status |= mode;
    if (mode & (IRQ_TYPE_LEVEL_HIGH | IRQ_TYPE_LEVEL_LOW))
        desc->status |= IRQ_LEVEL;
    if (desc->controller != chip)
        irq_chip_fill_defaults(desc->controller);
    return 0;
}

extern "C" int set_irq_type(unsigned int irq, unsigned int type) {
    irq_descriptor *d = setter_desc(irq, "set irq type");
    if (!d)
        return -ENODEV;
    type &= IRQ_TYPE_SENSE_MASK;
    if (type == IRQ_TYPE_NONE)
        return 0;
    irq_spin_guard g(&d->lock);
    return irq_trigger_set_locked(d, irq, type);
}

static void irq_mask_ack(irq_descriptor *d, unsigned int irq) {
    irq_chip *c = d->controller;
    if (c->mask_acknowledge) {
        c->mask_acknowledge(irq);
    } else {
        if (c->mask_line)
            c->mask_line(irq);
        if (c->acknowledge)
            c->acknowledge(irq);
    }
}

extern "C" void __set_irq_handler(unsigned int irq, irq_flow_handler_t flow, int is_chained,
                                  const char *name) {
    irq_descriptor *d = irq_to_desc(irq);
    if (!d) {
        printk(KERN_ERR "Trying to install type control for IRQ%d\n", irq);
        return;
    }
    if (!flow) {
        flow = handle_unexpected_irq;
    } else if (d->controller == &irq_chip_none) {
        printk(KERN_WARNING "Trying to install %sinterrupt handler for IRQ%d\n",
               is_chained ? "chained " : "", irq);
        d->controller = &irq_chip_dummy;
    }
    irq_chip *c = d->controller;
    if (c->slow_bus_lock)
        c->slow_bus_lock(irq);
    {
        irq_spin_guard g(&d->lock);
        if (flow == handle_unexpected_irq) {
            if (d->controller != &irq_chip_none)
                irq_mask_ack(d, irq);
            d->status |= IRQ_DISABLED;
            d->disable_nesting = 1;
        }
        d->flow_handler = flow;
        d->flow_name = name;
        if (flow != handle_unexpected_irq && is_chained) {
            d->status &= ~IRQ_DISABLED;
            d->status |= IRQ_NOREQUEST | IRQ_NOPROBE;
            d->disable_nesting = 0;
            d->controller->power_up(irq);
        }
    }
    if (c->slow_bus_commit)
        c->slow_bus_commit(irq);
}

extern "C" void set_irq_chip_and_handler_named(unsigned int irq, irq_chip *chip,
                                               irq_flow_handler_t flow, const char *name) {
    set_irq_chip(irq, chip);
    __set_irq_handler(irq, flow, 0, name);
}

extern "C" void irq_set_chip_and_flow_handler(unsigned int irq, irq_chip *chip,
                                              irq_flow_handler_t flow) {
    set_irq_chip_and_handler_named(irq, chip, flow, nullptr);
}

extern "C" void set_irq_nested_thread(unsigned int irq, int on) {
    irq_descriptor *d = irq_to_desc(irq);
    if (!d)
        return;
    irq_spin_guard g(&d->lock);
    if (on)
        d->status |= IRQ_NESTED;
    else
        d->status &= ~IRQ_NESTED;
}

extern "C" void irq_descriptor_reset(unsigned int irq, int keep_chip_data) {
    irq_descriptor *d = irq_to_desc(irq);
    if (!d) {
        irq_warn(KERN_ERR "Trying to initialize invalid IRQ%d\n", irq);
        return;
    }
    irq_spin_guard g(&d->lock);
    d->status = IRQ_DISABLED;
    d->controller = &irq_chip_none;
    d->flow_handler = handle_unexpected_irq;
    d->disable_nesting = 1;
    d->msi_desc = nullptr;
    d->flow_data = nullptr;
    if (!keep_chip_data)
        d->chip_data = nullptr;
    d->action = nullptr;
    d->event_count = 0;
    d->unhandled_count = 0;
}

extern "C" void irq_descriptor_release(unsigned int irq, int keep_chip_data) {
    irq_descriptor *d = irq_to_desc(irq);
    if (!d) {
        irq_warn(KERN_ERR "Trying to cleanup invalid IRQ%d\n", irq);
        return;
    }
    irq_spin_guard g(&d->lock);
    if (d->action) {
        g.unlock();
        irq_warn(KERN_ERR "Destroying IRQ%d without calling free_irq\n", irq);
        return;
    }
    d->flow_data = nullptr;
    d->msi_desc = nullptr;
    if (!keep_chip_data)
        d->chip_data = nullptr;
    d->flow_handler = handle_unexpected_irq;
    d->controller = &irq_chip_none;
    d->flow_name = nullptr;
    irq_unexpected_flow_drop(d);
}

extern "C" void irq_unexpected_flow_drop(irq_descriptor *desc) {
    if (desc->flow_handler == handle_unexpected_irq)
        desc->flow_handler = nullptr;
}

static void irq_mark_noprobe(unsigned int irq, bool set, const char *msg) {
    irq_descriptor *d = irq_to_desc(irq);
    if (!d) {
        irq_warn(msg, irq);
        return;
    }
    irq_spin_guard g(&d->lock);
    if (set)
        d->status |= IRQ_NOPROBE;
    else
        d->status &= ~IRQ_NOPROBE;
}

extern "C" void irq_mark_probeable(unsigned int irq) {
    irq_mark_noprobe(irq, false, KERN_ERR "Trying to mark IRQ%d probeable\n");
}

extern "C" void irq_mark_unprobeable(unsigned int irq) {
    irq_mark_noprobe(irq, true, KERN_ERR "Trying to mark IRQ%d non-probeable\n");
}

// Flow handlers. Each takes the descriptor lock at most twice and drops it
// while the actions run; IRQ_INPROGRESS keeps a second pass out.

static inline void irq_count(irq_descriptor *d) { d->kstat_irqs[0]++; }

extern "C" void handle_level_irq(unsigned int irq, irq_descriptor *desc) {
    spin_lock(&desc->lock);
    irq_mask_ack(desc, irq);
    if (desc->status & IRQ_INPROGRESS)
        goto out;
    desc->status &= ~(IRQ_REPLAY | IRQ_WAITING);
    irq_count(desc);
    {
        irq_action *action = desc->action;
        if (!action || (desc->status & IRQ_DISABLED))
            goto out;
        u32 state = desc->status |= IRQ_INPROGRESS;
        spin_unlock(&desc->lock);
        irqreturn_t ret = irq_actions_run_inline(irq, desc, action, state);
        irq_note(irq, desc, ret);
        spin_lock(&desc->lock);
        desc->status &= ~IRQ_INPROGRESS;
    }
    if (desc->status & IRQ_FORCED_THREAD)
        desc->status |= IRQ_MASKED; // the action's thread unmasks it
    else if (!(desc->status & IRQ_DISABLED) && desc->controller->unmask_line)
        desc->controller->unmask_line(irq);
out:
    spin_unlock(&desc->lock);
}

extern "C" void handle_edge_triggered_irq(unsigned int irq, irq_descriptor *desc) {
    irq_chip *c = desc->controller;
    // Each exit lets go itself: left to the guard, they would share one
    // tail, a branch more on the common path.
    spin_guard g(&desc->lock);

    desc->status &= ~(IRQ_REPLAY | IRQ_WAITING | IRQ_FORCED_THREAD);
    if ((desc->status & (IRQ_INPROGRESS | IRQ_DISABLED)) || !desc->action) {
        desc->status |= IRQ_PENDING | IRQ_MASKED;
        irq_mask_ack(desc, irq);
        g.unlock();
        return;
    }
    irq_count(desc);
    if (c->acknowledge)
        c->acknowledge(irq);
    desc->status |= IRQ_INPROGRESS;
    do {
        irq_action *action = desc->action;
        if (!action) {
            // A handler freed its own line; nobody else would clear the
            // busy mark on one CPU.
            if (c->mask_line)
                c->mask_line(irq);
            desc->status &= ~IRQ_INPROGRESS;
            g.unlock();
            return;
        }
        if ((desc->status & (IRQ_PENDING | IRQ_MASKED | IRQ_DISABLED)) ==
            (IRQ_PENDING | IRQ_MASKED)) {
            if (c->unmask_line)
                c->unmask_line(irq);
            desc->status &= ~IRQ_MASKED;
        }
        desc->status &= ~IRQ_PENDING;
        g.unlock();
        irqreturn_t ret = irq_actions_run_plain(desc, action); // never forced here
        irq_note(irq, desc, ret);
        g.relock();
    } while ((desc->status & (IRQ_PENDING | IRQ_DISABLED)) == IRQ_PENDING);
    desc->status &= ~IRQ_INPROGRESS;
    g.unlock();
}



// The end-of-interrupt flow's other cases, lock held, state as found: a
// line busy, without action, disabled or in forced-thread mode. Returns
// with the lock held.
static __attribute__((noinline)) void eoi_flow_other(unsigned int irq, irq_descriptor *desc,
                                                     u32 state, irq_action *action)
    NO_THREAD_SAFETY_ANALYSIS {
    if (state & IRQ_INPROGRESS)
        return;
    irq_chip *c = desc->controller;
    state &= ~(IRQ_REPLAY | IRQ_WAITING);
    irq_count(desc);
    if (!action || (state & IRQ_DISABLED)) {
        desc->status = state | IRQ_PENDING;
        if (c->mask_line)
            c->mask_line(irq);
        return;
    }
    // Forced-thread mode: the line stays masked until the threads ran.
    desc->status = (state | IRQ_INPROGRESS) & ~IRQ_PENDING;
    if (c->mask_line)
        c->mask_line(irq);
    spin_unlock(&desc->lock);
    irqreturn_t ret = irq_actions_run_forced(irq, desc, action);
    irq_note(irq, desc, ret);
    spin_lock(&desc->lock);
    desc->status &= ~IRQ_INPROGRESS;
}

// The controller holds the source until its end of interrupt, so nothing
// is acknowledged before the actions run.
extern "C" void handle_eoi_flow_irq(unsigned int irq, irq_descriptor *desc) {
    spin_lock(&desc->lock);
    u32 state = desc->status;
    irq_action *action = desc->action;
    if (likely(!(state & (IRQ_INPROGRESS | IRQ_DISABLED | IRQ_FORCED_THREAD)) && action)) {
        irq_count(desc);
        desc->status = (state & ~(IRQ_REPLAY | IRQ_WAITING | IRQ_PENDING)) | IRQ_INPROGRESS;
        spin_unlock(&desc->lock);
        irqreturn_t ret = irq_actions_run_plain(desc, action);
        irq_note(desc->irq, desc, ret);
        spin_lock(&desc->lock);
        desc->status &= ~IRQ_INPROGRESS;
    } else {
        eoi_flow_other(irq, desc, state, action);
    }
    irq_chip *c = desc->controller;
    if (c->end_of_interrupt)
        c->end_of_interrupt(desc->irq);
    spin_unlock(&desc->lock);
}

extern "C" void handle_cpu_local_irq(unsigned int irq, irq_descriptor *desc) {
    irq_chip *c = desc->controller;
    irq_count(desc);
    if (c->acknowledge)
        c->acknowledge(irq);
    irqreturn_t ret =
        desc->action ? irq_actions_run_inline(irq, desc, desc->action, desc->status)
                     : IRQ_UNCLAIMED;
    irq_note(irq, desc, ret);
    if (c->end_of_interrupt)
        c->end_of_interrupt(irq);
}

extern "C" void handle_plain_flow_irq(unsigned int irq, irq_descriptor *desc) {
    spin_lock(&desc->lock);
    if (!(desc->status & IRQ_INPROGRESS)) {
        desc->status &= ~(IRQ_REPLAY | IRQ_WAITING);
        irq_count(desc);
        irq_action *action = desc->action;
        if (action && !(desc->status & IRQ_DISABLED)) {
            u32 state = desc->status |= IRQ_INPROGRESS;
            spin_unlock(&desc->lock);
            irqreturn_t ret = irq_actions_run_inline(irq, desc, action, state);
            irq_note(irq, desc, ret);
            spin_lock(&desc->lock);
            desc->status &= ~IRQ_INPROGRESS;
        }
    }
    spin_unlock(&desc->lock);
}

extern "C" void handle_nested_irq(unsigned int irq) {
    irq_descriptor *desc = irq_to_desc(irq);
    spin_lock_irq(&desc->lock);
    irq_count(desc);
    irq_action *action = desc->action;
    if (action && !(desc->status & IRQ_DISABLED)) {
        desc->status |= IRQ_INPROGRESS;
        spin_unlock_irq(&desc->lock);
        irqreturn_t ret = action->thread_handler((int)irq, action->cookie);
        irq_note(irq, desc, ret);
        spin_lock_irq(&desc->lock);
        desc->status &= ~IRQ_INPROGRESS;
    }
    spin_unlock_irq(&desc->lock);
}
