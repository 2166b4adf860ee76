// The early console's port and the table of serial ports the device tree
// names.
#pragma once

#include <asm/udbg.h>
#include <xumel/console.h>

extern "C" {
extern volatile u8 *udbg_comport;
extern console udbg_console;

extern legacy_serial_port legacy_serial_ports[MAX_LEGACY_SERIAL_PORTS];
extern legacy_serial_info legacy_serial_infos[MAX_LEGACY_SERIAL_PORTS];
extern int legacy_serial_count;
extern int legacy_serial_console; // table index of the standard output, or -1
}

extern "C" {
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
}
