// The virtual-IRQ map and its hosts, as the interrupt entry and its tests
// see them.
#pragma once

#include <asm/irq.h>

extern "C" {
extern irq_map_entry virq_map[NR_IRQS];
extern unsigned int virq_limit;
extern irq_controller_host *irq_default_host;
extern unsigned int irq_spurious_count;
// Tree reverse maps: 0 not usable yet, 1 being filled, 2 ready.
extern int irq_tree_state;
}

extern "C" {
exception_frame *set_irq_regs(exception_frame *frame);

irq_controller_host *irq_host_create(of_node *node, unsigned int revmap_type,
                                     unsigned int revmap_arg, irq_host_ops *ops,
                                     irq_hw_number_t inval_irq);

int irq_host_match_node(irq_controller_host *h, of_node *node);

void irq_default_host_set(irq_controller_host *host);

unsigned int irq_nomap_create(irq_controller_host *host);

void irq_tree_insert(irq_controller_host *host, unsigned int virq, irq_hw_number_t hwirq);

unsigned int irq_tree_lookup(irq_controller_host *host, irq_hw_number_t hwirq);

int irq_tree_revmap_init(void);

unsigned int virq_range_alloc(irq_controller_host *host, unsigned int count, unsigned int hint);

void virq_range_free(unsigned int virq, unsigned int count);

void virq_limit_set(unsigned int count);

int virq_mapping_show(seq_file *m, void *v);

void exc_level_stacks_init(void);
}
