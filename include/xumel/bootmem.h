// The boot-time allocator: memory before the page allocator runs.
#pragma once

#include <xumel/types.h>

extern "C" {
// Zeroed memory at or above goal (a physical address); panics when none is left.
void *bootmem_alloc(unsigned long size, unsigned long align, unsigned long goal);
}
