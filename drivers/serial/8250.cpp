// The 8250/16550 family: the two port slots, register access by I/O type
// (with the board's modem lines in place of those of one UART), detection
// of the UART type and its FIFO, the register windows, and the family's
// console and serial-core driver.
#include <asm/io.h>
#include <asm/pgtable.h>
#include <asm/qel_board.h>
#include <xumel/delay.h>
#include <xumel/errno.h>
#include <xumel/export.h>
#include <xumel/init.h>
#include <xumel/interrupt.h>
#include <xumel/ioport.h>
#include <xumel/irq.h>
#include <xumel/kernel.h>
#include <xumel/moduleparam.h>
#include <xumel/platform_device.h>
#include <xumel/printk.h>
#include <xumel/string.h>

#include "8250_internal.h"

extern "C" {
// How many entries of u8250_ports the driver walks. The table has a fixed size of U8250_NR, so
// start-up cuts a greater value down to that before it goes through the slots.
unsigned int nr_uarts = U8250_NR;
// Read when the platform driver's probe fills in each port, so a later change to the parameter
// reaches ports probed after it and leaves those already registered as they were.
bool share_irqs = true;
bool skip_txen_test;
}
// I/O base addresses, at most four, at which an RSA board may be looked for. A 16550A at an
// address not listed here is never switched to RSA mode.
static unsigned long probe_rsa[4];
static unsigned int probe_rsa_count;
module_param_prefixed("8250.", nr_uarts, nr_uarts, uint, 0644);
module_param_prefixed_bool("8250.", share_irqs, share_irqs, 0644);
module_param_prefixed_bool("8250.", skip_txen_test, skip_txen_test, 0644);
static kparam_array probe_rsa_array = {
    ARRAY_SIZE(probe_rsa), &probe_rsa_count, param_set_ulong, param_get_ulong,
    sizeof(probe_rsa[0]), probe_rsa,
};
__module_param_call("8250.", probe_rsa, param_array_set, param_array_get, &probe_rsa_array, 0,
                    0444);

// Indexed directly by port type, so a type from outside must be checked against PORT_MAX_8250
// first. After detection, the entry's FIFO size, load size and flags replace whatever the probing
// steps gathered.
extern "C" const u8250_type u8250_types[PORT_MAX_8250 + 1] = {
    [PORT_UNKNOWN] = { "unknown", 1, 1, 0x00, 0 },
    [PORT_8250] = { "8250", 1, 1, 0x00, 0 },
    [PORT_16450] = { "16450", 1, 1, 0x00, 0 },
    [PORT_16550] = { "16550", 1, 1, 0x00, 0 },
    [PORT_16550A] = { "16550A", 16, 16, 0x81, UART_CAP_FIFO },
    [PORT_CIRRUS] = { "Cirrus", 1, 1, 0x00, 0 },
    [PORT_16650] = { "ST16650", 1, 1, 0x00, UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP },
    [PORT_16650V2] = { "ST16650V2", 32, 16, 0x41,
                       UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP },
    [PORT_16750] = { "TI16750", 64, 64, 0xA1, UART_CAP_FIFO | UART_CAP_SLEEP | UART_CAP_AFE },
    [PORT_STARTECH] = { "Startech", 1, 1, 0x00, 0 },
    [PORT_16C950] = { "16C950/954", 128, 128, 0x81, UART_CAP_FIFO },
    [PORT_16654] = { "ST16654", 64, 32, 0x61, UART_CAP_FIFO | UART_CAP_EFR | UART_CAP_SLEEP },
    [PORT_16850] = { "XR16850", 128, 128, 0x81, UART_CAP_FIFO | UART_CAP_SLEEP },
    [PORT_RSA] = { "RSA", 2048, 2048, 0xC1, UART_CAP_FIFO },
    [PORT_NS16550A] = { "NS16550A", 16, 16, 0x81, UART_CAP_FIFO | UART_NATSEMI },
    [PORT_XSCALE] = { "XScale", 32, 32, 0x81, UART_CAP_FIFO | UART_CAP_UUE },
    [PORT_RM9000] = { "RM9000", 16, 16, 0x81, UART_CAP_FIFO },
    [PORT_OCTEON] = { "OCTEON", 64, 64, 0x81, UART_CAP_FIFO },
    [PORT_AR7] = { "AR7", 16, 16, 0x01, UART_CAP_FIFO | UART_CAP_AFE },
};

extern "C" {
// One slot for each line. A slot's place here is its line number, which is what
// serial8250_register_port() returns and the other calls take.
u8250_port u8250_ports[U8250_NR];
// Held while a port is registered or unregistered, so that two callers cannot pick the same free
// slot or change one slot at once.
DEFINE_MUTEX(u8250_mutex);
}
static uart_port *u8250_polled_table[U8250_NR];

// Register access.
//
// On the route processor the DSR and RI inputs and the DTR output of the
// UART at ...4600 are wired to the board logic, not to the UART.
enum : u32 {
    // Byte offsets into the board logic. brov_cpldp points to 32-bit words, so they are divided by
    // 4 before use: 0x320 becomes word 200 and 0x314 word 197.
    CPLD_UART_MODEM_IN = 0x320,
    CPLD_UART_MODEM_OUT = 0x314,
    CPLD_UART_DSR = 0x02000000,
    CPLD_UART_RI = 0x01000000,
    CPLD_UART_DTR = 0x100,
};

// Tests the physical address, so it holds for the port whatever slot it has. The pointer check
// comes last and keeps the callers from using the board logic before it is mapped.
static bool u8250_board_modem(const uart_port *p) {
    return brov_bdtype == BOARD_TYPE_RP && (p->mapbase & 0xffff) == 0x4600 && brov_cpldp;
}

// Passes every register but the modem status straight through. The board's lines are ORed into the
// value, so the carrier and CTS bits still come from the UART itself.
static unsigned int u8250_board_in(uart_port *p, int index, unsigned int value) {
    if (index != UART_MSR || !u8250_board_modem(p))
        return value;
    volatile u32 *in = &brov_cpldp[CPLD_UART_MODEM_IN / 4];
    if (in_be32(in) & CPLD_UART_DSR)
        value |= UART_MSR_DSR;
    if (in_be32(in) & CPLD_UART_RI)
        value |= UART_MSR_RI;
    return value;
}

// Runs after the UART's own MCR has been written. The board word is read, changed in the DTR bit
// alone and written back, because its other bits must keep their state.
static void u8250_board_out(uart_port *p, int index, int value) {
    if (index != UART_MCR || !u8250_board_modem(p))
        return;
    volatile u32 *out = &brov_cpldp[CPLD_UART_MODEM_OUT / 4];
    u32 w = in_be32(out);
    out_be32(out, (value & UART_MCR_DTR) ? w | CPLD_UART_DTR : w & ~CPLD_UART_DTR);
}

// The multiplication is signed because the RSA registers have negative indexes. With regshift 2,
// index 5 gives offset 20; with regshift 0, index -8 becomes a wrapped unsigned value that, added
// to the base, yields base - 8.
static inline unsigned long reg_offset(const uart_port *p, int index) {
    return (unsigned long)(long)(index * (1 << p->regshift));
}

static unsigned int u8250_io_read(uart_port *p, int index) {
    return u8250_board_in(p, index, inb(p->iobase + reg_offset(p, index)));
}

static void u8250_io_write(uart_port *p, int index, int value) {
    outb(value, p->iobase + reg_offset(p, index));
    u8250_board_out(p, index, value);
}

// Takes two steps: the register's number goes to the first port and the data is then read from the
// next one. Another access to the same card between the two would change the selected register.
static unsigned int u8250_hub6_read(uart_port *p, int index) {
    outb(p->hub6 - 1 + reg_offset(p, index), p->iobase);
    return inb(p->iobase + 1);
}

static void u8250_hub6_write(uart_port *p, int index, int value) {
    outb(p->hub6 - 1 + reg_offset(p, index), p->iobase);
    outb(value, p->iobase + 1);
}

static unsigned int u8250_mem_read(uart_port *p, int index) {
    return u8250_board_in(p, index, in_8(p->membase + reg_offset(p, index)));
}

static void u8250_mem_write(uart_port *p, int index, int value) {
    out_8(p->membase + reg_offset(p, index), value);
    u8250_board_out(p, index, value);
}

static unsigned int u8250_mem32_read(uart_port *p, int index) {
    return u8250_board_in(p, index, in_le32((volatile u32 *)(p->membase + reg_offset(p, index))));
}

static void u8250_mem32_write(uart_port *p, int index, int value) {
    out_le32((volatile u32 *)(p->membase + reg_offset(p, index)), value);
    u8250_board_out(p, index, value);
}

// The IIR is the third byte of the little-endian word at 0; the unit
// enable must not be written.
static unsigned int u8250_quirk5_read(uart_port *p, int index) {
    if (index == UART_IIR)
        return (in_le32((volatile u32 *)p->membase) >> 16) & 0xff;
    return in_8(p->membase + reg_offset(p, index));
}

// A write with the unit-enable bit is dropped whole, other bits included. The XScale test in
// detection therefore cannot set the bit on such a port and goes on to leave the type as it is.
static void u8250_quirk5_write(uart_port *p, int index, int value) {
    if (index == UART_IER && (value & UART_IER_UUE))
        return;
    out_8(p->membase + reg_offset(p, index), value);
}

// LCR is shadowed so that the busy interrupt can rewrite it.
static void u8250_busy_write(uart_port *p, int index, int value) {
    out_8(p->membase + reg_offset(p, index), value);
    if (index == UART_LCR)
        to_u8250(p)->lcr = value;
    // Index 0 is the transmit register on writes, so both a sent byte and a change of the
    // interrupt enables are followed by a read of the IER. The value read is of no use; the access
    // itself is the point.
    if (index == UART_RX || index == UART_IER)
        (void)p->serial_in(p, UART_IER);
}

// Sets both accessors from the I/O type and notes that type in cur_iotype. A caller with accessors
// of its own must install them after this call, or they are overwritten.
extern "C" void u8250_select_access(uart_port *p) {
    u8250_port *up = to_u8250(p);
    switch (p->iotype) {
    case UPIO_HUB6:
        p->serial_in = u8250_hub6_read;
        p->serial_out = u8250_hub6_write;
        break;
    case UPIO_MEM:
        p->serial_in = u8250_mem_read;
        p->serial_out = u8250_mem_write;
        break;
    case UPIO_MEM32:
    case UPIO_RM9000:
        p->serial_in = u8250_mem32_read;
        p->serial_out = u8250_mem32_write;
        break;
    case UPIO_TSI:
        p->serial_in = u8250_quirk5_read;
        p->serial_out = u8250_quirk5_write;
        break;
    case UPIO_DWAPB:
        p->serial_in = u8250_mem_read;
        p->serial_out = u8250_busy_write;
        break;
    // Any type without a case of its own falls back to port I/O through iobase.
    default:
        p->serial_in = u8250_io_read;
        p->serial_out = u8250_io_write;
        break;
    }
    up->cur_iotype = p->iotype;
}

// Picks the accessors again just when the I/O type has changed since the last choice. Accessors
// supplied by another driver thus survive as long as the type stays the same.
static void u8250_access_update(u8250_port *up) {
    if (up->cur_iotype != up->port.iotype)
        u8250_select_access(&up->port);
}

// 16C950 indexed registers.
enum : int {
    UART_ICR_ACR = 0x00,
    UART_ICR_ID1 = 0x08,
    UART_ICR_ID2 = 0x09,
    UART_ICR_ID3 = 0x0a,
    UART_ICR_REV = 0x0b,
    UART_ICR_CSR = 0x0c, // reset
};

// The scratch register selects the indexed register and UART_ICR then carries its value, so
// whatever the scratch register held is lost.
extern "C" void u8250_icr_write(u8250_port *up, int offset, int value) {
    serial_out(up, UART_SCR, offset);
    serial_out(up, UART_ICR, value);
}

// Indexed registers can be read only while the read-enable bit is set in the ACR. The ACR is
// rebuilt from the copy in up->acr, both to set the bit and to clear it again, so that copy must
// be right before the call.
extern "C" unsigned int u8250_icr_read(u8250_port *up, int offset) {
    u8250_icr_write(up, UART_ICR_ACR, up->acr | UART_ACR_ICRRD);
    serial_out(up, UART_SCR, offset);
    unsigned int value = serial_in(up, UART_ICR);
    // UART_ICR has the same index as the line status register, so read mode has to end here or
    // later status reads would return indexed data.
    u8250_icr_write(up, UART_ICR_ACR, up->acr);
    return value;
}

// Leaves the FIFOs empty and switched off; the user of the port has to enable them again. Goes by
// the capabilities, which must be set beforehand, and does nothing for a port without a FIFO.
extern "C" void u8250_clear_fifos(u8250_port *up) {
    if (!(up->capabilities & UART_CAP_FIFO))
        return;
    serial_out(up, UART_FCR, UART_FCR_ENABLE);
    serial_out(up, UART_FCR, UART_FCR_ENABLE | UART_FCR_CLEAR);
    serial_out(up, UART_FCR, 0);
}

#define RSA_CLOCK 14745600

// Returns nonzero if the board is in FIFO mode. The bit is read back after it is written, so a
// board that does not take it yields 0 and keeps its old uartclk.
extern "C" int u8250_rsa_enable(u8250_port *up) {
    unsigned int mode = serial_in(up, UART_RSA_MSR);
    if (!(mode & UART_RSA_MSR_FIFO)) {
        serial_out(up, UART_RSA_MSR, mode | UART_RSA_MSR_FIFO);
        mode = serial_in(up, UART_RSA_MSR);
    }
    // The clock is changed once the mode is confirmed, since divisors are worked out from it:
    // 14745600 / 16 gives a top rate of 921600 baud.
    if (mode & UART_RSA_MSR_FIFO)
        up->port.uartclk = RSA_CLOCK;
    return mode & UART_RSA_MSR_FIFO;
}

// The LCR must have its divisor latch bit set, or these two indexes reach the data and interrupt
// enable registers instead. Low byte 0x01 and high byte 0x02 give 0x0201.
static unsigned int u8250_divisor_read(u8250_port *up) {
    return serial_in(up, UART_DLL) | serial_in(up, UART_DLM) << 8;
}

static void u8250_divisor_write(u8250_port *up, unsigned int quot) {
    serial_out(up, UART_DLL, quot & 0xff);
    serial_out(up, UART_DLM, quot >> 8 & 0xff);
}

// Some enhanced UARTs answer a divisor of 0 with their identity and revision in the divisor
// registers. The old divisor and LCR are put back, so the call can be made in the middle of
// detection.
extern "C" unsigned int u8250_divisor_id(u8250_port *up) {
    unsigned int old_lcr = serial_in(up, UART_LCR);
    serial_out(up, UART_LCR, UART_LCR_DLAB);
    unsigned int old = u8250_divisor_read(up);
    u8250_divisor_write(up, 0);
    unsigned int id = u8250_divisor_read(up);
    u8250_divisor_write(up, old);
    serial_out(up, UART_LCR, old_lcr);
    return id;
}

// Bytes the receive FIFO holds, sent to itself in loop-back.
extern "C" unsigned int u8250_fifo_depth(u8250_port *up) {
    unsigned int old_lcr = serial_in(up, UART_LCR);
    serial_out(up, UART_LCR, 0);
    unsigned int old_fcr = serial_in(up, UART_FCR);
    unsigned int old_mcr = serial_in(up, UART_MCR);
    // The FIFO is emptied first so that stray bytes are not counted, and loop-back keeps the test
    // bytes off the line.
    serial_out(up, UART_FCR, UART_FCR_ENABLE | UART_FCR_CLEAR);
    serial_out(up, UART_MCR, UART_MCR_LOOP);
    serial_out(up, UART_LCR, UART_LCR_DLAB);
    unsigned int old_dl = u8250_divisor_read(up);
    // Divisor 1 is the fastest rate, which keeps the wait short. At 115200 baud with ten bits a
    // byte, 64 bytes take about 5.6 ms, well within the 20 ms below.
    u8250_divisor_write(up, 1);
    serial_out(up, UART_LCR, UART_LCR_WLEN8);
    for (int i = 0; i < 256; i++)
        serial_out(up, UART_TX, i);
    udelay(20000);
    unsigned int count = 0;
    // The limit of 256 ends the loop even if the data-ready bit never clears, as when the
    // registers read back as all ones.
    while ((serial_in(up, UART_LSR) & UART_LSR_DR) && count < 256) {
        (void)serial_in(up, UART_RX);
        count++;
    }
    serial_out(up, UART_FCR, old_fcr);
    serial_out(up, UART_MCR, old_mcr);
    serial_out(up, UART_LCR, UART_LCR_DLAB);
    u8250_divisor_write(up, old_dl);
    serial_out(up, UART_LCR, old_lcr);
    return count;
}

// Register windows.

static unsigned int u8250_window_size(const uart_port *p) {
    return p->iotype == UPIO_AU ? 0x100000 : 8u << p->regshift;
}

static bool iotype_is_mem(u8 iotype) { return iotype >= UPIO_MEM && iotype <= UPIO_DWAPB; }

// Claims the address range and maps it if the port asks for that. On failure nothing stays
// claimed. A memory port without a physical address, or an I/O type of neither group, has nothing
// to claim and succeeds.
static int u8250_request_std(u8250_port *up) {
    uart_port *p = &up->port;
    unsigned int size = u8250_window_size(p);
    if (iotype_is_mem(p->iotype)) {
        if (!p->mapbase)
            return 0;
        if (!request_mem_region(p->mapbase, size, "serial"))
            return -EBUSY;
        if (p->flags & UPF_IOREMAP) {
            p->membase = (volatile u8 *)ioremap(p->mapbase, size);
            if (!p->membase) {
                // The region was claimed just above; without this a failed mapping would leave the
                // addresses busy for good.
                release_mem_region(p->mapbase, size);
                return -ENOMEM;
            }
        }
    } else if (p->iotype == UPIO_PORT || p->iotype == UPIO_HUB6) {
        if (!request_region(p->iobase, size, "serial"))
            return -EBUSY;
    }
    return 0;
}

// Undoes u8250_request_std() by the same tests, in reverse order. membase is cleared when the
// driver made the mapping itself; a mapping supplied by the caller is left alone.
static void u8250_release_std(u8250_port *up) {
    uart_port *p = &up->port;
    unsigned int size = u8250_window_size(p);
    if (iotype_is_mem(p->iotype)) {
        if (!p->mapbase)
            return;
        if (p->flags & UPF_IOREMAP) {
            iounmap(p->membase);
            p->membase = nullptr;
        }
        release_mem_region(p->mapbase, size);
    } else if (p->iotype == UPIO_PORT || p->iotype == UPIO_HUB6) {
        release_region(p->iobase, size);
    }
}

// The RSA board's window lies 8 register steps below the UART.
static unsigned long u8250_rsa_start(const uart_port *p) { return p->iobase - (8u << p->regshift); }

// Fails for memory-mapped ports, which u8250_configure() takes to mean that no RSA probe is
// possible.
static int u8250_request_rsa(u8250_port *up) {
    uart_port *p = &up->port;
    if (p->iotype != UPIO_PORT && p->iotype != UPIO_HUB6)
        return -EINVAL;
    if (!request_region(u8250_rsa_start(p), 8u << p->regshift, "serial-rsa"))
        return -EBUSY;
    return 0;
}

static void u8250_release_rsa(u8250_port *up) {
    uart_port *p = &up->port;
    if (p->iotype == UPIO_PORT || p->iotype == UPIO_HUB6)
        release_region(u8250_rsa_start(p), 8u << p->regshift);
}

// An RSA port needs both windows or neither, so the standard one is given back if the second
// cannot be had.
extern "C" int u8250_request_resources(uart_port *port) {
    u8250_port *up = to_u8250(port);
    int ret = u8250_request_std(up);
    if (!ret && port->type == PORT_RSA) {
        ret = u8250_request_rsa(up);
        if (ret)
            u8250_release_std(up);
    }
    return ret;
}

extern "C" void u8250_release_resources(uart_port *port) {
    u8250_port *up = to_u8250(port);
    u8250_release_std(up);
    if (port->type == PORT_RSA)
        u8250_release_rsa(up);
}

extern "C" const char *u8250_type_name(uart_port *port) {
    unsigned int type = port->type > PORT_MAX_8250 ? PORT_UNKNOWN : port->type;
    return u8250_types[type].name;
}

// Checks settings that a user asks for, before they are applied. Cirrus and Startech have table
// entries but may not be chosen by hand.
extern "C" int u8250_verify_settings(uart_port *port, serial_port_info *ser) {
    if (ser->irq < 0 || ser->irq >= NR_IRQS || ser->baud_base < 9600 || ser->type < 0 ||
        ser->type > (int)PORT_MAX_8250 || ser->type == (int)PORT_CIRRUS ||
        ser->type == (int)PORT_STARTECH)
        return -EINVAL;
    return 0;
}

// Autoconfiguration.

static bool u8250_rsa_listed(const uart_port *p) {
    for (unsigned int i = 0; i < probe_rsa_count && i < ARRAY_SIZE(probe_rsa); i++)
        if (probe_rsa[i] == p->iobase)
            return true;
    return false;
}

// With a 16550A-class FIFO: tells the enhanced and vendor types apart.
static void u8250_detect_16550a(u8250_port *up) {
    uart_port *p = &up->port;
    p->type = PORT_16550A;
    up->capabilities |= UART_CAP_FIFO;

    // An EFR in the LCR 0x80 bank: ST16650.
    serial_out(up, UART_LCR, UART_LCR_DLAB);
    if (serial_in(up, UART_EFR) == 0) {
        // A plain zero is not proof of an EFR, so a pattern is written to see whether it sticks.
        // The type is set if it does, but either way the register is cleared and the search ends
        // here.
        serial_out(up, UART_EFR, 0xA8);
        if (serial_in(up, UART_EFR) != 0) {
            p->type = PORT_16650;
            up->capabilities |= UART_CAP_EFR | UART_CAP_SLEEP;
        }
        serial_out(up, UART_EFR, 0);
        return;
    }

    // An EFR in the 0xBF bank, unless it is a 16C950's look-alike ID.
    serial_out(up, UART_LCR, UART_LCR_EFR_BANK);
    // The FIFO test takes 20 ms, so it comes second and runs just for a part whose divisor ID is
    // 0x0201.
    if (serial_in(up, UART_EFR) == 0 &&
        !(u8250_divisor_id(up) == 0x0201 && u8250_fifo_depth(up) == 16)) {
        up->capabilities |= UART_CAP_EFR | UART_CAP_SLEEP;
        // u8250_icr_read() writes this copy to the chip, so it must be cleared before the first
        // indexed read.
        up->acr = 0;
        serial_out(up, UART_LCR, UART_LCR_EFR_BANK);
        // The enhanced-control bit opens the extra registers, which the 16C950 needs before its
        // indexed ID registers can be read.
        serial_out(up, UART_EFR, UART_EFR_ECB);
        serial_out(up, UART_LCR, 0);
        unsigned int id1 = u8250_icr_read(up, UART_ICR_ID1);
        unsigned int id2 = u8250_icr_read(up, UART_ICR_ID2);
        unsigned int id3 = u8250_icr_read(up, UART_ICR_ID3);
        unsigned int rev = u8250_icr_read(up, UART_ICR_REV);
        // The high byte names the part and the low byte is its revision: 0x1003 gives 0x10, which
        // selects the 16850.
        unsigned int id = u8250_divisor_id(up) >> 8;
        if (id1 == 0x16 && id2 == 0xC9 && (id3 == 0x50 || id3 == 0x52 || id3 == 0x54)) {
            p->type = PORT_16C950;
            if (id3 == 0x52 && rev == 0x01)
                up->bugs |= UART_BUG_QUOT;
        } else if (id == 0x10 || id == 0x12 || id == 0x14) {
            p->type = PORT_16850;
        } else {
            // With no usable ID, the measured depth decides: 64 bytes mean a 16654, any other
            // count a 16650V2.
            p->type = u8250_fifo_depth(up) == 64 ? PORT_16654 : PORT_16650V2;
        }
        return;
    }

    // The LCR 0xE0 bank of National Semiconductor parts: the MCR's loop bit
    // shows through at index 2 there.
    serial_out(up, UART_LCR, 0);
    unsigned int mcr = serial_in(up, UART_MCR);
    serial_out(up, UART_LCR, UART_LCR_E0_BANK);
    unsigned int x = serial_in(up, UART_IIR);
    if (!((x ^ mcr) & UART_MCR_LOOP)) {
        serial_out(up, UART_LCR, 0);
        // Equal bits may be chance, so the loop bit is flipped and the register read again. One
        // that follows the MCR now differs from the saved value. The MCR is put back afterwards.
        serial_out(up, UART_MCR, mcr ^ UART_MCR_LOOP);
        serial_out(up, UART_LCR, UART_LCR_E0_BANK);
        x = serial_in(up, UART_IIR);
        serial_out(up, UART_LCR, 0);
        serial_out(up, UART_MCR, mcr);
    }
    if ((x ^ mcr) & UART_MCR_LOOP) {
        serial_out(up, UART_LCR, UART_LCR_E0_BANK);
        // The divisor is multiplied by 8 to go with a clock eight times as fast, which keeps the
        // line rate: 1843200 / 16 / 12 and 14745600 / 16 / 96 are both 9600 baud. Bits above the
        // sixteenth are cut off.
        unsigned int quot = (u8250_divisor_read(up) << 3) & 0xffff;
        serial_out(up, UART_MCR, (serial_in(up, UART_MCR) & 0x4F) | 0x10);
        u8250_divisor_write(up, quot);
        serial_out(up, UART_LCR, 0);
        p->uartclk = RSA_CLOCK;
        p->type = PORT_NS16550A;
        up->capabilities |= UART_NATSEMI;
        return;
    }

    // The 64-byte FIFO of the TI16750 answers only with LCR 0x80.
    serial_out(up, UART_LCR, 0);
    serial_out(up, UART_FCR, UART_FCR_ENABLE | 0x20);
    // Keeps the top three bits of the IIR. 0xC1 gives 6, FIFO on without the 64-byte bit; 0xE1
    // gives 7, with that bit set as well.
    unsigned int i1 = serial_in(up, UART_IIR) >> 5;
    serial_out(up, UART_FCR, UART_FCR_ENABLE);
    serial_out(up, UART_LCR, UART_LCR_DLAB);
    serial_out(up, UART_FCR, UART_FCR_ENABLE | 0x20);
    unsigned int i2 = serial_in(up, UART_IIR) >> 5;
    serial_out(up, UART_FCR, UART_FCR_ENABLE);
    serial_out(up, UART_LCR, 0);
    if (i1 == 6 && i2 == 7) {
        p->type = PORT_16750;
        up->capabilities |= UART_CAP_AFE | UART_CAP_SLEEP;
        return;
    }

    // The XScale's unit-enable bit.
    unsigned int ier = serial_in(up, UART_IER);
    // The bit must go off and come on again as written. Testing one state alone would also match a
    // UART in which the bit is fixed.
    serial_out(up, UART_IER, ier & ~UART_IER_UUE);
    if (!(serial_in(up, UART_IER) & UART_IER_UUE)) {
        serial_out(up, UART_IER, ier | UART_IER_UUE);
        if (serial_in(up, UART_IER) & UART_IER_UUE) {
            p->type = PORT_XSCALE;
            up->capabilities |= UART_CAP_UUE;
            return;
        }
    }
    serial_out(up, UART_IER, ier);
}

// Must run with the port lock held, as it switches register banks and puts the UART in loop-back.
// The first two tests return early with the type unchanged, having restored the registers they
// wrote.
static void u8250_detect_type(u8250_port *up, bool rsa_probe) {
    uart_port *p = &up->port;
    up->capabilities = 0;
    up->bugs = 0;

    // The IER keeps what is written to its low four bits.
    if (!(p->flags & UPF_BUGGY_UART)) {
        unsigned int old = serial_in(up, UART_IER);
        serial_out(up, UART_IER, 0);
        // An address with no UART often reads as 0xff, which gives 0x0f here instead of 0 and
        // fails the test.
        unsigned int a = serial_in(up, UART_IER) & 0x0f;
        serial_out(up, UART_IER, 0x0f);
        unsigned int b = serial_in(up, UART_IER) & 0x0f;
        serial_out(up, UART_IER, old);
        if (a != 0 || b != 0x0f)
            return;
    }

    unsigned int save_mcr = serial_in(up, UART_MCR);
    unsigned int save_lcr = serial_in(up, UART_LCR);
    // In loop-back RTS and OUT2 come back as CTS and carrier.
    if (!(p->flags & UPF_SKIP_TEST)) {
        serial_out(up, UART_MCR, UART_MCR_LOOP | UART_MCR_OUT2 | UART_MCR_RTS);
        // The high four bits are the line states: carrier 0x80 and CTS 0x10 make the expected
        // 0x90. The low four record changes and are masked out.
        unsigned int s = serial_in(up, UART_MSR) & 0xf0;
        serial_out(up, UART_MCR, save_mcr);
        if (s != 0x90)
            return;
    }

    serial_out(up, UART_LCR, UART_LCR_EFR_BANK);
    // On a part without the EFR bank this index is the FIFO control register, so the write turns
    // the FIFOs off. Either way the test starts from a known state.
    serial_out(up, UART_EFR, 0);
    serial_out(up, UART_LCR, 0);
    serial_out(up, UART_FCR, UART_FCR_ENABLE);
    // The top two bits of the IIR tell how the UART answered the FIFO enable: 0xC1 gives 3, a
    // working FIFO, and 0x01 gives 0, none at all.
    switch (serial_in(up, UART_IIR) >> 6) {
    case 0: {
        // An 8250 has no scratch register.
        p->type = PORT_8250;
        unsigned int scratch = serial_in(up, UART_SCR);
        serial_out(up, UART_SCR, 0xa5);
        unsigned int s1 = serial_in(up, UART_SCR);
        // Two opposite patterns are tried so that a value left on the bus cannot pass for a
        // register.
        serial_out(up, UART_SCR, 0x5a);
        unsigned int s2 = serial_in(up, UART_SCR);
        serial_out(up, UART_SCR, scratch);
        if (s1 == 0xa5 && s2 == 0x5a)
            p->type = PORT_16450;
        break;
    }
    case 1:
        p->type = PORT_UNKNOWN;
        break;
    case 2:
        p->type = PORT_16550;
        break;
    case 3:
        u8250_detect_16550a(up);
        break;
    }

    // u8250_rsa_enable() comes last because it alters the board and the clock. It must not run
    // unless the window has been claimed and the address is listed.
    if (p->type == PORT_16550A && rsa_probe && u8250_rsa_listed(p) && u8250_rsa_enable(up))
        p->type = PORT_RSA;

    serial_out(up, UART_LCR, save_lcr);
    const u8250_type &t = u8250_types[p->type];
    if (up->capabilities != t.flags)
        printk(KERN_WARNING "ttyS%d: detected caps %08x should be %08x\n",
               p->line + u8250_uart_driver.minor - 64, up->capabilities, t.flags);
    p->fifosize = t.fifo_size;
    // The table wins over what was probed; a difference is logged and has no other effect.
    up->capabilities = t.flags;
    up->tx_loadsz = t.tx_loadsz;
    if (p->type == PORT_UNKNOWN)
        return;

    if (p->type == PORT_RSA)
        serial_out(up, UART_RSA_FRR, 0);
    serial_out(up, UART_MCR, save_mcr);
    u8250_clear_fifos(up);
    (void)serial_in(up, UART_RX);
    // Interrupts are left off, but a UART with a unit-enable bit keeps that bit, as clearing it
    // would switch the unit off.
    serial_out(up, UART_IER, (up->capabilities & UART_CAP_UUE) ? UART_IER_UUE : 0);
}

// The ports of a card share one control register at the end of their 32-byte block: 0x1a0 and
// 0x1a8 both lead to 0x1bf.
static unsigned long u8250_fourport_ctl(const uart_port *p) { return (p->iobase & 0xfe0) | 0x1f; }

// Makes the UART raise its interrupt; with no probe of the IRQ lines in
// this system the port is left without one.
static void u8250_probe_irq(u8250_port *up) {
    uart_port *p = &up->port;
    bool fourport = p->flags & UPF_FOURPORT;
    u8 ctl = 0;
    if (fourport) {
        ctl = inb(u8250_fourport_ctl(p));
        udelay(1);
        outb(0x80, u8250_fourport_ctl(p));
        (void)inb(u8250_fourport_ctl(p));
    }
    unsigned int save_mcr = serial_in(up, UART_MCR);
    unsigned int save_ier = serial_in(up, UART_IER);
    serial_out(up, UART_MCR, UART_MCR_OUT1 | UART_MCR_OUT2);
    serial_out(up, UART_MCR, 0);
    udelay(10);
    // OUT2 commonly gates the interrupt line on PC-style boards. A four-port card has its own
    // control register for that, so the bit is left out there.
    serial_out(up, UART_MCR, fourport ? UART_MCR_DTR | UART_MCR_RTS
                                      : UART_MCR_DTR | UART_MCR_RTS | UART_MCR_OUT2);
    serial_out(up, UART_IER, 0x0f);
    (void)serial_in(up, UART_LSR);
    (void)serial_in(up, UART_RX);
    (void)serial_in(up, UART_IIR);
    (void)serial_in(up, UART_MSR);
    // The reads before this clear conditions already pending, so that this byte starts from a
    // quiet UART.
    serial_out(up, UART_TX, 0xff);
    udelay(20);
    serial_out(up, UART_MCR, save_mcr);
    serial_out(up, UART_IER, save_ier);
    if (fourport) {
        udelay(1);
        outb(ctl, u8250_fourport_ctl(p));
    }
    p->irq = 0;
}

// Claims the windows, detects the type, then gives back what the result does not need. An RSA port
// keeps both windows, another known type the standard one, and an unknown port none.
extern "C" void u8250_configure(uart_port *port, int flags) {
    u8250_port *up = to_u8250(port);
    if (u8250_request_std(up))
        return;
    bool rsa_probe = u8250_request_rsa(up) == 0;
    // The I/O type may have been changed since the accessors were chosen, so this has to come
    // before the first register access.
    u8250_access_update(up);

    if ((flags & UART_CONFIG_TYPE) && (port->iobase || port->mapbase || port->membase)) {
        unsigned long irqflags;
        spin_lock_irqsave(&port->lock, irqflags);
        u8250_detect_type(up, rsa_probe);
        spin_unlock_irqrestore(&port->lock, irqflags);
    }
    if (port->type != PORT_UNKNOWN && (flags & UART_CONFIG_IRQ))
        u8250_probe_irq(up);

    if (port->type == PORT_RSA)
        return;
    if (rsa_probe)
        u8250_release_rsa(up);
    if (port->type == PORT_UNKNOWN)
        u8250_release_std(up);
}

// The port table.

extern "C" void u8250_init_ports(void) {
    static bool done;
    if (done)
        return;
    done = true;
    for (unsigned int i = 0; i < nr_uarts; i++) {
        u8250_port *up = &u8250_ports[i];
        up->port.line = i;
        __raw_spin_lock_init(&up->port.lock, "&(&up->port.lock)->rlock", nullptr);
        setup_timer(&up->timer, u8250_poll_timer, (unsigned long)up);
        up->mcr_mask = 0xff;
        up->mcr_force = 0;
        up->port.ops = &u8250_pops;
    }
}

// Runs as a console initcall and again from u8250_init(); the second call returns at once. It
// lists the ports for polled use before the serial core driver itself is registered.
extern "C" int u8250_console_init(void) {
    static bool done;
    if (done)
        return 0;
    done = true;
    if (nr_uarts > U8250_NR)
        nr_uarts = U8250_NR;
    u8250_init_ports();
    for (unsigned int i = 0; i < nr_uarts; i++) {
        u8250_ports[i].port.ops = &u8250_pops;
        u8250_polled_table[i] = &u8250_ports[i].port;
    }
    u8250_uart_driver.polled_ports = u8250_polled_table;
    u8250_uart_driver.polled_count = nr_uarts;
    uart_register_polled(&u8250_uart_driver);
    return 0;
}

extern "C" int u8250_early_setup(uart_port *port) {
    if (port->line > 1)
        return -ENODEV;
    u8250_init_ports();
    uart_port *p = &u8250_ports[port->line].port;
    p->iobase = port->iobase;
    p->membase = port->membase;
    p->irq = port->irq;
    p->irqflags = port->irqflags;
    p->uartclk = port->uartclk;
    p->fifosize = port->fifosize;
    p->regshift = port->regshift;
    p->iotype = port->iotype;
    p->flags = port->flags;
    p->mapbase = port->mapbase;
    p->private_data = port->private_data;
    p->type = port->type;
    p->line = port->line;
    // Must precede the two checks below, which put the caller's own accessors over the standard
    // ones.
    u8250_select_access(p);
    if (port->serial_in)
        p->serial_in = port->serial_in;
    if (port->serial_out)
        p->serial_out = port->serial_out;
    return 0;
}

// Ports from other drivers and the platform.

// The platform device of the driver's own start-up: lines without a port
// stay attached to it.
static platform_device *u8250_isa_dev;

// Prefers a slot with the same address, so that registering a port again gives it its old line.
// Next comes an unknown slot without an I/O base, then any unknown slot. With none left it returns
// null.
static u8250_port *u8250_find_slot(uart_port *port) {
    for (unsigned int i = 0; i < nr_uarts; i++)
        if (uart_match_port(&u8250_ports[i].port, port))
            return &u8250_ports[i];
    for (unsigned int i = 0; i < nr_uarts; i++)
        if (u8250_ports[i].port.type == PORT_UNKNOWN && !u8250_ports[i].port.iobase)
            return &u8250_ports[i];
    for (unsigned int i = 0; i < nr_uarts; i++)
        if (u8250_ports[i].port.type == PORT_UNKNOWN)
            return &u8250_ports[i];
    return nullptr;
}

// Returns the line number, or a negative error: -EINVAL without a clock, -ENOSPC without a slot.
// The caller's structure is copied field by field and need not outlive the call.
extern "C" int serial8250_register_port(uart_port *port) {
    if (!port->uartclk)
        return -EINVAL;
    u8250_port *up;
    int ret = -ENOSPC;
    {
        mutex_guard g(&u8250_mutex);
        up = u8250_find_slot(port);
        if (up) {
            uart_port *p = &up->port;
            // Every slot may already be attached as an empty line, so it is taken out of the
            // serial core before its fields change and added back afterwards.
            uart_remove_one_port(&u8250_uart_driver, p);
            p->iobase = port->iobase;
            p->membase = port->membase;
            p->irq = port->irq;
            p->irqflags = port->irqflags;
            p->uartclk = port->uartclk;
            p->fifosize = port->fifosize;
            p->regshift = port->regshift;
            p->iotype = port->iotype;
            // The flag asks the serial core to configure the port as it is added, which is when
            // detection runs.
            p->flags = port->flags | UPF_BOOT_AUTOCONF;
            p->mapbase = port->mapbase;
            p->private_data = port->private_data;
            if (port->dev)
                p->dev = port->dev;
            // The caller vouches for the type, so FIFO size, capabilities and load size come from
            // the table and override the FIFO size copied above.
            if (port->flags & UPF_FIXED_TYPE) {
                unsigned int type = port->type > PORT_MAX_8250 ? PORT_UNKNOWN : port->type;
                p->type = type;
                p->fifosize = u8250_types[type].fifo_size;
                up->capabilities = u8250_types[type].flags;
                up->tx_loadsz = u8250_types[type].tx_loadsz;
            }
            u8250_select_access(p);
            if (port->serial_in)
                p->serial_in = port->serial_in;
            if (port->serial_out)
                p->serial_out = port->serial_out;
            ret = uart_add_one_port(&u8250_uart_driver, p);
            if (!ret)
                ret = (int)p->line;
        }
    }
    // Line 0 also takes the log's stack dumps and oopses.
    if (up && up->port.line == 0) {
        // Neither console has a write function in its initialiser, so the dump console takes the
        // one that u8250_console holds by this time.
        u8250_dump_console.write = u8250_console.write;
        emergency_console = &u8250_dump_console;
    }
    return ret;
}
EXPORT_KSYM(serial8250_register_port);

// The line must be one that serial8250_register_port() returned, as it indexes the table directly.
extern "C" void serial8250_unregister_port(int line) {
    u8250_port *up = &u8250_ports[line];
    mutex_guard g(&u8250_mutex);
    // A console on this line is stopped before the port goes away, so that no message is written
    // to a removed port.
    if ((u8250_console.flags & CONSOLE_ENABLED) && u8250_console.index == line)
        unregister_console(&u8250_console);
    uart_remove_one_port(&u8250_uart_driver, &up->port);
    // After start-up the slot returns to the driver's own device as an empty line. The
    // autoconfiguration flag is cleared first, or adding the port would probe hardware that may be
    // gone.
    if (u8250_isa_dev) {
        up->port.flags &= ~UPF_BOOT_AUTOCONF;
        up->port.type = PORT_UNKNOWN;
        up->port.dev = &u8250_isa_dev->dev;
        uart_add_one_port(&u8250_uart_driver, &up->port);
    } else {
        up->port.dev = nullptr;
    }
}
EXPORT_KSYM(serial8250_unregister_port);

extern "C" void serial8250_suspend_port(int line) {
    uart_suspend_port(&u8250_uart_driver, &u8250_ports[line].port);
}
EXPORT_KSYM(serial8250_suspend_port);

extern "C" void serial8250_resume_port(int line) {
    u8250_port *up = &u8250_ports[line];
    // The high-speed mode of the National parts lives in the 0xE0 bank.
    if (up->capabilities & UART_NATSEMI) {
        serial_out(up, UART_LCR, UART_LCR_E0_BANK);
        serial_out(up, UART_MCR, (serial_in(up, UART_MCR) & 0x4F) | 0x10);
        serial_out(up, UART_LCR, 0);
    }
    uart_resume_port(&u8250_uart_driver, &up->port);
}
EXPORT_KSYM(serial8250_resume_port);

// The "serial8250" platform driver.

static int u8250_probe(platform_device *dev) {
    const u8250_platform_port *p = (const u8250_platform_port *)dev->dev.platform_data;
    for (int i = 0; p && p->flags; p++, i++) {
        uart_port port = {};
        port.iobase = p->iobase;
        port.membase = p->membase;
        port.irq = p->irq;
        port.irqflags = p->irqflags;
        port.uartclk = p->uartclk;
        port.regshift = p->regshift;
        port.iotype = p->iotype;
        port.flags = p->flags;
        port.mapbase = p->mapbase;
        port.hub6 = p->hub6;
        port.private_data = p->private_data;
        port.type = p->type;
        port.serial_in = p->serial_in;
        port.serial_out = p->serial_out;
        port.dev = &dev->dev;
        if (share_irqs)
            port.irqflags |= IRQF_SHARABLE;
        int ret = serial8250_register_port(&port);
        if (ret < 0)
            printk(KERN_ERR "%s %s: unable to register port at index %d (IO%lx MEM%llx IRQ%d): %d\n",
                   "serial8250", dev_name(&dev->dev), i, p->iobase,
                   (unsigned long long)p->mapbase, p->irq, ret);
    }
    return 0;
}

// Finds the ports by their device. Unregistering moves a slot to another device or none, so it no
// longer belongs to this one.
static int u8250_remove(platform_device *dev) {
    for (unsigned int i = 0; i < nr_uarts; i++)
        if (u8250_ports[i].port.dev == &dev->dev)
            serial8250_unregister_port((int)i);
    return 0;
}

// Skips slots of unknown type, which have no hardware to suspend.
static int u8250_platform_suspend(platform_device *dev, pm_message_t state) {
    for (unsigned int i = 0; i < U8250_NR; i++) {
        uart_port *p = &u8250_ports[i].port;
        if (p->type != PORT_UNKNOWN && p->dev == &dev->dev)
            uart_suspend_port(&u8250_uart_driver, p);
    }
    return 0;
}

static int u8250_platform_resume(platform_device *dev) {
    for (unsigned int i = 0; i < U8250_NR; i++) {
        uart_port *p = &u8250_ports[i].port;
        // Goes through serial8250_resume_port() and not straight to the core, so that the National
        // parts get their fast mode back first.
        if (p->type != PORT_UNKNOWN && p->dev == &dev->dev)
            serial8250_resume_port((int)i);
    }
    return 0;
}

static platform_driver u8250_platform_driver = {
    .probe = u8250_probe,
    .remove = u8250_remove,
    .suspend = u8250_platform_suspend,
    .resume = u8250_platform_resume,
    .driver = { .name = "serial8250", .owner = nullptr },
};

// Registers the serial core driver, then the driver's own device with its empty lines, and the
// platform driver last. Each failure jumps to the label that undoes the steps done so far, in
// reverse order.
static int __init u8250_init(void) {
    if (nr_uarts > U8250_NR)
        nr_uarts = U8250_NR;
    printk(KERN_INFO "Serial: 8250/16550 driver, %d ports, IRQ sharing %sabled\n", nr_uarts,
           share_irqs ? "en" : "dis");
    u8250_console_init();
    u8250_uart_driver.nr = U8250_NR;
    int ret = uart_register_driver(&u8250_uart_driver);
    if (ret)
        goto out_polled;
    u8250_isa_dev = platform_device_alloc("serial8250", -1);
    if (!u8250_isa_dev) {
        ret = -ENOMEM;
        goto out_driver;
    }
    ret = platform_device_add(u8250_isa_dev);
    if (ret)
        goto out_put;
    for (auto &up : u8250_ports)
        up.cur_iotype = 0xFF;
    u8250_init_ports();
    for (unsigned int i = 0; i < nr_uarts; i++) {
        u8250_ports[i].port.dev = &u8250_isa_dev->dev;
        uart_add_one_port(&u8250_uart_driver, &u8250_ports[i].port);
    }
    // Registered after the lines exist. The driver's own device has the same name and is offered
    // to u8250_probe() too, but it carries no platform data, so nothing is registered for it.
    ret = platform_driver_register(&u8250_platform_driver);
    if (!ret)
        return 0;
    platform_device_del(u8250_isa_dev);
out_put:
    platform_device_put(u8250_isa_dev);
    // Cleared because serial8250_unregister_port() tests this pointer to decide where a freed line
    // goes.
    u8250_isa_dev = nullptr;
out_driver:
    uart_unregister_driver(&u8250_uart_driver);
out_polled:
    uart_unregister_polled(&u8250_uart_driver);
    return ret;
}
device_initcall(u8250_init);

// Compares addresses through the serial core and returns the line, or -ENODEV if no slot matches.
extern "C" int serial8250_find_port(uart_port *p) {
    for (unsigned int line = 0; line < nr_uarts; line++)
        if (uart_match_port(p, &u8250_ports[line].port))
            return line;
    return -ENODEV;
}
EXPORT_KSYM(serial8250_find_port);

extern "C" int serial8250_get_port_def(uart_port *port, int index) {
    if (index < 0 || index >= U8250_NR)
        return -ENODEV;
    uart_port *p = &u8250_ports[index].port;
    // A slot counts as defined once it has an I/O base or a mapped address; a physical address
    // alone is not enough.
    if (!p->iobase && !p->membase)
        return -ENODEV;
    // Copies the description without the accessors, so a caller that needs to reach the registers
    // has to set those itself.
    port->iobase = p->iobase;
    port->membase = p->membase;
    port->irq = p->irq;
    port->uartclk = p->uartclk;
    port->fifosize = p->fifosize;
    port->regshift = p->regshift;
    port->iotype = p->iotype;
    port->flags = p->flags;
    port->mapbase = p->mapbase;
    port->dev = p->dev;
    return 0;
}
EXPORT_KSYM(serial8250_get_port_def);

extern "C" {
// Index -1 means that no line has been chosen yet.
console u8250_console = {
    .name = "ttyS",
    .early_setup = u8250_console_early_setup,
    .index = -1,
};

// Writes stack dumps and oopses on line 0; not on the console list.
console u8250_dump_console = {
    .name = "ttyS",
    .device = uart_console_tty_driver,
    .flags = CONSOLE_REPLAY,
    .index = 0,
    .data = &u8250_uart_driver,
};

// Line n has minor number 64 + n, so ttyS1 is device 4:65.
uart_port_driver u8250_uart_driver = {
    .driver_name = "serial",
    .dev_name = "ttyS",
    .major = 4,
    .minor = 64,
    .nr = U8250_NR,
    .cons = &u8250_console,
};

// The serial core reaches the UART through this table. The port set-up entries are defined above;
// u8250_init_ports() puts the table in each slot.
const uart_hw_ops u8250_pops = {
    .tx_empty = u8250_tx_empty,
    .set_mctrl = u8250_set_mctrl,
    .get_mctrl = u8250_get_mctrl,
    .stop_tx = u8250_stop_tx,
    .start_tx = u8250_start_tx,
    .stop_rx = u8250_stop_rx,
    .enable_ms = u8250_enable_ms,
    .break_ctl = u8250_set_break,
    .startup = u8250_startup,
    .shutdown = u8250_shutdown,
    .set_termios = u8250_apply_termios,
    .pm = u8250_power,
    .poll_begin = u8250_poll_begin,
    .poll_end = u8250_poll_end,
    .poll = u8250_poll,
    .cts_blocked = u8250_cts_blocked,
    .type = u8250_type_name,
    .release_port = u8250_release_resources,
    .request_port = u8250_request_resources,
    .config_port = u8250_configure,
    .verify_port = u8250_verify_settings,
};
}

console_initcall(u8250_console_init);
