// legacy_serial.cpp's functions that only the rest of arch/powerpc calls.
#pragma once

#include <asm/udbg.h>

extern "C" {
void find_legacy_serial_ports(void);

int legacy_port_add(of_node *np, int want_index, int iotype, u64 base, u64 taddr,
                    unsigned long irq, u32 flags, int irq_check_parent);

int legacy_serial_console_check(void);

int legacy_serial_devices_init(void);
}
