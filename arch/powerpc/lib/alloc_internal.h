// alloc.cpp's functions that only the rest of arch/powerpc calls.
#pragma once

#include <asm/setup.h>

extern "C" {
// Boot memory before the slab allocator serves requests, slab memory after.
void *alloc_maybe_early(unsigned long size, gfp_t flags);

void *zalloc_maybe_early(unsigned long size, gfp_t flags);
}
