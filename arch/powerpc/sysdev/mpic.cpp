// The MPIC: controller creation from the device tree, hardware set-up, the
// source and global-timer chips, the interrupt host with its specifier
// translation, and the get-IRQ hook of the platform.
#include <asm/io.h>
#include <asm/irq.h>
#include <asm/mpic.h>
#include <asm/pgtable.h>
#include <asm/reg.h>
#include <xumel/bitops.h>
#include <xumel/bug.h>
#include <xumel/delay.h>
#include <xumel/errno.h>
#include <xumel/init.h>
#include <xumel/interrupt.h>
#include <xumel/irq.h>
#include <xumel/kernel.h>
#include <xumel/of.h>
#include <xumel/printk.h>
#include <xumel/slab.h>
#include <xumel/spinlock.h>
#include <xumel/string.h>

#include "mpic_internal.h"
#include "../kernel/irq_internal.h"
#include "../platforms/85xx/mpc85xx_ads_internal.h"

// Builds and runs the platform's interrupt controllers, from mapping their register banks to
// turning an acknowledged vector into a virtual interrupt number. mpic_create must come first; it
// maps the banks, makes the interrupt host and puts the controller on this list. Controllers with
// separate source banks then need mpic_isu_assign, and mpic_hw_init programs the registers and
// finally lets the board map its lines. At run time mpic_get_pending reads the primary
// controller's acknowledge register and mpic_ack_value resolves the vector, while the chip
// callbacks find their controller through the line's chip data.
mpic_controller *mpics;
// Set by mpic_create for a controller flagged MPIC_PRIMARY. The priority, IPI, teardown and core
// reset functions work on this one alone, and the assembly in mpic_get_pending names the symbol,
// so it has to keep external linkage.
mpic_controller *mpic_primary;
// Held across the read-modify-write sequences of the serial mode, priority, external destination
// and teardown functions, so that two of them cannot lose each other's bits.
static DEFINE_SPINLOCK(mpic_regs_lock);

// Register access: big-endian controllers plain, little-endian ones
// byte-reversed; the accessors fence every access.
static inline u32 mpic_read(unsigned int type, mpic_reg_bank *rb, unsigned int reg) {
    // Register offsets are in bytes while base points to 32-bit words, hence the shift: offset
    // 0x80 becomes word 32.
    volatile u32 *a = rb->base + (reg >> 2);
    return type == MPIC_ACCESS_BE ? in_be32(a) : in_le32(a);
}

static inline void mpic_write(unsigned int type, mpic_reg_bank *rb, unsigned int reg, u32 v) {
    volatile u32 *a = rb->base + (reg >> 2);
    if (type == MPIC_ACCESS_BE)
        out_be32(a, v);
    else
        out_le32(a, v);
}

// Byte-reversed IPI registers on a little-endian controller read big-endian.
static inline unsigned int mpic_ipi_type(mpic_controller *m) {
    return (m->flags & MPIC_BROKEN_IPI) ? MPIC_ACCESS_BE : m->reg_type;
}

// Selects the per-processor bank and the bit position in destination and IPI masks. The assembly
// in mpic_get_pending uses cpuregs[0] directly, so a different answer here would need a matching
// change there.
static inline unsigned int mpic_processor_id(mpic_controller *m) {
    // One processor: the current one is 0.
    (void)m;
    return 0;
}

static u32 greg_read(mpic_controller *m, unsigned int r) { return mpic_read(m->reg_type, &m->gregs, r); }
static void greg_write(mpic_controller *m, unsigned int r, u32 v) { mpic_write(m->reg_type, &m->gregs, r, v); }

// The IPI vector registers sit in the global bank but may have their own byte order, so they go
// through mpic_ipi_type rather than greg_read.
static u32 ipi_read(mpic_controller *m, unsigned int i) {
    return mpic_read(mpic_ipi_type(m), &m->gregs, MPIC_GREG_IPI_VECTOR_PRI_0 + i * MPIC_GREG_IPI_STRIDE);
}
static void ipi_write(mpic_controller *m, unsigned int i, u32 v) {
    mpic_write(mpic_ipi_type(m), &m->gregs, MPIC_GREG_IPI_VECTOR_PRI_0 + i * MPIC_GREG_IPI_STRIDE, v);
}

static u32 tm_read(mpic_controller *m, unsigned int t, unsigned int r) {
    return mpic_read(m->reg_type, &m->tmregs, t * MPIC_TIMER_STRIDE + r);
}
static void tm_write(mpic_controller *m, unsigned int t, unsigned int r, u32 v) {
    mpic_write(m->reg_type, &m->tmregs, t * MPIC_TIMER_STRIDE + r, v);
}

static u32 cpu_read(mpic_controller *m, unsigned int r) {
    return mpic_read(m->reg_type, &m->cpuregs[mpic_processor_id(m)], r);
}
static void cpu_write(mpic_controller *m, unsigned int r, u32 v) {
    mpic_write(m->reg_type, &m->cpuregs[mpic_processor_id(m)], r, v);
}

// Splits a source number into a bank and an index within it. With 16 sources to a bank the shift
// is 4 and the mask 15, so source 37 is entry 5 of bank 2. With one bank for all sources the shift
// is wide enough that the bank number comes out as 0.
static u32 irq_read(mpic_controller *m, unsigned int src, unsigned int r) {
    unsigned int isu = src >> m->isu_shift, idx = src & m->isu_mask;
    return mpic_read(m->reg_type, &m->isus[isu], idx * MPIC_IRQ_STRIDE + r);
}
static void irq_write(mpic_controller *m, unsigned int src, unsigned int r, u32 v) {
    unsigned int isu = src >> m->isu_shift, idx = src & m->isu_mask;
    mpic_write(m->reg_type, &m->isus[isu], idx * MPIC_IRQ_STRIDE + r, v);
}

// A failed mapping stops the kernel here, which is why the register accessors use base without a
// null check.
static void mpic_map_bank(mpic_controller *m, phys_addr_t phys, mpic_reg_bank *rb,
                          unsigned int offset, unsigned int size) {
    rb->base = (u32 *)ioremap(phys + offset, size);
    BUG_ON(rb->base == nullptr);
}

static inline mpic_controller *mpic_from_irq(unsigned int virq) {
    return (mpic_controller *)get_irq_chip_data(virq);
}

// The bound keeps test_bit inside the bitmap, which mpic_create sizes for vectors 0 to
// spurious_vec. Without a "protected-sources" property there is no bitmap and no source counts as
// protected.
static inline bool mpic_is_protected(mpic_controller *m, unsigned int src) {
    return m->protected_sources && src <= m->spurious_vec &&
           test_bit((int)src, m->protected_sources);
}

// The read completes the write; the access type and the bank are looked
// at once.
static void mpic_eoi(mpic_controller *m) {
    volatile u32 *regs = m->cpuregs[mpic_processor_id(m)].base;
    volatile u32 *eoi = regs + MPIC_CPU_EOI / 4, *whoami = regs + MPIC_CPU_WHOAMI / 4;
    if (m->reg_type == MPIC_ACCESS_BE) {
        out_be32(eoi, 0);
        (void)in_be32(whoami);
    } else {
        out_le32(eoi, 0);
        (void)in_le32(whoami);
    }
}

// Sets or clears the mask bit and waits, boundedly, until it shows.
static void mpic_mask_wait(unsigned int virq, bool mask) {
    mpic_controller *m = mpic_from_irq(virq);
    unsigned int src = (unsigned int)virq_to_hw(virq);
    u32 v = irq_read(m, src, MPIC_IRQ_VECTOR_PRI);
    irq_write(m, src, MPIC_IRQ_VECTOR_PRI, mask ? v | MPIC_VECPRI_MASK : v & ~MPIC_VECPRI_MASK);
    // At most 100000 reads; after that the timeout is only logged, and the caller does not learn
    // that the bit never showed.
    for (unsigned int tries = 100000;; tries--) {
        if (!tries) {
            printk(KERN_ERR "mpic_enable_irq timeout\n");
            return;
        }
        bool set = irq_read(m, src, MPIC_IRQ_VECTOR_PRI) & MPIC_VECPRI_MASK;
        if (set == mask)
            return;
    }
}

extern "C" void mpic_irq_unmask(unsigned int virq) { mpic_mask_wait(virq, false); }
extern "C" void mpic_irq_mask(unsigned int virq) { mpic_mask_wait(virq, true); }

// Called by the flow handlers for a line of this chip: its descriptor exists.
extern "C" void mpic_irq_eoi(unsigned int virq) {
    mpic_eoi((mpic_controller *)irq_desc[virq].chip_data);
}

// The same for a big-endian controller, the access type settled at setup.
static void mpic_irq_eoi_be(unsigned int virq) {
    mpic_controller *m = (mpic_controller *)irq_desc[virq].chip_data;
    volatile u32 *regs = m->cpuregs[mpic_processor_id(m)].base;
    out_be32(regs + MPIC_CPU_EOI / 4, 0);
    (void)in_be32(regs + MPIC_CPU_WHOAMI / 4);
}

// The hardware number of a timer line is its vector, so the timer index is the distance from the
// first timer vector: with timer_vecs[0] at 247, number 249 is timer 2. The single read back
// pushes the write out to the controller; unlike mpic_mask_wait it does not poll.
static void mpic_tm_set_mask(unsigned int virq, bool mask) {
    mpic_controller *m = mpic_from_irq(virq);
    unsigned int t = (unsigned int)virq_to_hw(virq) - m->timer_vecs[0];
    u32 v = tm_read(m, t, MPIC_TIMER_VECTOR_PRI);
    tm_write(m, t, MPIC_TIMER_VECTOR_PRI, mask ? v | MPIC_VECPRI_MASK : v & ~MPIC_VECPRI_MASK);
    (void)tm_read(m, t, MPIC_TIMER_VECTOR_PRI);
}

extern "C" void mpic_tm_unmask(unsigned int virq) { mpic_tm_set_mask(virq, false); }
extern "C" void mpic_tm_mask(unsigned int virq) { mpic_tm_set_mask(virq, true); }
extern "C" void mpic_tm_eoi(unsigned int virq) { mpic_eoi(mpic_from_irq(virq)); }

// With MPIC_SINGLE_DEST_CPU the requested mask is ignored and the current processor is written.
// Otherwise bit 0 of the mask is used, and a null mask counts as processor 0.
extern "C" int mpic_irq_set_affinity(unsigned int virq, const unsigned long *cpumask) {
    mpic_controller *m = mpic_from_irq(virq);
    unsigned int src = (unsigned int)virq_to_hw(virq);
    unsigned int cpu = mpic_processor_id(m);
    if (m->flags & MPIC_SINGLE_DEST_CPU) {
        irq_write(m, src, MPIC_IRQ_DESTINATION, 1u << cpu);
    } else {
        // Only processor 0 is online.
        u32 mask = cpumask ? (u32)(cpumask[0] & 1) : 1;
        irq_write(m, src, MPIC_IRQ_DESTINATION, mask << cpu);
    }
    return 0;
}

// Gives the sense and polarity bits for a trigger type. A source has one polarity bit, so a
// request for both edges is programmed as falling edge. The default branch serves level low and
// any other combination of type bits.
static u32 mpic_type_to_vecpri(unsigned int type) {
    switch (type & IRQ_TYPE_SENSE_MASK) {
    case IRQ_TYPE_EDGE_RISING:
        return MPIC_VECPRI_SENSE_EDGE | MPIC_VECPRI_POLARITY_POSITIVE;
    case IRQ_TYPE_EDGE_FALLING:
    case IRQ_TYPE_EDGE_BOTH:
        return MPIC_VECPRI_SENSE_EDGE | MPIC_VECPRI_POLARITY_NEGATIVE;
    case IRQ_TYPE_LEVEL_HIGH:
        return MPIC_VECPRI_SENSE_LEVEL | MPIC_VECPRI_POLARITY_POSITIVE;
    default:
        return MPIC_VECPRI_SENSE_LEVEL | MPIC_VECPRI_POLARITY_NEGATIVE;
    }
}

// Called with the descriptor lock held.
extern "C" int mpic_irq_set_type(unsigned int virq, unsigned int flow_type) {
    mpic_controller *m = mpic_from_irq(virq);
    unsigned int src = (unsigned int)virq_to_hw(virq);
    irq_descriptor *d = irq_to_desc(virq);
    // irq_count may be 0 until mpic_hw_init fills it in, and until then every source is refused
    // here.
    if (!m || !d || src >= m->irq_count)
        return -EINVAL;
    // Type none is resolved before anything is stored: first the table from mpic_senses_set, where
    // a zero entry means no preference, then level low.
    if (flow_type == IRQ_TYPE_NONE) {
        if (m->senses && src < m->senses_count && m->senses[src])
            flow_type = m->senses[src];
        else
            flow_type = IRQ_TYPE_LEVEL_LOW;
    }
    // The descriptor has to agree with the register: the old sense bits and IRQ_LEVEL are both
    // cleared first, so a line changed from level to edge does not keep the level mark.
    d->status &= ~(IRQ_TYPE_SENSE_MASK | IRQ_LEVEL);
    d->status |= flow_type & IRQ_TYPE_SENSE_MASK;
    if (flow_type & (IRQ_TYPE_LEVEL_HIGH | IRQ_TYPE_LEVEL_LOW))
        d->status |= IRQ_LEVEL;
    u32 old = irq_read(m, src, MPIC_IRQ_VECTOR_PRI);
    // Only polarity and sense change; mask, priority and vector are carried over from the old
    // value. The write is left out when nothing differs.
    u32 v = (old & ~(MPIC_VECPRI_POLARITY_MASK | MPIC_VECPRI_SENSE_MASK)) |
            mpic_type_to_vecpri(flow_type);
    if (v != old)
        irq_write(m, src, MPIC_IRQ_VECTOR_PRI, v);
    return 0;
}

// Replaces the vector field alone. The acknowledge path looks lines up by vector, and mpic_hw_init
// makes the vector equal to the source number, so a source given another vector is delivered as
// whatever line is mapped at that number.
extern "C" void mpic_irq_set_vector(unsigned int virq, unsigned int vector) {
    mpic_controller *m = mpic_from_irq(virq);
    unsigned int src = (unsigned int)virq_to_hw(virq);
    if (!m || src >= m->irq_count)
        return;
    u32 v = irq_read(m, src, MPIC_IRQ_VECTOR_PRI);
    irq_write(m, src, MPIC_IRQ_VECTOR_PRI, (v & ~MPIC_VECPRI_VECTOR_MASK) | (vector & MPIC_VECPRI_VECTOR_MASK));
}

static const irq_chip mpic_irq_chip = {
    .mask_line = mpic_irq_mask,
    .unmask_line = mpic_irq_unmask,
    .end_of_interrupt = mpic_irq_eoi,
    .set_trigger = mpic_irq_set_type,
};

static const irq_chip mpic_tm_chip = {
    .mask_line = mpic_tm_mask,
    .unmask_line = mpic_tm_unmask,
    .end_of_interrupt = mpic_tm_eoi,
};

// A host without a node accepts any node, so it acts as a catch-all.
extern "C" int mpic_irqhost_match(irq_controller_host *h, of_node *node) {
    return h->of_node == nullptr || h->of_node == node;
}

extern "C" int mpic_irqhost_map(irq_controller_host *h, unsigned int virq, irq_hw_number_t hw) {
    mpic_controller *m = (mpic_controller *)h->host_data;
    if (hw == m->spurious_vec)
        return -EINVAL;
    if (mpic_is_protected(m, (unsigned int)hw))
        return -EINVAL;
    // Timer vectors are tested before the irq_count limit because they lie near the top of the
    // vector space, normally above the last source. With a top vector of 255 they are 247 to 250.
    // They get the timer chip and no trigger type, and only the primary controller may have them
    // mapped.
    if (hw >= m->timer_vecs[0] && hw <= m->timer_vecs[3]) {
        BUG_ON(!(m->flags & MPIC_PRIMARY));
        set_irq_chip_data(virq, m);
        irq_set_chip_and_flow_handler(virq, &m->hc_tm, handle_eoi_flow_irq);
        return 0;
    }
    if (hw >= m->irq_count)
        return -EINVAL;
    if (m->msi_hwirq_map)
        __set_bit((int)hw, m->msi_hwirq_map);
    // The chip data has to be in place before mpic_irq_set_type below, which finds the controller
    // through it.
    set_irq_chip_data(virq, m);
    irq_set_chip_and_flow_handler(virq, &m->hc_irq, handle_eoi_flow_irq);
    // Type none gives the defaults table's sense, else level low; the
    // generic layer passes type none on to no controller.
    irq_descriptor *d = irq_to_desc(virq);
    // mpic_irq_set_type changes the descriptor's status and expects its lock to be held, and it is
    // called directly here.
    irq_spin_guard g(&d->lock);
    mpic_irq_set_type(virq, IRQ_TYPE_NONE);
    return 0;
}

extern "C" int mpic_irqhost_xlate(irq_controller_host *h, of_node *ctrler, const u32 *intspec,
                                  unsigned int intsize, irq_hw_number_t *out_hwirq,
                                  unsigned int *out_flags) {
    // Indexed by the low two bits of the specifier's second cell. A specifier of 16 and 2 gives
    // hardware number 16, level high; a lone cell gives type none, which leaves the choice to the
    // defaults in mpic_irq_set_type.
    static const unsigned char map_mpic_senses[4] = {
        IRQ_TYPE_EDGE_RISING,
        IRQ_TYPE_LEVEL_LOW,
        IRQ_TYPE_LEVEL_HIGH,
        IRQ_TYPE_EDGE_FALLING,
    };
    *out_hwirq = intspec[0];
    *out_flags = intsize > 1 ? map_mpic_senses[intspec[1] & 3] : IRQ_TYPE_NONE;
    return 0;
}

static irq_host_ops mpic_host_ops = {
    .match = mpic_irqhost_match,
    .map = mpic_irqhost_map,
    .xlate = mpic_irqhost_xlate,
};

static const char *mpic_version_text(u32 feature) {
    switch (feature & MPIC_GREG_FEATURE_VERSION_MASK) {
    case 1:
        return "1.0";
    case 2:
        return "1.2";
    case 3:
        return "1.3";
    default:
        return "<unknown>";
    }
}

// Returns null when the controller or its interrupt host cannot be allocated; a bank that cannot
// be mapped or a missing address stops the kernel instead. An isu_size of 0 means that all sources
// lie in one bank mapped here. Any other value leaves num_sources at 0 until mpic_isu_assign
// supplies the banks. The name pointer is kept, so the string has to outlive the controller.
extern "C" mpic_controller *mpic_create(of_node *node, phys_addr_t phys_addr, unsigned int flags,
                                        unsigned int isu_size, unsigned int irq_count,
                                        const char *name) {
    mpic_controller *m = (mpic_controller *)kzalloc(sizeof(*m), GFP_KERNEL);
    if (!m)
        return nullptr;
    m->name = name;
    // Each controller gets its own copy of the chip tables, so its name and the handlers changed
    // below do not affect another controller.
    m->hc_irq = mpic_irq_chip;
    m->hc_irq.name = name;
    m->hc_irq.type_name = name;
    if (flags & MPIC_PRIMARY)
        m->hc_irq.route_cpus = mpic_irq_set_affinity;
    m->hc_tm = mpic_tm_chip;
    m->hc_tm.name = name;
    m->hc_tm.type_name = name;

    m->flags = flags;
    m->isu_size = isu_size;
    m->irq_count = irq_count;
    m->num_sources = 0;
    // The highest vectors are reserved, counting down from the top. For 255 the timers take 247 to
    // 250, the IPIs 251 to 254 and the spurious vector 255; with large vectors the same layout
    // ends at 2047.
    unsigned int top = (flags & MPIC_LARGE_VECTORS) ? 2047 : 255;
    for (unsigned int i = 0; i < 4; i++) {
        m->timer_vecs[i] = top - 8 + i;
        m->ipi_vecs[i] = top - 4 + i;
    }
    m->spurious_vec = top;

    if (node) {
        if (of_get_property(node, "big-endian", nullptr))
            m->flags |= MPIC_BIG_ENDIAN;
        int len;
        const u32 *psrc = (const u32 *)of_get_property(node, "protected-sources", &len);
        if (psrc) {
            // One bit for each vector from 0 to top, so 32 bytes for 255 and 256 bytes for 2047.
            // Numbers in the property above top are skipped, as they would fall outside the
            // bitmap.
            m->protected_sources = (unsigned long *)kzalloc((top + 1) / 8, GFP_KERNEL);
            BUG_ON(m->protected_sources == nullptr);
            for (int i = 0; i < len / 4; i++) {
                u32 src = of_read_cell(&psrc[i]);
                if (src <= top)
                    __set_bit((int)src, m->protected_sources);
            }
        }
    }
    // Has to be settled before the first register access below, and after the node was read, since
    // "big-endian" there can add the flag.
    m->reg_type = (m->flags & MPIC_BIG_ENDIAN) ? MPIC_ACCESS_BE : MPIC_ACCESS_LE;
    // Source lines get the handler without the byte-order test. The timer chip keeps mpic_tm_eoi,
    // which tests on each call.
    if (m->reg_type == MPIC_ACCESS_BE)
        m->hc_irq.end_of_interrupt = mpic_irq_eoi_be;

    // An address of 0 asks for the one in the node's "reg" property. A controller behind device
    // control registers is refused, as all access here is memory-mapped.
    if (phys_addr == 0) {
        BUG_ON(node == nullptr);
        BUG_ON(of_get_property(node, "dcr-reg", nullptr) != nullptr);
        if (!(flags & MPIC_NO_RESET_ADDR)) {
            const u32 *reg = (const u32 *)of_get_property(node, "reg", nullptr);
            BUG_ON(reg == nullptr);
            phys_addr = of_translate_address(node, reg);
            BUG_ON(phys_addr == OF_BAD_ADDR);
        }
    }

    mpic_map_bank(m, phys_addr, &m->gregs, MPIC_GREG_BASE, 0x1000);
    mpic_map_bank(m, phys_addr, &m->tmregs, MPIC_TIMER_BASE, 0x1000);

    // The reset comes before any other register is programmed or read for its features. The
    // controller clears the bit itself when it is done, and the wait for that has no time limit.
    if (m->flags & MPIC_WANTS_RESET) {
        greg_write(m, MPIC_GREG_GLOBAL_CONF_0,
                   greg_read(m, MPIC_GREG_GLOBAL_CONF_0) | MPIC_GREG_GCONF_RESET);
        while (greg_read(m, MPIC_GREG_GLOBAL_CONF_0) & MPIC_GREG_GCONF_RESET)
            asm volatile("" ::: "memory");
    }
    if (m->flags & MPIC_NO_BASE_DIS)
        greg_write(m, MPIC_GREG_GLOBAL_CONF_0,
                   greg_read(m, MPIC_GREG_GLOBAL_CONF_0) | MPIC_GREG_GCONF_BASE_DIS);
    if (m->flags & MPIC_ENABLE_MCK)
        greg_write(m, MPIC_GREG_GLOBAL_CONF_0,
                   greg_read(m, MPIC_GREG_GLOBAL_CONF_0) | MPIC_GREG_GCONF_MCK);

    u32 feature = greg_read(m, MPIC_GREG_FEATURE_0);
    // The feature register holds the number of the last processor, not a count, hence the added
    // one; the source count below works the same way. MPIC_BROKEN_FRR_NIRQS replaces the reported
    // source count with the caller's irq_count.
    m->num_cpus = ((feature & MPIC_GREG_FEATURE_LAST_CPU_MASK) >> MPIC_GREG_FEATURE_LAST_CPU_SHIFT) + 1;
    if (isu_size == 0) {
        if (m->flags & MPIC_BROKEN_FRR_NIRQS)
            m->num_sources = m->irq_count;
        else
            m->num_sources =
                ((feature & MPIC_GREG_FEATURE_LAST_SRC_MASK) >> MPIC_GREG_FEATURE_LAST_SRC_SHIFT) + 1;
    }
    // Banks past MPIC_MAX_CPUS are not mapped, whatever the hardware reports, because cpuregs has
    // no room for them.
    for (unsigned int i = 0; i < m->num_cpus && i < MPIC_MAX_CPUS; i++)
        mpic_map_bank(m, phys_addr, &m->cpuregs[i], MPIC_CPU_BASE + i * MPIC_CPU_STRIDE, 0x1000);

    if (m->isu_size == 0) {
        m->isu_size = m->num_sources;
        mpic_map_bank(m, phys_addr, &m->isus[0], MPIC_IRQ_BASE, MPIC_IRQ_STRIDE * m->isu_size);
    }
    // The shift is rounded up to cover the whole bank: for 80 sources fls(79) is 7 and the mask
    // 0x7f, so sources 0 to 79 all fall in bank 0. For 16 sources it is 4 and 0xf.
    m->isu_shift = (unsigned int)fls(m->isu_size - 1);
    m->isu_mask = (1u << m->isu_shift) - 1;

    // The last argument is one past the spurious vector. mpic_ack_value relies on the host being
    // of the linear kind, since it reads the reverse map's size and table directly.
    m->irqhost = irq_host_create(node, IRQ_HOST_MAP_LINEAR, isu_size ? isu_size : m->num_sources,
                                 &mpic_host_ops, m->spurious_vec + 1);
    if (!m->irqhost)
        return nullptr;
    m->irqhost->host_data = m;

    printk(KERN_INFO "mpic: Setting up MPIC \"%s\" version %s at %llx, max %d CPUs\n", name,
           mpic_version_text(feature), (unsigned long long)phys_addr, m->num_cpus);
    printk(KERN_INFO "mpic: ISU size: %d, shift: %d, mask: %x\n", m->isu_size, m->isu_shift,
           m->isu_mask);

    // New controllers go to the head of the list, so mpic_sysfs_init meets the latest one first.
    m->next = mpics;
    mpics = m;
    if (flags & MPIC_PRIMARY) {
        mpic_primary = m;
        irq_default_host_set(m->irqhost);
    }
    return m;
}

// To be called between mpic_create and mpic_hw_init, once for each bank. num_sources grows to the
// end of the highest bank: bank 2 of 16 sources begins at 32 and raises the count to at least 48.
extern "C" void mpic_isu_assign(mpic_controller *m, unsigned int isu_num, phys_addr_t paddr) {
    BUG_ON(isu_num >= MPIC_MAX_ISU);
    unsigned int isu_first = isu_num * m->isu_size;
    mpic_map_bank(m, paddr, &m->isus[isu_num], 0, MPIC_IRQ_STRIDE * m->isu_size);
    if (isu_first + m->isu_size > m->num_sources)
        m->num_sources = isu_first + m->isu_size;
}

// The table is kept by reference and must stay valid. It is consulted when a line is mapped or set
// to type none, so it has to be given before the lines that depend on it are mapped.
extern "C" void mpic_senses_set(mpic_controller *m, const unsigned char *senses, unsigned int count) {
    m->senses = senses;
    m->senses_count = count;
}

// Needs num_sources, so controllers with separate banks must have had mpic_isu_assign first. Every
// line programmed here starts masked and is opened later through its chip's unmask callback.
extern "C" void mpic_hw_init(mpic_controller *m) {
    BUG_ON(m->num_sources == 0);
    printk(KERN_INFO "mpic: Initializing for %d sources\n", m->num_sources);
    unsigned int cpu = mpic_processor_id(m);

    // Task priority 15 holds back all interrupts to this processor while the vectors are being
    // written. It drops to 0 only after the last global setting.
    cpu_write(m, MPIC_CPU_CURRENT_TASK_PRI, 0xf);

    // Timers get priority 9, IPIs 10 and ordinary sources 8, so an IPI goes ahead of a timer and a
    // timer ahead of a device.
    for (unsigned int i = 0; i < 4; i++) {
        tm_write(m, i, MPIC_TIMER_DESTINATION, 1u << cpu);
        tm_write(m, i, MPIC_TIMER_VECTOR_PRI,
                 MPIC_VECPRI_MASK | (9 << MPIC_VECPRI_PRIORITY_SHIFT) | m->timer_vecs[0] + i);
    }

    // A probe of the IPI registers' byte order: if the mask bit just written comes back as 0x80,
    // the bytes are reversed. The flag then makes mpic_ipi_type choose big-endian access, and the
    // loop below writes all four registers again, the probed one included.
    ipi_write(m, 0, MPIC_VECPRI_MASK);
    if (ipi_read(m, 0) == 0x80) {
        printk(KERN_INFO "mpic: Detected reversed IPI registers\n");
        m->flags |= MPIC_BROKEN_IPI;
    }
    for (unsigned int i = 0; i < 4; i++)
        ipi_write(m, i, MPIC_VECPRI_MASK | (10 << MPIC_VECPRI_PRIORITY_SHIFT) | m->ipi_vecs[0] + i);

    // mpic_irqhost_map and mpic_irq_set_type check against irq_count, so a count left at 0 has to
    // be filled in before board_irqs_map at the end.
    if (m->irq_count == 0)
        m->irq_count = m->num_sources;

    // HyperTransport MSI and the family MSI probe belong to the MSI code,
    // which this system does not have yet.

    for (unsigned int i = 0; i < m->num_sources; i++) {
        // Protected sources keep whatever vector, mask and destination they already have.
        if (mpic_is_protected(m, i))
            continue;
        // The vector is the source number itself, which lets the acknowledged value serve directly
        // as the hardware number in the reverse map.
        irq_write(m, i, MPIC_IRQ_VECTOR_PRI, MPIC_VECPRI_MASK | (8 << MPIC_VECPRI_PRIORITY_SHIFT) | i);
        irq_write(m, i, MPIC_IRQ_DESTINATION, 1u << cpu);
    }

    greg_write(m, MPIC_GREG_SPURIOUS, m->spurious_vec);
    if (!(m->flags & MPIC_ENABLE_8259))
        greg_write(m, MPIC_GREG_GLOBAL_CONF_0,
                   greg_read(m, MPIC_GREG_GLOBAL_CONF_0) | MPIC_GREG_GCONF_8259_PTHROU_DIS);
    if (m->flags & MPIC_NO_BIAS)
        greg_write(m, MPIC_GREG_GLOBAL_CONF_0,
                   greg_read(m, MPIC_GREG_GLOBAL_CONF_0) | MPIC_GREG_GCONF_NO_BIAS);

    cpu_write(m, MPIC_CPU_CURRENT_TASK_PRI, 0);

    // Comes last, since mapping a line rewrites its vector register and needs the final irq_count.
    board_irqs_map(m);
}

extern "C" void mpic_clock_ratio_set(mpic_controller *m, unsigned int clock_ratio) {
    u32 v = greg_read(m, MPIC_GREG_GLOBAL_CONF_1);
    v &= ~MPIC_GREG_GLOBAL_CONF_1_CLK_RATIO_MASK;
    // The ratio is moved up to bit 28 and cut to its field, so excess high bits are dropped
    // without an error.
    v |= (clock_ratio << 28) & MPIC_GREG_GLOBAL_CONF_1_CLK_RATIO_MASK;
    greg_write(m, MPIC_GREG_GLOBAL_CONF_1, v);
}

extern "C" void mpic_serial_mode_set(mpic_controller *m, int enable) {
    irq_spin_guard g(&mpic_regs_lock);
    u32 v = greg_read(m, MPIC_GREG_GLOBAL_CONF_1);
    if (enable)
        v |= MPIC_GREG_GLOBAL_CONF_1_SIE;
    else
        v &= ~MPIC_GREG_GLOBAL_CONF_1_SIE;
    greg_write(m, MPIC_GREG_GLOBAL_CONF_1, v);
}

// Takes a line of any kind and picks the register by its hardware number. With a top vector of
// 255, number 252 is IPI 1 and 248 is timer 1; lower numbers are sources if below num_sources, and
// anything else is ignored. The priority is cut to its field, and the other bits of the register
// are preserved.
extern "C" void mpic_irq_priority_set(unsigned int virq, unsigned int pri) {
    mpic_controller *m = mpic_from_irq(virq);
    if (!m)
        return;
    unsigned int src = (unsigned int)virq_to_hw(virq);
    u32 field = (pri << MPIC_VECPRI_PRIORITY_SHIFT) & MPIC_VECPRI_PRIORITY_MASK;
    irq_spin_guard g(&mpic_regs_lock);
    if (src >= m->ipi_vecs[0] && src <= m->ipi_vecs[3]) {
        unsigned int i = src - m->ipi_vecs[0];
        ipi_write(m, i, (ipi_read(m, i) & ~MPIC_VECPRI_PRIORITY_MASK) | field);
    } else if (src >= m->timer_vecs[0] && src <= m->timer_vecs[3]) {
        unsigned int t = src - m->timer_vecs[0];
        tm_write(m, t, MPIC_TIMER_VECTOR_PRI,
                 (tm_read(m, t, MPIC_TIMER_VECTOR_PRI) & ~MPIC_VECPRI_PRIORITY_MASK) | field);
    } else if (src < m->num_sources) {
        irq_write(m, src, MPIC_IRQ_VECTOR_PRI,
                  (irq_read(m, src, MPIC_IRQ_VECTOR_PRI) & ~MPIC_VECPRI_PRIORITY_MASK) | field);
    }
}

// Routes a source to the external interrupt output or back. Switching on also makes the line level
// low; switching off leaves the trigger type as it is. The lock's scope ends before set_irq_type,
// so the call into the generic layer runs without it.
extern "C" void mpic_irq_set_external(unsigned int virq, int on) {
    BUG_ON(virq < NUM_ISA_INTERRUPTS);
    mpic_controller *m = mpic_from_irq(virq);
    if (!m)
        return;
    unsigned int src = (unsigned int)virq_to_hw(virq);
    {
        irq_spin_guard g(&mpic_regs_lock);
        u32 v = irq_read(m, src, MPIC_IRQ_DESTINATION);
        irq_write(m, src, MPIC_IRQ_DESTINATION,
                  on ? v | MPIC_DESTINATION_EXTERNAL : v & ~MPIC_DESTINATION_EXTERNAL);
    }
    if (on)
        set_irq_type(virq, IRQ_TYPE_LEVEL_LOW);
}

extern "C" int mpic_cpu_priority_get(void) {
    mpic_controller *m = mpic_primary;
    // Without a primary controller the priority reads as 0, and mpic_cpu_priority_set does
    // nothing.
    return m ? (int)(cpu_read(m, MPIC_CPU_CURRENT_TASK_PRI) & MPIC_CPU_TASKPRI_MASK) : 0;
}

extern "C" void mpic_cpu_priority_set(int prio) {
    mpic_controller *m = mpic_primary;
    if (!m)
        return;
    cpu_write(m, MPIC_CPU_CURRENT_TASK_PRI, (u32)prio & MPIC_CPU_TASKPRI_MASK);
}

extern "C" void mpic_ipi_send(unsigned int ipi_no, unsigned int cpu_mask) {
    mpic_controller *m = mpic_primary;
    BUG_ON(m == nullptr);
    // The IPI number wraps to 0 to 3, so 5 is sent as IPI 1. Only bit 0 of the processor mask
    // counts; without it the dispatch register is written with 0.
    cpu_write(m, MPIC_CPU_IPI_DISPATCH_0 + (ipi_no & 3) * MPIC_CPU_IPI_DISPATCH_STRIDE,
              (cpu_mask & 1) << mpic_processor_id(m));
}

// Takes this processor out of the destinations of all sources, then raises its task priority to 15
// so that nothing further is delivered, and last signals end of interrupt for one that may still
// be in service.
extern "C" void mpic_cpu_teardown(int secondary) {
    mpic_controller *m = mpic_primary;
    BUG_ON(m == nullptr);
    unsigned int bit = 1u << mpic_processor_id(m);
    irq_spin_guard g(&mpic_regs_lock);
    for (unsigned int i = 0; i < m->num_sources; i++)
        irq_write(m, i, MPIC_IRQ_DESTINATION, irq_read(m, i, MPIC_IRQ_DESTINATION) & ~bit);
    cpu_write(m, MPIC_CPU_CURRENT_TASK_PRI, 0xf);
    mpic_eoi(m);
}

extern "C" void mpic_core_reset(int cpu) {
    mpic_controller *m = mpic_primary;
    BUG_ON(m == nullptr);
    u32 bit = 1u << cpu;
    // Setting the processor's bit asserts its reset and clearing it releases it; processor 1 is
    // bit value 2. Each write is followed by a read so that it has reached the controller, which
    // makes the 5 microseconds count from the real start of the reset.
    greg_write(m, MPIC_GREG_PROCESSOR_INIT, greg_read(m, MPIC_GREG_PROCESSOR_INIT) | bit);
    (void)greg_read(m, MPIC_GREG_PROCESSOR_INIT);
    udelay(5);
    greg_write(m, MPIC_GREG_PROCESSOR_INIT, greg_read(m, MPIC_GREG_PROCESSOR_INIT) & ~bit);
    (void)greg_read(m, MPIC_GREG_PROCESSOR_INIT);
}

// The spurious vector and protected sources are acknowledged and dropped.
extern "C" __attribute__((used, noinline)) unsigned int mpic_ack_drop(mpic_controller *m, u32 src) {
    if (src == m->spurious_vec) {
        // A spurious vector normally has no interrupt in service behind it, so it gets an end of
        // interrupt only on controllers flagged as needing one.
        if (m->flags & MPIC_SPV_EOI)
            mpic_eoi(m);
        return NO_IRQ;
    }
    // mpic_ack_value sends only two cases here, so what is not spurious is a protected source. The
    // message is rate limited because it is printed from the interrupt path. The end of interrupt
    // is needed, as the source would otherwise stay in service and hold back others of its
    // priority or lower.
    if (printk_ratelimit())
        printk(KERN_WARNING "%s: Got protected source %d !\n", m->name, (int)src);
    mpic_eoi(m);
    return NO_IRQ;
}

// The virtual number of an acknowledge register's value v read from m
// (r3 = m, r4 = v): 0 for the spurious vector and protected sources, which
// mpic_ack_drop settles, else the source's entry in the controller's
// linear reverse map (the host always exists and is linear), or
// irq_linear_lookup's answer where the entry is not filled. Without a
// stack frame: the rare cases are tail calls, which the compiler does not
// make on this processor.
extern "C" __attribute__((naked)) unsigned int mpic_ack_value(mpic_controller *m, u32 v) {
    // The low 11 bits are the vector. For vector 40 the protected test reads the word at byte
    // offset 4 of the bitmap and looks at bit 8; the reverse map entry is at byte offset 160. r3
    // and r4 stay untouched up to the branch to mpic_ack_drop, which takes them as its arguments.
    // On the way to irq_linear_lookup r3 is replaced by the host from r8, and r4 is still the
    // vector.
    asm("clrlwi  4, 4, 21\n\t" // the vector field
        "lwz     6, %[spurious](3)\n\t"
        "lwz     7, %[prot](3)\n\t"
        "cmplw   4, 6\n\t"
        "beq-    4f\n\t"
        "cmpwi   7, 0\n\t"
        "bne-    2f\n"
        "1:\tlwz     8, %[host](3)\n\t"
        "lwz     6, %[size](8)\n\t"
        "cmplw   4, 6\n\t"
        "bge-    3f\n\t"
        "lwz     6, %[rmap](8)\n\t"
        "slwi    7, 4, 2\n\t"
        "lwzx    3, 6, 7\n\t"
        "cmpwi   3, 0\n\t"
        "beq-    3f\n\t"
        "blr\n"
        "2:\tcmplw   4, 6\n\t" // a protected source, when at most the spurious vector
        "bgt     1b\n\t"
        "rlwinm  8, 4, 29, 24, 29\n\t"
        "lwzx    8, 7, 8\n\t"
        "clrlwi  9, 4, 27\n\t"
        "srw     8, 8, 9\n\t"
        "andi.   8, 8, 1\n\t"
        "beq     1b\n"
        "4:\tb       mpic_ack_drop\n"
        "3:\tmr      3, 8\n\t"
        "b       irq_linear_lookup"
        :
        : [spurious] "i"(offsetof(mpic_controller, spurious_vec)),
          [prot] "i"(offsetof(mpic_controller, protected_sources)),
          [host] "i"(offsetof(mpic_controller, irqhost)),
          [size] "i"(offsetof(irq_controller_host, revmap_data.linear.size)),
          [rmap] "i"(offsetof(irq_controller_host, revmap_data.linear.revmap)));
}

// Reading the register is itself the acknowledgement, so each call takes one interrupt, which then
// has to be ended or dropped.
extern "C" unsigned int mpic_ack_decode(mpic_controller *m, u32 reg) {
    return mpic_ack_value(m, cpu_read(m, reg));
}

// The platform's get-IRQ hook, on every external interrupt: the primary
// controller's acknowledge register read as cpu_read does (fenced, in the
// controller's byte order), then mpic_ack_value. No stack frame.
extern "C" __attribute__((naked)) unsigned int mpic_get_pending(void) {
    // The trap at label 1 fires when r3 is null, and its table entry marks it as a bug check. The
    // twi never traps; it depends on the loaded value, so together with isync it holds execution
    // until the read has finished. lwbrx has no displacement form, so the little-endian path puts
    // the offset in r6. The link register is left alone, and mpic_ack_value therefore returns
    // straight to this function's caller.
    asm("lis     3, mpic_primary@ha\n\t"
        "lwz     3, mpic_primary@l(3)\n"
        "1:\ttweqi   3, 0\n" // no controller
        ".section __bug_table,\"a\"\n\t"
        ".balign 4\n\t"
        ".long 1b\n\t"
        ".short 0\n\t"
        ".short 0\n"
        ".previous\n\t"
        "lwz     5, %[regs](3)\n\t"
        "lwz     6, %[type](3)\n\t"
        "cmplwi  6, %[be]\n\t"
        "sync\n\t"
        "bne-    2f\n\t"
        "lwz     4, %[intack](5)\n"
        "3:\ttwi     0, 4, 0\n\t"
        "isync\n\t"
        "b       mpic_ack_value\n"
        "2:\tli      6, %[intack]\n\t"
        "lwbrx   4, 5, 6\n\t"
        "b       3b"
        :
        : [regs] "i"(offsetof(mpic_controller, cpuregs[0].base)),
          [type] "i"(offsetof(mpic_controller, reg_type)), [be] "i"(MPIC_ACCESS_BE),
          [intack] "i"(MPIC_CPU_INTACK));
}

extern "C" unsigned int mpic_get_pending_mcheck(void) {
    BUG_ON(mpic_primary == nullptr);
    return mpic_ack_decode(mpic_primary, MPIC_CPU_MCACK);
}

extern "C" unsigned int mpic_get_pending_proxy(void) {
    BUG_ON(mpic_primary == nullptr);
    // The vector comes from a processor register instead of the controller's acknowledge register,
    // so only the decoding step is shared with the other hooks.
    return mpic_ack_value(mpic_primary, mfspr(SPRN_EPR));
}

// Every controller is a system device of the class "mpic".
static sysdev_class mpic_sysclass = {
    .name = "mpic",
};

extern "C" int mpic_sysfs_init(void) {
    int error = sysdev_class_register(&mpic_sysclass);
    if (error)
        return error;
    u32 id = 0;
    // Ids count from 0 in list order. A failed registration ends the walk and its error is
    // returned, with the controllers before it left registered; an empty list gives 0.
    for (mpic_controller *m = mpics; m; m = m->next) {
        m->sysdev.cls = &mpic_sysclass;
        m->sysdev.id = id++;
        error = sysdev_register(&m->sysdev);
        if (error)
            break;
    }
    return error;
}
device_initcall(mpic_sysfs_init);
