// feature-fixups.cpp's functions that only the rest of arch/powerpc calls.
#pragma once

#include <asm/feature-fixups.h>

extern "C" {
// Applies the entries [start, end) for the feature word value.
void feature_sections_patch(unsigned long value, void *start, void *end);
// Turns each listed sync into lwsync when value has the lightweight-sync bit;
// [start, end) is a list of offsets, each from its own slot to its sync.
void lwsync_sites_patch(unsigned long value, void *start, void *end);
}
