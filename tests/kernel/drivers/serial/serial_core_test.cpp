// The serial core's helpers (rates, divisors, timeouts, console options,
// port matching, the transmit ring) and the polled layer on a fake UART:
// the console write with its carriage returns, waits and drops, and the
// direct users' exclusion with the terminal.
#include <drivers/serial/serial_internal.h>

#include <xumel/errno.h>
#include <xumel/string.h>
#include <tests/kernel/framework/xtest.h>

static void serial_rate_choice(xtest *t) {
    static const struct {
        u32 flags;      // speed-substitution field of the port
        u32 code, old;  // rate codes of the new and old settings (old 0xff: none)
        unsigned int max;
        unsigned int rate;
        u32 code_after; // the new settings' rate code afterwards
    } cases[] = {
        { UPF_SPD_WARP, B38400, 0xff, 1000000, 460800, B38400 },
        { UPF_SPD_VHI, B38400, 0xff, 1000000, 115200, B38400 },
        { 0, B38400, 0xff, 1000000, 38400, B38400 },
        // A hang-up counts as 9600 and leaves the settings alone.
        { 0, B0, 0xff, 1000000, 9600, B0 },
        // Beyond the port: the old rate, written into the new settings.
        { 0, B115200, B9600, 57600, 9600, B9600 },
        { 0, B115200, 0xff, 57600, 9600, B9600 },
        // Nothing fits: still a rate a divisor can be computed from.
        { 0, B115200, B57600, 4800, 9600, B9600 },
    };
    for (auto &c : cases) {
        uart_port port = {};
        port.flags = c.flags;
        ktermios n = {}, o = {};
        n.c_cflag = c.code | CS8 | CREAD;
        o.c_cflag = c.old | CS8;
        unsigned int rate =
            uart_get_baud_rate(&port, &n, c.old == 0xff ? nullptr : &o, 300, c.max);
        if (rate != c.rate || (n.c_cflag & CBAUD) != c.code_after)
            xtest_fail(t, __FILE__, __LINE__, "code %u max %u: rate %u code %u, want %u %u",
                       c.code, c.max, rate, n.c_cflag & CBAUD, c.rate, c.code_after);
    }

    uart_port port = {};
    port.uartclk = 1843200;
    XT_EXPECT_EQ(t, uart_get_divisor(&port, 115200), 1u);
    XT_EXPECT_EQ(t, uart_get_divisor(&port, 9600), 12u);
    XT_EXPECT_EQ(t, uart_get_divisor(&port, 0), 12u);
    port.flags = UPF_SPD_CUST;
    port.custom_divisor = 77;
    XT_EXPECT_EQ(t, uart_get_divisor(&port, 38400), 77u);
    XT_EXPECT_EQ(t, uart_get_divisor(&port, 19200), 6u);

    // FIFO drain time plus 20 ticks: 16 characters of 10 and of 9 bits.
    port.fifosize = 16;
    uart_update_timeout(&port, CS8, 115200);
    XT_EXPECT_EQ(t, port.timeout, 21u);
    uart_update_timeout(&port, CS5 | CSTOPB | PARENB, 9600);
    XT_EXPECT_EQ(t, port.timeout, 35u);
}

static ktermios applied;
static void capture_settings(uart_port *port, ktermios *n, ktermios *old) { applied = *n; }
static const uart_hw_ops capture_ops = { .set_termios = capture_settings };

static void serial_console_options(xtest *t) {
    static const struct {
        const char *text;
        int baud, parity, bits, flow;
    } parse[] = {
        { "115200n8r", 115200, 'n', 8, 'r' },
        { "9600", 9600, 'x', 0, 'x' },
        { "38400e7", 38400, 'e', 7, 'x' },
    };
    for (auto &p : parse) {
        int baud = 0, parity = 'x', bits = 0, flow = 'x';
        uart_parse_options(p.text, &baud, &parity, &bits, &flow);
        if (baud != p.baud || parity != p.parity || bits != p.bits || flow != p.flow)
            xtest_fail(t, __FILE__, __LINE__, "%s: %d %c %d %c", p.text, baud, parity, bits, flow);
    }

    static const struct {
        int baud, parity, bits, flow;
        u32 cflag;
    } set[] = {
        { 9600, 'n', 8, 'n', B9600 | CS8 | CREAD | HUPCL | CLOCAL },
        { 300, 'n', 8, 'n', B38400 | CS8 | CREAD | HUPCL | CLOCAL },
        { 100000, 'o', 7, 'r', B57600 | CS7 | CREAD | HUPCL | CLOCAL | PARENB | PARODD | CRTSCTS },
        { 921600, 'E', 8, 'n', B921600 | CS8 | CREAD | HUPCL | CLOCAL | PARENB },
    };
    for (auto &s : set) {
        uart_port port = {};
        port.ops = &capture_ops;
        console co = {};
        XT_EXPECT_EQ(t, uart_set_options(&port, &co, s.baud, s.parity, s.bits, s.flow), 0);
        if (applied.c_cflag != s.cflag || co.cflag != s.cflag)
            xtest_fail(t, __FILE__, __LINE__, "%d: cflag %#x, console %#lx, want %#x", s.baud,
                       applied.c_cflag, co.cflag, s.cflag);
        XT_EXPECT(t, port.mctrl & TIOCM_DTR);
    }
}

static void serial_port_matching(xtest *t) {
    static const struct {
        u8 iotype_a, iotype_b;
        unsigned long io_a, io_b;
        u8 hub_a, hub_b;
        u64 map_a, map_b;
        uintptr_t mem_a, mem_b;
        int same;
    } cases[] = {
        { UPIO_PORT, UPIO_PORT, 0x3f8, 0x3f8, 0, 1, 0, 0, 0, 0, 1 },
        { UPIO_PORT, UPIO_MEM, 0x3f8, 0x3f8, 0, 0, 0, 0, 0, 0, 0 },
        { UPIO_HUB6, UPIO_HUB6, 0x300, 0x300, 1, 2, 0, 0, 0, 0, 0 },
        { UPIO_MEM, UPIO_MEM, 0, 0, 0, 0, 0xfe0004500, 0xfe0004500, 0x1000, 0x2000, 1 },
        { UPIO_MEM, UPIO_MEM, 0, 0, 0, 0, 0xfe0004500, 0, 0x1000, 0x1000, 0 },
        // Without physical bases the mapped addresses decide.
        { UPIO_MEM32, UPIO_MEM32, 0, 0, 0, 0, 0, 0, 0x1000, 0x1000, 1 },
        { UPIO_MEM32, UPIO_MEM32, 0, 0, 0, 0, 0, 0, 0x1000, 0x2000, 0 },
        { 9, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0 },
    };
    for (auto &c : cases) {
        uart_port a = {}, b = {};
        a.iotype = c.iotype_a;
        b.iotype = c.iotype_b;
        a.iobase = c.io_a;
        b.iobase = c.io_b;
        a.hub6 = c.hub_a;
        b.hub6 = c.hub_b;
        a.mapbase = c.map_a;
        b.mapbase = c.map_b;
        a.membase = (volatile u8 *)c.mem_a;
        b.membase = (volatile u8 *)c.mem_b;
        if (uart_match_port(&a, &b) != c.same)
            xtest_fail(t, __FILE__, __LINE__, "iotype %u/%u io %lx/%lx: %d", c.iotype_a,
                       c.iotype_b, c.io_a, c.io_b, !c.same);
    }
}

static char ring_area[UART_XMIT_SIZE];
static char bytes[5000];

static void serial_ring_copy(xtest *t) {
    for (int i = 0; i < (int)sizeof(bytes); i++)
        bytes[i] = (char)(i * 7);
    uart_xmit_ring ring = { ring_area, 0, 0 };
    XT_EXPECT_EQ(t, uart_ring_copy(&ring, bytes, 5000), 4095);
    XT_EXPECT_EQ(t, uart_ring_pending(&ring), 4095);
    XT_EXPECT_EQ(t, uart_ring_space(&ring), 0);
    XT_EXPECT_EQ(t, uart_ring_copy(&ring, bytes, 10), 0);

    // A copy across the wrap point keeps the order.
    ring = { ring_area, 4090, 4090 };
    XT_EXPECT_EQ(t, uart_ring_copy(&ring, bytes, 12), 12);
    XT_EXPECT_EQ(t, ring.head, 6);
    XT_EXPECT(t, !memcmp(ring_area + 4090, bytes, 6) && !memcmp(ring_area, bytes + 6, 6));
}

XTEST_SUITE(serial_core, XTEST_CASE(serial_rate_choice), XTEST_CASE(serial_console_options),
            XTEST_CASE(serial_port_matching), XTEST_CASE(serial_ring_copy));

// A UART whose transmitter takes a byte from the ring on every poll
// while it has credit; what it sent lands in wire.
struct fake_uart {
    uart_port port;
    uart_line_state state;
    int credit; // polls that still send; negative: unlimited
    int begins, ends;
    bool cts_low;
    char wire[64];
    int sent;
};
static fake_uart fake;

static fake_uart *fake_of(uart_port *p) { return container_of(p, fake_uart, port); }

static int fake_poll_begin(uart_port *p, unsigned int *saved) {
    fake_of(p)->begins++;
    *saved = 0x5;
    return 0;
}
static void fake_poll_end(uart_port *p, unsigned int saved) {
    if (saved == 0x5)
        fake_of(p)->ends++;
}
static void fake_poll(uart_port *p, unsigned int bits) {
    fake_uart *f = fake_of(p);
    uart_xmit_ring *r = &p->state->xmit;
    if (!(bits & UART_POLL_TX) || uart_ring_empty(r) || f->credit == 0)
        return;
    if (f->credit > 0)
        f->credit--;
    if (f->sent < (int)sizeof(f->wire))
        f->wire[f->sent++] = r->buf[r->tail];
    r->tail = (r->tail + 1) & (UART_XMIT_SIZE - 1);
}
static int fake_cts_blocked(uart_port *p) { return fake_of(p)->cts_low; }
static void fake_start_tx(uart_port *p) {}

static const uart_hw_ops fake_ops = {
    .start_tx = fake_start_tx,
    .poll_begin = fake_poll_begin,
    .poll_end = fake_poll_end,
    .poll = fake_poll,
    .cts_blocked = fake_cts_blocked,
};

static uart_port *fake_table[1];
static console fake_console;
static uart_port_driver fake_driver;

static void fake_reset(int credit) {
    memset(&fake, 0, sizeof(fake));
    __raw_spin_lock_init(&fake.port.lock, "fake", nullptr);
    fake.port.ops = &fake_ops;
    fake.port.membase = (volatile u8 *)ring_area; // never touched
    fake.state.xmit = { ring_area, 0, 0 };
    fake.port.state = &fake.state;
    fake.credit = credit;
    fake_table[0] = &fake.port;
    fake_driver = {};
    fake_driver.dev_name = "ttyFK";
    fake_driver.polled_count = 1;
    fake_driver.polled_ports = fake_table;
    fake_console = {};
    fake_console.data = &fake_driver;
    fake_console.index = 0;
}

static void polled_console_text(xtest *t) {
    fake_reset(-1);
    polled_console_write(&fake_console, "a\nb", 3);
    XT_EXPECT_EQ(t, fake.sent, 4);
    XT_EXPECT(t, !memcmp(fake.wire, "a\r\nb", 4));
    XT_EXPECT(t, fake.begins == 1 && fake.ends == 1);
    XT_EXPECT(t, uart_ring_empty(&fake.state.xmit));

    // Nothing to write: the port is not touched.
    polled_console_write(&fake_console, "x", 0);
    XT_EXPECT_EQ(t, fake.begins, 1);
}

static void polled_console_full_ring(xtest *t) {
    // One free byte: the line feed waits until the transmitter took one
    // more, then goes out as two.
    fake_reset(0);
    fake.state.xmit.head = UART_XMIT_SIZE - 2;
    XT_EXPECT_EQ(t, uart_ring_space(&fake.state.xmit), 1);
    fake.credit = 1;
    polled_console_write(&fake_console, "\n", 1);
    XT_EXPECT_EQ(t, fake.state.xmit.head, 0);
    XT_EXPECT_EQ(t, ring_area[UART_XMIT_SIZE - 2], '\r');
    XT_EXPECT_EQ(t, ring_area[UART_XMIT_SIZE - 1], '\n');

    // A transmitter that never takes anything: the character is dropped
    // after the wait and the write returns.
    fake_reset(0);
    fake.state.xmit.head = UART_XMIT_SIZE - 1;
    polled_console_write(&fake_console, "z", 1);
    XT_EXPECT_EQ(t, fake.state.xmit.head, UART_XMIT_SIZE - 1);
    XT_EXPECT(t, fake.ends == 1);
}

static void direct_port_exclusion(xtest *t) {
    fake_reset(-1);
    uart_register_polled(&fake_driver);
    XT_EXPECT(t, uart_get_direct_port("ttyXX", 0, 0) == nullptr);
    XT_EXPECT(t, uart_get_direct_port("ttyFK", 1, 0) == nullptr);
    XT_EXPECT(t, uart_get_direct_port("ttyFK", -1, 0) == nullptr);

    // A terminal holds the line: only force takes it.
    fake.port.flags = UPF_TTY_OPEN;
    XT_EXPECT(t, uart_get_direct_port("ttyFK", 0, 0) == nullptr);
    XT_EXPECT(t, uart_get_direct_port("ttyFK", 0, 1) == &fake.port);
    XT_EXPECT(t, fake.port.flags & UPF_DIRECT);
    XT_EXPECT_EQ(t, uart_put_direct_port(&fake.port, 0), 0);
    XT_EXPECT(t, !(fake.port.flags & UPF_DIRECT));

    // Taken, busy for a second taker, released twice.
    fake.port.flags = 0;
    XT_EXPECT(t, uart_get_direct_port("ttyFK", 0, 0) == &fake.port);
    XT_EXPECT(t, uart_get_direct_port("ttyFK", 0, 0) == nullptr);
    XT_EXPECT_EQ(t, uart_put_direct_port(&fake.port, 0), 0);
    XT_EXPECT_EQ(t, uart_put_direct_port(&fake.port, 0), 0);

    // Writes go through the ring and the transmitter.
    XT_EXPECT_EQ(t, uart_direct_write(&fake.port, "hi", 2, 1), 2);
    XT_EXPECT_EQ(t, uart_ring_pending(&fake.state.xmit), 2);

    uart_port other = {};
    XT_EXPECT_EQ(t, uart_put_direct_port(&other, 0), -EINVAL);
    uart_unregister_polled(&fake_driver);
    XT_EXPECT(t, uart_get_direct_port("ttyFK", 0, 0) == nullptr);
}

XTEST_SUITE(serial_polled, XTEST_CASE(polled_console_text), XTEST_CASE(polled_console_full_ring),
            XTEST_CASE(direct_port_exclusion));
