// The serial core (drivers/serial/serial_core.cpp): UART drivers, their
// ports and lines, the hardware operation table, the rate, divisor and
// console helpers; and the polled and direct access to ports
// (drivers/serial/serial_polled.cpp) that the product's modules use.
#pragma once

#include <xumel/console.h>
#include <xumel/list.h>
#include <xumel/softirq.h>
#include <xumel/spinlock.h>
#include <xumel/tty.h>
#include <xumel/types.h>

struct device;
struct module;
struct tty_driver;
struct uart_port;
struct uart_line_state;

// Port flags; the low ones are also the user's (the serial-settings requests).
enum : u32 {
    UPF_FOURPORT = 0x2,          // interrupt control port, OUT1 instead of OUT2
    UPF_SAK = 0x4,               // secure attention key on break
    UPF_SPD_HI = 0x10,           // 38400 means 57600
    UPF_SPD_VHI = 0x20,          // ... 115200
    UPF_SPD_CUST = 0x30,         // ... the custom divisor
    UPF_SPD_SHI = 0x1000,        // ... 230400
    UPF_SPD_WARP = 0x1010,       // ... 460800
    UPF_SPD_MASK = 0x1030,
    UPF_SKIP_TEST = 0x40,        // no loop-back existence test
    UPF_AUTO_IRQ = 0x80,         // probe the IRQ at configuration
    UPF_HARDPPS_CD = 0x800,      // modem-status events whatever the settings
    UPF_LOW_LATENCY = 0x2000,
    UPF_BUGGY_UART = 0x4000,     // skip existence and safety tests
    UPF_NO_TXEN_TEST = 0x8000,
    UPF_MAGIC_MULTIPLIER = 0x10000, // divisors 0x8001, 0x8002 for clock / 4, / 8
    UPF_USR_MASK = 0x3030,       // what an unprivileged user may change
    UPF_CHANGE_MASK = 0x17fff,   // what the set request takes
    UPF_CONS_FLOW = 0x800000,    // console output waits for CTS
    UPF_SHARE_IRQ = 0x1000000,
    UPF_TTY_OPEN = 0x2000000,    // a terminal has the line open
    UPF_DIRECT = 0x4000000,      // a direct user holds the port
    UPF_FIXED_TYPE = 0x8000000,
    UPF_BOOT_AUTOCONF = 0x10000000,
    UPF_FIXED_PORT = 0x20000000, // addresses, IRQ, type and clock stay
    UPF_DEAD = 0x40000000,       // being removed
    UPF_IOREMAP = 0x80000000,    // the driver maps the physical base itself
};

// How the registers are reached.
enum : u8 {
    UPIO_PORT = 0,   // port I/O
    UPIO_HUB6 = 1,   // port I/O behind a hub6 multiplexer
    UPIO_MEM = 2,    // memory, byte-wide
    UPIO_MEM32 = 3,  // memory, 32-bit little-endian
    UPIO_AU = 4,
    UPIO_TSI = 5,    // memory, IIR in the word at 0, IER unit-enable ignored
    UPIO_DWAPB = 6,  // memory, LCR shadowed, busy status
    UPIO_RM9000 = 7,
};

// Configuration bits of the configure operation.
enum : int {
    UART_CONFIG_TYPE = 1,
    UART_CONFIG_IRQ = 2,
};

// Bits of the poll operation.
enum : unsigned int {
    UART_POLL_RX = 1,
    UART_POLL_TX = 2,
    UART_POLL_MSR = 4,
};

// Power states handed to the hardware.
enum : int {
    UART_PM_ON = 0,
    UART_PM_OFF = 3,
};

// The transmit ring of a line.
#define UART_XMIT_SIZE 4096
struct uart_xmit_ring {
    char *buf;
    int head; // next free byte
    int tail; // next byte to send
};

static inline int uart_ring_pending(const uart_xmit_ring *r) {
    return (r->head - r->tail) & (UART_XMIT_SIZE - 1);
}
static inline int uart_ring_space(const uart_xmit_ring *r) {
    return (r->tail - r->head - 1) & (UART_XMIT_SIZE - 1);
}
static inline bool uart_ring_empty(const uart_xmit_ring *r) { return r->head == r->tail; }

// Bits of a line's ring and tasklet flags.
enum : u32 {
    UART_RING_TASKLET = 0x1, // the wake-up tasklet is initialised
    UART_RING_STATIC = 0x2,  // the buffer is not the line's: never freed
};

// Counters of a port, in the order of the user's counter record.
struct uart_port_counters {
    u32 cts, dsr, rng, dcd;
    u32 rx, tx;
    u32 frame, overrun, parity, brk, buf_overrun;
};

// What a direct user of a port receives in place of the terminal.
struct uart_direct_hooks {
    void (*unused)(uart_port *port);
    void (*break_rx)(uart_port *port);
    void (*carrier)(uart_port *port, unsigned int dcd);
    void (*cts)(uart_port *port, unsigned int cts);
    void (*rx_char)(uart_port *port, unsigned int lsr, unsigned int overrun, unsigned int ch,
                    unsigned int flag);
    void (*rx_done)(uart_port *port);
};

// The serial requests of a serial-core terminal.
enum : unsigned int {
    TIOCGSERIAL = 0x541E,
    TIOCSSERIAL = 0x541F,
    TIOCSERCONFIG = 0x5453,
    TIOCSERGWILD = 0x5454,
    TIOCSERSWILD = 0x5455,
    TIOCSERGETLSR = 0x5459, // TIOCSER_TEMT when all is sent
    TIOCMIWAIT = 0x545C,
};
#define TIOCSER_TEMT 0x01

// The user's record of the get and set serial-settings requests.
struct serial_port_info {
    s32 type;
    s32 line;
    u32 port;
    s32 irq;
    s32 flags;
    s32 xmit_fifo_size;
    s32 custom_divisor;
    s32 baud_base;
    u16 close_delay; // hundredths of a second
    u8 io_type;
    u8 reserved_char;
    s32 hub6;
    u16 closing_wait; // hundredths; 0xFFFF none
    u16 closing_wait2;
    u32 iomem_base;
    u16 iomem_reg_shift;
    u32 port_high;
    u32 iomap_base;
};
static_assert(sizeof(serial_port_info) == 60);
static_assert(offsetof(serial_port_info, iomem_base) == 44);
static_assert(offsetof(serial_port_info, port_high) == 52);

// The hardware operations of a UART family; any slot may be empty where
// the serial core allows it.
struct uart_hw_ops {
    unsigned int (*tx_empty)(uart_port *port);
    void (*set_mctrl)(uart_port *port, unsigned int mctrl);
    unsigned int (*get_mctrl)(uart_port *port);
    void (*stop_tx)(uart_port *port);
    void (*start_tx)(uart_port *port);
    void (*send_xchar)(uart_port *port, char ch);
    void (*stop_rx)(uart_port *port);
    void (*enable_ms)(uart_port *port);
    void (*break_ctl)(uart_port *port, int state);
    int (*startup)(uart_port *port);
    void (*shutdown)(uart_port *port);
    void (*flush_buffer)(uart_port *port);
    void (*set_termios)(uart_port *port, ktermios *termios, ktermios *old);
    void (*set_ldisc)(uart_port *port);
    void (*pm)(uart_port *port, unsigned int state, unsigned int old);
    int (*set_wake)(uart_port *port, unsigned int state);
    int (*poll_begin)(uart_port *port, unsigned int *saved);
    void (*poll_end)(uart_port *port, unsigned int saved);
    void (*poll)(uart_port *port, unsigned int bits);
    int (*cts_blocked)(uart_port *port);
    int (*console_defaults)(uart_port *port, int *baud, int *parity, int *bits, int *flow);
    const char *(*type)(uart_port *port);
    void (*release_port)(uart_port *port);
    int (*request_port)(uart_port *port);
    void (*config_port)(uart_port *port, int flags);
    int (*verify_port)(uart_port *port, serial_port_info *ser);
    int (*ioctl)(uart_port *port, unsigned int cmd, unsigned long arg);
};

// One physical port.
struct uart_port {
    spinlock_t lock;
    unsigned long iobase;
    volatile u8 *membase;
    unsigned int (*serial_in)(uart_port *port, int offset);
    void (*serial_out)(uart_port *port, int offset, int value);
    unsigned int irq; // 0: none, polled by timer
    unsigned long irqflags;
    unsigned int uartclk;
    unsigned int fifosize;
    u8 x_char; // pending flow-control character
    u8 regshift;
    u8 iotype;
    unsigned int read_status_mask;
    unsigned int ignore_status_mask;
    uart_line_state *state;
    uart_port_counters icount;
    console *cons;
    unsigned long sysrq; // ticks until which a character is a SysRq command
    u32 flags;
    unsigned int mctrl;
    unsigned int timeout; // ticks
    unsigned int type;
    const uart_hw_ops *ops;
    unsigned int custom_divisor;
    unsigned int line;
    u64 mapbase;
    device *dev;
    u8 hub6;
    u8 suspended;
    u8 irq_wake;
    unsigned long private_data;
};

// Bits of the terminal-port flags that the serial core uses beside the
// terminal layer's own.
enum : int {
    UART_PORTF_CHECK_CD = 25, // carrier loss hangs up
    UART_PORTF_CTS_FLOW = 26, // hardware flow control by CTS
    UART_PORTF_SUSPENDED = 30,
};

// The state of one line.
struct uart_line_state {
    tty_port port;
    int pm_state; // -1 unknown
    uart_xmit_ring xmit;
    u32 ring_flags;
    tasklet_struct tlet;
    uart_port *uart_port;
    const uart_direct_hooks *direct;
};

// A UART family.
struct uart_port_driver {
    module *owner;
    const char *driver_name;
    const char *dev_name;
    int major;
    int minor;
    int nr;
    console *cons;
    int polled_count;
    uart_port **polled_ports;
    uart_line_state *state;
    tty_driver *tty_driver;
    list_head registry;
};

extern "C" {
// Registers a UART family: its terminal driver with one line per slot.
int uart_register_driver(uart_port_driver *drv);
void uart_unregister_driver(uart_port_driver *drv);
// Attaches a port to the line its line field names; configures and
// reports it, and registers the family's console on it.
int uart_add_one_port(uart_port_driver *drv, uart_port *port);
int uart_remove_one_port(uart_port_driver *drv, uart_port *port);
int uart_suspend_port(uart_port_driver *drv, uart_port *port);
int uart_resume_port(uart_port_driver *drv, uart_port *port);

// Bits per character and the FIFO's drain time give the port's timeout.
void uart_update_timeout(uart_port *port, unsigned int cflag, unsigned int baud);
unsigned int uart_get_divisor(uart_port *port, unsigned int baud);
unsigned int uart_get_baud_rate(uart_port *port, ktermios *termios, ktermios *old,
                                unsigned int min, unsigned int max);
// Applies console options; the control flags go to the console record.
int uart_set_options(uart_port *port, console *co, int baud, int parity, int bits, int flow);
// 1 when both describe the same hardware.
int uart_match_port(uart_port *a, uart_port *b);
// Emits count characters through putchar, a carriage return before each
// line feed.
void uart_console_write(uart_port *port, const char *s, unsigned int count,
                        void (*putchar)(uart_port *, int));
void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow);
tty_driver *uart_console_tty_driver(console *co, int *index);
void uart_write_wakeup(uart_port *port);

void uart_register_polled(uart_port_driver *drv);
void uart_unregister_polled(uart_port_driver *drv);
uart_port *uart_get_direct_port(const char *name, int index, int force);
int uart_put_direct_port(uart_port *port, int force);
int uart_direct_write(uart_port *port, const char *buf, int count, int take_lock);
}

static inline bool uart_console_port(const uart_port *port, const uart_port_driver *drv) {
    return drv->cons && drv->cons->index == (int)port->line;
}
