// The early debug console: a polled UART used before the serial driver, and
// the serial ports the device tree names (legacy_serial.cpp).
#pragma once

#include <xumel/compiler.h>
#include <xumel/serial_core.h>
#include <xumel/types.h>

struct of_node;

#define MAX_LEGACY_SERIAL_PORTS 8

// The port as the serial driver takes it.
struct legacy_serial_port {
    unsigned long iobase; // I/O port number, for UPIO_PORT
    u64 mapbase;          // physical address, for UPIO_MEM
    u64 taddr;            // processor address after translation; 0 when none
    u8 regshift;
    u8 iotype;
    u32 flags;
    u32 uartclk;
    unsigned long irq; // 0 until mapped
};

// What the device tree said about it.
struct legacy_serial_info {
    of_node *np;
    u32 speed; // 0: leave the port's speed alone
    u32 clock;
    int irq_check_parent; // the interrupt is described on the parent node
};

extern "C" {
extern void (*udbg_putc)(char c);
extern void (*udbg_flush)(void);
extern int (*udbg_getc)(void);
extern int (*udbg_getc_poll)(void);

void udbg_puts(const char *s);
int udbg_write(const char *s, int n);
int udbg_read(char *buf, int buflen);
__printf(1, 2) void udbg_printf(const char *fmt, ...);
void udbg_progress(const char *s, unsigned short code);
void udbg_init_uart(volatile u8 *comport, unsigned int speed, unsigned int clock);
// Moves the UART's registers, when they lie in [old_base, old_base + size),
// to the same place in a mapping at new_base.
void udbg_uart_remap(unsigned long old_base, unsigned long size, unsigned long new_base);
unsigned int udbg_probe_uart_speed(volatile u8 *comport, unsigned int clock);
void udbg_console_register_early(void);

void find_legacy_serial_ports(void);
int legacy_port_add(of_node *np, int want_index, int iotype, u64 base, u64 taddr,
                    unsigned long irq, u32 flags, int irq_check_parent);
int legacy_serial_console_check(void);
int legacy_serial_devices_init(void);
}
