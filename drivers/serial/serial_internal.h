// What the serial core's files share.
#pragma once

#include <xumel/serial_core.h>

struct file_operations;

extern "C" {
extern const tty_driver_ops uart_tty_ops;
// The driver's report in /proc/tty/driver.
extern const file_operations uart_serinfo_fops;
// A polled console's line until its port is attached to the driver's line.
extern uart_line_state polled_console_state;
}

// Copies as much of buf as the ring has room for, in pieces up to the
// wrap point; the bytes taken.
int uart_ring_copy(uart_xmit_ring *ring, const char *buf, int count);
// Hands the power state to the hardware when it changes.
void uart_set_power_state(uart_line_state *state, int pm);
// The terminal's flow-control and carrier settings into the terminal-port
// flags, then the settings to the hardware.
void uart_apply_line_settings(uart_line_state *state, ktermios *old);
// Starts the hardware of a line (with hw_init also its settings and
// modem lines); 0 for the administrator whatever happened.
int uart_line_startup(uart_line_state *state, bool hw_init);
void uart_line_shutdown(uart_line_state *state);
void uart_tty_discard_output(tty *t);

// Calls this directory's files make of each other, beside those of <xumel/serial_core.h>.
extern "C" {
uart_port *uart_console_choose_port(uart_port *ports, int nr, console *co);
int polled_console_setup(console *co, char *options);
void polled_console_write(console *co, const char *s, unsigned int count);
}
