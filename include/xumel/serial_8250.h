// The 8250/16550 UART driver (drivers/serial/8250.cpp): the ports other
// drivers and the platform hand it, and its exported calls.
#pragma once

#include <xumel/serial_core.h>

// One port of the "serial8250" platform device's table, which ends with a
// record whose flags are 0.
struct u8250_platform_port {
    unsigned long iobase;
    volatile u8 *membase;
    u64 mapbase;
    unsigned int irq;
    unsigned long irqflags;
    unsigned int uartclk;
    unsigned long private_data;
    u8 regshift;
    u8 iotype;
    u8 hub6;
    u32 flags;
    unsigned int type;
    unsigned int (*serial_in)(uart_port *port, int offset);
    void (*serial_out)(uart_port *port, int offset, int value);
};

extern "C" {
// Adds a port described by the caller; its line, or a negative error.
int serial8250_register_port(uart_port *port);
void serial8250_unregister_port(int line);
// The line whose port drives the same hardware, or -ENODEV.
int serial8250_find_port(uart_port *p);
void serial8250_suspend_port(int line);
void serial8250_resume_port(int line);
// Copies slot index's addresses and settings into *port; -ENODEV for an
// empty slot or an index outside the table.
int serial8250_get_port_def(uart_port *port, int index);
// Puts a port into slot port->line before the driver starts, for its
// console; -ENODEV for a line outside the table.
int u8250_early_setup(uart_port *port);
}
