// The MPIC: the board's controller as the device tree describes it, the
// source operations on a controller whose registers are plain memory, and
// the UART's interrupt arriving through the whole path on the emulated
// hardware.
#include <arch/powerpc/kernel/irq_internal.h>
#include <arch/powerpc/sysdev/mpic_internal.h>
#include <asm/io.h>
#include <asm/irq.h>
#include <asm/mpic.h>
#include <asm/reg.h>
#include <xumel/errno.h>
#include <xumel/interrupt.h>
#include <xumel/irqflags.h>
#include <xumel/kernel.h>
#include <xumel/of.h>
#include <xumel/seq_file.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/arch/powerpc/kernel/irq_fixture.h>

static void mpic_board_controller(xtest *t) {
    mpic_controller *m = mpic_primary;
    XT_ASSERT(t, m);
    XT_EXPECT(t, irq_default_host == m->irqhost);
    XT_EXPECT(t, m->irqhost->host_data == m);
    XT_EXPECT_EQ(t, m->flags & 0x813u, 0x813u);
    XT_EXPECT_EQ(t, m->num_sources, 256u);
    XT_EXPECT_EQ(t, m->irq_count, 256u);
    XT_EXPECT_EQ(t, m->num_cpus, 1u);
    XT_EXPECT_EQ(t, m->isu_shift, 8u);
    XT_EXPECT_EQ(t, m->isu_mask, 0xffu);
    XT_EXPECT_EQ(t, m->spurious_vec, 255u);
    XT_EXPECT_EQ(t, m->timer_vecs[0], 247u);
    XT_EXPECT_EQ(t, m->ipi_vecs[3], 254u);
    XT_EXPECT(t, m->hc_irq.route_cpus == mpic_irq_set_affinity);
    XT_EXPECT_STREQ(t, m->hc_irq.name, " OpenPIC  ");
    XT_EXPECT(t, log_contains("mpic: Setting up MPIC \" OpenPIC  \" version 1.2 at fe0040000, max 1 CPUs\n"));
    XT_EXPECT(t, log_contains("mpic: ISU size: 256, shift: 8, mask: ff\n"));
    XT_EXPECT(t, log_contains("mpic: Initializing for 256 sources\n"));
    // The hardware took the set-up: spurious vector, pass-through off,
    // sources masked, nothing held back by the task priority.
    XT_EXPECT_EQ(t, in_be32(m->gregs.base + MPIC_GREG_SPURIOUS / 4) & 0x7ff, 255u);
    XT_EXPECT(t, in_be32(m->gregs.base + MPIC_GREG_GLOBAL_CONF_0 / 4) & MPIC_GREG_GCONF_8259_PTHROU_DIS);
    // Source 42 is the console UART's: open (unmasked) once the console is.
    unsigned int uart_virq = irq_find_mapping(nullptr, 42);
    XT_EXPECT(t, (in_be32(m->isus[0].base + 42 * MPIC_IRQ_STRIDE / 4) & MPIC_VECPRI_MASK) ||
                     (uart_virq && irq_to_desc(uart_virq)->action));
    XT_EXPECT_EQ(t, mpic_cpu_priority_get(), 0);

    // The spurious vector never maps; a timer vector maps to the timer chip.
    XT_EXPECT_EQ(t, irq_create_mapping(nullptr, 255), 0u);
    unsigned int tv = irq_create_mapping(nullptr, 247);
    XT_ASSERT(t, tv);
    XT_EXPECT(t, irq_to_desc(tv)->controller == &m->hc_tm);
    XT_EXPECT(t, irq_to_desc(tv)->flow_handler == handle_eoi_flow_irq);
    mpic_tm_unmask(tv);
    XT_EXPECT_EQ(t, in_be32(m->tmregs.base + MPIC_TIMER_VECTOR_PRI / 4) & MPIC_VECPRI_MASK, 0u);
    mpic_tm_mask(tv);
    XT_EXPECT(t, in_be32(m->tmregs.base + MPIC_TIMER_VECTOR_PRI / 4) & MPIC_VECPRI_MASK);
    irq_dispose_mapping(tv);
}

// A controller over memory: its registers read back what was written.
struct fake_mpic {
    alignas(32) u32 gregs[0x400];
    u32 tmregs[0x400];
    u32 cpuregs[0x400];
    u32 isu[16 * MPIC_IRQ_STRIDE / 4];
    unsigned long protect[256 / 32];
    mpic_controller m;
    fake_ctrl_node node;
    irq_host_ops ops;

    u32 &vecpri(unsigned int src) { return isu[src * MPIC_IRQ_STRIDE / 4]; }
    u32 &dest(unsigned int src) { return isu[(src * MPIC_IRQ_STRIDE + MPIC_IRQ_DESTINATION) / 4]; }
    u32 &cpu(unsigned int reg) { return cpuregs[reg / 4]; }

    void init(const char *name, unsigned int flags) {
        memset(this, 0, sizeof(*this));
        m.name = name;
        m.hc_irq = { .name = name, .mask_line = mpic_irq_mask, .unmask_line = mpic_irq_unmask,
                     .end_of_interrupt = mpic_irq_eoi, .set_trigger = mpic_irq_set_type };
        m.hc_tm = { .name = name, .mask_line = mpic_tm_mask, .unmask_line = mpic_tm_unmask, .end_of_interrupt = mpic_tm_eoi };
        m.flags = flags | MPIC_BIG_ENDIAN;
        m.reg_type = MPIC_ACCESS_BE;
        m.irq_count = m.num_sources = m.isu_size = 16;
        m.isu_shift = 4;
        m.isu_mask = 0xf;
        m.num_cpus = 1;
        for (unsigned int i = 0; i < 4; i++) {
            m.timer_vecs[i] = 247 + i;
            m.ipi_vecs[i] = 251 + i;
        }
        m.spurious_vec = 255;
        m.gregs.base = gregs;
        m.tmregs.base = tmregs;
        m.cpuregs[0].base = cpuregs;
        m.isus[0].base = isu;
        protect[0] = 1ul << 7; // source 7
        m.protected_sources = protect;
        node.init(name);
        ops = { mpic_irqhost_match, mpic_irqhost_map, nullptr, nullptr, mpic_irqhost_xlate };
        m.irqhost = irq_host_create(&node.node, IRQ_HOST_MAP_LINEAR, 16, &ops, 256);
        if (m.irqhost)
            m.irqhost->host_data = &m;
    }
};
static fake_mpic fk;

static void mpic_hw_init_registers(xtest *t) {
    fk.init("fake-init", 0);
    XT_ASSERT(t, fk.m.irqhost);
    fk.cpu(MPIC_CPU_CURRENT_TASK_PRI) = 0xf;
    mpic_hw_init(&fk.m);
    for (unsigned int n = 0; n < 16; n++) {
        if (n == 7) {
            XT_EXPECT_EQ(t, fk.vecpri(n), 0u); // protected: untouched
            continue;
        }
        XT_EXPECT_EQ(t, fk.vecpri(n), 0x80080000u | n);
        XT_EXPECT_EQ(t, fk.dest(n), 1u);
    }
    for (unsigned int i = 0; i < 4; i++) {
        XT_EXPECT_EQ(t, fk.tmregs[(i * MPIC_TIMER_STRIDE + MPIC_TIMER_VECTOR_PRI) / 4], 0x80090000u | (247 + i));
        XT_EXPECT_EQ(t, fk.tmregs[(i * MPIC_TIMER_STRIDE + MPIC_TIMER_DESTINATION) / 4], 1u);
        XT_EXPECT_EQ(t, fk.gregs[(MPIC_GREG_IPI_VECTOR_PRI_0 + i * 0x10) / 4], 0x800a0000u | (251 + i));
    }
    XT_EXPECT_EQ(t, fk.m.flags & MPIC_BROKEN_IPI, 0u);
    XT_EXPECT_EQ(t, fk.gregs[MPIC_GREG_SPURIOUS / 4], 255u);
    XT_EXPECT_EQ(t, fk.gregs[MPIC_GREG_GLOBAL_CONF_0 / 4], (u32)MPIC_GREG_GCONF_8259_PTHROU_DIS);
    XT_EXPECT_EQ(t, fk.cpu(MPIC_CPU_CURRENT_TASK_PRI), 0u);
}

static void mpic_source_operations(xtest *t) {
    fk.init("fake-ops", 0);
    XT_ASSERT(t, fk.m.irqhost);
    // Spurious and protected sources never map.
    XT_EXPECT_EQ(t, irq_create_mapping(fk.m.irqhost, 255), 0u);
    XT_EXPECT_EQ(t, irq_create_mapping(fk.m.irqhost, 7), 0u);
    XT_EXPECT_EQ(t, irq_create_mapping(fk.m.irqhost, 16), 0u);

    fk.vecpri(3) = MPIC_VECPRI_MASK | 0xc00000 | 3;
    unsigned int v = irq_create_mapping(fk.m.irqhost, 3);
    XT_ASSERT(t, v);
    irq_descriptor *d = irq_to_desc(v);
    XT_EXPECT(t, d->controller == &fk.m.hc_irq && d->chip_data == &fk.m);
    // Mapping sets type none: without a defaults table, level low.
    XT_EXPECT_EQ(t, fk.vecpri(3), MPIC_VECPRI_MASK | 0x400000u | 3);
    XT_EXPECT_EQ(t, d->status & (IRQ_TYPE_SENSE_MASK | IRQ_LEVEL), (u32)IRQ_TYPE_LEVEL_LOW | IRQ_LEVEL);

    static const struct {
        unsigned int type;
        u32 bits;
        bool level;
    } types[] = {
        { IRQ_TYPE_EDGE_RISING, 0x800000, false },
        { IRQ_TYPE_EDGE_FALLING, 0, false },
        { IRQ_TYPE_LEVEL_HIGH, 0xc00000, true },
        { IRQ_TYPE_EDGE_BOTH, 0, false },
        { IRQ_TYPE_LEVEL_LOW, 0x400000, true },
    };
    for (auto &c : types) {
        XT_EXPECT_EQ(t, set_irq_type(v, c.type), 0);
        XT_EXPECT_EQ(t, fk.vecpri(3), MPIC_VECPRI_MASK | c.bits | 3);
        XT_EXPECT_EQ(t, (d->status & IRQ_TYPE_SENSE_MASK), c.type);
        XT_EXPECT_EQ(t, !!(d->status & IRQ_LEVEL), c.level);
    }
    // A defaults table gives type none its sense; the generic layer never
    // passes type none on.
    static const unsigned char senses[16] = { [3] = IRQ_TYPE_EDGE_RISING };
    mpic_senses_set(&fk.m, senses, 16);
    XT_EXPECT_EQ(t, set_irq_type(v, IRQ_TYPE_NONE), 0);
    XT_EXPECT_EQ(t, fk.vecpri(3), MPIC_VECPRI_MASK | 0x400000u | 3);
    {
        irq_spin_guard g(&d->lock);
        XT_EXPECT_EQ(t, mpic_irq_set_type(v, IRQ_TYPE_NONE), 0);
    }
    XT_EXPECT_EQ(t, fk.vecpri(3), MPIC_VECPRI_MASK | 0x800000u | 3);

    mpic_irq_unmask(v);
    XT_EXPECT_EQ(t, fk.vecpri(3) & MPIC_VECPRI_MASK, 0u);
    mpic_irq_mask(v);
    XT_EXPECT(t, fk.vecpri(3) & MPIC_VECPRI_MASK);
    mpic_irq_set_vector(v, 0x123);
    XT_EXPECT_EQ(t, fk.vecpri(3) & MPIC_VECPRI_VECTOR_MASK, 0x123u);
    mpic_irq_set_vector(v, 3);
    mpic_irq_priority_set(v, 5);
    XT_EXPECT_EQ(t, fk.vecpri(3) & MPIC_VECPRI_PRIORITY_MASK, 0x50000u);
    mpic_irq_set_external(v, 1);
    XT_EXPECT(t, fk.dest(3) & MPIC_DESTINATION_EXTERNAL);
    mpic_irq_set_external(v, 0);
    XT_EXPECT_EQ(t, fk.dest(3) & MPIC_DESTINATION_EXTERNAL, 0u);

    // Specifier senses: 0 rising, 1 level low, 2 level high, 3 falling.
    static const struct {
        u32 cells[2];
        unsigned int n, type;
    } specs[] = {
        { { 42, 0 }, 2, IRQ_TYPE_EDGE_RISING },
        { { 42, 1 }, 2, IRQ_TYPE_LEVEL_LOW },
        { { 42, 2 }, 2, IRQ_TYPE_LEVEL_HIGH },
        { { 42, 7 }, 2, IRQ_TYPE_EDGE_FALLING },
        { { 42, 2 }, 1, IRQ_TYPE_NONE },
    };
    for (auto &s : specs) {
        irq_hw_number_t hw = 0;
        unsigned int type = 99;
        XT_EXPECT_EQ(t, mpic_irqhost_xlate(fk.m.irqhost, nullptr, s.cells, s.n, &hw, &type), 0);
        XT_EXPECT_EQ(t, hw, 42ul);
        XT_EXPECT_EQ(t, type, s.type);
    }
    irq_dispose_mapping(v);
}

static void mpic_acknowledge(xtest *t) {
    fk.init("fake-ack", 0);
    XT_ASSERT(t, fk.m.irqhost);
    unsigned int v = irq_create_mapping(fk.m.irqhost, 5);
    XT_ASSERT(t, v);

    static const struct {
        u32 ack;
        unsigned int flags;
        bool eoi;
        bool mapped;
    } cases[] = {
        { 255, 0, false, false },           // spurious: dropped, no end of interrupt
        { 255, MPIC_SPV_EOI, true, false },  // unless the controller wants one
        { 7, 0, true, false },              // protected: ended and dropped
        { 5, 0, false, true },              // the mapped source
        { 0x800 | 5, 0, false, true },      // only the low 11 bits count
        { 9, 0, false, false },             // no mapping: inside the reverse map
        { 300, 0, false, false },           // and beyond it
    };
    for (auto &c : cases) {
        fk.m.flags = (fk.m.flags & ~MPIC_SPV_EOI) | c.flags;
        fk.cpu(MPIC_CPU_INTACK) = c.ack;
        fk.cpu(MPIC_CPU_EOI) = 0xdeadbeef;
        unsigned int got = mpic_ack_decode(&fk.m, MPIC_CPU_INTACK);
        XT_EXPECT_EQ(t, got, c.mapped ? v : 0u);
        XT_EXPECT_EQ(t, fk.cpu(MPIC_CPU_EOI), c.eoi ? 0u : 0xdeadbeefu);
    }
    XT_EXPECT(t, log_contains("fake-ack: Got protected source 7 !\n"));
    // The chip's end of interrupt writes 0.
    fk.cpu(MPIC_CPU_EOI) = 1;
    mpic_irq_eoi(v);
    XT_EXPECT_EQ(t, fk.cpu(MPIC_CPU_EOI), 0u);
    irq_dispose_mapping(v);
}

// The console UART on source 42: its transmit-empty interrupt, which the
// handler turns off again.
struct uart_line {
    volatile u8 *regs;
    unsigned int virq;
    int hits;
    u64 tb_in;
};
static uart_line uart;

enum { UART_IER = 1, UART_IIR = 2, UART_IER_THRI = 0x02 };

static irqreturn_t uart_tx_empty(int irq, void *dev) {
    uart_line *u = (uart_line *)dev;
    u->tb_in = get_tb();
    u->hits++;
    out_8(u->regs + UART_IER, 0); // the line drops until asked again
    (void)in_8(u->regs + UART_IIR);
    return IRQ_CLAIMED;
}

static irq_line_borrow uart_line;

static bool uart_line_open(xtest *t) {
    of_node *np = of_find_node_by_path("/soc@fe0000000/serial@4500");
    XT_EXPECT(t, np);
    if (!np)
        return false;
    uart.regs = (volatile u8 *)of_iomap(np, 0);
    uart.virq = irq_of_parse_and_map(np, 0);
    of_node_put(np);
    XT_EXPECT(t, uart.regs && uart.virq);
    if (!uart.regs || !uart.virq)
        return false;
    uart.hits = 0;
    uart_line.take(uart.virq, uart.regs);
    if (request_irq(uart.virq, uart_tx_empty, 0, "uart-test", &uart)) {
        uart_line.give_back();
        XT_EXPECT(t, !"request_irq");
        return false;
    }
    return true;
}

static void mpic_uart_interrupt(xtest *t) {
    if (!uart_line_open(t))
        return;
    unsigned int v = uart.virq;
    XT_EXPECT_EQ(t, virq_to_hw(v), 42ul);
    irq_descriptor *d = irq_to_desc(v);
    XT_EXPECT(t, d->controller == &mpic_primary->hc_irq);
    // Specifier sense 2: level high.
    XT_EXPECT_EQ(t, d->status & IRQ_TYPE_SENSE_MASK, (u32)IRQ_TYPE_LEVEL_HIGH);
    XT_EXPECT(t, d->status & IRQ_LEVEL);
    XT_EXPECT_EQ(t, in_be32(mpic_primary->isus[0].base + 42 * MPIC_IRQ_STRIDE / 4) & MPIC_VECPRI_MASK, 0u);
    unsigned int bad = irq_spurious_count;
    {
        irq_off_guard g;
        out_8(uart.regs + UART_IER, UART_IER_THRI);
        local_irq_enable();
        for (int i = 0; i < 100000 && !uart.hits; i++)
            asm volatile("" ::: "memory");
        local_irq_disable();
    }
    XT_EXPECT_EQ(t, uart.hits, 1);
    XT_EXPECT_EQ(t, kstat_irqs_cpu(v, 0), 1u);
    XT_EXPECT_EQ(t, irq_spurious_count, bad);
    XT_EXPECT_EQ(t, in_8(uart.regs + UART_IER), 0);

    static char buf[256];
    seq_file m;
    seq_buffer_init(&m, buf, sizeof(buf));
    loff_t pos = v;
    interrupts_show(&m, &pos);
    char want[80];
    snprintf(want, sizeof(want), "%3u:          1   OpenPIC   Level     uart-test\n", v);
    XT_EXPECT_STREQ(t, buf, want);

    // The last action gone, the line is masked again.
    free_irq(v, &uart);
    XT_EXPECT(t, in_be32(mpic_primary->isus[0].base + 42 * MPIC_IRQ_STRIDE / 4) & MPIC_VECPRI_MASK);
    uart_line.give_back();
}

XTEST_SUITE(mpic,
            XTEST_CASE(mpic_board_controller),
            XTEST_CASE(mpic_hw_init_registers),
            XTEST_CASE(mpic_source_operations),
            XTEST_CASE(mpic_acknowledge),
            XTEST_CASE(mpic_uart_interrupt));

// The UART's transmit-empty interrupt taken the moment interrupts go on:
// from enabling them to the handler's first time-base read, and from
// enabling them to having them off again after the return.
//
// Floor 140 to the handler, each step at the least instructions its work
// takes:
// - the vector's prologue, the state the C handlers may clobber and the
//   return needs (24: r10/r11 parked 2, CR, the mode test and the stack
//   chosen 5, CR, gpr 1, the back chain and the frame switch 4, gpr 0
//   stored, r10/r11 taken back and gpr 3-12 stored by one store-multiple
//   4, LR 2, nip and msr read 2, the frame marker 3, the trap word 2);
// - the entry's mandated tests (13: nip and msr stored 2, CTR and XER read
//   and stored 4, the mode branch 1, the kernel stack's overflow test
//   against its limit 3, the napping and sleeping bits tested with one
//   masked load 3; the hardware already cleared the enable bits the handler
//   runs without; the entry calls the handler directly, and the frame it
//   passes is a move between registers, which price nothing);
// - entry to hard-interrupt context and the platform's hook (11: the
//   interrupt registers swapped, the old ones kept in a register 2, the
//   hard-interrupt level raised 3, the hook loaded, tested for absence and
//   called 6);
// - the MPIC acknowledge (21: the controller 1, the acknowledge register's
//   address 2, the ordered read 4, the vector field 1, the spurious test 2,
//   the protected-source bit found and tested 4, the reverse map's bound
//   and entry 4 and its empty-entry test 2, the return 1);
// - from the number to the flow (8: the 0 and all-ones tests 2, the
//   descriptor 2, the flow loaded and called with the descriptor 4);
// - the end-of-interrupt flow up to the handler (57: the descriptor lock
//   with its checks (16: the record tested with one branch 8, the word
//   taken 2, owner and processor recorded 3, the held-lock count 3), the
//   in-progress, disabled and action tests 6, the line counted 4, the state
//   updated 4, the unlock with its checks (18: the record, word and owner
//   tested 10, owner and processor cleared 3, the held-lock count 3, the
//   word freed 2), IRQF_DISABLED tested and interrupts enabled 4, the
//   handler's number, cookie and call 5);
// - the benchmark's own (6: the rest of its time-base read and the enable
//   before the interrupt, the handler's entry to its read).
//
// The steps a built path adds beyond these are no part of the floor:
// functions' frames and saved registers, shared tails branched to, values
// copied between registers or loaded again.
//
// Floor 264 for the round trip: those (140) and, after the handler's read,
// the handler itself (21: the rest of its time-base read, the upper half
// read again, compared and branched on 3, the time base stored 2, the count
// 3, the interrupt-enable register written and the identification register
// read with their ordering 10, the result and the return 3), the flow after
// it (64: the result, further-action and entropy tests 9, interrupts off 1,
// the spurious accounting with its noirqdebug test, the event count and its
// bound and the unhandled test 10, the lock again with its checks 16,
// in-progress cleared 3, the chip's end-of-interrupt loaded and called 5,
// the unlock 18, the return 2), the MPIC end of interrupt (8: the register's
// address 2, the ordered write and the read completing it 5, the return 1),
// hard-interrupt context left (7: the level lowered 3, the pending-softirq
// test 3, the old interrupt registers back 1; it is called directly, so
// its return prices nothing), the interrupt
// exit (20: the mode test 3, gpr 0 and, by one load-multiple, 2-12 2, CR,
// LR, CTR and XER 8, nip and msr 4, the reservation cleared 1, r1 1, rfi
// 1) and the benchmark's
// disable and read (4).
static void irq_bench_external(xtest *t) {
    if (!uart_line_open(t))
        return;
    const int rounds = 200;
    u64 entry = 0, trip = 0;
    int taken = 0;
    for (int i = 0; i < rounds; i++) {
        irq_off_guard g;
        int before = uart.hits;
        out_8(uart.regs + UART_IER, UART_IER_THRI); // pending while interrupts are off
        u64 t0 = get_tb();
        local_irq_enable();
        local_irq_disable();
        u64 t2 = get_tb();
        if (uart.hits != before + 1)
            continue;
        entry += uart.tb_in - t0;
        trip += t2 - t0;
        taken++;
    }
    free_irq(uart.virq, &uart);
    uart_line.give_back();
    XT_ASSERT(t, taken == rounds);
    xtest_bench("external interrupt, vector to handler", entry, rounds, 140);
    xtest_bench("external interrupt, round trip", trip, rounds, 264);
}

XTEST_SUITE(irq_bench, XTEST_CASE(irq_bench_external));
