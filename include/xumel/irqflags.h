// Interrupt-off regions on the one processor.
#pragma once

#include <asm/irqflags.h>
#include <xumel/lock_guard.h>

#define local_irq_save(flags) ((flags) = arch_local_irq_save())
#define local_irq_restore(flags) arch_local_irq_restore(flags)
#define local_irq_disable() arch_local_irq_disable()
#define local_irq_enable() arch_local_irq_enable()
#define irqs_disabled() arch_irqs_disabled()

// Keeps interrupts off for the scope and restores the caller's state after.
struct irq_off_ops {
    using lock_type = void;
    using state_type = unsigned long;
    static constexpr bool lockless = true;
    static unsigned long acquire(void *) { return arch_local_irq_save(); }
    static void release(void *, unsigned long flags) { arch_local_irq_restore(flags); }
};
using irq_off_guard = lock_guard<irq_off_ops>;
