// Interrupt descriptors: one per virtual IRQ, each with its controller chip,
// flow handler and action list (kernel/irq/handle.cpp, kernel/irq/chip.cpp).
//
// The least of the layer that the interrupt entry and the MPIC need; the
// complete layer (threads, probing, spurious detection, /proc/irq) replaces
// these files in place.
#pragma once

#include <xumel/spinlock.h>
#include <xumel/types.h>

#define NR_IRQS 512

// Trigger types, the low four bits of a descriptor's status, and the
// status bits.
enum : u32 {
    IRQ_TYPE_NONE = 0x0,
    IRQ_TYPE_EDGE_RISING = 0x1,
    IRQ_TYPE_EDGE_FALLING = 0x2,
    IRQ_TYPE_EDGE_BOTH = 0x3,
    IRQ_TYPE_LEVEL_HIGH = 0x4,
    IRQ_TYPE_LEVEL_LOW = 0x8,
    IRQ_TYPE_SENSE_MASK = 0xf,

    // Status bits above the trigger type.
    IRQ_INPROGRESS = 0x00000100, // a flow handler runs the actions
    IRQ_DISABLED = 0x00000200,   // no action, or disabled by request
    IRQ_PENDING = 0x00000400,    // arrived while disabled
    IRQ_REPLAY = 0x00000800,
    IRQ_WAITING = 0x00002000,
    IRQ_LEVEL = 0x00004000,      // level-triggered
    IRQ_MASKED = 0x00008000,
    IRQ_NOREQUEST = 0x00040000,  // not bound to a source: requests refused
};

struct irq_descriptor;
struct irq_action;
struct msi_desc;

typedef void (*irq_flow_handler_t)(unsigned int irq, irq_descriptor *desc);

// Operations of an interrupt controller on one of its sources; empty slots
// are skipped.
struct irq_chip {
    const char *name;
    unsigned int (*startup)(unsigned int irq);
    void (*shutdown)(unsigned int irq);
    void (*enable)(unsigned int irq);
    void (*disable)(unsigned int irq);
    void (*ack)(unsigned int irq);
    void (*mask)(unsigned int irq);
    void (*mask_ack)(unsigned int irq);
    void (*unmask)(unsigned int irq);
    void (*eoi)(unsigned int irq);
    void (*end)(unsigned int irq);
    int (*set_affinity)(unsigned int irq, const unsigned long *cpumask);
    int (*retrigger)(unsigned int irq);
    int (*set_type)(unsigned int irq, unsigned int flow_type);
    int (*set_wake)(unsigned int irq, unsigned int on);
    const char *typename_; // older name of the chip's kind, shown when set
};

struct irq_descriptor {
    unsigned int irq;
    irq_flow_handler_t handle_irq;
    irq_chip *chip;
    msi_desc *msi_desc;
    void *handler_data;
    void *chip_data;
    irq_action *action; // handlers, in request order
    unsigned int status;
    unsigned int depth; // nested disables; 1 while there is no action
    unsigned int kstat_irqs; // arrivals on the one processor
    unsigned int irqs_unhandled;
    spinlock_t lock;
    const char *name; // the flow handler's name
};

extern "C" {
extern irq_descriptor irq_desc[NR_IRQS];

// Numbers the descriptors; every one starts disabled, unrequestable and
// without a chip.
void irq_descriptors_early_init(void);
irq_descriptor *irq_to_desc(unsigned int irq);

int set_irq_chip(unsigned int irq, irq_chip *chip);
int set_irq_chip_data(unsigned int irq, void *data);
int set_irq_data(unsigned int irq, void *data);
int set_irq_type(unsigned int irq, unsigned int type);
void __set_irq_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained,
                       const char *name);
void irq_set_chip_and_flow_handler(unsigned int irq, irq_chip *chip, irq_flow_handler_t handle);
void irq_set_chip_and_handler_name(unsigned int irq, irq_chip *chip, irq_flow_handler_t handle,
                                   const char *name);

// Flow handlers.
void irq_flow_fasteoi(unsigned int irq, irq_descriptor *desc);
void handle_bad_irq(unsigned int irq, irq_descriptor *desc);

unsigned int kstat_irqs_cpu(unsigned int irq, int cpu);
}

static inline void *get_irq_chip_data(unsigned int irq) {
    irq_descriptor *d = irq_to_desc(irq);
    return d ? d->chip_data : nullptr;
}
static inline void generic_handle_irq(unsigned int irq) {
    irq_descriptor *d = irq_to_desc(irq);
    if (d)
        d->handle_irq(irq, d);
}
