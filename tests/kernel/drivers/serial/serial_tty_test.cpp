// ttyS1 as a terminal, through a device node and the system calls: the
// serial requests with their errors, bytes through N_TTY in the UART's
// loop-back mode (raw, and a line edited with the erase character), break,
// line status and counters, and the exclusion of direct users while the
// line is open.
#include <drivers/serial/8250_internal.h>
#include <tests/kernel/drivers/char/tty_fixture.h>
#include <tests/kernel/framework/log_text.h>
#include <tests/kernel/kernel/task_fixture.h>

#include <xumel/bitops.h>
#include <xumel/errno.h>
#include <xumel/fdtable.h>
#include <xumel/irq.h>
#include <xumel/namei.h>
#include <xumel/string.h>
#include <xumel/timer.h>
#include <tests/kernel/framework/xtest.h>

static uart_port *ttys1() { return &u8250_ports[1].port; }

static int ttys1_open(ns_scratch &s) {
    const char *path = s.at("ttyS1");
    int err = (int)sys_mknod(path, S_IFCHR | 0600, user_dev(4, 65));
    if (err && err != -EEXIST)
        return err;
    return (int)sys_open(path, O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
}

// Reads until want bytes came or a second passed.
static int read_all(int fd, char *buf, int want) {
    int got = 0;
    for (int i = 0; i < 100 && got < want; i++) {
        long n = sys_read((unsigned)fd, buf + got, (size_t)(want - got));
        if (n > 0)
            got += (int)n;
        else
            msleep(10);
    }
    return got;
}

static long set_mode(int fd, u32 speed, bool canon) {
    ktermios tio;
    long err = sys_ioctl((unsigned)fd, TCGETS, (unsigned long)&tio);
    if (err)
        return err;
    raw_mode(tio);
    if (canon)
        tio.c_lflag = ICANON;
    tio.c_cflag = (tio.c_cflag & ~CBAUD) | speed;
    return sys_ioctl((unsigned)fd, TCSETS, (unsigned long)&tio);
}

static void serial_requests(xtest *t, int fd) {
    uart_port *p = ttys1();
    serial_port_info info;
    XT_ASSERT(t, sys_ioctl((unsigned)fd, TIOCGSERIAL, (unsigned long)&info) == 0);
    XT_EXPECT(t, info.type == PORT_16550A && info.line == 1 && info.irq == (int)p->irq);
    XT_EXPECT(t, info.baud_base == (int)p->uartclk / 16 && info.xmit_fifo_size == 16);
    XT_EXPECT(t, info.close_delay == 50 && info.closing_wait == 3000);
    XT_EXPECT(t, info.io_type == UPIO_MEM && info.iomem_base == 0xe0004600u);
    XT_EXPECT_EQ(t, (u32)info.flags, p->flags);

    static const struct {
        int type, irq, baud_base, result;
    } bad[] = {
        { 19, -2, 0, -EINVAL },
        { PORT_CIRRUS, -2, 0, -EINVAL },
        { -3, NR_IRQS, 0, -EINVAL },
        { -3, -1, 0, -EINVAL },
        { -3, -2, 4800, -EINVAL },
    };
    for (auto &b : bad) {
        serial_port_info w = info;
        if (b.type != -3)
            w.type = b.type;
        if (b.irq != -2)
            w.irq = b.irq;
        if (b.baud_base)
            w.baud_base = b.baud_base;
        long got = sys_ioctl((unsigned)fd, TIOCSSERIAL, (unsigned long)&w);
        if (got != b.result)
            xtest_fail(t, __FILE__, __LINE__, "type %d irq %d base %d: %ld", w.type, w.irq,
                       w.baud_base, got);
    }
    XT_EXPECT(t, p->type == PORT_16550A && p->irq == (unsigned)info.irq);

    // 38400 stands for 115200 with the speed field; the notice says so.
    serial_port_info w = info;
    w.flags = (int)((info.flags & ~UPF_SPD_MASK) | UPF_SPD_VHI);
    XT_EXPECT_EQ(t, sys_ioctl((unsigned)fd, TIOCSSERIAL, (unsigned long)&w), 0);
    XT_EXPECT(t, log_contains("sets custom speed on ttyS1. This is deprecated.\n"));
    XT_EXPECT_EQ(t, set_mode(fd, B38400, false), 0);
    u8250_port *up = &u8250_ports[1];
    serial_out(up, UART_LCR, up->lcr | UART_LCR_DLAB);
    unsigned int div = serial_in(up, UART_DLL) | serial_in(up, UART_DLM) << 8;
    serial_out(up, UART_LCR, up->lcr);
    XT_EXPECT_EQ(t, div, (p->uartclk + 8 * 115200) / (16 * 115200));
    XT_EXPECT_EQ(t, sys_ioctl((unsigned)fd, TIOCSSERIAL, (unsigned long)&info), 0);
    XT_EXPECT_EQ(t, p->flags & UPF_SPD_MASK, 0u);
}

static void ttys1_terminal(xtest *t) {
    ns_scratch s;
    XT_ASSERT(t, s.setup() == 0);
    int fd = ttys1_open(s);
    XT_ASSERT(t, fd >= 0);
    uart_port *p = ttys1();
    XT_EXPECT(t, p->flags & UPF_TTY_OPEN);
    XT_EXPECT(t, uart_get_direct_port("ttyS", 1, 0) == nullptr);

    serial_requests(t, fd);

    unsigned int loop = TIOCM_LOOP;
    XT_ASSERT(t, sys_ioctl((unsigned)fd, TIOCMBIS, (unsigned long)&loop) == 0);
    int lines = 0;
    XT_EXPECT_EQ(t, sys_ioctl((unsigned)fd, TIOCMGET, (unsigned long)&lines), 0);
    XT_EXPECT(t, (lines & (TIOCM_LOOP | TIOCM_DTR | TIOCM_RTS)) ==
                     (TIOCM_LOOP | TIOCM_DTR | TIOCM_RTS));

    // A burst beyond the FIFO, raw, at two rates.
    static char out[300], in[300];
    for (int i = 0; i < (int)sizeof(out); i++)
        out[i] = (char)('!' + i % 90);
    static const u32 speeds[] = { B115200, B9600 };
    for (u32 sp : speeds) {
        XT_ASSERT(t, set_mode(fd, sp, false) == 0);
        int n = sp == B9600 ? 100 : 300;
        memset(in, 0, sizeof(in));
        XT_EXPECT_EQ(t, sys_write((unsigned)fd, out, (size_t)n), n);
        int got = read_all(fd, in, n);
        if (got != n || memcmp(in, out, (size_t)n))
            xtest_fail(t, __FILE__, __LINE__, "speed code %u: %d of %d bytes back", sp, got, n);
    }

    // A canonical line with the erase character in it.
    XT_ASSERT(t, set_mode(fd, B115200, true) == 0);
    XT_EXPECT_EQ(t, sys_write((unsigned)fd, "ab\x7f" "c\n", 5), 5);
    char line[16] = {};
    XT_EXPECT_EQ(t, read_all(fd, line, 3), 3);
    XT_EXPECT_STREQ(t, line, "ac\n");

    unsigned int lsr = 0;
    for (int i = 0; i < 50 && !(lsr & TIOCSER_TEMT); i++) {
        XT_EXPECT_EQ(t, sys_ioctl((unsigned)fd, TIOCSERGETLSR, (unsigned long)&lsr), 0);
        msleep(2);
    }
    XT_EXPECT_EQ(t, lsr, (unsigned)TIOCSER_TEMT);
    u32 counters[20] = {};
    XT_EXPECT_EQ(t, sys_ioctl((unsigned)fd, TIOCGICOUNT, (unsigned long)counters), 0);
    XT_EXPECT(t, counters[4] >= 405 && counters[5] >= 405); // received, transmitted

    XT_EXPECT_EQ(t, sys_ioctl((unsigned)fd, TIOCSBRK, 0), 0);
    XT_EXPECT(t, serial_in(&u8250_ports[1], UART_LCR) & UART_LCR_SBC);
    XT_EXPECT_EQ(t, sys_ioctl((unsigned)fd, TIOCCBRK, 0), 0);
    XT_EXPECT(t, !(serial_in(&u8250_ports[1], UART_LCR) & UART_LCR_SBC));

    XT_EXPECT_EQ(t, sys_ioctl((unsigned)fd, TIOCMBIC, (unsigned long)&loop), 0);
    XT_EXPECT_EQ(t, sys_close((unsigned)fd), 0);
    XT_EXPECT(t, !(p->flags & UPF_TTY_OPEN));
    XT_EXPECT_EQ(t, u8250_ports[1].ier, 0);

    // A direct user now; the terminal must wait for it.
    XT_ASSERT(t, uart_get_direct_port("ttyS", 1, 0) == p);
    XT_EXPECT_EQ(t, ttys1_open(s), -EAGAIN);
    XT_EXPECT_EQ(t, u8250_uart_driver.state[1].port.count, 0);
    XT_EXPECT_EQ(t, uart_put_direct_port(p, 0), 0);
    fd = ttys1_open(s);
    XT_EXPECT(t, fd >= 0);
    if (fd >= 0)
        sys_close((unsigned)fd);
}
XTEST_IN_THREAD(ttys1_terminal)

// The console's line as a terminal: it starts with the console's settings,
// its output shares the ring with the console's, and the console goes on
// writing after the last close shut the port down.
static void ttys0_console_terminal(xtest *t) {
    ns_scratch s;
    XT_ASSERT(t, s.setup() == 0);
    const char *path = s.at("ttyS0");
    XT_ASSERT(t, sys_mknod(path, S_IFCHR | 0600, user_dev(4, 64)) == 0);
    int fd = (int)sys_open(path, O_RDWR | O_NOCTTY, 0);
    XT_ASSERT(t, fd >= 0);
    uart_line_state *state = &u8250_uart_driver.state[0];
    XT_EXPECT(t, state->ring_flags & UART_RING_STATIC);
    ktermios tio;
    XT_ASSERT(t, sys_ioctl((unsigned)fd, TCGETS, (unsigned long)&tio) == 0);
    XT_EXPECT_EQ(t, tio.c_cflag & (CBAUD | CSIZE | CLOCAL), B115200 | CS8 | CLOCAL);
    XT_EXPECT_EQ(t, u8250_console.cflag, 0ul);
    static const char line[] = "serial tty: written on ttyS0\n";
    XT_EXPECT_EQ(t, sys_write((unsigned)fd, line, sizeof(line) - 1), (long)sizeof(line) - 1);
    printk(KERN_INFO "serial tty: console while ttyS0 is open\n");
    XT_EXPECT_EQ(t, sys_close((unsigned)fd), 0);
    // The last close shuts the port down; the test init's /dev/console may
    // still hold the line open.
    XT_EXPECT_EQ(t, test_bit(PORTF_INITIALIZED, &state->port.flags), state->port.count > 0);
    XT_EXPECT(t, state->xmit.buf != nullptr);
    printk(KERN_INFO "serial tty: console after ttyS0 closed\n");
}
XTEST_IN_THREAD(ttys0_console_terminal)

XTEST_SUITE(serial_tty, XTEST_CASE(ttys1_terminal_thread), XTEST_CASE(ttys0_console_terminal_thread));
