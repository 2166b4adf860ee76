// Interrupt handlers drivers install on an IRQ line, their threads, line
// disabling and wake-up sources (kernel/irq/manage.cpp), and the
// hard-interrupt enter and exit steps (kernel/softirq.cpp).
#pragma once

#include <xumel/irq.h>
#include <xumel/types.h>

struct device;
struct task_struct;

typedef int irqreturn_t;
enum : int { IRQ_UNCLAIMED = 0, IRQ_CLAIMED = 1, IRQ_WAKE_THREAD = 2 };

typedef irqreturn_t (*irq_handler_t)(int irq, void *cookie);

// Action flags; the low four bits ask for a trigger mode.
enum : u32 {
    IRQF_TRIGGER_MASK = 0x0f,
    IRQF_DISABLED = 0x20,       // run with interrupts disabled
    IRQF_ENTROPY = 0x40,
    IRQF_SHARABLE = 0x80,
    IRQF_CPU_LOCAL = 0x400,
    IRQF_NO_REBALANCE = 0x800,
    IRQF_POLL_ON_FIXUP = 0x1000,
    IRQF_FORCE_THREAD = 0x2000, // the line's primary handlers are skipped
};

// Thread state bits of an action.
enum : unsigned long {
    IRQ_THREAD_RUN = 0x1,
    IRQ_THREAD_GONE = 0x2,
    IRQ_THREAD_WARNED = 0x4,
};

struct irq_action {
    irq_handler_t primary_handler;
    u32 flags;
    const char *name; // the owner's, not copied
    void *cookie;
    irq_action *next;
    unsigned int irq;
    proc_dir_entry *dir;
    irq_handler_t thread_handler;
    task_struct *thread;
    unsigned long thread_flags;
    u32 thread_bit; // this action's bit of oneshot_active_mask
};

extern "C" {
[[nodiscard]] int request_threaded_irq(unsigned int irq, irq_handler_t primary,
                                       irq_handler_t thread_handler, unsigned long flags,
                                       const char *name, void *cookie);
void free_irq(unsigned int irq, void *cookie);

void disable_irq_nosync(unsigned int irq);
void disable_irq(unsigned int irq);
void enable_irq(unsigned int irq);
void synchronize_irq(unsigned int irq);
// Counts the line as a wake-up source (on non-zero) or undoes one count (on
// 0); the first count and the last undo reach the controller.
int set_irq_wake(unsigned int irq, unsigned int on);

[[nodiscard]] int devm_request_threaded_irq(device *dev, unsigned int irq, irq_handler_t primary,
                                            irq_handler_t thread_handler, unsigned long flags,
                                            const char *name, void *cookie);
void devm_free_irq(device *dev, unsigned int irq, void *cookie);

void softirq_run_pending(void);
}

[[nodiscard]] static inline int request_irq(unsigned int irq, irq_handler_t handler,
                                            unsigned long flags, const char *name, void *cookie) {
    return request_threaded_irq(irq, handler, nullptr, flags, name, cookie);
}
[[nodiscard]] static inline int devm_request_irq(device *dev, unsigned int irq,
                                                 irq_handler_t handler, unsigned long flags,
                                                 const char *name, void *cookie) {
    return devm_request_threaded_irq(dev, irq, handler, nullptr, flags, name, cookie);
}
