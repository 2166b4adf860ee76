// Interrupt handlers drivers install on a virtual IRQ (kernel/irq/manage.cpp)
// and the hard-interrupt enter and exit steps (kernel/softirq.cpp).
#pragma once

#include <xumel/irq.h>
#include <xumel/types.h>

typedef int irqreturn_t;
enum : int { IRQ_NONE = 0, IRQ_HANDLED = 1, IRQ_WAKE_THREAD = 2 };

typedef irqreturn_t (*irq_handler_t)(int irq, void *dev_id);

// Request flags.
enum : unsigned long {
    IRQF_DISABLED = 0x20,
    IRQF_SHARED = 0x80,
};

struct irq_action {
    irq_handler_t handler;
    unsigned long flags;
    const char *name;
    void *dev_id;
    irq_action *next;
    int irq;
    irq_handler_t thread_fn;
};

extern "C" {
// Without handler threads yet: a thread function is refused with -EINVAL.
[[nodiscard]] int request_threaded_irq(unsigned int irq, irq_handler_t handler,
                                       irq_handler_t thread_fn, unsigned long flags,
                                       const char *name, void *dev_id);
void free_irq(unsigned int irq, void *dev_id);
void synchronize_irq(unsigned int irq);

// Runs the actions of a descriptor; their combined result.
irqreturn_t irq_actions_run(unsigned int irq, irq_action *action);

void irq_enter_account(void);
void irq_exit_run_softirqs(void);
void softirq_run_pending(void);
}

[[nodiscard]] static inline int request_irq(unsigned int irq, irq_handler_t handler,
                                            unsigned long flags, const char *name, void *dev) {
    return request_threaded_irq(irq, handler, nullptr, flags, name, dev);
}
