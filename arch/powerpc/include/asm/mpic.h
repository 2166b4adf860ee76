// The OpenPIC-compatible MPIC of the SoC (arch/powerpc/sysdev/mpic.cpp):
// register layout, the controller record and its operations.
#pragma once

#include <asm/irq.h>
#include <xumel/irq.h>
#include <xumel/sysdev.h>
#include <xumel/types.h>

// Lays out the interrupt controller's memory-mapped registers and the record that holds one
// controller's state. A register's byte offset is its bank's base, plus an index times the bank's
// stride where the bank repeats, plus the register's own offset. The record keeps a base pointer
// for each bank, and records chain through their next pointer.
struct of_node;

// Global registers, from the controller base.
#define MPIC_GREG_BASE 0x01000
#define MPIC_GREG_FEATURE_0 0x00000
#define MPIC_GREG_FEATURE_LAST_SRC_MASK 0x07ff0000
// The field holds the number of the last source, not a count: 0x007f0000 gives 127, so 128
// sources.
#define MPIC_GREG_FEATURE_LAST_SRC_SHIFT 16
#define MPIC_GREG_FEATURE_LAST_CPU_MASK 0x00001f00
#define MPIC_GREG_FEATURE_LAST_CPU_SHIFT 8
#define MPIC_GREG_FEATURE_VERSION_MASK 0xff
#define MPIC_GREG_GLOBAL_CONF_0 0x00020
#define MPIC_GREG_GCONF_RESET 0x80000000
#define MPIC_GREG_GCONF_8259_PTHROU_DIS 0x20000000
#define MPIC_GREG_GCONF_NO_BIAS 0x10000000
#define MPIC_GREG_GCONF_MCK 0x08000000
// Two bits wide and includes MPIC_GREG_GCONF_8259_PTHROU_DIS, so setting or clearing this mask
// changes that bit too.
#define MPIC_GREG_GCONF_BASE_DIS 0x60000000
#define MPIC_GREG_GLOBAL_CONF_1 0x00030
#define MPIC_GREG_GLOBAL_CONF_1_SIE 0x08000000
#define MPIC_GREG_GLOBAL_CONF_1_CLK_RATIO_MASK 0x70000000
#define MPIC_GREG_PROCESSOR_INIT 0x00090
#define MPIC_GREG_IPI_VECTOR_PRI_0 0x000a0
// IPI 3 lands at 0xa0 + 3 * 0x10 = 0xd0, the last slot before the spurious register.
#define MPIC_GREG_IPI_STRIDE 0x10
#define MPIC_GREG_SPURIOUS 0x000e0

// Global timers, from the timer bank (controller base + 0x1100).
#define MPIC_TIMER_BASE 0x01100
#define MPIC_TIMER_STRIDE 0x40
#define MPIC_TIMER_CURRENT_CNT 0x00000
#define MPIC_TIMER_BASE_CNT 0x00010
#define MPIC_TIMER_VECTOR_PRI 0x00020
#define MPIC_TIMER_DESTINATION 0x00030

// Per-CPU registers.
#define MPIC_CPU_BASE 0x20000
// The EOI register of CPU 2 is at 0x20000 + 2 * 0x1000 + 0xb0 = 0x220b0.
#define MPIC_CPU_STRIDE 0x01000
#define MPIC_CPU_IPI_DISPATCH_0 0x00040
#define MPIC_CPU_IPI_DISPATCH_STRIDE 0x00010
#define MPIC_CPU_CURRENT_TASK_PRI 0x00080
#define MPIC_CPU_TASKPRI_MASK 0x0000000f
#define MPIC_CPU_WHOAMI 0x00090
#define MPIC_CPU_INTACK 0x000a0
#define MPIC_CPU_EOI 0x000b0
#define MPIC_CPU_MCACK 0x000c0

// Interrupt sources.
#define MPIC_IRQ_BASE 0x10000
// Source 5 has its destination register at 0x10000 + 5 * 0x20 + 0x10 = 0x100b0. The 2048 sources
// fill the space exactly up to MPIC_CPU_BASE.
#define MPIC_IRQ_STRIDE 0x20
#define MPIC_IRQ_VECTOR_PRI 0x00000
#define MPIC_VECPRI_MASK 0x80000000
#define MPIC_VECPRI_ACTIVITY 0x40000000
#define MPIC_VECPRI_PRIORITY_MASK 0x000f0000
#define MPIC_VECPRI_PRIORITY_SHIFT 16
#define MPIC_VECPRI_VECTOR_MASK 0x000007ff
#define MPIC_VECPRI_POLARITY_POSITIVE 0x00800000
#define MPIC_VECPRI_POLARITY_NEGATIVE 0x00000000
// Negative polarity and edge sense are both zero, so ORing them in selects nothing: clear the
// field with its mask first.
#define MPIC_VECPRI_POLARITY_MASK 0x00800000
#define MPIC_VECPRI_SENSE_LEVEL 0x00400000
#define MPIC_VECPRI_SENSE_EDGE 0x00000000
#define MPIC_VECPRI_SENSE_MASK 0x00400000
#define MPIC_IRQ_DESTINATION 0x00010
#define MPIC_DESTINATION_EXTERNAL 0x80000000

#define MPIC_MAX_IRQ_SOURCES 2048
#define MPIC_MAX_CPUS 32
#define MPIC_MAX_ISU 32

// Controller flags.
enum : unsigned int {
    MPIC_PRIMARY = 0x00000001,
    MPIC_BIG_ENDIAN = 0x00000002,
    MPIC_U3_HT_IRQS = 0x00000004,
    MPIC_BROKEN_IPI = 0x00000008,
    MPIC_WANTS_RESET = 0x00000010,
    MPIC_SPV_EOI = 0x00000020,
    MPIC_ENABLE_8259 = 0x00000040,
    MPIC_NO_RESET_ADDR = 0x00000080,
    MPIC_LARGE_VECTORS = 0x00000100,
    MPIC_ENABLE_MCK = 0x00000200,
    MPIC_NO_BIAS = 0x00000400,
    MPIC_BROKEN_FRR_NIRQS = 0x00000800,
    MPIC_SINGLE_DEST_CPU = 0x00001000,
    MPIC_NO_BASE_DIS = 0x00002000,
};

// Register access kinds.
enum : unsigned int { MPIC_ACCESS_LE = 0, MPIC_ACCESS_BE = 1 };

// The pointer counts 32-bit words while the offsets above are in bytes, so divide by 4 before
// indexing: 0xb0 is word 0x2c.
struct mpic_reg_bank {
    u32 *base;
};

struct mpic_controller {
    irq_controller_host *irqhost;
    irq_chip hc_irq;
    irq_chip hc_tm;
    const char *name;
    unsigned int flags;
    unsigned int isu_size;
    unsigned int isu_shift;
    unsigned int isu_mask;
    unsigned int irq_count;
    unsigned int num_sources;
    unsigned int num_cpus;
    const unsigned char *senses;
    unsigned int senses_count;
    unsigned int ipi_vecs[4];
    unsigned int timer_vecs[4];
    unsigned int spurious_vec;
    unsigned int reg_type;
    mpic_reg_bank gregs;
    mpic_reg_bank tmregs;
    mpic_reg_bank cpuregs[MPIC_MAX_CPUS];
    // Fixed in size like cpuregs, so a bank index must stay below MPIC_MAX_ISU.
    mpic_reg_bank isus[MPIC_MAX_ISU];
    // Test for null before looking up a bit.
    unsigned long *protected_sources; // one bit per vector, or null
    unsigned long *msi_hwirq_map;     // sources taken by the map, for MSI
    mpic_controller *next;
    sysdev_device sysdev; // in the class "mpic"
};
