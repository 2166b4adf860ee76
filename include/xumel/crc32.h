// CRC-32 in both bit orders (lib/crc32.cpp). Neither form inverts the
// register before or after: seeds and final inversions are the caller's.
#pragma once

#include <xumel/types.h>

extern "C" {
// Polynomial 0x04c11db7, most significant bit first.
u32 crc32_be(u32 crc, const unsigned char *p, size_t len);
// Reflected polynomial 0xedb88320: the IEEE 802.3 and gzip bit order.
u32 crc32_le(u32 crc, const unsigned char *p, size_t len);
}
