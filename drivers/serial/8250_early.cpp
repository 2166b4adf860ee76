// The early serial console: "earlycon=uart8250,mmio,<address>[,<options>]"
// (or "io,<port>") brings up a 16550 that writes by busy-waiting before the
// 8250 driver starts; when the driver's console registers, it takes over
// the same UART with the same options.
#include <asm/io.h>
#include <asm/pgtable.h>
#include <xumel/cmdline.h>
#include <xumel/console.h>
#include <xumel/errno.h>
#include <xumel/init.h>
#include <xumel/kernel.h>
#include <xumel/printk.h>
#include <xumel/string.h>

#include "8250_internal.h"

// Polls one 16550 for console output before interrupts and the real driver are available.
// early_uart_setup parses the option text into the single static early_uart, programs the chip and
// registers the console, whose write path then reads the same record. A membase or iobase that is
// not zero marks the record as filled, and both the setup and the hand-over test for it. The
// hand-over can run only after a successful setup, since it passes on the options text stored
// there.
#define EARLY_UART_CLOCK 1843200
#define EARLY_UART_MAP 64

static early_uart_device early_uart;

// No register shift; memory or port I/O by the I/O type.
static unsigned int early_uart_in(uart_port *port, int offset) {
    if (port->iotype == UPIO_MEM)
        return in_8(port->membase + offset);
    return inb(port->iobase + offset);
}

static void early_uart_out(uart_port *port, int offset, int value) {
    if (port->iotype == UPIO_MEM)
        out_8(port->membase + offset, value);
    else
        outb(value, port->iobase + offset);
}

static void early_uart_wait_empty(uart_port *port) {
    // THRE says the holding register is free, TEMT that the shift register has drained too.
    // Waiting for both means the last bit has left the chip, at the cost of never overlapping two
    // characters.
    while ((early_uart_in(port, UART_LSR) & (UART_LSR_THRE | UART_LSR_TEMT)) !=
           (UART_LSR_THRE | UART_LSR_TEMT))
        ;
}

static void early_uart_putc(uart_port *port, int c) {
    early_uart_wait_empty(port);
    early_uart_out(port, UART_TX, c);
}

static void early_uart_write(console *co, const char *s, unsigned int count) {
    uart_port *port = &early_uart.port;
    unsigned int ier = early_uart_in(port, UART_IER);
    // Interrupts stay off while polling, so that a transmit-ready condition raised by these bytes
    // reaches no handler. The old mask comes back only after the last character has left.
    early_uart_out(port, UART_IER, 0);
    uart_console_write(port, s, count, early_uart_putc);
    early_uart_wait_empty(port);
    early_uart_out(port, UART_IER, ier);
}

static console early_uart_console = {
    .name = "uart",
    .write = early_uart_write,
    .flags = CONSOLE_REPLAY | CONSOLE_BOOT,
    .index = -1,
};

// The rate the UART's divisor gives; 9600 for a UART left without one.
static unsigned int early_uart_probe_baud(uart_port *port) {
    unsigned int lcr = early_uart_in(port, UART_LCR);
    // DLAB turns register offsets 0 and 1 into the divisor latches. Until LCR is restored, a read
    // there returns divisor bytes, not received data or IER.
    early_uart_out(port, UART_LCR, lcr | UART_LCR_DLAB);
    unsigned int dll = early_uart_in(port, UART_DLL);
    unsigned int dlm = early_uart_in(port, UART_DLM);
    early_uart_out(port, UART_LCR, lcr);
    unsigned int quot = dlm << 8 | dll;
    // With the 1843200 Hz clock, latches of 12 and 0 give 115200 / 12 = 9600. A divisor of 0 would
    // divide by zero, hence the fallback.
    return quot ? port->uartclk / 16 / quot : 9600;
}

static void early_uart_program(early_uart_device *dev) {
    uart_port *port = &dev->port;
    // 8 data bits, no parity, one stop bit, whatever the option text says after the rate.
    early_uart_out(port, UART_LCR, UART_LCR_WLEN8);
    early_uart_out(port, UART_IER, 0);
    early_uart_out(port, UART_FCR, 0);
    early_uart_out(port, UART_MCR, UART_MCR_DTR | UART_MCR_RTS);
    // A rate beyond the clock's reach gets the fastest divisor.
    unsigned int quot = port->uartclk / (16 * dev->baud);
    // At 9600 the division gives 1843200 / 153600 = 12. At 230400 it gives 0, so 1 is used and the
    // line runs at 115200.
    if (!quot)
        quot = 1;
    unsigned int lcr = early_uart_in(port, UART_LCR);
    early_uart_out(port, UART_LCR, lcr | UART_LCR_DLAB);
    early_uart_out(port, UART_DLL, quot & 0xff);
    early_uart_out(port, UART_DLM, quot >> 8 & 0xff);
    early_uart_out(port, UART_LCR, lcr & ~UART_LCR_DLAB);
}

extern "C" int early_uart_parse(early_uart_device *dev, const char *options) {
    // Parsing fills a local copy that reaches *dev only at the end, so an error return leaves the
    // caller's record as it was.
    early_uart_device d = {};
    uart_port *port = &d.port;
    port->uartclk = EARLY_UART_CLOCK;
    char *end;
    if (!strncmp(options, "mmio,", 5)) {
        port->iotype = UPIO_MEM;
        port->mapbase = simple_strtoull(options + 5, &end, 0);
    } else if (!strncmp(options, "io,", 3)) {
        port->iotype = UPIO_PORT;
        port->iobase = simple_strtoul(options + 3, &end, 0);
    } else {
        return -EINVAL;
    }

    // The search starts where the number ended, so the comma after "mmio" or "io" is not taken for
    // the one before the rate.
    const char *rate = strchr(end, ',');
    if (rate) {
        rate++;
        d.baud = simple_strtoul(rate, nullptr, 10);
        // A rate of 0 has no divisor.
        if (!d.baud)
            return -EINVAL;
        // Copying stops at a space, where the next command-line word would begin, and at 16
        // characters, which leaves room for the terminator.
        size_t len = min(strcspn(rate, " "), sizeof(d.options) - 1);
        memcpy(d.options, rate, len);
        d.options[len] = '\0';
    }

    if (port->iotype == UPIO_MEM) {
        // The mapping must exist before the probe below, which reads the divisor through membase.
        port->membase = (volatile u8 *)ioremap(port->mapbase, EARLY_UART_MAP);
        if (!port->membase) {
            printk(KERN_ERR "%s: Couldn't ioremap 0x%llx\n", "parse_options",
                   (unsigned long long)port->mapbase);
            return -ENOMEM;
        }
    }
    // With no rate given, the chip keeps the speed it already runs at, and that speed is written
    // out as text so that the hand-over has options to pass on.
    if (!rate) {
        d.baud = early_uart_probe_baud(port);
        snprintf(d.options, sizeof(d.options), "%u", d.baud);
    }
    *dev = d;
    return 0;
}

extern "C" int early_uart_setup(char *cmdline) {
    if (!cmdline || (!strstr(cmdline, "uart8250,") && !strstr(cmdline, "uart,")))
        return 0;
    early_uart_device *dev = &early_uart;
    // A second call finds the addresses set and skips parsing and programming. The strchr below
    // cannot return null, because the test above found a comma.
    if (!dev->port.membase && !dev->port.iobase) {
        int err = early_uart_parse(dev, strchr(cmdline, ',') + 1);
        if (err < 0)
            return err;
        uart_port *port = &dev->port;
        if (port->iotype == UPIO_MEM)
            printk(KERN_INFO "Early serial console at %s 0x%llx (options '%s')\n", "MMIO",
                   (unsigned long long)port->mapbase, dev->options);
        else
            printk(KERN_INFO "Early serial console at %s 0x%llx (options '%s')\n", "I/O port",
                   (unsigned long long)port->iobase, dev->options);
        early_uart_program(dev);
    }
    register_console(&early_uart_console);
    return 0;
}
early_param("earlycon", early_uart_setup);

// The 8250 line that drives the early console's UART takes over its
// command-line entry, with the same options.
extern "C" int u8250_find_earlycon_line(void) {
    early_uart_device *dev = &early_uart;
    if (!dev->port.membase && !dev->port.iobase)
        return -ENODEV;
    int line = serial8250_find_port(&dev->port);
    if (line < 0)
        return -ENODEV;
    // The entry may be recorded as "uart" with number 8250 or with number 0; the second is tried
    // only if the first is not found.
    int slot = console_cmdline_replace("uart", 8250, "ttyS", line, dev->options);
    if (slot < 0)
        slot = console_cmdline_replace("uart", 0, "ttyS", line, dev->options);
    return slot;
}

extern "C" void u8250_console_early_setup(console *co) { u8250_find_earlycon_line(); }
