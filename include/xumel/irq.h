// Interrupt descriptors: one per IRQ number, each tying the line to its
// controller (an irq_chip table), its flow handler and its actions
// (kernel/irq/handle.cpp, kernel/irq/chip.cpp).
#pragma once

#include <xumel/spinlock.h>
#include <xumel/types.h>
#include <xumel/wait.h>

#define NR_IRQS 512

// Trigger modes, the low four bits of a descriptor's state, and the state
// bits above them.
enum : u32 {
    IRQ_TYPE_NONE = 0x0,
    IRQ_TYPE_EDGE_RISING = 0x1,
    IRQ_TYPE_EDGE_FALLING = 0x2,
    IRQ_TYPE_EDGE_BOTH = 0x3,
    IRQ_TYPE_LEVEL_HIGH = 0x4,
    IRQ_TYPE_LEVEL_LOW = 0x8,
    IRQ_TYPE_SENSE_MASK = 0xf,

    IRQ_INPROGRESS = 0x00000100,   // a flow handler or poller runs the actions
    IRQ_DISABLED = 0x00000200,
    IRQ_PENDING = 0x00000400,      // arrived while busy or disabled
    IRQ_REPLAY = 0x00000800,       // a resend was asked for
    IRQ_AUTODETECT = 0x00001000,
    IRQ_WAITING = 0x00002000,
    IRQ_LEVEL = 0x00004000,
    IRQ_MASKED = 0x00008000,       // masked at the controller
    IRQ_PER_CPU = 0x00010000,
    IRQ_NOPROBE = 0x00020000,
    IRQ_NOREQUEST = 0x00040000,
    IRQ_NOAUTOEN = 0x00080000,     // the first action does not start the line
    IRQ_WAKE_ARMED = 0x00100000,
    IRQ_NO_REBALANCE = 0x00400000,
    IRQ_SPURIOUS_OFF = 0x00800000, // disabled as stuck, polled
    IRQ_FORCED_THREAD = 0x08000000,
    IRQ_NESTED = 0x10000000,       // demultiplexed from a parent's thread
};

struct irq_descriptor;
struct irq_action;
struct msi_desc;
struct proc_dir_entry;
struct event_timing_state;

typedef void (*irq_flow_handler_t)(unsigned int irq, irq_descriptor *desc);

// The operations of an interrupt controller on one of its lines; an empty
// slot is an operation the controller does not have.
struct irq_chip {
    const char *name;
    unsigned int (*power_up)(unsigned int irq);
    void (*power_down)(unsigned int irq);
    void (*line_on)(unsigned int irq);
    void (*line_off)(unsigned int irq);
    void (*acknowledge)(unsigned int irq);
    void (*mask_line)(unsigned int irq);
    void (*mask_acknowledge)(unsigned int irq);
    void (*unmask_line)(unsigned int irq);
    void (*end_of_interrupt)(unsigned int irq);
    void (*finish)(unsigned int irq);
    int (*route_cpus)(unsigned int irq, const unsigned long *cpumask);
    int (*resend_line)(unsigned int irq);
    int (*set_trigger)(unsigned int irq, unsigned int mode);
    int (*set_wake_source)(unsigned int irq, unsigned int on);
    void (*slow_bus_lock)(unsigned int irq);
    void (*slow_bus_commit)(unsigned int irq);
    const char *type_name;
};

extern "C" {
extern irq_chip irq_chip_none;
extern irq_chip irq_chip_dummy;
void handle_unexpected_irq(unsigned int irq, irq_descriptor *desc);
}

struct irq_descriptor {
    unsigned int irq{};
    event_timing_state *entropy{}; // of a line that feeds the entropy pool
    unsigned int *kstat_irqs{}; // one count per CPU
    irq_flow_handler_t flow_handler = handle_unexpected_irq;
    irq_chip *controller = &irq_chip_none;
    msi_desc *msi_desc{};
    void *flow_data{};
    void *chip_data{};
    irq_action *action{}; // in installation order
    unsigned int status = IRQ_DISABLED;
    unsigned int disable_nesting = 1;
    unsigned int wake_nesting{};
    unsigned int event_count{};
    unsigned int last_unhandled_at{};
    unsigned int unhandled_count{};
    // Guards the flow handler through the counters, oneshot_active_mask
    // and flow_name.
    raw_spinlock lock{}; // set up by irq_descriptors_early_init
    atomic_t active_threads{}; // thread handlers running now
    unsigned int oneshot_active_mask{};
    wait_queue_head_t thread_waiters{};
    proc_dir_entry *dir{};
    const char *flow_name{};
};

extern "C" {
extern irq_descriptor irq_desc[NR_IRQS];

// Numbers the descriptors and points them at their counts; once, before
// interrupts are enabled.
void irq_descriptors_early_init(void);
// Inline for the interrupt entry; modules get the out-of-line copy.
inline irq_descriptor *irq_to_desc(unsigned int irq) {
    return irq < NR_IRQS ? &irq_desc[irq] : nullptr;
}
unsigned int kstat_irqs_cpu(unsigned int irq, int cpu);

int set_irq_chip_data(unsigned int irq, void *data);
int set_irq_type(unsigned int irq, unsigned int type);
// Lock held: programs the controller's trigger mode and copies it into the
// state bits.
void irq_set_chip_and_flow_handler(unsigned int irq, irq_chip *chip, irq_flow_handler_t flow);

// Flow handlers, called with interrupts disabled.
void handle_eoi_flow_irq(unsigned int irq, irq_descriptor *desc);
}

static inline void *get_irq_chip_data(unsigned int irq) {
    irq_descriptor *d = irq_to_desc(irq);
    return d ? d->chip_data : nullptr;
}
static inline void *get_irq_data(unsigned int irq) {
    irq_descriptor *d = irq_to_desc(irq);
    return d ? d->flow_data : nullptr;
}
static inline void generic_handle_irq(unsigned int irq) {
    irq_descriptor *d = irq_to_desc(irq);
    if (d && d->flow_handler)
        d->flow_handler(irq, d);
}
