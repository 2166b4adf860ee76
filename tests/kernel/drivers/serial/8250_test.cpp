// The 8250 driver on the board's second UART (ttyS1): what autoconfiguration
// found, line settings down to the divisor and line-control registers, the
// interrupt data path in the UART's loop-back mode (bytes and bursts beyond
// the FIFO at several rates), modem-status changes, the serial settings
// check, the report file, and the early console's option parsing.
#include <drivers/serial/8250_internal.h>
#include <drivers/serial/serial_internal.h>
#include <kernel/printk_internal.h>
#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/framework/proc_files.h>
#include <tests/kernel/kernel/irq/irq_test_chip.h>
#include <tests/kernel/kernel/task_fixture.h>

#include <asm/pgtable.h>
#include <asm/qel_board.h>
#include <xumel/errno.h>
#include <xumel/irq.h>
#include <xumel/kthread.h>
#include <xumel/string.h>
#include <xumel/timer.h>
#include <tests/kernel/framework/xtest.h>

static u8250_port *uart1() { return &u8250_ports[1]; }

static void u8250_found_ports(xtest *t) {
    static const u64 bases[2] = { 0xfe0004500ull, 0xfe0004600ull };
    for (int i = 0; i < 2; i++) {
        uart_port *p = &u8250_ports[i].port;
        XT_EXPECT_EQ(t, p->type, PORT_16550A);
        XT_EXPECT_EQ(t, p->mapbase, bases[i]);
        XT_EXPECT_EQ(t, p->iotype, UPIO_MEM);
        XT_EXPECT_EQ(t, p->fifosize, 16u);
        XT_EXPECT_EQ(t, u8250_ports[i].tx_loadsz, 16u);
        XT_EXPECT(t, p->irq != 0);
        XT_EXPECT(t, p->state == &u8250_uart_driver.state[i]);
        char line[80];
        snprintf(line, sizeof(line), "ttyS%d at MMIO 0x%llx (irq = %d) is a 16550A\n", i,
                 (unsigned long long)bases[i], p->irq);
        XT_EXPECT(t, log_contains(line));
    }
    // The console took line 0 over from the early console.
    XT_EXPECT(t, log_contains("console [ttyS0] enabled"));
    XT_EXPECT(t, u8250_console.index == 0 && (u8250_console.flags & CONSOLE_ENABLED));
    XT_EXPECT(t, emergency_console == &u8250_dump_console);
    XT_EXPECT_STREQ(t, u8250_type_name(&uart1()->port), "16550A");
    // "8250.nr_uarts=5" on the command line: two slots all the same.
    XT_EXPECT_EQ(t, nr_uarts, 2u);
}

static unsigned int divisor_of(u8250_port *up) {
    unsigned int lcr = serial_in(up, UART_LCR);
    serial_out(up, UART_LCR, lcr | UART_LCR_DLAB);
    unsigned int d = serial_in(up, UART_DLL) | serial_in(up, UART_DLM) << 8;
    serial_out(up, UART_LCR, lcr);
    return d;
}

// Settings reach the divisor and the line-control register; impossible
// rates fall back to 9600 without a division by zero.
static void u8250_line_settings(xtest *t) {
    u8250_port *up = uart1();
    uart_port *p = &up->port;
    unsigned int clock = p->uartclk;
    static const struct {
        u32 cflag;
        unsigned int rate; // expected chosen rate
        u8 lcr;
    } cases[] = {
        { B115200 | CS8, 115200, 0x13 },
        { B9600 | CS7 | PARENB | PARODD, 9600, 0x0a },
        { B2400 | CS8 | PARENB, 2400, 0x1b },
        { B1200 | CS5 | CSTOPB, 1200, 0x14 },
        { B57600 | CS8 | PARENB | CMSPAR, 57600, 0x3b },
        { B0 | CS8, 9600, 0x13 },
        { B4000000 | CS8, 9600, 0x13 },
    };
    for (auto &c : cases) {
        ktermios tm = {};
        tm.c_cflag = c.cflag | CREAD | CLOCAL;
        u8250_apply_termios(p, &tm, nullptr);
        unsigned int lcr = serial_in(up, UART_LCR);
        unsigned int div = divisor_of(up);
        unsigned int want = (clock + 8 * c.rate) / (16 * c.rate);
        if (lcr != c.lcr || up->lcr != c.lcr || div != want)
            xtest_fail(t, __FILE__, __LINE__, "cflag %#x: lcr %#x divisor %u, want %#x %u",
                       c.cflag, lcr, div, c.lcr, want);
    }
    // The out-of-range rate was replaced in the settings.
    ktermios tm = {};
    tm.c_cflag = B4000000 | CS8 | CREAD;
    u8250_apply_termios(p, &tm, nullptr);
    XT_EXPECT_EQ(t, tm.c_cflag & CBAUD, B9600);
    XT_EXPECT(t, up->ier & UART_IER_MSI); // a line with carrier watches the modem lines
    up->ier = 0;
    serial_out(up, UART_IER, 0);

    u8250_set_break(p, -1);
    XT_EXPECT(t, serial_in(up, UART_LCR) & UART_LCR_SBC);
    u8250_set_break(p, 0);
    XT_EXPECT(t, !(serial_in(up, UART_LCR) & UART_LCR_SBC));
}

// What the loop-back receives, through the direct hooks.
static struct {
    char buf[512];
    int n;
    int cts, carrier, flags_bad;
} rx;

static void hook_rx(uart_port *p, unsigned int lsr, unsigned int oe, unsigned int ch,
                    unsigned int flag) {
    if (flag != TTY_NORMAL || oe != UART_LSR_OE)
        rx.flags_bad++;
    if (rx.n < (int)sizeof(rx.buf))
        rx.buf[rx.n++] = (char)ch;
}
static void hook_cts(uart_port *p, unsigned int cts) { rx.cts++; }
static void hook_carrier(uart_port *p, unsigned int dcd) { rx.carrier++; }

static const uart_direct_hooks capture_hooks = {
    .carrier = hook_carrier,
    .cts = hook_cts,
    .rx_char = hook_rx,
};

static bool wait_for(bool (*done)(int), int arg) {
    for (int i = 0; i < 200; i++) {
        if (done(arg))
            return true;
        msleep(10);
    }
    return done(arg);
}

static void set_lines(uart_port *p, unsigned int set, unsigned int clear) {
    irq_spin_guard g(&p->lock);
    p->mctrl = (p->mctrl & ~clear) | set;
    p->ops->set_mctrl(p, p->mctrl);
}

static void u8250_loopback(xtest *t) {
    uart_port *p = uart_get_direct_port("ttyS", 1, 0);
    XT_ASSERT(t, p == &uart1()->port);
    uart_line_state *state = p->state;
    state->direct = &capture_hooks;
    int err;
    {
        mutex_guard g(&state->port.mutex);
        err = uart_line_startup(state, false);
    }
    XT_EXPECT_EQ(t, err, 0);
    XT_EXPECT(t, state->xmit.buf != nullptr);
    set_lines(p, TIOCM_LOOP, 0);

    static char data[300];
    for (int i = 0; i < (int)sizeof(data); i++)
        data[i] = (char)(i * 13 + 1);
    static const struct {
        u32 code;
        int count;
    } runs[] = { { B115200, 10 }, { B115200, 300 }, { B9600, 64 }, { B2400, 40 } };
    for (auto &r : runs) {
        ktermios tm = {};
        tm.c_cflag = r.code | CS8 | CREAD | CLOCAL;
        p->ops->set_termios(p, &tm, nullptr);
        rx.n = 0;
        rx.flags_bad = 0;
        u32 tx0 = p->icount.tx, rx0 = p->icount.rx;
        unsigned int irqs0 = kstat_irqs_cpu(p->irq, 0);
        XT_EXPECT_EQ(t, uart_direct_write(p, data, r.count, 1), r.count);
        bool whole = wait_for([](int n) { return rx.n >= n; }, r.count);
        // Each interrupt moves a FIFO's worth: 16 bytes out, up to the
        // trigger level or all that waits in.
        unsigned int irqs = kstat_irqs_cpu(p->irq, 0) - irqs0;
        if (r.count == 300) {
            printk(KERN_INFO "u8250: %u interrupts for %d bytes out and in\n", irqs, r.count);
            XT_EXPECT(t, irqs <= (unsigned)r.count / 8);
        }
        if (!whole || memcmp(rx.buf, data, r.count) || rx.flags_bad)
            xtest_fail(t, __FILE__, __LINE__, "code %u: %d of %d bytes, %d flagged", r.code,
                       rx.n, r.count, rx.flags_bad);
        XT_EXPECT_EQ(t, p->icount.tx - tx0, (u32)r.count);
        XT_EXPECT_EQ(t, p->icount.rx - rx0, (u32)r.count);
    }
    XT_EXPECT(t, uart_ring_empty(&state->xmit));
    XT_EXPECT(t, !(uart1()->ier & UART_IER_THRI));

    // In loop-back DTR drives DSR and OUT2 the carrier. The emulated UART
    // keeps no change bits there: those come as the saved bits of an
    // earlier register read. With hooks, carrier and CTS changes go to
    // them; ring and DSR changes are counted.
    set_lines(p, TIOCM_DTR | TIOCM_OUT2, 0);
    {
        irq_spin_guard g(&p->lock);
        XT_EXPECT_EQ(t, p->ops->get_mctrl(p) & (TIOCM_DSR | TIOCM_CAR), TIOCM_DSR | TIOCM_CAR);
    }
    p->ops->enable_ms(p);
    rx.cts = rx.carrier = 0;
    uart_port_counters before = p->icount;
    {
        irq_spin_guard g(&p->lock);
        uart1()->msr_saved_flags = UART_MSR_ANY_DELTA;
        u8250_modem_status(uart1());
    }
    XT_EXPECT(t, rx.cts == 1 && rx.carrier == 1);
    XT_EXPECT(t, p->icount.dsr == before.dsr + 1 && p->icount.rng == before.rng + 1);
    XT_EXPECT(t, p->icount.cts == before.cts && p->icount.dcd == before.dcd);
    // Without hooks the terminal side counts them.
    state->direct = nullptr;
    {
        irq_spin_guard g(&p->lock);
        uart1()->msr_saved_flags = UART_MSR_DCTS | UART_MSR_DDCD;
        u8250_modem_status(uart1());
    }
    XT_EXPECT(t, p->icount.cts == before.cts + 1 && p->icount.dcd == before.dcd + 1);
    XT_EXPECT_EQ(t, rx.cts, 1);

    set_lines(p, TIOCM_OUT2, TIOCM_LOOP | TIOCM_DTR);
    {
        mutex_guard g(&state->port.mutex);
        uart_line_shutdown(state);
    }
    XT_EXPECT_EQ(t, uart1()->ier, 0);
    XT_EXPECT_EQ(t, uart_put_direct_port(p, 0), 0);
}
XTEST_IN_THREAD(u8250_loopback)

// On the route processor the DSR and RI inputs and the DTR output of the
// UART at ...4600 are the board logic's: a port over plain memory shows it.
static void u8250_board_modem_lines(xtest *t) {
    static u8 regs[8];
    static u32 cpld[0x400 / 4];
    u32 saved_type = brov_bdtype;
    volatile u32 *saved_cpld = brov_cpldp;
    brov_cpldp = cpld;
    static const struct {
        u32 board;
        u64 base;
        u32 inputs;
        u8 msr;
        bool dtr_copied;
    } cases[] = {
        { BOARD_TYPE_RP, 0xfe0004600ull, 0x02000000, 0x20, true },
        { BOARD_TYPE_RP, 0xfe0004600ull, 0x01000000, 0x40, true },
        { BOARD_TYPE_RP, 0xfe0004600ull, 0x03000000, 0x60, true },
        { BOARD_TYPE_RP, 0xfe0004500ull, 0x03000000, 0x00, false },
        { 0, 0xfe0004600ull, 0x03000000, 0x00, false },
    };
    for (auto &c : cases) {
        brov_bdtype = c.board;
        u8250_port up = {};
        up.port.iotype = UPIO_MEM;
        up.port.membase = regs;
        up.port.mapbase = c.base;
        u8250_select_access(&up.port);
        memset(regs, 0, sizeof(regs));
        memset(cpld, 0, sizeof(cpld));
        cpld[0x320 / 4] = c.inputs;
        cpld[0x314 / 4] = 0x5;
        unsigned int msr = serial_in(&up, UART_MSR);
        serial_out(&up, UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
        u32 with_dtr = cpld[0x314 / 4];
        serial_out(&up, UART_MCR, UART_MCR_RTS);
        u32 without = cpld[0x314 / 4];
        bool copied = with_dtr == 0x105 && without == 0x5;
        if (msr != c.msr || copied != c.dtr_copied || regs[UART_MCR] != UART_MCR_RTS)
            xtest_fail(t, __FILE__, __LINE__, "board %u base %llx: msr %#x, cpld %#x/%#x",
                       c.board, (unsigned long long)c.base, msr, with_dtr, without);
    }
    brov_bdtype = saved_type;
    brov_cpldp = saved_cpld;
}

static void u8250_settings_check(xtest *t) {
    static const struct {
        int type, irq, baud_base, result;
    } cases[] = {
        { PORT_16550A, 42, 115200, 0 },  { PORT_UNKNOWN, 0, 9600, 0 },
        { PORT_CIRRUS, 42, 115200, -EINVAL }, { PORT_STARTECH, 42, 115200, -EINVAL },
        { 19, 42, 115200, -EINVAL },     { -1, 42, 115200, -EINVAL },
        { PORT_16550A, -1, 115200, -EINVAL }, { PORT_16550A, NR_IRQS, 115200, -EINVAL },
        { PORT_16550A, 42, 4800, -EINVAL },
    };
    for (auto &c : cases) {
        serial_port_info info = {};
        info.type = c.type;
        info.irq = c.irq;
        info.baud_base = c.baud_base;
        int got = u8250_verify_settings(&uart1()->port, &info);
        if (got != c.result)
            xtest_fail(t, __FILE__, __LINE__, "type %d irq %d base %d: %d", c.type, c.irq,
                       c.baud_base, got);
    }
    uart_port def;
    XT_EXPECT_EQ(t, serial8250_get_port_def(&def, 1), 0);
    XT_EXPECT_EQ(t, def.mapbase, 0xfe0004600ull);
    XT_EXPECT_EQ(t, serial8250_get_port_def(&def, 2), -ENODEV);
    XT_EXPECT_EQ(t, serial8250_get_port_def(&def, -1), -ENODEV);
    XT_EXPECT_EQ(t, serial8250_find_port(&uart1()->port), 1);
}

static void u8250_report(xtest *t) {
    run_in_thread([t] {
        static char text[512];
        XT_ASSERT(t, proc_read_text("tty/driver/serial", text, sizeof(text)) > 0);
        XT_EXPECT(t, !strncmp(text, "serinfo:1.0 driver revision:\n", 29));
        char line[64];
        for (int i = 0; i < 2; i++) {
            snprintf(line, sizeof(line), "%d: uart:16550A mmio:0x%08llX irq:%d tx:", i,
                     (unsigned long long)u8250_ports[i].port.mapbase, u8250_ports[i].port.irq);
            XT_EXPECT(t, strstr(text, line));
        }
    });
}

static void early_console_options(xtest *t) {
    early_uart_device d = {};
    XT_EXPECT_EQ(t, early_uart_parse(&d, "io,0x3f8,115200n8"), 0);
    XT_EXPECT(t, d.port.iotype == UPIO_PORT && d.port.iobase == 0x3f8 && d.baud == 115200);
    XT_EXPECT_STREQ(t, d.options, "115200n8");

    // Without a rate it is read from the UART's divisor.
    d = {};
    XT_EXPECT_EQ(t, early_uart_parse(&d, "mmio,0xfe0004600"), 0);
    XT_EXPECT(t, d.port.iotype == UPIO_MEM && d.port.mapbase == 0xfe0004600ull);
    XT_ASSERT(t, d.port.membase != nullptr);
    unsigned int div = divisor_of(uart1());
    XT_EXPECT_EQ(t, d.baud, div ? 1843200 / 16 / div : 9600);
    char want[16];
    snprintf(want, sizeof(want), "%u", d.baud);
    XT_EXPECT_STREQ(t, d.options, want);
    iounmap((void *)d.port.membase);

    // The option text stops at a blank and at 16 characters, terminated.
    d = {};
    XT_EXPECT_EQ(t, early_uart_parse(&d, "io,0x2f8,9600n8rrrrrrrrrrrrrrrrrr rest"), 0);
    XT_EXPECT_EQ(t, strlen(d.options), 16u);
    XT_EXPECT_STREQ(t, d.options, "9600n8rrrrrrrrrr");

    static const char *const bad[] = { "io,0x3f8,0", "pci,0x100", "mmio" };
    for (const char *b : bad) {
        d = {};
        if (early_uart_parse(&d, b) != -EINVAL || d.port.iobase || d.port.membase)
            xtest_fail(t, __FILE__, __LINE__, "%s accepted", b);
    }
    char other[] = "uart16550,io,0x3f8";
    XT_EXPECT_EQ(t, early_uart_setup(other), 0);
}

// The early console on ttyS1's UART hands its command-line entry over to
// line 1 with its options. Registered this late it is refused as a boot
// console, but the device stays set up for the hand-over.
static void early_console_hand_over(xtest *t) {
    int slot = 0;
    while (slot < MAX_CMDLINECONSOLES && console_cmdline[slot].name[0])
        slot++;
    XT_ASSERT(t, slot < MAX_CMDLINECONSOLES);
    int selected = console_selected_slot;
    XT_EXPECT_EQ(t, u8250_find_earlycon_line(), -ENODEV);
    char opt[] = "uart8250,mmio,0xfe0004600,115200n8";
    XT_EXPECT_EQ(t, early_uart_setup(opt), 0);
    XT_EXPECT(t, log_contains("Early serial console at MMIO 0xfe0004600 (options '115200n8')\n"));
    XT_EXPECT(t, log_contains("Too late to register bootconsole uart-1\n"));
    XT_EXPECT_EQ(t, u8250_find_earlycon_line(), -1);
    XT_ASSERT(t, console_cmdline_add("uart", 8250, nullptr) == 0);
    XT_EXPECT_EQ(t, u8250_find_earlycon_line(), slot);
    XT_EXPECT_STREQ(t, console_cmdline[slot].name, "ttyS");
    XT_EXPECT_EQ(t, console_cmdline[slot].index, 1);
    XT_EXPECT_STREQ(t, console_cmdline[slot].options, "115200n8");
    console_cmdline[slot] = {};
    console_selected_slot = selected;
}

// Two 16550s of one test line, as register models: each says whether its
// transmit-ready interrupt shows; the first one's shows only for the first
// enable after start (so start-up gives it the backup timer).
struct model_uart {
    u8 ier, lcr, mcr;
    int thri_enables;
    bool loses_thri;
};
static model_uart models[2];
static u8250_port model_ports[2];

static unsigned int model_in(uart_port *p, int offset) {
    model_uart *m = &models[p->private_data];
    switch (offset) {
    case UART_IIR:
        return (m->ier & UART_IER_THRI) && !(m->loses_thri && m->thri_enables > 1) ? 0x02 : 0x01;
    case UART_LSR:
        return UART_LSR_THRE | UART_LSR_TEMT;
    case UART_IER:
        return m->ier;
    case UART_LCR:
        return m->lcr;
    case UART_MCR:
        return m->mcr;
    default:
        return 0;
    }
}

static void model_out(uart_port *p, int offset, int value) {
    model_uart *m = &models[p->private_data];
    switch (offset) {
    case UART_IER:
        if ((value & UART_IER_THRI) && !(m->ier & UART_IER_THRI))
            m->thri_enables++;
        m->ier = (u8)value;
        break;
    case UART_LCR:
        m->lcr = (u8)value;
        break;
    case UART_MCR:
        m->mcr = (u8)value;
        break;
    }
}

static void model_port_init(int i, bool loses_thri) {
    models[i] = {};
    models[i].loses_thri = loses_thri;
    u8250_port *up = &model_ports[i];
    memset(up, 0, sizeof(*up));
    uart_port *p = &up->port;
    __raw_spin_lock_init(&p->lock, "&(&up->port.lock)->rlock", nullptr);
    setup_timer(&up->timer, u8250_poll_timer, (unsigned long)up);
    up->mcr_mask = 0xff;
    p->ops = &u8250_pops;
    p->serial_in = model_in;
    p->serial_out = model_out;
    p->iotype = UPIO_MEM;
    up->cur_iotype = UPIO_MEM;
    p->type = PORT_16550A;
    p->uartclk = 1843200;
    p->fifosize = 16;
    p->irq = TEST_IRQ_A;
    p->irqflags = IRQ_TYPE_LEVEL_HIGH; // the request sets the trigger mode: it can fail
    p->flags = UPF_NO_TXEN_TEST;
    p->private_data = (unsigned long)i;
}

// The line's bus lock runs at each request: at the first, the second port
// starts while the first one's request is under way, and that request
// then fails; the next request succeeds.
static int bus_locks = -1; // -1: not counting
static volatile int second_done;
static int second_result;
static int start_second(void *) {
    second_result = u8250_startup(&model_ports[1].port);
    second_done = 1;
    return 0;
}
static void chain_bus_lock(unsigned int irq) {
    if (bus_locks < 0)
        return;
    if (bus_locks++) {
        tc_log.trigger_result = 0;
        return;
    }
    tc_log.trigger_result = -EIO;
    task_struct *k = kthread_create(start_second, nullptr, "u8250-second");
    if (IS_ERR(k))
        return;
    wake_up_process(k);
    for (int i = 0; i < 50 && !second_done; i++)
        msleep(1);
}

// A start-up whose interrupt request fails leaves no backup timer armed
// and no chain, and a port of the same line starting meanwhile gets a
// chain of its own with the line requested for it.
static void u8250_startup_request_fails(xtest *t) {
    static irq_chip chip;
    chip = *test_chip_full();
    chip.slow_bus_lock = chain_bus_lock;
    test_line_setup(TEST_IRQ_A, &chip, handle_eoi_flow_irq);
    model_port_init(0, true);
    model_port_init(1, false);
    second_done = 0;
    second_result = 1;
    bus_locks = 0;
    u8250_port *first = &model_ports[0], *second = &model_ports[1];

    XT_EXPECT_EQ(t, u8250_startup(&first->port), -EIO);
    XT_EXPECT(t, first->bugs & UART_BUG_THRE);
    XT_EXPECT(t, !timer_pending(&first->timer));
    for (int i = 0; i < 1000 && !second_done; i++)
        msleep(1);
    XT_ASSERT(t, second_done);
    XT_EXPECT_EQ(t, second_result, 0);
    irq_action *a = irq_to_desc(TEST_IRQ_A)->action;
    XT_EXPECT(t, a && a->cookie && ((u8250_irq_chain *)a->cookie)->head == &second->list);
    XT_EXPECT(t, list_empty(&second->list));
    XT_EXPECT(t, !timer_pending(&second->timer));
    if (a && a->cookie && ((u8250_irq_chain *)a->cookie)->head == &second->list)
        u8250_shutdown(&second->port);
    XT_EXPECT(t, irq_to_desc(TEST_IRQ_A)->action == nullptr);
    bus_locks = -1;
    del_timer_sync(&first->timer);
    del_timer_sync(&second->timer);
}
XTEST_IN_THREAD(u8250_startup_request_fails)

XTEST_SUITE(u8250, XTEST_CASE(u8250_found_ports), XTEST_CASE(u8250_line_settings),
            XTEST_CASE(u8250_loopback_thread), XTEST_CASE(u8250_board_modem_lines),
            XTEST_CASE(u8250_settings_check), XTEST_CASE(u8250_startup_request_fails_thread),
            XTEST_CASE(u8250_report), XTEST_CASE(early_console_options),
            XTEST_CASE(early_console_hand_over));
