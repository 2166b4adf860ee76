// External-interrupt enable on the e500: the EE bit, switched by wrteei.
#pragma once

#include <asm/reg.h>

static inline unsigned long arch_local_irq_save() {
    unsigned long flags = mfmsr();
    asm volatile("wrteei 0" ::: "memory");
    return flags;
}
static inline void arch_local_irq_restore(unsigned long flags) {
    asm volatile("wrtee %0" ::"r"(flags) : "memory");
}
static inline void arch_local_irq_disable() { asm volatile("wrteei 0" ::: "memory"); }
static inline void arch_local_irq_enable() { asm volatile("wrteei 1" ::: "memory"); }
static inline bool arch_irqs_disabled() { return !(mfmsr() & MSR_EE); }
