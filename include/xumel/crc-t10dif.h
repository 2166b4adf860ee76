// CRC-16 of the T10 data-integrity field (lib/crc-t10dif.cpp).
#pragma once

#include <xumel/types.h>

extern "C" {
// Polynomial 0x8bb7, initial 0, not reflected, no final inversion.
u16 crc_t10dif(const unsigned char *buffer, size_t len);
}
