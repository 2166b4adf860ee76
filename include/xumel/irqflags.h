// Interrupt-off regions on the one processor.
#pragma once

#include <asm/irqflags.h>

#define local_irq_save(flags) ((flags) = arch_local_irq_save())
#define local_irq_restore(flags) arch_local_irq_restore(flags)
#define local_irq_disable() arch_local_irq_disable()
#define local_irq_enable() arch_local_irq_enable()
#define irqs_disabled() arch_irqs_disabled()

// Keeps interrupts off for the scope and restores the caller's state after.
struct irq_off_guard {
    unsigned long flags;
    irq_off_guard() { flags = arch_local_irq_save(); }
    ~irq_off_guard() { arch_local_irq_restore(flags); }
    irq_off_guard(const irq_off_guard &) = delete;
    irq_off_guard &operator=(const irq_off_guard &) = delete;
};
