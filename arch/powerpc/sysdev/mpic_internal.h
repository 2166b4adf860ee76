// The controllers the MPIC driver made: the primary one and the list.
#pragma once

#include <asm/mpic.h>

extern "C" {
// Gives the MPIC driver's sources one set of C-linkage declarations: two shared controller
// pointers, set-up calls that take a controller, and interrupt operations that take a virq number
// instead. The list also carries the entry points of the global-timer driver, which works on its
// own registers and uses neither pointer.
extern mpic_controller *mpic_primary;
extern mpic_controller *mpics;
}

extern "C" {
mpic_controller *mpic_create(of_node *node, phys_addr_t phys_addr, unsigned int flags,
                             unsigned int isu_size, unsigned int irq_count, const char *name);

void mpic_hw_init(mpic_controller *mpic);

unsigned int mpic_get_pending(void);

unsigned int mpic_get_pending_mcheck(void);

unsigned int mpic_get_pending_proxy(void);

unsigned int mpic_ack_decode(mpic_controller *mpic, u32 reg_offset);

void mpic_irq_mask(unsigned int virq);

void mpic_irq_unmask(unsigned int virq);

void mpic_irq_eoi(unsigned int virq);

int mpic_irq_set_type(unsigned int virq, unsigned int flow_type);

// The mask is a bare array of unsigned long with no length beside it, so caller and definition
// must agree on how many words it holds.
int mpic_irq_set_affinity(unsigned int virq, const unsigned long *cpumask);

void mpic_tm_mask(unsigned int virq);

void mpic_tm_unmask(unsigned int virq);

void mpic_tm_eoi(unsigned int virq);

int mpic_irqhost_match(irq_controller_host *h, of_node *node);

int mpic_irqhost_map(irq_controller_host *h, unsigned int virq, irq_hw_number_t hw);

int mpic_irqhost_xlate(irq_controller_host *h, of_node *ctrler, const u32 *intspec,
                       unsigned int intsize, irq_hw_number_t *out_hwirq, unsigned int *out_flags);

void mpic_irq_set_vector(unsigned int virq, unsigned int vector);

void mpic_irq_priority_set(unsigned int virq, unsigned int pri);

void mpic_irq_set_external(unsigned int virq, int on);

int mpic_cpu_priority_get(void);

void mpic_cpu_priority_set(int prio);

void mpic_ipi_send(unsigned int ipi_no, unsigned int cpu_mask);

void mpic_cpu_teardown(int secondary);

void mpic_core_reset(int cpu);

void mpic_isu_assign(mpic_controller *mpic, unsigned int isu_num, phys_addr_t phys_addr);

void mpic_senses_set(mpic_controller *mpic, const unsigned char *senses, unsigned int count);

void mpic_clock_ratio_set(mpic_controller *mpic, unsigned int clock_ratio);

int mpic_sysfs_init(void);

// The global-timer driver (mpic_timer.cpp).
int mpic_tm_init(void);

// Unregistering the driver runs mpic_tm_remove for each device still bound, which takes away the
// sysfs file before the interrupt and the register mapping go.
void mpic_tm_exit(void);

void mpic_serial_mode_set(mpic_controller *mpic, int enable);
}
