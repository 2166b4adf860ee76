// misc.cpp's functions that only the rest of arch/powerpc calls.
#pragma once

#include <asm/misc.h>

extern "C" {
// The high 64 bits of the 128-bit product a * b.
u64 mul_high64(u64 a, u64 b);

// A run-time address of the image turned into its link-time address.
unsigned long image_unrelocate_address(unsigned long addr);
}
