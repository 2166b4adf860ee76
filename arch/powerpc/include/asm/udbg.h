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

}
