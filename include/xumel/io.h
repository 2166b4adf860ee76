// I/O memory copies (lib/iomap_copy.cpp); the register accessors are in asm/io.h.
#pragma once

#include <asm/io.h>
#include <xumel/types.h>

extern "C" {
// count 32-bit words, each a single 32-bit write, in ascending address order.
void __iowrite32_copy(volatile void *to, const void *from, size_t count);
// count 64-bit words, as 2 * count 32-bit writes.
void __iowrite64_copy(volatile void *to, const void *from, size_t count);
}
