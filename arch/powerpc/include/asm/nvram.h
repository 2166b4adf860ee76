// The non-volatile RAM entry points: thin forwarders to the board's hooks.
#pragma once

extern "C" {
unsigned char nvram_read_byte(int addr);
void nvram_write_byte(unsigned char val, int addr);
long nvram_get_size(void);
void nvram_sync(void);
}
