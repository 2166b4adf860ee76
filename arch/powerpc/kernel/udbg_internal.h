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
