// Interrupt controller hosts and the virtual-IRQ map (arch/powerpc/kernel/irq.cpp):
// every controller numbers its sources from 0; each source gets a
// system-wide virtual number, and the map leads back to host and source.
#pragma once

#include <xumel/irq.h>
#include <xumel/list.h>
#include <xumel/radix-tree.h>
#include <xumel/types.h>

struct of_node;
struct seq_file;
struct exception_frame;

typedef unsigned long irq_hw_number_t;

#define NO_IRQ 0u
#define NO_IRQ_IGNORE 0xffffffffu
// Virtual numbers 1 to 15 belong to the legacy host.
#define NUM_ISA_INTERRUPTS 16

enum : unsigned int {
    IRQ_HOST_MAP_LEGACY = 0,
    IRQ_HOST_MAP_NOMAP = 1,
    IRQ_HOST_MAP_LINEAR = 2,
    IRQ_HOST_MAP_TREE = 3,
};

struct irq_controller_host;

struct irq_host_ops {
    int (*match)(irq_controller_host *h, of_node *node);
    int (*map)(irq_controller_host *h, unsigned int virq, irq_hw_number_t hw);
    void (*unmap)(irq_controller_host *h, unsigned int virq);
    void (*remap)(irq_controller_host *h, unsigned int virq, irq_hw_number_t hw);
    int (*xlate)(irq_controller_host *h, of_node *ctrler, const u32 *intspec,
                 unsigned int intsize, irq_hw_number_t *out_hwirq, unsigned int *out_type);
};

struct irq_controller_host {
    list_head link;
    unsigned int revmap_type;
    union {
        struct {
            unsigned int size;
            unsigned int *revmap; // follows the record
        } linear;
        radix_tree tree; // items: addresses of virq_map entries
    } revmap_data;
    irq_host_ops *ops;
    void *host_data;
    irq_hw_number_t inval_irq;
    of_node *of_node;
};
static_assert(sizeof(irq_controller_host) == 40);

struct irq_map_entry {
    irq_hw_number_t hwirq;
    irq_controller_host *host; // null: free
};
static_assert(sizeof(irq_map_entry) == 8);

extern "C" {
void do_IRQ(exception_frame *frame);
exception_frame *get_irq_regs(void);

irq_controller_host *irq_find_host(of_node *node);

unsigned int irq_create_mapping(irq_controller_host *host, irq_hw_number_t hwirq);
unsigned int irq_create_of_mapping(of_node *controller, const u32 *intspec, unsigned int intsize);
void irq_dispose_mapping(unsigned int virq);
unsigned int irq_find_mapping(irq_controller_host *host, irq_hw_number_t hwirq);
unsigned int irq_linear_lookup(irq_controller_host *host, irq_hw_number_t hwirq);
irq_hw_number_t virq_to_hw(unsigned int virq);

// The virtual IRQ of a device node's index-th interrupt, or 0.
unsigned int irq_of_parse_and_map(of_node *dev, int index);

int interrupts_show(seq_file *p, void *v);

void irq_arch_init(void);
}

// irq_linear_lookup's common case inline: a number the linear host's table
// already holds; anything else goes through the lookup.
static inline unsigned int irq_linear_revmap(irq_controller_host *host, irq_hw_number_t hwirq) {
    if (likely(host && host->revmap_type == IRQ_HOST_MAP_LINEAR &&
               hwirq < host->revmap_data.linear.size)) {
        unsigned int virq = host->revmap_data.linear.revmap[hwirq];
        if (likely(virq != NO_IRQ))
            return virq;
    }
    return irq_linear_lookup(host, hwirq);
}
