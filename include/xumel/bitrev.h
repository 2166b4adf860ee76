// Bit-order reversal by table (lib/bitrev.cpp).
#pragma once

#include <xumel/types.h>

extern "C" {
extern const u8 byte_rev_table[256];
u16 bitrev16(u16 x);
u32 bitrev32(u32 x);
}

static inline u8 bitrev8(u8 byte) { return byte_rev_table[byte]; }
