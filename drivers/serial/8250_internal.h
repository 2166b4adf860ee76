// What the 8250 driver's files share: the port record, the type table, the
// port slots and the register routines.
#pragma once

#include <xumel/mutex.h>
#include <xumel/serial_8250.h>
#include <xumel/serial_reg.h>
#include <xumel/timer.h>

// Port types: indices of the type table.
enum : unsigned int {
    PORT_UNKNOWN = 0,
    PORT_8250 = 1,
    PORT_16450 = 2,
    PORT_16550 = 3,
    PORT_16550A = 4,
    PORT_CIRRUS = 5,
    PORT_16650 = 6,
    PORT_16650V2 = 7,
    PORT_16750 = 8,
    PORT_STARTECH = 9,
    PORT_16C950 = 10,
    PORT_16654 = 11,
    PORT_16850 = 12,
    PORT_RSA = 13,
    PORT_NS16550A = 14,
    PORT_XSCALE = 15,
    PORT_RM9000 = 16,
    PORT_OCTEON = 17,
    PORT_AR7 = 18,
    PORT_MAX_8250 = 18,
};

// Capabilities.
enum : u16 {
    UART_NATSEMI = 0x08,   // divisor and mode registers in the LCR 0xE0 bank
    UART_CAP_FIFO = 0x100,
    UART_CAP_EFR = 0x200,
    UART_CAP_SLEEP = 0x400,
    UART_CAP_AFE = 0x800,  // automatic flow control through MCR
    UART_CAP_UUE = 0x1000, // IER unit-enable bit
};

// Quirks.
enum : u16 {
    UART_BUG_QUOT = 0x1,   // divisor low byte must not be 0
    UART_BUG_TXEN = 0x2,   // transmit-ready status unreliable: start sends itself
    UART_BUG_NOMSR = 0x4,  // no modem-status interrupts
    UART_BUG_THRE = 0x8,   // transmit-ready interrupt not re-asserted
};

struct u8250_port {
    uart_port port; // first: the serial core's ports are these
    timer_list timer;
    list_head list; // in the IRQ chain
    u16 capabilities;
    u16 bugs;
    u32 tx_loadsz;
    u8 acr;
    u8 ier;
    u8 lcr;
    u8 mcr;
    u8 mcr_mask;
    u8 mcr_force;
    u8 cur_iotype; // 0xFF: the access routines must be chosen again
    u8 lsr_saved_flags;
    u8 msr_saved_flags;
    void (*pm)(uart_port *port, unsigned int state, unsigned int old);
};

static inline u8250_port *to_u8250(uart_port *port) {
    return container_of(port, u8250_port, port);
}

// The early console's UART: only the addresses, I/O type and clock of the
// port are used.
struct early_uart_device {
    uart_port port;
    char options[16 + 1]; // terminated even when all 16 are taken
    unsigned int baud;
};

struct u8250_type {
    const char *name;
    u16 fifo_size;
    u16 tx_loadsz;
    u8 fcr;
    u16 flags;
};

#define U8250_NR 2

// The ports of all IRQs in use, in chains by IRQ.
struct u8250_irq_chain {
    list_head node; // hash link
    spinlock_t lock;
    list_head *head; // the chain link of the first port
    unsigned int irq;
};

extern "C" {
extern const u8250_type u8250_types[PORT_MAX_8250 + 1];
extern u8250_port u8250_ports[U8250_NR];
extern unsigned int nr_uarts;
extern bool share_irqs;
extern bool skip_txen_test;
extern uart_port_driver u8250_uart_driver;
extern console u8250_console;
extern console u8250_dump_console;
extern const uart_hw_ops u8250_pops;
extern mutex u8250_mutex;
}

static inline unsigned int serial_in(u8250_port *up, int offset) {
    return up->port.serial_in(&up->port, offset);
}
static inline void serial_out(u8250_port *up, int offset, int value) {
    up->port.serial_out(&up->port, offset, value);
}

extern "C" {
// Port table and registers (8250.cpp).
void u8250_select_access(uart_port *p);
void u8250_init_ports(void);
int u8250_console_init(void);
void u8250_clear_fifos(u8250_port *up);
int u8250_rsa_enable(u8250_port *up);
void u8250_icr_write(u8250_port *up, int offset, int value);
unsigned int u8250_icr_read(u8250_port *up, int offset);
unsigned int u8250_divisor_id(u8250_port *up);
unsigned int u8250_fifo_depth(u8250_port *up);
const char *u8250_type_name(uart_port *port);
int u8250_verify_settings(uart_port *port, serial_port_info *ser);
int u8250_request_resources(uart_port *port);
void u8250_release_resources(uart_port *port);
void u8250_configure(uart_port *port, int flags);

// The early console and its hand-over (8250_early.cpp).
int early_uart_setup(char *cmdline);
// "mmio,<address>" or "io,<port>", then optionally ",<rate...>" into dev
// (the mmio registers mapped); nothing changes unless the whole text is
// sound.
int early_uart_parse(early_uart_device *dev, const char *options);
int u8250_find_earlycon_line(void);
void u8250_console_early_setup(console *co);

// Data path, settings and polled operations (8250_port.cpp).
unsigned int u8250_tx_empty(uart_port *port);
void u8250_set_mctrl(uart_port *port, unsigned int mctrl);
unsigned int u8250_get_mctrl(uart_port *port);
void u8250_stop_tx(uart_port *port);
void u8250_start_tx(uart_port *port);
void u8250_stop_rx(uart_port *port);
void u8250_enable_ms(uart_port *port);
void u8250_set_break(uart_port *port, int state);
int u8250_startup(uart_port *port);
void u8250_shutdown(uart_port *port);
void u8250_apply_termios(uart_port *port, ktermios *termios, ktermios *old);
void u8250_power(uart_port *port, unsigned int state, unsigned int old);
int u8250_poll_begin(uart_port *port, unsigned int *saved);
void u8250_poll_end(uart_port *port, unsigned int saved);
void u8250_poll(uart_port *port, unsigned int bits);
int u8250_cts_blocked(uart_port *port);
unsigned int u8250_poll_period(uart_port *port);
void u8250_poll_timer(unsigned long data);
void u8250_backup_timer(unsigned long data);
unsigned int u8250_modem_status(u8250_port *up);
unsigned int u8250_rx_chars(u8250_port *up, unsigned int lsr);
void u8250_tx_chars(u8250_port *up);
void u8250_service_port(u8250_port *up);
}
